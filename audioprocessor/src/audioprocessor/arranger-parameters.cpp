// The arranger's processor-wide parameter and parameter-group index and its information lists.

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <exception>

#include "audioprocessor/arranger.h"

namespace audioprocessor {
namespace {

// Gives the parameters and parameter groups of the elements one continuous numbering, and passes
// reads and writes on to the element that owns them. _SetupParameters and _SetupParamGroups walk
// _elements and fill flat tables that pair an element id with the index inside that element.
// _SetupParamIndex builds its name maps from those tables, so it has to run after both. An access
// then checks the processor-wide index, takes the table entry and calls the element with the local
// index. The tables are snapshots: a change to the elements or their parameter counts requires the
// set-up steps again.
constexpr const char* kGetValueMethod = "audioprocessor::AArranger::GetParameterValue()";
constexpr const char* kSetValueMethod = "audioprocessor::AArranger::SetParameterValue()";
constexpr const char* kParamIndexOutOfRange = "processor parameter index out of range";
constexpr const char* kInfoListMethod = "audioprocessor::AArranger::GetParameterInfoList( )";

// Reading accepts no conversion, not even a widening one: an Int32 entry cannot be read as
// int64_t, nor a Float32 entry as double. Constants are readable. Writing is more lenient, as the
// two writable tests show.
bool ReadableAsInt32(ParameterType t) {
    return t == ParameterType::Int32 || t == ParameterType::Enum32 || t == ParameterType::ConstEnum32;
}
bool ReadableAsFloat(ParameterType t) {
    return t == ParameterType::Float32 || t == ParameterType::ConstFloat32;
}
bool ReadableAsDouble(ParameterType t) {
    return t == ParameterType::Float64 || t == ParameterType::ConstFloat64;
}
// ConstEnum32 is let through on purpose: _SetParameterNumber then answers false for it, whereas a
// type missing from this list makes it throw.
bool WritableByInteger(ParameterType t) {
    return t == ParameterType::Enum32 || t == ParameterType::ConstEnum32 || t == ParameterType::Int32 ||
           t == ParameterType::Int64;
}
// The constant floating types are absent, so an attempt to write one throws.
bool WritableByFloating(ParameterType t) {
    return t == ParameterType::Float32 || t == ParameterType::Float64;
}

}  // namespace

// ---------------------------------------------------------------- tables

void AArranger::_SetupParameters() {
    _paramTable.clear();
    // Elements with 3, 0 and 2 parameters get the firstParam values 0, 3 and 3. Processor index 4
    // then belongs to the third element, as its local parameter 1. Each slot must already hold an
    // element, since the pointer is used without a test.
    for (uint32_t id = 0; id < _elements.size(); ++id) {
        ElementDescriptor& d = _elements[id];
        d.firstParam = static_cast<uint32_t>(_paramTable.size());
        // The count is kept in the descriptor, and later bounds checks compare with this copy
        // instead of asking the element again.
        d.paramCount = d.element->GetNumberOfParameters();
        for (uint32_t i = 0; i < d.paramCount; ++i)
            _paramTable.push_back({id, i, d.element->GetParameterType(i)});
    }
}

void AArranger::_SetupParamGroups() {
    _groupTable.clear();
    for (uint32_t id = 0; id < _elements.size(); ++id) {
        ElementDescriptor& d = _elements[id];
        // Groups are numbered in the same way, independently of the parameters. Size and type are
        // copied too: _AccessParamGroup checks the stored type, and the information list relies on
        // the stored size.
        d.firstGroup = static_cast<uint32_t>(_groupTable.size());
        d.groupCount = d.element->GetNumberOfParamGroups();
        for (uint32_t g = 0; g < d.groupCount; ++g)
            _groupTable.push_back({id, g, d.element->GetParamGroupSize(g), d.element->GetParamGroupType(g)});
    }
}

// Fills the name maps. The first number of a _paramNameMap value is 0 for a plain parameter and g
// + 1 for a member of group g, so that group 0 stays distinct from no group. The member at
// position 2 of group 0 is stored as (1, 2).
bool AArranger::_SetupParamIndex() {
    _paramNameMap.clear();
    _groupNameMap.clear();
    try {
        // A repeated name keeps the last value stored. Group members are entered after the
        // parameters, so a member with the same full name as a parameter takes its place.
        for (const ParameterInfo& info : GetParameterInfoList())
            _paramNameMap.insert_or_assign(info.name, std::make_pair(0u, info.index));
        const std::vector<ParamGroupInfo> groups = GetParamGroupInfoList();
        for (uint32_t g = 0; g < groups.size(); ++g) {
            _groupNameMap.insert_or_assign(groups[g].name, g);
            for (uint32_t position = 0; position < groups[g].memberNames.size(); ++position)
                _paramNameMap.insert_or_assign(groups[g].memberNames[position], std::make_pair(g + 1, position));
        }
    } catch (const std::exception&) {
        // An element that cannot name its own parameters fails the set-up; it never throws out.
        return false;
    }
    return true;
}

// Answers null for an entry that no longer fits the descriptors, and leaves the reaction to the
// caller; the list builders turn it into a logic error.
AElementBase* AArranger::_ParamEntryElement(const ParamEntry& entry) const {
    if (entry.element >= _elements.size())
        return nullptr;
    const ElementDescriptor& d = _elements[entry.element];
    return entry.local < d.paramCount ? d.element : nullptr;
}

AElementBase* AArranger::_GroupEntryElement(const GroupEntry& entry) const {
    if (entry.element >= _elements.size())
        return nullptr;
    const ElementDescriptor& d = _elements[entry.element];
    return entry.local < d.groupCount ? d.element : nullptr;
}

// Joins processor, element and parameter names with colons. For "eq", "low" and "gain" the result
// is "eq:low:gain", and the 2 added to the reserved length is for the two colons.
std::string AArranger::_QualifiedName(const AElementBase* element, const std::string& name) const {
    std::string q;
    q.reserve(_name.size() + element->GetName().size() + name.size() + 2);
    q.append(_name).append(":").append(element->GetName()).append(":").append(name);
    return q;
}

// ---------------------------------------------------------------- lookups

ParameterType AArranger::GetParameterType(uint32_t n) const {
    // An index out of range yields None here, so this call can be used to probe an index;
    // GetElementIndexByParameterIndex throws instead.
    return n < _paramTable.size() ? _paramTable[n].type : ParameterType::None;
}

uint32_t AArranger::GetElementIndexByParameterIndex(uint32_t n) const {
    if (n >= _paramTable.size())
        _ThrowExceptionInvalid("audioprocessor::AArranger::GetElementIndexByParameterIndex()", kParamIndexOutOfRange,
                               n);
    return _paramTable[n].element;
}

// Finds plain parameters alone. A group member is reported as not found, because its position
// inside the group would be mistaken for a processor index. On false n is left unchanged.
bool AArranger::FindParameter(std::string_view name, uint32_t& n) const {
    auto it = _paramNameMap.find(name);
    if (it == _paramNameMap.end() || it->second.first != 0)
        return false;
    n = it->second.second;
    return true;
}

// Finds group members as well. With groupRef 0, n is a processor index; otherwise the group is
// groupRef - 1 and n is the position within it.
bool AArranger::FindParameter(std::string_view name, uint32_t& groupRef, uint32_t& n) const {
    auto it = _paramNameMap.find(name);
    if (it == _paramNameMap.end())
        return false;
    groupRef = it->second.first;
    n = it->second.second;
    return true;
}

// Returns the plain group index, without the offset of one that groupRef carries.
bool AArranger::FindParamGroup(std::string_view name, uint32_t& g) const {
    auto it = _groupNameMap.find(name);
    if (it == _groupNameMap.end())
        return false;
    g = it->second;
    return true;
}

// ---------------------------------------------------------------- reading

const AArranger::ParamEntry& AArranger::_ParamEntryOrThrow(uint32_t n, const char* method) const {
    // The size test must come first, since the other conditions read the table at n. The reference
    // returned points into _paramTable, so it must not be kept across a new run of
    // _SetupParameters.
    if (n >= _paramTable.size() || _elements.size() <= _paramTable[n].element ||
        _paramTable[n].local >= _elements[_paramTable[n].element].paramCount)
        _ThrowExceptionInvalid(method, kParamIndexOutOfRange, n);
    return _paramTable[n];
}

bool AArranger::GetParameterValue(uint32_t n, int32_t& value) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    // A wrong type throws with the same message as a wrong index. A false result is left for a
    // missing element or for one that refuses the read.
    if (!ReadableAsInt32(e.type))
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr && element->GetParameterValue(e.local, value);
}

bool AArranger::GetParameterValue(uint32_t n, int64_t& value) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    if (e.type != ParameterType::Int64)
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr && element->GetParameterValue(e.local, value);
}

bool AArranger::GetParameterValue(uint32_t n, float& value) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    if (!ReadableAsFloat(e.type))
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr && element->GetParameterValue(e.local, value);
}

bool AArranger::GetParameterValue(uint32_t n, double& value) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    if (!ReadableAsDouble(e.type))
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr && element->GetParameterValue(e.local, value);
}

std::string AArranger::EnumParameterToString(uint32_t n, int32_t value) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    // Constant enumerations are accepted here and in the two methods below: their values can be
    // named and counted although they cannot be written.
    if (e.type != ParameterType::Enum32 && e.type != ParameterType::ConstEnum32)
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr ? element->EnumParameterToString(e.local, value) : std::string();
}

uint32_t AArranger::GetEnumParameterNumValues(uint32_t n) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    if (e.type != ParameterType::Enum32 && e.type != ParameterType::ConstEnum32)
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr ? element->GetEnumParameterNumValues(e.local) : 0;
}

int32_t AArranger::EnumParameterToValue(uint32_t n, std::string_view name) const {
    const ParamEntry& e = _ParamEntryOrThrow(n, kGetValueMethod);
    if (e.type != ParameterType::Enum32 && e.type != ParameterType::ConstEnum32)
        _ThrowExceptionInvalid(kGetValueMethod, kParamIndexOutOfRange, n);
    const AElementBase* element = _elements[e.element].element;
    return element != nullptr ? element->EnumParameterToValue(e.local, name) : 0;
}

// ---------------------------------------------------------------- writing

template <class T>
bool AArranger::_SetClamped(AElementBase* element, uint32_t local, T value, T min, T max) {
    // An element with its own check gets the value untouched. Otherwise the value is pulled to the
    // nearer limit: with a range of -60 to 12, a request for 20 stores 12. The clamping itself is
    // not reported; the result is the element's answer to the adjusted value.
    if (!element->DoesElementHaveBuiltinParameterCheck()) {
        if (value < min)
            value = min;
        if (value > max)
            value = max;
    }
    return element->SetParameterValue(local, value);
}

// One write path for the four value kinds. The entry's type decides the stored width: a wide
// entry takes the value as it is, a narrow one refuses a value it cannot hold rather than wrap
// it. Floating values must be finite (a clamp would hand NaN on unchanged); a constant
// enumeration is never written.
template <class V>
bool AArranger::_SetParameterNumber(uint32_t n, V value) {
    // Integers and floating values never mix: int32_t and int64_t reach the integer and
    // enumeration entries, float and double the floating ones. A float sent to an Int32 entry
    // throws at the type test below.
    constexpr bool kFloating = std::is_floating_point_v<V>;
    using Wide = std::conditional_t<kFloating, double, int64_t>;
    using Narrow = std::conditional_t<kFloating, float, int32_t>;
    const ParamEntry& e = _ParamEntryOrThrow(n, kSetValueMethod);
    if (!(kFloating ? WritableByFloating(e.type) : WritableByInteger(e.type)))
        _ThrowExceptionInvalid(kSetValueMethod, kParamIndexOutOfRange, n);
    AElementBase* element = _elements[e.element].element;
    if (element == nullptr)
        return false;
    if constexpr (kFloating) {
        // An infinity is refused as well, not pulled to the nearest limit.
        if (!std::isfinite(value))
            return false;
    } else if (e.type == ParameterType::ConstEnum32) {
        return false;
    }
    // The limits are asked for at each write and are not kept in the parameter table.
    const ParameterRange range = element->GetParameterRange(e.local);
    // The choice between the members is made at compile time. The lambda returns a reference into
    // range, which stays valid because range lives until the method ends.
    const auto& wide = [&]() -> const auto& {
        if constexpr (kFloating)
            return range.f64;
        else
            return range.i64;
    }();
    const auto& narrow = [&]() -> const auto& {
        if constexpr (kFloating)
            return range.f32;
        else
            return range.i32;
    }();
    // The widening case: an int32_t written to an Int64 entry, or a float to a Float64 one, fits
    // without a test and is compared with the wide limits.
    if (e.type == (kFloating ? ParameterType::Float64 : ParameterType::Int64))
        return _SetClamped<Wide>(element, e.local, value, wide.min, wide.max);
    // Compiled in for int64_t and double, the two kinds that can exceed the narrow type. It has to
    // precede the cast: 3000000000 sent to an Int32 entry would otherwise wrap to -1294967296 and
    // then be clamped to the wrong end of the range. Such a value gives false even though the
    // upper limit would be a legal result.
    if constexpr (sizeof(V) > sizeof(Narrow)) {
        if (value < std::numeric_limits<Narrow>::lowest() || value > std::numeric_limits<Narrow>::max())
            return false;
    }
    return _SetClamped<Narrow>(element, e.local, static_cast<Narrow>(value), narrow.min, narrow.max);
}

// The type of the argument selects V, so the four overloads share one set of checks.
bool AArranger::SetParameterValue(uint32_t n, const int32_t& value) {
    return _SetParameterNumber(n, value);
}

bool AArranger::SetParameterValue(uint32_t n, const int64_t& value) {
    return _SetParameterNumber(n, value);
}

bool AArranger::SetParameterValue(uint32_t n, const float& value) {
    return _SetParameterNumber(n, value);
}

bool AArranger::SetParameterValue(uint32_t n, const double& value) {
    return _SetParameterNumber(n, value);
}

// ---------------------------------------------------------------- groups

std::pair<AElementBase*, uint32_t> AArranger::_AccessParamGroup(uint32_t g, ParameterType type) const {
    // The index is tested before the entry is read. The type must match exactly, because values
    // travel as a bare pointer and a group of floats cannot be viewed as doubles.
    if (g >= _groupTable.size() || _groupTable[g].type != type ||
        _groupTable[g].element >= _elements.size() ||
        _groupTable[g].local >= _elements[_groupTable[g].element].groupCount)
        _ThrowExceptionInvalid("audioprocessor::AArranger::_AccessParamGroup()",
                               "processor parameter group index out of range", g);
    // The element may be null, so each caller tests it. The second number is the group's index
    // within that element, not the processor-wide one.
    return {_elements[_groupTable[g].element].element, _groupTable[g].local};
}

bool AArranger::GetParamGroupValues(uint32_t g, const float*& values) const {
    auto [element, local] = _AccessParamGroup(g, ParameterType::Float32);
    return element != nullptr && element->GetParamGroupValues(local, values);
}

bool AArranger::GetParamGroupValues(uint32_t g, const double*& values) const {
    auto [element, local] = _AccessParamGroup(g, ParameterType::Float64);
    return element != nullptr && element->GetParamGroupValues(local, values);
}

bool AArranger::SetParamGroupValues(uint32_t g, const float* values) {
    auto [element, local] = _AccessParamGroup(g, ParameterType::Float32);
    if (element == nullptr)
        return false;
    // No length goes with the pointer, so the caller has to supply one value for each member of
    // the group. The true returned below says that the values were handed over.
    element->SetParamGroupValues(local, values);
    return true;
}

bool AArranger::SetParamGroupValues(uint32_t g, const double* values) {
    auto [element, local] = _AccessParamGroup(g, ParameterType::Float64);
    if (element == nullptr)
        return false;
    element->SetParamGroupValues(local, values);
    return true;
}

// ---------------------------------------------------------------- information lists

ParameterInfo AArranger::_MakeParameterInfo(const AElementBase& element, const ParamEntry& e, uint32_t n) const {
    // Everything asked of the element uses e.local, while info.index receives the processor-wide
    // n. Mixing the two up would describe a different parameter for any element whose firstParam
    // is not 0.
    ParameterInfo info;
    info.name = _QualifiedName(&element, element.GetParameterName(e.local));
    info.type = e.type;
    info.index = n;
    info.range = element.GetParameterRange(e.local);
    info.guiRow = element.GetParameterGuiRow(e.local);
    info.guiWidthFactor = element.GetParameterGuiWidthFactor(e.local);
    info.guiClr = element.GetParameterGuiClr(e.local);
    return info;
}

std::vector<ParameterInfo> AArranger::GetParameterInfoList() const {
    std::vector<ParameterInfo> list;
    list.reserve(_paramTable.size());
    for (uint32_t n = 0; n < _paramTable.size(); ++n) {
        const ParamEntry& e = _paramTable[n];
        const AElementBase* element = _ParamEntryElement(e);
        // Throwing instead of skipping keeps the position in the list equal to the processor
        // index.
        if (element == nullptr)
            _ThrowExceptionLogicErr(kInfoListMethod, "something went wrong while building common parameters list");
        list.push_back(_MakeParameterInfo(*element, e, n));
    }
    return list;
}

std::vector<ParameterInfo> AArranger::GetParameterInfoList(uint32_t id) const {
    if (id >= _elements.size())
        _ThrowExceptionLogicErr(kInfoListMethod, "element index out of range");
    const ElementDescriptor& d = _elements[id];
    // Checks the end of the element's range before the loop reads the table. With firstParam 3 and
    // a count of 2, at least 5 entries are needed. The sum is formed as size_t so that it cannot
    // wrap at 32 bits where that type is wider.
    if (static_cast<size_t>(d.firstParam) + d.paramCount > _paramTable.size())
        _ThrowExceptionLogicErr(kInfoListMethod, "parameter index out of range");
    std::vector<ParameterInfo> list;
    list.reserve(d.paramCount);
    // Runs over processor-wide indices, so info.index has the same meaning here as in the full
    // list.
    for (uint32_t n = d.firstParam; n < d.firstParam + d.paramCount; ++n) {
        const ParamEntry& e = _paramTable[n];
        const AElementBase* element = _ParamEntryElement(e);
        // The entry must also name this element as its owner, which catches a descriptor range
        // that has drifted away from the table.
        if (element == nullptr || e.element != id)
            _ThrowExceptionLogicErr(kInfoListMethod, "something went wrong while building common parameters list");
        list.push_back(_MakeParameterInfo(*element, e, n));
    }
    return list;
}

std::vector<ParamGroupInfo> AArranger::GetParamGroupInfoList() const {
    std::vector<ParamGroupInfo> list;
    list.reserve(_groupTable.size());
    for (const GroupEntry& e : _groupTable) {
        const AElementBase* element = _GroupEntryElement(e);
        if (element == nullptr)
            _ThrowExceptionLogicErr(kInfoListMethod, "something went wrong while building common parameter groups list");
        ParamGroupInfo info;
        const char* groupName = element->GetParamGroupName(e.local);
        // A group without a name gets an empty last part, because a std::string must not be built
        // from a null pointer.
        info.name = _QualifiedName(element, groupName != nullptr ? groupName : "");
        info.type = e.type;
        info.memberNames.reserve(e.size);
        for (uint32_t k = 0; k < e.size; ++k) {
            const char* member = element->GetGroupParamName(e.local, k);
            // A member "freq" of the group "eq:low:bands" is listed as "eq:low:bands:freq".
            // _SetupParamIndex uses this exact string as the key, so a change of format changes
            // the names that FindParameter accepts.
            info.memberNames.push_back(info.name + ":" + (member != nullptr ? member : ""));
        }
        list.push_back(std::move(info));
    }
    return list;
}

ElementInfo AArranger::GetElementInfo(uint32_t id) const {
    if (id >= _elements.size())
        _ThrowExceptionLogicErr("audioprocessor::AArranger::GetElementInfo( )", "element index out of range");
    const ElementDescriptor& d = _elements[id];
    if (d.element == nullptr)
        _ThrowExceptionLogicErr("audioprocessor::AArranger::GetElementInfo( )",
                                "something went wrong while accessing element info");
    ElementInfo info;
    info.name = _name + ":" + d.element->GetName();
    info.description = d.element->GetDescription();
    info.type = d.element->GetElementType();
    info.numOutputs = d.element->GetNumberOfSources();
    // These two numbers let a caller pick the element's parameters out of the full list:
    // paramCount entries, beginning at firstParam.
    info.firstParam = d.firstParam;
    info.paramCount = d.paramCount;
    info.guiGroup = d.guiGroup;
    return info;
}

std::vector<ElementInfo> AArranger::GetElementInfoList() const {
    std::vector<ElementInfo> list;
    list.reserve(_elements.size());
    for (uint32_t id = 0; id < _elements.size(); ++id) {
        // GetElementInfo would throw for a null element too, but testing here names the list
        // method in the error. As no slot is skipped, the position in the list equals the element
        // id.
        if (_elements[id].element == nullptr)
            _ThrowExceptionLogicErr("audioprocessor::AArranger::GetElementInfoList( )",
                                    "something went wrong while building common elements list");
        list.push_back(GetElementInfo(id));
    }
    return list;
}

}  // namespace audioprocessor
