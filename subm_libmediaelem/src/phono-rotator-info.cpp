/*
 * Moves the rotation data and the zones of a phonogram between their records, JSON and database
 * columns. One table ties each level to its member, JSON name and column, and the readers and
 * writers loop over it. The write templates serve both JSON outputs, which therefore carry the
 * same members. The hour restrictions pass through one pair of text conversions whichever side
 * they come from. Missing input leads to kept or default values, not to a failure result.
 */
#include "phono-rotator-info.h"

#include <algorithm>

#include "_libmediaelem-init.h"
#include "db-media-elem-loader.h"
#include "elem-json-write.h"
#include "hex-text.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace media {

namespace {

const impl::LibraryInitTerm phono_rotator_info_library_holder;

struct RotatorLevel {
    uint32_t PhonoRotatorInfo::*field;
    const wchar_t* jsonName;
    const char* column;
};

// A level added here is picked up by the JSON and database readers and writers alike. The names
// differ between the two sides: tempoStart is TempoStart in JSON but Tempo in the database.
const RotatorLevel kRotatorLevels[] = {
    {&PhonoRotatorInfo::mood, L"Mood", "Mood"},
    {&PhonoRotatorInfo::energy, L"Energy", "Energy"},
    {&PhonoRotatorInfo::tempoStart, L"TempoStart", "Tempo"},
    {&PhonoRotatorInfo::tempoEnd, L"TempoEnd", "Tempo_End"},
    {&PhonoRotatorInfo::textureStart, L"TextureStart", "Texture"},
    {&PhonoRotatorInfo::textureEnd, L"TextureEnd", "Texture_End"},
};

// Clears the value first: a value of another kind must not throw.
template <class Json>
void RotatorEmptyObject(Json& value) {
    value.Clear();
    value.SetTypeObject();
}

template <class Json>
void RotatorWrite(const PhonoRotatorInfo& info, Json& json) {
    RotatorEmptyObject(json);
    for (const RotatorLevel& level : kRotatorLevels)
        json[level.jsonName] = static_cast<unsigned int>(info.*level.field);
    // An all-zero table gives the bare text 0x here, whereas GetValuesMap gives NULL.
    json[L"DayRestrictions"] = L"0x" + info.GetDayRestrictions();
    json[L"RotationDateAllow"] = static_cast<unsigned long>(info.rotationDateAllow);
    json[L"RotationDateDisable"] = static_cast<unsigned long>(info.rotationDateDisable);
    json[L"RotationDateUseYear"] = info.rotationDateUseYear ? 1 : 0;
}

template <class Json>
void ZonesWrite(const MediaZoneInfo& info, Json& json) {
    RotatorEmptyObject(json);
    // No ZoneValue member is written for an empty list; SetFromJson reads its absence as no zones,
    // so the round trip holds.
    if (info.zones.empty())
        return;
    // auto&& binds to a reference as well as to a temporary, so the same body fits both output
    // types.
    auto&& list = json[L"ZoneValue"];
    list.ReserveArray(info.zones.size());
    for (size_t i = 0; i < info.zones.size(); ++i) {
        auto&& entry = list[i];
        entry[L"ZoneIndex"] = static_cast<int>(info.zones[i].index);
        entry[L"ZoneBegin"] = info.zones[i].begin;
        entry[L"ZoneEnd"] = info.zones[i].end;
    }
}

// Gives -1.0, the default of ZoneValue, for an entry that is no object and for a missing or
// non-numeric member; an integer 5 is accepted as 5.0.
double ZoneNumber(const JSON::Value& entry, const wchar_t* key) {
    if (entry.Type() != JSON::ObjectType_Object)
        return -1.0;
    const JSON::Value* member = entry.Find(key);
    if (!member || (member->Type() != JSON::ObjectType_Integer && member->Type() != JSON::ObjectType_Double))
        return -1.0;
    return static_cast<double>(*member);
}

}  // namespace

void PhonoRotatorInfo::UpdateDayRestrictions(const std::wstring& text) {
    // Cleared first because the text may cover only the start of the table: 0x01ff sets the first
    // two bytes to 1 and 255 and leaves the other 166 at 0.
    dayRestrictions.fill(0);
    if (text.empty())
        return;
    // The copy below has no bound of its own and relies on the limit passed here.
    std::vector<unsigned char> bytes = impl::HexPiecesToBytes(text::UTF16_UTF8(text), kDayRestrictionBytes);
    std::copy(bytes.begin(), bytes.end(), dayRestrictions.begin());
}

std::wstring PhonoRotatorInfo::GetDayRestrictions() const {
    size_t used = dayRestrictions.size();
    // Only trailing zeros are cut, since a byte's position is its hour: 01 00 ff followed by zeros
    // gives 0100ff.
    while (used > 0 && dayRestrictions[used - 1] == 0)
        --used;
    std::string hex;
    impl::AppendLowerHex(hex, dayRestrictions.data(), used);
    // Hexadecimal digits are ASCII, so widening them one by one is enough.
    return std::wstring(hex.begin(), hex.end());
}

bool PhonoRotatorInfo::SetFromJson(const JSON::Value& json) {
    for (const RotatorLevel& level : kRotatorLevels)
        json.GetTry(this->*level.field, level.jsonName);
    UpdateDayRestrictions(json.TryGet<std::wstring>(L"DayRestrictions", std::wstring()));
    // Shared by both dates, but copied only after a successful read, so a missing
    // RotationDateDisable does not take over the allow date.
    unsigned long date = 0;
    if (json.GetTry(date, L"RotationDateAllow"))
        rotationDateAllow = date;
    if (json.GetTry(date, L"RotationDateDisable"))
        rotationDateDisable = date;
    json.GetTry(rotationDateUseYear, L"RotationDateUseYear");
    return true;
}

void PhonoRotatorInfo::GetToJson(JSON::Value& json) const { RotatorWrite(*this, json); }

void PhonoRotatorInfo::GetToJson(impl::ElemJsonOut json) const { RotatorWrite(*this, json); }

void PhonoRotatorInfo::SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader) {
    // The fallback is 0, not the 3 a fresh record starts with.
    for (const RotatorLevel& level : kRotatorLevels)
        this->*level.field = static_cast<uint32_t>(loader->GetInt(level.column, 0));
    UpdateDayRestrictions(text::UTF8_UTF16(loader->GetString("DayRestrictions", std::string())));
}

std::map<std::string, std::wstring> PhonoRotatorInfo::GetValuesMap() const {
    std::map<std::string, std::wstring> values;
    for (const RotatorLevel& level : kRotatorLevels)
        values[level.column] = std::to_wstring(this->*level.field);
    std::wstring restrictions = GetDayRestrictions();
    values["DayRestrictions"] = restrictions.empty() ? std::wstring(L"NULL") : L"0x" + restrictions;
    return values;
}

bool MediaZoneInfo::SetFromJson(const JSON::Value& json) {
    // Cleared before the lookup, so JSON without ZoneValue leaves no zones from an earlier read.
    zones.clear();
    const JSON::Value* list = json.Find(L"ZoneValue");
    if (!list)
        return true;
    size_t count = list->ArraySize();
    // Each entry adds one zone, even a malformed one, which keeps the count and order of the list.
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& entry = (*list)[i];
        ZoneValue zone;
        zone.index = static_cast<int32_t>(entry.TryGet<unsigned int>(L"ZoneIndex", 0u));
        zone.begin = ZoneNumber(entry, L"ZoneBegin");
        zone.end = ZoneNumber(entry, L"ZoneEnd");
        zones.push_back(zone);
    }
    return true;
}

void MediaZoneInfo::GetToJson(JSON::Value& json) const { ZonesWrite(*this, json); }

void MediaZoneInfo::GetToJson(impl::ElemJsonOut json) const { ZonesWrite(*this, json); }

}  // namespace media
