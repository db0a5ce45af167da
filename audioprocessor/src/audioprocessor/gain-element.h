/*
 * Applies a smoothed gain to interleaved audio and exposes its controls as indexed parameters. A
 * setter stores its raw value, then the linear targets are worked out afresh from all stored
 * values and handed to the processing side. There each block takes the targets into the smoothed
 * gains, multiplies the samples frame by frame while a gain is gliding, and finishes with constant
 * factors. The indexed parameter methods lead to the same setters and stored values, with
 * numbering that depends on the channel count.
 */
#pragma once

// The level control: a gain in dB, on a stereo element a balance, and a mute, each change
// gliding to its new value along a short exponential ramp so that nothing clicks. The balance
// law is linear: left (1 - b) v, right (1 + b) v, so that +1 silences the left channel and
// doubles the right. Muting ramps to silence and keeps gain and balance, so that un-muting
// returns to them.
//
// Setters run on a control thread while cycles run: the gains' targets cross through
// SharedTarget and are taken at the start of the next block.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "audioprocessor/shared-target.h"
#include "audioprocessor/work-area-element.h"
#include "levels/level_helpers.h"
#include "smoothing/exp_pull_factor.h"
#include "smoothing/smoothed_value.h"

namespace audioprocessor {

template <class T>
class GainElement final : public WorkAreaElement<T> {
    using Base = WorkAreaElement<T>;

public:
    // Both gains start at 1, in line with the initial 0 dB, centred balance, no mute and targets
    // of 1, so an element nobody has set passes its signal at unity without a ramp.
    GainElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T gainmin, T gainmax, T pullmsecs)
        : Base(arranger, name, numch), _pullFactor(double(pullmsecs), arranger.GetSampleRate()), _gainMin(gainmin),
          _gainMax(gainmax) {
        _left.Init(_pullFactor, T(1));
        _right.Init(_pullFactor, T(1));
    }

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::Gain; }
    std::string GetDescription() const override { return "Gain Element"; }

    // The limits are reported through GetParameterRange; SetGainDb stores its value as given,
    // without comparing it with them.
    T GetGainMin() const { return _gainMin; }
    T GetGainMax() const { return _gainMax; }

    // The value must be stored before _ChangeGain, which computes the targets from the stored
    // parameters and not from an argument.
    void SetGainDb(T db) {
        _gainDb.store(db, std::memory_order_relaxed);
        _ChangeGain();
    }
    // Throws before anything is stored, so a refused call leaves the gains as they were.
    void SetBalance(T balance) {
        if (!_IsStereo())
            this->_ThrowExceptionLogicErr("audioprocessor::GainElement::SetBalance()",
                                          "attempt to set non-existing parameter (Balance)");
        _balance.store(balance, std::memory_order_relaxed);
        _ChangeGain();
    }
    void SetMute(bool mute) {
        _mute.store(mute, std::memory_order_relaxed);
        _ChangeGain();
    }

    uint32_t GetNumberOfParameters() const override { return _IsStereo() ? 3 : 2; }
    std::string GetParameterName(uint32_t index) const override {
        if (index >= GetNumberOfParameters())
            this->_ThrowExceptionInvalid("audioprocessor::GainElement::GetParameterName()", "wrong parameter index",
                                         index);
        if (index == 0)
            return "Gain";
        return index == _BalanceIndex() ? "Balance" : "Mute";
    }
    ParameterType GetParameterType(uint32_t index) const override {
        if (index == 0 || index == _BalanceIndex())
            return kFloatParameterType<T>;
        if (index == _MuteIndex())
            return ParameterType::Enum32;
        return AElementBase::GetParameterType(index);
    }
    // An index that matches no parameter gets a default range, whereas GetParameterName throws for
    // it.
    ParameterRange GetParameterRange(uint32_t index) const override {
        if (index == 0)
            return ParameterRange::Of<T>(_gainMin, _gainMax);
        if (index == _BalanceIndex())
            return ParameterRange::Of<T>(T(-1), T(1));
        if (index == _MuteIndex())
            return ParameterRange::OfInt32(0, 1);
        return ParameterRange();
    }
    uint32_t GetEnumParameterNumValues(uint32_t index) const override {
        return index == _MuteIndex() ? 2 : AElementBase::GetEnumParameterNumValues(index);
    }
    std::string EnumParameterToString(uint32_t index, int32_t value) const override {
        if (index != _MuteIndex())
            return AElementBase::EnumParameterToString(index, value);
        return value != 0 ? "Muted" : "On";
    }
    // The match is exact and case-sensitive; any other text, "On" included, gives 0 and so means
    // not muted.
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override {
        if (index != _MuteIndex())
            return AElementBase::EnumParameterToValue(index, name);
        return name == "Muted" ? 1 : 0;
    }
    void SetDefaultParameterValues() override {
        SetMute(false);
        SetGainDb(T(0));
        // SetBalance throws on an element that is not stereo, hence the check.
        if (_IsStereo())
            SetBalance(T(0));
    }
    // The int32_t overloads serve only the mute and the T overloads only gain and balance; any
    // other pairing of index and type goes to the base class.
    bool GetParameterValue(uint32_t index, int32_t& value) const override {
        if (index != _MuteIndex())
            return AElementBase::GetParameterValue(index, value);
        value = _mute.load(std::memory_order_relaxed) ? 1 : 0;
        return true;
    }
    bool GetParameterValue(uint32_t index, T& value) const override {
        if (index == 0)
            value = _gainDb.load(std::memory_order_relaxed);
        else if (index == _BalanceIndex())
            value = _balance.load(std::memory_order_relaxed);
        else
            return AElementBase::GetParameterValue(index, value);
        return true;
    }
    bool SetParameterValue(uint32_t index, const int32_t& value) override {
        if (index != _MuteIndex())
            return AElementBase::SetParameterValue(index, value);
        SetMute(value != 0);
        return true;
    }
    bool SetParameterValue(uint32_t index, const T& value) override {
        if (index == 0)
            SetGainDb(value);
        else if (index == _BalanceIndex())
            SetBalance(value);
        else
            return AElementBase::SetParameterValue(index, value);
        return true;
    }
    uint32_t GetParameterGuiRow(uint32_t) const override { return 0; }
    // Index 1 is the mute on a mono element but the balance on a stereo one, hence the different
    // widths. They add up to 10.0 for mono (9.0 + 1.0) and 14.0 for stereo (7.4 + 5.3 + 1.3).
    float GetParameterGuiWidthFactor(uint32_t index) const override {
        const bool mono = this->_numChans == 1;
        if (index == 0)
            return mono ? 9.0f : 7.4f;
        if (index == 1)
            return mono ? 1.0f : 5.3f;
        if (index == 2 && _IsStereo())
            return 1.3f;
        return AElementBase::GetParameterGuiWidthFactor(index);
    }
    uint32_t GetParameterGuiClr(uint32_t) const override { return 0; }

    // Processing side: the linear gains as they glide (channel 0, and channel 1 of a stereo
    // element).
    const dsp::SmoothedValue<T>& LeftGain() const { return _left; }
    const dsp::SmoothedValue<T>& RightGain() const { return _right; }

    void _ProvideOutputBlockForSource() override {
        // The source block has to be pulled first, since _inBlock is read below.
        this->_PullSourceBlock();
        _leftTarget.TakeInto(_left);
        // The incoming block carries a gain not yet applied to its samples. It is multiplied in
        // here: a block gain of 0.5 and a current gain of 2 give a factor of 1.
        const T g = this->_inBlock.gain;
        const T* in = this->_inBlock.data;
        T* out = this->_outBegin;
        const size_t frames = this->GetArranger().GetCycleFrames();
        if (_IsStereo()) {
            _rightTarget.TakeInto(_right);
            size_t i = 0;
            // Runs until both gains have settled, so the channel that settles first is still
            // stepped. If the longer ramp ends at frame 100, the loop below carries on from frame
            // 100 with the same i.
            for (; i < frames && (_left.remaining != 0 || _right.remaining != 0); ++i) {
                out[2 * i] = in[2 * i] * (g * _left.current);
                out[2 * i + 1] = in[2 * i + 1] * (g * _right.current);
                _left.Step();
                _right.Step();
            }
            // Settled: constant gains for the rest of the block.
            const T l = g * _left.current, r = g * _right.current;
            for (; i < frames; ++i) {
                out[2 * i] = in[2 * i] * l;
                out[2 * i + 1] = in[2 * i + 1] * r;
            }
        } else {
            const size_t n = this->_numChans;
            size_t i = 0;
            // Any channel count other than two uses the left gain alone. It is stepped once per
            // frame, so all channels of a frame get the same factor and the ramp's length does not
            // depend on their number.
            for (; i < frames && _left.remaining != 0; ++i) {
                const T h = g * _left.current;
                for (size_t c = 0; c < n; ++c)
                    out[i * n + c] = in[i * n + c] * h;
                _left.Step();
            }
            const T h = g * _left.current;
            // k counts samples, not frames: with 4 channels and a ramp that ended at frame 100 it
            // starts at 400.
            for (size_t k = i * n; k < frames * n; ++k)
                out[k] = in[k] * h;
        }
        // The input's gain is already in the samples, so the block leaves with gain 1; passing g
        // on would apply it twice.
        this->_block = AudioBlock<T>{this->_outBegin, T(1)};
    }

private:
    bool _IsStereo() const { return this->_numChans == 2; }
    // Stereo numbers its parameters gain 0, balance 1, mute 2; other layouts have gain 0, mute 1.
    // UINT32_MAX keeps the balance out of the valid indexes there.
    uint32_t _BalanceIndex() const { return _IsStereo() ? 1 : UINT32_MAX; }
    uint32_t _MuteIndex() const { return _IsStereo() ? 2 : 1; }

    // The new targets of both gains; a target that does not change keeps its ramp running.
    void _ChangeGain() {
        const bool stereo = _IsStereo();
        // Only the targets go to zero; the stored gain and balance stay, so the next call without
        // mute computes them anew.
        if (_mute.load(std::memory_order_relaxed)) {
            _leftTarget.Set(T(0));
            if (stereo)
                _rightTarget.Set(T(0));
            return;
        }
        const T v = dsp::DbToValue(_gainDb.load(std::memory_order_relaxed));
        if (stereo) {
            // At 0 dB v is 1, so a balance of 0.5 gives 0.5 on the left and 1.5 on the right.
            const T b = _balance.load(std::memory_order_relaxed);
            _leftTarget.Set((T(1) - b) * v);
            _rightTarget.Set((T(1) + b) * v);
        } else {
            _leftTarget.Set(v);
        }
    }

    dsp::ExpPullFactor<T> _pullFactor;
    T _gainMin;
    T _gainMax;
    // The raw parameters are not read by the processing code, which sees only the targets, so
    // relaxed access is enough for them.
    std::atomic<T> _gainDb{T(0)};
    std::atomic<T> _balance{T(0)};
    std::atomic<bool> _mute{false};
    // After construction these are changed only while a block is produced; setters reach them
    // through the targets below.
    dsp::SmoothedValue<T> _left;
    dsp::SmoothedValue<T> _right;
    SharedTarget<T> _leftTarget{T(1)};
    SharedTarget<T> _rightTarget{T(1)};
};

}  // namespace audioprocessor
