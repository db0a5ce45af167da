#include "gain-adjuster.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "media-buffer.h"
#include "pull-thread-release.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm gain_adjuster_library_holder;
}

namespace gain_adjuster_impl {

// A linear change from the gain in force to the target over the remaining time; a step whose
// target equals the gain in force holds it (a delay). Once audio of a rate meets the step, its
// time is counted in frames of that rate: seconds taken off buffer by buffer would drift and end
// the step a frame early or late.
struct GainStep {
    GainStep() = default;
    GainStep(double seconds, double targetGain) : remaining(seconds), target(targetGain) {}

    double remaining = 0.0;
    double target = 0.0;
    uint32_t rate = 0;  // the rate `frames` counts in; 0 while the step is still in seconds
    int64_t frames = 0;
};

// Every SetGain, FadeIn and FadeOut empties the queue before adding at most three steps, so a
// fixed ring holds it: the pull never allocates or frees step storage.
class GainStepQueue {
public:
    static constexpr size_t kCapacity = 4;

    bool Empty() const { return _count == 0; }
    size_t Size() const { return _count; }
    void Clear() { _head = _count = 0; }
    void PushBack(GainStep step) {
        if (_count == kCapacity)
            return;
        _steps[(_head + _count) % kCapacity] = step;
        ++_count;
    }
    GainStep& Front() { return _steps[_head]; }
    void PopFront() {
        _head = (_head + 1) % kCapacity;
        --_count;
    }

private:
    std::array<GainStep, kCapacity> _steps{};
    size_t _head = 0;
    size_t _count = 0;
};

struct GainSegment {
    SampleCounter start;
    SampleCounter frames;
    double startGain = 1.0;
    double endGain = 1.0;
};

}  // namespace gain_adjuster_impl

using gain_adjuster_impl::GainSegment;
using gain_adjuster_impl::GainStep;
using gain_adjuster_impl::GainStepQueue;

class GainAdjuster final : public IGainAdjuster {
public:
    GainAdjuster() {
        _segments.reserve(5);
        impl::ReleaseOffPullThreadStart();
    }

    MediaBuffer GetMediaData() override;
    // The source is called outside the lock (a copy taken under it), so that a slow source
    // never holds ConnectMediaSource or a pull.
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source ? source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source ? source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source ? source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }
    void Reset() override;
    void ClearProcessingState() override {}
    void SetGain(double gain, double time) override;
    void FadeIn(double startGain, double endGain, double delay, double duration) override;
    void FadeOut(double leastGain, double finalGain, double delay, double duration) override;
    double GetCurrentGain() const override { return _currentGain.load(); }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override {
        std::lock_guard lock(_sourceMutex);
        return _source;
    }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

private:
    // Under the step mutex.
    void _ReplaceSteps(std::initializer_list<GainStep> steps);
    // Cuts `frames` frames at `rate` into segments along the pending steps; under the step mutex.
    void _CutIntoSegments(int64_t frames, uint32_t rate);

    mutable std::mutex _sourceMutex;
    std::shared_ptr<IMediaSource> _source;
    std::atomic<double> _currentGain{1.0};
    std::mutex _stepMutex;
    GainStepQueue _steps;
    // The steps pending, kept under the step mutex, so that the pull needs no lock when none is.
    std::atomic<size_t> _pendingSteps{0};
    // Used by the pulling thread only.
    std::vector<GainSegment> _segments;
};

void GainAdjuster::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
    std::shared_ptr<IMediaSource> previous;
    std::lock_guard lock(_sourceMutex);
    previous = std::exchange(_source, std::move(source));
}

void GainAdjuster::Reset() {
    std::shared_ptr<IMediaSource> previous;
    {
        std::lock_guard lock(_sourceMutex);
        previous = std::move(_source);
        _source.reset();
    }
    std::lock_guard lock(_stepMutex);
    _currentGain.store(1.0);
    _steps.Clear();
    _pendingSteps.store(0);
}

void GainAdjuster::_ReplaceSteps(std::initializer_list<GainStep> steps) {
    _steps.Clear();
    for (const GainStep& step : steps)
        _steps.PushBack(step);
    _pendingSteps.store(_steps.Size());
}

void GainAdjuster::SetGain(double gain, double time) {
    std::lock_guard lock(_stepMutex);
    if (time == 0.0) {
        _ReplaceSteps({});
        _currentGain.store(gain);
        return;
    }
    _ReplaceSteps({{time, gain}});
}

void GainAdjuster::FadeIn(double startGain, double endGain, double delay, double duration) {
    std::lock_guard lock(_stepMutex);
    double g = _currentGain.load();
    _steps.Clear();
    _steps.PushBack({delay, g});
    if (startGain > g) {
        _steps.PushBack({0.0, startGain});
        g = startGain;
    }
    if (endGain >= g)
        _steps.PushBack({duration, endGain});
    _pendingSteps.store(_steps.Size());
}

void GainAdjuster::FadeOut(double leastGain, double finalGain, double delay, double duration) {
    std::lock_guard lock(_stepMutex);
    const double g = _currentGain.load();
    _ReplaceSteps({{delay, g}, {duration, g < leastGain ? g : leastGain}, {0.0, finalGain}});
}

void GainAdjuster::_CutIntoSegments(int64_t frames, uint32_t rate) {
    _segments.clear();
    int64_t cursor = 0;
    int64_t remaining = frames;
    double g = _currentGain.load();
    while (remaining > 0) {
        if (_steps.Empty()) {
            _segments.push_back({cursor, remaining, g, g});
            break;
        }
        GainStep& step = _steps.Front();
        if (step.rate != rate) {
            if (step.rate != 0)
                step.remaining = double(step.frames) / double(step.rate);
            step.rate = rate;
            step.frames = 0;
            if (step.remaining > 0.0) {
                AudioPosition span(0, rate);
                // A time too long to count in frames holds for ever.
                step.frames = span.SetSeconds(step.remaining) ? span.GetCount() : INT64_MAX;
            }
        }
        const int64_t length = step.frames;
        if (length < 1) {
            g = step.target;
            _steps.PopFront();
            continue;
        }
        const int64_t n = length < remaining ? length : remaining;
        if (step.target != g) {
            const double next = g + (step.target - g) * double(n) / double(length);
            _segments.push_back({cursor, n, g, next});
            g = next;
        } else {
            _segments.push_back({cursor, n, g, g});
        }
        step.frames -= n;
        cursor += n;
        remaining -= n;
    }
    _currentGain.store(g);
    _pendingSteps.store(_steps.Size());
}

MediaBuffer GainAdjuster::GetMediaData() {
    // Pulled outside the lock: a stalled source must not hold a control call. A source
    // replaced meanwhile is freed by the release thread, not by this (device) thread.
    const impl::PulledSource source(QueryMediaSource());
    if (!source)
        return MediaBuffer();
    MediaBuffer buffer = source->GetMediaData();
    AudioBuffer* audio = buffer.audio.get();
    if (!audio)
        return buffer;
    if (_pendingSteps.load() == 0) {
        const double gain = _currentGain.load();
        if (gain != 1.0)
            audio->ApplyGain(gain, 0, 0);
        return buffer;
    }
    // Compressed audio has no frames to count: it neither changes nor advances the ramps.
    if (!audio->IsPcmAudioBuffer())
        return buffer;
    const uint32_t rate = audio->GetSampleFrequency();
    const int64_t frames = audio->GetNumPcmSamples();
    if (rate == 0 || frames <= 0)
        return buffer;
    {
        std::lock_guard lock(_stepMutex);
        _CutIntoSegments(frames, rate);
    }
    for (const GainSegment& s : _segments) {
        if (s.startGain != s.endGain)
            audio->ApplyGainFade(s.startGain, s.endGain, s.start, s.frames);
        else if (s.startGain != 1.0)
            audio->ApplyGain(s.startGain, s.start, s.frames);
    }
    return buffer;
}

std::shared_ptr<IGainAdjuster> CreateGainAdjuster() {
    return std::make_shared<GainAdjuster>();
}

}  // namespace media
