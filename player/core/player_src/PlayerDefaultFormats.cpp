/*
 * Builds the audio and video formats used when a record names none; each call allocates a new
 * object, so one caller's changes to it never reach another.
 */
#include "PlayerDefaultFormats.h"

#include "audio-format.h"
#include "video-format.h"

namespace VexoPlayer {

std::shared_ptr<media::AudioFormat> CreateDefaultAudioDeviceFormat() {
    return std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
}

std::shared_ptr<media::VideoFormat> CreateDefaultVideoDeviceFormat() {
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::YUYV422, ratio::NaturalRatio32(1, 25), 640, 360, media::ColorSpace::BT_601);
    return format;
}

}  // namespace VexoPlayer
