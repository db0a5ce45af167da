/*
 * Turns the arranger's element graph into flat lists once, so that a cycle can run through them
 * without casts or a search for sources. Build sorts the elements by concrete type, puts the
 * simple gains that hang on an input into upstream-first order and looks up the blocks the outputs
 * read; the cycle functions then only walk these lists. The arranger's own cycle functions at the
 * end make sure a plan exists before they use it. The plan keeps plain pointers to elements and
 * blocks, so it holds only as long as elements and connections stay as they were at Build.
 */
#include "audioprocessor/cycle-plan.h"

#include "audioprocessor/arranger.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"

namespace audioprocessor {

// ---------------------------------------------------------------- building

void CyclePlan::Build(const AArranger& arranger) {
    const auto& elements = arranger._elements;
    const size_t n = elements.size();
    _otherResets.clear();
    _otherResets.reserve(n);
    // The element count bounds every one of these lists, so the insertions below need no further
    // allocation.
    auto clearTyped = [n](auto& typed) {
        typed.inputs.clear();
        typed.gains.clear();
        typed.outputs.clear();
        typed.gainSteps.clear();
        typed.inputs.reserve(n);
        typed.gains.reserve(n);
        typed.outputs.reserve(n);
        typed.gainSteps.reserve(n);
    };
    clearTyped(_float);
    clearTyped(_double);
    _visits.reserve(n);
    _visits.assign(n, Visit::Unseen);
    _chain.clear();
    _chain.reserve(n);

    for (const AArranger::ElementDescriptor& d : elements) {
        AElementBase* e = d.element;
        if (e == nullptr)
            continue;
        // Each element that is present lands in exactly one list, a typed one or _otherResets, so
        // StartCycle reaches it once per cycle.
        if (auto* in32 = dynamic_cast<InputElement<float>*>(e))
            _float.inputs.push_back(in32);
        else if (auto* in64 = dynamic_cast<InputElement<double>*>(e))
            _double.inputs.push_back(in64);
        else if (auto* g32 = dynamic_cast<SimpleGainElement<float>*>(e))
            _float.gains.push_back(g32);
        else if (auto* g64 = dynamic_cast<SimpleGainElement<double>*>(e))
            _double.gains.push_back(g64);
        else if (auto* out32 = dynamic_cast<OutputElement<float>*>(e))
            _float.outputs.push_back(out32);
        else if (auto* out64 = dynamic_cast<OutputElement<double>*>(e))
            _double.outputs.push_back(out64);
        else
            _otherResets.push_back(e);
    }
    // Must come before the outputs are resolved: _PlannedBlock relies on the verdicts left in
    // _visits. Without them every gain would look unplanned and its output would get no block.
    _BuildTyped(arranger, _float);
    _BuildTyped(arranger, _double);

    // All inputs are kept, in the arranger's order, because the position here is also the index
    // into the caller's buffer array. An input of neither known type leaves both typed pointers
    // null and is reached through its base class.
    _inputs.clear();
    _inputs.reserve(arranger._inputs.size());
    for (AInputElement* in : arranger._inputs)
        _inputs.push_back(InputHandOut{in, dynamic_cast<InputElement<float>*>(in),
                                       dynamic_cast<InputElement<double>*>(in)});

    _outputs.clear();
    _outputHandOuts.clear();
    _outputs.reserve(arranger._outputs.size());
    _outputHandOuts.reserve(arranger._outputs.size());
    for (AOutputElement* out : arranger._outputs) {
        OutputStep step{out, dynamic_cast<OutputElement<float>*>(out),
                        dynamic_cast<OutputElement<double>*>(out), nullptr, nullptr};
        // The source stays null when the output is fed by something the plan does not compute.
        if (step.output32 != nullptr)
            step.source32 = _PlannedBlock(arranger, step.output32->GetConnectedSource());
        if (step.output64 != nullptr)
            step.source64 = _PlannedBlock(arranger, step.output64->GetConnectedSource());
        _outputs.push_back(step);
        // Outputs without need of a buffer are left out, which shifts the numbering: if the second
        // of three outputs needs none, buffers[1] belongs to the third. The need is asked for here
        // only, not in each cycle.
        if (out->IsOutputBufferNeeded())
            _outputHandOuts.push_back(step);
    }

    _measures.clear();
    _measureHandOuts.clear();
    _measures.reserve(arranger._measures.size());
    _measureHandOuts.reserve(arranger._measures.size());
    // Every measure runs in the cycle, but only those that need a buffer count in the numbering of
    // the measure buffers.
    for (AMeasureElement* measure : arranger._measures) {
        _measures.push_back(measure);
        if (measure->IsMeasureBufferNeeded())
            _measureHandOuts.push_back(measure);
    }
}

// Follows every simple gain up its chain of simple gains. A chain that starts at an input is
// planned, upstream first; one that starts anywhere else (another element, no source, a loop, an
// element of another arranger) is left to the pulls.
template <class T>
void CyclePlan::_BuildTyped(const AArranger& arranger, Typed<T>& typed) {
    const auto& elements = arranger._elements;
    const auto n = static_cast<uint32_t>(elements.size());
    auto gainAt = [&elements](uint32_t id) {
        return dynamic_cast<SimpleGainElement<T>*>(elements[id].element);
    };
    for (uint32_t id = 0; id < n; ++id) {
        if (_visits[id] != Visit::Unseen || gainAt(id) == nullptr)
            continue;
        _chain.clear();
        // Stays at Pulled unless the walk reaches an input or a gain that is already planned.
        Visit verdict = Visit::Pulled;
        uint32_t current = id;
        for (;;) {
            _chain.push_back(current);
            // Open marks the gains of the current walk. A loop comes back to an open one, which is
            // neither unseen nor planned, so the walk ends with the verdict Pulled. It also means
            // that a gain enters the chain only once.
            _visits[current] = Visit::Open;
            IElementSource<T>* source = gainAt(current)->GetConnectedSource();
            if (source == nullptr)
                break;
            if (dynamic_cast<InputElement<T>*>(source) != nullptr) {
                verdict = Visit::Planned;
                break;
            }
            auto* upstream = dynamic_cast<SimpleGainElement<T>*>(source);
            if (upstream == nullptr)
                break;
            const uint32_t up = upstream->GetId();
            // An id is only unique within its arranger. Comparing the pointer as well keeps a
            // foreign gain with the same id from being taken for one of ours.
            if (up >= n || elements[up].element != upstream)
                break;
            if (_visits[up] == Visit::Unseen) {
                current = up;
                continue;
            }
            // The upstream part has been settled by an earlier walk, so its steps are already in
            // the list and only the new part is added.
            if (_visits[up] == Visit::Planned)
                verdict = Visit::Planned;
            break;
        }
        // The chain was collected from downstream to upstream, so it is read backwards. If gain 0
        // is fed by 1, 1 by 2 and 2 by an input, the chain is 0, 1, 2 and the steps become 2, 1,
        // 0. The order also matters for _PlannedBlock, which finds the block of a gain only once
        // that gain is marked as planned.
        for (size_t k = _chain.size(); k-- > 0;) {
            const uint32_t gid = _chain[k];
            _visits[gid] = verdict;
            if (verdict == Visit::Planned) {
                SimpleGainElement<T>* gain = gainAt(gid);
                const AudioBlock<T>* source = _PlannedBlock(arranger, gain->GetConnectedSource());
                // True when the step just before computes the very block this one reads. If gains
                // 1 and 2 both hang on gain 0 and the steps are 0, 1, 2, then 1 is chained, while
                // 2 follows 1 and reads the block of 0 through its pointer.
                const bool chained =
                    !typed.gainSteps.empty() && typed.gainSteps.back().gain->_CycleBlock() == source;
                typed.gainSteps.push_back(GainStep<T>{gain, source, chained});
            }
        }
    }
}

// The block of an input, or of a simple gain that the plan computes, or null.
template <class T>
const AudioBlock<T>* CyclePlan::_PlannedBlock(const AArranger& arranger, IElementSource<T>* source) const {
    if (source == nullptr)
        return nullptr;
    if (auto* in = dynamic_cast<InputElement<T>*>(source))
        return in->_CycleBlock();
    if (auto* gain = dynamic_cast<SimpleGainElement<T>*>(source)) {
        const uint32_t id = gain->GetId();
        // The range test comes first because the id may belong to another arranger and exceed both
        // tables.
        if (id < _visits.size() && arranger._elements[id].element == gain && _visits[id] == Visit::Planned)
            return gain->_CycleBlock();
    }
    return nullptr;
}

// ---------------------------------------------------------------- one cycle
// Inline: the arranger's cycle operations below are their only callers.

template <class T>
void CyclePlan::_ResetTyped(const Typed<T>& typed) {
    for (InputElement<T>* in : typed.inputs)
        in->StartCycle();
    for (SimpleGainElement<T>* gain : typed.gains)
        gain->StartCycle();
    for (OutputElement<T>* out : typed.outputs)
        out->StartCycle();
}

// Runs the steps in list order, which guarantees that a source is computed before its reader. A
// chained step gets the block just returned instead of reading it through the pointer. The first
// step is never chained, so the empty initial block is not used.
template <class T>
void CyclePlan::_RunGains(const Typed<T>& typed) {
    AudioBlock<T> last;
    for (const GainStep<T>& step : typed.gainSteps)
        last = step.gain->_ProvideFromBlock(step.chained ? last : *step.source);
}

inline void CyclePlan::StartCycle() const {
    for (AElementBase* e : _otherResets)
        e->StartCycle();
    _ResetTyped(_float);
    _ResetTyped(_double);
}

// Expects one entry for each input of the arranger, in the arranger's order.
inline void CyclePlan::SetInputBuffers(const void** buffers) const {
    const size_t count = _inputs.size();
    for (size_t k = 0; k < count; ++k) {
        const InputHandOut& h = _inputs[k];
        if (h.input32 != nullptr)
            h.input32->_SetInputBuffer(buffers[k]);
        else if (h.input64 != nullptr)
            h.input64->_SetInputBuffer(buffers[k]);
        else
            h.element->_SetInputBuffer(buffers[k]);
    }
}

// The array is indexed by the outputs that need a buffer, not by all outputs.
inline void CyclePlan::SetOutputBuffers(void** buffers) const {
    const size_t count = _outputHandOuts.size();
    for (size_t k = 0; k < count; ++k) {
        const OutputStep& h = _outputHandOuts[k];
        if (h.output32 != nullptr)
            h.output32->_SetOutputBuffer(buffers[k]);
        else if (h.output64 != nullptr)
            h.output64->_SetOutputBuffer(buffers[k]);
        else
            h.element->_SetOutputBuffer(buffers[k]);
    }
}

inline void CyclePlan::SetMeasureBuffers(void** buffers) const {
    const size_t count = _measureHandOuts.size();
    for (size_t k = 0; k < count; ++k)
        _measureHandOuts[k]->_SetMeasureBuffer(buffers[k]);
}

// The gains come first, because the planned blocks handed to the outputs have to be filled by
// then. Every planned gain runs, whether or not an output reads it. Measures follow after all
// outputs.
inline void CyclePlan::Process() const {
    _RunGains(_float);
    _RunGains(_double);
    for (const OutputStep& step : _outputs) {
        if (step.output32 != nullptr)
            step.output32->_DoCycleWithSourceBlock(step.source32);
        else if (step.output64 != nullptr)
            step.output64->_DoCycleWithSourceBlock(step.source64);
        else
            step.element->_DoCycleAndProvideOutputBuffer();
    }
    for (AMeasureElement* measure : _measures)
        measure->_DoCycleAndPerformMeasurement();
}

// ---------------------------------------------------------------- the arranger's cycle

void AArranger::_StartCycle() {
    // Each of the cycle functions checks for the plan itself, so none depends on another having
    // been called first.
    _EnsureCyclePlan();
    _cyclePlan.StartCycle();
}

void AArranger::_SetCycleInputBuffers(const void** buffers) {
    _EnsureCyclePlan();
    _cyclePlan.SetInputBuffers(buffers);
}

void AArranger::_SetCycleOutputBuffers(void** buffers) {
    _EnsureCyclePlan();
    _cyclePlan.SetOutputBuffers(buffers);
}

void AArranger::_SetCycleMeasureBuffers(void** buffers) {
    _EnsureCyclePlan();
    _cyclePlan.SetMeasureBuffers(buffers);
}

void AArranger::_ProcessCycle() {
    _EnsureCyclePlan();
    _cyclePlan.Process();
}

void AArranger::_BuildCyclePlan() {
    _cyclePlan.Build(*this);
    // Set only after Build has returned, so a build that throws does not mark the plan as valid.
    _cyclePlanValid = true;
}

}  // namespace audioprocessor
