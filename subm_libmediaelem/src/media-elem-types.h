#pragma once

// The enumerations of the playlist data model that travel by name in element JSON: the curve of
// a fade or gain segment, what an element is and the programme category of a phonogram, each
// with its name table made from one list. The name tables live while the media library is
// initialised; outside that window every to-name function answers the enumeration's zero name
// and every from-name function answers 0.

#include <cstdint>
#include <string>

#include "text/EnumConvert.h"

namespace media {

#define MEDIA_FADE_TYPE_LIST(X) X(None, 0) X(Linear, 1) X(DBLinear, 2)
CMN_ENUM_CLASS(FadeType, uint32_t, MEDIA_FADE_TYPE_LIST);

// Values without a name (1, 2, 5 to 15) have no meaning; Invalid is not a playable element.
#define MEDIA_ELEM_TYPE_LIST(X) X(Invalid, 0) X(Pause, 3) X(Phono, 4) X(Movie, 16)
CMN_ENUM_CLASS(MediaElemType, uint32_t, MEDIA_ELEM_TYPE_LIST);

#define MEDIA_PHONO_ELEM_TYPE_LIST(X) \
    X(Undefined, 0) X(Commercials, 1) X(Jingles, 2) X(Music, 3) X(Program, 4) X(News, 5)
CMN_ENUM_CLASS(PhonoElemType, uint32_t, MEDIA_PHONO_ELEM_TYPE_LIST);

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
