#pragma once

// The enumerations that the REST bodies write by name: what happened to a schedule block, where
// a media-plan spot goes and what kind of element a spot is. The tables are built before main
// and read-only afterwards; a value without a name writes the empty text and a text that is no
// exact name reads as 0.

#include <cstdint>
#include <string>
#include <string_view>

namespace cmn {
class EnumConvert;
}

namespace RestApi {

enum class ScheduleItemMode : uint32_t {
    Changed = 0,
    Removed = 1,
};

enum class PlacementMethodType : uint32_t {
    ClockBound = 0,
    Unbound = 1,
    FirstInBlock = 2,
    SecondInBlock = 3,
    ThirdInBlock = 4,
    LastInBlock = 5,
};

// 6 has no name.
enum class PhonogramType : uint32_t {
    Undefined = 0,
    Playlist = 1,
    Pattern = 2,
    Pause = 3,
    Phonogram = 4,
    Block = 5,
    Clock = 7,
    Media = 8,
    Bmk = 9,
    Info = 10,
    Bblock = 11,
    Eblock = 12,
    Fblock = 13,
    Sbj = 14,
    RotatePos = 15,
    Video = 16,
    Placeholder = 17,
    PauseMike = 18,
    VertVideo = 19,
    HorizVideo = 20,
    KeyFrame = 21,
};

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
