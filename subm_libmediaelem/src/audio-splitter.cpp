#include "audio-splitter.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <utility>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "os/SpinLock.h"
#include "stats/Statistics.h"
#include "time-statistics.h"
#include "time/hrt.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_splitter_library_holder;

// Queued copies a slave keeps; the test comes before the append, so a queue holds one more.
constexpr size_t kAudioSplitterQueueLimit = 50;
// Buffers a slave has handed out and keeps an eye on, to take the next copies once their
// consumers let go of them: a consumer that plays one buffer at a time needs two.
constexpr size_t kAudioSplitterSpares = 4;

bool SameAudioFormat(const AudioBuffer& a, const AudioBuffer& b) {
    const AudioFormat* fa = a.PeekAudioFormat();
    const AudioFormat* fb = b.PeekAudioFormat();
    return fa == fb || (fa && fb && *fa == *fb);
}

// Whether a buffer handed out earlier may take a new copy of `original`: nobody else holds it or
// shares its memory, and it has the copy's size and format. The counts are read through copies
// of the handles, whose increments read the consumers' last decrements (both acquire-release):
// what a consumer did with the buffer happens before the buffer is written again.
bool SplitterSpareFits(const AudioBufferPtr& spare, const AudioBuffer& original) {
    if (!spare || spare.use_count() != 1)
        return false;
    const AudioBufferPtr probe = spare;
    if (probe.use_count() != 2 || probe->GetDataSize() != original.GetDataSize() ||
        !SameAudioFormat(*probe, original))
        return false;
    const auto memory = probe->GetBufferPtr();
    return memory && memory.use_count() == 2;
}

}  // namespace

class AudioSplitter;

// What every output shares: it refuses suggestions and answers only as a source.
class BaseMediaSource : public IMediaSource {
public:
    BaseMediaSource(AudioSplitter& splitter, std::wstring name) : _splitter(splitter), _name(std::move(name)) {}

    AudioCodecType SuggestAudioFormat(AudioCodecType, MediaStreamID) override { return AudioCodecType{}; }
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType{}; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID) override { return SampleCounter{0}; }

    virtual void CollectStatistic(std::wostream& os) = 0;
    // Slaves only: queues a copy of the audio of a buffer the master pulled.
    virtual void Enqueue(const MediaBuffer&) {}

protected:
    AudioSplitter& _splitter;
    const std::wstring _name;
};

class AudioSplitter final : public IAudioSplitter, public std::enable_shared_from_this<AudioSplitter> {
public:
    AudioSplitter(std::wstring_view name, const std::set<std::wstring>& outputs, std::wstring_view master,
                  const EmptySplitterBufferFmt& silence);

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        std::lock_guard lock(_sourceMutex);
        _source = std::move(source);
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override {
        std::lock_guard lock(_sourceMutex);
        return _source;
    }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}
    std::shared_ptr<IMediaSource> GetAudioSplitterSource(const std::wstring& name) override;

    void EnableStatistic(bool enable) override { _statistics.store(enable); }
    bool IsEnabledStatistic() const override { return _statistics.load(); }
    void CollectStatistic(std::wostream& os) override;

    bool StatisticsOn() const { return _statistics.load(std::memory_order_relaxed); }
    const std::wstring& Name() const { return _name; }
    std::shared_ptr<IMediaSource> Source() const { return QueryMediaSource(); }
    // A copy of the pulled audio into the queue of every output but the master.
    void Distribute(const MediaBuffer& pulled, const BaseMediaSource& master);

private:
    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _name;
    std::map<std::wstring, std::shared_ptr<BaseMediaSource>> _outputs;
    mutable std::mutex _sourceMutex;  // guards the pointer only, never held during a pull
    std::shared_ptr<IMediaSource> _source;
    std::atomic<bool> _statistics{false};
};

namespace {

class MasterMediaSource final : public BaseMediaSource {
public:
    MasterMediaSource(AudioSplitter& splitter, std::wstring name)
        : BaseMediaSource(splitter, std::move(name)),
          _duration(L"STATISTICS: AudioSplitter." + splitter.Name() + L".Master." + _name + L" GetMediaData (mks)") {
        _duration.Init(1, impl::MicrosecondsPerClockTick());
    }

    MediaBuffer GetMediaData() override {
        const std::shared_ptr<IMediaSource> source = _splitter.Source();
        if (!source)
            return {};
        const int64_t begin = int64_t(hrt::GetClock());
        MediaBuffer pulled = source->GetMediaData();
        _splitter.Distribute(pulled, *this);
        _duration.AddStep(begin, int64_t(hrt::GetClock()));
        return pulled;
    }
    void CollectStatistic(std::wostream& os) override { _duration.GetStatData(true).ToStream(os); }

private:
    DurStatisticLocked<SpinLockOneWriterSharedRead> _duration;
};

class SlaveMediaSource final : public BaseMediaSource {
public:
    SlaveMediaSource(AudioSplitter& splitter, std::wstring name, const EmptySplitterBufferFmt& silence)
        : BaseMediaSource(splitter, std::move(name)),
          _silence(silence),
          _silenceId(silence.StreamId.empty() ? MediaStreamID() : MediaStreamID(silence.StreamId)),
          _lastPosition(SampleCounter{0}, silence.Format.GetSampleFrequency()),
          _queueLength(L"STATISTICS: AudioSplitter." + splitter.Name() + L".Slave." + _name + L" Buf (cnt)", 1.0, 0) {}

    MediaBuffer GetMediaData() override;
    void CollectStatistic(std::wostream& os) override;
    void Enqueue(const MediaBuffer& pulled) override;

private:
    // A fixed ring: neither side allocates for the queue.
    std::mutex _mutex;
    std::array<MediaBuffer, kAudioSplitterQueueLimit + 1> _ring;
    size_t _head = 0;
    size_t _count = 0;
    // The buffers last handed out, so that a steady graph copies into the same few buffers
    // instead of allocating one per copy on the master's (device) thread.
    std::array<AudioBufferPtr, kAudioSplitterSpares> _spares;
    size_t _nextSpare = 0;
    const EmptySplitterBufferFmt _silence;
    const MediaStreamID _silenceId;
    AudioPosition _lastPosition;
    int64_t _silenceTotal = 0;  // pulling thread only
    ValStatisticLocked<SpinLockOneWriterSharedRead, uint64_t> _queueLength;
    std::atomic<uint32_t> _overruns{0};
    std::atomic<uint32_t> _underruns{0};
};

void SlaveMediaSource::Enqueue(const MediaBuffer& pulled) {
    const AudioBuffer& original = *pulled.audio;
    std::lock_guard lock(_mutex);
    bool reuse = false;
    if (_count > kAudioSplitterQueueLimit) {
        // The ring is full, so the slot of the oldest copy is the one the new copy goes to. That
        // copy never left the queue: when nobody else holds it, its buffer takes the new copy,
        // so a stalled consumer costs no allocation.
        const MediaBuffer& oldest = _ring[_head];
        reuse = oldest.audio && oldest.audio.use_count() == 1 && oldest.audio->GetDataSize() == original.GetDataSize() &&
            SameAudioFormat(*oldest.audio, original);
        _head = (_head + 1) % _ring.size();
        --_count;
        if (_splitter.StatisticsOn())
            _overruns.fetch_add(1);
    }
    MediaBuffer& slot = _ring[(_head + _count) % _ring.size()];
    if (!reuse) {
        for (AudioBufferPtr& spare : _spares) {
            if (SplitterSpareFits(spare, original)) {
                slot.audio = std::move(spare);
                reuse = true;
                break;
            }
        }
    }
    if (!reuse) {
        slot.audio = AudioBuffer::Allocate(original.GetAudioFormatPtr(), ByteCount(original.GetDataSize()));
        if (!slot.audio)
            return;
    }
    AudioBuffer& copy = *slot.audio;
    // The same format and size: the copy's bytes are the original's.
    if (original.IsPcmAudioBuffer() && copy.GetDataSize() == original.GetDataSize())
        std::memcpy(copy.GetMemoryPtr(), original.GetMemoryPtr(), original.GetDataSize());
    else
        copy.CopyAudioSamplesFrom(original);
    copy.SetAudioPositionCounter(original.GetAudioPositionCounter());
    slot.video.reset();
    slot.streamId = pulled.streamId;
    ++_count;
}

MediaBuffer SlaveMediaSource::GetMediaData() {
    // Both paths return this one object, so that it is built in the caller's place: a copy
    // would count the handles.
    MediaBuffer result;
    {
        std::lock_guard lock(_mutex);
        if (_splitter.StatisticsOn()) {
            _queueLength.AddVal(_count);
            if (_count == 0)
                _underruns.fetch_add(1);
        }
        if (_count > 0) {
            PutMediaBuffer(result, std::move(_ring[_head]));
            _head = (_head + 1) % _ring.size();
            --_count;
            _spares[_nextSpare] = result.audio;
            _nextSpare = (_nextSpare + 1) % _spares.size();
        }
    }
    if (result.audio) {
        _lastPosition = result.audio->GetAudioPosition();
        if (_silenceTotal > 0)
            result.audio->AddAudioPositionCounter(SampleCounter{_silenceTotal});
        return result;
    }
    _silenceTotal += _silence.SampleCount;
    result.audio = AudioBuffer::Allocate(_silence.Format, SampleCounter{int64_t(_silence.SampleCount)});
    if (result.audio) {
        result.audio->ClearAudioSamples(SampleCounter{0}, SampleCounter{int64_t(_silence.SampleCount)});
        result.audio->SetAudioPosition(_lastPosition + SampleCounter{_silenceTotal});
    }
    result.streamId = _silenceId;
    return result;
}

void SlaveMediaSource::CollectStatistic(std::wostream& os) {
    _queueLength.GetStatData(true).ToStream(os);
    os << L";";
    if (const uint32_t overruns = _overruns.exchange(0))
        os << L" OverrunCnt=" << overruns;
    if (const uint32_t underruns = _underruns.exchange(0))
        os << L" UnderrunCnt=" << underruns;
    os << L" MaxSz=" << kAudioSplitterQueueLimit;
}

}  // namespace

AudioSplitter::AudioSplitter(std::wstring_view name, const std::set<std::wstring>& outputs, std::wstring_view master,
                             const EmptySplitterBufferFmt& silence)
    : _debugLog(Environment()->DebugLog()), _name(name) {
    for (const std::wstring& output : outputs) {
        if (output == master)
            _outputs.emplace(output, std::make_shared<MasterMediaSource>(*this, output));
        else
            _outputs.emplace(output, std::make_shared<SlaveMediaSource>(*this, output, silence));
    }
}

std::shared_ptr<IMediaSource> AudioSplitter::GetAudioSplitterSource(const std::wstring& name) {
    auto it = _outputs.find(name);
    if (it == _outputs.end())
        return {};
    // Sharing the splitter's ownership: a consumer that holds an output keeps the splitter.
    return std::shared_ptr<IMediaSource>(shared_from_this(), it->second.get());
}

void AudioSplitter::Distribute(const MediaBuffer& pulled, const BaseMediaSource& master) {
    if (!pulled.audio)
        return;
    for (auto& [name, output] : _outputs) {
        if (output.get() != &master)
            output->Enqueue(pulled);
    }
}

void AudioSplitter::CollectStatistic(std::wostream& os) {
    if (!_statistics.load())
        return;
    const std::wstring newLine = _debugLog ? _debugLog->NewLine : std::wstring(L"\r\n");
    bool first = true;
    for (auto& [name, output] : _outputs) {
        if (!first)
            os << newLine;
        first = false;
        output->CollectStatistic(os);
    }
}

std::shared_ptr<IAudioSplitter> CreateAudioSplitter(std::wstring_view name, const std::set<std::wstring>& outputs,
                                                    std::wstring_view master, const EmptySplitterBufferFmt& silence) {
    return std::make_shared<AudioSplitter>(name, outputs, master, silence);
}

}  // namespace media
