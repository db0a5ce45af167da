#pragma once

// A processor of one input, a simple gain (pending gain on the block), the element under test
// and one output, run over a whole signal
// cycle by cycle: the shape most element tests need.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {

template <class T, class E>
class ElementChain {
public:
    template <class... A>
    ElementChain(uint32_t sampleRate, uint32_t cycleFrames, uint32_t numch, A&&... args)
        : arranger("Karbis", sampleRate, cycleFrames), numch(numch) {
        input = arranger.Add<InputElement<T>>("in", numch);
        pre = arranger.Add<SimpleGainElement<T>>("pre", numch);
        // An element of a fixed channel count takes none.
        if constexpr (std::is_constructible_v<E, AArranger&, std::string_view, uint32_t, A...>)
            element = arranger.Add<E>("element", numch, std::forward<A>(args)...);
        else
            element = arranger.Add<E>("element", std::forward<A>(args)...);
        output = arranger.Add<OutputElement<T>>("out", numch);
        pre->ConnectSource(input);
        element->ConnectSource(pre);
        output->ConnectSource(element);
    }

    bool Setup() { return arranger._FinalSetup(); }

    // Whole cycles only: the signal is cut (or padded with zeros) to a multiple of the cycle.
    std::vector<T> Process(std::vector<T> signal) {
        const size_t cycle = size_t(arranger.GetCycleFrames()) * numch;
        signal.resize((signal.size() + cycle - 1) / cycle * cycle);
        std::vector<T> out(signal.size());
        for (size_t pos = 0; pos < signal.size(); pos += cycle) {
            arranger._StartCycle();
            const void* in = signal.data() + pos;
            void* o = out.data() + pos;
            arranger._SetCycleInputBuffers(&in);
            arranger._SetCycleOutputBuffers(&o);
            arranger._ProcessCycle();
        }
        return out;
    }

    TestArranger arranger;
    uint32_t numch;
    InputElement<T>* input = nullptr;
    SimpleGainElement<T>* pre = nullptr;  // unit gain unless a test sets one
    E* element = nullptr;
    OutputElement<T>* output = nullptr;
};

}  // namespace audioprocessor_test
