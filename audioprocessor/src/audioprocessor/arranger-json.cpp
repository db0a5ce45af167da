// The arranger's two documents: the structure (which elements, how wide, how connected, how
// grouped) that builds and saves the graph, and the settings (every element's parameters).

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/gain-element.h"
#include "json/json_value.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace audioprocessor {
namespace {

// Turns a JSON object keyed by element name into a connected graph of elements and back, and
// separately moves each element's settings in and out of JSON. Building has a fixed order: entries
// are sorted by id, elements are created, their inputs are connected by source name, and
// _FinalSetup gives the verdict. Saving walks _elements and writes members that building reads.
// Settings are matched to elements that already exist, by name and then by type. Both documents
// use the element's name as the key, so two elements of one name would share one entry.
const JSON::Value* FindObjectMember(const JSON::Value& object, std::wstring_view key) {
    return object.Type() == JSON::ObjectType_Object ? object.Find(key) : nullptr;
}

// The element-specific members of the structure: a gain's limits, an equaliser's filter count.
template <class T>
void SaveElementSpecificParams(AElementBase* element, JSON::Value& member) {
    // T has to be the element's own precision. A GainElement<double> asked about with T = float
    // matches neither cast, and its limits would be left out of the document without an error.
    if (auto* gain = dynamic_cast<GainElement<T>*>(element)) {
        member[L"gainmin"] = static_cast<double>(gain->GetGainMin());
        member[L"gainmax"] = static_cast<double>(gain->GetGainMax());
    } else if (auto* pareq = dynamic_cast<BiquadPareqElement<T>*>(element)) {
        member[L"numfilters"] = static_cast<unsigned int>(pareq->GetNumFilters());
    }
}

// The connection of one input: nothing when it has no source; the source element's name when
// that element has a single output of the type, else [name, output number].
template <class T>
void SaveConnection(IElementSource<T>* source, JSON::Value& target, bool& written) {
    // Cleared first, so that both early returns below report that nothing was stored.
    written = false;
    if (source == nullptr)
        return;
    AElementBase* owner = source->GetSelfElement();
    if (owner == nullptr)
        return;
    const std::wstring name = text::UTF8_UTF16(owner->GetName());
    // The single output of an element "mix" is stored as "mix", while the second output of "split"
    // is stored as ["split", 1], because outputs count from 0. _LookupSourceElemFromJsonAndConnect
    // understands these two shapes, so a change here needs the same change there.
    if (static_cast<IElementSource<T>*>(*owner) != nullptr) {
        target = name;
    } else {
        target.SetTypeArray();
        const unsigned int first = 0;
        const unsigned int second = 1;
        target[first] = name;
        target[second] = static_cast<unsigned int>(source->GetSourceIndex());
    }
    written = true;
}

// The single-input interface is asked first and ends the method, so an element offering both would
// be saved under "input" alone. _ConnectElementsFromJson has the same preference when it reads.
template <class T>
void SaveConnections(AElementBase* element, JSON::Value& member) {
    if (auto* single = static_cast<IElementDestination<T>*>(*element)) {
        // Built apart from the entry and moved in once a source is known. An open single input
        // thus leaves no "input" member, and the connecting step passes over the element.
        JSON::Value connection;
        bool written = false;
        SaveConnection(single->GetConnectedSource(), connection, written);
        if (written)
            member[L"input"] = std::move(connection);
        return;
    }
    if (auto* several = static_cast<IElementDestinations<T>*>(*element)) {
        JSON::Value& inputs = member[L"inputs"];
        inputs.SetTypeArray();
        const uint32_t count = several->GetNumDestinations();
        // The array gets its full length at once, so that position i stands for input i even when
        // an earlier input is open. Reading demands exactly GetNumDestinations entries.
        inputs.SetArraySize(count);
        for (uint32_t i = 0; i < count; ++i) {
            bool written = false;
            SaveConnection(several->GetConnectedSource(i), inputs[i], written);
            // The text form has no undefined value: an open input reads back as no connection.
            if (!written)
                inputs[i] = JSON::LiteralValue_Null;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- building

bool AArranger::_CreateElementsFromJson(const JSON::Value& structure, bool insertTestElements) {
    if (structure.Type() != JSON::ObjectType_Object)
        return false;
    // _CreateElementFromJson rejects an entry by throwing std::invalid_argument. Catching it here
    // gives the caller one form of failure, a false result.
    try {
        const size_t count = structure.ObjectSize();
        // Tested before the slot table is allocated, because its length comes straight from the
        // document.
        if (count > kMaxStructureElements)
            return false;
        // Holds a pointer into the structure, not a copy, so the structure must stay unchanged
        // until the elements are made. A null entry marks an id that nobody claimed.
        struct Slot {
            std::wstring name;
            const JSON::Value* entry = nullptr;
        };
        // The ids must be the numbers 0 to count - 1, each used once. With three members, the ids
        // 2, 0 and 1 are accepted and the elements are created in the order 0, 1, 2, however the
        // object lists them; an id of 3 or -1 rejects the document.
        std::vector<Slot> slots(count);
        bool idsOk = true;
        structure.EnumSubObjects([&](const std::wstring& key, const JSON::Value& entry) {
            // The callback has no way to stop the enumeration, so after the first bad id the
            // remaining calls do nothing.
            if (!idsOk)
                return;
            // A member that is not an object gives null here just like a missing id, so either one
            // rejects the document.
            const JSON::Value* id = FindObjectMember(entry, L"id");
            if (id == nullptr || id->Type() != JSON::ObjectType_Integer) {
                idsOk = false;
                return;
            }
            const long number = static_cast<long>(*id);
            if (number < 0 || static_cast<unsigned long>(number) >= count) {
                idsOk = false;
                return;
            }
            // A repeated id overwrites: another slot stays empty and ends the build.
            slots[static_cast<size_t>(number)] = Slot{key, &entry};
        });
        if (!idsOk)
            return false;
        for (const Slot& slot : slots) {
            if (slot.entry == nullptr)
                return false;
            _CreateElementFromJson(slot.name, *slot.entry);
        }
        // Connecting waits until the whole set of elements has been created, since an element may
        // name a source whose id is higher than its own.
        if (!_ConnectElementsFromJson(structure))
            return false;
        if (insertTestElements)
            _InsertTestElements();
        // Runs after the test elements are inserted, so that they take part in the set-up. An
        // empty object also gets this far, with no element made from it, and the result is then
        // decided here.
        return _FinalSetup();
    } catch (const std::exception&) {
        return false;
    }
}

// Creates one element from its entry and places it in its GUI group. There is no return value: a
// bad width or an excessive count is reported by throwing, which ends the whole build.
void AArranger::_CreateElementFromJson(const std::wstring& name, const JSON::Value& entry) {
    ElementFactoryArgs args;
    args.name = text::UTF16_UTF8(name);
    args.type = GetElementTypeFromJson(entry, L"element_type");
    if (args.type == ElementType::Undefined)
        return;

    // Zero is not a valid width, so an entry that never sets the bitness ends in the throw below
    // instead of getting a default precision.
    uint32_t bitness = 0;
    entry.GetTry(args.numch, L"numch");
    entry.GetTry(args.numinputs, L"numinputs");
    entry.GetTry(args.numoutputs, L"numoutputs");
    entry.GetTry(args.numfilters, L"numfilters");
    entry.GetTry(bitness, L"bitness");
    entry.GetTry(args.pullmsecs, L"pullmsecs");
    entry.GetTry(args.gainmin, L"gainmin");
    entry.GetTry(args.gainmax, L"gainmax");
    // Both limits are tested before the element is created, so that the document cannot make it
    // allocate for more channels or inputs than the arranger allows.
    if (args.numch > kMaxStructureChannels)
        throw std::invalid_argument("too many element channels");
    if (args.numinputs > kMaxStructureInputs)
        throw std::invalid_argument("too many element inputs");

    AElementBase* element = nullptr;
    if (bitness == 32)
        element = _CreateElementByType<float>(args);
    else if (bitness == 64)
        element = _CreateElementByType<double>(args);
    else
        throw std::invalid_argument("wrong element bitness");

    std::string group;
    // A group name that is not a string counts as no group. Grouping affects presentation, so it
    // does not fail the build.
    if (const JSON::Value* groupName = entry.Find(L"guigroup"); groupName && groupName->Type() == JSON::ObjectType_String)
        group = text::UTF16_UTF8(static_cast<std::wstring_view>(*groupName));
    uint32_t groupNumber = 0;
    // A group number makes the group table that long: numbers beyond any sensible layout are
    // not taken.
    if (!group.empty() && entry.GetTry(groupNumber, L"guigindx") && groupNumber <= kMaxStructureElements)
        _AddGuiGroupWithIndex(group, groupNumber);
    // Assignment goes by name. An element whose group number is missing or too large is therefore
    // still put in its group; just the request for that number is dropped.
    if (element != nullptr && !group.empty())
        _AssignElemToGuiGroup(element, group);
}

// Finds the source that a connection names and attaches it to one input. The caller passes either
// input or inputs and leaves the other null; inputNumber matters for inputs alone. On false this
// call has connected nothing.
template <class T>
bool AArranger::_LookupSourceElemFromJsonAndConnect(const JSON::Value& connection, IElementDestination<T>* input,
                                                    IElementDestinations<T>* inputs, uint32_t inputNumber) {
    IElementSource<T>* source = nullptr;
    const unsigned int first = 0;
    const unsigned int second = 1;
    if (connection.Type() == JSON::ObjectType_Array && connection.ArraySize() == 2 &&
        connection[first].Type() == JSON::ObjectType_String && connection[second].Type() == JSON::ObjectType_Integer) {
        AElementBase* element =
            GetElement(FindElementIndex(text::UTF16_UTF8(static_cast<std::wstring_view>(connection[first]))));
        if (element == nullptr)
            return false;
        auto* outputs = static_cast<IElementSources<T>*>(*element);
        const long number = static_cast<long>(connection[second]);
        // The null test comes first because GetNumSources is called through the pointer. An
        // element with two outputs accepts the numbers 0 and 1 and refuses 2.
        if (outputs == nullptr || number < 0 || static_cast<unsigned long>(number) >= outputs->GetNumSources())
            return false;
        source = outputs->GetSource(static_cast<uint32_t>(number));
    } else if (connection.Type() == JSON::ObjectType_String) {
        AElementBase* element = GetElement(FindElementIndex(text::UTF16_UTF8(static_cast<std::wstring_view>(connection))));
        if (element == nullptr)
            return false;
        // Null when the element has no single output of type T. A float source named for a double
        // input is therefore refused, not converted.
        source = static_cast<IElementSource<T>*>(*element);
    }
    if (source == nullptr)
        return false;
    if (input != nullptr)
        input->ConnectSource(source);
    else
        inputs->ConnectSource(inputNumber, source);
    return true;
}

// Walks the created elements and looks up each one's entry by name. The first connection that
// fails ends the pass, and the connections made before it stay in place.
bool AArranger::_ConnectElementsFromJson(const JSON::Value& structure) {
    for (const ElementDescriptor& d : _elements) {
        AElementBase* element = d.element;
        if (element == nullptr)
            continue;
        const JSON::Value* entry = FindObjectMember(structure, text::UTF8_UTF16(element->GetName()));
        if (entry == nullptr || entry->Type() != JSON::ObjectType_Object)
            continue;
        // When an entry has both members, "input" is used and "inputs" is not looked at.
        if (const JSON::Value* input = entry->Find(L"input")) {
            bool connected = false;
            // The interface found here fixes T for the source lookup as well, which keeps both
            // ends of a connection at the same precision.
            if (auto* d64 = static_cast<IElementDestination<double>*>(*element))
                connected = _LookupSourceElemFromJsonAndConnect<double>(*input, d64, nullptr, 0);
            else if (auto* d32 = static_cast<IElementDestination<float>*>(*element))
                connected = _LookupSourceElemFromJsonAndConnect<float>(*input, d32, nullptr, 0);
            if (!connected)
                return false;
        } else if (const JSON::Value* inputs = entry->Find(L"inputs")) {
            if (inputs->Type() != JSON::ObjectType_Array)
                return false;
            const size_t count = inputs->ArraySize();
            if (auto* m64 = static_cast<IElementDestinations<double>*>(*element)) {
                // The lengths must agree exactly: an element created with 4 inputs refuses a list
                // of 3 as well as one of 5. This also keeps i within both the list and the
                // element's inputs.
                if (m64->GetNumDestinations() != count)
                    return false;
                for (uint32_t i = 0; i < count; ++i)
                    if (!_LookupSourceElemFromJsonAndConnect<double>((*inputs)[i], nullptr, m64, i))
                        return false;
            } else if (auto* m32 = static_cast<IElementDestinations<float>*>(*element)) {
                if (m32->GetNumDestinations() != count)
                    return false;
                for (uint32_t i = 0; i < count; ++i)
                    if (!_LookupSourceElemFromJsonAndConnect<float>((*inputs)[i], nullptr, m32, i))
                        return false;
            } else {
                // A list given to an element without several inputs is refused, not ignored, just
                // as "input" is above for an element without a single input.
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- saving the structure

void AArranger::SaveElementsToJson(JSON::Value& structure) const {
    static constexpr const char* kMethod = "audioprocessor::AArranger::SaveElementsToJson()";
    // An undefined value becomes an empty object. An existing object is kept, so members under
    // names that no element uses survive the save.
    if (structure.Type() == JSON::ObjectType_Undefined)
        structure.SetTypeObject();
    else if (structure.Type() != JSON::ObjectType_Object)
        _ThrowExceptionInvalid(kMethod, "invalid JSON object", std::string_view());

    for (uint32_t id = 0; id < _elements.size(); ++id) {
        AElementBase* element = _elements[id].element;
        if (element == nullptr)
            continue;
        const ElementType type = element->GetElementType();
        bool is32 = false;
        bool is64 = false;
        uint32_t numch = 0;
        uint32_t numinputs = 0;
        uint32_t numoutputs = 0;
        // Inputs and generators are described by what they put out, so their precision and channel
        // count come from the source interface.
        if (type == ElementType::Input || type == ElementType::Generator) {
            auto* s32 = static_cast<IElementSource<float>*>(*element);
            auto* s64 = static_cast<IElementSource<double>*>(*element);
            is32 = s32 != nullptr;
            is64 = s64 != nullptr;
            numch = s32 != nullptr ? s32->GetSourceNumChans() : s64 != nullptr ? s64->GetSourceNumChans() : 0;
        } else {
            auto* d32 = static_cast<IElementDestination<float>*>(*element);
            auto* d64 = static_cast<IElementDestination<double>*>(*element);
            auto* m32 = static_cast<IElementDestinations<float>*>(*element);
            auto* m64 = static_cast<IElementDestinations<double>*>(*element);
            // The other types are described by their input side. The number of outputs is filled
            // in for elements with the several-outputs interface, so an element with one plain
            // output writes no "numoutputs".
            is32 = d32 != nullptr || m32 != nullptr;
            is64 = d64 != nullptr || m64 != nullptr;
            if (d32 != nullptr)
                numch = d32->GetDestNumChans();
            else if (d64 != nullptr)
                numch = d64->GetDestNumChans();
            else if (m32 != nullptr)
                numch = m32->GetDestNumChans();
            else if (m64 != nullptr)
                numch = m64->GetDestNumChans();
            if (m32 != nullptr)
                numinputs = m32->GetNumDestinations();
            else if (m64 != nullptr)
                numinputs = m64->GetNumDestinations();
            if (auto* o32 = static_cast<IElementSources<float>*>(*element))
                numoutputs = o32->GetNumSources();
            else if (auto* o64 = static_cast<IElementSources<double>*>(*element))
                numoutputs = o64->GetNumSources();
        }
        // Equal flags mean that neither precision was found or that both were, and then no single
        // bitness can be written. Elements saved before the throw remain in the structure.
        if (is32 == is64)
            _ThrowExceptionInvalid(kMethod, "cannot save element", element->GetName());

        JSON::Value& member = structure[text::UTF8_UTF16(element->GetName())];
        SetElementTypeToJson(type, member, L"element_type");
        member[L"id"] = id;
        member[L"bitness"] = is32 ? 32u : 64u;
        member[L"numch"] = numch;
        // Elements do not report their smoothing time; a saved structure carries the default.
        member[L"pullmsecs"] = 1.5;
        if (numinputs != 0)
            member[L"numinputs"] = numinputs;
        if (numoutputs != 0)
            member[L"numoutputs"] = numoutputs;
        if (is32)
            SaveElementSpecificParams<float>(element, member);
        else
            SaveElementSpecificParams<double>(element, member);
        // Group 0 stands for no group. Registering a group by number can lengthen the name table
        // past the names in use, so a slot with an empty name is left out too.
        const uint32_t group = _elements[id].guiGroup;
        if (group != 0 && group < _guiGroupNames.size() && !_guiGroupNames[group].empty()) {
            member[L"guigindx"] = group;
            member[L"guigroup"] = text::UTF8_UTF16(_guiGroupNames[group]);
        }
        if (is32)
            SaveConnections<float>(element, member);
        else
            SaveConnections<double>(element, member);
    }
}

// ---------------------------------------------------------------- settings

void AArranger::ToJson(JSON::Value& settings) const {
    if (settings.Type() == JSON::ObjectType_Undefined)
        settings.SetTypeObject();
    else if (settings.Type() != JSON::ObjectType_Object)
        _ThrowExceptionInvalid("audioprocessor::AArranger::ToJson()", "invalid JSON object", std::string_view());
    // The null test precedes the lookup of the member, so an empty slot leaves no entry behind.
    for (uint32_t id = 0; id < _elements.size(); ++id)
        if (_elements[id].element != nullptr)
            ToJson(id, settings[text::UTF8_UTF16(_elements[id].element->GetName())]);
}

void AArranger::ToJson(uint32_t id, JSON::Value& entry) const {
    if (id >= _elements.size() || _elements[id].element == nullptr)
        return;
    // A value of another kind, such as a string, is left as it is. This overload returns quietly
    // where the one for the whole document throws.
    if (entry.Type() != JSON::ObjectType_Undefined && entry.Type() != JSON::ObjectType_Object)
        return;
    const AElementBase* element = _elements[id].element;
    // The type is stored next to the settings because _ElementFromJson compares it before it lets
    // the element read them.
    SetElementTypeToJson(element->GetElementType(), entry, L"element_type");
    element->ToJson(entry[L"settings"]);
}

bool AArranger::FromJson(const JSON::Value& settings, bool strict, bool byName, std::vector<std::string>* warnings) {
    if (settings.Type() != JSON::ObjectType_Object)
        return false;
    // A failure is remembered, not returned at once, so the remaining elements still get their
    // settings and the caller receives their warnings as well. Settings applied before or after a
    // failure stay applied.
    bool ok = true;
    for (const ElementDescriptor& d : _elements) {
        if (d.element == nullptr)
            continue;
        // A missing section always adds a warning when a list was passed, but it makes the result
        // false in strict mode alone.
        const JSON::Value* entry = settings.Find(text::UTF8_UTF16(d.element->GetName()));
        if (entry == nullptr) {
            if (warnings != nullptr)
                warnings->push_back(string_format("%s:%s element section missing in JSON", _name.c_str(),
                                                  d.element->GetName().c_str()));
            if (strict)
                ok = false;
            continue;
        }
        if (!_ElementFromJson(d, *entry, strict, byName, warnings))
            ok = false;
    }
    return ok;
}

bool AArranger::FromJson(uint32_t id, const JSON::Value& entry, bool strict, bool byName,
                         std::vector<std::string>* warnings) {
    if (id >= _elements.size())
        return false;
    return _ElementFromJson(_elements[id], entry, strict, byName, warnings);
}

bool AArranger::_ElementFromJson(const ElementDescriptor& d, const JSON::Value& entry, bool strict, bool byName,
                                 std::vector<std::string>* warnings) {
    // Comes before the null test, so an entry that is not an object fails even for an empty slot.
    // This case adds no warning.
    if (entry.Type() != JSON::ObjectType_Object)
        return false;
    AElementBase* element = d.element;
    if (element == nullptr)
        return true;
    // Checked before any setting is read, so that parameters meant for another kind of element are
    // not applied. A mismatch fails in the lenient mode too.
    if (GetElementTypeFromJson(entry, L"element_type") != element->GetElementType()) {
        if (warnings != nullptr)
            warnings->push_back(string_format("%s:%s element type mismatch in JSON", _name.c_str(),
                                              element->GetName().c_str()));
        return false;
    }
    // From here the element's own result is returned. The strict flag is not handed on; it covers
    // missing sections and missing settings.
    if (const JSON::Value* settings = entry.Find(L"settings"))
        return element->FromJson(*settings, byName, warnings);
    if (!strict)
        return true;
    // An element with neither parameters nor groups has nothing to restore, so even strict mode
    // accepts an entry without settings.
    if (element->GetNumberOfParameters() == 0 && element->GetNumberOfParamGroups() == 0)
        return true;
    if (warnings != nullptr)
        warnings->push_back(string_format("%s:%s parameters not found in JSON", _name.c_str(),
                                          element->GetName().c_str()));
    return false;
}

}  // namespace audioprocessor
