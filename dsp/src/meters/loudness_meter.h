#pragma once

// Loudness per ITU-R BS.1770-4 and loudness range per EBU Tech 3342.
//
//     BS1770::AudioLoudnessMeter meter(10, 7);        // 10 s history; integrated, range, on read
//     meter.Setup(48000, 2, 10, 10, 7, meter.GetMaxHistorySeconds(), nullptr);
//     meter.Continue();
//     meter.Process(block, frames);                    // interleaved float or double
//     double m = meter.Loudness_M(), s = meter.Loudness_S(), i = meter.Loudness_I_rel();
//
// K-weighting is derived for any sample rate from its analogue prototype (a high shelf and a
// high-pass), which gives the published 48 kHz coefficients. The signal is measured in blocks of
// sampleRate/10 frames: every completed block updates M (the last 4 blocks, 400 ms) and S (the
// last 30 blocks, 3 s) and, when enabled, appends the 400 ms energy to the integrated history
// (one entry per 100 ms) and every rangePeriod blocks the 3 s energy to the range history.
// Integrated loudness is gated at -70 LUFS and then 10 LU below the mean of what passed; the
// range takes the S values above -70 LUFS and 20 LU below their mean, and is the distance between
// their 10 % and 95 % quantiles in 0.1 LU bins (statistic::Histogram); LoudnessRangeHBound is the
// 95 % point.
//
// Components (bits): 1 integrated loudness, 2 loudness range, 4 gated values computed when they
// are read (cached per 100 ms block: readers may ask after every frame), 16 stop adding to a full
// history instead of overwriting its oldest entries. Without 4 the gated values are recomputed
// every integratedPeriod (integrated) and rangePeriod (range) blocks.
//
// Storage comes at construction and Setup; Process and the readers never allocate, lock or log.
// The histories only grow: a Setup for the same channel count with a history no longer than
// any before (the construction's included) allocates nothing, so an owner that reserves its
// longest history at construction may set up again on its processing thread.
// Values are -6140 (the double decibel floor) until they exist; the range reads 0 then.

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/biquad.h"
#include "meters/histogram.h"

namespace BS1770 {

class AudioLoudnessMeter {
public:
    static constexpr unsigned kIntegrated = 1;
    static constexpr unsigned kRange = 2;
    static constexpr unsigned kGatedOnRead = 4;
    static constexpr unsigned kStopWhenFull = 16;
    // The longest history; 0 asks for it too.
    static constexpr unsigned kMaxHistorySeconds = 86400;

    AudioLoudnessMeter(unsigned historySeconds, unsigned components);
    ~AudioLoudnessMeter();
    AudioLoudnessMeter(const AudioLoudnessMeter&) = delete;
    AudioLoudnessMeter& operator=(const AudioLoudnessMeter&) = delete;

    // Prepares the meter for a rate and channel count and clears every value; it measures again
    // after Continue. channelWeightsDb (one per channel, or null for 0 dB each) weights each
    // channel's power by 10^(dB/10) (e.g. +1.5 dB for the surround channels). Periods of 0 count
    // as 1. False, with nothing changed, for 0 channels or a rate below 10 Hz.
    bool Setup(unsigned sampleRate, unsigned channels, unsigned integratedPeriod, unsigned rangePeriod,
               unsigned components, unsigned historySeconds, const double* channelWeightsDb);
    unsigned GetMaxHistorySeconds() const { return _historySeconds; }
    // Starts or resumes measuring; until then Process ignores its frames.
    void Continue() { _running = true; }
    // Clears the filters, the current block, the histories and every value.
    void ClearEverything();

    void Process(const float* frames, unsigned count);
    void Process(const double* frames, unsigned count);
    // The same with the samples scaled: every channel's power is multiplied by powerScale and,
    // when given, by channelPowerScale[c] (on top of the Setup weights). The filters are linear,
    // so this equals measuring the scaled samples without copying them.
    void ProcessScaled(const float* frames, unsigned count, double powerScale, const double* channelPowerScale);
    void ProcessScaled(const double* frames, unsigned count, double powerScale, const double* channelPowerScale);

    double Loudness_M() const { return _m; }
    double Loudness_S() const { return _s; }
    double Loudness_I_rel() const;
    double LoudnessRange() const;
    double LoudnessRangeHBound() const;
    // Frames still to come before the current 100 ms block completes (and the values change):
    // 1 ... sampleRate/10 once set up.
    unsigned FramesToBlockEnd() const { return _blockFrames - _blockPos; }
    // Completed 100 ms blocks since construction (never reset): a change is the update pulse.
    std::uint64_t UpdateCount() const { return _updates; }

private:
    template <class T>
    void Run(const T* frames, unsigned count, double powerScale, const double* channelPowerScale);
    void EndBlock();
    void AllocateHistories(unsigned historySeconds, unsigned rangePeriod);
    void ComputeIntegrated() const;
    void ComputeRange() const;

    unsigned _components = 0;
    unsigned _historySeconds = kMaxHistorySeconds;
    unsigned _rate = 0;
    unsigned _channels = 0;
    unsigned _blockFrames = 0;
    unsigned _blockPos = 0;
    unsigned _integratedPeriod = 10;
    unsigned _rangePeriod = 10;
    bool _running = false;

    dsp::_BiquadCoeffs<double> _shelf;     // stage 1: high shelf
    dsp::_BiquadCoeffs<double> _highPass;  // stage 2: high-pass (numerator 1, -2, 1)
    std::vector<double> _state;            // per channel: shelf w1, w2, high-pass w1, w2
    std::vector<double> _acc;              // per channel: weighted sum of squares in the block
    std::vector<double> _weights;          // per channel power weight

    double _recent[30] = {};  // the last 30 block energies, a ring
    std::uint64_t _blocks = 0;
    std::uint64_t _updates = 0;
    double _m = -6140.0;
    double _s = -6140.0;

    // 400 ms energies every 100 ms, and S energies every rangePeriod blocks: rings.
    // The capacities are the rings' lengths, the allocations at least as long.
    std::unique_ptr<double[]> _gating;
    std::size_t _gatingCapacity = 0, _gatingCount = 0, _gatingNext = 0, _gatingAllocated = 0;
    std::unique_ptr<double[]> _shortTerm;
    std::size_t _shortCapacity = 0, _shortCount = 0, _shortNext = 0, _shortAllocated = 0;

    mutable statistic::Histogram _histogram;
    mutable double _integrated = -6140.0;
    mutable double _range = 0.0;
    mutable double _rangeHigh = -6140.0;
    mutable std::uint64_t _integratedAt = 0;  // _updates when computed
    mutable std::uint64_t _rangeAt = 0;
};

}  // namespace BS1770
