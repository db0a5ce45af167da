#pragma once

// One second-order filter section with an output gain, on one or two channels. Every change of
// type, frequency, amplitude, quality or shelf level becomes a new coefficient set that is checked
// for stability and then glided to over a few milliseconds; the output gain glides the same way.
// Type "RES" is a boost: its band-pass is added to the dry signal, so its amplitude is the boost
// above unity.
//
// Parameters change on a control thread while cycles run; the element takes no lock: the
// coefficients cross through the brick's group hand-over, the gain target through SharedTarget.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "audioprocessor/biquad-brick.h"
#include "audioprocessor/shared-target.h"
#include "audioprocessor/work-area-element.h"
#include "levels/level_helpers.h"
#include "smoothing/smoothed_value.h"

namespace audioprocessor {

template <class T>
class BiquadElement final : public WorkAreaElement<T> {
    using Base = WorkAreaElement<T>;

public:
    static constexpr uint32_t kNumParameters = 6;

    BiquadElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs)
        : Base(arranger, name, numch), _pullFactor(double(pullmsecs), arranger.GetSampleRate()),
          _brick(_pullFactor, BiquadParameters<T>{}, arranger.GetSampleRate()) {
        _gain.Init(_pullFactor, T(1));
    }

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::Biquad; }
    std::string GetDescription() const override { return "Biquad Filter Element"; }
    // The loop knows one channel or two interleaved ones; any other count would mix channel
    // states and could run past the work area.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && (this->_numChans == 1 || this->_numChans == 2);
    }

    uint32_t GetNumberOfParameters() const override { return kNumParameters; }
    std::string GetParameterName(uint32_t index) const override {
        static const char* const kNames[kNumParameters] = {"Type", "Freq", "Amp", "Qual", "Shelf", "Gain"};
        if (index >= kNumParameters)
            this->_ThrowExceptionInvalid("audioprocessor::BiquadElement::GetParameterName()", "wrong parameter index",
                                         index);
        return kNames[index];
    }
    ParameterType GetParameterType(uint32_t index) const override {
        if (index == 0)
            return ParameterType::Enum32;
        return index < kNumParameters ? kFloatParameterType<T> : ParameterType::None;
    }
    ParameterRange GetParameterRange(uint32_t index) const override {
        switch (index) {
            case 0: return ParameterRange::OfInt32(0, 8);
            case 1: return ParameterRange::Of<T>(T(10), T(16000));
            case 2: return ParameterRange::Of<T>(T(-40), T(40));
            case 3: return ParameterRange::Of<T>(T(0.01), T(100));
            case 4: return ParameterRange::Of<T>(T(-80), T(0));
            case 5: return ParameterRange::Of<T>(T(-30), T(30));
            default: return ParameterRange();
        }
    }
    float GetParameterGuiWidthFactor(uint32_t) const override { return 1.0f; }
    uint32_t GetEnumParameterNumValues(uint32_t index) const override {
        return index == 0 ? 9 : AElementBase::GetEnumParameterNumValues(index);
    }
    std::string EnumParameterToString(uint32_t index, int32_t value) const override {
        return index == 0 ? BiquadTypeName(value) : AElementBase::EnumParameterToString(index, value);
    }
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override {
        return index == 0 ? BiquadTypeValue(name) : AElementBase::EnumParameterToValue(index, name);
    }

    bool GetParameterValue(uint32_t index, int32_t& value) const override {
        if (index != 0)
            return false;
        value = int32_t(_ParamsNow().type);
        return true;
    }
    bool GetParameterValue(uint32_t index, T& value) const override {
        if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
            return false;
        const BiquadParameters<T> p = _ParamsNow();
        switch (index) {
            case 1: value = p.freq; break;
            case 2: value = p.ampDb; break;
            case 3: value = p.qual; break;
            case 4: value = p.shelfDb; break;
            case 5: value = dsp::ValueToDb(_gainTarget.Get()); break;
            default: return false;
        }
        return true;
    }
    bool SetParameterValue(uint32_t index, const int32_t& value) override {
        return index == 0 && SetBiquadType(dsp::BiquadFilterType(uint32_t(value)));
    }
    bool SetParameterValue(uint32_t index, const T& value) override {
        if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
            return false;
        switch (index) {
            case 1: return SetBiquadFreq(value);
            case 2: return SetBiquadAmpDb(value);
            case 3: return SetBiquadQual(value);
            case 4: return SetBiquadShelfDb(value);
            case 5: SetGainDb(value); return true;
            default: return false;
        }
    }
    // Type first: every set after it is the pass-through set, so no setter can fail.
    void SetDefaultParameterValues() override {
        SetBiquadType(dsp::BiquadFilterType::Off);
        SetBiquadFreq(T(1000));
        SetBiquadAmpDb(T(0));
        SetBiquadQual(T(0.71));
        SetBiquadShelfDb(T(-20));
        SetGainDb(T(0));
    }

    // False (and the previous value kept) when the new value makes the filter unstable.
    bool SetBiquadType(dsp::BiquadFilterType type) { return _Change([&](BiquadParameters<T>& p) { p.type = type; }); }
    bool SetBiquadFreq(T hz) { return _Change([&](BiquadParameters<T>& p) { p.freq = hz; }); }
    bool SetBiquadAmpDb(T db) { return _Change([&](BiquadParameters<T>& p) { p.ampDb = db; }); }
    bool SetBiquadQual(T q) { return _Change([&](BiquadParameters<T>& p) { p.qual = q; }); }
    bool SetBiquadShelfDb(T db) { return _Change([&](BiquadParameters<T>& p) { p.shelfDb = db; }); }
    bool SetBiquad(dsp::BiquadFilterType type, T hz, T ampDb, T q, T shelfDb) {
        std::lock_guard<std::mutex> lock(_changeLock);
        return _brick.Change(BiquadParameters<T>{type, hz, ampDb, q, shelfDb}, this->GetArranger().GetSampleRate());
    }
    // No range check: the arranger's parameter path clamps.
    void SetGainDb(T db) { _gainTarget.Set(dsp::DbToValue(db)); }

    // Processing side: the live coefficients and the gliding output gain.
    const dsp::_BiquadCoeffs<T>& LiveCoeffs() const { return _brick.Coeffs(); }
    const dsp::SmoothedValue<T>& OutputGain() const { return _gain; }

    void _ProvideOutputBlockForSource() override {
        this->_PullSourceBlock();
        _gainTarget.TakeInto(_gain);
        if (!_started) {
            // The group takes a request after a frame; the construction set (or settings loaded
            // before the first frame, which keep its jump) must already filter the first one.
            _brick.Group().AdvanceOneSample();
            _started = true;
        }
        if (this->_numChans == 2)
            _Process<2>();
        else
            _Process<1>();
        this->_block = AudioBlock<T>{this->_outBegin, T(1)};
    }

private:
    template <class F>
    bool _Change(F&& modify) {
        std::lock_guard<std::mutex> lock(_changeLock);
        BiquadParameters<T> p = _brick.Params();
        modify(p);
        return _brick.Change(p, this->GetArranger().GetSampleRate());
    }

    template <uint32_t N>
    void _Process() {
        const bool res = _brick.IsResonance();
        const T g = this->_inBlock.gain;
        const T* in = this->_inBlock.data;
        if (_brick.Settled() && _gain.remaining == 0) {
            const T gG = g * _gain.current;
            const auto frames = uint32_t((this->_outEnd - this->_outBegin) / N);
            if (res)
                _brick.template RunSettled<N>(in, this->_outBegin, frames,
                                              [gG](uint32_t, auto x, auto f) { return (x + f) * gG; });
            else
                _brick.template RunSettled<N>(in, this->_outBegin, frames,
                                              [gG](uint32_t, auto, auto f) { return f * gG; });
            _brick.KeepStateFinite();
            return;
        }
        const dsp::_BiquadCoeffs<T>& c = _brick.Coeffs();
        dsp::ParGroupXP<T>& group = _brick.Group();
        typename BiquadBrick<T>::Section s[2] = {_brick.section[0], _brick.section[1]};
        for (T* out = this->_outBegin; out < this->_outEnd; out += N, in += N) {
            const T a1 = c.a1, a2 = c.a2, b0 = c.b0, b1 = c.b1, b2 = c.b2;
            const T gG = g * _gain.current;
            for (uint32_t ch = 0; ch < N; ++ch) {
                const T x = in[ch];
                const T w = x - a1 * s[ch].w1 - a2 * s[ch].w2;
                const T f = b0 * w + b1 * s[ch].w1 + b2 * s[ch].w2;
                s[ch].w2 = s[ch].w1;
                s[ch].w1 = w;
                out[ch] = (res ? x + f : f) * gG;
            }
            group.AdvanceOneSample();
            _gain.Step();
        }
        _brick.section[0] = s[0];
        _brick.section[1] = s[1];
        _brick.KeepStateFinite();
    }

    dsp::ExpPullFactor<T> _pullFactor;
    BiquadParameters<T> _ParamsNow() const {
        std::lock_guard<std::mutex> lock(_changeLock);
        return _brick.Params();
    }

    BiquadBrick<T> _brick;
    // Control threads change the settings one at a time (the brick keeps one record of them);
    // the audio side never takes it.
    mutable std::mutex _changeLock;
    dsp::SmoothedValue<T> _gain;
    SharedTarget<T> _gainTarget{T(1)};
    bool _started = false;
};

}  // namespace audioprocessor
