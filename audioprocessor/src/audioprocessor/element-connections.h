#pragma once

// Mix-in bases that give an element its input side (one input or several) and its output side
// (one output or several) over one sample type. Processing is pulled: a consumer asks an output
// for the cycle's block, which makes the element pull its own inputs and process, at most once
// per cycle whatever the number of consumers.

#include <cstdint>
#include <memory>
#include <string_view>

#include "audioprocessor/arranger.h"
#include "audioprocessor/element-base.h"
#include "audioprocessor/element-interfaces.h"

namespace audioprocessor {

// One output. An element combines it with its AElementBase side and answers the two casts.
template <class T>
class AElementWithSource : public IElementSource<T> {
public:
    explicit AElementWithSource(uint32_t numChans) : _numChans(numChans) {}

    const AElementBase* GetSelfElement() const override { return static_cast<const AElementBase*>(*this); }
    AElementBase* GetSelfElement() override { return static_cast<AElementBase*>(*this); }
    uint32_t GetSourceNumChans() const override { return _numChans; }
    AudioBlock<T> GetAudioData() override {
        if (!_block)
            _ProvideOutputBlockForSource();
        return _block;
    }

    virtual operator AElementBase*() = 0;
    virtual operator const AElementBase*() const = 0;
    virtual IElementSource<T>* GetSource() { return this; }
    virtual void StartCycle() { _block.Clear(); }
    virtual bool CheckElementSetup() { return _numChans != 0; }
    // Computes this cycle's output and sets the block.
    virtual void _ProvideOutputBlockForSource() = 0;

protected:
    ~AElementWithSource() = default;

    uint32_t _numChans;
    AudioBlock<T> _block;
};

// Several outputs of one channel count, produced together on the first request for any of them.
template <class T>
class AElementWithSources : public IElementSources<T> {
public:
    class _ElementOutput : public IElementSource<T> {
    public:
        const AElementBase* GetSelfElement() const override {
            return owner != nullptr ? static_cast<const AElementBase*>(*owner) : nullptr;
        }
        AElementBase* GetSelfElement() override {
            return owner != nullptr ? static_cast<AElementBase*>(*owner) : nullptr;
        }
        uint32_t GetSourceIndex() const override { return index; }
        uint32_t GetSourceNumChans() const override { return numChans; }
        AudioBlock<T> GetAudioData() override {
            if (!owner->_provided) {
                owner->_ProvideOutputBlocksForAllSources();
                owner->_provided = true;
            }
            return block;
        }
        virtual ~_ElementOutput() = default;

        AElementWithSources* owner = nullptr;
        uint32_t index = 0;
        uint32_t numChans = 0;
        AudioBlock<T> block;
    };

    AElementWithSources(uint32_t numOutputs, uint32_t chansPerOutput)
        : _numSources(numOutputs), _chansPerSource(chansPerOutput),
          _outputs(std::make_unique<_ElementOutput[]>(numOutputs)) {
        for (uint32_t i = 0; i < numOutputs; ++i) {
            _outputs[i].owner = this;
            _outputs[i].index = i;
            _outputs[i].numChans = chansPerOutput;
        }
    }

    uint32_t GetNumSources() const override { return _numSources; }
    IElementSource<T>* GetSource(uint32_t index) override {
        return index < _numSources ? &_outputs[index] : nullptr;
    }

    virtual operator AElementBase*() = 0;
    virtual operator const AElementBase*() const = 0;
    virtual bool CheckElementSetup() {
        if (_numSources == 0 || _chansPerSource == 0)
            return false;
        for (uint32_t i = 0; i < _numSources; ++i)
            if (_outputs[i].owner != this || _outputs[i].index != i || _outputs[i].numChans == 0)
                return false;
        return true;
    }
    virtual void StartCycle() { _provided = false; }
    virtual void _ProvideOutputBlocksForAllSources() {
        for (uint32_t i = 0; i < _numSources; ++i)
            _ProvideOutputBlockForSource(i);
    }
    virtual void _ProvideOutputBlockForSource(uint32_t) {}

protected:
    ~AElementWithSources() = default;

    uint32_t _numSources;
    uint32_t _chansPerSource;
    bool _provided = false;
    std::unique_ptr<_ElementOutput[]> _outputs;
};

// One input over Base: AElementBase, AOutputElement or AMeasureElement. The channel count of the
// input is the element's to report.
template <class T, class Base>
class AElementWithDestination : public IElementDestination<T>, public Base {
public:
    AElementWithDestination(AArranger& arranger, std::string_view const& name) : Base(arranger, name) {}

    // A new connection makes the arranger work out its cycle plan again.
    void ConnectSource(IElementSource<T>* source) override {
        _connectedSource = source;
        this->GetArranger()._InvalidateCyclePlan();
    }
    IElementSource<T>* GetConnectedSource() override { return _connectedSource; }
    bool CheckElementSetup() override { return Base::CheckElementSetup() && _connectedSource != nullptr; }
    void StartCycle() override { _inBlock.Clear(); }
    operator IElementDestination<T>*() override { return this; }

    // Pulls the connected source's block once per cycle.
    virtual void _PullSourceBlock() {
        if (!_inBlock)
            _inBlock = _connectedSource->GetAudioData();
    }

protected:
    IElementSource<T>* _connectedSource = nullptr;
    AudioBlock<T> _inBlock;
};

// Several inputs, each with its own source and pulled block.
template <class T>
class AElementWithDestinations : public IElementDestinations<T>, public AElementBase {
public:
    struct Input {
        IElementSource<T>* source = nullptr;
        AudioBlock<T> block;
    };

    AElementWithDestinations(AArranger& arranger, std::string_view const& name, uint32_t numInputs)
        : AElementBase(arranger, name), _numDestinations(numInputs), _inputs(std::make_unique<Input[]>(numInputs)) {}

    uint32_t GetNumDestinations() const override { return _numDestinations; }
    void ConnectSource(uint32_t index, IElementSource<T>* source) override {
        if (index >= _numDestinations)
            _ThrowExceptionInvalid("audioprocessor::AElementWithDestinations::ConnectSource()",
                                   "input index out of range", index);
        _inputs[index].source = source;
        this->GetArranger()._InvalidateCyclePlan();
    }
    IElementSource<T>* GetConnectedSource(uint32_t index) override {
        if (index >= _numDestinations)
            _ThrowExceptionInvalid("audioprocessor::AElementWithDestinations::GetSource()", "input index out of range",
                                   index);
        return _inputs[index].source;
    }
    bool CheckElementSetup() override {
        if (!AElementBase::CheckElementSetup())
            return false;
        for (uint32_t i = 0; i < _numDestinations; ++i)
            if (_inputs[i].source == nullptr)
                return false;
        return true;
    }
    void StartCycle() override { _pulled = false; }
    operator IElementDestinations<T>*() override { return this; }

    // Pulls every input in index order, once per cycle.
    virtual void _PullSourceBlocks() {
        if (_pulled)
            return;
        for (uint32_t i = 0; i < _numDestinations; ++i)
            _inputs[i].block = _inputs[i].source->GetAudioData();
        _pulled = true;
    }

protected:
    uint32_t _numDestinations;
    bool _pulled = false;
    std::unique_ptr<Input[]> _inputs;
};

}  // namespace audioprocessor
