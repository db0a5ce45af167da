#include "audio-splitter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "os/SpinLock.h"
#include "pull-thread-release.h"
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
// Lent buffers that came back unshared and wait for the next copies.
constexpr size_t kAudioSplitterFreeBuffers = 4;
// Silence buffers made with the slave, so that an underrun on a device thread allocates nothing.
// A consumer that plays one buffer while it pulls the next holds two; only one that keeps more
// at once makes the slave allocate another.
constexpr size_t kAudioSplitterSilenceBuffers = 3;
// A slave's queue lock is waited for by spinning this many times (about as long as one copy
// takes), then by sleeping in steps of this length.
constexpr uint32_t kAudioSplitterLockSpins = 256;
constexpr std::chrono::microseconds kAudioSplitterLockSleep{20};

// The lock of a slave's queue: held for one append (the copy of one buffer) or one take, and met
// by the other side only when the two pulls coincide. Taking it costs one atomic exchange and
// giving it back a plain store, where a mutex costs two atomic writes and two calls. A waiter
// spins for about the length of a copy and then sleeps in short steps, so that a real-time
// waiter never keeps a holder it preempted on its core from finishing.
class SplitterQueueLock {
public:
    void lock() {
        if (!_held.exchange(true, std::memory_order_acquire))
            return;
        _LockContended();
    }
    void unlock() { _held.store(false, std::memory_order_release); }

private:
    void _LockContended() {
        for (uint32_t spin = 0;; ++spin) {
            if (!_held.load(std::memory_order_relaxed) && !_held.exchange(true, std::memory_order_acquire))
                return;
            if (spin < kAudioSplitterLockSpins) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::sleep_for(kAudioSplitterLockSleep);
            }
        }
    }

    std::atomic<bool> _held{false};
};

}  // namespace

// What every slave's copy of one pulled buffer needs, looked up once per pull.
struct SplitterOriginal {
    explicit SplitterOriginal(const MediaBuffer& pulled)
        : buffer(pulled),
          audio(*pulled.audio),
          format(audio.PeekAudioFormat()),
          bytes(audio.GetDataSize()),
          pcm(audio.IsPcmAudioBuffer() ? audio.GetMemoryPtr() : nullptr),
          position(audio.GetAudioPositionCounter()) {}

    const MediaBuffer& buffer;
    const AudioBuffer& audio;
    const AudioFormat* format;
    uint64_t bytes;
    const uint8_t* pcm;  // the samples of a PCM buffer; null otherwise
    SampleCounter position;
};

namespace {

// Whether a buffer may take a copy of the original as it is: the same size and format.
bool SplitterBufferFits(const AudioBuffer& buffer, const SplitterOriginal& original) {
    const AudioFormat* format = buffer.PeekAudioFormat();
    return buffer.GetDataSize() == original.bytes &&
        (format == original.format || (format && original.format && *format == *original.format));
}

// Whether the holder of `buffer` is the only one: nobody else holds it or shares its memory.
// Both counts are atomic loads that see the other holders' last decrements, which release what
// they did with the buffer; the acquire fence after them makes that happen before the buffer is
// written again. ThreadSanitizer does not follow fences, so its builds take the same order from
// the increments of copies of the handles (acquire-release), which cost four atomic writes.
bool SplitterSoleHolder(const AudioBufferPtr& buffer) {
    if (!buffer || buffer.use_count() != 1 || buffer->MemoryHolders() != 1)
        return false;
#if defined(__SANITIZE_THREAD__)
    const AudioBufferPtr probe = buffer;
    if (probe.use_count() != 2)
        return false;
    const auto memory = probe->GetBufferPtr();
    return memory && memory.use_count() == 2;
#else
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
#endif
}

// Whether a buffer of the slave's reserve can hold a copy of `original` in the memory it has
// (the same format, enough room), and if so sets it up for it: nothing is allocated.
bool SplitterReserveTakes(AudioBuffer& buffer, const SplitterOriginal& original) {
    const AudioFormat* format = buffer.PeekAudioFormat();
    if (!(format == original.format || (format && original.format && *format == *original.format)) ||
        buffer.GetMemorySize() < original.bytes)
        return false;
    return buffer.SetupAudioBuffer(original.audio.GetAudioFormatPtr(), ByteCount(original.bytes));
}

// Whether a buffer handed out earlier may take a new copy of `original`.
bool SplitterSpareFits(const AudioBufferPtr& spare, const SplitterOriginal& original) {
    return spare && SplitterBufferFits(*spare, original) && SplitterSoleHolder(spare);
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
    virtual void Enqueue(const SplitterOriginal&) {}

protected:
    AudioSplitter& _splitter;
    const std::wstring _name;
};

class AudioSplitter final : public IAudioSplitter, public std::enable_shared_from_this<AudioSplitter> {
public:
    AudioSplitter(std::wstring_view name, const std::set<std::wstring>& outputs, std::wstring_view master,
                  const EmptySplitterBufferFmt& silence);

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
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
    // The master's pull of the source into `out`; false without a source.
    bool PullSource(MediaBuffer& out);
    // A copy of the pulled audio into the queue of every output but the master.
    void Distribute(const MediaBuffer& pulled);

private:
    std::shared_ptr<IDebugLog> _debugLog;
    const std::wstring _name;
    std::map<std::wstring, std::shared_ptr<BaseMediaSource>> _outputs;
    std::vector<BaseMediaSource*> _slaves;  // the outputs but the master, in map order
    mutable std::mutex _sourceMutex;  // guards the pointer only, never held during a pull
    std::shared_ptr<IMediaSource> _source;
    // The master's pull uses the source without a lock or a reference count: it announces the
    // pointer it read in the pull slot and checks that it is still the connected one, and a
    // connection releases the source it replaced only once no pull announces it.
    std::atomic<IMediaSource*> _pullSource{nullptr};
    std::atomic<IMediaSource*> _pullSlot{nullptr};
    // A replaced source that a pull still had in hand: kept (under `_sourceMutex`) until a later
    // connection finds the pull done with it, so that neither side waits for the other and its
    // last reference is not dropped on the pulling thread.
    std::shared_ptr<IMediaSource> _retired;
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
        // Built in the caller's place: a copy would count the handles.
        MediaBuffer pulled;
        const int64_t begin = int64_t(hrt::GetClock());
        if (!_splitter.PullSource(pulled))
            return pulled;
        _splitter.Distribute(pulled);
        _duration.AddStep(begin, int64_t(hrt::GetClock()));
        return pulled;
    }
    void CollectStatistic(std::wostream& os) override { _duration.GetStatData(true).ToStream(os); }

private:
    DurStatisticLocked<SpinLockOneWriterSharedRead> _duration;
};

class SlaveMediaSource final : public BaseMediaSource {
public:
    SlaveMediaSource(AudioSplitter& splitter, std::wstring name, const EmptySplitterBufferFmt& silence);

    MediaBuffer GetMediaData() override;
    const MediaBuffer* LendMediaData() override;
    void CollectStatistic(std::wostream& os) override;
    void Enqueue(const SplitterOriginal& original) override;

private:
    // The buffer lent at the previous pull is the slave's again: unshared, it waits for a later
    // copy; still held elsewhere (a consumer took a handle), it is watched like a handed-out one.
    AudioBufferPtr _TakeBackLent(bool& unshared);
    // Under the queue lock: the taken-back buffer filed, the statistics of this pull, and the
    // oldest queued copy moved into `out` (the stream id is copied, so that the slot keeps it
    // and the next copy into it costs no reference count); false when the queue is empty.
    bool _TakeQueued(MediaBuffer& out, AudioBufferPtr&& back, bool backUnshared);
    // The next buffer into `out`: the oldest queued copy, placed after the silence handed out
    // so far, or silence; a copy handed out by handle is watched as a spare. True for silence.
    bool _Next(MediaBuffer& out, bool handedOut);
    // One of the silence buffers made ahead, cleared and placed, into `out`.
    void _TakeSilence(MediaBuffer& out);

    // A fixed ring: neither side allocates for the queue.
    SplitterQueueLock _queueLock;
    std::array<MediaBuffer, kAudioSplitterQueueLimit + 1> _ring;
    size_t _head = 0;
    size_t _count = 0;
    // The buffers last handed out, so that a steady graph copies into the same few buffers
    // instead of allocating one per copy on the master's (device) thread.
    std::array<AudioBufferPtr, kAudioSplitterSpares> _spares;
    size_t _nextSpare = 0;
    // Buffers known to be the slave's alone, taken by the next copies without a look at their
    // counts.
    std::array<AudioBufferPtr, kAudioSplitterFreeBuffers> _free;
    size_t _freeCount = 0;
    // Buffers of the programme's format and block, made with the slave (a control thread), that
    // the first copies take: a slave nobody pulls fills its queue from them and then recycles its
    // oldest copy, so the master's (device) thread allocates nothing for it.
    std::array<AudioBufferPtr, kAudioSplitterQueueLimit + 1> _reserve;
    size_t _reserveCount = 0;
    // Pulling thread only: the buffer lent last, and whether it is one of the silence buffers.
    MediaBuffer _lent;
    bool _lentSilence = false;
    const EmptySplitterBufferFmt _silence;
    const MediaStreamID _silenceId;
    // The silence buffers' shared format and data size; null when the format makes no buffer.
    AudioFormatPtr _silenceFormat;
    uint64_t _silenceBytes = 0;
    std::array<AudioBufferPtr, kAudioSplitterSilenceBuffers> _silenceBuffers;
    size_t _nextSilence = 0;
    AudioPosition _lastPosition;
    int64_t _silenceTotal = 0;  // pulling thread only
    ValStatisticLocked<SpinLockOneWriterSharedRead, uint64_t> _queueLength;
    std::atomic<uint32_t> _overruns{0};
    std::atomic<uint32_t> _underruns{0};
};

SlaveMediaSource::SlaveMediaSource(AudioSplitter& splitter, std::wstring name, const EmptySplitterBufferFmt& silence)
    : BaseMediaSource(splitter, std::move(name)),
      _silence(silence),
      _silenceId(silence.StreamId.empty() ? MediaStreamID() : MediaStreamID(silence.StreamId)),
      _lastPosition(SampleCounter{0}, silence.Format.GetSampleFrequency()),
      _queueLength(L"STATISTICS: AudioSplitter." + splitter.Name() + L".Slave." + _name + L" Buf (cnt)", 1.0, 0) {
    const auto format = std::make_shared<const AudioFormat>(silence.Format);
    for (AudioBufferPtr& buffer : _silenceBuffers) {
        buffer = AudioBuffer::Allocate(format, SampleCounter{int64_t(silence.SampleCount)});
        if (!buffer)
            return;
        buffer->ClearAudioSamples(SampleCounter{0}, SampleCounter{int64_t(silence.SampleCount)});
    }
    _silenceFormat = format;
    _silenceBytes = _silenceBuffers[0]->GetDataSize();
    for (AudioBufferPtr& buffer : _reserve) {
        buffer = AudioBuffer::Allocate(format, SampleCounter{int64_t(silence.SampleCount)});
        if (!buffer)
            break;
        ++_reserveCount;
    }
}

void SlaveMediaSource::Enqueue(const SplitterOriginal& original) {
    std::lock_guard lock(_queueLock);
    bool reuse = false;
    if (_count > kAudioSplitterQueueLimit) {
        // The ring is full, so the slot of the oldest copy is the one the new copy goes to. That
        // copy never left the queue: when nobody else holds it, its buffer takes the new copy,
        // so a stalled consumer costs no allocation.
        const MediaBuffer& oldest = _ring[_head];
        reuse = oldest.audio && oldest.audio.use_count() == 1 && SplitterBufferFits(*oldest.audio, original);
        _head = (_head + 1) % _ring.size();
        --_count;
        if (_splitter.StatisticsOn())
            _overruns.fetch_add(1);
    }
    MediaBuffer& slot = _ring[(_head + _count) % _ring.size()];
    while (!reuse && _freeCount > 0) {
        AudioBufferPtr& candidate = _free[--_freeCount];
        if (SplitterBufferFits(*candidate, original)) {
            slot.audio = std::move(candidate);
            reuse = true;
        } else {
            candidate.reset();
        }
    }
    if (!reuse) {
        for (AudioBufferPtr& spare : _spares) {
            if (SplitterSpareFits(spare, original)) {
                slot.audio = std::move(spare);
                reuse = true;
                break;
            }
        }
    }
    if (!reuse && _reserveCount > 0 && SplitterReserveTakes(*_reserve[_reserveCount - 1], original)) {
        slot.audio = std::move(_reserve[--_reserveCount]);
        reuse = true;
    }
    if (!reuse) {
        // Only a programme of another format or a larger block than the slave was made for.
        slot.audio = AudioBuffer::Allocate(original.audio.GetAudioFormatPtr(), ByteCount(original.bytes));
        if (!slot.audio)
            return;
    }
    AudioBuffer& copy = *slot.audio;
    // The same format and size: the copy's bytes are the original's.
    if (original.pcm && copy.GetDataSize() == original.bytes)
        std::memcpy(copy.GetMemoryPtr(), original.pcm, original.bytes);
    else
        copy.CopyAudioSamplesFrom(original.audio);
    copy.SetAudioPositionCounter(original.position);
    slot.video.reset();
    // The same descriptor as the slot's last copy costs no reference count.
    slot.streamId = original.buffer.streamId;
    ++_count;
}

AudioBufferPtr SlaveMediaSource::_TakeBackLent(bool& unshared) {
    unshared = false;
    AudioBufferPtr back;
    if (!_lent.audio)
        return back;
    if (_lentSilence) {
        _lent.audio.reset();
        _lentSilence = false;
        return back;
    }
    unshared = SplitterSoleHolder(_lent.audio);
    back = std::move(_lent.audio);
    return back;
}

bool SlaveMediaSource::_TakeQueued(MediaBuffer& out, AudioBufferPtr&& back, bool backUnshared) {
    if (back) {
        if (backUnshared && _freeCount < _free.size()) {
            _free[_freeCount++] = std::move(back);
        } else {
            _spares[_nextSpare] = std::move(back);
            _nextSpare = (_nextSpare + 1) % _spares.size();
        }
    }
    if (_splitter.StatisticsOn()) {
        _queueLength.AddVal(_count);
        if (_count == 0)
            _underruns.fetch_add(1);
    }
    if (_count == 0)
        return false;
    MediaBuffer& slot = _ring[_head];
    out.audio = std::move(slot.audio);
    out.video = std::move(slot.video);
    out.streamId = slot.streamId;
    _head = (_head + 1) % _ring.size();
    --_count;
    return true;
}

void SlaveMediaSource::_TakeSilence(MediaBuffer& out) {
    _silenceTotal += _silence.SampleCount;
    out.video.reset();
    out.streamId = _silenceId;
    out.audio.reset();
    if (!_silenceFormat)
        return;  // the format makes no buffer
    size_t pick = _silenceBuffers.size();
    for (size_t i = 0; i < _silenceBuffers.size(); ++i) {
        const size_t k = (_nextSilence + i) % _silenceBuffers.size();
        const AudioBufferPtr& candidate = _silenceBuffers[k];
        if (candidate && candidate->PeekAudioFormat() == _silenceFormat.get() &&
            candidate->GetDataSize() == _silenceBytes && SplitterSoleHolder(candidate)) {
            pick = k;
            break;
        }
    }
    if (pick == _silenceBuffers.size()) {
        // Every one is still held by a consumer that keeps buffers: it gets a new one, and the
        // held one stays with it.
        pick = _nextSilence;
        _silenceBuffers[pick] = AudioBuffer::Allocate(_silenceFormat, ByteCount(_silenceBytes));
        if (!_silenceBuffers[pick])
            return;
    }
    _nextSilence = (pick + 1) % _silenceBuffers.size();
    AudioBuffer& silence = *_silenceBuffers[pick];
    // A consumer may have written into it (a gain in place).
    silence.ClearAudioSamples(SampleCounter{0}, SampleCounter{int64_t(_silence.SampleCount)});
    silence.SetAudioPosition(_lastPosition + SampleCounter{_silenceTotal});
    out.audio = _silenceBuffers[pick];
}

bool SlaveMediaSource::_Next(MediaBuffer& out, bool handedOut) {
    bool backUnshared = false;
    AudioBufferPtr back = _TakeBackLent(backUnshared);
    bool queued = false;
    {
        std::lock_guard lock(_queueLock);
        queued = _TakeQueued(out, std::move(back), backUnshared);
        if (queued && handedOut) {
            _spares[_nextSpare] = out.audio;
            _nextSpare = (_nextSpare + 1) % _spares.size();
        }
    }
    if (!queued) {
        _TakeSilence(out);
        return true;
    }
    _lastPosition = out.audio->GetAudioPosition();
    if (_silenceTotal > 0)
        out.audio->AddAudioPositionCounter(SampleCounter{_silenceTotal});
    return false;
}

MediaBuffer SlaveMediaSource::GetMediaData() {
    // Built in the caller's place: a copy would count the handles.
    MediaBuffer result;
    _Next(result, true);
    return result;
}

const MediaBuffer* SlaveMediaSource::LendMediaData() {
    _lentSilence = _Next(_lent, false) && _lent.audio;
    return &_lent;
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
    impl::ReleaseOffPullThreadStart();
    for (const std::wstring& output : outputs) {
        if (output == master)
            _outputs.emplace(output, std::make_shared<MasterMediaSource>(*this, output));
        else
            _slaves.push_back(
                _outputs.emplace(output, std::make_shared<SlaveMediaSource>(*this, output, silence)).first->second.get());
    }
}

void AudioSplitter::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    // Released after the lock, unless a master pull still uses it.
    std::shared_ptr<IMediaSource> previous;
    std::shared_ptr<IMediaSource> retired;
    std::lock_guard lock(_sourceMutex);
    previous = std::exchange(_source, std::move(source));
    _pullSource.store(_source.get());
    // A pull that announced a source before the store above may still use it; one that
    // announces it later finds it replaced and does not. Such a pull may wait upstream, or be
    // the very pull that called this: the source is kept for it rather than waited for.
    IMediaSource* const inPull = _pullSlot.load();
    if (_retired && _retired.get() != inPull)
        retired = std::move(_retired);
    if (previous && previous.get() == inPull) {
        if (_retired)
            retired = std::exchange(_retired, std::move(previous));
        else
            _retired = std::move(previous);
    }
}

bool AudioSplitter::PullSource(MediaBuffer& out) {
    IMediaSource* source = _pullSource.load(std::memory_order_acquire);
    if (!source)
        return false;
    IMediaSource* free = nullptr;
    if (_pullSlot.compare_exchange_strong(free, source)) {
        const bool current = _pullSource.load() == source;
        if (current)
            PutMediaBuffer(out, source->GetMediaData());
        _pullSlot.store(nullptr, std::memory_order_release);
        if (current)
            return true;
    }
    // Another pull holds the slot, or the source was replaced just now: this pull holds a
    // reference of its own.
    // One replaced meanwhile is freed by the release thread, not by this (device) thread.
    const impl::PulledSource held(QueryMediaSource());
    if (!held)
        return false;
    PutMediaBuffer(out, held->GetMediaData());
    return true;
}

std::shared_ptr<IMediaSource> AudioSplitter::GetAudioSplitterSource(const std::wstring& name) {
    auto it = _outputs.find(name);
    if (it == _outputs.end())
        return {};
    // Sharing the splitter's ownership: a consumer that holds an output keeps the splitter.
    return std::shared_ptr<IMediaSource>(shared_from_this(), it->second.get());
}

void AudioSplitter::Distribute(const MediaBuffer& pulled) {
    if (!pulled.audio || _slaves.empty())
        return;
    const SplitterOriginal original(pulled);
    for (BaseMediaSource* slave : _slaves)
        slave->Enqueue(original);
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
