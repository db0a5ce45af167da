/*
 * Owns the elements of one audio graph and drives them through set-up and through each processing
 * cycle. Registration appends an element to one table, whose index is its id, and enters it in the
 * input, output and measure lists; those lists only borrow the pointers. Set-up then carves two
 * shared memory blocks, one of floats and one of doubles, into a slice per element and lets the
 * elements complete and check themselves. A cycle starts all elements, hands out the caller's
 * buffers, and finally runs the outputs and then the measures. Between cycles an output can be
 * switched to listen to another element, with its own source remembered for the way back.
 */
#include "audioprocessor/arranger.h"

#include <exception>
#include <stdexcept>
#include <type_traits>

#include "audioprocessor/exception-text.h"

namespace audioprocessor {

AArranger::AArranger(std::string_view name, uint32_t sampleRate, uint32_t cycleFrames, std::string_view workFolder)
    : _name(name), _sampleRate(sampleRate), _cycleFrames(cycleFrames), _workFolder(workFolder) {
    // Group 0 has to exist from the start: an empty group name resolves to number 0 without a
    // lookup. The name list and the index map are two views of the same table, so an addition goes
    // into both.
    _guiGroupNames.emplace_back("Other");
    _guiGroupIndex.emplace("Other", 0);
}

AArranger::~AArranger() {
    for (ElementDescriptor& d : _elements) {
        // The pointer is cleared at once, so that a GetElement call made while later elements are
        // being destroyed yields null for this one instead of a dangling pointer.
        delete d.element;
        d.element = nullptr;
    }
    _inputs.clear();
    _outputs.clear();
    _measures.clear();
}

// ---------------------------------------------------------------- registry

uint32_t AArranger::_RegisterElement(AElementBase* element) {
    ElementDescriptor d;
    d.element = element;
    // Parameter and group numbers run on from the previous element. If the first two elements have
    // 3 and 2 parameters, their ranges start at 0 and 3 and the third element starts at 3 + 2 = 5.
    // The counts are recorded here, so an element must not change them after registration.
    if (!_elements.empty()) {
        const ElementDescriptor& last = _elements.back();
        d.firstParam = last.firstParam + last.paramCount;
        d.firstGroup = last.firstGroup + last.groupCount;
    }
    d.paramCount = element->GetNumberOfParameters();
    d.groupCount = element->GetNumberOfParamGroups();
    // An element may ask for its group while it is being built, before it has an id.
    d.guiGroup = element->_requestedGuiGroup;
    const auto id = static_cast<uint32_t>(_elements.size());
    _elements.push_back(d);
    // The conversion yields null for an element without that role, and each role is tested
    // separately, so one element may enter several lists. Position in a list follows registration
    // order and is the index used by the getters and the cycle buffers.
    if (auto* in = static_cast<AInputElement*>(*element))
        _inputs.push_back(in);
    if (auto* out = static_cast<AOutputElement*>(*element))
        _outputs.push_back(out);
    if (auto* measure = static_cast<AMeasureElement*>(*element))
        _measures.push_back(measure);
    return id;
}

void AArranger::_SetRegisteredElementId(AElementBase* element, uint32_t id) {
    // Registration itself stores neither the id nor the name, so lookups by name work only after
    // this step. The emplace does not overwrite: for a name already present the earlier id would
    // stay, which is why names must be new.
    element->_id = id;
    _elementIndex.emplace(element->GetName(), id);
}

AElementBase* AArranger::GetElement(uint32_t id) const {
    return id < _elements.size() ? _elements[id].element : nullptr;
}

uint32_t AArranger::FindElementIndex(const std::string& name) const {
    auto it = _elementIndex.find(name);
    return it == _elementIndex.end() ? kUnregisteredElementId : it->second;
}

// k is a position in the input list, not an element id. The throwing helper does not return, so
// the access below it is always in range.
const std::string& AArranger::GetInputName(uint32_t k) const {
    if (k >= _inputs.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetInputName()", "processor input index out of range", k);
    return _inputs[k]->GetName();
}

uint32_t AArranger::GetInputNumChans(uint32_t k) const {
    if (k >= _inputs.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetInputNumChans()", "processor input index out of range",
                               k);
    return _inputs[k]->_GetNumChans();
}

uint32_t AArranger::GetInputBitness(uint32_t k) const {
    if (k >= _inputs.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetInputBitness()", "processor input index out of range",
                               k);
    return _inputs[k]->_GetBitness();
}

// k counts every output, including those that need no buffer, so it can differ from the position
// of that output's pointer in the cycle's buffer array.
const std::string& AArranger::GetOutputName(uint32_t k) const {
    if (k >= _outputs.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetOutputName()", "processor output index out of range",
                               k);
    return _outputs[k]->GetName();
}

uint32_t AArranger::GetOutputNumChans(uint32_t k) const {
    if (k >= _outputs.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetOutputNumChans()",
                               "processor output index out of range", k);
    return _outputs[k]->_GetNumChans();
}

uint32_t AArranger::GetOutputBitness(uint32_t k) const {
    if (k >= _outputs.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetOutputBitness()", "processor output index out of range",
                               k);
    return _outputs[k]->_GetBitness();
}

const std::string& AArranger::GetMeasureName(uint32_t k) const {
    if (k >= _measures.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetMeasureName()", "processor measure index out of range",
                               k);
    return _measures[k]->GetName();
}

// ---------------------------------------------------------------- control-panel groups

uint32_t AArranger::_AddGuiGroupGetIndex(const std::string& name) {
    if (name.empty())
        return 0;
    if (auto it = _guiGroupIndex.find(name); it != _guiGroupIndex.end())
        return it->second;
    // Takes the lowest unnamed slot before growing the list. Such slots arise when a group was
    // added under a number beyond the end: with names at 0 and 3 only, the next new name gets 1.
    uint32_t number = 0;
    while (number < _guiGroupNames.size() && !_guiGroupNames[number].empty())
        ++number;
    if (number == _guiGroupNames.size())
        _guiGroupNames.push_back(name);
    else
        _guiGroupNames[number] = name;
    _guiGroupIndex.emplace(name, number);
    return number;
}

bool AArranger::_AddGuiGroupWithIndex(const std::string& name, uint32_t number) {
    if (name.empty())
        return false;
    // Asking again for the same name and number succeeds without a change; the same name under
    // another number is refused.
    if (auto it = _guiGroupIndex.find(name); it != _guiGroupIndex.end())
        return it->second == number;
    if (number < _guiGroupNames.size())
        return false;
    // Growing to number + 1 leaves the slots in between with empty names. Adding number 3 to a
    // list of one name gives four slots, with 1 and 2 unnamed until new groups fill them.
    _guiGroupNames.resize(static_cast<size_t>(number) + 1);
    _guiGroupNames[number] = name;
    _guiGroupIndex.emplace(name, number);
    return true;
}

void AArranger::_AssignElemToGuiGroup(AElementBase* element, const std::string& name) {
    if (element == nullptr || name.empty())
        return;
    const uint32_t number = _AddGuiGroupGetIndex(name);
    const uint32_t id = element->GetId();
    // Comparing the pointer as well as the id makes sure the descriptor belongs to this element.
    // If it does not, the number is parked in the element, from where registration copies it into
    // the descriptor.
    if (id < _elements.size() && _elements[id].element == element)
        _elements[id].guiGroup = number;
    else
        element->_requestedGuiGroup = number;
}

uint32_t AArranger::GetGuiGroupIndex(const std::string& name) const {
    auto it = _guiGroupIndex.find(name);
    return it == _guiGroupIndex.end() ? 0xFFFFFFFFu : it->second;
}

std::string AArranger::GetGuiGroupName(uint32_t number) const {
    // An unnamed slot inside the list also reads as empty, so an empty result does not prove that
    // the number is out of range.
    return number < _guiGroupNames.size() ? _guiGroupNames[number] : std::string();
}

// ---------------------------------------------------------------- set-up

bool AArranger::_CheckElementConsistency(const AElementBase* element) const {
    if (element == nullptr)
        return false;
    const uint32_t id = element->GetId();
    if (id >= _elements.size())
        return false;
    const ElementDescriptor& d = _elements[id];
    // The counts are compared with those taken at registration because the ranges of all later
    // elements were computed from them; a changed count would make those ranges overlap or leave
    // gaps.
    return d.element == element && element->GetNumberOfParameters() == d.paramCount &&
           element->GetNumberOfParamGroups() == d.groupCount;
}

void AArranger::_SetupBuffers32() {
    // Two passes are needed: the vector must have its final size before any pointer into it is
    // handed out, since a resize may move the memory. Required sizes of 256, 0 and 128 give a
    // total of 384 and offsets 0, 256 and 256. An element must report the same size in both
    // passes, or the slices no longer fit the total.
    size_t total = 0;
    for (const ElementDescriptor& d : _elements)
        total += d.element->GetRequiredBuffer32Size();
    _memory32.resize(total);
    size_t position = 0;
    for (const ElementDescriptor& d : _elements) {
        d.element->SetBufferMemory(_memory32.data() + position);
        position += d.element->GetRequiredBuffer32Size();
    }
}

void AArranger::_SetupBuffers64() {
    size_t total = 0;
    for (const ElementDescriptor& d : _elements)
        total += d.element->GetRequiredBuffer64Size();
    _memory64.resize(total);
    size_t position = 0;
    for (const ElementDescriptor& d : _elements) {
        d.element->SetBufferMemory(_memory64.data() + position);
        position += d.element->GetRequiredBuffer64Size();
    }
}

bool AArranger::_CompleteElementsSetup() {
    // Stops at the first refusal, so the elements after it have not been completed.
    for (const ElementDescriptor& d : _elements)
        if (!d.element->CompleteSetup())
            return false;
    return true;
}

bool AArranger::_CheckElementsSetup() {
    for (const ElementDescriptor& d : _elements)
        if (!d.element->CheckElementSetup())
            return false;
    return true;
}

bool AArranger::_FinalSetup() {
    _SetupBuffers32();
    _SetupBuffers64();
    _SetupParameters();
    _SetupParamGroups();
    // The checks run only once every element has completed, and the name index is built only when
    // all checks have passed.
    if (!_CompleteElementsSetup() || !_CheckElementsSetup())
        return false;
    return _SetupParamIndex();
}

bool AArranger::SetFactoryValues(uint32_t id) {
    AElementBase* element = GetElement(id);
    if (element == nullptr)
        return false;
    // Only exceptions derived from std::exception become false; anything else passes through to
    // the caller. Values set before the throw are not rolled back here.
    try {
        element->SetDefaultParameterValues();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- cycle

void AArranger::_StartCycle() {
    for (const ElementDescriptor& d : _elements)
        d.element->StartCycle();
}

void AArranger::_SetCycleInputBuffers(const void** buffers) {
    const size_t count = _inputs.size();
    // Every input consumes one pointer, in list order, so the array must hold at least as many
    // entries as there are inputs.
    for (size_t k = 0; k < count; ++k)
        _inputs[k]->_SetInputBuffer(buffers[k]);
}

void AArranger::_SetCycleOutputBuffers(void** buffers) {
    // The pointer array is packed: an output that needs no buffer does not use up an entry. With
    // three outputs of which the second needs none, buffers[0] goes to the first and buffers[1] to
    // the third.
    size_t next = 0;
    for (AOutputElement* out : _outputs)
        if (out->IsOutputBufferNeeded())
            out->_SetOutputBuffer(buffers[next++]);
}

void AArranger::_SetCycleMeasureBuffers(void** buffers) {
    size_t next = 0;
    for (AMeasureElement* measure : _measures)
        if (measure->IsMeasureBufferNeeded())
            measure->_SetMeasureBuffer(buffers[next++]);
}

void AArranger::_ProcessCycle() {
    // Outputs run before measures, each in registration order. Other elements are not called from
    // here.
    for (AOutputElement* out : _outputs)
        out->_DoCycleAndProvideOutputBuffer();
    for (AMeasureElement* measure : _measures)
        measure->_DoCycleAndPerformMeasurement();
}

// ---------------------------------------------------------------- monitor tap

template <class T>
bool AArranger::_DoConnectOutputToElem(IElementDestination<T>* output, AElementBase* element, uint32_t sourceIndex) {
    IElementSource<T>* source = nullptr;
    // An element with a single source accepts only index 0, one with several accepts any index
    // below its count. An element offering neither for this sample type leaves the source null and
    // is refused, before the output's connection has been touched.
    if (auto* single = static_cast<IElementSource<T>*>(*element)) {
        if (sourceIndex != 0)
            return false;
        source = single;
    } else if (auto* several = static_cast<IElementSources<T>*>(*element)) {
        if (sourceIndex >= several->GetNumSources())
            return false;
        source = several->GetSource(sourceIndex);
    }
    if (source == nullptr)
        return false;
    IElementSource<T>* previous = output->GetConnectedSource();
    // Only the pointer of the output's sample type is set; the restore step tells from the
    // non-null one what to reconnect.
    if constexpr (std::is_same_v<T, double>)
        _savedSource64 = previous;
    else
        _savedSource32 = previous;
    output->ConnectSource(source);
    return true;
}

bool AArranger::ConnectOutputToElement(uint32_t output, uint32_t element, uint32_t sourceIndex) {
    if (output >= _outputs.size() || _outputs[output] == nullptr)
        return false;
    AElementBase* target = GetElement(element);
    if (target == nullptr)
        return false;
    // Any earlier tap is undone first, since otherwise its source would be saved as if it were the
    // output's own. This must precede the change of _tappedOutput, which the restore reads to find
    // the output to repair. If the new connection is then refused, the earlier tap is already
    // gone.
    RestoreOutputConnections();
    _tappedOutput = output;
    AOutputElement* out = _outputs[output];
    if (auto* d64 = static_cast<IElementDestination<double>*>(*out))
        return _DoConnectOutputToElem(d64, target, sourceIndex);
    if (auto* d32 = static_cast<IElementDestination<float>*>(*out))
        return _DoConnectOutputToElem(d32, target, sourceIndex);
    return false;
}

void AArranger::RestoreOutputConnections() {
    if (_savedSource64 == nullptr && _savedSource32 == nullptr)
        return;
    if (_tappedOutput < _outputs.size() && _outputs[_tappedOutput] != nullptr) {
        AOutputElement* out = _outputs[_tappedOutput];
        if (auto* d64 = static_cast<IElementDestination<double>*>(*out); d64 && _savedSource64)
            d64->ConnectSource(_savedSource64);
        else if (auto* d32 = static_cast<IElementDestination<float>*>(*out); d32 && _savedSource32)
            d32->ConnectSource(_savedSource32);
    }
    // Clearing both pointers marks that no tap is active, so a repeated call returns early.
    _savedSource64 = nullptr;
    _savedSource32 = nullptr;
}

// ---------------------------------------------------------------- exceptions

void AArranger::_ThrowExceptionLogicErr(const char* method, const char* message) const {
    // This and the two overloads below throw the same type, std::invalid_argument, so callers can
    // tell the cases apart only by the text, which is built with the arranger's name.
    throw std::invalid_argument(exception_text::ArrangerForm(method, message, _name));
}

void AArranger::_ThrowExceptionInvalid(const char* method, const char* message, uint32_t index) const {
    throw std::invalid_argument(exception_text::ArrangerIndexForm(method, message, index, _name));
}

void AArranger::_ThrowExceptionInvalid(const char* method, const char* message, std::string_view text) const {
    throw std::invalid_argument(exception_text::ArrangerTextForm(method, message, text, _name));
}

}  // namespace audioprocessor
