/*
 * Limits the level of a mono or stereo stream, clips what is left with a soft knee and mixes the
 * result with the unprocessed input. The setters check and clamp a value, keep it under _lock and
 * turn it into linear targets, detector factors or filter coefficients; the cycle picks these up
 * at its start without taking _lock and moves towards the targets frame by frame. Within a cycle a
 * first pass derives one gain per frame from a filtered mix of the channels, and a second pass
 * applies it to each channel. The filter shapes only this control signal, not the audio. Level,
 * gain reduction and clipping travel back to displays through holds that the getter reads.
 */
#include "audioprocessor/limitter-element.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "levels/level_helpers.h"
#include "text/text_conv.h"

namespace audioprocessor {

namespace limitter_detail {

// The position of a row is its parameter index, since Row() subscripts the table directly, so rows
// and the Param constants must be reordered together. The two numbers after the kind are the range
// that the setters clamp to; changing one changes what can be set, not just what a display offers.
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

// The index is not checked here, so a caller with an index from outside has to compare it with
// kNumParameters first, as GetParameterValue does.
template <class T>
const ParamRow& LimitterElement<T>::Row(uint32_t index) {
    return limitter_detail::kParamTable[index];
}

// The ramps start from 0 and the targets are set from the default settings, so the first cycles
// fade in. The hold time is a fiftieth of the sample rate, which is 20 ms: 960 frames at 48000 Hz.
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
    // The target helpers expect _lock to be held by their caller and do not take it themselves;
    // the constructor keeps to the same rule.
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

// Goes through the public setters, each of which takes _lock for itself, so this must not be
// called with the lock held. A cycle that starts in between can pick up some defaults and some
// earlier values.
template <class T>
void LimitterElement<T>::SetDefaultParameterValues() {
    SetBypass(false);
    // Must come before the two gains. If they were still linked at input 6 dB and output 0 dB,
    // setting the input to 0 would push the output to 6, and setting the output to 0 would then
    // push the input back to 6.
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

// Bypass is a pair of targets, direct 1 and output 0, which ignores the direct gain and the ratio
// but leaves them stored for the way back. Otherwise the ratio splits linearly: 0.25 with both
// gains at 0 dB gives 0.25 wet and 0.75 direct. The output gain is part of the wet factor, so a
// change to it also comes through here.
template <class T>
void LimitterElement<T>::_TargetMix() {
    const Settings& s = _settings;
    _targets.direct.Set(s.bypass ? T(1) : dsp::DbToValue(s.directDb) * (T(1) - s.wetDry));
    _targets.output.Set(s.bypass ? T(0) : dsp::DbToValue(s.outDb) * s.wetDry);
}

// The knee lies symmetrically around the ceiling, so its end is as far above as its start is
// below. Hardness moves the start: 100 gives 0.8935 of the ceiling, 45 gives 0.536 and 1 gives
// 0.25. With hardness 45 and a ceiling of 1 the knee runs from 0.536 to 1.464. Since the start
// stays below the ceiling over the whole hardness range, the target width is positive.
template <class T>
void LimitterElement<T>::_TargetKnee() {
    const Settings& s = _settings;
    const T ceiling = dsp::DbToValue(s.clipThresholdDb + s.refDb);
    const T start = (T(0.9) - (T(101) - s.hardness) * T(0.0065)) * ceiling;
    _targets.kneeStart.Set(start);
    _targets.kneeEnd.Set(T(2) * ceiling - start);
}

// Attack and return are turned into factors on the control side and handed over as one record, so
// the cycle does not combine a new attack with an old return.
template <class T>
void LimitterElement<T>::_PublishDetector() {
    _detectorSlot.Publish(dsp::PeakDetector::ComputeFactors(double(_settings.attackMs), double(_settings.returnMs),
                                                            this->GetArranger().GetSampleRate()));
}

// Common path of the plain numeric setters. False means only that the value was not finite; a
// clamped or unchanged value returns true. The callback runs with _lock held, so it may call the
// target helpers but not another setter, which would lock the same mutex again.
template <class T>
template <class F>
bool LimitterElement<T>::_Store(T Settings::*field, uint32_t index, T value, F&& then) {
    if (!std::isfinite(value))
        return false;
    const T clamped = ClampToRow(Row(index), value);
    std::lock_guard<std::mutex> lock(_lock);
    // The comparison uses the clamped value, so repeated requests beyond the end of a range do not
    // publish again once the end is reached.
    if (_settings.*field == clamped)
        return true;
    _settings.*field = clamped;
    then();
    return true;
}

// The flag alone does not stop the processing: the cycle rests only when the flag is set and the
// output ramp has arrived at 0. The output at 0 is not enough either, because a ratio of 0 gives
// that without bypass, and the control chain and its meters then keep running.
template <class T>
void LimitterElement<T>::SetBypass(bool bypass) {
    std::lock_guard<std::mutex> lock(_lock);
    if (_settings.bypass == bypass)
        return;
    _settings.bypass = bypass;
    _bypass.store(bypass, std::memory_order_relaxed);
    _TargetMix();
}

// Linking moves neither gain. It takes the present sum of the two in dB as the one that later
// changes preserve.
template <class T>
void LimitterElement<T>::SetLimiterGainsLinked(bool linked) {
    std::lock_guard<std::mutex> lock(_lock);
    _settings.linked = linked;
    _linked.store(linked, std::memory_order_relaxed);
}

// The clipper has no ramp. The cycle reads the flag once before its passes, so a change takes
// effect at a cycle boundary.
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

// Changes one gain and, when linked, moves the other the opposite way so that their sum in dB
// stays the same. The result is true even when the link allows only part of the requested move.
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
        // If the opposite gain would leave the range, it stops at the end and the changed gain
        // moves only as far as the opposite one could. With input 20 and output -25, a request for
        // input 28 would need output -33; the output stops at -30 and the input becomes 20 + (-25
        // + 30) = 25, so the sum is still -5. The shortened move ends between the old value and
        // the requested one, hence within the range.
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

// The reference is added to the clipper threshold, so the ceiling has to be worked out again along
// with the limiter threshold. A clipper threshold of -0.1 dB with a reference of -10 dB puts the
// ceiling at -10.1 dB.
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

// Clamps the four numbers but not the type: a caller must pass a type within 0 to kMaxFilterType,
// either clamped by itself or taken over from the current set.
template <class T>
bool LimitterElement<T>::_ChangeFilter(BiquadParameters<T> p) {
    // Under _lock.
    p.freq = ClampToRow(Row(kFilterFreq), p.freq);
    p.ampDb = ClampToRow(Row(kFilterAmp), p.ampDb);
    p.qual = ClampToRow(Row(kFilterQual), p.qual);
    p.shelfDb = ClampToRow(Row(kFilterShelf), p.shelfDb);
    return _brick.Change(p, this->GetArranger().GetSampleRate());
}

// Reads the current set, changes one field and applies the set under a single lock. Without that,
// two control threads changing frequency and quality at the same time could each write back the
// other's old value.
template <class T>
template <class F>
bool LimitterElement<T>::_ChangeFilterField(F&& modify) {
    std::lock_guard<std::mutex> lock(_lock);
    BiquadParameters<T> p = _brick.Params();
    modify(p);
    return _ChangeFilter(p);
}

// The type is clamped while still signed; a negative number cast to unsigned first would become a
// very large one and end up at the wrong end of the range.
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

// Replaces all five values in one change, so no coefficients are requested for a mixture of old
// and new values, as a series of single setters would do. One value that is not finite refuses the
// whole set.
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

// The index test has to stand before Row(), which does not check it. Parameters of the enum kind
// are refused here and answered by the int32_t overload.
template <class T>
bool LimitterElement<T>::GetParameterValue(uint32_t index, T& value) const {
    if (index >= kNumParameters || Row(index).kind == ParamKind::Enum)
        return false;
    // The meters are answered before _lock is taken, so a display that polls them does not queue
    // behind a setter.
    switch (index) {
        case kControlChain: value = T(_levelHold.Read(_holdFrames)); return true;
        case kCurrentGain: value = T(_reductionHold.Read(_holdFrames)); return true;
        // This hold keeps a linear ratio of clipped to unclipped magnitude and is converted to dB
        // on reading, which spares the frame loop a logarithm. The other two holds are already fed
        // in dB.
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

// The meter parameters are not listed and so return false: they can be read but not set. The same
// goes for enum parameters, which take an int32_t.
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

// For the three switches only the exact "on" text gives 1; the other name and text that matches
// neither give 0.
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

// Targets and detector factors are taken before the choice of loop below, because the remaining
// ramp steps they cause decide whether the loop for moving values is needed.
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
    // While nothing moves (most cycles) the ramped values and the filter's coefficients are
    // constants of the loop: targets are taken at a cycle's start, and a coefficient set
    // requested during a still cycle at the next one's.
    const Ramps& r = _ramps;
    const dsp::ParGroupXP<T>& group = _brick.Group();
    // The counts are joined with bitwise or, so the whole test is one value without a chain of
    // branches. A ramp missing from it would stand still while the others are at rest, because the
    // loop for still values does not step.
    const bool moving = r.direct.remaining | r.input.remaining | r.output.remaining | r.kneeStart.remaining |
                        r.kneeEnd.remaining | r.threshold.remaining | r.slopeComplement.remaining |
                        group.StepsLeft() | group.ChangePending();
    // Channel count and motion are template arguments, so the frame loops carry no run-time tests
    // for them.
    if (this->_numChans == 2)
        moving ? _Process<2, true>() : _Process<2, false>();
    else if (this->_numChans == 1)
        moving ? _Process<1, true>() : _Process<1, false>();
    // The gain is 1 because _Process has already multiplied the incoming block's gain into the
    // samples.
    this->_block = AudioBlock<T>{this->_outBegin, T(1)};
}

template <class T>
template <uint32_t N, bool kMoving>
void LimitterElement<T>::_Process() {
    // Two passes over the cycle. The first runs the control chain, whose filter and detector
    // carry from frame to frame, and leaves each frame's gain in the first slot of the frame's
    // output; the second, whose frames do not depend on each other, applies gain, clipper and mix.
    // Each pass steps its own copy of the ramps from the same start, so both see every frame's
    // values.
    const T gIn = this->_inBlock.gain;
    // Read once for both passes. When the control chain rests, the first pass leaves the gain slot
    // unwritten, and the second must then take its pass-through branch for the same frames. A flag
    // that changed between the passes would make it use stale output as a gain.
    const bool bypass = _bypass.load(std::memory_order_relaxed);
    const bool clipper = _clipper.load(std::memory_order_relaxed);
    {
        // Locals, so that the stores into the output area leave them in registers.
        Ramps r = _ramps;
        FrameValues f(r);
        dsp::PeakDetector detector = _detector;
        typename FilterBrick::Section z = _brick.section[0];
        double level = _levelDb;
        const dsp::_BiquadCoeffs<T> still = _brick.Coeffs();
        // While the filter moves, this refers to the live coefficients that AdvanceOneSample
        // changes after each frame. Otherwise it refers to a local copy, which stores into the
        // output area cannot alter.
        const dsp::_BiquadCoeffs<T>& c = kMoving ? _brick.Coeffs() : still;
        dsp::ParGroupXP<T>& group = _brick.Group();
        const dsp::math::TableLn& ln = _ln;
        const dsp::math::TableExp& exp = _exp;
        HeldMaximum<double>::Frames levelHold(_levelHold);
        HeldMinimum<double>::Frames reductionHold(_reductionHold);
        const T* in = this->_inBlock.data;
        // The gain is written over the first sample slot of each output frame while the second
        // pass still has to read the input, so the output area must not be the same memory as the
        // input block.
        for (T* gain = this->_outBegin; gain < this->_outEnd; gain += N, in += N) {
            if constexpr (kMoving)
                f = FrameValues(r);
            // Cross-faded out (below): the control chain rests.
            if (!(bypass && f.output == T(0))) {
                // A NaN or infinity is replaced by 0 before the filter, since it would otherwise
                // stay in the filter's feedback state and spoil the frames that follow. In stereo
                // the control signal is the mean of both channels, and both later receive the same
                // gain, which keeps their balance.
                T chain = dsp::FiniteOrZero(in[0] * gIn * f.input);
                if constexpr (N == 2)
                    chain = (chain + dsp::FiniteOrZero(in[1] * gIn * f.input)) * T(0.5);
                // One second-order section with two stored values: v is the input less the
                // feedback, and y is formed from v and the two previous values of v. w2 has to
                // take over w1 before w1 takes v.
                const T v = chain - c.a1 * z.w1 - c.a2 * z.w2;
                const T y = c.b0 * v + c.b1 * z.w1 + c.b2 * z.w2;
                z.w2 = z.w1;
                z.w1 = v;
                // The envelope 1e-6 corresponds to -120 dB, so the two cases meet at the same
                // floor, and silence does not reach the logarithm.
                const double envelope = detector.ProcessSampleAbs(double(y));
                // The table's coarse bottom never reads below the floor the exact level has.
                level = envelope < 1e-6 ? -120.0 : std::max(-120.0, kLnToDb * ln(envelope));
                levelHold.Update(level);
                // The detector smooths the level: which side of the threshold it lies changes
                // seldom, and the branch is predicted.
                if (level > f.threshold) {
                    // The reduction is negative in dB. With a threshold of -6, a level of 4 and a
                    // complement of 0.8 it is -10 * 0.8 = -8 dB, a gain of about 0.4. A reduction
                    // below -120 dB is written as 0 without using the exponential table.
                    const double reduction = (f.threshold - level) * f.slopeComplement;
                    reductionHold.Update(reduction);
                    *gain = reduction < -120.0 ? T(0) : T(exp(reduction * (1.0 / kLnToDb)));
                } else {
                    reductionHold.Age();
                    *gain = T(1);
                }
            }
            // Stepping follows the use of the values, so the first frame works with the starting
            // ones. It stands outside the bypass test, so ramps and coefficient changes also
            // complete while the control chain rests.
            if constexpr (kMoving) {
                group.AdvanceOneSample();
                r.Step();
            }
        }
        levelHold.Publish();
        reductionHold.Publish();
        // The loop ran on local copies; without writing them back, the next cycle would continue
        // from the old filter and detector state.
        _detector = detector;
        _brick.section[0] = z;
        _levelDb = level;
    }

    Ramps r = _ramps;
    FrameValues f(r);
    typename HeldMinimum<T>::Frames clipHold(_clipHold);
    const T* in = this->_inBlock.data;
    for (T* out = this->_outBegin; out < this->_outEnd; out += N, in += N) {
        if constexpr (kMoving)
            f = FrameValues(r);
        T x[N];
        // Non-finite samples are replaced here as well, because x also feeds the direct path and
        // the bypass output, which the control chain's check does not cover.
        for (uint32_t ch = 0; ch < N; ++ch)
            x[ch] = dsp::FiniteOrZero(in[ch] * gIn);
        if (bypass && f.output == T(0)) {
            // Cross-faded out: the input passes untouched.
            for (uint32_t ch = 0; ch < N; ++ch)
                out[ch] = x[ch];
        } else {
            // Has to be read before the mix below, which overwrites this slot with the first
            // channel's sample.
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
                    // Limiting to the knee's end comes first, because the parabola would bend down
                    // again beyond it. With a knee from 0.536 to 1.464, a magnitude of 0.5 stays,
                    // 1 becomes 1 - 0.464 * 0.464 / 1.856 = 0.884, and 2 is first cut to 1.464 and
                    // then becomes 1. The outer minimum only removes rounding above the ceiling.
                    const T t = std::min(a[ch], f.kneeEnd);
                    const T d = t - std::min(t, f.kneeStart);
                    m[ch] = std::min(t - d * d * f.halfInvWidth, f.ceiling);
                    s[ch] = std::copysign(m[ch], s[ch]);
                }
                // The knee's gain falls as the magnitude rises: the louder channel has the
                // smaller one. Exactly 1 for samples the clipper left alone (0 included); the
                // smallest normal number vanishes beside a sample it cut.
                const T tiny = std::numeric_limits<T>::min();
                // The hold receives clipped over unclipped magnitude: a peak of 2 held to a
                // ceiling of 1 gives 0.5, about -6 dB.
                if constexpr (N == 2)
                    clipHold.UpdateQuotient(std::max(m[0], m[N - 1]) + tiny, std::max(a[0], a[N - 1]) + tiny);
                else
                    clipHold.UpdateQuotient(m[0] + tiny, a[0] + tiny);
            } else {
                clipHold.Age();
            }
            // The direct part uses the sample before input gain, limiter and clipper. The wet path
            // adds no delay, so both parts of the sum belong to the same frame.
            for (uint32_t ch = 0; ch < N; ++ch)
                out[ch] = s[ch] * f.output + x[ch] * f.direct;
        }
        if constexpr (kMoving)
            r.Step();
    }
    clipHold.Publish();
    // Only the second pass stores the ramps. Storing them after the first would start the second
    // from the end of the cycle, and its values would no longer match the gains already computed.
    // The filter's coefficients moved on in the first pass alone, the only one that uses them.
    _ramps = r;
}


// The member templates are defined in this source file, so other units can link only the sample
// types instantiated here.
template class LimitterElement<float>;
template class LimitterElement<double>;

}  // namespace audioprocessor
