/*
 * Converts gap-filling rules between JSON and maps of time windows keyed by week day. In JSON each
 * list is one flat array whose elements carry their own day; reading sorts them back into per-day
 * lists. Errors travel upward from a window to its list and then to the whole settings, where the
 * list's key is added to the message. The static list functions can be used without a settings
 * object, but reading with them clears the target map first.
 */
#include "Filler/GapFillerSettings.h"

#include <string>

#include "JsonMsg/DbRecordArrays.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

ErrInfo GapCategory::Serialize(JSON::Value& out) const {
    out[L"Id"] = Id;
    out[L"Name"] = Name;
    out[L"Type"] = Type;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo GapCategory::Deserialize(const JSON::Value& in) {
    Id = ReadOr<uint32_t>(in, L"Id", 0);
    Name = ReadOr<std::wstring>(in, L"Name", std::wstring());
    Type = ReadOr<uint32_t>(in, L"Type", 0);
    return ErrInfo(ERR_LOCATION);
}

// Success when `array` is an array of objects; otherwise an error naming `what`, for a member
// that is not an array or holds an element that is not an object.
static ErrInfo CheckObjectArray(const JSON::Value& array, const wchar_t* what) {
    ErrInfo ei(ERR_LOCATION);
    if (array.Type() != JSON::ObjectType_Array)
        return ei.StrError(std::wstring(what) + L" is not an array");
    for (size_t i = 0; i < array.ArraySize(); ++i)
        if (array[i].Type() != JSON::ObjectType_Object)
            return ei.StrError(std::wstring(what) + L": element " + std::to_wstring(i) + L" is not an object");
    return ei;
}

ErrInfo GapElem::Serialize(JSON::Value& out) const {
    out[L"Time"] = Time;
    out[L"Size"] = Size;
    out[L"Day"] = static_cast<uint32_t>(Day);
    dbjson::WriteRecords(out[L"Categories"], Categories);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo GapElem::Deserialize(const JSON::Value& in) {
    ErrInfo ei(ERR_LOCATION);
    Time = ReadOr<uint32_t>(in, L"Time", 0);
    Size = ReadOr<uint32_t>(in, L"Size", 0);
    Day = static_cast<WeekDayType>(ReadOr<uint32_t>(in, L"Day", 0));
    // Emptied before the lookup, so an absent "Categories" means no categories rather than the
    // former ones.
    Categories.clear();
    // Find is called without a type check: DeserializeFiller passes only elements that
    // CheckObjectArray has found to be objects. Another caller must make sure of that itself.
    const JSON::Value* categories = in.Find(L"Categories");
    if (categories == nullptr)
        return ei;
    ei = CheckObjectArray(*categories, L"Categories");
    if (!ei.IsOk())
        return ei;
    // The result of each element can be dropped because reading a category always succeeds; the
    // element types were checked just above.
    dbjson::ForEachElement(*categories, [this](const JSON::Value& element) {
        Categories.emplace_back().Deserialize(element).Silent();
    });
    return ei;
}

// Example: Monday, Time 34200000 (09:30) and Size 5400000 (90 minutes) end at 39600000 (11:00),
// which gives 0x1091E0B00: day 1, then 09, 1E, 0B and 00. Hours are not reduced to a day, so a
// window from 23:00 lasting two hours has end hour 25. Categories take no part in the id.
uint64_t GapElem::GetId() const {
    const uint32_t end = Time + Size;  // wraps at 2^32 as the service's own arithmetic does
    const uint64_t startHour = (Time / 3600000u) & 0xFFu;
    const uint64_t startMinute = (Time / 60000u) % 60u;
    const uint64_t endHour = (end / 3600000u) & 0xFFu;
    const uint64_t endMinute = (end / 60000u) % 60u;
    const uint64_t day = static_cast<uint32_t>(Day) & 0xFu;
    // Every part is a uint64_t, which makes the shift by 32 valid, and each fits its field, so the
    // parts cannot overlap.
    return day << 32 | startHour << 24 | startMinute << 16 | endHour << 8 | endMinute;
}

ErrInfo CommonGapFillerSettings::Serialize(JSON::Value& out) const {
    out[L"UseContentIfGapMoreThanSecs"] = UseContentIfGapMoreThanSecs;
    out[L"FillPlannedTimeOnly"] = FillPlannedTimeOnly;
    out[L"FillRetr"] = FillRetr;
    out[L"GapCrop"] = GapCrop;
    out[L"ContentCrop"] = ContentCrop;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo CommonGapFillerSettings::Deserialize(const JSON::Value& in) {
    // A fresh object supplies the fallbacks, so an absent member returns to its declared default
    // and does not keep the value held before.
    const CommonGapFillerSettings defaults;
    UseContentIfGapMoreThanSecs = ReadOr<int32_t>(in, L"UseContentIfGapMoreThanSecs", defaults.UseContentIfGapMoreThanSecs);
    FillPlannedTimeOnly = ReadOr<bool>(in, L"FillPlannedTimeOnly", defaults.FillPlannedTimeOnly);
    FillRetr = ReadOr<bool>(in, L"FillRetr", defaults.FillRetr);
    GapCrop = ReadOr<bool>(in, L"GapCrop", defaults.GapCrop);
    ContentCrop = ReadOr<bool>(in, L"ContentCrop", defaults.ContentCrop);
    return ErrInfo(ERR_LOCATION);
}

void GapFillerSettings::SerializeFiller(JSON::Value& array, const GapFillerMap& filler) {
    // The windows are counted first because the array is sized once, before any element is
    // written. Two windows on Monday and one on Sunday give three elements: 0 and 1 for Monday, 2
    // for Sunday.
    size_t count = 0;
    for (const auto& [day, windows] : filler)
        count += windows.size();
    array.SetTypeArray();
    array.SetArraySize(count, JSON::ObjectType_Object);
    size_t i = 0;
    // The map key itself is not written. Reading files a window under its own Day, so that member
    // must equal the key for a window to return to the same list.
    for (const auto& [day, windows] : filler)
        for (const GapElem& window : windows)
            window.Serialize(array[i++]).Silent();
}

ErrInfo GapFillerSettings::DeserializeFiller(const JSON::Value& array, GapFillerMap& filler) {
    // The map is cleared before anything is checked, so a failure leaves it empty or holding only
    // the windows read so far. Deserialize therefore passes a temporary map.
    filler.clear();
    ErrInfo ei = CheckObjectArray(array, L"filler windows");
    if (!ei.IsOk())
        return ei;
    for (size_t i = 0; i < array.ArraySize(); ++i) {
        GapElem window;
        ErrInfo read = window.Deserialize(array[i]);
        if (!read.IsOk())
            return read;
        // std::move is only a cast; the window is emptied inside push_back, after its Day has
        // selected the list.
        filler[window.Day].push_back(std::move(window));
    }
    return ei;
}

ErrInfo GapFillerSettings::Serialize(JSON::Value& out) const {
    ErrInfo ei = _common.Serialize(out[L"CommonSettings"]);
    if (!ei.IsOk())
        return ei;
    SerializeFiller(out[L"GapFiller"], _gapFiller);
    SerializeFiller(out[L"ContentFiller"], _contentFiller);
    return ei;
}

ErrInfo GapFillerSettings::Deserialize(const JSON::Value& in) {
    ErrInfo ei(ERR_LOCATION);
    if (in.Type() != JSON::ObjectType_Object)
        return ei.StrError(L"GapFillerSettings: the settings are not a JSON object");
    const JSON::Value* common = in.Find(L"CommonSettings");
    if (common == nullptr)
        return ei.StrError(L"CommonSettings not found");
    if (common->Type() != JSON::ObjectType_Object)
        return ei.StrError(L"GapFillerSettings: \"CommonSettings\" is not an object");
    // The common switches take effect here, and a list that fails later does not undo them.
    // Likewise, a good "GapFiller" stays in place when "ContentFiller" fails.
    ei = _common.Deserialize(*common);
    if (!ei.IsOk())
        return ei;
    // Each list is read aside and taken only when the whole of it reads.
    for (auto [key, target] : {std::pair{L"GapFiller", &_gapFiller}, std::pair{L"ContentFiller", &_contentFiller}}) {
        const JSON::Value* member = in.Find(key);
        if (member == nullptr)
            continue;
        GapFillerMap read;
        ErrInfo listErr = DeserializeFiller(*member, read);
        if (!listErr.IsOk()) {
            // The list's own error does not say which of the two lists it came from, so its text
            // is wrapped in a new error that names the key.
            ErrInfo named(ERR_LOCATION);
            named.StrError(std::wstring(L"GapFillerSettings: \"") + key + L"\" cannot be read: " +
                           listErr.Silent().GetErrorStr());
            return named;
        }
        *target = std::move(read);
    }
    return ei;
}

}  // namespace MelvarDbServiceCommon
