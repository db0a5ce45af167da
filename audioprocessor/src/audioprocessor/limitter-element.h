#pragma once

// Peak limiter of one or two channels. The programme splits into a direct (dry) path and a
// limiter (wet) path that are mixed again at the output. In the limiter path a soft limiter
// lowers the gain while the level of a filtered control chain lies above a threshold (by a slope
// in dB), and a clipper with an adjustable knee bounds every sample to a ceiling. Two channels
// share one control chain (their mean) and one gain; the clipper works on each channel. Gains,
// threshold, slope and knee glide along one short exponential ramp, the control-chain filter's
// coefficients along the same ramp. Three read-only parameters meter the control-chain level,
// the gain reduction and the clipper's gain, each holding its extreme until a read finds it older
// than 20 ms.
//
// The element starts from values of its own (reference level -1 dBFS, clipper hardness 3, attack
// 2 ms, filter off until the high-pass at 90 Hz set last) that differ from the factory defaults;
// every gain, the threshold and the knee rise from 0 over the first ramp.
//
// Threads: setters run on control threads, one at a time under the element's own lock, which the
// cycle never takes. What the cycle reads crosses whole: ramp targets and the bypass and clipper
// flags as atomics, the filter coefficients through the brick's group hand-over, the detector's
// factors through a sequence-counted slot. The cycle never allocates, locks or waits.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "audioprocessor/biquad-brick.h"
#include "audioprocessor/held-extreme.h"
#include "audioprocessor/level-tables.h"
#include "audioprocessor/parameter-table.h"
#include "audioprocessor/shared-target.h"
#include "audioprocessor/work-area-element.h"
#include "dynamics/peak_detector.h"
#include "dynamics/seq_slot.h"
#include "levels/level_helpers.h"
#include "smoothing/exp_pull_factor.h"
#include "smoothing/smoothed_value.h"

namespace audioprocessor {

template <class T>
class LimitterElement final : public TableParameters<T, WorkAreaElement<T>, LimitterElement<T>> {
    using Base = TableParameters<T, WorkAreaElement<T>, LimitterElement<T>>;

public:
    // The control-chain filter: one section whose coefficient sets glide in along the element's
    // ramp; "RES" is the plain band-pass there.
    using FilterBrick = BiquadBrick<T>;

    enum Param : uint32_t {
        kBypass,
        kWetDryRatio,
        kDirectGain,
        kInGain,
        kOutGain,
        kGainsLinked,
        kRefLevel,
        kThreshold,
        kSlope,
        kAttack,
        kReturn,
        kClipperEnabled,
        kClipperThreshold,
        kClipperHardness,
        kFilterType,
        kFilterFreq,
        kFilterAmp,
        kFilterQual,
        kFilterShelf,
        kControlChain,
        kCurrentGain,
        kClipperGain,
        kNumParameters
    };
    // The highest filter type the control chain offers ("REJ").
    static constexpr int32_t kMaxFilterType = 6;

    LimitterElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs);

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::Limitter; }
    std::string GetDescription() const override { return "Limitter Element"; }
    // One channel or two: a loop for any other count would write no samples, a silent output.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && (this->_numChans == 1 || this->_numChans == 2);
    }

    static constexpr const char* kParameterNameMethod = "audioprocessor::LimitterElement::GetParameterName()";
    static constexpr uint32_t kGuiRowPastTable = 6;
    static constexpr uint32_t kGuiClrPastTable = 0;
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

    // Setters: a value that is not finite is refused (false); others are clamped to the
    // parameter's range. The filter setters also refuse a setting that makes the section
    // unstable (poles not inside radius 0.9999); the previous setting then stays in force.
    void SetBypass(bool bypass);
    void SetLimiterGainsLinked(bool linked);
    void SetHardClipperOn(bool on);
    bool SetDryWetRatio(T ratio);
    bool SetDirectChainGainDb(T db);
    // With the gains linked, the other gain moves the opposite way; where that would take it
    // past its range it stops there and this change is reduced by as much.
    bool SetLimitterInputGainDb(T db);
    bool SetLimitterOutputGainDb(T db);
    bool SetLimiter0dBRefLevelDbfs(T dbfs);
    bool SetSoftLimitterThresholdDb(T db);
    bool SetSoftLimitterSlope(T slope);
    bool SetSoftLimitterAttackMs(T ms);
    bool SetSoftLimitterReleaseMs(T ms);
    bool SetHardClipperThresholdDb(T db);
    bool SetHardClipperCrooking(T hardness);
    // Types above "REJ" are taken as "REJ".
    bool SetSoftLimitterBiquadType(int32_t type);
    bool SetSoftLimitterBiquadFreq(T hz);
    bool SetSoftLimitterBiquadAmpDb(T db);
    bool SetSoftLimitterBiquadQual(T q);
    bool SetSoftLimitterBiquadShelfDb(T db);
    bool SetSoftLimitterBiquad(int32_t type, T hz, T ampDb, T q, T shelfDb);

    // Processing side, for tests and measurements: the coefficients the control chain filters
    // with, the level it detected in the last frame it ran (dB), and the frames of every ramp.
    const dsp::_BiquadCoeffs<T>& LiveCoeffs() const { return _brick.Coeffs(); }
    double ControlChainLevelDb() const { return _levelDb; }
    uint32_t RampSteps() const { return _ramps.direct.steps; }

    void _ProvideOutputBlockForSource() override;

private:
    // Control side, under _lock.
    struct Settings {
        bool bypass = false;
        bool linked = false;
        bool clipper = true;
        T wetDry = T(1);
        T directDb = T(0);
        T inDb = T(0);
        T outDb = T(0);
        T refDb = T(-1);
        T thresholdDb = T(-6);
        T slope = T(0.2);
        T attackMs = T(2);
        T returnMs = T(10);
        T clipThresholdDb = T(-0.1);
        T hardness = T(3);
    };
    // The seven ramped values, stepped once per frame in this order.
    struct Ramps {
        dsp::SmoothedValue<T> direct, input, output, kneeStart, kneeEnd, threshold, slopeComplement;
        void Step() {
            direct.Step();
            input.Step();
            output.Step();
            kneeStart.Step();
            kneeEnd.Step();
            threshold.Step();
            slopeComplement.Step();
        }
    };
    // What one frame works with: the ramped values and the knee figures that follow from them.
    // While no ramp runs they are computed once per cycle.
    // The level and the reduction are computed in double, as the detector gives the envelope.
    struct FrameValues {
        T direct, input, output;
        double threshold, slopeComplement;
        T kneeStart, kneeEnd, halfInvWidth, ceiling;
        explicit FrameValues(const Ramps& r)
            : direct(r.direct.current), input(r.input.current), output(r.output.current),
              threshold(double(r.threshold.current)), slopeComplement(double(r.slopeComplement.current)),
              kneeStart(r.kneeStart.current), kneeEnd(r.kneeEnd.current),
              // No width before the first ramp.
              halfInvWidth(kneeEnd > kneeStart ? T(0.5) / (kneeEnd - kneeStart) : T(0)),
              ceiling((kneeStart + kneeEnd) * T(0.5)) {}
    };
    struct Targets {
        SharedTarget<T> direct{T(0)}, input{T(0)}, output{T(0)}, kneeStart{T(0)}, kneeEnd{T(0)}, threshold{T(0)},
            slopeComplement{T(0)};
    };

    // The ramp of every glide: both forms glide as long as the float form (the step count leaves
    // 1.19e-6 of a jump).
    static dsp::ExpPullFactor<T> _Pull(T ms, uint32_t rate) {
        dsp::ExpPullFactor<T> pull(double(ms), rate);
        pull.tolerance = dsp::kGlideTolerance<float>;
        return pull;
    }
    // Stores a clamped value into `field` and runs `then` under the lock unless it is unchanged.
    template <class F>
    bool _Store(T Settings::*field, uint32_t index, T value, F&& then);
    bool _ChangeFilter(BiquadParameters<T> params);
    template <class F>
    bool _ChangeFilterField(F&& modify);
    // Under _lock: new targets from the settings.
    void _TargetMix();
    void _TargetInput() { _targets.input.Set(dsp::DbToValue(_settings.inDb)); }
    void _TargetThreshold() { _targets.threshold.Set(_settings.refDb + _settings.thresholdDb); }
    void _TargetSlope() { _targets.slopeComplement.Set(T(1) - _settings.slope); }
    void _TargetKnee();
    void _PublishDetector();
    bool _ChangeLinkedGain(T Settings::*changed, T Settings::*other, T db);

    template <uint32_t N, bool kMoving>
    void _Process();

    const uint32_t _holdFrames;
    dsp::ExpPullFactor<T> _pull;

    mutable std::mutex _lock;
    Settings _settings;
    Targets _targets;
    std::atomic<bool> _bypass{false};
    std::atomic<bool> _clipper{true};
    std::atomic<bool> _linked{false};
    dsp::SeqSlot<dsp::PeakDetector::Factors> _detectorSlot;
    FilterBrick _brick;

    // Processing side.
    Ramps _ramps;
    dsp::PeakDetector _detector;
    uint64_t _detectorTaken = 0;
    double _levelDb = -120.0;
    bool _started = false;
    const dsp::math::TableLn& _ln;
    const dsp::math::TableExp& _exp;

    // Written by the processing side, read (and released) by display reads. Level and
    // reduction in double, as the loop computes them.
    mutable HeldMaximum<double> _levelHold{-80.0};
    mutable HeldMinimum<double> _reductionHold{0.0};
    mutable HeldMinimum<T> _clipHold{T(1)};
};

extern template class LimitterElement<float>;
extern template class LimitterElement<double>;

}  // namespace audioprocessor
