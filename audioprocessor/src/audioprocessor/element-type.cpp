/*
 * Translates element types to and from their names, and reads and writes them as JSON text. Both
 * directions use one table, and the JSON functions go through the two conversion functions, so a
 * name written here reads back as the same type. Unusable input ends as Undefined and does not
 * throw here.
 */
#include "audioprocessor/element-type.h"

#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace audioprocessor {
namespace {

// The numbers must match ElementType's values. The names are those stored in JSON and can differ
// from the enumerators: Xover4LR (14) is "Crossover4LRElement".
const cmn::EnumConvert kElementTypeNames({
    {0, L"Undefined"},
    {1, L"InputElement"},
    {2, L"OutputElement"},
    {3, L"UniMeterElement"},
    {4, L"SimpleGainElement"},
    {5, L"GainElement"},
    {6, L"BiquadElement"},
    {7, L"BiquadPareqElement"},
    {8, L"NoiseGateElement"},
    {9, L"DRProc1Element"},
    {10, L"LimitterElement"},
    {11, L"LevellerElement"},
    {12, L"StereoBaseElement"},
    {13, L"LinkwitzRileyElement"},
    {14, L"Crossover4LRElement"},
    {15, L"Crossover6LRElement"},
    {16, L"MixerNx1Element"},
    {17, L"GeneratorElement"},
    {18, L"NullUniMeterElement"},
    {19, L"TestUniMeterElement"},
});

}  // namespace

const std::wstring& ElementTypeEnumToName(ElementType type) {
    return kElementTypeNames.ToName(type);
}

ElementType ElementTypeNameToEnum(std::wstring_view const& name) {
    return kElementTypeNames.ToValue(name, ElementType::Undefined);
}

ElementType GetElementTypeFromJson(const JSON::Value& object, std::wstring_view key) {
    if (object.Type() != JSON::ObjectType_Object)
        return ElementType::Undefined;
    // Find leaves the object unchanged, whereas indexing, as the setter does, may add the key.
    const JSON::Value* member = object.Find(key);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return ElementType::Undefined;
    return ElementTypeNameToEnum(static_cast<std::wstring_view>(*member));
}

void SetElementTypeToJson(ElementType type, JSON::Value& object, std::wstring_view key) {
    object[key] = ElementTypeEnumToName(type);
}

}  // namespace audioprocessor
