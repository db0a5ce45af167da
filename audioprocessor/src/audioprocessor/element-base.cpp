/*
 * Gives an element neutral answers for the operations it does not offer: no interfaces, no
 * buffers, no parameters. Reading or writing a parameter value, or asking for a parameter's name,
 * throws logic_error until a subclass supplies it. On top of these operations, ToJson writes the
 * parameters and parameter groups with type, name and value, and FromJson reads the same layout
 * back, by position or, for parameters, by name. FromJson turns exceptions and mismatches into a
 * false result, with optional warnings for parameters.
 */
#include "audioprocessor/element-base.h"

#include <exception>
#include <stdexcept>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/element-interfaces.h"
#include "audioprocessor/exception-text.h"
#include "json/json_value.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace audioprocessor {
namespace {

// Text for defaults that are an error to reach: a subclass that reports parameters or groups has
// to override the matching operations.
constexpr const char* kUndefinedVirtue = "undefined virtue (must be overridden)";

// Const types are read-only outputs: ToJson leaves their values out and FromJson does not set
// them.
bool IsConstType(ParameterType type) {
    return type == ParameterType::ConstEnum32 || type == ParameterType::ConstFloat32 ||
           type == ParameterType::ConstFloat64;
}

// Both kinds count, since a whole number may stand in the document as an integer even where a
// float parameter is meant.
bool IsNumber(const JSON::Value& v) {
    return v.Type() == JSON::ObjectType_Integer || v.Type() == JSON::ObjectType_Double;
}

// The member as text, or null when it is missing or no text.
const std::wstring* FindText(const JSON::Value& object, std::wstring_view key) {
    // Find is used on objects only. The pointer returned at the end refers to text inside the JSON
    // value, which therefore has to outlive it.
    if (object.Type() != JSON::ObjectType_Object)
        return nullptr;
    const JSON::Value* member = object.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return nullptr;
    return &static_cast<const std::wstring&>(*member);
}

// A value that is no object counts as having no members, so FromJson treats it like a document
// without either array.
const JSON::Value* FindMember(const JSON::Value& object, std::wstring_view key) {
    return object.Type() == JSON::ObjectType_Object ? object.Find(key) : nullptr;
}

}  // namespace

// The arranger has to outlive the element, because setup checks, GUI grouping and error messages
// call back into it.
AElementBase::AElementBase(AArranger& arranger, std::string_view const& name) : _arranger(arranger), _name(name) {}

// The buffers are just forgotten here, not freed: they belong to whoever passed them to
// SetBufferMemory.
AElementBase::~AElementBase() {
    _id = 0;
    _buffer64 = nullptr;
    _buffer32 = nullptr;
}

uint32_t AElementBase::GetId() const {
    return _id;
}

const std::string& AElementBase::GetName() const {
    return _name;
}

// These conversions answer what an element can act as, and null means that it lacks the role. A
// subclass overrides those that apply; GetNumberOfDestinations and GetNumberOfSources are built on
// the answers.
AElementBase::operator AInputElement*() {
    return nullptr;
}
AElementBase::operator AOutputElement*() {
    return nullptr;
}
AElementBase::operator AMeasureElement*() {
    return nullptr;
}
AElementBase::operator IElementSource<double>*() {
    return nullptr;
}
AElementBase::operator IElementSource<float>*() {
    return nullptr;
}
AElementBase::operator IElementSources<double>*() {
    return nullptr;
}
AElementBase::operator IElementSources<float>*() {
    return nullptr;
}
AElementBase::operator IElementDestination<double>*() {
    return nullptr;
}
AElementBase::operator IElementDestination<float>*() {
    return nullptr;
}
AElementBase::operator IElementDestinations<double>*() {
    return nullptr;
}
AElementBase::operator IElementDestinations<float>*() {
    return nullptr;
}

// Zero means that no buffer is needed, and CheckElementSetup then does not ask for one.
size_t AElementBase::GetRequiredBuffer64Size() const {
    return 0;
}
size_t AElementBase::GetRequiredBuffer32Size() const {
    return 0;
}
void AElementBase::SetBufferMemory(double* memory) {
    _buffer64 = memory;
}
void AElementBase::SetBufferMemory(float* memory) {
    _buffer32 = memory;
}
// Runs once the buffer memory is known. A subclass that derives pointers from the buffers
// overrides it, and false reports that this failed.
bool AElementBase::CompleteSetup() {
    return true;
}

// Missing memory is an error only for a size that is not zero. The arranger's consistency check is
// asked last, when the element's own needs are met.
bool AElementBase::CheckElementSetup() {
    if (GetRequiredBuffer64Size() != 0 && _buffer64 == nullptr)
        return false;
    if (GetRequiredBuffer32Size() != 0 && _buffer32 == nullptr)
        return false;
    return _arranger._CheckElementConsistency(this);
}

// With a count of 0 the loops in ToJson and _FindParameterByName do not reach the throwing
// defaults below.
uint32_t AElementBase::GetNumberOfParameters() const {
    return 0;
}
// No return statement is needed here or in the similar defaults, because _ThrowExceptionLogicErr
// always leaves by exception.
std::string AElementBase::GetParameterName(uint32_t) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetParameterName()", kUndefinedVirtue);
}
ParameterType AElementBase::GetParameterType(uint32_t) const {
    return ParameterType::None;
}
uint32_t AElementBase::GetParameterGuiRow(uint32_t) const {
    return 0;
}
float AElementBase::GetParameterGuiWidthFactor(uint32_t) const {
    return 1.0f;
}
uint32_t AElementBase::GetParameterGuiClr(uint32_t) const {
    return 0;
}
bool AElementBase::DoesElementHaveBuiltinParameterCheck() const {
    return false;
}
void AElementBase::SetDefaultParameterValues() {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetDefaultParameterValues()", kUndefinedVirtue);
}
// There is one overload per value type, and a subclass overrides those its parameters use. A call
// that ends up in a default throws; ToJson lets that exception pass on to its caller.
bool AElementBase::GetParameterValue(uint32_t, int32_t&) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetParameterValue(int32_t)", kUndefinedVirtue);
}
bool AElementBase::GetParameterValue(uint32_t, int64_t&) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetParameterValue(int64_t)", kUndefinedVirtue);
}
bool AElementBase::GetParameterValue(uint32_t, float&) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetParameterValue(float)", kUndefinedVirtue);
}
bool AElementBase::GetParameterValue(uint32_t, double&) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetParameterValue(double)", kUndefinedVirtue);
}
// FromJson may reach one of these when a document names a type the element has no setter for. It
// catches the exception and counts the entry as failed.
bool AElementBase::SetParameterValue(uint32_t, const int32_t&) {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetParameterValue(int32_t)", kUndefinedVirtue);
}
bool AElementBase::SetParameterValue(uint32_t, const int64_t&) {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetParameterValue(int64_t)", kUndefinedVirtue);
}
bool AElementBase::SetParameterValue(uint32_t, const float&) {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetParameterValue(float)", kUndefinedVirtue);
}
bool AElementBase::SetParameterValue(uint32_t, const double&) {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetParameterValue(double)", kUndefinedVirtue);
}
uint32_t AElementBase::GetEnumParameterNumValues(uint32_t) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetEnumParameterNumValues()", kUndefinedVirtue);
}
std::string AElementBase::EnumParameterToString(uint32_t, int32_t) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::EnumParameterToString()", kUndefinedVirtue);
}
int32_t AElementBase::EnumParameterToValue(uint32_t, std::string_view) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::EnumParameterToValue()", kUndefinedVirtue);
}

// Groups are optional: the describing defaults answer with 0, null or None, and only access to the
// values throws.
uint32_t AElementBase::GetNumberOfParamGroups() const {
    return 0;
}
const char* AElementBase::GetParamGroupName(uint32_t) const {
    return nullptr;
}
ParameterType AElementBase::GetParamGroupType(uint32_t) const {
    return ParameterType::None;
}
uint32_t AElementBase::GetParamGroupSize(uint32_t) const {
    return 0;
}
const char* AElementBase::GetGroupParamName(uint32_t, uint32_t) const {
    return nullptr;
}
bool AElementBase::GetParamGroupValues(uint32_t, const float*&) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetFloat32ParamGroupValues()", kUndefinedVirtue);
}
bool AElementBase::GetParamGroupValues(uint32_t, const double*&) const {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::GetFloat64ParamGroupValues()", kUndefinedVirtue);
}
bool AElementBase::SetParamGroupValues(uint32_t, const float*) {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetParamGroupValues(float)", kUndefinedVirtue);
}
bool AElementBase::SetParamGroupValues(uint32_t, const double*) {
    _ThrowExceptionLogicErr("audioprocessor::AElementBase::SetParamGroupValues(double)", kUndefinedVirtue);
}

// A single-destination interface of either sample type counts as 1 and is asked for first.
// Otherwise the interface for several destinations gives the number, double before float.
uint32_t AElementBase::GetNumberOfDestinations() const {
    // The casts are not const: they hand out interfaces through which the element can change.
    auto* self = const_cast<AElementBase*>(this);
    if (static_cast<IElementDestination<double>*>(*self) != nullptr ||
        static_cast<IElementDestination<float>*>(*self) != nullptr)
        return 1;
    if (auto* d = static_cast<IElementDestinations<double>*>(*self))
        return d->GetNumDestinations();
    if (auto* f = static_cast<IElementDestinations<float>*>(*self))
        return f->GetNumDestinations();
    return 0;
}

// Asks in the same order as GetNumberOfDestinations: single source first, then several, double
// before float.
uint32_t AElementBase::GetNumberOfSources() const {
    auto* self = const_cast<AElementBase*>(this);
    if (static_cast<IElementSource<double>*>(*self) != nullptr || static_cast<IElementSource<float>*>(*self) != nullptr)
        return 1;
    if (auto* d = static_cast<IElementSources<double>*>(*self))
        return d->GetNumSources();
    if (auto* f = static_cast<IElementSources<float>*>(*self))
        return f->GetNumSources();
    return 0;
}

// The index is tested first, so GetParameterType is not called with one that is out of range.
bool AElementBase::_CheckParameterIndexAndType(uint32_t index, ParameterType type) const {
    return index < GetNumberOfParameters() && GetParameterType(index) == type;
}

bool AElementBase::_CheckParGroupIndexAndType(uint32_t index, ParameterType type) const {
    return index < GetNumberOfParamGroups() && GetParamGroupType(index) == type;
}

// Compares names exactly and returns the first match. On a miss index is left as it was.
bool AElementBase::_FindParameterByName(const std::string& name, uint32_t& index) const {
    const uint32_t count = GetNumberOfParameters();
    for (uint32_t i = 0; i < count; ++i) {
        if (GetParameterName(i) == name) {
            index = i;
            return true;
        }
    }
    return false;
}

// A group name with no characters means no group. The pointer must not be null, since its first
// character is read.
void AElementBase::AssignToGuiGroup(const char* group) {
    if (group[0] != '\0')
        _arranger._AssignElemToGuiGroup(this, group);
}

// Writes the present state. An entry's place in the array is its parameter index, which FromJson
// tries first when it reads the entry back. An array is left out when the element has none of that
// kind.
void AElementBase::ToJson(JSON::Value& json) const {
    // Only an undefined value is turned into an object, so an object passed in keeps its other
    // members.
    if (json.Type() == JSON::ObjectType_Undefined)
        json.SetTypeObject();

    if (const uint32_t count = GetNumberOfParameters(); count != 0) {
        JSON::Value& params = json[L"params"];
        // Clears what an earlier save may have left, so that old fields do not survive in the
        // reused entries.
        params.Clear();
        params.SetTypeArray();
        params.SetArraySize(count);
        for (uint32_t i = 0; i < count; ++i) {
            JSON::Value& entry = params[i];
            entry.SetTypeObject();
            const ParameterType type = GetParameterType(i);
            // When a value cannot be read, its entry still gets type and name but no value, and
            // FromJson will then refuse the entry for a settable type.
            switch (type) {
            // Enums are stored by name, not by number; EnumParameterToValue turns the name back
            // when loading.
            case ParameterType::Enum32: {
                int32_t v = 0;
                if (GetParameterValue(i, v))
                    entry[L"value"] = text::UTF8_UTF16(EnumParameterToString(i, v));
                break;
            }
            case ParameterType::Int32: {
                int32_t v = 0;
                if (GetParameterValue(i, v))
                    entry[L"value"] = static_cast<int>(v);
                break;
            }
            case ParameterType::Int64: {
                int64_t v = 0;
                if (GetParameterValue(i, v))
                    entry[L"value"] = static_cast<long>(v);
                break;
            }
            case ParameterType::Float32: {
                float v = 0;
                if (GetParameterValue(i, v))
                    entry[L"value"] = static_cast<double>(v);
                break;
            }
            case ParameterType::Float64: {
                double v = 0;
                if (GetParameterValue(i, v))
                    entry[L"value"] = v;
                break;
            }
            // Read-only values are measurements, not settings, so just their type and name are
            // written.
            case ParameterType::ConstEnum32:
            case ParameterType::ConstFloat32:
            case ParameterType::ConstFloat64:
                break;
            default:
                continue;  // None: an empty object
            }
            entry[L"type"] = ParameterTypeEnumToName(type);
            entry[L"name"] = text::UTF8_UTF16(GetParameterName(i));
        }
    }

    if (const uint32_t groups = GetNumberOfParamGroups(); groups != 0) {
        JSON::Value& pargroups = json[L"pargroups"];
        pargroups.Clear();
        pargroups.SetTypeArray();
        pargroups.SetArraySize(groups);
        for (uint32_t g = 0; g < groups; ++g) {
            JSON::Value& entry = pargroups[g];
            entry.SetTypeObject();
            const ParameterType type = GetParamGroupType(g);
            entry[L"type"] = ParameterTypeEnumToName(type);
            const char* name = GetParamGroupName(g);
            // A null name is replaced by the same text that _FromJson_ParamGroup uses in its
            // comparison, so a group without a name still matches when loaded.
            entry[L"name"] = text::UTF8_UTF16(name != nullptr ? name : "");
            JSON::Value& values = entry[L"values"];
            values.SetTypeArray();
            // A read-only group keeps its array without entries, and the loader accepts that
            // without comparing sizes.
            if (IsConstType(type))
                continue;
            const uint32_t size = GetParamGroupSize(g);
            // The array gets its full size before the data is asked for, so the loader's size test
            // passes even if the element delivered nothing; the entries then hold no numbers and
            // the group is reported as failed.
            values.SetArraySize(size);
            if (type == ParameterType::Float32) {
                const float* data = nullptr;
                if (GetParamGroupValues(g, data) && data != nullptr)
                    for (uint32_t k = 0; k < size; ++k)
                        values[k] = static_cast<double>(data[k]);
            } else if (type == ParameterType::Float64) {
                const double* data = nullptr;
                if (GetParamGroupValues(g, data) && data != nullptr)
                    for (uint32_t k = 0; k < size; ++k)
                        values[k] = data[k];
            }
        }
    }
}

// Applies as much as it can: a failed entry does not stop the others, and values already set are
// not taken back when the result is false. A missing array counts as success. The params array may
// be shorter than the element's list, but pargroups must have exactly the element's number of
// groups.
bool AElementBase::FromJson(const JSON::Value& json, bool byName, std::vector<std::string>* warnings) {
    bool paramsOk = true;
    if (const JSON::Value* params = FindMember(json, L"params")) {
        if (params->Type() != JSON::ObjectType_Array || params->ArraySize() > GetNumberOfParameters()) {
            paramsOk = false;
        } else {
            const auto entries = static_cast<uint32_t>(params->ArraySize());
            std::vector<uint32_t> retry;
            // An exception thrown while an entry is applied counts as the failure of that entry
            // alone, so the loop goes on.
            auto apply = [&](uint32_t i) {
                try {
                    return _FromJson_Parameter(i, (*params)[i], byName, warnings);
                } catch (const std::exception&) {
                    return false;
                }
            };
            for (uint32_t i = 0; i < entries; ++i)
                if (!apply(i))
                    retry.push_back(i);
            // A parameter whose acceptance depends on one set later in the array gets its turn on
            // a later pass.
            for (uint32_t pass = 0; pass < entries && !retry.empty(); ++pass) {
                // If entry 0 needs entry 1 and that needs entry 2, the first round sets 2, pass 0
                // sets 1 and pass 1 sets 0. An entry that keeps failing is tried in every pass and
                // may add its warning each time.
                std::vector<uint32_t> still;
                for (uint32_t i : retry)
                    if (!apply(i))
                        still.push_back(i);
                retry.swap(still);
            }
            paramsOk = retry.empty();
        }
    }

    const JSON::Value* pargroups = FindMember(json, L"pargroups");
    if (pargroups == nullptr)
        return paramsOk;
    // Returns after the parameters have been applied; they stay set although the result is false.
    if (pargroups->Type() != JSON::ObjectType_Array || pargroups->ArraySize() != GetNumberOfParamGroups())
        return false;
    bool groupsOk = true;
    const auto groups = static_cast<uint32_t>(pargroups->ArraySize());
    for (uint32_t j = 0; j < groups; ++j) {
        bool ok = false;
        try {
            ok = _FromJson_ParamGroup(j, (*pargroups)[j]);
        } catch (const std::exception&) {
            ok = false;
        }
        // The group has been applied before its result is combined, so a failure does not keep
        // later groups from being tried.
        groupsOk = groupsOk && ok;
    }
    return paramsOk && groupsOk;
}

// index is the place in the JSON array and target the element's own parameter index; they can
// differ after a search by name. Each warning starts from index, so it points to the entry in the
// document.
bool AElementBase::_FromJson_Parameter(uint32_t index, const JSON::Value& entry, bool byName,
                                       std::vector<std::string>* warnings) {
    const std::string& arrangerName = _arranger.GetName();
    const std::wstring* typeText = FindText(entry, L"type");
    const std::wstring* nameText = FindText(entry, L"name");
    if (typeText == nullptr || nameText == nullptr) {
        if (warnings)
            warnings->push_back(string_format("%s:%s parameter %u in JSON missing name and/or type (mandatory fields)",
                                              arrangerName.c_str(), _name.c_str(), index));
        return false;
    }
    const ParameterType type = ParameterTypeNameToEnum(*typeText);
    const std::string name = text::UTF16_UTF8(*nameText);

    uint32_t target = index;
    // Position is enough only when both type and name agree. After a search by name the type is
    // not compared again: the type from the document chooses the SetParameterValue overload, and
    // the element accepts or refuses the value.
    if (GetParameterType(index) != type || GetParameterName(index) != name) {
        if (!byName) {
            if (warnings) {
                const std::string own = GetParameterName(index);
                warnings->push_back(string_format("%s:%s name/type mismatch for parameter %u name \"%s\", in JSON \"%s\"",
                                                  arrangerName.c_str(), _name.c_str(), index, own.c_str(),
                                                  name.c_str()));
            }
            return false;
        }
        if (!_FindParameterByName(name, target)) {
            if (warnings)
                warnings->push_back(
                    string_format("%s:%s parameter %u in JSON with name \"%s\" does not exist in this element",
                                  arrangerName.c_str(), _name.c_str(), index, name.c_str()));
            return false;
        }
        // Finding the parameter at another place is reported but is no failure, and loading goes
        // on with target.
        if (warnings)
            warnings->push_back(
                string_format("%s:%s parameter %u in JSON with name \"%s\" in this element has index %u",
                              arrangerName.c_str(), _name.c_str(), index, name.c_str(), target));
    }

    // Read-only floats are saved without a value, so its absence is fine for them, whereas a
    // settable parameter fails.
    const JSON::Value* value = entry.Find(L"value");
    if (value == nullptr)
        return type == ParameterType::ConstFloat32 || type == ParameterType::ConstFloat64;

    // The kind of the JSON value is tested before the conversions below rely on it: text for
    // enums, a number for everything else.
    const bool wantsText = type == ParameterType::Enum32 || type == ParameterType::ConstEnum32;
    if (wantsText ? value->Type() != JSON::ObjectType_String : !IsNumber(*value)) {
        if (warnings)
            warnings->push_back(string_format("%s:%s parameter %u with name \"%s\" has wrong value type in JSON",
                                              arrangerName.c_str(), _name.c_str(), index, name.c_str()));
        return false;
    }

    bool set = false;
    switch (type) {
    case ParameterType::Enum32: {
        const int32_t v =
            EnumParameterToValue(target, text::UTF16_UTF8(static_cast<const std::wstring&>(*value)));
        set = SetParameterValue(target, v);
        break;
    }
    case ParameterType::Int32:
        set = SetParameterValue(target, static_cast<int32_t>(static_cast<int>(*value)));
        break;
    case ParameterType::Int64:
        set = SetParameterValue(target, static_cast<int64_t>(static_cast<long>(*value)));
        break;
    case ParameterType::Float32:
        set = SetParameterValue(target, static_cast<float>(*value));
        break;
    case ParameterType::Float64:
        set = SetParameterValue(target, static_cast<double>(*value));
        break;
    // A value given for a read-only parameter is ignored and the entry counts as done.
    case ParameterType::ConstEnum32:
    case ParameterType::ConstFloat32:
    case ParameterType::ConstFloat64:
        return true;
    default:
        return false;
    }
    // This warning can also come from an early round of FromJson for an entry that a later pass
    // sets successfully.
    if (!set && warnings)
        warnings->push_back(string_format("%s:%s parameter %u with name \"%s\" setting error from JSON value",
                                          arrangerName.c_str(), _name.c_str(), index, name.c_str()));
    return set;
}

// Groups are matched by position alone: type and name must both agree, there is no search by name,
// and a failure adds no warning.
bool AElementBase::_FromJson_ParamGroup(uint32_t index, const JSON::Value& entry) {
    const std::wstring* typeText = FindText(entry, L"type");
    if (typeText == nullptr)
        return false;
    const ParameterType type = ParameterTypeNameToEnum(*typeText);
    if (type != GetParamGroupType(index))
        return false;
    const std::wstring* nameText = FindText(entry, L"name");
    const char* ownName = GetParamGroupName(index);
    if (nameText == nullptr || text::UTF16_UTF8(*nameText) != (ownName != nullptr ? ownName : ""))
        return false;
    const JSON::Value* values = entry.Find(L"values");
    if (values == nullptr || values->Type() != JSON::ObjectType_Array)
        return false;
    const uint32_t size = GetParamGroupSize(index);
    // Must come before the copy below, which reads exactly size entries from the array.
    if (!IsConstType(type) && values->ArraySize() != size)
        return false;
    // Nothing is left to set, so the element's setter is not called.
    if (values->ArraySize() == 0 || IsConstType(type))
        return true;

    bool ok = true;
    // Shared by both sample types. An entry that is no number leaves its place at 0 and makes the
    // result false, but the group is still set: 1, a text and 3 arrive as 1, 0 and 3.
    auto fill = [&](auto* data) {
        for (uint32_t k = 0; k < size; ++k) {
            const JSON::Value& v = (*values)[k];
            if (IsNumber(v))
                data[k] = static_cast<std::remove_pointer_t<decltype(data)>>(static_cast<double>(v));
            else
                ok = false;
        }
    };
    if (type == ParameterType::Float32) {
        // The array is local, so the pointer passed to SetParamGroupValues is valid during that
        // call only.
        std::vector<float> data(size, 0.0f);
        fill(data.data());
        SetParamGroupValues(index, static_cast<const float*>(data.data()));
        return ok;
    }
    if (type == ParameterType::Float64) {
        std::vector<double> data(size, 0.0);
        fill(data.data());
        SetParamGroupValues(index, static_cast<const double*>(data.data()));
        return ok;
    }
    // Group values are loaded for Float32 and Float64 alone, the two types for which ToJson writes
    // them.
    return false;
}

// Adds the names of the arranger and the element, so that the message tells which of several like
// elements threw.
void AElementBase::_ThrowExceptionLogicErr(const char* method, const char* message) const {
    throw std::logic_error(exception_text::ElementForm(method, message, _arranger.GetName(), _name));
}

// For a wrong index given by the caller: invalid_argument instead of logic_error, with the index
// in the text.
void AElementBase::_ThrowExceptionInvalid(const char* method, const char* message, uint32_t index) const {
    throw std::invalid_argument(exception_text::ElementIndexForm(method, message, index, _arranger.GetName(), _name));
}

}  // namespace audioprocessor
