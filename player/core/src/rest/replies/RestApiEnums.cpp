/*
 * Holds one name table per REST enumeration and the function pairs that convert through them in
 * both directions. Each reader passes its table a default along with the name, and that default is
 * the enumerator of value 0.
 */
#include "rest/replies/RestApiEnums.h"

namespace RestApi {

// Built during static initialisation, before any body is read, and never changed afterwards.
const cmn::EnumConvert SCHEDULE_ITEM_MODE_CONV(CMN_ENUM_NAMES(REST_SCHEDULE_ITEM_MODE_LIST));
const cmn::EnumConvert PLACEMENT_TYPE_CONV(CMN_ENUM_NAMES(REST_PLACEMENT_METHOD_TYPE_LIST));
const cmn::EnumConvert PHONO_TYPE_CONV(CMN_ENUM_NAMES(REST_PHONOGRAM_TYPE_LIST));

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
    // Type 6 gives the empty text, which ToPhonogramType turns into Undefined, so that value does
    // not survive the way there and back.
    return PHONO_TYPE_CONV.ToName(type);
}

PhonogramType ToPhonogramType(std::wstring_view name) {
    return PHONO_TYPE_CONV.ToValue(name, PhonogramType::Undefined);
}

}  // namespace RestApi
