#pragma once

// Ready-made bases for the four shapes of processing element: one input and one output, one
// input and several outputs, several inputs and one output, several inputs and several outputs.
// Each joins an input-side and an output-side mix-in, answers the casts, resets its per-cycle
// state and checks its own set-up. The channel count is that of the output side and is also
// reported as the input's: an element never changes the channel count.
//
// A concrete element adds its type, description, parameter range and parameters, and the provide
// step that pulls its input, processes into its work memory and sets its output block(s).

#include <cstdint>
#include <string_view>

#include "audioprocessor/element-connections.h"

namespace audioprocessor {

template <class T>
class SingleDstSingleSrcBasicElement : public AElementWithDestination<T, AElementBase>, public AElementWithSource<T> {
    using Dst = AElementWithDestination<T, AElementBase>;
    using Src = AElementWithSource<T>;

public:
    SingleDstSingleSrcBasicElement(AArranger& arranger, std::string_view const& name, uint32_t numChans)
        : Dst(arranger, name), Src(numChans) {}

    uint32_t GetDestNumChans() const override { return this->_numChans; }
    void StartCycle() override {
        Dst::StartCycle();
        Src::StartCycle();
    }
    bool CheckElementSetup() override {
        return AElementBase::CheckElementSetup() && this->_connectedSource != nullptr && this->_numChans != 0 &&
               this->_connectedSource->GetSourceNumChans() == this->_numChans;
    }
    operator IElementSource<T>*() override { return this; }
    operator AElementBase*() override { return this; }
    operator const AElementBase*() const override { return this; }
};

template <class T>
class SingleDstMultySrcBasicElement : public AElementWithDestination<T, AElementBase>, public AElementWithSources<T> {
    using Dst = AElementWithDestination<T, AElementBase>;
    using Src = AElementWithSources<T>;

public:
    SingleDstMultySrcBasicElement(AArranger& arranger, std::string_view const& name, uint32_t numOutputs,
                                  uint32_t numChans)
        : Dst(arranger, name), Src(numOutputs, numChans) {}

    uint32_t GetDestNumChans() const override { return this->_chansPerSource; }
    void StartCycle() override {
        Dst::StartCycle();
        Src::StartCycle();
    }
    // The input's channel count is not compared.
    bool CheckElementSetup() override {
        return AElementBase::CheckElementSetup() && this->_connectedSource != nullptr && Src::CheckElementSetup() &&
               OutputsHaveChannelCount(*this, this->_chansPerSource);
    }
    operator IElementSources<T>*() override { return this; }
    operator AElementBase*() override { return this; }
    operator const AElementBase*() const override { return this; }

    static bool OutputsHaveChannelCount(IElementSources<T>& outputs, uint32_t numChans) {
        for (uint32_t i = 0; i < outputs.GetNumSources(); ++i) {
            IElementSource<T>* out = outputs.GetSource(i);
            if (out == nullptr || out->GetSourceNumChans() != numChans)
                return false;
        }
        return true;
    }
};

template <class T>
class MultyDstSingleSrcBasicElement : public AElementWithDestinations<T>, public AElementWithSource<T> {
    using Dst = AElementWithDestinations<T>;
    using Src = AElementWithSource<T>;

public:
    MultyDstSingleSrcBasicElement(AArranger& arranger, std::string_view const& name, uint32_t numInputs,
                                  uint32_t numChans)
        : Dst(arranger, name, numInputs), Src(numChans) {}

    uint32_t GetDestNumChans() const override { return this->_numChans; }
    void StartCycle() override {
        Dst::StartCycle();
        Src::StartCycle();
    }
    bool CheckElementSetup() override {
        if (!Dst::CheckElementSetup() || this->_numChans == 0)
            return false;
        for (uint32_t i = 0; i < this->_numDestinations; ++i) {
            IElementSource<T>* source = this->_inputs[i].source;
            if (source == nullptr || source->GetSourceNumChans() != this->_numChans)
                return false;
        }
        return true;
    }
    operator IElementSource<T>*() override { return this; }
    operator AElementBase*() override { return this; }
    operator const AElementBase*() const override { return this; }
};

template <class T>
class MultyDstMultySrcBasicElement : public AElementWithDestinations<T>, public AElementWithSources<T> {
    using Dst = AElementWithDestinations<T>;
    using Src = AElementWithSources<T>;

public:
    MultyDstMultySrcBasicElement(AArranger& arranger, std::string_view const& name, uint32_t numInputs,
                                 uint32_t numOutputs, uint32_t numChans)
        : Dst(arranger, name, numInputs), Src(numOutputs, numChans) {}

    uint32_t GetDestNumChans() const override { return this->_chansPerSource; }
    void StartCycle() override {
        Dst::StartCycle();
        Src::StartCycle();
    }
    // The inputs' channel counts are not compared.
    bool CheckElementSetup() override {
        return Dst::CheckElementSetup() && Src::CheckElementSetup() &&
               SingleDstMultySrcBasicElement<T>::OutputsHaveChannelCount(*this, this->_chansPerSource);
    }
    operator IElementSources<T>*() override { return this; }
    operator AElementBase*() override { return this; }
    operator const AElementBase*() const override { return this; }
};

}  // namespace audioprocessor
