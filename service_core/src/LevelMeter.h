#pragma once

// The level meter of the player's graph and of each live channel: a pass-through node that
// hands every buffer it pulls on unchanged, measuring on the way the peak of each channel and
// deciding, with hysteresis, whether the signal is silent.
//
//     auto meter = std::make_shared<Core::LevelMeter>(thresholds);
//     meter->SetSilentCallback([](bool silent) { ... });    // before the graph runs
//     meter->ConnectMediaSource(gain);
//     ... the device thread pulls meter->GetMediaData() ...
//     Core::StereoLevels now = meter->GetStereoLevels();    // any thread: peak since last read
//
// Only 32-bit float interleaved PCM is measured; any other buffer passes unmeasured (one
// real-time log record per meter says so) and counts as no analysis.
//
// Threads: GetMediaData runs on the thread that pulls the graph (a device thread). It takes no
// lock it could wait on and allocates only when the channel count changes. Readers (GetLevels,
// GetStereoLevels) take the lock of the held levels, which the pull only tries: when a reader
// holds it, that buffer's peaks are merged at the next buffer. UpdateThresholds may come from
// any thread; the pull takes the new thresholds at its next buffer. IsSilent reads atomics.
// ConnectMediaSource, SetSilentCallback and SetClock are for the time the meter is built, before
// it is pulled; the callbacks run on the pulling thread, with no lock held.
//
// Times are counted in exact microseconds of audio, the remainder of each buffer carried to the
// next; the time of the last analysis is taken from the monotonic clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "SilenceAnalyzerThresholds.h"
#include "StereoLevels.h"
#include "media-graph-interfaces.h"

namespace Core {

class LevelMeter final : public media::IMediaConnPoint, public media::IMediaSource {
public:
    using LevelCallback = std::function<void(StereoLevels)>;
    using SilentCallback = std::function<void(bool silent)>;
    // Milliseconds of a monotonic clock.
    using ClockMs = int64_t (*)();

    // Default thresholds, no callbacks.
    LevelMeter();
    explicit LevelMeter(const SilenceAnalyzerThresholds& thresholds);
    // The peaks of every `periodFrames` frames go to `callback` (on the pulling thread). No
    // thresholds are applied: activation 2000 ms, deactivation 3000 ms, both levels 0.0 (only
    // digital silence is quiet).
    LevelMeter(LevelCallback callback, uint64_t periodFrames);
    ~LevelMeter() override;
    LevelMeter(const LevelMeter&) = delete;
    LevelMeter& operator=(const LevelMeter&) = delete;

    // ---- connection point
    void ConnectMediaSource(std::shared_ptr<media::IMediaSource> source) override;
    std::shared_ptr<media::IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(media::MediaStreamID id, media::MediaType type) override;  // nothing to select

    // ---- source: the upstream buffer, unchanged; empty without a source or without audio
    media::MediaBuffer GetMediaData() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID id) override;
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID id) override;
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID id) override;
    bool HasEnded() override { return _source && _source->HasEnded(); }

    // ---- levels: the peak of every buffer since the previous read, or the last one again
    // Channels 0 and 1 (channel 0 on both sides for mono, 0 without channels).
    StereoLevels GetStereoLevels();
    // Element i: LevelToWord of channel i, 0 past the channels; the size is the caller's.
    void GetLevels(std::vector<float>& levels);
    // StereoLevels of given channel levels, by the rule above.
    static StereoLevels GetStereoLevels(const std::vector<float>& levels);

    // ---- silence
    // True once no buffer was analysed for the deactivation time; otherwise the silent state.
    bool IsSilent() const;
    // One buffer's worth of hysteresis (`level` linear); on the pulling thread only.
    void AnalyzeSilence(uint64_t frames, uint32_t sampleRate, float level);
    void SetSilentCallback(SilentCallback callback);
    // Times and levels for the next buffers; the state and what has been counted stay.
    void UpdateThresholds(const SilenceAnalyzerThresholds& thresholds);
    // The clock of the last analysis and of IsSilent; hrt::GetClock by default.
    void SetClock(ClockMs clock);

private:
    // The thresholds as the pull uses them.
    struct Limits {
        uint64_t ActivationUs = 0;
        uint64_t DeactivationUs = 0;
        float ActivationLevel = 0.0f;    // linear
        float DeactivationLevel = 0.0f;  // linear
    };
    static Limits _LimitsOf(const SilenceAnalyzerThresholds& thresholds);
    void _SetLimits(const Limits& limits);
    // Pulling thread: new thresholds when there are some and their lock is free.
    void _TakeNewLimits();
    // Pulling thread: the buffer's peaks (and the level callback's periods) of `frames` frames.
    void _Measure(const float* samples, uint64_t frames, size_t channels);
    // Pulling thread: the pending peaks to the held levels, when their lock is free.
    void _HandOverPeaks();
    uint64_t _DurationUs(uint64_t frames, uint32_t sampleRate);

    std::shared_ptr<media::IMediaSource> _source;
    std::atomic<ClockMs> _clock;

    // Thresholds given by UpdateThresholds, taken by the pull.
    std::mutex _limitsMutex;
    Limits _newLimits;
    std::atomic<bool> _limitsChanged{false};
    std::atomic<uint32_t> _deactivationMs{0};  // for IsSilent

    // The pulling thread's own state.
    Limits _limits;
    LevelCallback _levelCallback;
    uint64_t _periodFrames = 0;
    uint64_t _frameCounter = 0;
    std::vector<float> _bufferPeaks;   // of the buffer being measured
    std::vector<float> _segmentPeaks;  // of a stretch between two level callbacks
    std::vector<float> _periodPeaks;   // since the last level callback
    std::vector<float> _pendingPeaks;  // not yet handed to the held levels
    uint64_t _silenceUs = 0;
    uint64_t _signalUs = 0;
    uint64_t _carry = 0;  // of frames x 10^6 not yet a whole microsecond, at _carryRate
    uint32_t _carryRate = 0;
    bool _notifiedSilent = true;
    bool _unmeasuredLogged = false;
    SilentCallback _silentCallback;

    std::atomic<bool> _silent{true};
    std::atomic<int64_t> _lastAnalysisMs{0};

    // What readers get.
    std::mutex _levelsMutex;
    std::vector<float> _heldLevels;
    bool _read = false;
};

}  // namespace Core
