#pragma once

// The enumerations of the playlist data model that travel by name in element JSON: the curve of
// a fade or gain segment, what an element is and the programme category of a phonogram. The name
// tables live while the media library is initialised; outside that window every to-name function
// answers the enumeration's zero name and every from-name function answers 0.

#include <cstdint>
#include <string>

namespace media {

enum class FadeType : uint32_t {
    None = 0,
    Linear = 1,
    DBLinear = 2,
};

// Values without a name (1, 2, 5 to 15) have no meaning; Invalid is not a playable element.
enum class MediaElemType : uint32_t {
    Invalid = 0,
    Pause = 3,
    Phono = 4,
    Movie = 16,
};

enum class PhonoElemType : uint32_t {
    Undefined = 0,
    Commercials = 1,
    Jingles = 2,
    Music = 3,
    Program = 4,
    News = 5,
};

// The name, or the empty text for a value without one. The reference stays valid until the
// library terminates.
const std::wstring& FadeTypeToName(FadeType value);
const std::wstring& MediaElemTypeToName(MediaElemType value);
const std::wstring& PhonoElemTypeToName(PhonoElemType value);

// Exact, case-sensitive match of the whole text; 0 for any other text.
FadeType FadeTypeNameToEnum(const std::wstring& name);
MediaElemType MediaElemTypeNameToEnum(const std::wstring& name);
PhonoElemType PhonoElemTypeNameToEnum(const std::wstring& name);

}  // namespace media
