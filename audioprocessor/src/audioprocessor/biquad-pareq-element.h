#pragma once

// The parametric equaliser: a cascade of N second-order stages ("bricks"), each with its own
// type, frequency, gain, quality and shelf depth, and on top of it a bypass that cross-fades to
// the untouched input, a wet/dry mix and an output gain. Every change glides: the element-wide
// values along exponential ramps, each brick's coefficients from the old set to the new one.
//
// Setters run on a control thread while cycles run; the element takes no lock. Coefficient sets
// cross through each brick's group hand-over (no set is taken half-written and the last one
// requested is always taken, so requests need not wait for each other), the element-wide
// targets through SharedTarget.

#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "audioprocessor/biquad-brick.h"
#include "audioprocessor/shared-target.h"
#include "audioprocessor/work-area-element.h"
#include "levels/level_helpers.h"
#include "smoothing/smoothed_value.h"

namespace audioprocessor {

template <class T>
class BiquadPareqElement final : public WorkAreaElement<T> {
    using Base = WorkAreaElement<T>;
    using Brick = BiquadBrick<T>;

public:
    // Presets are outside input: a brick count above this is refused at construction.
    static constexpr uint32_t kMaxFilters = 64;
    static constexpr uint32_t kBrickParameters = 5;

    BiquadPareqElement(AArranger& arranger, std::string_view const& name, uint32_t numch, uint32_t numFilters,
                       T pullmsecs)
        : Base(arranger, name, numch), _pullFactor(double(pullmsecs), arranger.GetSampleRate()) {
        if (numFilters > kMaxFilters)
            throw std::invalid_argument("audioprocessor::BiquadPareqElement: " + std::to_string(numFilters) +
                                        " filters asked for, at most " + std::to_string(kMaxFilters) + " allowed");
        _bypass.Init(_pullFactor, T(0));
        _wet.Init(_pullFactor, T(1));
        _gain.Init(_pullFactor, T(1));
        _AllocateFilterBricks(numFilters);
    }
    ~BiquadPareqElement() override { _ReleaseFilterBricks(); }

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::BiquadPareq; }
    std::string GetDescription() const override {
        std::string text("Parametric Equalizer Element (");
        return text.append(std::to_string(_numFilters)).append("x biquad 2nd order filters)");
    }
    // One or two channels (the loop knows no other layout) and at least one brick.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && (this->_numChans == 1 || this->_numChans == 2) && _numFilters != 0;
    }
    uint32_t GetNumFilters() const { return _numFilters; }

    uint32_t GetNumberOfParameters() const override { return 3 + kBrickParameters * _numFilters; }
    std::string GetParameterName(uint32_t index) const override {
        static const char* const kElementNames[3] = {"Bypass", "WetDryRatio", "WetGain"};
        static const char* const kSuffixes[kBrickParameters] = {"Type", "Freq", "Amp", "Qual", "Shelf"};
        if (index >= GetNumberOfParameters())
            this->_ThrowExceptionInvalid("audioprocessor::BiquadPareqElement::GetParameterName()",
                                         "wrong parameter index", index);
        if (index < 3)
            return kElementNames[index];
        // Appended piece by piece: "F" + std::string trips a false -Wrestrict of g++ 12 at -O3.
        std::string name(1, 'F');
        name.append(std::to_string((index - 3) / kBrickParameters + 1)).append(1, '.');
        return name.append(kSuffixes[(index - 3) % kBrickParameters]);
    }
    ParameterType GetParameterType(uint32_t index) const override {
        if (index == 0)
            return ParameterType::Enum32;
        if (index < 3)
            return kFloatParameterType<T>;
        if (index >= GetNumberOfParameters())
            return ParameterType::None;
        return _Slot(index) == 0 ? ParameterType::Enum32 : kFloatParameterType<T>;
    }
    ParameterRange GetParameterRange(uint32_t index) const override {
        switch (index) {
            case 0: return ParameterRange::OfInt32(0, 1);
            case 1: return ParameterRange::Of<T>(T(0), T(1));
            case 2: return ParameterRange::Of<T>(T(-20), T(20));
            default: break;
        }
        if (index >= GetNumberOfParameters())
            return ParameterRange();
        switch (_Slot(index)) {
            case 0: return ParameterRange::OfInt32(0, 6);
            case 1: return ParameterRange::Of<T>(T(10), T(16000));
            case 2: return ParameterRange::Of<T>(T(-20), T(20));
            case 3: return ParameterRange::Of<T>(T(0.01), T(100));
            default: return ParameterRange::Of<T>(T(-60), T(0));
        }
    }
    uint32_t GetParameterGuiRow(uint32_t index) const override { return index < 3 ? 0 : (index - 3) / kBrickParameters + 1; }
    float GetParameterGuiWidthFactor(uint32_t index) const override {
        static const float kElementWidths[3] = {1.5f, 6.0f, 4.5f};
        static const float kBrickWidths[kBrickParameters] = {1.5f, 4.0f, 3.0f, 4.0f, 2.5f};
        if (index < 3)
            return kElementWidths[index];
        return index < GetNumberOfParameters() ? kBrickWidths[_Slot(index)] : 1.0f;
    }
    uint32_t GetEnumParameterNumValues(uint32_t index) const override {
        if (index == 0)
            return 2;
        return _IsTypeIndex(index) ? 7 : AElementBase::GetEnumParameterNumValues(index);
    }
    std::string EnumParameterToString(uint32_t index, int32_t value) const override {
        if (index == 0)
            return value != 0 ? "Bypass" : "ParEq";
        return _IsTypeIndex(index) ? BiquadTypeName(value) : AElementBase::EnumParameterToString(index, value);
    }
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override {
        if (index == 0)
            return name == "Bypass" ? 1 : 0;
        return _IsTypeIndex(index) ? BiquadTypeValue(name) : AElementBase::EnumParameterToValue(index, name);
    }

    void SetDefaultParameterValues() override {
        SetBypass(false);
        SetDryWetRatio(T(1));
        SetOutputGainDb(T(0));
        for (uint32_t k = 0; k < _numFilters; ++k)
            SetBiquad(k, dsp::BiquadFilterType::Off, T(1000), T(0), T(0.71), T(-20));
    }
    bool GetParameterValue(uint32_t index, int32_t& value) const override {
        if (index == 0)
            value = _bypassTarget.Get() != T(0) ? 1 : 0;
        else if (_IsTypeIndex(index))
            value = int32_t(_ParamsNow(_Brick(index)).type);
        else
            return false;
        return true;
    }
    bool GetParameterValue(uint32_t index, T& value) const override {
        if (index == 1)
            value = _wetTarget.Get();
        else if (index == 2)
            value = dsp::ValueToDb(_gainTarget.Get());
        else if (index < 3 || index >= GetNumberOfParameters() || _Slot(index) == 0)
            return false;
        else {
            const BiquadParameters<T> p = _ParamsNow(_Brick(index));
            const T values[kBrickParameters] = {T(0), p.freq, p.ampDb, p.qual, p.shelfDb};
            value = values[_Slot(index)];
        }
        return true;
    }
    // A refused coefficient set answers false, so that a caller (a settings load) learns that
    // the value was not taken.
    bool SetParameterValue(uint32_t index, const int32_t& value) override {
        if (index == 0) {
            SetBypass(value != 0);
            return true;
        }
        if (!_IsTypeIndex(index))
            return false;
        return SetBiquadType(_Brick(index), dsp::BiquadFilterType(uint32_t(value)));
    }
    bool SetParameterValue(uint32_t index, const T& value) override {
        if (index == 1)
            return SetDryWetRatio(value);
        if (index == 2)
            return SetOutputGainDb(value);
        if (index < 3 || index >= GetNumberOfParameters())
            return false;
        const uint32_t k = _Brick(index);
        switch (_Slot(index)) {
            case 1: return SetBiquadFreq(k, value);
            case 2: return SetBiquadAmpDb(k, value);
            case 3: return SetBiquadQual(k, value);
            case 4: return SetBiquadShelfDb(k, value);
            default: return false;
        }
    }

    bool SetBypass(bool bypass) {
        _bypassTarget.Set(bypass ? T(1) : T(0));
        return true;
    }
    bool SetDryWetRatio(T ratio) {
        if (ratio < T(0))
            ratio = T(0);
        else if (ratio > T(1))
            ratio = T(1);
        _wetTarget.Set(ratio);
        return true;
    }
    bool SetOutputGainDb(T db) {
        _gainTarget.Set(dsp::DbToValue(db));
        return true;
    }
    // False for a brick beyond the last, or when the new set is unstable (the previous settings
    // stay).
    bool SetBiquad(uint32_t k, dsp::BiquadFilterType type, T hz, T ampDb, T q, T shelfDb) {
        if (k >= _numFilters)
            return false;
        std::lock_guard<std::mutex> lock(_changeLock);
        return _bricks[k].Change(BiquadParameters<T>{type, hz, ampDb, q, shelfDb}, this->GetArranger().GetSampleRate());
    }
    bool SetBiquadType(uint32_t k, dsp::BiquadFilterType type) {
        return _Change(k, [&](BiquadParameters<T>& p) { p.type = type; });
    }
    bool SetBiquadFreq(uint32_t k, T hz) { return _Change(k, [&](BiquadParameters<T>& p) { p.freq = hz; }); }
    bool SetBiquadAmpDb(uint32_t k, T db) { return _Change(k, [&](BiquadParameters<T>& p) { p.ampDb = db; }); }
    bool SetBiquadQual(uint32_t k, T q) { return _Change(k, [&](BiquadParameters<T>& p) { p.qual = q; }); }
    bool SetBiquadShelfDb(uint32_t k, T db) { return _Change(k, [&](BiquadParameters<T>& p) { p.shelfDb = db; }); }

    // Processing side.
    const dsp::SmoothedValue<T>& BypassValue() const { return _bypass; }
    const typename Brick::Section& BrickState(uint32_t k, uint32_t ch) const { return _bricks[k].section[ch]; }
    const dsp::_BiquadCoeffs<T>& BrickCoeffs(uint32_t k) const { return _bricks[k].Coeffs(); }

    void _ProvideOutputBlockForSource() override {
        this->_PullSourceBlock();
        _bypassTarget.TakeInto(_bypass);
        _wetTarget.TakeInto(_wet);
        _gainTarget.TakeInto(_gain);
        if (!_started) {
            // A group takes a request after a frame; the sets requested before the first frame
            // keep their jump and must already filter it.
            for (uint32_t k = 0; k < _numFilters; ++k)
                _bricks[k].Group().AdvanceOneSample();
            _started = true;
        }
        if (_numFilters != 0) {
            if (this->_numChans == 2)
                _Process<2>();
            else if (this->_numChans == 1)
                _Process<1>();
        }
        this->_block = AudioBlock<T>{this->_outBegin, T(1)};
    }

private:
    uint32_t _Brick(uint32_t index) const { return (index - 3) / kBrickParameters; }
    uint32_t _Slot(uint32_t index) const { return (index - 3) % kBrickParameters; }
    bool _IsTypeIndex(uint32_t index) const {
        return index >= 3 && index < GetNumberOfParameters() && _Slot(index) == 0;
    }

    template <class F>
    bool _Change(uint32_t k, F&& modify) {
        if (k >= _numFilters)
            return false;
        std::lock_guard<std::mutex> lock(_changeLock);
        BiquadParameters<T> p = _bricks[k].Params();
        modify(p);
        return _bricks[k].Change(p, this->GetArranger().GetSampleRate());
    }
    BiquadParameters<T> _ParamsNow(uint32_t k) const {
        std::lock_guard<std::mutex> lock(_changeLock);
        return _bricks[k].Params();
    }

    void _AllocateFilterBricks(uint32_t count) {
        _ReleaseFilterBricks();
        if (count == 0)
            return;
        Brick* bricks = static_cast<Brick*>(::operator new(sizeof(Brick) * count, std::align_val_t(alignof(Brick))));
        uint32_t made = 0;
        try {
            for (; made < count; ++made)
                new (&bricks[made]) Brick(_pullFactor, BiquadParameters<T>{}, this->GetArranger().GetSampleRate());
        } catch (...) {
            while (made > 0)
                bricks[--made].~Brick();
            ::operator delete(bricks, std::align_val_t(alignof(Brick)));
            throw;
        }
        _bricks = bricks;
        _numFilters = count;
    }
    void _ReleaseFilterBricks() {
        if (_bricks == nullptr)
            return;
        for (uint32_t k = 0; k < _numFilters; ++k)
            _bricks[k].~Brick();
        ::operator delete(_bricks, std::align_val_t(alignof(Brick)));
        _bricks = nullptr;
        _numFilters = 0;
    }

    template <uint32_t N>
    void _Process() {
        bool res[kMaxFilters];
        for (uint32_t k = 0; k < _numFilters; ++k)
            res[k] = _bricks[k].IsResonance();
        const T gIn = this->_inBlock.gain;
        const T* in = this->_inBlock.data;
        if (_Settled()) {
            _ProcessSettled<N>(res, gIn, in);
            for (uint32_t k = 0; k < _numFilters; ++k)
                _bricks[k].KeepStateFinite();
            return;
        }
        for (T* out = this->_outBegin; out < this->_outEnd; out += N, in += N) {
            T d[N];
            for (uint32_t ch = 0; ch < N; ++ch)
                d[ch] = in[ch] * gIn;
            const T B = _bypass.current;
            if (T(1) - B == T(0)) {
                // Fully bypassed: the cascade stands still.
                for (uint32_t ch = 0; ch < N; ++ch)
                    out[ch] = d[ch];
            } else {
                T v[N];
                for (uint32_t ch = 0; ch < N; ++ch)
                    v[ch] = d[ch];
                for (uint32_t k = 0; k < _numFilters; ++k) {
                    Brick& b = _bricks[k];
                    const dsp::_BiquadCoeffs<T>& c = b.Coeffs();
                    const T a1 = c.a1, a2 = c.a2, b0 = c.b0, b1 = c.b1, b2 = c.b2;
                    for (uint32_t ch = 0; ch < N; ++ch) {
                        typename Brick::Section& s = b.section[ch];
                        const T w = v[ch] - a1 * s.w1 - a2 * s.w2;
                        T y = b0 * w + b1 * s.w1 + b2 * s.w2;
                        s.w2 = s.w1;
                        s.w1 = w;
                        if (res[k])
                            y += v[ch];
                        v[ch] = y;
                    }
                    b.Group().AdvanceOneSample();
                }
                const T G = _gain.current, W = _wet.current;
                for (uint32_t ch = 0; ch < N; ++ch) {
                    const T mix = G * (W * v[ch] + (T(1) - W) * d[ch]);
                    out[ch] = B == T(0) ? mix : mix * (T(1) - B) + d[ch] * B;
                }
            }
            _bypass.Step();
            _wet.Step();
            _gain.Step();
        }
        for (uint32_t k = 0; k < _numFilters; ++k)
            _bricks[k].KeepStateFinite();
    }

    // No glide anywhere: every frame of the block is computed with the same values.
    bool _Settled() const {
        if (_bypass.remaining != 0 || _wet.remaining != 0 || _gain.remaining != 0)
            return false;
        for (uint32_t k = 0; k < _numFilters; ++k)
            if (!_bricks[k].Settled())
                return false;
        return true;
    }

    // The settled block two bricks at a time, each pass over the whole block with the states in
    // registers: per sample the same operations as the frame loop, and the recursions of the two
    // bricks overlap.
    template <uint32_t N>
    void _ProcessSettled(const bool* res, T gIn, const T* in) {
        T* const out = this->_outBegin;
        const auto frames = uint32_t((this->_outEnd - out) / N);
        const T B = _bypass.current;
        if (T(1) - B == T(0)) {
            for (size_t i = 0; i < size_t(frames) * N; ++i)
                out[i] = in[i] * gIn;
            return;
        }
        const T G = _gain.current, W = _wet.current;
        // The first pass reads the input times its gain, the others the previous pass's output
        // in place; the last one mixes with the dry input as it writes.
        const T* src = in;
        if (gIn != T(1)) {
            for (size_t i = 0; i < size_t(frames) * N; ++i)
                out[i] = in[i] * gIn;
            src = out;
        }
        using Lanes = FrameLanes<T, N>;
        auto mix = [=](uint32_t f, auto v) {
            const auto d = Lanes::Load(in + size_t(f) * N) * gIn;
            const auto m = G * (W * v + (T(1) - W) * d);
            return B == T(0) ? m : m * (T(1) - B) + d * B;
        };
        for (uint32_t k = 0; k < _numFilters; src = out) {
            const uint32_t left = _numFilters - k;
            const bool lastPass = left <= 2;
            if (left == 1) {
                Brick& b = _bricks[k];
                const bool r = res[k];
                b.template RunSettled<N>(src, out, frames, [&](uint32_t f, auto x, auto y) {
                    const auto v = r ? y + x : y;
                    return lastPass ? mix(f, v) : v;
                });
                k += 1;
                continue;
            }
            const bool r = res[k + 1];
            Brick::template RunSettledPair<N>(_bricks[k], res[k], _bricks[k + 1], src, out, frames,
                                              [&](uint32_t f, auto x, auto y) {
                                                  const auto v = r ? y + x : y;
                                                  return lastPass ? mix(f, v) : v;
                                              });
            k += 2;
        }
    }

    dsp::ExpPullFactor<T> _pullFactor;
    dsp::SmoothedValue<T> _bypass;
    dsp::SmoothedValue<T> _wet;
    dsp::SmoothedValue<T> _gain;
    SharedTarget<T> _bypassTarget{T(0)};
    SharedTarget<T> _wetTarget{T(1)};
    SharedTarget<T> _gainTarget{T(1)};
    uint32_t _numFilters = 0;
    Brick* _bricks = nullptr;
    // Control threads change the settings one at a time (each brick keeps one record of them);
    // the audio side never takes it.
    mutable std::mutex _changeLock;
    bool _started = false;
};

}  // namespace audioprocessor
