/*
 * Gives the tests graphs whose output can be worked out by hand. TestArranger registers elements
 * and opens the arranger's building steps to the tests, while the element templates cover the four
 * combinations of one or several inputs and outputs. Processing runs by pull: when a block is
 * asked of an element, it pulls its sources, reads the blocks they left and sets a block of its
 * own. A block is a data pointer with a gain, and a sample's real value is the product of both, so
 * an element either applies the gain or passes it on.
 */
#pragma once

// Arranger and elements that the audio-processor tests build graphs from.

#include <cstdint>
#include <new>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/typical-element-bases.h"

namespace audioprocessor_test {

using namespace audioprocessor;

// An arranger whose elements are added in code, by the factory's steps: construct, refuse an
// empty or known name, register, then set the id and index the name.
class TestArranger : public AArranger {
public:
    // With the default of 8 frames per cycle, a two-channel element handles 16 samples.
    explicit TestArranger(std::string_view name = "Karbis", uint32_t sampleRate = 48000, uint32_t cycleFrames = 8)
        : AArranger(name, sampleRate, cycleFrames, "/tmp/karbis-work") {}

    template <class E, class... A>
    E* Add(std::string_view name, A&&... args) {
        // The nothrow form covers only a failed allocation, which gives nullptr; an exception from
        // the element's constructor still reaches the caller.
        E* e = new (std::nothrow) E(*this, name, std::forward<A>(args)...);
        if (e == nullptr)
            return nullptr;
        // The name is read back from the element, so the check sees what would be registered. A
        // refused element is not yet known to the arranger and has to be deleted here.
        if (e->GetName().empty() || _HasElementName(e->GetName())) {
            delete e;
            return nullptr;
        }
        // Registration runs first, as its result is the id that the outer call sets.
        _SetRegisteredElementId(e, _RegisterElement(e));
        return e;
    }

    bool CreateFromJson(const JSON::Value& structure, bool insertTest = false) {
        return _CreateElementsFromJson(structure, insertTest);
    }
    // Makes no elements: those named in the structure must have been added before.
    bool ConnectFromJson(const JSON::Value& structure) { return _ConnectElementsFromJson(structure); }
    void InsertTestElements() { _InsertTestElements(); }
    // T is the sample type, float or double. A refused name gives nullptr, and a type that can't
    // be made throws.
    template <class T>
    AElementBase* MakeByType(const ElementFactoryArgs& args) {
        return _CreateElementByType<T>(args);
    }
};

// Doubles its input into its own work memory and counts its provide steps.
template <class T>
class DoublerElement : public SingleDstSingleSrcBasicElement<T> {
public:
    DoublerElement(AArranger& arranger, std::string_view const& name, uint32_t numch)
        : SingleDstSingleSrcBasicElement<T>(arranger, name, numch) {}

    // A borrowed type: code that goes by it takes this element for a biquad.
    ElementType GetElementType() const override { return ElementType::Biquad; }
    std::string GetDescription() const override { return "Doubler"; }
    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    // Sizes are counted in samples, not bytes. Only the size for T is above 0, so the arranger is
    // asked for one kind of memory.
    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? Samples() : 0; }
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? Samples() : 0; }

    void _ProvideOutputBlockForSource() override {
        ++provides;
        this->_PullSourceBlock();
        T* out = Memory();
        const size_t n = Samples();
        // The input's gain is worked into the samples, which is why the block set below has gain
        // 1. A sample of 0.25 with gain 1 becomes 0.5.
        for (size_t i = 0; i < n; ++i)
            out[i] = this->_inBlock.data[i] * this->_inBlock.gain * T(2);
        this->_block = AudioBlock<T>{out, T(1)};
    }

    // Points to work memory only after the arranger has handed it over.
    T* Memory() const {
        if constexpr (std::is_same_v<T, float>)
            return this->_buffer32;
        else
            return this->_buffer64;
    }
    // The cast comes before the product, so that it is computed in size_t and not in 32 bits.
    size_t Samples() const { return size_t(this->GetArranger().GetCycleFrames()) * this->_numChans; }
    float* Buf32() const { return this->_buffer32; }
    double* Buf64() const { return this->_buffer64; }

    int provides = 0;
};

// One input, `outputs` outputs: output k carries the input block with gain (k + 1).
template <class T>
class FanOutElement : public SingleDstMultySrcBasicElement<T> {
public:
    FanOutElement(AArranger& arranger, std::string_view const& name, uint32_t outputs, uint32_t numch)
        : SingleDstMultySrcBasicElement<T>(arranger, name, outputs, numch) {}

    ElementType GetElementType() const override { return ElementType::Xover4LR; }
    std::string GetDescription() const override { return "FanOut"; }
    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    // Counts one step for the whole set of outputs, however many there are, and leaves the rest to
    // the base.
    void _ProvideOutputBlocksForAllSources() override {
        ++provides;
        SingleDstMultySrcBasicElement<T>::_ProvideOutputBlocksForAllSources();
    }
    void _ProvideOutputBlockForSource(uint32_t index) override {
        this->_PullSourceBlock();
        // No samples are copied: each output points to the source's own data and differs only in
        // gain. With an input gain of 1, output 2 has gain 3.
        this->_outputs[index].block = AudioBlock<T>{this->_inBlock.data, this->_inBlock.gain * T(index + 1)};
    }

    int provides = 0;
};

// Sums its inputs into its work memory.
template <class T>
class SumElement : public MultyDstSingleSrcBasicElement<T> {
public:
    SumElement(AArranger& arranger, std::string_view const& name, uint32_t inputs, uint32_t numch)
        : MultyDstSingleSrcBasicElement<T>(arranger, name, inputs, numch) {}

    ElementType GetElementType() const override { return ElementType::MixerNx1; }
    std::string GetDescription() const override { return "Sum"; }
    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    size_t GetRequiredBuffer32Size() const override {
        return std::is_same_v<T, float> ? size_t(this->GetArranger().GetCycleFrames()) * this->_numChans : 0;
    }
    size_t GetRequiredBuffer64Size() const override {
        return std::is_same_v<T, double> ? size_t(this->GetArranger().GetCycleFrames()) * this->_numChans : 0;
    }
    void _ProvideOutputBlockForSource() override {
        this->_PullSourceBlocks();
        T* out;
        if constexpr (std::is_same_v<T, float>)
            out = this->_buffer32;
        else
            out = this->_buffer64;
        const size_t n = size_t(this->GetArranger().GetCycleFrames()) * this->_numChans;
        // Sums into its own memory and never into an input's block, because two inputs may share
        // one source and would then read changed samples.
        for (size_t i = 0; i < n; ++i) {
            out[i] = 0;
            for (uint32_t k = 0; k < this->_numDestinations; ++k)
                out[i] += this->_inputs[k].block.data[i] * this->_inputs[k].block.gain;
        }
        this->_block = AudioBlock<T>{out, T(1)};
    }
};

// Gives each output the block of input 0, data and gain unchanged. It pulls all inputs but needs
// at least one, since input 0 is read without a check.
template <class T>
class MatrixElement : public MultyDstMultySrcBasicElement<T> {
public:
    MatrixElement(AArranger& arranger, std::string_view const& name, uint32_t inputs, uint32_t outputs, uint32_t numch)
        : MultyDstMultySrcBasicElement<T>(arranger, name, inputs, outputs, numch) {}

    ElementType GetElementType() const override { return ElementType::Undefined; }
    std::string GetDescription() const override { return "Matrix"; }
    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    void _ProvideOutputBlockForSource(uint32_t index) override {
        this->_PullSourceBlocks();
        this->_outputs[index].block = this->_inputs[0].block;
    }
};

}  // namespace audioprocessor_test
