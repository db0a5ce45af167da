#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include "_karbis/audio-processor-karbis-wrapper.h"
#include "_karbis/audio-processor-karbis.h"
#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "media-buffer.h"
#include "media-source-slot.h"
#include "pull-thread-release.h"
#include "recycled-audio-buffers.h"
#include "text/string_format.h"
#include "time-statistics.h"
#include "video-codec-type.h"

namespace media {

namespace karbis_node {

const impl::LibraryInitTerm karbis_node_library_holder;

using WrapperPtr = std::shared_ptr<AudioProcessorKarbisWrapper>;

// What the control thread hands the audio thread: the next instance (empty: pass-through) and
// the cycles it settles and fades.
struct SwitchRecord {
    uint32_t settleCycles = 0;
    uint32_t fadeCycles = 0;
    WrapperPtr processor;
};

// Things the audio thread lets go of, destroyed on the control side: one producer (the audio
// thread) and one consumer at a time (the control side, under its own mutex). Pushing moves the
// item into an empty slot: nothing is allocated or destroyed there.
template <class T, size_t N>
class RetireRing {
public:
    bool Push(T&& item) noexcept {
        const size_t tail = _tail.load(std::memory_order_relaxed);
        if (tail - _head.load(std::memory_order_acquire) == N)
            return false;
        _slots[tail % N] = std::move(item);
        _tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    void Drain() {
        std::lock_guard<std::mutex> guard(_drainLock);
        size_t head = _head.load(std::memory_order_relaxed);
        const size_t tail = _tail.load(std::memory_order_acquire);
        for (; head != tail; ++head) {
            T dropped = std::move(_slots[head % N]);
            _head.store(head + 1, std::memory_order_release);
        }
    }

private:
    std::array<T, N> _slots{};
    std::atomic<size_t> _head{0};
    std::atomic<size_t> _tail{0};
    std::mutex _drainLock;
};

// Cycles of t ms at rate r and n frames per cycle, plus one; the product in 64 bits.
uint32_t CyclesOf(uint32_t rate, uint32_t ms, int64_t n) {
    const uint64_t cycles = (uint64_t(rate) * ms) / (uint64_t(n) * 1000u) + 1u;
    return cycles > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(cycles);
}

}  // namespace karbis_node

using karbis_node::SwitchRecord;
using karbis_node::WrapperPtr;

class AudioProcessorKarbis final : public IAudioProcessorKarbis {
public:
    explicit AudioProcessorKarbis(std::shared_ptr<IAudioProcessorKarbisPresets> presets)
        : _presets(std::move(presets)),
          _statistic(L"STATISTICS: AudioProcessorKarbis (mks)", 1, impl::MicrosecondsPerClockTick()) {}

    ~AudioProcessorKarbis() override { delete _pending.exchange(nullptr, std::memory_order_acq_rel); }

    // ---- queries
    operator IMediaSource*() override { return this; }
    operator IMediaConnPoint*() override { return this; }
    operator IMediaProcessor*() override { return this; }

    // ---- pull
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType::Undefined; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;

    // ---- processor
    void Reset() override;
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source.Store(std::move(source)); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Audio)
            _stream = id.Clone();
    }

    void SetupProcessingCycle(uint32_t sampleRate, uint32_t cycleSamples) override;
    void SetupCrossFade(uint32_t settleMs, uint32_t fadeMs) override {
        _settleMs = settleMs;
        _fadeMs = fadeMs;
    }
    void ClearPreset() override;
    bool SwitchPreset(const JSON::Value& preset, bool testElements) override;
    std::shared_ptr<IKarbisWrapper> GetProcessor() override;

    // ---- statistics
    void EnableStatistic(bool enable) override { _statistic.Enable(enable); }
    bool IsEnabledStatistic() const override { return _statistic.IsEnabled(); }
    void CollectStatistic(std::wostream& os) override {
        DurStatData data;
        _statistic.GetStatistics(data);
        data.ToStream(os);
        if (const uint64_t replaced = _nonFinite.exchange(0, std::memory_order_relaxed))
            os << L" NonFiniteCnt=" << replaced;
    }

private:
    // Audio side.
    void _SaveCollected(int64_t collected);
    void _AppendToInterimBuffer(int64_t destination, const AudioBuffer& source, int64_t offset, int64_t count);
    AudioBufferPtr _PerformKarbisCycle(const AudioBufferPtr& input, int64_t offset);
    // `counted`: the cycle's samples that are not finite go into the statistics (once a cycle,
    // though a fade runs it through two instances).
    AudioBufferPtr _Output(impl::RecycledAudioBuffers& outputs, const WrapperPtr& processor,
                           const AudioBufferPtr& input, int64_t offset, bool counted);
    void _Retire(WrapperPtr&& processor) noexcept;
    void _Publish() noexcept { _instanceRuns.store(_current || _new, std::memory_order_release); }
    MediaBuffer _Result(AudioBufferPtr audio) const {
        MediaBuffer result;
        result.audio = std::move(audio);
        result.streamId = _stream;
        return result;
    }

    // Control side.
    void _QueueSwitch(SwitchRecord* record);
    void _DrainRetired() {
        _retiredProcessors.Drain();
        _retiredRecords.Drain();
    }
    // False (logged once) when an instance is installed, switching or pending and the rate or the
    // cycle differs from the one it was built for.
    bool _MayChangeCycle(uint32_t rate, int64_t cycle);

    // Kept for the node's whole life: every instance built refers to it.
    const std::shared_ptr<IAudioProcessorKarbisPresets> _presets;
    impl::MediaSourceSlot _source;
    MediaStreamID _stream;
    std::shared_ptr<const AudioFormat> _format;
    int64_t _cycleSamples = 0;
    const uint32_t _channels = 2;
    impl::TimeStatistics _statistic;
    uint32_t _settleMs = 500;
    uint32_t _fadeMs = 300;

    // ---- the audio thread's own state
    AudioBufferPtr _savedInput;
    int64_t _savedOffset = 0;
    int64_t _savedCount = 0;
    AudioBufferPtr _interim;
    int64_t _interimCapacity = 0;
    impl::RecycledAudioBuffers _interimBuffers;
    impl::RecycledAudioBuffers _currentOutputs;
    impl::RecycledAudioBuffers _newOutputs;
    WrapperPtr _current;
    WrapperPtr _new;
    uint32_t _settleCyclesLeft = 0;
    uint32_t _fadeCyclesTotal = 0;
    uint32_t _fadeCyclesLeft = 0;

    // ---- hand-overs
    std::atomic<SwitchRecord*> _pending{nullptr};
    karbis_node::RetireRing<WrapperPtr, 16> _retiredProcessors;
    karbis_node::RetireRing<std::unique_ptr<SwitchRecord>, 16> _retiredRecords;
    // An instance is current or fading in (written by the audio thread).
    std::atomic<bool> _instanceRuns{false};
    // Input samples that were not finite and went on as 0, since the statistics were last taken.
    std::atomic<uint64_t> _nonFinite{0};

    // ---- the control side's own state, under _controlLock (several control threads may call)
    std::mutex _controlLock;
    // The instance of the last switch queued (empty after a clear): what GetProcessor hands out
    // from the moment the switch is queued, so that a command right after a switch finds the
    // instance it asked for, not the pass-through of a node whose audio thread has not yet taken
    // it.
    WrapperPtr _queued;
    bool _instanceQueued = false;  // the last switch queued was to an instance
    uint32_t _builtRate = 0;
    int64_t _builtCycle = 0;
    bool _refusalLogged = false;
};

// ---------------------------------------------------------------- pull

MediaBuffer AudioProcessorKarbis::GetMediaData() {
    const int64_t n = _cycleSamples;
    impl::PulledSource source(_source.Load());
    if (!source || !_format || n <= 0)
        return MediaBuffer();
    impl::DuraMeasureWrapper measure(_statistic);

    int64_t collected = 0;
    if (_savedInput) {
        if (_savedCount >= n) {
            AudioBufferPtr out = _PerformKarbisCycle(_savedInput, _savedOffset);
            _savedOffset += n;
            _savedCount -= n;
            if (_savedCount <= 0) {
                _savedInput.reset();
                _savedOffset = _savedCount = 0;
            }
            return _Result(std::move(out));
        }
        _AppendToInterimBuffer(0, *_savedInput, _savedOffset, _savedCount);
        collected = _savedCount;
        _savedInput.reset();
        _savedOffset = _savedCount = 0;
    }

    for (;;) {
        MediaBuffer pulled = source->GetMediaData();
        if (pulled.video || !pulled.audio) {
            _SaveCollected(collected);
            return pulled;
        }
        if (_stream.IsCleared())
            _stream = pulled.streamId.Clone();
        else if (pulled.streamId != _stream) {
            _SaveCollected(collected);
            return pulled;
        }
        const AudioBuffer& audio = *pulled.audio;
        int64_t frames = audio.GetNumPcmSamples();
        if (frames <= 0 || audio.GetNumChannels() != _channels ||
            audio.GetSampleFrequency() != _format->GetSampleFrequency()) {
            _SaveCollected(collected);
            return pulled;
        }
        AudioBufferPtr input;
        if (collected > 0 || frames < n) {
            _AppendToInterimBuffer(collected, audio, 0, frames);
            collected += frames;
            if (collected < n)
                continue;
            input = std::move(_interim);
            _interimCapacity = std::max(_interimCapacity, collected);
            frames = collected;
        } else {
            input = std::move(pulled.audio);  // handed on whole: no second holder to count
        }
        AudioBufferPtr out = _PerformKarbisCycle(input, 0);
        if (frames > n) {
            _savedInput = std::move(input);
            _savedOffset = n;
            _savedCount = frames - n;
        }
        return _Result(std::move(out));
    }
}

void AudioProcessorKarbis::_SaveCollected(int64_t collected) {
    if (collected <= 0 || !_interim)
        return;
    _savedInput = std::move(_interim);
    _savedOffset = 0;
    _savedCount = collected;
    _interimCapacity = std::max(_interimCapacity, collected);
}

void AudioProcessorKarbis::_AppendToInterimBuffer(int64_t destination, const AudioBuffer& source, int64_t offset,
                                                  int64_t count) {
    if (!_interim) {
        if (_interimCapacity == 0)
            _interimCapacity = _cycleSamples;
        _interim = _interimBuffers.Take(source.GetAudioFormatPtr(), _interimCapacity);
        if (!_interim)
            return;
        _interim->SetAudioPositionCounter(source.GetAudioPositionCounter() + offset);
    }
    _interim->CopyAudio(source, destination, offset, count);
}

AudioBufferPtr AudioProcessorKarbis::_Output(impl::RecycledAudioBuffers& outputs, const WrapperPtr& processor,
                                             const AudioBufferPtr& input, int64_t offset, bool counted) {
    const int64_t n = _cycleSamples;
    AudioBufferPtr out = outputs.Take(_format, n);
    if (!out)
        return out;
    if (!input) {
        // Only when the interim buffer could not be made: silence rather than a gap.
        out->ClearAudioSamples(0, n);
        return out;
    }
    out->SetAudioPositionCounter(input->GetAudioPositionCounter() + offset);
    // An instance is only ever driven with the cycle it was built for.
    uint32_t replaced = 0;
    if (processor && processor->GetCycleSamples() == n) {
        replaced = processor->DoProcessCycle(input, offset, out);
    } else {
        out->CopyAudio(*input, 0, offset, n);
        // Passed on, the programme still carries no sample that is not finite.
        if (!karbis_wrapper::AllFinite(*out, 0, n))
            replaced = karbis_wrapper::ZeroNonFinite(*out, n);
    }
    if (counted && replaced != 0)
        _nonFinite.fetch_add(replaced, std::memory_order_relaxed);
    return out;
}

AudioBufferPtr AudioProcessorKarbis::_PerformKarbisCycle(const AudioBufferPtr& input, int64_t offset) {
    AudioBufferPtr out = _Output(_currentOutputs, _current, input, offset, true);

    // Looked at before it is taken: an exchange on every cycle would be one more atomic
    // read-modify-write on the pull for a switch that comes once in a long while.
    SwitchRecord* taken = _pending.load(std::memory_order_relaxed) != nullptr
        ? _pending.exchange(nullptr, std::memory_order_acq_rel)
        : nullptr;
    if (taken != nullptr) {
        std::unique_ptr<SwitchRecord> record(taken);
        // The instance that was settling or fading in goes back with the record.
        std::swap(_new, record->processor);
        _settleCyclesLeft = record->settleCycles;
        _fadeCyclesTotal = _fadeCyclesLeft = record->fadeCycles;
        if (!_retiredRecords.Push(std::move(record))) {
            // Never expected (the control side drains before each switch): let go here rather
            // than keep it, and say so.
            rtlog::Write(1, "AudioProcessorKarbis: retire ring full, a switch record is released on the audio thread");
        }
    }

    if (_fadeCyclesLeft > 0) {
        AudioBufferPtr out2 = _Output(_newOutputs, _new, input, offset, false);
        if (_settleCyclesLeft > 0) {
            --_settleCyclesLeft;
        } else {
            const uint32_t l = _fadeCyclesLeft;
            const double x = _fadeCyclesTotal;
            _fadeCyclesLeft = l - 1;
            if (out && out2) {
                double weight = double(l) / x;
                const double step = (double(l) / x - double(l - 1) / x) / double(_cycleSamples);
                out->XFadeAudioSamplesBufferPartInterleaved(*out2, weight, step, 0, 0, 0);
            }
            if (_fadeCyclesLeft == 0) {
                // The new instance is heard alone from the next cycle on.
                WrapperPtr old = std::move(_current);
                _current = std::move(_new);
                _fadeCyclesTotal = 0;
                _Retire(std::move(old));
                // This cycle's output is the faded one; the next takes the new instance's.
            }
        }
    }
    _Publish();
    return out;
}

void AudioProcessorKarbis::_Retire(WrapperPtr&& processor) noexcept {
    if (processor && !_retiredProcessors.Push(std::move(processor)))
        rtlog::Write(1, "AudioProcessorKarbis: retire ring full, an instance is released on the audio thread");
}

// ---------------------------------------------------------------- control

std::shared_ptr<IKarbisWrapper> AudioProcessorKarbis::GetProcessor() {
    std::lock_guard<std::mutex> lock(_controlLock);
    _DrainRetired();
    return _queued;
}

bool AudioProcessorKarbis::SwitchPreset(const JSON::Value& preset, bool testElements) {
    _DrainRetired();
    const std::shared_ptr<const AudioFormat> format = _format;
    const int64_t n = _cycleSamples;
    if (!format || n <= 0 || format->GetSampleFrequency() == 0 || !_presets)
        return false;
    const uint32_t rate = format->GetSampleFrequency();
    // Built outside the lock: a switch does not hold the other control calls for its build.
    auto processor = std::make_shared<AudioProcessorKarbisWrapper>(rate, uint32_t(n), preset, *_presets, testElements);
    if (!processor->IsValid())
        return false;
    auto record = std::make_unique<SwitchRecord>();
    record->settleCycles = karbis_node::CyclesOf(rate, _settleMs, n);
    record->fadeCycles = karbis_node::CyclesOf(rate, _fadeMs, n);
    record->processor = processor;
    std::lock_guard<std::mutex> lock(_controlLock);
    _queued = std::move(processor);
    _instanceQueued = true;
    _builtRate = rate;
    _builtCycle = n;
    _refusalLogged = false;
    _QueueSwitch(record.release());
    return true;
}

void AudioProcessorKarbis::ClearPreset() {
    _DrainRetired();
    const std::shared_ptr<const AudioFormat> format = _format;
    const int64_t n = _cycleSamples;
    if (!format || n <= 0)
        return;
    auto record = std::make_unique<SwitchRecord>();
    record->settleCycles = karbis_node::CyclesOf(format->GetSampleFrequency(), _settleMs, n);
    record->fadeCycles = karbis_node::CyclesOf(format->GetSampleFrequency(), _fadeMs, n);
    std::lock_guard<std::mutex> lock(_controlLock);
    _queued.reset();
    _instanceQueued = false;
    _QueueSwitch(record.release());
}

void AudioProcessorKarbis::_QueueSwitch(SwitchRecord* record) {
    // A record still pending never reached the audio thread: it and its instance go here.
    delete _pending.exchange(record, std::memory_order_acq_rel);
}

bool AudioProcessorKarbis::_MayChangeCycle(uint32_t rate, int64_t cycle) {
    const bool locked = _instanceQueued || _instanceRuns.load(std::memory_order_acquire);
    if (!locked || (rate == _builtRate && cycle == _builtCycle))
        return true;
    if (!_refusalLogged) {
        _refusalLogged = true;
        Environment env;
        if (auto log = env->DebugLog())
            log->LogRecord(std::string_view(string_format(
                "WARNING: AudioProcessorKarbis: cycle of %u Hz and %lld frames refused: the processor runs at %u Hz "
                "with %lld frames per cycle (clear the preset first)",
                rate, static_cast<long long>(cycle), _builtRate, static_cast<long long>(_builtCycle))));
    }
    return false;
}

void AudioProcessorKarbis::SetupProcessingCycle(uint32_t sampleRate, uint32_t cycleSamples) {
    const int64_t cycle = cycleSamples != 0 ? int64_t(cycleSamples) : _cycleSamples;
    const uint32_t rate = sampleRate != 0 ? sampleRate : (_format ? _format->GetSampleFrequency() : 0);
    if (!_MayChangeCycle(rate, cycle))
        return;
    _cycleSamples = cycle;
    if (sampleRate == 0)
        return;
    if (_format) {
        auto changed = std::make_shared<AudioFormat>(*_format);
        changed->SetSampleFrequency(sampleRate);
        _format = std::move(changed);
    } else {
        _format = std::make_shared<const AudioFormat>(AudioCodecType::PCM32Float, sampleRate, _channels);
    }
}

AudioCodecType AudioProcessorKarbis::SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) {
    if (codec == AudioCodecType::Undefined)
        return _format ? _format->GetCodecType() : AudioCodecType::Undefined;
    if (!IsPcmInterleavedAudioType(codec) || !IsPcmFloatAudioType(codec) || id != _stream)
        return AudioCodecType::Undefined;
    // Buffers already handed out keep the format they were made with.
    auto changed = _format ? std::make_shared<AudioFormat>(*_format)
                           : std::make_shared<AudioFormat>(codec, 0, _channels);
    changed->SetCodecType(codec);
    _format = std::move(changed);
    return codec;
}

SampleCounter AudioProcessorKarbis::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) {
    if (frames == 0)
        return _cycleSamples;
    if (id != _stream)
        return 0;
    if (_MayChangeCycle(_format ? _format->GetSampleFrequency() : 0, frames))
        _cycleSamples = frames;
    return _cycleSamples;
}

void AudioProcessorKarbis::Reset() {
    _source.Store(nullptr);
    _stream.ClearStreamId();
    _savedInput.reset();
    _savedOffset = _savedCount = 0;
    if (_interim)
        _interimCapacity = std::max(_interimCapacity, int64_t(_interim->GetNumPcmSamples()));
    _interim.reset();
    _cycleSamples = 0;
    _format.reset();
    _current.reset();
    _new.reset();
    _settleCyclesLeft = _fadeCyclesTotal = _fadeCyclesLeft = 0;
    _instanceRuns.store(false, std::memory_order_release);
    // A pending switch stays and is applied at the next cycle.
    std::lock_guard<std::mutex> lock(_controlLock);
    const SwitchRecord* pending = _pending.load(std::memory_order_acquire);
    _instanceQueued = pending != nullptr && pending->processor != nullptr;
    if (!_instanceQueued)
        _queued.reset();
    _DrainRetired();
}

std::shared_ptr<IAudioProcessorKarbis> CreateAudioProcessorKarbis(std::shared_ptr<IAudioProcessorKarbisPresets> presets) {
    return std::make_shared<AudioProcessorKarbis>(std::move(presets));
}

}  // namespace media
