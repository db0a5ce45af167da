/*
 * Runs a dynamics processor as one graph element. Parameter calls by index are dispatched to typed
 * setters, which clamp the value, compare it with the last accepted record and hand a changed
 * record to the control chain; a record that the chain refuses is not kept. Gain changes take
 * another way: decibel settings become linear targets in atomics, and the next processed block
 * starts the glide. The processing method does not take _paramsLock; it pulls the source block,
 * runs the chain frame by frame and writes to the element's buffer, whose bounds CompleteSetup
 * must have set before.
 */
#pragma once

// Dynamic range processor: limiter, compressor, expander and gate in one element, between a
// smoothed input and output gain. Every sample after the input gain feeds the dynamics control
// chain (two channels: their mean), and the chain's gain is applied to that very sample (no
// look-ahead), one gain for both channels. Two read-only parameters meter the detected level
// and the element's total gain, each holding its maximum until a read finds it older than 20 ms.
//
// Settings reach the chain only through its whole-record setups, which hand a complete record to
// the processing side; the gain targets, the bypass flag and the meters are atomics. Bypass does
// not cut the element out: the chain's gain and the element's gains glide to unity.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/crossover-support.h"
#include "audioprocessor/parameter-table.h"
#include "audioprocessor/typical-element-bases.h"
#include "dynamics/drp_control_chain.h"
#include "dynamics/drp_parameters.h"
#include "levels/level_helpers.h"
#include "smoothing/smoothed_value.h"
#include "text/text_conv.h"

namespace audioprocessor {

// T is the sample type of the buffer, the gains and the float parameters. The setters that return
// bool report true for a value that is already set, and false for NaN or when the chain refuses
// the new record.
template <class T>
class DRProc1Element final : public SingleDstSingleSrcBasicElement<T> {
    using Base = SingleDstSingleSrcBasicElement<T>;

public:
    // The values index kParamTable, so the enum and the table must keep the same order and length.
    // GetParameterValue also relies on the order: it treats indices below kCurveType as plain
    // float settings and those from kCurveType on as meters, so the meters have to stay behind
    // kCurveType.
    enum Param : uint32_t {
        kBypass,
        kInGain,
        kOutGain,
        kRefLevel,
        kLimThreshold,
        kLimSlope,
        kCompThreshold,
        kCompSlope,
        kExpThreshold,
        kExpSlope,
        kNgThreshold,
        kFilterType,
        kFilterFreq,
        kFilterAmp,
        kFilterQual,
        kFilterShelf,
        kAttack,
        kRelease,
        kNgDelay,
        kCurveType,
        kControlChain,
        kDrpGain,
        kNumParameters
    };

    // The one pull factor made from pullmsecs and the sample rate sets the speed of both gain
    // glides.
    DRProc1Element(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs = T(1.5));

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    // One or two channels are demanded because the processing loop has just these two forms and
    // runs everything but one channel as interleaved pairs. The buffer bounds are set by
    // CompleteSetup, so the check fails when that has not run or found no memory.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && (this->_numChans == 1 || this->_numChans == 2) && _outBegin != nullptr &&
               _outEnd != nullptr;
    }
    ElementType GetElementType() const override { return ElementType::DRProc1; }
    std::string GetDescription() const override {
        return "Dynamic Range Processor Element (Limitter/Compressor/Expander/Gate)";
    }
    // The sizes count values, not bytes. Just the one that matches T is non-zero, and
    // CompleteSetup picks the same buffer.
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? BufferValues() : 0; }
    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? BufferValues() : 0; }
    bool CompleteSetup() override;
    uint32_t GetNumberOfParameters() const override { return kNumParameters; }
    std::string GetParameterName(uint32_t index) const override;
    ParameterType GetParameterType(uint32_t index) const override;
    ParameterRange GetParameterRange(uint32_t index) const override;
    uint32_t GetParameterGuiRow(uint32_t index) const override;
    float GetParameterGuiWidthFactor(uint32_t index) const override;
    uint32_t GetParameterGuiClr(uint32_t index) const override { return index == kDrpGain ? 1 : 0; }
    // Each setter limits its value itself, so a number outside the range is taken at the nearest
    // limit instead of being refused.
    bool DoesElementHaveBuiltinParameterCheck() const override { return true; }
    void SetDefaultParameterValues() override { ApplyDefaults(); }
    bool GetParameterValue(uint32_t index, int32_t& value) const override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const int32_t& value) override;
    bool SetParameterValue(uint32_t index, const T& value) override;
    uint32_t GetEnumParameterNumValues(uint32_t index) const override;
    std::string EnumParameterToString(uint32_t index, int32_t value) const override;
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override;

    // The defaults in their documented order; the result of the last.
    bool ApplyDefaults();

    // The limits in these one-line setters repeat those in kParamTable. Change both together, or
    // the range shown to callers and the range accepted here drift apart.
    bool Set0dBRefLevelDbfs(T v) { return SetCurveValue(&dsp::DrpCurveParameters::referenceLevel, v, -30, 0); }
    bool SetLimThresholdDb(T v) { return SetCurveValue(&dsp::DrpCurveParameters::thresholdLimitter, v, -40, 0); }
    bool SetLimSlope(T v) { return SetCurveValue(&dsp::DrpCurveParameters::slopeLimitter, v, 0.001, 1); }
    bool SetCmpThresholdDb(T v) { return SetCurveValue(&dsp::DrpCurveParameters::thresholdCompressor, v, -60, 0); }
    bool SetCmpSlope(T v) { return SetCurveValue(&dsp::DrpCurveParameters::slopeCompressor, v, 0.01, 1); }
    bool SetExpThresholdDb(T v) { return SetCurveValue(&dsp::DrpCurveParameters::thresholdExpander, v, -80, -10); }
    bool SetExpSlope(T v) { return SetCurveValue(&dsp::DrpCurveParameters::slopeExpander, v, 1, 10); }
    bool SetNgThresholdDb(T v) { return SetCurveValue(&dsp::DrpCurveParameters::thresholdGate, v, -90, -30); }
    bool SetDrpCurveType(int32_t type);
    bool SetBiquadType(int32_t type);
    bool SetBiquadFreq(T hz);
    bool SetBiquadAmpDb(T v) { return SetFilterValue(&dsp::DrpFilterParameters::gainDb, v, -20, 20); }
    bool SetBiquadQual(T v) { return SetFilterValue(&dsp::DrpFilterParameters::qual, v, 0.1, 10); }
    bool SetBiquadShelfDb(T v) { return SetFilterValue(&dsp::DrpFilterParameters::shelfDb, v, -40, 0); }
    bool SetBiquad(int32_t type, T hz, T ampDb, T qual, T shelfDb);
    bool SetAttackMs(T v) { return SetTimeValue(&dsp::DrpTimeParameters::attackMs, v, 0.5, 1000); }
    bool SetReleaseMs(T v) { return SetTimeValue(&dsp::DrpTimeParameters::releaseMs, v, 1, 10000); }
    bool SetNgDelayMs(T v) { return SetTimeValue(&dsp::DrpTimeParameters::ngDelayMs, v, 1, 10000); }
    void SetInGainDb(T db);
    void SetOutGainDb(T db);
    void SetBypass(bool bypass);

    void _ProvideOutputBlockForSource() override;

private:
    // Frames times channels: a cycle of 64 frames in stereo needs 128 values.
    size_t BufferValues() const { return size_t(this->GetArranger().GetCycleFrames()) * this->_numChans; }
    // NaN fails both comparisons and comes out as NaN, so SetBiquadFreq and SetBiquad test for it
    // before they call this.
    static float Clamp(T v, double lo, double hi) {
        const double d = double(v);
        return float(d < lo ? lo : d > hi ? hi : d);
    }
    // Both instances keep the chain settings in single precision: the double element compares the
    // clamped value with the stored one widened and stores it rounded.
    static bool Same(T clamped, float stored) { return double(clamped) == double(stored); }
    // Keeps the precision of T, which the comparison in Same needs. NaN passes through unchanged,
    // and the three Set...Value helpers rely on that when they test the clamped value.
    static T ClampT(T v, double lo, double hi) {
        const double d = double(v);
        return T(d < lo ? lo : d > hi ? hi : d);
    }
    // The member pointer selects the field, so one body serves the float settings of a record. The
    // chain still gets the whole record, not the single field.
    bool SetCurveValue(float dsp::DrpCurveParameters::*field, T v, double lo, double hi);
    bool SetFilterValue(float dsp::DrpFilterParameters::*field, T v, double lo, double hi);
    bool SetTimeValue(float dsp::DrpTimeParameters::*field, T v, double lo, double hi);
    void _ChangeGainsOrBypass();

    dsp::ExpPullFactor<T> _pullFactor;
    // Control side, under _paramsLock: the settings as last accepted.
    mutable std::mutex _paramsLock;
    // The filter frequency is held as a fraction of the sample rate, not in hertz; SetBiquadFreq
    // and GetParameterValue convert.
    dsp::DrpParameters _params;
    // The decibel settings stay here during bypass, while the targets are 1, so that leaving
    // bypass brings the gains back.
    std::atomic<T> _inGainDb{T(0)};
    std::atomic<T> _outGainDb{T(0)};
    // Gain targets as the control side sets them; the processing side starts a glide when one
    // differs from its smoothed value's target.
    std::atomic<T> _inGainTarget{T(1)};
    std::atomic<T> _outGainTarget{T(1)};
    // Copy of _params.bypass, written under the lock in SetBypass, so that gain code and the gain
    // meter can read the state without taking _paramsLock.
    std::atomic<bool> _bypass{false};
    // After construction the two smoothed gains are touched by the processing side alone; control
    // calls reach them through the targets above.
    dsp::SmoothedValue<T> _inGain;
    dsp::SmoothedValue<T> _outGain;
    dsp::DrpControlChain _chain;
    // The hold time of 20 ms in frames, as the meters are updated once per frame: 48000 / 50 =
    // 960.
    uint32_t _meterHold;
    // Mutable because the const GetParameterValue reads the meters, and a read may end the hold.
    // The level is returned as it is held, while the gain is held as a linear factor and converted
    // when read.
    mutable HeldMaximum<T> _levelMeter{T(-80)};
    mutable HeldMaximum<T> _gainMeter{T(0)};
    // Bounds of the memory handed over through SetBufferMemory; the element does not free it.
    T* _outBegin = nullptr;
    T* _outEnd = nullptr;
};

// Leaves the element with settings the chain has been given, so ApplyDefaults is not needed to get
// a complete record.
template <class T>
DRProc1Element<T>::DRProc1Element(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs)
    : Base(arranger, name, numch),
      _pullFactor(double(pullmsecs), arranger.GetSampleRate()),
      _chain(arranger.GetSampleRate(), dsp::DrpParSet::Set0),
      _meterHold(arranger.GetSampleRate() / 50) {
    _inGain.Init(_pullFactor, T(1));
    _outGain.Init(_pullFactor, T(1));
    // The preset fills the whole record before single fields are replaced. The filter's gain and
    // shelf are not replaced below, so they keep the preset's values until ApplyDefaults sets them
    // to 0 and -20.
    _params.Init(dsp::DrpParSet::Set0);
    _params.filter.type = dsp::BiquadFilterType::HPF;
    // 90 Hz at a sample rate of 48000 is stored as 90 / 48000 = 0.001875.
    _params.filter.freq = 90.0f / float(arranger.GetSampleRate());
    _params.filter.qual = 0.71f;
    _params.time.attackMs = 10.0f;
    _params.time.releaseMs = 100.0f;
    _params.time.ngDelayMs = 300.0f;
    _params.curve.referenceLevel = 0.0f;
    _params.curve.thresholdLimitter = -6.0f;
    _params.curve.thresholdCompressor = -50.0f;
    _params.curve.thresholdExpander = -80.0f;
    _params.curve.thresholdGate = -81.0f;
    _params.curve.slopeLimitter = 0.1f;
    _params.curve.slopeCompressor = 0.6f;
    _params.curve.slopeExpander = 2.0f;
    _params.curve.curveType = dsp::DrpCurveType::Fix_0dB;
    _params.bypass = false;
    // Comes last, so that the chain gets one complete record and not a mix of the preset and the
    // values above.
    _chain.Setup(_params);
}

// Must run after SetBufferMemory. Without memory it returns false and leaves _outBegin null, so
// CheckElementSetup fails as well.
template <class T>
bool DRProc1Element<T>::CompleteSetup() {
    if constexpr (std::is_same_v<T, float>)
        _outBegin = this->_buffer32;
    else
        _outBegin = this->_buffer64;
    if (_outBegin == nullptr)
        return false;
    _outEnd = _outBegin + BufferValues();
    return true;
}

namespace drproc1_detail {

// Each row holds name, kind, lowest and highest value, GUI row and GUI width, and stands at the
// index of its Param value. The size 22 must equal kNumParameters. The names are also what
// FromJson compares, so renaming a row makes stored settings fail to match.
inline const ParamRow kParamTable[22] = {
    {"Bypass", ParamKind::Enum, 0, 1, 0, 1.3f},
    {"InGain", ParamKind::Float, -20, 20, 0, 2.9f},
    {"OutGain", ParamKind::Float, -20, 20, 0, 2.9f},
    {"0dB_ref", ParamKind::Float, -30, 0, 0, 2.8f},
    {"Lim_Threshold", ParamKind::Float, -40, 0, 1, 7.0f},
    {"Lim_Slope", ParamKind::Float, 0.001, 1, 1, 5.0f},
    {"Comp_Threshold", ParamKind::Float, -60, 0, 2, 7.0f},
    {"Comp_Slope", ParamKind::Float, 0.01, 1, 2, 5.0f},
    {"Exp_Threshold", ParamKind::Float, -80, -10, 3, 7.0f},
    {"Exp_Slope", ParamKind::Float, 1, 10, 3, 5.0f},
    {"NG_Threshold", ParamKind::Float, -90, -30, 4, 5.0f},
    {"Filter_Type", ParamKind::Enum, 0, 6, 6, 1.5f},
    {"Filter_Freq", ParamKind::Float, 10, 16000, 6, 4.0f},
    {"Filter_Amp", ParamKind::Float, -20, 20, 6, 3.0f},
    {"Filter_Qual", ParamKind::Float, 0.1, 10, 6, 4.0f},
    {"Filter_Shelf", ParamKind::Float, -40, 0, 6, 2.5f},
    {"PD_Attack", ParamKind::Float, 0.5, 1000, 5, 6.0f},
    {"PD_Release", ParamKind::Float, 1, 10000, 5, 6.0f},
    {"NG_Delay", ParamKind::Float, 1, 10000, 4, 7.0f},
    {"Curve_Type", ParamKind::Enum, 0, 1, 0, 1.5f},
    {"Control_Chain", ParamKind::Meter, -80, 20, 7, 8.0f},
    {"DRP_Gain", ParamKind::Meter, -60, 60, 7, 6.0f},
};

}  // namespace drproc1_detail

// Throws invalid_argument for a wrong index, unlike the getters for type, range and layout below,
// which answer with a neutral value.
template <class T>
std::string DRProc1Element<T>::GetParameterName(uint32_t index) const {
    if (index >= kNumParameters)
        this->_ThrowExceptionInvalid("audioprocessor::DRProc1Element::GetParameterName()", "wrong parameter index",
                                     index);
    return drproc1_detail::kParamTable[index].name;
}

template <class T>
ParameterType DRProc1Element<T>::GetParameterType(uint32_t index) const {
    return index < kNumParameters ? ParamRowType<T>(drproc1_detail::kParamTable[index]) : ParameterType::None;
}

template <class T>
ParameterRange DRProc1Element<T>::GetParameterRange(uint32_t index) const {
    return index < kNumParameters ? ParamRowRange<T>(drproc1_detail::kParamTable[index]) : ParameterRange();
}

// The table uses rows 0 to 7, so the answer 8 for a wrong index lies past the last real row.
template <class T>
uint32_t DRProc1Element<T>::GetParameterGuiRow(uint32_t index) const {
    return index < kNumParameters ? drproc1_detail::kParamTable[index].guiRow : 8;
}

template <class T>
float DRProc1Element<T>::GetParameterGuiWidthFactor(uint32_t index) const {
    return index < kNumParameters ? drproc1_detail::kParamTable[index].guiWidth : 1.0f;
}

// Works through the public setters, each with its own lock, so the defaults do not arrive as one
// step: a block processed meanwhile can run with a part of them. Just the five filter values at
// the end go over together.
template <class T>
bool DRProc1Element<T>::ApplyDefaults() {
    SetBypass(false);
    SetInGainDb(T(0));
    SetOutGainDb(T(0));
    SetDrpCurveType(0);
    Set0dBRefLevelDbfs(T(0));
    SetLimThresholdDb(T(-6));
    SetLimSlope(T(0.1));
    SetCmpThresholdDb(T(-50));
    SetCmpSlope(T(0.6));
    SetExpThresholdDb(T(-80));
    SetExpSlope(T(2));
    SetNgThresholdDb(T(-81));
    SetAttackMs(T(10));
    SetReleaseMs(T(100));
    SetNgDelayMs(T(300));
    return SetBiquad(int32_t(dsp::BiquadFilterType::HPF), T(90), T(0), T(0.71), T(-20));
}

// The clamped value is written into the record first because SetupCurve takes the record whole.
// The lock covers comparison, change and handover; otherwise two control threads could interleave
// and leave the record and the chain with different settings. Example: a limiter threshold of -45
// is clamped to -40 and stored as -40.
template <class T>
bool DRProc1Element<T>::SetCurveValue(float dsp::DrpCurveParameters::*field, T v, double lo, double hi) {
    const T clamped = ClampT(v, lo, hi);
    std::lock_guard<std::mutex> lock(_paramsLock);
    float& stored = _params.curve.*field;
    // The self-comparison is false for NaN alone, which returns false with the record untouched. A
    // value equal to the stored one returns true without another setup of the chain.
    if (!(clamped == clamped) || Same(clamped, stored))
        return clamped == clamped;
    const float old = stored;
    stored = float(clamped);
    if (_chain.SetupCurve(_params.curve))
        return true;
    // Put the old value back, or later reads would report a refused setting and the next change of
    // any curve field would hand it over again.
    stored = old;
    return false;
}

// Same steps as SetCurveValue, on the filter record. The frequency does not come through here,
// because it must be divided by the sample rate first.
template <class T>
bool DRProc1Element<T>::SetFilterValue(float dsp::DrpFilterParameters::*field, T v, double lo, double hi) {
    const T clamped = ClampT(v, lo, hi);
    std::lock_guard<std::mutex> lock(_paramsLock);
    float& stored = _params.filter.*field;
    if (!(clamped == clamped) || Same(clamped, stored))
        return clamped == clamped;
    const float old = stored;
    stored = float(clamped);
    if (_chain.SetupFilter(_params.filter))
        return true;
    stored = old;
    return false;
}

// Same steps as SetCurveValue, on the time record, which goes to the peak detector's setup. The
// values stay in milliseconds.
template <class T>
bool DRProc1Element<T>::SetTimeValue(float dsp::DrpTimeParameters::*field, T v, double lo, double hi) {
    const T clamped = ClampT(v, lo, hi);
    std::lock_guard<std::mutex> lock(_paramsLock);
    float& stored = _params.time.*field;
    if (!(clamped == clamped) || Same(clamped, stored))
        return clamped == clamped;
    const float old = stored;
    stored = float(clamped);
    if (_chain.SetupPeakDet(_params.time))
        return true;
    stored = old;
    return false;
}

// Every integer is accepted: positive values choose Fix_1_1, zero and negative ones Fix_0dB. A
// refused change is undone as in SetCurveValue.
template <class T>
bool DRProc1Element<T>::SetDrpCurveType(int32_t type) {
    const dsp::DrpCurveType t = type > 0 ? dsp::DrpCurveType::Fix_1_1 : dsp::DrpCurveType::Fix_0dB;
    std::lock_guard<std::mutex> lock(_paramsLock);
    if (_params.curve.curveType == t)
        return true;
    const dsp::DrpCurveType old = _params.curve.curveType;
    _params.curve.curveType = t;
    if (_chain.SetupCurve(_params.curve))
        return true;
    _params.curve.curveType = old;
    return false;
}

// The number is limited to 0..6 before the cast, so 9 gives type 6 and -1 gives type 0. These are
// the seven values that GetEnumParameterNumValues announces.
template <class T>
bool DRProc1Element<T>::SetBiquadType(int32_t type) {
    const auto t = dsp::BiquadFilterType(type < 0 ? 0 : type > 6 ? 6 : type);
    std::lock_guard<std::mutex> lock(_paramsLock);
    if (_params.filter.type == t)
        return true;
    const dsp::BiquadFilterType old = _params.filter.type;
    _params.filter.type = t;
    if (_chain.SetupFilter(_params.filter))
        return true;
    _params.filter.type = old;
    return false;
}

// The limits apply in hertz, before scaling: 20000 becomes 16000, which at a sample rate of 48000
// is stored as about 0.333. NaN must be turned away first, since Clamp would let it through.
template <class T>
bool DRProc1Element<T>::SetBiquadFreq(T hz) {
    if (!(hz == hz))
        return false;
    const float normalised = Clamp(hz, 10, 16000) / float(this->GetArranger().GetSampleRate());
    std::lock_guard<std::mutex> lock(_paramsLock);
    if (_params.filter.freq == normalised)
        return true;
    const float old = _params.filter.freq;
    _params.filter.freq = normalised;
    if (_chain.SetupFilter(_params.filter))
        return true;
    _params.filter.freq = old;
    return false;
}

// Sets all five filter values with one handover, so the chain does not run through the in-between
// filters that five single calls would give. The change is made in a copy that replaces the record
// only after the chain has taken it, so there is nothing to undo on refusal.
template <class T>
bool DRProc1Element<T>::SetBiquad(int32_t type, T hz, T ampDb, T qual, T shelfDb) {
    // One NaN refuses the whole call before anything is changed.
    if (!(hz == hz) || !(ampDb == ampDb) || !(qual == qual) || !(shelfDb == shelfDb))
        return false;
    dsp::DrpFilterParameters next;
    std::lock_guard<std::mutex> lock(_paramsLock);
    next = _params.filter;
    next.type = dsp::BiquadFilterType(type < 0 ? 0 : type > 6 ? 6 : type);
    next.freq = Clamp(hz, 10, 16000) / float(this->GetArranger().GetSampleRate());
    next.gainDb = Clamp(ampDb, -20, 20);
    next.qual = Clamp(qual, 0.1, 10);
    next.shelfDb = Clamp(shelfDb, -40, 0);
    // The record's comparison leaves the shelf out.
    if (next == _params.filter && next.shelfDb == _params.filter.shelfDb)
        return true;
    if (!_chain.SetupFilter(next))
        return false;
    _params.filter = next;
    return true;
}

// The value is kept even during bypass; _ChangeGainsOrBypass decides whether it becomes the
// target. NaN leaves the setting as it was, and 25 dB is stored as 20.
template <class T>
void DRProc1Element<T>::SetInGainDb(T db) {
    if (!(db == db))
        return;
    _inGainDb.store(ClampT(db, -20, 20), std::memory_order_relaxed);
    _ChangeGainsOrBypass();
}

// Works like SetInGainDb, for the gain behind the chain. Both targets are written again, but the
// unchanged one starts no glide, because processing compares it with the current target.
template <class T>
void DRProc1Element<T>::SetOutGainDb(T db) {
    if (!(db == db))
        return;
    _outGainDb.store(ClampT(db, -20, 20), std::memory_order_relaxed);
    _ChangeGainsOrBypass();
}

// The record, the atomic flag and the chain are switched under one lock, so control threads do not
// see them disagree. Setting the present state again changes nothing.
template <class T>
void DRProc1Element<T>::SetBypass(bool bypass) {
    {
        std::lock_guard<std::mutex> lock(_paramsLock);
        if (_params.bypass == bypass)
            return;
        _params.bypass = bypass;
        _bypass.store(bypass, std::memory_order_relaxed);
        _chain.SetupBypass(bypass);
    }
    // Must follow the store to _bypass, which it reads to choose between unity and the decibel
    // settings. It works on atomics alone, so the lock is already released.
    _ChangeGainsOrBypass();
}

// Publishes the linear gains that the next block glides to: 1 for both in bypass, otherwise the
// converted decibel settings, where 0 dB gives 1. Nothing jumps here, as the smoothed gains
// themselves are not touched.
template <class T>
void DRProc1Element<T>::_ChangeGainsOrBypass() {
    if (_bypass.load(std::memory_order_relaxed)) {
        _inGainTarget.store(T(1), std::memory_order_relaxed);
        _outGainTarget.store(T(1), std::memory_order_relaxed);
        return;
    }
    _inGainTarget.store(dsp::DbToValue(_inGainDb.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    _outGainTarget.store(dsp::DbToValue(_outGainDb.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

// Serves the three enum parameters; for another index the result is false and value stays as it
// was. The lock keeps a reader from seeing a setting that a setter has stored but the chain may
// still refuse.
template <class T>
bool DRProc1Element<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    std::lock_guard<std::mutex> lock(_paramsLock);
    switch (index) {
        case kBypass:
            value = _params.bypass ? 1 : 0;
            return true;
        case kFilterType:
            value = int32_t(_params.filter.type);
            return true;
        case kCurveType:
            value = int32_t(_params.curve.curveType);
            return true;
        default:
            return false;
    }
}

// Takes the enum parameters only; the float ones go through the overload for T. Any non-zero value
// turns bypass on.
template <class T>
bool DRProc1Element<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    switch (index) {
        case kBypass:
            SetBypass(value != 0);
            return true;
        case kFilterType:
            return SetBiquadType(value);
        case kCurveType:
            return SetDrpCurveType(value);
        default:
            return false;
    }
}

// Meters and gains are atomics or meter objects and are answered before the lock is taken; the
// remaining settings are read from the record under it.
template <class T>
bool DRProc1Element<T>::GetParameterValue(uint32_t index, T& value) const {
    // An enum index fails this check on either side of kCurveType, because its type is neither a
    // plain float nor a read-only float.
    const ParameterType expected =
        index < kCurveType ? kFloatParameterType<T>
                           : (std::is_same_v<T, float> ? ParameterType::ConstFloat32 : ParameterType::ConstFloat64);
    if (index >= kNumParameters || !this->_CheckParameterIndexAndType(index, expected))
        return false;
    if (index == kControlChain) {
        // Reading can end the hold of the maximum, so two readers of the same meter influence each
        // other's values.
        value = _levelMeter.Read(_meterHold);
        return true;
    }
    if (index == kDrpGain) {
        const T peak = _gainMeter.Read(_meterHold);
        // The total is the chain's held gain in decibels plus both gain settings: a chain gain of
        // 1 with +3 and -2 dB reads 1 dB. The settings are used, not the gliding values, and
        // bypass reads 0 even while the glide to unity still runs.
        value = _bypass.load(std::memory_order_relaxed)
                    ? T(0)
                    : dsp::ValueToDb(peak) + _inGainDb.load(std::memory_order_relaxed) +
                          _outGainDb.load(std::memory_order_relaxed);
        return true;
    }
    if (index == kInGain || index == kOutGain) {
        value = (index == kInGain ? _inGainDb : _outGainDb).load(std::memory_order_relaxed);
        return true;
    }
    std::lock_guard<std::mutex> lock(_paramsLock);
    const dsp::DrpCurveParameters& c = _params.curve;
    const dsp::DrpFilterParameters& f = _params.filter;
    const dsp::DrpTimeParameters& t = _params.time;
    float v = 0;
    switch (index) {
        case kRefLevel: v = c.referenceLevel; break;
        case kLimThreshold: v = c.thresholdLimitter; break;
        case kLimSlope: v = c.slopeLimitter; break;
        case kCompThreshold: v = c.thresholdCompressor; break;
        case kCompSlope: v = c.slopeCompressor; break;
        case kExpThreshold: v = c.thresholdExpander; break;
        case kExpSlope: v = c.slopeExpander; break;
        case kNgThreshold: v = c.thresholdGate; break;
        // Back from the fraction to hertz: 0.001875 * 48000 = 90. Rounding on the way can change
        // the last digits of the value once set.
        case kFilterFreq: v = f.freq * float(this->GetArranger().GetSampleRate()); break;
        case kFilterAmp: v = f.gainDb; break;
        case kFilterQual: v = f.qual; break;
        case kFilterShelf: v = f.shelfDb; break;
        case kAttack: v = t.attackMs; break;
        case kRelease: v = t.releaseMs; break;
        case kNgDelay: v = t.ngDelayMs; break;
        default: return false;
    }
    value = T(v);
    return true;
}

// The type check also keeps the two meters from being written, since their type is the read-only
// one.
template <class T>
bool DRProc1Element<T>::SetParameterValue(uint32_t index, const T& value) {
    if (index >= kNumParameters || !this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        return false;
    switch (index) {
        case kInGain: SetInGainDb(value); return true;
        case kOutGain: SetOutGainDb(value); return true;
        case kRefLevel: return Set0dBRefLevelDbfs(value);
        case kLimThreshold: return SetLimThresholdDb(value);
        case kLimSlope: return SetLimSlope(value);
        case kCompThreshold: return SetCmpThresholdDb(value);
        case kCompSlope: return SetCmpSlope(value);
        case kExpThreshold: return SetExpThresholdDb(value);
        case kExpSlope: return SetExpSlope(value);
        case kNgThreshold: return SetNgThresholdDb(value);
        case kFilterFreq: return SetBiquadFreq(value);
        case kFilterAmp: return SetBiquadAmpDb(value);
        case kFilterQual: return SetBiquadQual(value);
        case kFilterShelf: return SetBiquadShelfDb(value);
        case kAttack: return SetAttackMs(value);
        case kRelease: return SetReleaseMs(value);
        case kNgDelay: return SetNgDelayMs(value);
        default: return false;
    }
}

// The counts must fit the enum ranges in kParamTable: 0..6 makes seven filter types.
template <class T>
uint32_t DRProc1Element<T>::GetEnumParameterNumValues(uint32_t index) const {
    switch (index) {
        case kBypass: return 2;
        case kFilterType: return 7;
        case kCurveType: return 2;
        default: return AElementBase::GetEnumParameterNumValues(index);
    }
}

// ToJson stores these names and FromJson turns them back through EnumParameterToValue, so the two
// conversions have to agree.
template <class T>
std::string DRProc1Element<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    switch (index) {
        case kBypass: return value != 0 ? "Bypass" : "DRP";
        case kFilterType: return text::UTF16_UTF8(dsp::BiquadFilterTypeEnumToName(dsp::BiquadFilterType(value)));
        case kCurveType: return text::UTF16_UTF8(dsp::DrpCurveType2String(dsp::DrpCurveType(value)));
        default: return AElementBase::EnumParameterToString(index, value);
    }
}

// For the bypass parameter every name but the exact "Bypass" gives 0, the processing state.
template <class T>
int32_t DRProc1Element<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    switch (index) {
        case kBypass: return name == "Bypass" ? 1 : 0;
        case kFilterType: {
            const int32_t v = int32_t(dsp::BiquadFilterTypeNameToEnum(text::UTF8_UTF16(name)));
            return v <= 6 ? v : 0;  // the side chain offers the first seven types only
        }
        case kCurveType: return int32_t(dsp::String2DrpCurveType(text::UTF8_UTF16(name)));
        default: return AElementBase::EnumParameterToValue(index, name);
    }
}

// Computes one cycle's block. The gain targets are read once at the start, so a change made while
// the block runs takes effect with the next one.
template <class T>
void DRProc1Element<T>::_ProvideOutputBlockForSource() {
    // The pull has to come first: the data pointer and the block gain are read from _inBlock right
    // after it.
    this->_PullSourceBlock();
    const T* in = this->_inBlock.data;
    const T b = this->_inBlock.gain;
    const T inTarget = _inGainTarget.load(std::memory_order_relaxed);
    const T outTarget = _outGainTarget.load(std::memory_order_relaxed);
    // A new glide starts only when the target has really changed, so a glide under way is not
    // begun again with each block.
    if (inTarget != _inGain.target)
        _inGain.SetTarget(inTarget);
    if (outTarget != _outGain.target)
        _outGain.SetTarget(outTarget);
    T* out = _outBegin;
    // Called after ProcessSample, so that the level taken from the chain belongs to the same frame
    // as the gain g.
    auto meters = [this](double g) {
        _levelMeter.Update(T(_chain.GetLevelDb()));
        _gainMeter.Update(T(g));
    };
    if (this->_numChans == 1) {
        for (; out < _outEnd; ++out, ++in) {
            // The source's block gain and the input gain are applied before the chain, so its
            // thresholds see the level after both. FiniteOrZero replaces NaN and infinity by 0, so
            // that one bad sample does not enter the chain.
            const T s = dsp::FiniteOrZero(*in * b * _inGain.current);
            const double g = _chain.ProcessSample(double(s));
            *out = s * _outGain.current * T(g);
            _inGain.Step();
            _outGain.Step();
            meters(g);
        }
    } else {
        // Left and right alternate in the buffer. Its length is frames times two, so stepping by
        // pairs ends exactly at _outEnd.
        for (; out < _outEnd; out += 2, in += 2) {
            const T m = b * _inGain.current;
            const T l = dsp::FiniteOrZero(in[0] * m);
            const T r = dsp::FiniteOrZero(in[1] * m);
            // The chain runs once per frame on the mean: 0.5 and 0.1 feed it with 0.3. Its one
            // gain goes to both channels, which keeps their balance.
            const T g = T(_chain.ProcessSample(double(l + r) * 0.5));
            const T k = _outGain.current * g;
            out[0] = l * k;
            out[1] = r * k;
            // One step per frame and not per channel, so both channels get the same gain and a
            // glide lasts as long as in mono.
            _inGain.Step();
            _outGain.Step();
            meters(double(g));
        }
    }
    // The gain is 1 because the source's block gain and the element's own gains are already
    // multiplied into the samples.
    this->_block = AudioBlock<T>{_outBegin, T(1)};
}

}  // namespace audioprocessor
