/*
 * Changes the stereo width of a signal: the difference of the filtered channels is added to the
 * left and subtracted from the right, beside a dry share, then balance and a bypass crossfade
 * follow. Setters leave targets and filter requests under _lock, and each cycle takes the targets
 * before its first frame. The cycle then runs one of three loops: _Process<true> while a ramp or
 * filter moves, _Process<false> at rest, or _Bypassed. Each loop also writes the output as
 * separate channels into _channelFrames, which _MeterLoudness reads afterwards, so it has to run
 * last.
 */
#include "audioprocessor/stereo-base-element.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "levels/level_helpers.h"
#include "text/text_conv.h"

namespace audioprocessor {

namespace stereo_base_detail {

// The order is that of the parameter indexes. Each filter takes five consecutive rows in the same
// order, which FilterOf and _ChangeFilter count on. The setters clamp to the ranges given here, so
// changing a range changes what they accept.
inline const ParamRow kParamTable[25] = {
    {"Bypass", ParamKind::Enum, 0, 1, 0, 1.5f},
    {"Effect", ParamKind::Float, -1, 1, 0, 5.0f},
    {"Skew", ParamKind::Float, -1, 1, 0, 3.5f},
    {"OutGain", ParamKind::Float, -20, 20, 1, 2.0f},
    {"WetDryRatio", ParamKind::Float, 0, 1, 1, 4.5f},
    {"StereoBalance", ParamKind::Float, -1, 1, 1, 3.5f},
    {"F1.Type", ParamKind::Enum, 0, 6, 2, 1.5f},
    {"F1.Freq", ParamKind::Float, 10, 16000, 2, 4.0f},
    {"F1.Amp", ParamKind::Float, -20, 20, 2, 3.0f},
    {"F1.Qual", ParamKind::Float, 0.1, 10, 2, 4.0f},
    {"F1.Shelf", ParamKind::Float, -60, 0, 2, 2.5f},
    {"F2.Type", ParamKind::Enum, 0, 6, 3, 1.5f},
    {"F2.Freq", ParamKind::Float, 10, 16000, 3, 4.0f},
    {"F2.Amp", ParamKind::Float, -20, 20, 3, 3.0f},
    {"F2.Qual", ParamKind::Float, 0.1, 10, 3, 4.0f},
    {"F2.Shelf", ParamKind::Float, -60, 0, 3, 2.5f},
    {"F3.Type", ParamKind::Enum, 0, 6, 4, 1.5f},
    {"F3.Freq", ParamKind::Float, 10, 16000, 4, 4.0f},
    {"F3.Amp", ParamKind::Float, -20, 20, 4, 3.0f},
    {"F3.Qual", ParamKind::Float, 0.1, 10, 4, 4.0f},
    {"F3.Shelf", ParamKind::Float, -60, 0, 4, 2.5f},
    {"Loudness.L", ParamKind::Meter, -70, 0, 5, 5.0f, 7},
    {"Loudness.R", ParamKind::Meter, -70, 0, 6, 5.0f, 7},
    {"Loudness.Delta", ParamKind::Meter, -20, 20, 5, 7.0f, 2},
    {"Correlation", ParamKind::Meter, -1, 1, 6, 7.0f, 1},
};

// The filter and its parameter of an index, when it is one of the filters' rows.
struct FilterIndex {
    // When this is false the other two fields are 0 and mean nothing, which is why IsType tests it
    // first.
    bool valid;
    uint32_t filter;
    uint32_t param;
    bool IsType() const { return valid && param == StereoBaseElement<float>::kType; }
};

inline FilterIndex FilterOf(uint32_t index) {
    using E = StereoBaseElement<float>;
    const uint32_t at = index - E::kFilter1;  // wraps below the first filter row
    if (index < E::kFilter1 || at >= E::kNumFilters * E::kFilterParams)
        return {false, 0, 0};
    // Index 13, F2.Amp, lies 7 rows past F1.Type at 6: 7 / 5 gives filter 1 and 7 % 5 gives its
    // row 2.
    return {true, at / E::kFilterParams, at % E::kFilterParams};
}

inline dsp::BiquadFilterType ClampedFilterType(int32_t type) {
    // A negative type turns into a very large unsigned number, so it ends at kMaxFilterType and
    // not at 0.
    const uint32_t t = uint32_t(type);
    return dsp::BiquadFilterType(std::min(t, StereoBaseElement<float>::kMaxFilterType));
}

// Whether the correlation cross / sqrt(power) can be beyond `held` by the sign rule (a negative
// value below it, one of 0 or more above it), mostly without dividing: where the signs do not
// decide, the squares compare, with room for the rounding of the value and of T.
inline bool CorrelationMayBeBeyond(double cross, double power, double held) {
    // With different signs the squares say nothing about the order, so the caller has to work out
    // the value.
    if ((cross < 0) != (held < 0))
        return true;
    // This is |cross| / sqrt(power) >= |held| with both sides squared. For cross 3, power 25 and
    // held 0.5 it compares 9 with 6.25 and answers true, as 0.6 is beyond 0.5. The small margin
    // errs towards true: a needless true costs one evaluation, a wrong false would lose an
    // extreme.
    return cross * cross >= held * held * power * (1.0 - 1e-6);
}

// Inlined: a call in the middle of the cycle's loop would move its states out of registers.
template <class T>
inline __attribute__((always_inline)) void StepCorrelation(dsp::AudioCorrelometer::Frames& meter,
                                                           typename HeldBySign<T>::Frames& hold, T left,
                                                           T right) {
    // The meter steps first, so that the test and the value below both include this frame. The
    // value is passed as a function, so its division need not be done for a frame that cannot
    // change the hold.
    meter.Step(double(left), double(right));
    hold.UpdateWhen(
        [&](T held) { return CorrelationMayBeBeyond(meter.Cross(), meter.Power(), double(held)); },
        [&] { return T(meter.Value()); });
}

}  // namespace stereo_base_detail

template <class T>
const ParamRow& StereoBaseElement<T>::Row(uint32_t index) {
    return stereo_base_detail::kParamTable[index];
}

// The targets stand in the order of the Ramp enumeration. The hold is 20 ms and the loudness block
// 100 ms, 960 and 4800 frames at 48000 Hz. The block is at least 1 frame, because with 0 the piece
// loop in _MeterLoudness would not advance. _channelFrames has room for one cycle of each channel,
// one after the other.
template <class T>
StereoBaseElement<T>::StereoBaseElement(AArranger& arranger, std::string_view const& name, T pullmsecs)
    : Base(arranger, name, 2),
      _holdFrames(arranger.GetSampleRate() / 50),
      _loudnessBlockFrames(std::max(arranger.GetSampleRate() / 10, 1u)),
      _pull(double(pullmsecs), arranger.GetSampleRate()),
      _targets{SharedTarget<T>(T(0)), SharedTarget<T>(T(0.75)), SharedTarget<T>(T(0)),
               SharedTarget<T>(T(0.5)), SharedTarget<T>(T(0)), SharedTarget<T>(dsp::DbToValue(T(3)))},
      // Construction values: Off, 1000 Hz, 0 dB, quality 1, shelf -20 dB; the pass-through set
      // they give applies at the first frame.
      _bricks{{_pull, BiquadParameters<T>{}, arranger.GetSampleRate(), BiquadResonance::BandPass},
              {_pull, BiquadParameters<T>{}, arranger.GetSampleRate(), BiquadResonance::BandPass},
              {_pull, BiquadParameters<T>{}, arranger.GetSampleRate(), BiquadResonance::BandPass}},
      _correlometer(arranger.GetSampleRate(), 2),
      _channelFrames(new T[size_t(arranger.GetCycleFrames()) * 2]()) {
    // The ramps start from the targets' own values, so nothing glides in the first cycle unless a
    // setter ran before it.
    for (uint32_t i = 0; i < kNumRamps; ++i)
        _ramps[i].Init(_pull, _targets[i].Get());
    _correlometer.Select(0, 1);
    // The integration time resets the gate: the gate comes second.
    _correlometer.SetIntegrationTime(200);
    _correlometer.SetGateThreshold(-70.0);
    // Each channel has a meter of its own, because the delta is formed from two separate readings.
    for (BS1770::AudioLoudnessMeter* m : {&_loudnessL, &_loudnessR}) {
        m->Setup(arranger.GetSampleRate(), 1, 10, 10, 5, m->GetMaxHistorySeconds(), nullptr);
        m->Continue();
    }
}

template <class T>
void StereoBaseElement<T>::SetDefaultParameterValues() {
    // These are not the construction values: the output gain, for example, starts at 3 dB and
    // becomes 0 dB here, so the call can start ramps.
    SetBypass(false);
    SetEffectLevel(T(0.7));
    SetEffectSkew(T(0));
    SetDryWetRatio(T(1));
    SetBalance(T(0));
    SetOutputGainDb(T(0));
    // All five values of a filter go in one request, so no mixture of old and new settings is
    // requested on the way.
    for (uint32_t n = 0; n < kNumFilters; ++n)
        SetBiquad(n, int32_t(dsp::BiquadFilterType::Off), T(1000), T(0), T(0.71), T(-20));
}

template <class T>
void StereoBaseElement<T>::SetBypass(bool bypass) {
    // Set compares and then stores, so the setters take turns under the lock.
    std::lock_guard<std::mutex> lock(_lock);
    // Bypass is the weight of the unprocessed signal, 1 for bypassed and 0 for processed. It
    // glides like the other targets, which makes switching a crossfade.
    _targets[kMix].Set(bypass ? T(1) : T(0));
}

template <class T>
bool StereoBaseElement<T>::_SetTarget(Ramp ramp, uint32_t index, T value) {
    // This has to come before the clamp, which would let NaN through and turn an infinity into the
    // end of the range.
    if (!std::isfinite(value))
        return false;
    // The clamp works in the parameter's own unit, so for the gain it precedes the conversion from
    // dB: 30 dB is stored as the linear value of 20 dB. A clamped or unchanged value still returns
    // true.
    value = ClampToRow(Row(index), value);
    std::lock_guard<std::mutex> lock(_lock);
    // The gain is compared in the linear value.
    _targets[ramp].Set(ramp == kGain ? dsp::DbToValue(value) : value);
    return true;
}

template <class T>
bool StereoBaseElement<T>::SetEffectLevel(T effect) {
    return _SetTarget(kEff, kEffect, effect);
}

template <class T>
bool StereoBaseElement<T>::SetEffectSkew(T skew) {
    return _SetTarget(kSkw, kSkew, skew);
}

template <class T>
bool StereoBaseElement<T>::SetDryWetRatio(T ratio) {
    // The value is the dry share, whatever the order of words in its name: at 1 the side signal
    // has no weight, at 0 the dry signal has none.
    return _SetTarget(kDry, kWetDryRatio, ratio);
}

template <class T>
bool StereoBaseElement<T>::SetBalance(T balance) {
    // The channels are scaled by 1 - balance and 1 + balance, so 0.5 gives 0.5 on the left and 1.5
    // on the right, and -1 silences the right.
    return _SetTarget(kBal, kBalance, balance);
}

template <class T>
bool StereoBaseElement<T>::SetOutputGainDb(T db) {
    return _SetTarget(kGain, kOutGain, db);
}

template <class T>
bool StereoBaseElement<T>::_ChangeFilter(uint32_t filter, BiquadParameters<T> p) {
    // The caller holds _lock, has checked the filter number and passes finite numbers and a
    // clamped type. Filter 1 starts at row 6 + 1 * 5 = 11, F2.Type.
    const uint32_t first = kFilter1 + filter * kFilterParams;
    p.freq = ClampToRow(Row(first + kFreq), p.freq);
    p.ampDb = ClampToRow(Row(first + kAmp), p.ampDb);
    p.qual = ClampToRow(Row(first + kQual), p.qual);
    p.shelfDb = ClampToRow(Row(first + kShelf), p.shelfDb);
    return _bricks[filter].Change(p, this->GetArranger().GetSampleRate());
}

template <class T>
template <class F>
bool StereoBaseElement<T>::_ChangeFilterField(uint32_t filter, F&& modify) {
    if (filter >= kNumFilters)
        return false;
    // Reading the settings, changing one and requesting the set form one step under the lock;
    // otherwise two threads that change different fields could undo each other.
    std::lock_guard<std::mutex> lock(_lock);
    BiquadParameters<T> p = _bricks[filter].Params();
    modify(p);
    // SetBiquad cannot be used here: it takes _lock itself, and std::mutex is not recursive.
    return _ChangeFilter(filter, p);
}

template <class T>
bool StereoBaseElement<T>::SetBiquad(uint32_t filter, int32_t type, T hz, T ampDb, T q, T shelfDb) {
    // Checked before anything is changed, because the clamp further down does not stop NaN.
    if (filter >= kNumFilters || !std::isfinite(hz) || !std::isfinite(ampDb) || !std::isfinite(q) ||
        !std::isfinite(shelfDb))
        return false;
    std::lock_guard<std::mutex> lock(_lock);
    return _ChangeFilter(
        filter, BiquadParameters<T>{stereo_base_detail::ClampedFilterType(type), hz, ampDb, q, shelfDb});
}

template <class T>
bool StereoBaseElement<T>::SetBiquadType(uint32_t filter, int32_t type) {
    const dsp::BiquadFilterType t = stereo_base_detail::ClampedFilterType(type);
    return _ChangeFilterField(filter, [t](BiquadParameters<T>& p) { p.type = t; });
}

template <class T>
bool StereoBaseElement<T>::SetBiquadFreq(uint32_t filter, T hz) {
    // The finite test comes first, so a refused value never reaches the filter.
    return std::isfinite(hz) && _ChangeFilterField(filter, [hz](BiquadParameters<T>& p) { p.freq = hz; });
}

template <class T>
bool StereoBaseElement<T>::SetBiquadAmpDb(uint32_t filter, T db) {
    return std::isfinite(db) && _ChangeFilterField(filter, [db](BiquadParameters<T>& p) { p.ampDb = db; });
}

template <class T>
bool StereoBaseElement<T>::SetBiquadQual(uint32_t filter, T q) {
    return std::isfinite(q) && _ChangeFilterField(filter, [q](BiquadParameters<T>& p) { p.qual = q; });
}

template <class T>
bool StereoBaseElement<T>::SetBiquadShelfDb(uint32_t filter, T db) {
    return std::isfinite(db) && _ChangeFilterField(filter, [db](BiquadParameters<T>& p) { p.shelfDb = db; });
}

template <class T>
bool StereoBaseElement<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    if (index == kBypass) {
        // This reads the target and not the ramp, so a new setting shows at once while the
        // crossfade is still running. The exact comparison holds because SetBypass stores nothing
        // but 0 and 1.
        value = _targets[kMix].Get() == T(1) ? 1 : 0;
        return true;
    }
    const stereo_base_detail::FilterIndex f = stereo_base_detail::FilterOf(index);
    if (!f.IsType())
        return false;
    std::lock_guard<std::mutex> lock(_lock);
    value = int32_t(_bricks[f.filter].Params().type);
    return true;
}

template <class T>
bool StereoBaseElement<T>::GetParameterValue(uint32_t index, T& value) const {
    // The meters are answered first, because the type check below admits settable floats and would
    // refuse their read-only type. The default case also catches indexes past the table.
    if (index >= kLoudnessL) {
        switch (index) {
            case kLoudnessL: value = _heldL.Read(_holdFrames); return true;
            case kLoudnessR: value = _heldR.Read(_holdFrames); return true;
            case kLoudnessDelta: value = _heldDelta.Read(_holdFrames); return true;
            case kCorrelation: value = _heldCorrelation.Read(_holdFrames); return true;
            default: return false;
        }
    }
    if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        return false;
    switch (index) {
        case kEffect: value = _targets[kEff].Get(); return true;
        case kSkew: value = _targets[kSkw].Get(); return true;
        case kOutGain: value = dsp::ValueToDb(_targets[kGain].Get()); return true;
        case kWetDryRatio: value = _targets[kDry].Get(); return true;
        case kBalance: value = _targets[kBal].Get(); return true;
        default: break;
    }
    // Settable floats outside the filters have returned by now, so the index is a filter's float
    // row and f.valid needs no test.
    const stereo_base_detail::FilterIndex f = stereo_base_detail::FilterOf(index);
    std::lock_guard<std::mutex> lock(_lock);
    // This refers to the brick's own settings, so the lock must last until the value is copied.
    const BiquadParameters<T>& p = _bricks[f.filter].Params();
    switch (f.param) {
        case kFreq: value = p.freq; return true;
        case kAmp: value = p.ampDb; return true;
        case kQual: value = p.qual; return true;
        case kShelf: value = p.shelfDb; return true;
        default: return false;
    }
}

template <class T>
bool StereoBaseElement<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    if (index == kBypass) {
        SetBypass(value != 0);
        return true;
    }
    const stereo_base_detail::FilterIndex f = stereo_base_detail::FilterOf(index);
    // A type out of range is not refused but clamped: 9 is set as kMaxFilterType.
    return f.IsType() && SetBiquadType(f.filter, value);
}

template <class T>
bool StereoBaseElement<T>::SetParameterValue(uint32_t index, const T& value) {
    if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        return false;
    switch (index) {
        case kEffect: return SetEffectLevel(value);
        case kSkew: return SetEffectSkew(value);
        case kOutGain: return SetOutputGainDb(value);
        case kWetDryRatio: return SetDryWetRatio(value);
        case kBalance: return SetBalance(value);
        default: break;
    }
    // As in the getter, what is left here is a float row of one of the filters.
    const stereo_base_detail::FilterIndex f = stereo_base_detail::FilterOf(index);
    switch (f.param) {
        case kFreq: return SetBiquadFreq(f.filter, value);
        case kAmp: return SetBiquadAmpDb(f.filter, value);
        case kQual: return SetBiquadQual(f.filter, value);
        case kShelf: return SetBiquadShelfDb(f.filter, value);
        default: return false;
    }
}

template <class T>
uint32_t StereoBaseElement<T>::GetEnumParameterNumValues(uint32_t index) const {
    if (index == kBypass)
        return 2;
    if (stereo_base_detail::FilterOf(index).IsType())
        return kMaxFilterType + 1;
    return AElementBase::GetEnumParameterNumValues(index);
}

template <class T>
std::string StereoBaseElement<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    if (index == kBypass)
        return value == 0 ? "SBProc" : "Bypass";
    // The value is not clamped here, so a type past the settable ones is looked up as it stands.
    if (stereo_base_detail::FilterOf(index).IsType())
        return text::UTF16_UTF8(dsp::BiquadFilterTypeEnumToName(dsp::BiquadFilterType(uint32_t(value))));
    return AElementBase::EnumParameterToString(index, value);
}

// A type name is given as it stands ("BND" is 8); setting it takes it as "REJ".
template <class T>
int32_t StereoBaseElement<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    if (index == kBypass)
        return name == "Bypass" ? 1 : 0;
    if (stereo_base_detail::FilterOf(index).IsType())
        return int32_t(dsp::BiquadFilterTypeNameToEnum(text::UTF8_UTF16(name)));
    return AElementBase::EnumParameterToValue(index, name);
}

template <class T>
void StereoBaseElement<T>::_ProvideOutputBlockForSource() {
    this->_PullSourceBlock();
    // The targets are taken before the test for movement, so a new one makes this very cycle run
    // the moving loop.
    for (uint32_t i = 0; i < kNumRamps; ++i)
        _targets[i].TakeInto(_ramps[i]);
    if (!_started) {
        // The group takes a request after a frame; the construction set (or settings made before
        // the first frame, which keep its jump) must already filter the first one.
        for (OneFilterBrick& b : _bricks)
            b.Group().AdvanceOneSample();
        _started = true;
    }
    // While nothing moves (most cycles) the ramped values and the coefficients are constants of
    // the loop: targets are taken at a cycle's start, and a coefficient set requested during a
    // still cycle at the next one's.
    bool moving = false;
    for (const dsp::SmoothedValue<T>& r : _ramps)
        moving |= r.remaining != 0;
    // A filter counts as moving during its coefficient glide and also while a request waits to be
    // taken up. The still loop never advances the groups, so without the second test a request
    // would stay waiting.
    for (OneFilterBrick& b : _bricks)
        moving |= b.Group().StepsLeft() != 0 || b.Group().ChangePending();
    const uint32_t frames = this->GetArranger().GetCycleFrames();
    // Movement is tested before bypass: a crossfade needs the per-frame mix even if it starts at
    // 1. At rest the mix is 0 or 1, and 1 leaves a plain copy.
    if (moving)
        _Process<true>(frames);
    else if (_ramps[kMix].current == T(1))
        _Bypassed(frames);
    else
        _Process<false>(frames);
    // This reads the channel copies the loop above has just written.
    _MeterLoudness(frames);
    this->_block = AudioBlock<T>{this->_outBegin, T(1)};
}

template <class T>
template <bool kMoving>
void StereoBaseElement<T>::_Process(uint32_t frames) {
    using Section = typename OneFilterBrick::Section;
    const T b = this->_inBlock.gain;
    const T* in = this->_inBlock.data;
    T* out = this->_outBegin;
    T* left = _channelFrames.get();
    // The right channel's copy starts straight after this cycle's left frames; _MeterLoudness
    // works out the same address.
    T* right = left + frames;
    // Locals, so that the stores into the output leave them in registers.
    Section sl[kNumFilters], sr[kNumFilters];
    dsp::_BiquadCoeffs<T> still[kNumFilters];
    const dsp::_BiquadCoeffs<T>* c[kNumFilters];
    for (uint32_t k = 0; k < kNumFilters; ++k) {
        sl[k] = _bricks[k].section[0];
        sr[k] = _bricks[k].section[1];
        still[k] = _bricks[k].Coeffs();
        // The moving loop must see the live coefficients, which AdvanceOneSample changes between
        // frames. The still loop reads local copies, which stores into the output cannot alter.
        c[k] = kMoving ? &_bricks[k].Coeffs() : &still[k];
    }
    dsp::SmoothedValue<T> r[kNumRamps];
    std::copy(std::begin(_ramps), std::end(_ramps), r);
    // Constants of the loop while nothing moves.
    T gainDry = r[kGain].current * r[kDry].current;
    // With gain 1, dry share 0.25 and effect level 0.8 this is 0.75 * 1 * 0.8 = 0.6. A skew of 0.5
    // then gives sideL = 0.3 and sideR = 0.9.
    T effect = (T(1) - r[kDry].current) * r[kGain].current * r[kEff].current;
    T sideL = (T(1) - r[kSkw].current) * effect, sideR = (T(1) + r[kSkw].current) * effect;
    T balL = T(1) - r[kBal].current, balR = T(1) + r[kBal].current;
    typename HeldBySign<T>::Frames correlation(_heldCorrelation);
    dsp::AudioCorrelometer::Frames correlometer(_correlometer);
    for (uint32_t i = 0; i < frames; ++i, in += 2, out += 2) {
        // The filters feed their states back, so one NaN or infinity let in here would stay in w1
        // and w2 and spoil all later output.
        const T lb = dsp::FiniteOrZero(b * in[0]), rb = dsp::FiniteOrZero(b * in[1]);
        T ol = lb, orr = rb;
        const T f = r[kMix].current;
        // The still loop runs with the mix at 0, so it always processes. In the moving loop a
        // frame at full bypass skips the filters, whose states and coefficient glides wait
        // meanwhile.
        if (!kMoving || f != T(1)) {
            T u = lb, v = rb;
            for (uint32_t k = 0; k < kNumFilters; ++k) {
                const dsp::_BiquadCoeffs<T>& q = *c[k];
                // Each filter keeps its last two intermediate values, w1 the newer, and both
                // channels share the coefficients. The output u is the input of the next filter,
                // so the three run in series. w2 must take the old w1 before w1 is overwritten.
                const T wu = u - q.a1 * sl[k].w1 - q.a2 * sl[k].w2;
                u = q.b0 * wu + q.b1 * sl[k].w1 + q.b2 * sl[k].w2;
                sl[k].w2 = sl[k].w1;
                sl[k].w1 = wu;
                const T wv = v - q.a1 * sr[k].w1 - q.a2 * sr[k].w2;
                v = q.b0 * wv + q.b1 * sr[k].w1 + q.b2 * sr[k].w2;
                sr[k].w2 = sr[k].w1;
                sr[k].w1 = wv;
                // The group advances after both channels are filtered, so left and right use the
                // same coefficients in a frame.
                if constexpr (kMoving)
                    _bricks[k].Group().AdvanceOneSample();
            }
            // Equal channels pass through the same filters and cancel here, so a mono signal gets
            // no effect.
            const T side = u - v;
            if constexpr (kMoving) {
                // The ramps have moved since the last frame, so the values worked out before the
                // loop are renewed for each one.
                gainDry = r[kGain].current * r[kDry].current;
                effect = (T(1) - r[kDry].current) * r[kGain].current * r[kEff].current;
                sideL = (T(1) - r[kSkw].current) * effect;
                sideR = (T(1) + r[kSkw].current) * effect;
                balL = T(1) - r[kBal].current;
                balR = T(1) + r[kBal].current;
            }
            // The side signal enters the two channels with opposite signs. With dry gain 0.25,
            // sideL 0.3, sideR 0.9, inputs 0.6 and 0.2, a side of 0.4 and no balance, the left
            // becomes 0.15 + 0.12 = 0.27 and the right 0.05 - 0.36 = -0.31.
            const T pl = (gainDry * lb + sideL * side) * balL;
            const T pr = (gainDry * rb - sideR * side) * balR;
            if (kMoving && f != T(0)) {
                // At f = 0.25 a quarter of the output is the unprocessed input and the rest is the
                // processed signal.
                ol = f * lb + (T(1) - f) * pl;
                orr = f * rb + (T(1) - f) * pr;
            } else {
                ol = pl;
                orr = pr;
            }
        }
        out[0] = ol;
        out[1] = orr;
        // The output is interleaved, while the loudness meters take one channel at a time, hence
        // the second copy.
        left[i] = ol;
        right[i] = orr;
        stereo_base_detail::StepCorrelation<T>(correlometer, correlation, ol, orr);
        // The ramps step after the frame has used them, so the first frame after a new target
        // still plays the old value.
        if constexpr (kMoving)
            for (dsp::SmoothedValue<T>& ramp : r)
                ramp.Step();
    }
    correlometer.Publish();
    correlation.Publish();
    // The states go back to the members, so the filters continue in the next cycle without a
    // break.
    for (uint32_t k = 0; k < kNumFilters; ++k) {
        _bricks[k].section[0] = sl[k];
        _bricks[k].section[1] = sr[k];
    }
    std::copy(std::begin(r), std::end(r), _ramps);
}

template <class T>
void StereoBaseElement<T>::_Bypassed(uint32_t frames) {
    // The pending gain of the block is the only change made here; filter states and ramps are left
    // untouched. Both kinds of meter are still fed, so they show the bypassed signal.
    const T b = this->_inBlock.gain;
    const T* in = this->_inBlock.data;
    T* out = this->_outBegin;
    T* left = _channelFrames.get();
    T* right = left + frames;
    typename HeldBySign<T>::Frames correlation(_heldCorrelation);
    dsp::AudioCorrelometer::Frames correlometer(_correlometer);
    for (uint32_t i = 0; i < frames; ++i, in += 2, out += 2) {
        out[0] = left[i] = b * in[0];
        out[1] = right[i] = b * in[1];
        stereo_base_detail::StepCorrelation<T>(correlometer, correlation, out[0], out[1]);
    }
    correlometer.Publish();
    correlation.Publish();
}

// The loudness values change only where a meter's 100 ms block ends: the meters take the cycle
// in pieces that end there, and the holds compare once per piece, ageing by its other frames.
template <class T>
void StereoBaseElement<T>::_MeterLoudness(uint32_t frames) {
    const T* left = _channelFrames.get();
    const T* right = left + frames;
    typename HeldLoudness<T>::Frames heldL(_heldL), heldR(_heldR);
    typename HeldBySign<T>::Frames heldDelta(_heldDelta);
    for (uint32_t at = 0; at < frames;) {
        // A piece ends at the end of the cycle or of the meter's block, whichever comes first.
        // With blocks of 4800 frames, a position of 4608 and a cycle of 512, the pieces are 192
        // and 320 frames. The position stays below the block length, so a piece has at least one
        // frame.
        const uint32_t n = std::min(frames - at, _loudnessBlockFrames - _loudnessPos);
        _loudnessL.Process(left + at, n);
        _loudnessR.Process(right + at, n);
        _loudnessPos = _loudnessPos + n == _loudnessBlockFrames ? 0 : _loudnessPos + n;
        // The loop ages the holds by n - 1 frames and the update below accounts for the last one,
        // so a piece of n frames counts as n.
        for (uint32_t k = 1; k < n; ++k) {
            heldL.Age();
            heldR.Age();
            heldDelta.Age();
        }
        heldL.Update(T(_loudnessL.Loudness_S()));
        heldR.Update(T(_loudnessR.Loudness_S()));
        // The difference is right minus left, so it is positive when the right channel is louder.
        // It uses Loudness_M, while the two channel readings use Loudness_S.
        heldDelta.Update(T(_loudnessR.Loudness_M()) - T(_loudnessL.Loudness_M()));
        at += n;
    }
    heldL.Publish();
    heldR.Publish();
    heldDelta.Publish();
}

// The templates are defined in this file, so other files can use just the two forms instantiated
// here.
template class StereoBaseElement<float>;
template class StereoBaseElement<double>;

}  // namespace audioprocessor
