/*
 * Multiplies every frame by the product of two gains: a gate gain that heads for 1 or 0, and an
 * output gain. Control threads change the gate settings through _SetGateValue, which replaces
 * _pars once the control has accepted the new set, while the output gain travels through an atomic
 * target and a change counter. In a cycle, _ProvideOutputBlockForSource pulls the source, picks up
 * a counted gain change and runs _Process for one or two channels. _Process asks the control about
 * each frame, moves both gains towards their targets and keeps the glide state in members, so that
 * a ramp continues across cycles.
 */
#include "audioprocessor/noise-gate-element.h"

#include <algorithm>
#include <cmath>

#include "levels/level_helpers.h"
#include "smoothing/exp_pull_factor.h"

namespace audioprocessor {

namespace noise_gate_detail {

// The rows must stand in the order of the Param enumeration, because Row() uses its values as
// indexes. The setters below do not clamp to these ranges.
inline const ParamRow kParamTable[8] = {
    {"Bypass", ParamKind::Enum, 0, 1, 0, 1.3f},
    {"Threshold", ParamKind::Float, -90, -10, 0, 8.7f},
    {"Delay", ParamKind::Float, 1, 10000, 1, 3.0f},
    {"Attack", ParamKind::Float, 0.001, 1000, 1, 3.5f},
    {"Release", ParamKind::Float, 0.01, 10000, 1, 3.5f},
    {"Gain", ParamKind::Float, -20, 20, 2, 5.0f},
    {"NG_ControlChain", ParamKind::Meter, -90, 0, 2, 2.5f},
    {"NG_CurrentGain", ParamKind::Meter, -90, 20, 2, 2.5f, 1},
};

// The construction values of the gate settings, which are also the factory defaults.
constexpr double kThresholdDb = -70.0, kHoldMs = 200.0, kAttackMs = 0.016927, kReleaseMs = 28.912;

}  // namespace noise_gate_detail

template <class T>
const ParamRow& NoiseGateElement<T>::Row(uint32_t index) {
    // There is no range check here: TableParameters compares the index with kNumParameters before
    // it asks for a row.
    return noise_gate_detail::kParamTable[index];
}

// The hold is a fiftieth of the rate, so 48000 Hz gives 960 frames. The pull factor and the step
// count come from the same time and rate and belong together: _Process ends a glide after _steps
// frames whatever distance is left.
template <class T>
NoiseGateElement<T>::NoiseGateElement(AArranger& arranger, std::string_view const& name, uint32_t numch,
                                      T pullmsecs)
    : Base(arranger, name, numch),
      _holdFrames(arranger.GetSampleRate() / 50),
      _pull(dsp::ExpPullFactor<T>(double(pullmsecs), arranger.GetSampleRate()).value),
      _steps(dsp::ExpPullFactor<T>(double(pullmsecs), arranger.GetSampleRate()).GlideSteps()) {
    using namespace noise_gate_detail;
    _pars = dsp::NoiseGateControlPars{arranger.GetSampleRate(), kThresholdDb, kHoldMs, kAttackMs, kReleaseMs};
    // A rate of 0 is refused: the control then keeps its own start-up settings.
    (void)_control.Setup(_pars);
}

// ---------------------------------------------------------------- parameter table

// ---------------------------------------------------------------- values

template <class T>
void NoiseGateElement<T>::SetDefaultParameterValues() {
    using namespace noise_gate_detail;
    SetBypass(false);
    SetNgThresholdDb(T(kThresholdDb));
    SetNgOffDelay(T(kHoldMs));
    // In the float element the rounded attack and release differ from the double construction
    // values, so the first call after construction does pass through Setup.
    SetNgPdAttack(T(kAttackMs));
    SetNgPdRelease(T(kReleaseMs));
    SetOutputGainDb(T(0));
}

template <class T>
bool NoiseGateElement<T>::_SetGateValue(double dsp::NoiseGateControlPars::*field, T value) {
    // The member pointer selects the one field to change. The lock is held from the comparison to
    // the commit, so two threads that set different fields cannot overwrite each other's change.
    const double v = double(value);
    std::lock_guard<std::mutex> lock(_lock);
    // NaN equals nothing, so it goes on to Setup and is refused there.
    if (_pars.*field == v)
        return true;
    // The control takes the settings as a whole, so the change is tried on a copy and a refusal
    // leaves _pars as it was.
    dsp::NoiseGateControlPars next = _pars;
    next.*field = v;
    if (!_control.Setup(next))
        return false;
    _pars = next;
    return true;
}

template <class T>
bool NoiseGateElement<T>::SetNgThresholdDb(T db) {
    return _SetGateValue(&dsp::NoiseGateControlPars::gateThresholdDB, db);
}

template <class T>
bool NoiseGateElement<T>::SetNgOffDelay(T ms) {
    return _SetGateValue(&dsp::NoiseGateControlPars::gateMuteDelayMs, ms);
}

template <class T>
bool NoiseGateElement<T>::SetNgPdAttack(T ms) {
    return _SetGateValue(&dsp::NoiseGateControlPars::attackMs, ms);
}

template <class T>
bool NoiseGateElement<T>::SetNgPdRelease(T ms) {
    return _SetGateValue(&dsp::NoiseGateControlPars::releaseMs, ms);
}

template <class T>
bool NoiseGateElement<T>::SetOutputGainDb(T db) {
    // An infinite or NaN gain would make every later sample infinite or NaN.
    if (!std::isfinite(db))
        return false;
    const T g = dsp::DbToValue(db);
    std::lock_guard<std::mutex> lock(_lock);
    // The comparison is made on the linear value; setting the same gain again counts no change and
    // starts no glide.
    if (g != _outTarget.load(std::memory_order_relaxed)) {
        _outTarget.store(g, std::memory_order_relaxed);
        // The target is stored before the count is released, so a cycle that acquires the new
        // count also sees this target or a later one.
        _outChanges.fetch_add(1, std::memory_order_release);
    }
    return true;
}

template <class T>
bool NoiseGateElement<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    if (index != kBypass)
        return false;
    value = _bypass.load(std::memory_order_relaxed) ? 1 : 0;
    return true;
}

template <class T>
bool NoiseGateElement<T>::GetParameterValue(uint32_t index, T& value) const {
    // Asking with the index's own type lets the read-only meter rows through as well as the
    // settable ones.
    if (index == kBypass || !this->_CheckParameterIndexAndType(index, this->GetParameterType(index)))
        return false;
    // These three come from atomics or the held level and need no lock. They are kept as linear
    // values and converted on reading.
    switch (index) {
        case kGain: value = dsp::ValueToDb(_outTarget.load(std::memory_order_relaxed)); return true;
        case kControlChain: value = dsp::ValueToDb(_level.Read(_holdFrames)); return true;
        case kCurrentGain: value = dsp::ValueToDb(_applied.load(std::memory_order_relaxed)); return true;
        default: break;
    }
    // The gate settings are plain doubles that a setter may be replacing, so they are read under
    // its lock.
    std::lock_guard<std::mutex> lock(_lock);
    switch (index) {
        case kThreshold: value = T(_pars.gateThresholdDB); return true;
        case kDelay: value = T(_pars.gateMuteDelayMs); return true;
        case kAttack: value = T(_pars.attackMs); return true;
        case kRelease: value = T(_pars.releaseMs); return true;
        default: return false;
    }
}

template <class T>
bool NoiseGateElement<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    if (index != kBypass)
        return false;
    SetBypass(value != 0);
    return true;
}

template <class T>
bool NoiseGateElement<T>::SetParameterValue(uint32_t index, const T& value) {
    // The settable float type shuts out Bypass and the two meters.
    if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        return false;
    switch (index) {
        case kThreshold: return SetNgThresholdDb(value);
        case kDelay: return SetNgOffDelay(value);
        case kAttack: return SetNgPdAttack(value);
        case kRelease: return SetNgPdRelease(value);
        case kGain: return SetOutputGainDb(value);
        default: return false;
    }
}

template <class T>
uint32_t NoiseGateElement<T>::GetEnumParameterNumValues(uint32_t index) const {
    return index == kBypass ? 2 : AElementBase::GetEnumParameterNumValues(index);
}

template <class T>
std::string NoiseGateElement<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    if (index != kBypass)
        return AElementBase::EnumParameterToString(index, value);
    return value == 0 ? "NoiseGate" : "Bypass";
}

template <class T>
int32_t NoiseGateElement<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    if (index != kBypass)
        return AElementBase::EnumParameterToValue(index, name);
    // Any text other than "Bypass" gives 0, an unknown one included.
    return name == "Bypass" ? 1 : 0;
}

// ---------------------------------------------------------------- cycle

template <class T>
void NoiseGateElement<T>::_ProvideOutputBlockForSource() {
    this->_PullSourceBlock();
    const uint32_t changes = _outChanges.load(std::memory_order_acquire);
    // Several changes between two cycles collapse into one, with the latest target. If the gain
    // went away and came back in between, the count has moved but the value equals _pending[1],
    // and no glide starts.
    if (changes != _outTaken) {
        _outTaken = changes;
        const T g = _outTarget.load(std::memory_order_relaxed);
        if (g != _pending[1]) {
            _pending[1] = g;
            _changed = true;
        }
    }
    if (this->_inBlock.data == nullptr) {
        // No samples from the source in this cycle: the gate hears silence, read in place.
        std::fill(this->_outBegin, this->_outEnd, T(0));
        // Input and output are now the same memory. _Process writes a frame before it reads the
        // detector sample, which does no harm here because zero times the gain is still zero.
        this->_inBlock = AudioBlock<T>{this->_outBegin, T(1)};
    }
    if (this->_numChans == 2)
        _Process<2>();
    else if (this->_numChans == 1)
        _Process<1>();
    // The block goes out with gain 1 because _Process has already multiplied the source's pending
    // gain into the samples.
    this->_block = AudioBlock<T>{this->_outBegin, T(1)};
}

template <class T>
template <uint32_t N>
void NoiseGateElement<T>::_Process() {
    const T b = this->_inBlock.gain;
    const T k = _pull;
    const uint32_t steps = _steps;
    const bool bypass = _bypass.load(std::memory_order_relaxed);
    // Locals, so that the stores into the output area leave them in registers.
    T cur0 = _current[0], cur1 = _current[1];
    T act0 = _active[0], act1 = _active[1];
    T pend0 = _pending[0];
    const T pend1 = _pending[1];
    uint32_t left = _stepsLeft;
    bool changed = _changed, jump = _jump, open = _open;
    T applied = _applied.load(std::memory_order_relaxed);
    dsp::NoiseGateControl& control = _control;
    typename HeldMaximum<T>::Frames level(_level);
    const T* in = this->_inBlock.data;
    for (T* out = this->_outBegin; out < this->_outEnd; out += N, in += N) {
        // The gain is formed before the control hears this frame, so a decision made below first
        // shows in the next frame.
        const T g = cur0 * cur1;
        applied = g;
        T d;
        if constexpr (N == 1) {
            out[0] = g * (b * in[0]);
            d = in[0];
        } else {
            const T gb = g * b;
            out[0] = gb * in[0];
            out[1] = gb * in[1];
            // The louder as signed values: the pair (-0.5, 0.1) is heard as 0.1.
            d = std::max(in[0], in[1]);
        }
        // Which side of the threshold the detector lies changes seldom: the branches are
        // predicted.
        if (control.ProcessSample(double(dsp::FiniteOrZero(d))) || bypass) {
            // In the condition above the control stands before the bypass, so it hears every frame
            // even while bypassed; the other order would skip it and freeze its envelope and hold.
            if (!open) {
                // Opening jumps: no ramp, and a running output-gain glide ends with it.
                if (pend0 != T(1)) {
                    pend0 = T(1);
                    changed = jump = true;
                }
                open = true;
            }
        } else if (open) {
            if (pend0 != T(0)) {
                pend0 = T(0);
                changed = true;
            }
            open = false;
        }
        // This takes up both kinds of change: one of the gate in this frame, and one of the output
        // gain noted before the loop.
        if (changed) [[unlikely]] {
            act0 = pend0;
            act1 = pend1;
            changed = false;
            if (jump) {
                cur0 = act0;
                cur1 = act1;
                left = 0;
                jump = false;
            } else {
                // A glide restarts with the full step count from wherever the gains stand, so a
                // change in the middle of a ramp makes no jump.
                left = steps;
            }
        }
        if (left > 0) {
            // Each step covers the share k of the remaining distance, which alone would not
            // arrive, so the last step sets the targets exactly. With k = 0.5 and 3 steps, closing
            // from 1 gives 0.5, 0.25, 0.
            if (--left == 0) {
                cur0 = act0;
                cur1 = act1;
            } else {
                cur0 = cur0 + (act0 - cur0) * k;
                cur1 = cur1 + (act1 - cur1) * k;
            }
        }
        level.Update(T(control.GetEnvelope()));
    }
    level.Publish();
    _applied.store(applied, std::memory_order_relaxed);
    // _pending[1] is not written back, because the loop only reads it.
    _current[0] = cur0;
    _current[1] = cur1;
    _active[0] = act0;
    _active[1] = act1;
    _pending[0] = pend0;
    _stepsLeft = left;
    _changed = changed;
    _jump = jump;
    _open = open;
}

// The member definitions live in this file, so these two forms are the ones other files can link
// to; the header declares them extern.
template class NoiseGateElement<float>;
template class NoiseGateElement<double>;

}  // namespace audioprocessor
