#include "rest/replies/RestApiEnums.h"

#include "text/EnumConvert.h"

namespace RestApi {

// Built during static initialisation, before any body is read, and never changed afterwards.
const cmn::EnumConvert SCHEDULE_ITEM_MODE_CONV({{0, L"Changed"}, {1, L"Removed"}});
const cmn::EnumConvert PLACEMENT_TYPE_CONV({{0, L"ClockBound"},
                                            {1, L"Unbound"},
                                            {2, L"FirstInBlock"},
                                            {3, L"SecondInBlock"},
                                            {4, L"ThirdInBlock"},
                                            {5, L"LastInBlock"}});
const cmn::EnumConvert PHONO_TYPE_CONV({{0, L"Undefined"},  {1, L"Playlist"},     {2, L"Pattern"},
                                        {3, L"Pause"},      {4, L"Phonogram"},    {5, L"Block"},
                                        {7, L"Clock"},      {8, L"Media"},        {9, L"Bmk"},
                                        {10, L"Info"},      {11, L"Bblock"},      {12, L"Eblock"},
                                        {13, L"Fblock"},    {14, L"Sbj"},         {15, L"RotatePos"},
                                        {16, L"Video"},     {17, L"Placeholder"}, {18, L"PauseMike"},
                                        {19, L"VertVideo"}, {20, L"HorizVideo"},  {21, L"KeyFrame"}});

std::wstring FromScheduleItemMode(ScheduleItemMode mode) {
    return SCHEDULE_ITEM_MODE_CONV.ToName(mode);
}

ScheduleItemMode ToScheduleItemMode(std::wstring_view name) {
    return SCHEDULE_ITEM_MODE_CONV.ToValue(name, ScheduleItemMode::Changed);
}

std::wstring FromPlacementMethodType(PlacementMethodType type) {
    return PLACEMENT_TYPE_CONV.ToName(type);
}

PlacementMethodType ToPlacementMethodType(std::wstring_view name) {
    return PLACEMENT_TYPE_CONV.ToValue(name, PlacementMethodType::ClockBound);
}

std::wstring FromPhonogramType(PhonogramType type) {
    return PHONO_TYPE_CONV.ToName(type);
}

PhonogramType ToPhonogramType(std::wstring_view name) {
    return PHONO_TYPE_CONV.ToValue(name, PhonogramType::Undefined);
}

}  // namespace RestApi
