#pragma once

// Where audio enters and leaves a processor. Each cycle the arranger hands every input element the
// caller's buffer, which the element offers as its block without copying, and every output element
// that asks for one the caller's output buffer, into which the element copies its source's block
// with the block's pending gain applied. Buffers are interleaved, one cycle long, and borrowed for
// that cycle only.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "audioprocessor/arranger.h"
#include "audioprocessor/element-connections.h"

namespace audioprocessor {

template <class T>
inline constexpr uint32_t kSampleBitness = sizeof(T) * 8;

template <class T>
class InputElement final : public AInputElement, public IElementSource<T> {
public:
    InputElement(AArranger& arranger, std::string_view const& name, uint32_t numch)
        : AInputElement(arranger, name), _numch(numch) {}

    ElementType GetElementType() const override { return ElementType::Input; }
    std::string GetDescription() const override { return "Processor Input Element"; }
    void StartCycle() override { _block.data = nullptr; }

    uint32_t _GetBitness() const override { return kSampleBitness<T>; }
    uint32_t _GetNumChans() const override { return _numch; }
    void _SetInputBuffer(const void* buffer) override { _block.data = static_cast<const T*>(buffer); }

    uint32_t GetSourceNumChans() const override { return _numch; }
    AudioBlock<T> GetAudioData() override { return _block; }
    // Where this cycle's block stands, for the arranger's cycle plan to read directly.
    const AudioBlock<T>* _CycleBlock() const { return &_block; }
    const AElementBase* GetSelfElement() const override { return this; }
    AElementBase* GetSelfElement() override { return this; }
    IElementSource<T>* GetSource() { return this; }
    operator IElementSource<T>*() override { return this; }

    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    void SetDefaultParameterValues() override {}
    bool CheckElementSetup() override { return AElementBase::CheckElementSetup() && _numch != 0; }

private:
    uint32_t _numch;
    // The caller's buffer with gain 1.
    AudioBlock<T> _block;
};

template <class T>
class OutputElement : public AElementWithDestination<T, AOutputElement> {
    using Dst = AElementWithDestination<T, AOutputElement>;

public:
    OutputElement(AArranger& arranger, std::string_view const& name, uint32_t numch) : Dst(arranger, name), _numch(numch) {}

    ElementType GetElementType() const override { return ElementType::Output; }
    std::string GetDescription() const override { return "Processor Output Element"; }
    // The cycle operations are final so that the arranger's cycle plan may call them directly on
    // any output of this family.
    void StartCycle() final {
        _outputBuffer = nullptr;
        this->_inBlock.Clear();
    }

    uint32_t GetDestNumChans() const override { return _numch; }

    bool IsOutputBufferNeeded() const override { return true; }
    uint32_t _GetBitness() const override { return kSampleBitness<T>; }
    uint32_t _GetNumChans() const override { return _numch; }
    void _SetOutputBuffer(void* buffer) final { _outputBuffer = buffer; }
    void _PullSourceBlock() final { Dst::_PullSourceBlock(); }
    // Pulls the source (which runs the graph behind it) and copies its block with the pending gain
    // applied. Without a buffer the pull still runs the branch.
    void _DoCycleAndProvideOutputBuffer() final {
        this->_PullSourceBlock();
        if (_outputBuffer == nullptr)
            return;
        T* out = static_cast<T*>(_outputBuffer);
        const size_t frames = this->GetArranger().GetCycleFrames();
        if (this->_inBlock.data == nullptr) {
            // A source without samples this cycle plays silence rather than stale memory.
            std::fill(out, out + frames * _numch, T(0));
            return;
        }
        CopySamplesWithGain<T, T>(out, this->_inBlock.data, this->_inBlock.gain, frames, _numch);
    }
    // The same, with the source's block already known to the cycle plan (null: pull as usual).
    // A source block without samples is pulled again, as a pull would.
    void _DoCycleWithSourceBlock(const AudioBlock<T>* source) {
        if (source != nullptr && !this->_inBlock)
            this->_inBlock = *source;
        _DoCycleAndProvideOutputBuffer();
    }

    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    void SetDefaultParameterValues() override {}
    bool CheckElementSetup() override {
        return AElementBase::CheckElementSetup() && this->_connectedSource != nullptr && _numch != 0 &&
               this->_connectedSource->GetSourceNumChans() == _numch;
    }

private:
    uint32_t _numch;
    void* _outputBuffer = nullptr;
};

// An output that asks for no buffer: it runs a branch of the graph whose result is not wanted.
template <class T>
class NullOutputElement : public OutputElement<T> {
public:
    using OutputElement<T>::OutputElement;
    bool IsOutputBufferNeeded() const override { return false; }
};

}  // namespace audioprocessor
