#pragma once

// The internet receiver's place in the graph until internet streaming is built: it answers the
// recorder's casts and refuses every Init with "internet streaming is not available".

#include <memory>

#include "media-buffer.h"
#include "media-format.h"
#include "media-stream.h"
#include "playdevs/inet-audio-device-render.h"
#include "recdevs/audio-device-recorder.h"

namespace media {

struct InetAudioDeviceRecorderInfo : BaseParamStruct, InetAudioConnectInfo {
    operator InetAudioDeviceRecorderInfo*() override { return this; }
};

class InetAudioDeviceRecorder final : public IInternetAudioDeviceRecorder {
public:
    MediaBuffer GetMediaData() override { return {}; }
    AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override { return 0; }

    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override {}
    ErrInfo Start() override;
    void Stop() override {}
    bool IsStarted() override { return false; }

    std::shared_ptr<AudioFormat> QueryAudioRecordFormat() const override { return {}; }
    AudioPosition GetAudioRecordPosition() const override { return {}; }

    double GetClock() const override { return 0.0; }
    void SetClockCallback(std::function<void(double)>) override {}

    void EnableStatistic(bool enable) override { _statistics = enable; }
    bool IsEnabledStatistic() const override { return _statistics; }
    void CollectStatistic(std::wostream&) override {}

private:
    bool _statistics = false;
};

}  // namespace media
