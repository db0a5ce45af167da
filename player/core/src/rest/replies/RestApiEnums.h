#pragma once

// The enumerations that the REST bodies write by name: what happened to a schedule block, where
// a media-plan spot goes and what kind of element a spot is. The tables are built before main
// and read-only afterwards; a value without a name writes the empty text and a text that is no
// exact name reads as 0.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/EnumConvert.h"

namespace RestApi {

#define REST_SCHEDULE_ITEM_MODE_LIST(X) X(Changed, 0) X(Removed, 1)
CMN_ENUM_CLASS(ScheduleItemMode, uint32_t, REST_SCHEDULE_ITEM_MODE_LIST);

#define REST_PLACEMENT_METHOD_TYPE_LIST(X)                                \
    X(ClockBound, 0) X(Unbound, 1) X(FirstInBlock, 2) X(SecondInBlock, 3) \
    X(ThirdInBlock, 4) X(LastInBlock, 5)
CMN_ENUM_CLASS(PlacementMethodType, uint32_t, REST_PLACEMENT_METHOD_TYPE_LIST);

// 6 has no name.
#define REST_PHONOGRAM_TYPE_LIST(X)                                                                \
    X(Undefined, 0) X(Playlist, 1) X(Pattern, 2) X(Pause, 3) X(Phonogram, 4) X(Block, 5) X(Clock, 7) \
    X(Media, 8) X(Bmk, 9) X(Info, 10) X(Bblock, 11) X(Eblock, 12) X(Fblock, 13) X(Sbj, 14)           \
    X(RotatePos, 15) X(Video, 16) X(Placeholder, 17) X(PauseMike, 18) X(VertVideo, 19)                \
    X(HorizVideo, 20) X(KeyFrame, 21)
CMN_ENUM_CLASS(PhonogramType, uint32_t, REST_PHONOGRAM_TYPE_LIST);

extern const cmn::EnumConvert SCHEDULE_ITEM_MODE_CONV;
extern const cmn::EnumConvert PLACEMENT_TYPE_CONV;
extern const cmn::EnumConvert PHONO_TYPE_CONV;

std::wstring FromScheduleItemMode(ScheduleItemMode mode);
ScheduleItemMode ToScheduleItemMode(std::wstring_view name);
std::wstring FromPlacementMethodType(PlacementMethodType type);
PlacementMethodType ToPlacementMethodType(std::wstring_view name);
std::wstring FromPhonogramType(PhonogramType type);
PhonogramType ToPhonogramType(std::wstring_view name);

}  // namespace RestApi
