#include "recdevs/inet-audio-device-recorder.h"

#include <exception>

#include "audio-codec-type.h"
#include "errors/ErrInfo.h"
#include "video-codec-type.h"

namespace media {

AudioCodecType InetAudioDeviceRecorder::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
    return AudioCodecType::Undefined;
}

VideoCodecType InetAudioDeviceRecorder::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
    return VideoCodecType::Undefined;
}

ErrInfo InetAudioDeviceRecorder::Init(BaseParamStruct& params) {
    if (!static_cast<InetAudioDeviceRecorderInfo*>(params))
        throw std::exception();
    return InternetStreamingUnavailable("Init");
}

ErrInfo InetAudioDeviceRecorder::Start() {
    return InternetStreamingUnavailable("Start");
}

}  // namespace media
