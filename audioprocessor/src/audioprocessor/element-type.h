#pragma once

// The element types of the audio processor; the structure and settings JSON carry them by name.

#include <cstdint>
#include <string>
#include <string_view>

namespace JSON {
class Value;
}

namespace audioprocessor {

enum class ElementType : uint32_t {
    Undefined = 0,
    Input = 1,
    Output = 2,
    UniMeter = 3,
    SimpleGain = 4,
    Gain = 5,
    Biquad = 6,
    BiquadPareq = 7,
    NoiseGate = 8,
    DRProc1 = 9,
    Limitter = 10,
    Leveller = 11,
    StereoBase = 12,
    LinkwitzRiley = 13,
    Xover4LR = 14,
    Xover6LR = 15,
    MixerNx1 = 16,
    Generator = 17,
    NullUniMeter = 18,
    TestUniMeter = 19,
};

// The type's name ("Crossover4LRElement"); the empty text for a number without one.
const std::wstring& ElementTypeEnumToName(ElementType type);
// Exact, case-sensitive match of the whole text; Undefined for any other text.
ElementType ElementTypeNameToEnum(std::wstring_view const& name);
// The member `key` of `object` read as a type name; Undefined when it is missing or no text.
// Never creates the member.
ElementType GetElementTypeFromJson(const JSON::Value& object, std::wstring_view key);
// object[key] = the type's name (the member is created when absent).
void SetElementTypeToJson(ElementType type, JSON::Value& object, std::wstring_view key);

}  // namespace audioprocessor
