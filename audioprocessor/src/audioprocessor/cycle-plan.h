#pragma once

// How an arranger runs its cycles, worked out once whenever the arrangement changes (set-up, a new
// connection, a monitor tap) instead of being rediscovered in every cycle through the elements'
// virtual operations.
//
// The plan knows the input, output and simple gain elements by type: it resets them, hands them
// their buffers and runs them by direct calls, and a chain of simple gains fed by an input is
// computed in one loop, upstream first, before the outputs run, so that the outputs' pulls find
// their blocks ready. Every other element is reset through its StartCycle and computed when it is
// first pulled, as the connection bases define. The result is the same as that of the plain pull
// model: gains have no effect beyond their own blocks, so computing them ahead changes nothing
// else.
//
// Which outputs and measures take a caller's buffer is read from IsOutputBufferNeeded and
// IsMeasureBufferNeeded when the plan is made.

#include <cstdint>
#include <vector>

#include "audioprocessor/audio-block.h"
#include "audioprocessor/element-interfaces.h"

namespace audioprocessor {

class AArranger;
class AElementBase;
class AInputElement;
class AOutputElement;
class AMeasureElement;
template <class T>
class InputElement;
template <class T>
class OutputElement;
template <class T>
class SimpleGainElement;

class CyclePlan {
public:
    // Allocates only when the arranger has more elements than at the last build.
    void Build(const AArranger& arranger);

    void StartCycle() const;
    void SetInputBuffers(const void** buffers) const;
    void SetOutputBuffers(void** buffers) const;
    void SetMeasureBuffers(void** buffers) const;
    void Process() const;

private:
    template <class T>
    struct GainStep {
        SimpleGainElement<T>* gain;
        const AudioBlock<T>* source;
        // The source is the gain of the step before: its block is taken as it was computed.
        bool chained;
    };
    template <class T>
    struct Typed {
        std::vector<InputElement<T>*> inputs;
        std::vector<SimpleGainElement<T>*> gains;
        std::vector<OutputElement<T>*> outputs;
        // The gains fed by an input through gains only, each after its source.
        std::vector<GainStep<T>> gainSteps;
    };
    // One of the three pointers is set: the typed ones when the element is known.
    struct InputHandOut {
        AInputElement* element;
        InputElement<float>* input32;
        InputElement<double>* input64;
    };
    struct OutputStep {
        AOutputElement* element;
        OutputElement<float>* output32;
        OutputElement<double>* output64;
        // The source's block when the plan computes the source itself; null: pulled.
        const AudioBlock<float>* source32;
        const AudioBlock<double>* source64;
    };
    enum class Visit : uint8_t { Unseen, Open, Planned, Pulled };

    template <class T>
    void _BuildTyped(const AArranger& arranger, Typed<T>& typed);
    template <class T>
    const AudioBlock<T>* _PlannedBlock(const AArranger& arranger, IElementSource<T>* source) const;
    template <class T>
    static void _ResetTyped(const Typed<T>& typed);
    template <class T>
    static void _RunGains(const Typed<T>& typed);

    std::vector<AElementBase*> _otherResets;
    Typed<float> _float;
    Typed<double> _double;
    std::vector<InputHandOut> _inputs;
    // Only the outputs and measures that take a buffer.
    std::vector<OutputStep> _outputHandOuts;
    std::vector<AMeasureElement*> _measureHandOuts;
    std::vector<OutputStep> _outputs;
    std::vector<AMeasureElement*> _measures;
    // Work space of Build, kept so that a rebuild between cycles does not allocate.
    std::vector<Visit> _visits;
    std::vector<uint32_t> _chain;
};

}  // namespace audioprocessor
