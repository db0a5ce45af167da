#pragma once

// RMS level of every channel of an interleaved PCM stream over a sliding window of fixed
// duration (300 ms unless configured), and a display value, the indicator, that follows the RMS
// with separate rise and fall inertia (one step per PushData, so its timing depends on the
// block size the caller pushes).
//
//     dsp::RMSmeter rms(300);
//     rms.PushData(block, frames, 2, 32, true, 48000);
//     double db = rms.GetIndicatorDB(0);
//
// Samples are read as 20.12 integers (full scale 2^19, see dsp::GetSampleAs_20_12) and the
// window keeps exact 64-bit integer sums of their squares, so a long run does not drift. Storage
// is sized when the stream format changes (Prepare sizes it ahead, off the audio thread); steady
// pushes never allocate. No thread, no lock.

#include <cstdint>
#include <memory>

namespace dsp {

class RMSmeter {
public:
    // 0 means 300 ms.
    explicit RMSmeter(std::uint32_t windowMs);
    virtual ~RMSmeter();
    RMSmeter(const RMSmeter&) = delete;
    RMSmeter& operator=(const RMSmeter&) = delete;

    // Takes effect at the next PushData. Durations above 60 s are limited to 60 s; 0 gives the
    // 100-sample minimum window.
    void SetFixedSizeMs(std::uint32_t ms) { _windowMs = ms; }
    std::uint32_t GetFixedSizeMs() const { return _windowMs; }

    // Adds the frames to the window and updates every channel's RMS and indicator. A push of
    // 0 channels changes nothing.
    void PushData(const void* frames, std::uint32_t count, std::uint32_t channels, std::uint32_t bitsPerSample,
                  bool isFloat, std::uint32_t sampleRate);
    // Switches to a channel count (0 counts as 1) and a window length in samples per channel
    // (at least 100); a change empties the window.
    void UpdateStreamFormat(std::uint32_t channels, std::uint32_t windowLength);
    // Sizes the store for that format now, so that a later push of it (or of a format that
    // needs no more values and channels) does not allocate.
    void Prepare(std::uint32_t channels, std::uint32_t sampleRate);
    // The window length for a sample rate at the current duration: computed in 64 bits and
    // limited to 60 s, at least 100.
    std::uint32_t WindowLengthFor(std::uint32_t sampleRate) const;
    // Values the store holds without reallocation.
    std::uint64_t StoreCapacity() const { return _capacity; }

    // Empties the window and zeroes every sum and level; keeps the format.
    void Clear();
    void CalculateRMS(std::uint32_t channel);

    double GetRealRMS(std::uint32_t channel) const;
    double GetIndicator(std::uint32_t channel) const;
    double GetIndicatorDB(std::uint32_t channel) const;
    // Each factor is clamped to [1e-6, 1].
    void SetIndicatorInertness(double rise, double fall);
    double GetIndicatorRaiseTime() const { return _rise; }
    double GetIndicatorReleaseTime() const { return _fall; }
    std::uint32_t GetRealSampleSize() const { return _inWindow; }

private:
    void StepChannel(std::uint32_t channel);

    std::unique_ptr<std::int32_t[]> _store;
    std::uint64_t _capacity = 0;  // values in _store
    std::uint64_t _write = 0;     // next value index inside the ring of _channels * _length values
    std::unique_ptr<std::int64_t[]> _sums;
    std::unique_ptr<double[]> _levels;  // RMS and indicator per channel
    std::uint32_t _channelCapacity = 0;  // channels that _sums and _levels hold
    std::uint32_t _windowMs = 300;
    std::uint32_t _length = 0;
    std::uint32_t _inWindow = 0;
    std::uint32_t _channels = 0;
    double _rise = 1.0;
    double _fall = 1.0;
};

}  // namespace dsp
