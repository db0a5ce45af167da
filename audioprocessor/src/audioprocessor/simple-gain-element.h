#pragma once

// A fixed gain in dB that never touches a sample: it passes its input block on with the block's
// pending gain multiplied by its own, so that the gain is applied once, by the first element down
// the chain that processes samples or by the output that copies them. A change takes effect at the
// next block as a step.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "audioprocessor/typical-element-bases.h"
#include "levels/level_helpers.h"

namespace audioprocessor {

template <class T>
class SimpleGainElement final : public SingleDstSingleSrcBasicElement<T> {
    using Base = SingleDstSingleSrcBasicElement<T>;

public:
    SimpleGainElement(AArranger& arranger, std::string_view const& name, uint32_t numch) : Base(arranger, name, numch) {}

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::SimpleGain; }
    std::string GetDescription() const override { return "Fixed Gain Element"; }

    uint32_t GetNumberOfParameters() const override { return 1; }
    std::string GetParameterName(uint32_t index) const override {
        if (index != 0)
            this->_ThrowExceptionInvalid("audioprocessor::SimpleGainElement::GetParameterName()",
                                         "wrong parameter index", index);
        return "Gain";
    }
    ParameterType GetParameterType(uint32_t index) const override {
        return index == 0 ? kFloatParameterType<T> : ParameterType::None;
    }
    ParameterRange GetParameterRange(uint32_t index) const override {
        return index == 0 ? ParameterRange::Of<T>(T(-40), T(40)) : ParameterRange();
    }
    bool GetParameterValue(uint32_t index, T& value) const override {
        if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
            return false;
        value = dsp::ValueToDb(_gain.load(std::memory_order_relaxed));
        return true;
    }
    // Any dB value is accepted: the arranger's parameter path clamps to the range.
    bool SetParameterValue(uint32_t index, const T& value) override {
        if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
            return false;
        _gain.store(dsp::DbToValue(value), std::memory_order_relaxed);
        return true;
    }
    void SetDefaultParameterValues() override {}

    void SetGain(T linear) { _gain.store(linear, std::memory_order_relaxed); }
    void SetGainDb(T db) { _gain.store(dsp::DbToValue(db), std::memory_order_relaxed); }

    // The class is final, so the provide step behind a pull is a direct call.
    AudioBlock<T> GetAudioData() override {
        if (!this->_block)
            _ProvideOutputBlockForSource();
        return this->_block;
    }
    void _ProvideOutputBlockForSource() override {
        this->_PullSourceBlock();
        _PassOn();
    }

    // The provide step of the arranger's cycle plan, with the source's block read by the plan;
    // returns the new block, which the plan hands straight to the next gain of a chain.
    AudioBlock<T> _ProvideFromBlock(AudioBlock<T> source) {
        this->_inBlock = source;
        const AudioBlock<T> block{source.data, source.gain * _gain.load(std::memory_order_relaxed)};
        this->_block = block;
        return block;
    }
    const AudioBlock<T>* _CycleBlock() const { return &this->_block; }

private:
    void _PassOn() {
        this->_block = AudioBlock<T>{this->_inBlock.data, this->_inBlock.gain * _gain.load(std::memory_order_relaxed)};
    }

    // Written by the control thread while cycles run; read once per cycle.
    std::atomic<T> _gain{T(1)};
};

}  // namespace audioprocessor
