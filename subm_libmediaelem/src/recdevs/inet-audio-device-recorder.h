#pragma once

// An internet audio stream as a recorder of the media graph. The receiver's worker thread turns
// every chunk of stream bytes into one compressed buffer (codec from the stream's content type,
// MP3 or AAC) and queues it; the graph pulls the buffers one by one and never waits: an empty
// queue gives an empty buffer. The queue holds at most 10 s of stream at its bit rate (at least
// 256 KiB); beyond that the oldest buffers go, counted, and the count is logged at most once a
// minute. The record position counts the frames the received bytes stand for at the stream's
// bit rate.
//
//     auto recorder = media::CreateAudioDeviceRecorder(L"internet-cast-receiver");
//     media::InetAudioDeviceRecorderInfo info;   // with its Streams
//     recorder->Init(info);                      // another record kind: std::invalid_argument
//     if (ErrInfo ei = recorder->Start(); !ei) ...   // "Can`t connect to server"
//     media::MediaBuffer chunk = recorder->GetMediaData();
//
// Init, Start and Stop run on the owner's thread; the pull, position, format and statistics
// calls on any other.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>

#include "media-buffer.h"
#include "media-format.h"
#include "media-stream.h"
#include "playdevs/inet-audio-connect-info.h"
#include "recdevs/audio-device-recorder.h"
#include "recdevs/response-header.h"

namespace media {

class IInternetAudioReceiver;

struct InetAudioDeviceRecorderInfo : BaseParamStruct, InetAudioConnectInfo {
    operator InetAudioDeviceRecorderInfo*() override { return this; }
};

class InetAudioDeviceRecorder final : public IInternetAudioDeviceRecorder {
public:
    static constexpr uint64_t kMinQueueBytes = 256 * 1024;
    static constexpr uint64_t kQueueSeconds = 10;

    // Samples of the queue taken at each pull while statistics are on.
    struct QueueStat {
        uint64_t MinBytes = 0;
        uint64_t MaxBytes = 0;
        uint64_t MinDepth = 0;
        uint64_t MaxDepth = 0;
        uint64_t TotalBytes = 0;
        uint64_t TotalDepth = 0;
        uint64_t Samples = 0;
        uint64_t EmptySamples = 0;

        void SetData(uint64_t depth, uint64_t bytes);
        void Clear() { *this = QueueStat(); }
        void ToStream(std::wostream& out) const;
    };

    InetAudioDeviceRecorder();
    ~InetAudioDeviceRecorder() override;
    InetAudioDeviceRecorder(const InetAudioDeviceRecorder&) = delete;
    InetAudioDeviceRecorder& operator=(const InetAudioDeviceRecorder&) = delete;

    // Unlike most nodes it answers the clock and statistics casts from every view, so that a
    // channel holding it as a source finds its clock and queue figures.
    operator ISyncClock*() override { return this; }
    operator IMediaStreamStatistics*() override { return this; }

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override { return 0; }

    // Throws std::invalid_argument for a record that is no InetAudioDeviceRecorderInfo.
    ErrInfo Init(BaseParamStruct& params) override;
    void Deinit() override {}
    ErrInfo Start() override;
    // Queued buffers stay and are still handed out.
    void Stop() override;
    bool IsStarted() override;

    std::shared_ptr<AudioFormat> QueryAudioRecordFormat() const override;
    AudioPosition GetAudioRecordPosition() const override;

    double GetClock() const override;
    void SetClockCallback(std::function<void(double)> callback) override;

    void EnableStatistic(bool enable) override;
    bool IsEnabledStatistic() const override;
    void CollectStatistic(std::wostream& out) override;

    // The queue's bound and what it holds now, and the buffers dropped for it since construction.
    uint64_t QueueBoundBytes() const;
    uint64_t QueuedBytes() const;
    uint64_t DroppedBuffers() const { return _dropped.load(); }

private:
    void _OnTransferStart();
    void _OnMediaData(const uint8_t* data, size_t size);

    // Declared first and released first by the destructor, so that no callback reaches a
    // recorder whose members are going.
    std::unique_ptr<IInternetAudioReceiver> _receiver;
    InetAudioConnectInfo _settings;
    MetaAudioInfo _metaAudioInfo{2, 256, 44100, 0};

    mutable std::mutex _mutex;
    // Guarded by _mutex.
    std::shared_ptr<AudioFormat> _recordFormat;
    std::deque<MediaBuffer> _queue;
    uint64_t _queuedBytes = 0;
    uint64_t _boundBytes = kMinQueueBytes;
    bool _queueing = true;
    MediaStreamID _streamId;
    std::shared_ptr<const std::function<void(double)>> _clockCallback;
    bool _statistics = false;
    QueueStat _stat;

    std::atomic<uint64_t> _position{0};
    // Worker thread only: the part of a frame the last chunks left over, in bytes × rate.
    uint64_t _positionRest = 0;
    std::atomic<uint64_t> _dropped{0};
    uint64_t _droppedLogged = 0;
    std::chrono::steady_clock::time_point _lastDropLog{};
};

}  // namespace media
