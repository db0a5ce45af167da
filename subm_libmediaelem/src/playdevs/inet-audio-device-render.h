#pragma once

// The internet render's place in the graph until internet streaming is built: it answers the
// render's casts and refuses every Init with "internet streaming is not available".

#include <memory>
#include <string>

#include "media-format.h"
#include "media-stream.h"
#include "playdevs/audio-device-render.h"
#include "playdevs/inet-audio-connect-info.h"

namespace media {

struct InetAudioDeviceRenderInfo : BaseParamStruct, InetAudioConnectInfo {
    operator InetAudioDeviceRenderInfo*() override { return this; }
};

class InetAudioDeviceRender final : public IInternetAudioDeviceRender,
                                    public std::enable_shared_from_this<InetAudioDeviceRender> {
public:
    static std::shared_ptr<InetAudioDeviceRender> Create();

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override {}
    ErrInfo Start() override;
    void Stop() override {}
    bool IsStarted() override { return false; }

    std::shared_ptr<AudioFormat> QueryAudioFormat() const override { return {}; }
    uint32_t QueryAudioBufferSampleSize() const override { return 0; }
    AudioPosition GetAudioPlaybackPosition() const override { return {}; }
    ErrInfo SendMetaData(const std::string& title, const std::string& url) override;

    void EnableStatistic(bool enable) override { _statistics = enable; }
    bool IsEnabledStatistic() const override { return _statistics; }
    void CollectStatistic(std::wostream&) override {}

    double GetClock() const override { return 0.0; }
    void SetClockCallback(std::function<void(double)>) override {}

private:
    InetAudioDeviceRender() = default;

    std::shared_ptr<IMediaSource> _source;
    bool _statistics = false;
};

// The one text every internet stand-in answers with.
ErrInfo InternetStreamingUnavailable(const char* method);

}  // namespace media
