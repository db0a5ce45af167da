/*
 * Passes audio buffers through while measuring channel peaks and judging silence. Each pull
 * measures the buffer, takes over changed thresholds, feeds the loudest channel to the silence
 * hysteresis, reports a change of state, and merges the peaks into the levels that readers see.
 * The pulling thread keeps its own working state and only tries the two mutexes, so whatever it
 * cannot hand over or pick up waits for a later buffer. Readers learn about silence through
 * atomics, which also lets them notice that the pulls have stopped.
 */
#include "LevelMeter.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-position.h"
#include "debuglog/RtLog.h"
#include "levels/level_helpers.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-stream.h"
#include "time/hrt.h"
#include "video-codec-type.h"

namespace Core {

namespace level_meter_impl {

const media::impl::LibraryInitTerm level_meter_library_holder;

// The coarse clock: a tick of a few milliseconds is plenty for times of seconds, and it costs a
// fraction of the precise one on every pull.
int64_t MonotonicMs() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        return int64_t(hrt::GetClock() / 1000000u);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// NaN compares false and is left out.
inline float Larger(float peak, float value) { return value > peak ? value : peak; }

// Sixteen lanes over the flat samples; lane k ends up holding the peak of channel k % channels
// when the channel count divides 16.
constexpr size_t kLanes = 16;

// `lanes` must hold 16 values that are already set, since they are raised and not overwritten.
// Loads and stores are unaligned, so neither pointer needs alignment.
void RaiseLanes(const float* samples, uint64_t total, float* lanes) {
    uint64_t i = 0;
#if defined(__SSE2__)
    // maxps(a, b) answers b when either is NaN: a NaN sample leaves the lane as it was, as
    // Larger does.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 l0 = _mm_loadu_ps(lanes), l1 = _mm_loadu_ps(lanes + 4);
    __m128 l2 = _mm_loadu_ps(lanes + 8), l3 = _mm_loadu_ps(lanes + 12);
    for (; i + kLanes <= total; i += kLanes) {
        l0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), magnitude), l0);
        l1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 4), magnitude), l1);
        l2 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 8), magnitude), l2);
        l3 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 12), magnitude), l3);
    }
    _mm_storeu_ps(lanes, l0);
    _mm_storeu_ps(lanes + 4, l1);
    _mm_storeu_ps(lanes + 8, l2);
    _mm_storeu_ps(lanes + 12, l3);
#else
    for (; i + kLanes <= total; i += kLanes)
        for (size_t k = 0; k < kLanes; ++k)
            lanes[k] = Larger(lanes[k], std::fabs(samples[i + k]));
#endif
    // i is a multiple of 16 here, so the remaining samples, at most 15, start again at lane 0 and
    // stay with their channels.
    for (size_t k = 0; i < total; ++i, ++k)
        lanes[k] = Larger(lanes[k], std::fabs(samples[i]));
}

// Raises peaks[c] to the largest magnitude of channel c in `frames` interleaved frames.
void RaisePeaks(const float* samples, uint64_t frames, size_t channels, float* peaks) {
    // True for 1, 2, 4, 8 and 16 channels. Zero is excluded first, as it would divide by zero here
    // and keep the folding loop from ending. For stereo the folds are lanes 8-15 onto 0-7, 4-7
    // onto 0-3, then 2-3 onto 0-1, which leaves the peaks of channels 0 and 1.
    if (channels != 0 && kLanes % channels == 0) {
        float lanes[kLanes] = {};
        RaiseLanes(samples, frames * channels, lanes);
        // The channel count is a power of two: halving folds lanes of one channel together.
        for (size_t width = kLanes / 2; width >= channels; width /= 2)
            for (size_t k = 0; k < width; ++k)
                lanes[k] = Larger(lanes[k], lanes[k + width]);
        for (size_t c = 0; c < channels; ++c)
            peaks[c] = Larger(peaks[c], lanes[c]);
        return;
    }
    // Other counts, such as 6 channels, do not line up with the lanes and go frame by frame.
    for (uint64_t f = 0; f < frames; ++f, samples += channels)
        for (size_t c = 0; c < channels; ++c)
            peaks[c] = Larger(peaks[c], std::fabs(samples[c]));
}

}  // namespace level_meter_impl

namespace impl = level_meter_impl;

LevelMeter::LevelMeter() : LevelMeter(SilenceAnalyzerThresholds()) {}

LevelMeter::LevelMeter(const SilenceAnalyzerThresholds& thresholds) : _clock(&impl::MonotonicMs) {
    _SetLimits(_LimitsOf(thresholds));
}

LevelMeter::LevelMeter(LevelCallback callback, uint64_t periodFrames)
    : _clock(&impl::MonotonicMs), _levelCallback(std::move(callback)), _periodFrames(periodFrames) {
    Limits limits;
    limits.ActivationUs = 2000u * 1000u;
    limits.DeactivationUs = 3000u * 1000u;
    _SetLimits(limits);
}

LevelMeter::~LevelMeter() = default;

LevelMeter::Limits LevelMeter::_LimitsOf(const SilenceAnalyzerThresholds& thresholds) {
    Limits limits;
    // Milliseconds become microseconds, widened before multiplying so that long times do not wrap.
    // Levels are converted from decibels once here, so the pull compares plain sample magnitudes.
    limits.ActivationUs = uint64_t(thresholds.SignalActivationTime) * 1000u;
    limits.DeactivationUs = uint64_t(thresholds.SignalDeactivationTime) * 1000u;
    limits.ActivationLevel = dsp::DbToValue(thresholds.SignalActivationLevel);
    limits.DeactivationLevel = dsp::DbToValue(thresholds.SignalDeactivationLevel);
    return limits;
}

// Sets both copies without the lock, which is right only in the constructors, before another
// thread can know the meter.
void LevelMeter::_SetLimits(const Limits& limits) {
    _limits = limits;
    _newLimits = limits;
    _deactivationMs.store(uint32_t(limits.DeactivationUs / 1000u));
}

void LevelMeter::SelectStreamToProcess(media::MediaStreamID, media::MediaType) {}

void LevelMeter::ConnectMediaSource(std::shared_ptr<media::IMediaSource> source) { _source = std::move(source); }

// The meter makes no format choice of its own: this and the next two calls are answered by the
// source, or with an undefined or zero value without one.
media::AudioCodecType LevelMeter::SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) {
    return _source ? _source->SuggestAudioFormat(codec, std::move(id)) : media::AudioCodecType::Undefined;
}

media::VideoCodecType LevelMeter::SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) {
    return _source ? _source->SuggestVideoFormat(codec, std::move(id)) : media::VideoCodecType::Undefined;
}

media::SampleCounter LevelMeter::SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID id) {
    return _source ? _source->SuggestAudioBufferSampleSize(frames, std::move(id)) : media::SampleCounter(0);
}

void LevelMeter::SetSilentCallback(SilentCallback callback) { _silentCallback = std::move(callback); }

// Null brings back the default clock, so the stored pointer is never null and is called without a
// check.
void LevelMeter::SetClock(ClockMs clock) { _clock.store(clock != nullptr ? clock : &impl::MonotonicMs); }

void LevelMeter::UpdateThresholds(const SilenceAnalyzerThresholds& thresholds) {
    // Converted before locking to keep the lock short: a pull that finds it taken goes on with the
    // old thresholds for that buffer.
    const Limits limits = _LimitsOf(thresholds);
    std::lock_guard lock(_limitsMutex);
    _newLimits = limits;
    // Stored directly, so IsSilent follows the new time even before a pull has taken the other
    // limits.
    _deactivationMs.store(thresholds.SignalDeactivationTime);
    _limitsChanged.store(true, std::memory_order_release);
}

void LevelMeter::_TakeNewLimits() {
    if (!_limitsChanged.load(std::memory_order_acquire))
        return;
    // When the lock is busy the flag stays set, and the next buffer tries again.
    std::unique_lock lock(_limitsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    _limits = _newLimits;
    // Cleared while the lock is held. After unlocking, it could wipe out the flag of a newer
    // update, whose limits would then never be taken.
    _limitsChanged.store(false, std::memory_order_relaxed);
}

media::MediaBuffer LevelMeter::GetMediaData() {
    if (!_source)
        return media::MediaBuffer();
    media::MediaBuffer pulled = _source->GetMediaData();
    if (!pulled.audio)
        return media::MediaBuffer();
    const media::AudioBuffer& audio = *pulled.audio;
    const media::AudioFormat* format = audio.PeekAudioFormat();
    if (format == nullptr || format->GetCodecType() != media::AudioCodecType::PCM32Float) {
        // Logged once per meter, as a record for each buffer would flood the log. These buffers do
        // not renew the analysis time, so IsSilent turns true after the deactivation time even
        // while they flow.
        if (!_unmeasuredLogged) {
            _unmeasuredLogged = true;
            rtlog::Write(1, "LevelMeter: buffers of codec %u pass unmeasured (only 32-bit float interleaved PCM is)",
                         format != nullptr ? unsigned(format->GetCodecType()) : 0u);
        }
        return pulled;
    }

    const size_t channels = format->GetNumberOfChannels();
    // A negative count becomes 0; cast directly, it would turn into a huge number of frames to
    // read.
    const uint64_t frames = uint64_t(std::max<int64_t>(0, audio.GetNumPcmSamples()));
    // The only place where the pull sizes its own peak vectors. Period and pending peaks of
    // channels that remain are kept; the other two are cleared before each use.
    if (_bufferPeaks.size() != channels) {
        _bufferPeaks.resize(channels);
        _segmentPeaks.resize(channels);
        _periodPeaks.resize(channels, 0.0f);
        _pendingPeaks.resize(channels, 0.0f);
    }
    std::fill(_bufferPeaks.begin(), _bufferPeaks.end(), 0.0f);
    _Measure(reinterpret_cast<const float*>(audio.GetMemoryPtr()), frames, channels);
    // The loudest channel decides, so the signal is quiet only when every channel is.
    float level = 0.0f;
    for (const float peak : _bufferPeaks)
        level = impl::Larger(level, peak);

    _TakeNewLimits();
    AnalyzeSilence(frames, audio.GetSampleFrequency(), level);
    // IsSilent just after an analysis: no time has passed since it.
    const bool silent = _deactivationMs.load(std::memory_order_relaxed) == 0 || _silent.load(std::memory_order_relaxed);
    // Called on changes only. The remembered state starts as silent, so the first call reports a
    // signal. It needs a pull: when pulls stop, IsSilent turns true but no callback comes.
    if (_silentCallback && silent != _notifiedSilent) {
        _notifiedSilent = silent;
        _silentCallback(silent);
    }

    // Merged rather than assigned, because peaks of earlier buffers may still be waiting after a
    // failed hand-over.
    for (size_t c = 0; c < channels; ++c)
        _pendingPeaks[c] = impl::Larger(_pendingPeaks[c], _bufferPeaks[c]);
    _HandOverPeaks();
    return pulled;
}

void LevelMeter::_Measure(const float* samples, uint64_t frames, size_t channels) {
    if (!_levelCallback) {
        impl::RaisePeaks(samples, frames, channels, _bufferPeaks.data());
        return;
    }
    // The callback comes at each frame where the counter has reached the period (before the
    // frame is counted), with the peaks up to and including that frame; the stretch between
    // two callbacks is measured in one go.
    uint64_t done = 0;
    while (done < frames) {
        // With a period of 4 and a counter of 0, a buffer of 10 frames gives stretches of 5, 4 and
        // 1: the callback comes after frames 5 and 9, and the counter ends at 2. A period of 0
        // calls back on each frame.
        const uint64_t toCallback = _frameCounter >= _periodFrames ? 0 : _periodFrames - _frameCounter;
        const uint64_t stretch = std::min(frames - done, toCallback + 1);
        std::fill(_segmentPeaks.begin(), _segmentPeaks.end(), 0.0f);
        impl::RaisePeaks(samples + done * channels, stretch, channels, _segmentPeaks.data());
        for (size_t c = 0; c < channels; ++c) {
            _bufferPeaks[c] = impl::Larger(_bufferPeaks[c], _segmentPeaks[c]);
            _periodPeaks[c] = impl::Larger(_periodPeaks[c], _segmentPeaks[c]);
        }
        _frameCounter += stretch;
        done += stretch;
        // False when the buffer ended before the callback frame; the counter and the period peaks
        // then carry over to the next buffer.
        if (stretch == toCallback + 1) {
            _frameCounter -= _periodFrames;
            _levelCallback(GetStereoLevels(_periodPeaks));
            std::fill(_periodPeaks.begin(), _periodPeaks.end(), 0.0f);
        }
    }
}

void LevelMeter::_HandOverPeaks() {
    std::unique_lock lock(_levelsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;  // a reader has them: this buffer's peaks wait for the next one
    const size_t channels = _pendingPeaks.size();
    // The first hand-over after a read replaces the held levels, later ones raise them. Peaks of
    // 0.2 and 0.5 without a read between them hold 0.5; once that is read, a following 0.1
    // replaces it.
    if (_read) {
        _heldLevels.assign(_pendingPeaks.begin(), _pendingPeaks.end());
        _read = false;
    } else {
        if (_heldLevels.size() != channels)
            _heldLevels.resize(channels, 0.0f);
        for (size_t c = 0; c < channels; ++c)
            _heldLevels[c] = impl::Larger(_heldLevels[c], _pendingPeaks[c]);
    }
    lock.unlock();
    // Reached only after a successful hand-over, so no peak is lost. These values belong to the
    // pulling thread and need no lock.
    std::fill(_pendingPeaks.begin(), _pendingPeaks.end(), 0.0f);
}

// Without the carry, each buffer would lose a fraction and long times would drift. At 44100 Hz,
// 512 frames give 11609 us with 43100 carried; the next 512 give 11610 us.
uint64_t LevelMeter::_DurationUs(uint64_t frames, uint32_t sampleRate) {
    if (sampleRate == 0)
        return 0;
    // The remainder is counted in units of the old rate and means nothing at another one; dropping
    // it loses less than a microsecond.
    if (sampleRate != _carryRate) {
        _carryRate = sampleRate;
        _carry = 0;
    }
    const uint64_t total = frames * 1000000u + _carry;
    _carry = total % sampleRate;
    return total / sampleRate;
}

// Leaving either state takes an unbroken run: one buffer on the wrong side of the level sets the
// count back to zero. With 10 ms buffers and a deactivation time of 3000 ms, the 300th quiet
// buffer in a row makes the state silent.
void LevelMeter::AnalyzeSilence(uint64_t frames, uint32_t sampleRate, float level) {
    _lastAnalysisMs.store(_clock.load(std::memory_order_relaxed)(), std::memory_order_relaxed);
    const uint64_t duration = _DurationUs(frames, sampleRate);
    if (!_silent.load(std::memory_order_relaxed)) {
        if (level > _limits.DeactivationLevel) {
            _silenceUs = 0;
        } else {
            _silenceUs += duration;
            if (_silenceUs >= _limits.DeactivationUs)
                _silent.store(true, std::memory_order_relaxed);
        }
        return;
    }
    if (level > _limits.ActivationLevel) {
        _signalUs += duration;
        if (_signalUs >= _limits.ActivationUs) {
            _silent.store(false, std::memory_order_relaxed);
            // The silence count is still at its limit from the last change. Left there, the first
            // quiet buffer would make the state silent again at once.
            _silenceUs = 0;
            _signalUs = 0;
        }
    } else {
        _signalUs = 0;
    }
}

bool LevelMeter::IsSilent() const {
    const int64_t now = _clock.load(std::memory_order_relaxed)();
    const int64_t last = _lastAnalysisMs.load(std::memory_order_relaxed);
    // A pull may store a newer time after `now` was read; the signed difference is then negative
    // and the stored state answers. With a deactivation time of 0 even an equal time counts as
    // silent, which GetMediaData mirrors with its test for 0.
    if (now - last >= int64_t(_deactivationMs.load(std::memory_order_relaxed)))
        return true;
    return _silent.load(std::memory_order_relaxed);
}

StereoLevels LevelMeter::GetStereoLevels(const std::vector<float>& levels) {
    if (levels.empty())
        return StereoLevels();
    return StereoLevels{levels[0], levels.size() > 1 ? levels[1] : levels[0]};
}

StereoLevels LevelMeter::GetStereoLevels() {
    std::lock_guard lock(_levelsMutex);
    // The flag is shared by all readers: a read through either method ends the current peak for
    // the others too, once the next buffer is handed over.
    _read = true;
    return GetStereoLevels(_heldLevels);
}

void LevelMeter::GetLevels(std::vector<float>& levels) {
    std::lock_guard lock(_levelsMutex);
    _read = true;
    for (size_t i = 0; i < levels.size(); ++i)
        levels[i] = i < _heldLevels.size() ? float(LevelToWord(_heldLevels[i])) : 0.0f;
}

}  // namespace Core
