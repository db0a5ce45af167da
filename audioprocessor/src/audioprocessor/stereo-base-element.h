#pragma once

// Widens or narrows the stereo image of a two-channel programme. The side signal (left minus
// right, each channel through the same three filter sections in series) is added to the left
// channel and taken from the right one, by an amount that can be negative (narrower), skewed
// between the channels, against a share of the dry signal; then balance and output gain.
// Every control value glides along one short exponential ramp, bypass cross-fades, and each new
// filter coefficient set glides in. For the display it measures the short-term loudness of each
// output channel, the difference of their momentary loudness and their correlation, each held
// until a read finds it older than 20 ms.
//
// The element starts from values of its own (effect 0.75, dry ratio 0.5, +3 dB) that differ from
// the factory defaults; a first setting glides from them.
//
// Threads: setters run on control threads, one at a time under the element's own lock, which
// the cycle never takes. What the cycle reads crosses whole: the six ramp targets as atomics, the
// filter coefficients through each brick's group hand-over; the held display values are atomics.
// The cycle never allocates, locks or waits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audioprocessor/biquad-brick.h"
#include "audioprocessor/crossover-support.h"
#include "audioprocessor/held-extreme.h"
#include "audioprocessor/parameter-table.h"
#include "audioprocessor/shared-target.h"
#include "audioprocessor/work-area-element.h"
#include "meters/correlometer.h"
#include "meters/loudness_meter.h"
#include "smoothing/exp_pull_factor.h"
#include "smoothing/smoothed_value.h"

namespace audioprocessor {

template <class T>
class StereoBaseElement final : public TableParameters<T, WorkAreaElement<T>, StereoBaseElement<T>> {
    using Base = TableParameters<T, WorkAreaElement<T>, StereoBaseElement<T>>;

public:
    using OneFilterBrick = BiquadBrick<T>;

    enum Param : uint32_t {
        kBypass,
        kEffect,
        kSkew,
        kOutGain,
        kWetDryRatio,
        kBalance,
        kFilter1,  // "F1.Type"; each filter's five parameters in the order of kType ... kShelf
        kLoudnessL = kFilter1 + 15,
        kLoudnessR,
        kLoudnessDelta,
        kCorrelation,
        kNumParameters
    };
    // A filter's parameters, from its first row on.
    static constexpr uint32_t kType = 0, kFreq = 1, kAmp = 2, kQual = 3, kShelf = 4, kFilterParams = 5;
    static constexpr uint32_t kNumFilters = 3;
    // The highest filter type offered ("REJ").
    static constexpr uint32_t kMaxFilterType = 6;

    StereoBaseElement(AArranger& arranger, std::string_view const& name, T pullmsecs);

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::StereoBase; }
    std::string GetDescription() const override {
        return "Stereo Base Processor Element (Stereobase Expander/Compressor)";
    }

    static constexpr const char* kParameterNameMethod = "audioprocessor::StereoBaseElement::GetParameterName()";
    static constexpr uint32_t kGuiRowPastTable = 7;
    static constexpr uint32_t kGuiClrPastTable = 1;
    static const ParamRow& Row(uint32_t index);
    bool DoesElementHaveBuiltinParameterCheck() const override { return true; }
    void SetDefaultParameterValues() override;

    bool GetParameterValue(uint32_t index, int32_t& value) const override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const int32_t& value) override;
    bool SetParameterValue(uint32_t index, const T& value) override;
    uint32_t GetEnumParameterNumValues(uint32_t index) const override;
    std::string EnumParameterToString(uint32_t index, int32_t value) const override;
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override;

    // Setters clamp to the parameter's range; a value that is not finite is refused (false) and
    // changes nothing.
    void SetBypass(bool bypass);
    bool SetEffectLevel(T effect);
    bool SetEffectSkew(T skew);
    bool SetDryWetRatio(T ratio);
    bool SetBalance(T balance);
    bool SetOutputGainDb(T db);
    // Filters 0, 1, 2 (false for another). A type above "REJ", read as unsigned (so also a
    // negative one), is taken as "REJ". A setting that makes the section unstable (a pole not
    // inside radius 0.9999) is refused: the previous one stays in force.
    bool SetBiquad(uint32_t filter, int32_t type, T hz, T ampDb, T q, T shelfDb);
    bool SetBiquadType(uint32_t filter, int32_t type);
    bool SetBiquadFreq(uint32_t filter, T hz);
    bool SetBiquadAmpDb(uint32_t filter, T db);
    bool SetBiquadQual(uint32_t filter, T q);
    bool SetBiquadShelfDb(uint32_t filter, T db);

    // Processing side, for tests and measurements: the coefficients a filter works with, its
    // state on a channel (0 left, 1 right), and the frames of every ramp.
    const dsp::_BiquadCoeffs<T>& LiveCoeffs(uint32_t filter) const { return _bricks[filter].Coeffs(); }
    const typename OneFilterBrick::Section& FilterState(uint32_t filter, uint32_t channel) const {
        return _bricks[filter].section[channel];
    }
    uint32_t RampSteps() const { return _ramps[0].steps; }

    void _ProvideOutputBlockForSource() override;

private:
    // The six ramped values, stepped once per frame in this order.
    enum Ramp : uint32_t { kMix, kEff, kSkw, kDry, kBal, kGain, kNumRamps };

    bool _SetTarget(Ramp ramp, uint32_t index, T value);
    // Under _lock.
    bool _ChangeFilter(uint32_t filter, BiquadParameters<T> params);
    template <class F>
    bool _ChangeFilterField(uint32_t filter, F&& modify);

    // kMoving: some ramp or coefficient glide runs in this cycle; otherwise every value is a
    // constant of the loop and the bypass mix is 0.
    template <bool kMoving>
    void _Process(uint32_t frames);
    void _Bypassed(uint32_t frames);
    void _MeterLoudness(uint32_t frames);

    const uint32_t _holdFrames;
    const uint32_t _loudnessBlockFrames;
    const dsp::ExpPullFactor<T> _pull;

    mutable std::mutex _lock;
    SharedTarget<T> _targets[kNumRamps];
    OneFilterBrick _bricks[kNumFilters];

    // Processing side.
    dsp::SmoothedValue<T> _ramps[kNumRamps];
    bool _started = false;
    dsp::AudioCorrelometer _correlometer;
    BS1770::AudioLoudnessMeter _loudnessL{10, 5};
    BS1770::AudioLoudnessMeter _loudnessR{10, 5};
    // The meters' position in their 100 ms block: their values change only where one ends.
    uint32_t _loudnessPos = 0;
    // Each output channel of the cycle on its own, for the single-channel loudness meters.
    std::unique_ptr<T[]> _channelFrames;

    // Written by the processing side, read (and released) by display reads.
    mutable HeldLoudness<T> _heldL;
    mutable HeldLoudness<T> _heldR;
    mutable HeldBySign<T> _heldDelta{T(0)};
    mutable HeldBySign<T> _heldCorrelation{T(0)};
};

extern template class StereoBaseElement<float>;
extern template class StereoBaseElement<double>;

}  // namespace audioprocessor
