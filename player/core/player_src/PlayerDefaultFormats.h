#pragma once

// The formats the player's devices and mixer take when their records name none: the stored
// defaults and the render graph use these same two.

#include <memory>

namespace media {
class AudioFormat;
class VideoFormat;
}  // namespace media

namespace VexoPlayer {

// PCM32Float, 48000 Hz, 2 channels, no codec parameters; a new object on every call.
std::shared_ptr<media::AudioFormat> CreateDefaultAudioDeviceFormat();
// YUYV422, frame period 1/25, 640 by 360, colour space BT_601; a new object on every call.
std::shared_ptr<media::VideoFormat> CreateDefaultVideoDeviceFormat();

}  // namespace VexoPlayer
