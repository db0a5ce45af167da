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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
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
#include "text/text_conv.h"

namespace audioprocessor {

namespace limitter_detail {

inline const ParamRow kParamTable[22] = {
    {"Bypass", ParamKind::Enum, 0, 1, 0, 1.2f},
    {"WetDryRatio", ParamKind::Float, 0, 1, 0, 5.0f},
    {"DirectGain", ParamKind::Float, -20, 20, 0, 3.8f},
    {"Lim_InGain", ParamKind::Float, -30, 30, 1, 3.1f},
    {"Lim_OutGain", ParamKind::Float, -30, 30, 1, 3.1f},
    {"Lim_GainsLinked", ParamKind::Enum, 0, 1, 1, 1.3f},
    {"Lim_0dBref", ParamKind::Float, -20, 0, 1, 2.5f},
    {"Lim_Threshold", ParamKind::Float, -20, 0, 2, 3.5f},
    {"Lim_Slope", ParamKind::Float, 0.001, 1, 2, 4.5f},
    {"Lim_Attack", ParamKind::Float, 1, 100, 2, 4.0f},
    {"Lim_Return", ParamKind::Float, 10, 1000, 2, 4.0f},
    {"Clipper_Enabled", ParamKind::Enum, 0, 1, 3, 1.4f},
    {"Clipper_Threshold", ParamKind::Float, -6, 0, 3, 4.3f},
    {"Clipper_Hardness", ParamKind::Float, 1, 100, 3, 4.3f},
    {"Lim_Filter_Type", ParamKind::Enum, 0, 6, 4, 1.5f},
    {"Lim_Filter_Freq", ParamKind::Float, 20, 16000, 4, 4.0f},
    {"Lim_Filter_Amp", ParamKind::Float, -20, 20, 4, 3.0f},
    {"Lim_Filter_Qual", ParamKind::Float, 0.1, 10, 4, 4.0f},
    {"Lim_Filter_Shelf", ParamKind::Float, -60, 0, 4, 2.5f},
    {"Lim_ControlChain", ParamKind::Meter, -80, 20, 5, 4.0f},
    {"Lim_CurrentGain", ParamKind::Meter, -60, 0, 5, 3.0f, 1},
    {"Clipper_Gain", ParamKind::Meter, -60, 0, 5, 3.0f, 1},
};

}  // namespace limitter_detail

template <class T>
class LimitterElement final : public WorkAreaElement<T> {
    using Base = WorkAreaElement<T>;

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

    uint32_t GetNumberOfParameters() const override { return kNumParameters; }
    std::string GetParameterName(uint32_t index) const override {
        if (index >= kNumParameters)
            this->_ThrowExceptionInvalid("audioprocessor::LimitterElement::GetParameterName()", "wrong parameter index",
                                         index);
        return limitter_detail::kParamTable[index].name;
    }
    ParameterType GetParameterType(uint32_t index) const override {
        return index < kNumParameters ? ParamRowType<T>(limitter_detail::kParamTable[index]) : ParameterType::None;
    }
    ParameterRange GetParameterRange(uint32_t index) const override {
        return index < kNumParameters ? ParamRowRange<T>(limitter_detail::kParamTable[index]) : ParameterRange();
    }
    uint32_t GetParameterGuiRow(uint32_t index) const override {
        return index < kNumParameters ? limitter_detail::kParamTable[index].guiRow : 6;
    }
    float GetParameterGuiWidthFactor(uint32_t index) const override {
        return index < kNumParameters ? limitter_detail::kParamTable[index].guiWidth : 1.0f;
    }
    uint32_t GetParameterGuiClr(uint32_t index) const override {
        return index < kNumParameters ? limitter_detail::kParamTable[index].guiColour : 0;
    }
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

    static const ParamRow& Row(uint32_t index) { return limitter_detail::kParamTable[index]; }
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

    template <uint32_t N, bool kRamping>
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

template <class T>
LimitterElement<T>::LimitterElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs)
    : Base(arranger, name, numch),
      _holdFrames(arranger.GetSampleRate() / 50),
      _pull(_Pull(pullmsecs, arranger.GetSampleRate())),
      _brick(_pull, BiquadParameters<T>{dsp::BiquadFilterType::Off, T(1000), T(0), T(1), T(-20)},
             arranger.GetSampleRate(), BiquadResonance::BandPass),
      _ln(LevelLnTable()),
      _exp(GainExpTable()) {
    // Every ramped value and its target start at 0 and rise to the first targets.
    for (dsp::SmoothedValue<T>* r : {&_ramps.direct, &_ramps.input, &_ramps.output, &_ramps.kneeStart,
                                     &_ramps.kneeEnd, &_ramps.threshold, &_ramps.slopeComplement})
        r->Init(_pull, T(0));
    std::lock_guard<std::mutex> lock(_lock);
    _TargetMix();
    _TargetInput();
    _PublishDetector();
    _TargetSlope();
    _TargetThreshold();
    _TargetKnee();
    // The first set the filter computes: applied at once at the first frame.
    _brick.Change(BiquadParameters<T>{dsp::BiquadFilterType::HPF, T(90), T(0), T(0.71), T(-20)},
                  arranger.GetSampleRate());
}

template <class T>
void LimitterElement<T>::SetDefaultParameterValues() {
    SetBypass(false);
    SetLimiterGainsLinked(false);
    SetHardClipperOn(true);
    SetDryWetRatio(T(1));
    SetDirectChainGainDb(T(0));
    SetLimitterInputGainDb(T(0));
    SetLimitterOutputGainDb(T(0));
    SetLimiter0dBRefLevelDbfs(T(0));
    SetSoftLimitterThresholdDb(T(-6));
    SetSoftLimitterSlope(T(0.2));
    SetSoftLimitterAttackMs(T(1.5));
    SetSoftLimitterReleaseMs(T(10));
    SetHardClipperThresholdDb(T(-0.1));
    SetHardClipperCrooking(T(45));
    SetSoftLimitterBiquad(int32_t(dsp::BiquadFilterType::HPF), T(90), T(0), T(0.71), T(-20));
}

template <class T>
void LimitterElement<T>::_TargetMix() {
    const Settings& s = _settings;
    _targets.direct.Set(s.bypass ? T(1) : dsp::DbToValue(s.directDb) * (T(1) - s.wetDry));
    _targets.output.Set(s.bypass ? T(0) : dsp::DbToValue(s.outDb) * s.wetDry);
}

template <class T>
void LimitterElement<T>::_TargetKnee() {
    const Settings& s = _settings;
    const T ceiling = dsp::DbToValue(s.clipThresholdDb + s.refDb);
    const T start = (T(0.9) - (T(101) - s.hardness) * T(0.0065)) * ceiling;
    _targets.kneeStart.Set(start);
    _targets.kneeEnd.Set(T(2) * ceiling - start);
}

template <class T>
void LimitterElement<T>::_PublishDetector() {
    _detectorSlot.Publish(dsp::PeakDetector::ComputeFactors(double(_settings.attackMs), double(_settings.returnMs),
                                                            this->GetArranger().GetSampleRate()));
}

template <class T>
template <class F>
bool LimitterElement<T>::_Store(T Settings::*field, uint32_t index, T value, F&& then) {
    if (!std::isfinite(value))
        return false;
    const T clamped = ClampToRow(Row(index), value);
    std::lock_guard<std::mutex> lock(_lock);
    if (_settings.*field == clamped)
        return true;
    _settings.*field = clamped;
    then();
    return true;
}

template <class T>
void LimitterElement<T>::SetBypass(bool bypass) {
    std::lock_guard<std::mutex> lock(_lock);
    if (_settings.bypass == bypass)
        return;
    _settings.bypass = bypass;
    _bypass.store(bypass, std::memory_order_relaxed);
    _TargetMix();
}

template <class T>
void LimitterElement<T>::SetLimiterGainsLinked(bool linked) {
    std::lock_guard<std::mutex> lock(_lock);
    _settings.linked = linked;
    _linked.store(linked, std::memory_order_relaxed);
}

template <class T>
void LimitterElement<T>::SetHardClipperOn(bool on) {
    std::lock_guard<std::mutex> lock(_lock);
    _settings.clipper = on;
    _clipper.store(on, std::memory_order_relaxed);
}

template <class T>
bool LimitterElement<T>::SetDryWetRatio(T ratio) {
    return _Store(&Settings::wetDry, kWetDryRatio, ratio, [this] { _TargetMix(); });
}

template <class T>
bool LimitterElement<T>::SetDirectChainGainDb(T db) {
    return _Store(&Settings::directDb, kDirectGain, db, [this] { _TargetMix(); });
}

template <class T>
bool LimitterElement<T>::_ChangeLinkedGain(T Settings::*changed, T Settings::*other, T db) {
    if (!std::isfinite(db))
        return false;
    const ParamRow& row = Row(kInGain);  // both gains share the range
    const T lo = T(row.min), hi = T(row.max);
    db = ClampToRow(row, db);
    std::lock_guard<std::mutex> lock(_lock);
    Settings& s = _settings;
    if (s.*changed == db)
        return true;
    if (s.linked) {
        T next = db;
        T opposite = s.*other - (db - s.*changed);
        if (opposite < lo) {
            next = s.*changed + (s.*other - lo);
            opposite = lo;
        } else if (opposite > hi) {
            next = s.*changed - (hi - s.*other);
            opposite = hi;
        }
        s.*other = opposite;
        s.*changed = next;
        // The other gain's target first.
        if (changed == &Settings::inDb) {
            _TargetMix();
            _TargetInput();
        } else {
            _TargetInput();
            _TargetMix();
        }
        return true;
    }
    s.*changed = db;
    if (changed == &Settings::inDb)
        _TargetInput();
    else
        _TargetMix();
    return true;
}

template <class T>
bool LimitterElement<T>::SetLimitterInputGainDb(T db) {
    return _ChangeLinkedGain(&Settings::inDb, &Settings::outDb, db);
}

template <class T>
bool LimitterElement<T>::SetLimitterOutputGainDb(T db) {
    return _ChangeLinkedGain(&Settings::outDb, &Settings::inDb, db);
}

template <class T>
bool LimitterElement<T>::SetLimiter0dBRefLevelDbfs(T dbfs) {
    return _Store(&Settings::refDb, kRefLevel, dbfs, [this] {
        _TargetThreshold();
        _TargetKnee();
    });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterThresholdDb(T db) {
    return _Store(&Settings::thresholdDb, kThreshold, db, [this] { _TargetThreshold(); });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterSlope(T slope) {
    return _Store(&Settings::slope, kSlope, slope, [this] { _TargetSlope(); });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterAttackMs(T ms) {
    return _Store(&Settings::attackMs, kAttack, ms, [this] { _PublishDetector(); });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterReleaseMs(T ms) {
    return _Store(&Settings::returnMs, kReturn, ms, [this] { _PublishDetector(); });
}

template <class T>
bool LimitterElement<T>::SetHardClipperThresholdDb(T db) {
    return _Store(&Settings::clipThresholdDb, kClipperThreshold, db, [this] { _TargetKnee(); });
}

template <class T>
bool LimitterElement<T>::SetHardClipperCrooking(T hardness) {
    return _Store(&Settings::hardness, kClipperHardness, hardness, [this] { _TargetKnee(); });
}

template <class T>
bool LimitterElement<T>::_ChangeFilter(BiquadParameters<T> p) {
    // Under _lock.
    p.freq = ClampToRow(Row(kFilterFreq), p.freq);
    p.ampDb = ClampToRow(Row(kFilterAmp), p.ampDb);
    p.qual = ClampToRow(Row(kFilterQual), p.qual);
    p.shelfDb = ClampToRow(Row(kFilterShelf), p.shelfDb);
    return _brick.Change(p, this->GetArranger().GetSampleRate());
}

template <class T>
template <class F>
bool LimitterElement<T>::_ChangeFilterField(F&& modify) {
    std::lock_guard<std::mutex> lock(_lock);
    BiquadParameters<T> p = _brick.Params();
    modify(p);
    return _ChangeFilter(p);
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterBiquadType(int32_t type) {
    const int32_t t = type < 0 ? 0 : type > kMaxFilterType ? kMaxFilterType : type;
    return _ChangeFilterField([t](BiquadParameters<T>& p) { p.type = dsp::BiquadFilterType(uint32_t(t)); });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterBiquadFreq(T hz) {
    return std::isfinite(hz) && _ChangeFilterField([hz](BiquadParameters<T>& p) { p.freq = hz; });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterBiquadAmpDb(T db) {
    return std::isfinite(db) && _ChangeFilterField([db](BiquadParameters<T>& p) { p.ampDb = db; });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterBiquadQual(T q) {
    return std::isfinite(q) && _ChangeFilterField([q](BiquadParameters<T>& p) { p.qual = q; });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterBiquadShelfDb(T db) {
    return std::isfinite(db) && _ChangeFilterField([db](BiquadParameters<T>& p) { p.shelfDb = db; });
}

template <class T>
bool LimitterElement<T>::SetSoftLimitterBiquad(int32_t type, T hz, T ampDb, T q, T shelfDb) {
    if (!std::isfinite(hz) || !std::isfinite(ampDb) || !std::isfinite(q) || !std::isfinite(shelfDb))
        return false;
    const int32_t t = type < 0 ? 0 : type > kMaxFilterType ? kMaxFilterType : type;
    std::lock_guard<std::mutex> lock(_lock);
    return _ChangeFilter(BiquadParameters<T>{dsp::BiquadFilterType(uint32_t(t)), hz, ampDb, q, shelfDb});
}

template <class T>
bool LimitterElement<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    std::lock_guard<std::mutex> lock(_lock);
    switch (index) {
        case kBypass: value = _settings.bypass ? 1 : 0; return true;
        case kGainsLinked: value = _settings.linked ? 1 : 0; return true;
        case kClipperEnabled: value = _settings.clipper ? 1 : 0; return true;
        case kFilterType: value = int32_t(_brick.Params().type); return true;
        default: return false;
    }
}

template <class T>
bool LimitterElement<T>::GetParameterValue(uint32_t index, T& value) const {
    if (index >= kNumParameters || Row(index).kind == ParamKind::Enum)
        return false;
    switch (index) {
        case kControlChain: value = T(_levelHold.Read(_holdFrames)); return true;
        case kCurrentGain: value = T(_reductionHold.Read(_holdFrames)); return true;
        case kClipperGain: value = dsp::ValueToDb(_clipHold.Read(_holdFrames)); return true;
        default: break;
    }
    std::lock_guard<std::mutex> lock(_lock);
    const Settings& s = _settings;
    const BiquadParameters<T>& f = _brick.Params();
    switch (index) {
        case kWetDryRatio: value = s.wetDry; return true;
        case kDirectGain: value = s.directDb; return true;
        case kInGain: value = s.inDb; return true;
        case kOutGain: value = s.outDb; return true;
        case kRefLevel: value = s.refDb; return true;
        case kThreshold: value = s.thresholdDb; return true;
        case kSlope: value = s.slope; return true;
        case kAttack: value = s.attackMs; return true;
        case kReturn: value = s.returnMs; return true;
        case kClipperThreshold: value = s.clipThresholdDb; return true;
        case kClipperHardness: value = s.hardness; return true;
        case kFilterFreq: value = f.freq; return true;
        case kFilterAmp: value = f.ampDb; return true;
        case kFilterQual: value = f.qual; return true;
        case kFilterShelf: value = f.shelfDb; return true;
        default: return false;
    }
}

template <class T>
bool LimitterElement<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    switch (index) {
        case kBypass: SetBypass(value != 0); return true;
        case kGainsLinked: SetLimiterGainsLinked(value != 0); return true;
        case kClipperEnabled: SetHardClipperOn(value != 0); return true;
        case kFilterType: return SetSoftLimitterBiquadType(value);
        default: return false;
    }
}

template <class T>
bool LimitterElement<T>::SetParameterValue(uint32_t index, const T& value) {
    switch (index) {
        case kWetDryRatio: return SetDryWetRatio(value);
        case kDirectGain: return SetDirectChainGainDb(value);
        case kInGain: return SetLimitterInputGainDb(value);
        case kOutGain: return SetLimitterOutputGainDb(value);
        case kRefLevel: return SetLimiter0dBRefLevelDbfs(value);
        case kThreshold: return SetSoftLimitterThresholdDb(value);
        case kSlope: return SetSoftLimitterSlope(value);
        case kAttack: return SetSoftLimitterAttackMs(value);
        case kReturn: return SetSoftLimitterReleaseMs(value);
        case kClipperThreshold: return SetHardClipperThresholdDb(value);
        case kClipperHardness: return SetHardClipperCrooking(value);
        case kFilterFreq: return SetSoftLimitterBiquadFreq(value);
        case kFilterAmp: return SetSoftLimitterBiquadAmpDb(value);
        case kFilterQual: return SetSoftLimitterBiquadQual(value);
        case kFilterShelf: return SetSoftLimitterBiquadShelfDb(value);
        default: return false;
    }
}

template <class T>
uint32_t LimitterElement<T>::GetEnumParameterNumValues(uint32_t index) const {
    switch (index) {
        case kBypass:
        case kGainsLinked:
        case kClipperEnabled: return 2;
        case kFilterType: return uint32_t(kMaxFilterType) + 1;
        default: return AElementBase::GetEnumParameterNumValues(index);
    }
}

template <class T>
std::string LimitterElement<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    switch (index) {
        case kBypass: return value != 0 ? "Bypass" : "Limitter";
        case kGainsLinked: return value != 0 ? "Linked" : "Unlinked";
        case kClipperEnabled: return value != 0 ? "ClipperON" : "ClipperOFF";
        case kFilterType: return text::UTF16_UTF8(dsp::BiquadFilterTypeEnumToName(dsp::BiquadFilterType(value)));
        default: return AElementBase::EnumParameterToString(index, value);
    }
}

template <class T>
int32_t LimitterElement<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    switch (index) {
        case kBypass: return name == "Bypass" ? 1 : 0;
        case kGainsLinked: return name == "Linked" ? 1 : 0;
        case kClipperEnabled: return name == "ClipperON" ? 1 : 0;
        case kFilterType: {
            const int32_t v = int32_t(dsp::BiquadFilterTypeNameToEnum(text::UTF8_UTF16(name)));
            return v > kMaxFilterType ? kMaxFilterType : v;
        }
        default: return AElementBase::EnumParameterToValue(index, name);
    }
}

template <class T>
void LimitterElement<T>::_ProvideOutputBlockForSource() {
    this->_PullSourceBlock();
    _targets.direct.TakeInto(_ramps.direct);
    _targets.input.TakeInto(_ramps.input);
    _targets.output.TakeInto(_ramps.output);
    _targets.kneeStart.TakeInto(_ramps.kneeStart);
    _targets.kneeEnd.TakeInto(_ramps.kneeEnd);
    _targets.threshold.TakeInto(_ramps.threshold);
    _targets.slopeComplement.TakeInto(_ramps.slopeComplement);
    dsp::PeakDetector::Factors factors;
    if (_detectorSlot.TakeIfNew(_detectorTaken, factors))
        _detector.SetFactors(factors);
    if (!_started) {
        // The group takes a request after a frame; the first set computed (or settings loaded
        // before the first frame, which keep its jump) must already filter the first one.
        _brick.Group().AdvanceOneSample();
        _started = true;
    }
    // While no ramp runs (most cycles) the ramped values are constants of the loop: a target is
    // only taken at a cycle's start.
    const Ramps& r = _ramps;
    const bool ramping = r.direct.remaining | r.input.remaining | r.output.remaining | r.kneeStart.remaining |
                         r.kneeEnd.remaining | r.threshold.remaining | r.slopeComplement.remaining;
    if (this->_numChans == 2)
        ramping ? _Process<2, true>() : _Process<2, false>();
    else if (this->_numChans == 1)
        ramping ? _Process<1, true>() : _Process<1, false>();
    this->_block = AudioBlock<T>{this->_outBegin, T(1)};
}

template <class T>
template <uint32_t N, bool kRamping>
void LimitterElement<T>::_Process() {
    // Two passes over the cycle. The first runs the control chain, whose filter and detector
    // carry from frame to frame, and leaves each frame's gain in the first slot of the frame's
    // output; the second, whose frames do not depend on each other, applies gain, clipper and mix.
    // Each pass steps its own copy of the ramps from the same start, so both see every frame's
    // values.
    const T gIn = this->_inBlock.gain;
    const bool bypass = _bypass.load(std::memory_order_relaxed);
    const bool clipper = _clipper.load(std::memory_order_relaxed);
    {
        // Locals, so that the stores into the output area leave them in registers.
        Ramps r = _ramps;
        FrameValues f(r);
        dsp::PeakDetector detector = _detector;
        typename FilterBrick::Section z = _brick.section[0];
        double level = _levelDb;
        const dsp::_BiquadCoeffs<T>& c = _brick.Coeffs();
        dsp::ParGroupXP<T>& group = _brick.Group();
        const dsp::math::TableLn& ln = _ln;
        const dsp::math::TableExp& exp = _exp;
        HeldMaximum<double>::Frames levelHold(_levelHold);
        HeldMinimum<double>::Frames reductionHold(_reductionHold);
        const T* in = this->_inBlock.data;
        for (T* gain = this->_outBegin; gain < this->_outEnd; gain += N, in += N) {
            if constexpr (kRamping)
                f = FrameValues(r);
            // Cross-faded out (below): the control chain rests.
            if (!(bypass && f.output == T(0))) {
                T chain = in[0] * gIn * f.input;
                if constexpr (N == 2)
                    chain = (chain + in[1] * gIn * f.input) * T(0.5);
                const T v = chain - c.a1 * z.w1 - c.a2 * z.w2;
                const T y = c.b0 * v + c.b1 * z.w1 + c.b2 * z.w2;
                z.w2 = z.w1;
                z.w1 = v;
                const double envelope = detector.ProcessSampleAbs(double(y));
                // The table's coarse bottom never reads below the floor the exact level has.
                level = envelope < 1e-6 ? -120.0 : std::max(-120.0, kLnToDb * ln(envelope));
                levelHold.Update(level);
                // Without a branch on the level: under the threshold the reduction is 0 and the
                // table's e^0 is exactly 1.
                const double reduction = (std::min(f.threshold, level) - level) * f.slopeComplement;
                reductionHold.Update(reduction);
                *gain = reduction < -120.0 ? T(0) : T(exp(reduction * (1.0 / kLnToDb)));
            }
            group.AdvanceOneSample();
            if constexpr (kRamping)
                r.Step();
        }
        levelHold.Publish();
        reductionHold.Publish();
        _detector = detector;
        _brick.section[0] = z;
        _levelDb = level;
    }

    Ramps r = _ramps;
    FrameValues f(r);
    typename HeldMinimum<T>::Frames clipHold(_clipHold);
    const T* in = this->_inBlock.data;
    for (T* out = this->_outBegin; out < this->_outEnd; out += N, in += N) {
        if constexpr (kRamping)
            f = FrameValues(r);
        T x[N];
        for (uint32_t ch = 0; ch < N; ++ch)
            x[ch] = in[ch] * gIn;
        if (bypass && f.output == T(0)) {
            // Cross-faded out: the input passes untouched.
            for (uint32_t ch = 0; ch < N; ++ch)
                out[ch] = x[ch];
        } else {
            const T gain = out[0];
            T s[N];
            for (uint32_t ch = 0; ch < N; ++ch)
                s[ch] = x[ch] * f.input * gain;
            if (clipper) {
                // The knee, without branches (which side of it a sample lies is random): with
                // d = |s| - k the depth into the knee and w = e - k its width, a sample within
                // becomes k + d (1 - d / 2w) = |s| - d^2 / 2w, one past it the ceiling (k + e) / 2,
                // one under it (d = 0) stays as it is. Each step is the minimum of two variables,
                // which compiles to one instruction; a minimum with a constant next to a product
                // may become a branch.
                T a[N], m[N];
                for (uint32_t ch = 0; ch < N; ++ch) {
                    a[ch] = std::fabs(s[ch]);
                    const T t = std::min(a[ch], f.kneeEnd);
                    const T d = t - std::min(t, f.kneeStart);
                    m[ch] = std::min(t - d * d * f.halfInvWidth, f.ceiling);
                    s[ch] = std::copysign(m[ch], s[ch]);
                }
                // The knee's gain falls as the magnitude rises: the louder channel has the
                // smaller one. Exactly 1 for samples the clipper left alone (0 included); the
                // smallest normal number vanishes beside a sample it cut.
                const T tiny = std::numeric_limits<T>::min();
                if constexpr (N == 2)
                    clipHold.UpdateQuotient(std::max(m[0], m[N - 1]) + tiny, std::max(a[0], a[N - 1]) + tiny);
                else
                    clipHold.UpdateQuotient(m[0] + tiny, a[0] + tiny);
            } else {
                clipHold.Age();
            }
            for (uint32_t ch = 0; ch < N; ++ch)
                out[ch] = s[ch] * f.output + x[ch] * f.direct;
        }
        if constexpr (kRamping)
            r.Step();
    }
    clipHold.Publish();
    _ramps = r;
}

}  // namespace audioprocessor
