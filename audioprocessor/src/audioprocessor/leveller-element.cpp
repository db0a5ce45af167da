/*
 * Evens out the loudness of a signal by multiplying each frame with a smoothed gain made of a slow
 * and a fast part. Control calls clamp a setting under a lock and publish a complete record of
 * derived values; the audio cycle takes the newest record without that lock, so both sides share
 * just that record and some atomics. A cycle pulls its source, cuts the frames at the loudness
 * meter's block ends, works out pause state, level and both gains per frame, and writes through a
 * 400 ms delay, so that the gain reacts before the sound is heard. A long silence brings the gain
 * back to unity and restarts the measurement. CompleteSetup must have divided the buffer before
 * the first cycle runs.
 */
#include "audioprocessor/leveller-element.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/level-tables.h"
#include "dynamics/time_constants.h"
#include "levels/level_helpers.h"

namespace audioprocessor {

namespace leveller_detail {

// Indexed directly by parameter number, so the row order must follow the index constants. The
// third and fourth columns are the limits the setters clamp to: a TargetLevel request of 6 is
// stored as 0. Tolerances and the pause and return thresholds are dB relative to the target, not
// absolute levels.
inline const ParamRow kParamTable[22] = {
    {"Bypass", ParamKind::Enum, 0, 1, 0, 1.2f},
    {"LevellerMode", ParamKind::Enum, 0, 4, 0, 1.6f},
    {"TargetLevel", ParamKind::Float, -50, 0, 1, 4.0f},
    {"LowerTolerance", ParamKind::Float, -9, 0, 1, 3.0f},
    {"UpperTolerance", ParamKind::Float, 0, 9, 1, 3.0f},
    {"PauseThreshold", ParamKind::Float, -70, 0, 2, 4.5f},
    {"Ret0dBThreshold", ParamKind::Float, -90, -20, 2, 5.5f},
    {"MaxAmplification", ParamKind::Float, 0, 30, 0, 3.0f},
    {"MinAttenuation", ParamKind::Float, -30, 0, 0, 3.0f},
    {"EnvelopeRaising", ParamKind::Float, 0.1, 100, 3, 5.0f},
    {"EnvelopeFalling", ParamKind::Float, 0.1, 100, 3, 5.0f},
    {"PauseDetTime", ParamKind::Float, 100, 5000, 4, 3.7f},
    {"Ret0dBTimeout", ParamKind::Float, 10, 100000, 4, 3.7f},
    {"ILoudnessWindow", ParamKind::Float, 5, 100, 4, 2.6f},
    {"FastTolerance", ParamKind::Float, 1, 6, 5, 3.0f},
    {"FastRaising", ParamKind::Float, 30, 3000, 5, 3.5f},
    {"FastFalling", ParamKind::Float, 30, 10000, 5, 3.5f},
    {"LookAhead", ParamKind::Enum, 0, 1, 0, 1.3f},
    {"ControlChainValue", ParamKind::Meter, -80, 20, 6, 5.0f, 1},
    {"ControlPauseValue", ParamKind::Meter, -80, 20, 6, 5.0f, 6},
    {"SlowLevellerGain", ParamKind::Meter, -30, 30, 7, 5.0f},
    {"FastLevellerGain", ParamKind::Meter, -15, 15, 7, 5.0f, 7},
};

// Indexed by mode value and searched by text, so the order must match the mode enumeration.
inline const char* const kModeNames[] = {"Peak meter", "True peak meter", "M-Loudness",
                                         "S-Loudness", "I-Loudness", "RMS meter"};

// The loudness meter keeps 100 s of history (the window's top) from construction on, so that a
// window change on the audio thread allocates nothing; integrated loudness gated on read.
constexpr unsigned kMeterHistorySeconds = 100;
// Given to the meter's constructor and again to each Setup call, so both ask for the same
// components.
constexpr unsigned kMeterComponents = BS1770::AudioLoudnessMeter::kIntegrated | BS1770::AudioLoudnessMeter::kGatedOnRead;
// The share of a jump the gain ramp leaves when it lands.
constexpr double kRampRemaining = 1.1920928955078125e-06;
// A momentary loudness below this (LUFS) asks the fast leveller for no correction.
constexpr double kFastFloorLufs = -60.0;
// Measured levels below this (dB) read as 0.
constexpr double kLevelFloorDb = -120.0;

}  // namespace leveller_detail

template <class T>
const ParamRow& LevellerElement<T>::Row(uint32_t index) {
    // No range check here: the index must be a valid constant or have been compared with
    // kNumParameters first.
    return leveller_detail::kParamTable[index];
}

// The frame counts follow from the rate: at 48 kHz the hold is 960 frames (20 ms), the fast
// leveller's interval 4800 (100 ms) and the delay 19200 (400 ms). The ramp factor comes from
// pullmsecs, and the ramp length is the number of steps after which no more than kRampRemaining of
// a jump is left.
template <class T>
LevellerElement<T>::LevellerElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs)
    : Base(arranger, name, numch),
      _rate(arranger.GetSampleRate()),
      _holdFrames(_rate / 50),
      _fastInterval(_rate / 10),
      _delayFrames(4 * (_rate / 10)),
      _rampFactor(T(dsp::SampleStepFactorByTimeConst(double(pullmsecs), _rate))),
      _rampLength(uint32_t(std::min<int64_t>(dsp::NumExponentialSampleSteps(double(_rampFactor), leveller_detail::kRampRemaining),
                                             int64_t(UINT32_MAX)))),
      _exp(GainExpTable()),
      _meter(leveller_detail::kMeterHistorySeconds, leveller_detail::kMeterComponents) {
    _truePeak.Reset(numch, _rate);
    std::lock_guard<std::mutex> lock(_lock);
    // The order matters from here: publishing fills the slot, taking it fills _live, and the
    // detector factors, the meter view (by mode) and the envelope's start (by its frame count) all
    // read _live.
    _Publish();
    _slot.TakeIfNew(_liveTaken, _live);
    _run.envelope.SetFactors(_live.envelope);
    _run.pause.SetFactors(_live.pause);
    _SetupMeterWindow(unsigned(_settings.window));
    _InitialiseEnvelope(_run.envelope);
}

template <class T>
bool LevellerElement<T>::CompleteSetup() {
    // The base keeps one buffer pointer per sample type; the choice is made at compile time, so
    // the pointer types always agree.
    T* memory;
    if constexpr (std::is_same_v<T, float>)
        memory = this->_buffer32;
    else
        memory = this->_buffer64;
    if (memory == nullptr)
        return true;  // the check reports it
    const size_t numch = this->_numChans;
    _outBegin = memory;
    // One allocation serves two areas, the output block and then the delay line. With 1024 frames
    // per cycle, stereo at 48 kHz, that is 2048 samples followed by 38400, so the buffer must hold
    // at least 40448.
    _outEnd = _outBegin + size_t(this->GetArranger().GetCycleFrames()) * numch;
    _delayBegin = _outEnd;
    _delayEnd = _delayBegin + size_t(_delayFrames) * numch;
    // With the delay on, the first 400 ms played are these zeros.
    std::fill(_delayBegin, _delayEnd, T(0));
    _delayPos = _delayBegin;
    return true;
}

template <class T>
bool LevellerElement<T>::CheckElementSetup() {
    // The channel limit protects the fixed array in which _Process keeps a frame. The pointers are
    // set by CompleteSetup, so a missing buffer shows up here as null pointers.
    return Base::CheckElementSetup() && this->_numChans <= kMaxChannels && _outBegin != nullptr &&
           _outEnd != nullptr && _delayBegin != nullptr && _delayEnd != nullptr && _delayPos != nullptr;
}

template <class T>
void LevellerElement<T>::SetDefaultParameterValues() {
    SetBypass(false);
    SetDelayOn(true);
    SetLevellerMode(int32_t(LevellerMode::SLoudness));
    SetLevellerTargetDbfs(T(-15));
    SetLevellerLowerToleranceDb(T(-1));
    SetLevellerUpperToleranceDb(T(3));
    // The pause threshold goes before the return threshold, which is capped by it: if the pause
    // threshold still stood at -60, a return threshold of -32 set first would be stored as -60.
    SetLevellerPauseThresholdDb(T(-20));
    SetLevellerRevert0dbThresholdDb(T(-32));
    SetLevellerMaxAmplificationDb(T(20));
    SetLevellerMinAttenuationDb(T(-24));
    SetLevellerEnvelopeRaisingTime(T(20));
    SetLevellerEnvelopeFallingTime(T(16));
    SetLevellerPauseDynamicTime(T(999));
    SetLevellerRevert0dbTimeout(T(250));
    SetLevellerILoudnessWindow(T(10));
    SetFastLevellerToleranceDb(T(2));
    SetFastLevellerRaisingTime(T(300));
    SetFastLevellerFallingTime(T(150));
}

// ---- control side

template <class T>
void LevellerElement<T>::_Publish() {
    // The caller holds _lock, since the settings are read and the slot written as one step. The
    // whole record is rebuilt for any change, so the audio side never sees a mix of old and new
    // values.
    const Settings& s = _settings;
    Live live{};
    // Decibels become linear factors here so that the frame loop can compare without logarithms.
    // With the defaults (target -15) the band runs from -16 dB (0.158) to -12 dB (0.251), the gain
    // freezes below -35 dB, and the return to unity counts below -47 dB.
    live.lower = dsp::DbToValue(s.target + s.lowerTol);
    live.upper = dsp::DbToValue(s.target + s.upperTol);
    live.freeze = dsp::DbToValue(s.target + s.pauseThr);
    live.ret0 = dsp::DbToValue(s.target + s.ret0Thr);
    live.minGain = dsp::DbToValue(s.minAtt);
    live.maxGain = dsp::DbToValue(s.maxAmp);
    // The fast leveller steps 10 times a second.
    live.fastRaise = T(dsp::SampleStepFactorByTimeConst(double(s.fastRaising), 10));
    // The second argument is the rate of the steps, 10 per second, not the sample rate; it has to
    // agree with _fastInterval.
    live.fastFall = T(dsp::SampleStepFactorByTimeConst(double(s.fastFalling), 10));
    live.fastTol = s.fastTol;
    // Time constants of a third of the given times.
    live.envelope = dsp::PeakDetector::ComputeFactors(double(s.envRaising) * 333.3333, double(s.envFalling) * 333.3333,
                                                      _rate);
    // The default of 999 ms gives a time constant of 333 ms, used for both directions.
    const double pauseMs = double(s.pauseTime) * 0.3333333333333333;
    live.pause = dsp::PeakDetector::ComputeFactors(pauseMs, pauseMs, _rate);
    // Whole seconds, cut before multiplying: EnvelopeRaising 20 gives 21 s, or 1008000 frames at
    // 48 kHz, and 0.1 still gives one second.
    live.envelopeInitFrames = uint64_t(1.0 + double(s.envRaising)) * _rate;
    // 250 ms at 48 kHz is 12000 frames.
    live.timeoutFrames = uint32_t(T(_rate) * s.ret0Timeout / T(1000));
    // Lets the cycle tell a new timeout from any other change, since every change arrives as the
    // same kind of record.
    live.timeoutGeneration = _timeoutGeneration;
    live.mode = s.mode;
    live.bypass = s.bypass;
    live.delayOn = s.delayOn;
    _slot.Publish(live);
}

// Shared path of the settings that depend on no other. NaN and infinities are refused with false,
// while a finite value out of range is clamped and still reported as true.
template <class T>
bool LevellerElement<T>::_Store(T Settings::*field, uint32_t index, T value) {
    if (!std::isfinite(value))
        return false;
    const T clamped = ClampToRow(Row(index), value);
    std::lock_guard<std::mutex> lock(_lock);
    // An unchanged value publishes nothing, which spares the audio side taking a record and
    // reading the meter again.
    if (_settings.*field == clamped)
        return true;
    _settings.*field = clamped;
    _Publish();
    return true;
}

template <class T>
void LevellerElement<T>::SetBypass(bool bypass) {
    std::lock_guard<std::mutex> lock(_lock);
    _settings.bypass = bypass;
    _Publish();
}

template <class T>
void LevellerElement<T>::SetDelayOn(bool on) {
    std::lock_guard<std::mutex> lock(_lock);
    _settings.delayOn = on;
    _Publish();
}

template <class T>
void LevellerElement<T>::SetLevellerMode(int32_t mode) {
    // The unsigned comparison also catches negative numbers: -1 becomes a huge value and, like
    // anything above ILoudness, is taken as ILoudness.
    const int32_t taken = uint32_t(mode) <= uint32_t(LevellerMode::ILoudness) ? mode : int32_t(LevellerMode::ILoudness);
    std::lock_guard<std::mutex> lock(_lock);
    _settings.mode = taken;
    _Publish();
}

template <class T>
bool LevellerElement<T>::SetLevellerTargetDbfs(T dbfs) {
    return _Store(&Settings::target, kTargetLevel, dbfs);
}

template <class T>
bool LevellerElement<T>::SetLevellerLowerToleranceDb(T db) {
    return _Store(&Settings::lowerTol, kLowerTolerance, db);
}

template <class T>
bool LevellerElement<T>::SetLevellerUpperToleranceDb(T db) {
    return _Store(&Settings::upperTol, kUpperTolerance, db);
}

template <class T>
bool LevellerElement<T>::SetLevellerPauseThresholdDb(T db) {
    if (!std::isfinite(db))
        return false;
    T v = ClampToRow(Row(kPauseThreshold), db);
    std::lock_guard<std::mutex> lock(_lock);
    // Keeps the pause threshold at or above the return threshold, which the frame loop relies on
    // for its middle zone where the gain is held. With a lower tolerance of -1 and a return
    // threshold of -32, a request of 0 gives -1 and one of -40 gives -32.
    v = std::max(std::min(v, _settings.lowerTol), _settings.ret0Thr);
    if (v != _settings.pauseThr) {
        _settings.pauseThr = v;
        _Publish();
    }
    return true;
}

template <class T>
bool LevellerElement<T>::SetLevellerRevert0dbThresholdDb(T db) {
    if (!std::isfinite(db))
        return false;
    T v = ClampToRow(Row(kRet0dBThreshold), db);
    std::lock_guard<std::mutex> lock(_lock);
    // The other half of the same rule: a return threshold above the pause threshold is lowered to
    // it, and the pause threshold itself does not move.
    v = std::min(v, _settings.pauseThr);
    if (v != _settings.ret0Thr) {
        _settings.ret0Thr = v;
        _Publish();
    }
    return true;
}

template <class T>
bool LevellerElement<T>::SetLevellerMaxAmplificationDb(T db) {
    return _Store(&Settings::maxAmp, kMaxAmplification, db);
}

template <class T>
bool LevellerElement<T>::SetLevellerMinAttenuationDb(T db) {
    return _Store(&Settings::minAtt, kMinAttenuation, db);
}

template <class T>
bool LevellerElement<T>::SetLevellerEnvelopeRaisingTime(T seconds) {
    return _Store(&Settings::envRaising, kEnvelopeRaising, seconds);
}

template <class T>
bool LevellerElement<T>::SetLevellerEnvelopeFallingTime(T seconds) {
    return _Store(&Settings::envFalling, kEnvelopeFalling, seconds);
}

template <class T>
bool LevellerElement<T>::SetLevellerPauseDynamicTime(T ms) {
    return _Store(&Settings::pauseTime, kPauseDetTime, ms);
}

template <class T>
bool LevellerElement<T>::SetLevellerRevert0dbTimeout(T ms) {
    if (!std::isfinite(ms))
        return false;
    const T v = ClampToRow(Row(kRet0dBTimeout), ms);
    std::lock_guard<std::mutex> lock(_lock);
    if (v != _settings.ret0Timeout) {
        _settings.ret0Timeout = v;
        ++_timeoutGeneration;  // the cycle restarts its count when it takes the record
        _Publish();
    }
    return true;
}

template <class T>
bool LevellerElement<T>::SetLevellerILoudnessWindow(T seconds) {
    if (!std::isfinite(seconds))
        return false;
    const T v = ClampToRow(Row(kILoudnessWindow), seconds);
    std::lock_guard<std::mutex> lock(_lock);
    if (v != _settings.window) {
        _settings.window = v;
        // The window bypasses the published record because it needs the meter set up anew, which
        // the cycle does. The seconds are stored before the flag, so a cycle that sees the flag
        // also sees them. The meter gets whole seconds: 10.7 is kept in the settings but measured
        // as 10.
        _windowSeconds.store(unsigned(v), std::memory_order_relaxed);
        _windowChanged.store(true, std::memory_order_seq_cst);
    }
    return true;
}

template <class T>
bool LevellerElement<T>::SetFastLevellerToleranceDb(T db) {
    if (!std::isfinite(db))
        return false;
    std::lock_guard<std::mutex> lock(_lock);
    _settings.fastTol = ClampToRow(Row(kFastTolerance), db);
    _Publish();
    return true;
}

template <class T>
bool LevellerElement<T>::SetFastLevellerRaisingTime(T ms) {
    if (!std::isfinite(ms))
        return false;
    std::lock_guard<std::mutex> lock(_lock);
    _settings.fastRaising = ClampToRow(Row(kFastRaising), ms);
    _Publish();
    return true;
}

template <class T>
bool LevellerElement<T>::SetFastLevellerFallingTime(T ms) {
    if (!std::isfinite(ms))
        return false;
    std::lock_guard<std::mutex> lock(_lock);
    _settings.fastFalling = ClampToRow(Row(kFastFalling), ms);
    _Publish();
    return true;
}

// ---- parameter access

template <class T>
bool LevellerElement<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    // This overload serves the integer parameters (bypass, mode, look-ahead); the one for T serves
    // the float settings and the meters. An index of the wrong kind returns false and leaves value
    // untouched.
    std::lock_guard<std::mutex> lock(_lock);
    switch (index) {
        case kBypass: value = _settings.bypass ? 1 : 0; return true;
        case kMode: value = _settings.mode; return true;
        case kLookAhead: value = _settings.delayOn ? 1 : 0; return true;
        default: return false;
    }
}

template <class T>
bool LevellerElement<T>::GetParameterValue(uint32_t index, T& value) const {
    // The range test comes first because Row would otherwise read past the table.
    if (index >= kNumParameters || Row(index).kind == ParamKind::Enum)
        return false;
    std::lock_guard<std::mutex> lock(_lock);
    const Settings& s = _settings;
    switch (index) {
        case kTargetLevel: value = s.target; return true;
        case kLowerTolerance: value = s.lowerTol; return true;
        case kUpperTolerance: value = s.upperTol; return true;
        case kPauseThreshold: value = s.pauseThr; return true;
        case kRet0dBThreshold: value = s.ret0Thr; return true;
        case kMaxAmplification: value = s.maxAmp; return true;
        case kMinAttenuation: value = s.minAtt; return true;
        case kEnvelopeRaising: value = s.envRaising; return true;
        case kEnvelopeFalling: value = s.envFalling; return true;
        case kPauseDetTime: value = s.pauseTime; return true;
        case kRet0dBTimeout: value = s.ret0Timeout; return true;
        case kILoudnessWindow: value = s.window; return true;
        case kFastTolerance: value = s.fastTol; return true;
        case kFastRaising: value = s.fastRaising; return true;
        case kFastFalling: value = s.fastFalling; return true;
        case kControlChainValue:
            // Shown relative to the target: a measured level of -18 dB with a target of -15 reads
            // as -3. The atomics hold the last frame of the latest finished cycle.
            value = dsp::ValueToDb(_levelOut.load(std::memory_order_relaxed)) - s.target;
            return true;
        case kControlPauseValue:
            value = dsp::ValueToDb(_pauseOut.load(std::memory_order_relaxed)) - s.target;
            return true;
        case kSlowLevellerGain:
            // In bypass the leveller keeps working out its gain, but the display shows 0 dB, the
            // gain really applied.
            value = s.bypass ? T(0) : dsp::ValueToDb(_slowOut.load(std::memory_order_relaxed));
            return true;
        case kFastLevellerGain: {
            // Read before bypass is considered, so the hold is polled in the same way in both
            // states.
            const T held = _hold.Read(_holdFrames);
            value = s.bypass ? T(0) : dsp::ValueToDb(held);
            return true;
        }
        default: return false;
    }
}

template <class T>
bool LevellerElement<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    switch (index) {
        case kBypass: SetBypass(value != 0); return true;
        case kMode: SetLevellerMode(value); return true;
        case kLookAhead: SetDelayOn(value != 0); return true;
        default: return false;
    }
}

// The result is that of the setter, so false means either a value that is not finite or an index
// without a settable T parameter, which includes the meters.
template <class T>
bool LevellerElement<T>::SetParameterValue(uint32_t index, const T& value) {
    switch (index) {
        case kTargetLevel: return SetLevellerTargetDbfs(value);
        case kLowerTolerance: return SetLevellerLowerToleranceDb(value);
        case kUpperTolerance: return SetLevellerUpperToleranceDb(value);
        case kPauseThreshold: return SetLevellerPauseThresholdDb(value);
        case kRet0dBThreshold: return SetLevellerRevert0dbThresholdDb(value);
        case kMaxAmplification: return SetLevellerMaxAmplificationDb(value);
        case kMinAttenuation: return SetLevellerMinAttenuationDb(value);
        case kEnvelopeRaising: return SetLevellerEnvelopeRaisingTime(value);
        case kEnvelopeFalling: return SetLevellerEnvelopeFallingTime(value);
        case kPauseDetTime: return SetLevellerPauseDynamicTime(value);
        case kRet0dBTimeout: return SetLevellerRevert0dbTimeout(value);
        case kILoudnessWindow: return SetLevellerILoudnessWindow(value);
        case kFastTolerance: return SetFastLevellerToleranceDb(value);
        case kFastRaising: return SetFastLevellerRaisingTime(value);
        case kFastFalling: return SetFastLevellerFallingTime(value);
        default: return false;
    }
}

template <class T>
uint32_t LevellerElement<T>::GetEnumParameterNumValues(uint32_t index) const {
    switch (index) {
        case kBypass:
        case kLookAhead: return 2;
        // One fewer than the names: "RMS meter" converts to and from text, but SetLevellerMode
        // takes its value as ILoudness.
        case kMode: return 5;
        default: return AElementBase::GetEnumParameterNumValues(index);
    }
}

template <class T>
std::string LevellerElement<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    switch (index) {
        case kBypass: return value != 0 ? "Bypass" : "Leveller";
        case kLookAhead: return value != 0 ? "400ms" : "Off";
        // The cast makes a negative value fail the test too, so the name table is not read out of
        // bounds.
        case kMode: return uint32_t(value) <= uint32_t(LevellerMode::RmsMeter) ? leveller_detail::kModeNames[value] : "";
        default: return AElementBase::EnumParameterToString(index, value);
    }
}

template <class T>
int32_t LevellerElement<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    // Exact, case-sensitive match. Unknown text yields 0, which is "Leveller", "Off" or "Peak
    // meter", so a caller can't tell a misspelling from those.
    switch (index) {
        case kBypass: return name == "Bypass" ? 1 : 0;
        case kLookAhead: return name == "400ms" ? 1 : 0;
        case kMode:
            for (int32_t v = 0; v <= int32_t(LevellerMode::RmsMeter); ++v)
                if (name == leveller_detail::kModeNames[v])
                    return v;
            return 0;
        default: return AElementBase::EnumParameterToValue(index, name);
    }
}

// ---- processing side

template <class T>
void LevellerElement<T>::_SetupMeterWindow(unsigned seconds) {
    // The same channel count and a history within the one reserved: no allocation.
    if (_meter.Setup(_rate, this->_numChans, 10, 10, leveller_detail::kMeterComponents, seconds, nullptr))
        _meter.Continue();
    // Runs in the constructor and at the end of an audio cycle. The view is read again afterwards
    // so that the next frames don't level on values from before the new setup.
    _meterWindow = seconds;
    _view = _ReadMeter(_live.mode);
}

template <class T>
void LevellerElement<T>::_InitialiseEnvelope(dsp::PeakDetector& envelope) const {
    // As n feedings of 1.0, in constant time, and then onto 1.0 itself: n (1 + EnvelopeRaising
    // seconds) is only about three of the envelope's time constants, which leaves it 0.4 dB
    // short, a step the first measured level would take at once.
    envelope.FollowConstantPure(1.0, _live.envelopeInitFrames);
    // The envelope smooths the wanted gain, not a level, so resting at 1.0 means unity gain.
    envelope.FollowConstantPure(1.0, std::numeric_limits<uint64_t>::max());
}

template <class T>
T LevellerElement<T>::_LevelFromDb(double db) const {
    // Dividing by kLnToDb turns dB into a natural exponent: -20 dB becomes -2.3026, and e to that
    // power is 0.1.
    return db < leveller_detail::kLevelFloorDb ? T(0) : T(_exp(db * (1.0 / kLnToDb)));
}

template <class T>
typename LevellerElement<T>::MeterView LevellerElement<T>::_ReadMeter(int32_t mode) const {
    // M and S are read in every mode because the fast leveller compares them; the mode selects
    // only the level for the slow one. Peak modes work out their level per frame, hence the
    // placeholder 0 marked as known.
    MeterView v;
    v.m = _meter.Loudness_M();
    v.s = _meter.Loudness_S();
    double db = 0;
    switch (LevellerMode(mode)) {
        case LevellerMode::MLoudness: db = v.m; break;
        case LevellerMode::SLoudness: db = v.s; break;
        case LevellerMode::ILoudness: db = _meter.Loudness_I_rel(); break;
        default: v.level = T(0); v.known = true; return v;
    }
    v.level = _LevelFromDb(db);
    // Kept apart from the level because a level of 0 could equally mean real silence, and the slow
    // leveller must not act on a loudness that doesn't exist yet.
    v.known = db > dsp::min_Db_value;
    return v;
}

template <class T>
void LevellerElement<T>::_FeedMeter(const T* frames, uint32_t count, T gain) {
    // Happens when the meter is cleared on the last frame of a segment: nothing is left to feed,
    // and the pointer may stand just past the input.
    if (count == 0)
        return;
    if (gain == T(1))
        _meter.Process(frames, count);
    else
        _meter.ProcessScaled(frames, count, double(gain) * double(gain), nullptr);
}

template <class T>
void LevellerElement<T>::_ProvideOutputBlockForSource() {
    // The source is pulled before settings are taken, so the graph behind it has run by then.
    this->_PullSourceBlock();
    const uint32_t generation = _live.timeoutGeneration;
    if (_slot.TakeIfNew(_liveTaken, _live)) {
        _run.envelope.SetFactors(_live.envelope);
        _run.pause.SetFactors(_live.pause);
        if (_live.timeoutGeneration != generation)
            _run.silentFrames = 0;
        // A new mode measures from its own meter value on.
        _view = _ReadMeter(_live.mode);
    }
    // The borrowed block carries a pending gain; it is not multiplied in here but per sample in
    // _Process and, for the meter, in _FeedMeter.
    const T* in = this->_inBlock.data;
    T gIn = this->_inBlock.gain;
    if (in == nullptr) {
        // No samples in this cycle: the element goes on with silence.
        std::fill(_outBegin, _outEnd, T(0));
        in = _outBegin;
        // Input and output are now the same memory. That works because _Process feeds a segment to
        // the meter and copies each frame before writing it, and a second feeding covers only
        // frames not yet written.
        gIn = T(1);
    }
    const uint32_t numch = this->_numChans;
    if (numch == 2)
        _Process<2>(in, gIn, numch);
    else if (numch == 1)
        _Process<1>(in, gIn, numch);
    else
        _Process<0>(in, gIn, numch);
    // Gain 1, since the input's pending gain is already in the samples.
    this->_block = AudioBlock<T>{this->_outBegin, T(1)};

    // Published once per cycle, for the control side to read without a lock.
    _levelOut.store(_run.level, std::memory_order_relaxed);
    _pauseOut.store(_run.pauseLevel, std::memory_order_relaxed);
    _slowOut.store(_run.slowGain, std::memory_order_relaxed);
    _hold.SetFramesDone(_frames);
    bool changed = true;
    // The flag is cleared before the seconds are read: a change arriving in between sets it again,
    // and the next cycle repeats the setup rather than missing it. Doing this after _Process keeps
    // the meter's blocks undisturbed within a cycle.
    if (_windowChanged.compare_exchange_strong(changed, false, std::memory_order_seq_cst))
        _SetupMeterWindow(_windowSeconds.load(std::memory_order_relaxed));
}

template <class T>
template <uint32_t N>
void LevellerElement<T>::_Process(const T* in, T gIn, uint32_t numch) {
    // For N of 1 or 2 the channel count is a compile-time constant in the inner loops; 0 means it
    // is taken from numch.
    const uint32_t nch = N != 0 ? N : numch;
    // Locals: the stores into the output area would otherwise make the loop read them anew.
    const Live live = _live;
    const T rampFactor = _rampFactor;
    const uint32_t rampLength = _rampLength;
    const uint32_t fastInterval = _fastInterval;
    const int32_t mode = live.mode;
    const T fastLow = dsp::DbToValue(T(-15)), fastHigh = dsp::DbToValue(T(15));
    const T* delayBegin = _delayBegin;
    const T* delayEnd = _delayEnd;
    T* delay = _delayPos;
    T* out = _outBegin;
    // Worked on as a copy and written back after the last segment.
    Running r = _run;
    const uint32_t frames = this->GetArranger().GetCycleFrames();
    // The slow gain a measured level asks for.
    auto wantedFor = [&live](T level) {
        // A level outside the band is moved to the nearer edge, not to the target. With an upper
        // edge of -12 dB, a level of -6 dB asks for -6 dB; with a lower edge of -16 dB, one of -30
        // dB asks for +14 dB. Inside the band the answer is 1.
        if (level > live.upper)
            return std::max(live.minGain, live.upper / level);
        // The floor of 1e-11 avoids dividing by zero: total silence simply asks for maxGain.
        if (level < live.lower)
            return std::min(live.maxGain, live.lower / std::max(level, T(1e-11)));
        return T(1);
    };
    // Levels from the meter change only at its block ends: their wanted gains are worked out there.
    const bool perFrame = mode == int32_t(LevellerMode::PeakMeter) || mode == int32_t(LevellerMode::TruePeakMeter);
    uint32_t done = 0;
    while (done < frames) {
        // Frames up to the meter's next block end see its values from before that end, the one
        // that completes the block those after it.
        // (A meter that could not be set up has no block end: its values never change.)
        const uint32_t toEnd = _meter.FramesToBlockEnd() != 0 ? _meter.FramesToBlockEnd() : frames - done + 1;
        const uint32_t n = std::min(frames - done, toEnd);
        // With 100 frames left and 30 to the block end, the first segment has 30 frames and
        // completes the block, and the next takes the other 70. Where there is no block end, the
        // extra 1 keeps this false.
        const bool completes = n == toEnd;
        const T* seg = in + size_t(done) * nch;
        MeterView before = _view;
        // The whole segment is fed before its frames are worked through, which is why a clearing
        // in mid-segment has to feed the remaining frames again.
        _FeedMeter(seg, n, gIn);
        MeterView after = completes ? _ReadMeter(mode) : before;
        T wantedBefore = wantedFor(before.level), wantedAfter = wantedFor(after.level);
        for (uint32_t f = 0; f < n; ++f, seg += nch, out += nch) {
            const MeterView& view = f + 1 == n ? after : before;
            // 1. The frame and its peak.
            T x[kMaxChannels];
            T p = T(0);
            for (uint32_t c = 0; c < nch; ++c) {
                // From here on the pending gain is part of the sample; detectors, delay line and
                // output all use x.
                x[c] = seg[c] * gIn;
                p = std::max(p, std::fabs(x[c]));  // NaN never replaces
            }
            // An infinite sample would leave the pause envelope NaN for good (taken for silence
            // from then on): the frame counts as silent for the levelling instead.
            p = p <= std::numeric_limits<T>::max() ? p : T(0);
            // 2. The pause envelope, of the frame peak itself: through the detector's DC-blocking
            // high-pass it would follow only the peak's fluctuation, some 10 dB under the
            // programme, and take a quiet programme for a pause and a tone of steady peak for
            // silence.
            const double pause = r.pause.ProcessSamplePure(double(p));
            // 4. The fast leveller, 10 times a second.
            if (++r.fastCount >= fastInterval) {
                r.fastCount = 0;
                double d = 0, correction = 0;
                // A short-term loudness that does not exist yet (the first 3 s after a start or a
                // return to 0 dB) is no reference: no correction then.
                if (!(view.m < leveller_detail::kFastFloorLufs) && view.s > dsp::min_Db_value) {
                    // A momentary loudness of -14 against a short-term one of -18 gives d = 4 and
                    // a correction of -4 dB, a wanted gain of 0.631. The fast leveller thus pulls
                    // short bursts and dips toward the short-term loudness.
                    d = view.m - view.s;
                    correction = view.s - view.m;
                }
                const T wanted = dsp::DbToValue(T(correction));
                const T delta = wanted - r.fastGain;
                const double tol = double(live.fastTol);
                // The tolerance picks the speed, not whether to correct: inside it the gain still
                // moves toward the wanted value, at the falling speed. The raising speed applies
                // when the deviation exceeds the tolerance and the gain has yet to move further
                // against it.
                T factor = live.fastFall;
                if (d > tol)
                    factor = delta < T(0) ? live.fastRaise : live.fastFall;
                else if (d < -tol)
                    factor = delta > T(0) ? live.fastRaise : live.fastFall;
                // Each step covers a fraction of the remaining distance; the result stays within
                // -15 to +15 dB, the range of the meter row.
                r.fastGain = std::max(std::min(r.fastGain + delta * factor, fastHigh), fastLow);
                // The position counts from the start of processing; _frames still holds the total
                // before this cycle.
                _hold.Offer(r.fastGain, _frames + done + f);
            }
            // 6. The measured level.
            T level;
            if (mode == int32_t(LevellerMode::PeakMeter)) {
                level = p;
            } else if (mode == int32_t(LevellerMode::TruePeakMeter)) {
                // Cleared per frame, so that the slow leveller sees this frame's true peak rather
                // than one held from earlier.
                _truePeak.Clear();
                _truePeak.Process(x, 1);
                level = _LevelFromDb(_truePeak.TruePeakValue());
            } else {
                level = view.level;
            }
            // 7. The slow leveller.
            bool unity = false;
            // Three zones: at or above freeze the gain adapts, between ret0 and freeze it is held,
            // and below ret0 the silence is counted. With the defaults, a programme at -40 dB
            // keeps its gain, while one at -60 dB returns to unity after 250 ms.
            if (pause >= double(live.freeze)) {
                r.silentFrames = 0;
                // A loudness not measured yet is no level at all (read as 0 it would ask for the
                // full amplification): the slow gain holds until one exists.
                if (perFrame || view.known) {
                    // Picks the same side of the block end as view does; for peak modes the gain
                    // has to be worked out for this frame.
                    const T wantedSlow = perFrame ? wantedFor(level) : f + 1 == n ? wantedAfter : wantedBefore;
                    const T slow = T(r.envelope.ProcessSamplePure(double(wantedSlow)));
                    r.slowGain = std::max(std::min(slow, live.maxGain), live.minGain);
                }
            } else if (pause >= double(live.ret0)) {
                r.silentFrames = 0;
            } else if (r.silentFrames < live.timeoutFrames) {
                // True on exactly one frame per silence: the count then rests at the timeout, and
                // it takes a louder frame or a new timeout to reset it.
                unity = ++r.silentFrames == live.timeoutFrames;
            }
            if (r.afterReturn && pause >= double(live.ret0)) {
                // The programme is back after a return to 0 dB: its loudness from here on, the
                // frames after this one fed again into the cleared meter.
                r.afterReturn = false;
                _meter.ClearEverything();
                _FeedMeter(seg + nch, n - f - 1, gIn);
                // Both views are replaced, since the rest of the segment may use either, and after
                // also becomes the view of the next segment.
                before = after = _ReadMeter(mode);
                wantedBefore = wantedAfter = wantedFor(before.level);
            }
            if (unity) {
                // A long silence: unity gain, and the loudness measured from scratch (the frames
                // after this one fed again into the cleared meter).
                _InitialiseEnvelope(r.envelope);
                // The gains jump, but the output does not: the ramp below still carries r.gain to
                // the new target.
                r.slowGain = T(1);
                r.fastGain = T(1);
                _meter.ClearEverything();
                _FeedMeter(seg + nch, n - f - 1, gIn);
                before = after = _ReadMeter(mode);
                wantedBefore = wantedAfter = wantedFor(before.level);
                r.afterReturn = true;
                ++_returnsToUnity;
            }
            // 8. The gain target.
            const T w = live.bypass ? T(1) : r.slowGain * r.fastGain;
            // A new target restarts the ramp at full length from the current gain, so bypass and
            // resets also fade instead of clicking.
            if (w != r.gainTarget) {
                r.gainTarget = w;
                r.rampLeft = rampLength;
            }
            // 9. Output, through the delay line or beside it.
            if (live.delayOn) {
                for (uint32_t c = 0; c < nch; ++c) {
                    // The old sample is read before the new one takes its place. It is 400 ms old
                    // but gets the gain derived from the present input, which is the look-ahead.
                    out[c] = delay[c] * r.gain;
                    delay[c] = x[c];
                }
            } else {
                for (uint32_t c = 0; c < nch; ++c) {
                    // The delay line is filled even when unused, so switching the look-ahead on
                    // plays recent audio instead of stale samples.
                    delay[c] = x[c];
                    out[c] = x[c] * r.gain;
                }
            }
            delay += nch;
            // Equality is enough, because the line holds a whole number of frames.
            if (delay == delayEnd)
                delay = const_cast<T*>(delayBegin);
            // 10. The ramp.
            if (r.rampLeft != 0) {
                // An exponential approach never quite arrives, so the last step sets the target
                // exactly.
                if (--r.rampLeft == 0)
                    r.gain = r.gainTarget;
                else
                    r.gain += (r.gainTarget - r.gain) * rampFactor;
            }
            r.level = level;
            r.pauseLevel = T(pause);
        }
        _view = after;
        done += n;
    }
    _run = r;
    _delayPos = delay;
    // Advanced only after the loop, because the positions offered to the hold are relative to the
    // cycle's start.
    _frames += frames;
}

// The member definitions are in this source file, so the two supported sample types are
// instantiated here for other units to link to.
template class LevellerElement<float>;
template class LevellerElement<double>;

}  // namespace audioprocessor
