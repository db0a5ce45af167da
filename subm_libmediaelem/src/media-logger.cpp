/*
 * Times each pull of the source on the pulling thread and hands the figures to whoever asks for
 * them. GetMediaData reads the clock before and after the upstream call and adds the pair to
 * _statistic under the write side of _lock. _Collect copies _statistic on the read side and only
 * raises _collected; the next measured pull sees that flag and clears the old figures.
 * CollectStatistic and the destructor both go through _Collect, while format suggestions pass
 * straight to the source.
 */
#include "media-logger.h"

#include <atomic>
#include <ostream>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "media-buffer.h"
#include "os/SpinLock.h"
#include "stats/Statistics.h"
#include "time-statistics.h"
#include "time/hrt.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm media_logger_library_holder;

std::shared_ptr<IDebugLog> MediaLoggerProcessLog() {
    Environment env;
    return env->DebugLog();
}
}  // namespace

class MediaLogger final : public IMediaLogger {
public:
    explicit MediaLogger(const std::wstring& name) : _debugLog(MediaLoggerProcessLog()), _statistic(name) {
        // AddStep is given raw clock readings, so the scale from ticks to microseconds has to be
        // set before the first pull.
        _statistic.Init(1, impl::MicrosecondsPerClockTick());
    }
    ~MediaLogger() override;

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        // Without a source the answer is Undefined, and the buffer size suggestion below answers
        // 0.
        return _source ? _source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        return _source ? _source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _source ? _source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }
    void Reset() override { _source.reset(); }
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}
    // Only flips the flag: figures gathered so far stay, and a pull already under way finishes in
    // the mode it started in.
    void EnableStatistic(bool enable) override { _enabled.store(enable); }
    bool IsEnabledStatistic() const override { return _enabled.load(); }
    void CollectStatistic(std::wostream& os) override;

private:
    // The figures of the current interval; the next measured pull starts a new one.
    DurStatData _Collect();

    const std::shared_ptr<IDebugLog> _debugLog;
    std::shared_ptr<IMediaSource> _source;
    std::atomic<bool> _enabled{false};
    SpinLockOneWriterSharedRead _lock;
    DurStatistic _statistic;
    // Raised by _Collect, lowered by the pulling thread. Three pulls and a collection report 3
    // steps; the fourth pull clears first, so the next collection reports 1. Two collections with
    // no pull between them report the same figures.
    std::atomic<bool> _collected{false};
};

MediaLogger::~MediaLogger() {
    if (!_enabled.load())
        return;
    const DurStatData figures = _Collect();
    if (figures.Steps > 0 && _debugLog)
        _debugLog->LogRecord(figures.ToString());
}

MediaBuffer MediaLogger::GetMediaData() {
    if (!_source)
        return MediaBuffer();
    if (!_enabled.load())
        return _source->GetMediaData();
    const int64_t start = int64_t(hrt::GetClock());
    MediaBuffer buffer = _source->GetMediaData();
    const int64_t end = int64_t(hrt::GetClock());
    // Taken only after the source has returned, so a slow pull does not hold up a reader, and a
    // source that throws leaves the lock free and adds no step.
    _lock.LockWrite();
    // One atomic exchange tests and lowers the flag; a separate load and store could wipe out a
    // request raised between them.
    if (_collected.exchange(false))
        _statistic.Clear();
    _statistic.AddStep(start, end);
    _lock.UnlockWrite();
    return buffer;
}

DurStatData MediaLogger::_Collect() {
    // The raw statistic is copied under the sequence lock and read afterwards, so a copy torn by
    // a concurrent pull is thrown away before any figure is computed from it.
    DurStatistic copy(std::wstring{});
    _lock.Read([&] { copy = _statistic; });
    _collected.store(true);
    return copy.ReadStatData();
}

void MediaLogger::CollectStatistic(std::wostream& os) {
    if (!_enabled.load())
        return;
    _Collect().ToStream(os);
}

std::shared_ptr<IMediaLogger> CreateMediaLogger(const std::wstring& name) {
    return std::make_shared<MediaLogger>(name);
}

}  // namespace media
