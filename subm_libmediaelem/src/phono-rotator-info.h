#pragma once

// Two small records of a media element, carried in its "FONO_INFO" object: the rotation data of
// a phonogram ("FONO_ROTATOR_INFO": mood, energy, tempo and texture levels, rotation dates and
// one restriction byte per hour of the week) and its zones ("CN_ZoneInfo2"). The system only
// reads, copies and writes them; nothing here interprets the values.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace JSON {
class Value;
}

namespace media::impl {
class ElemJsonOut;
}

namespace media {

class IDbMediaElemLoader;

struct PhonoRotatorInfo {
    static constexpr size_t kDayRestrictionBytes = 7 * 24;

    uint32_t mood = 3;
    uint32_t energy = 3;
    uint32_t tempoStart = 3;
    uint32_t tempoEnd = 3;
    uint32_t textureStart = 3;
    uint32_t textureEnd = 3;
    uint64_t rotationDateAllow = 0;
    uint64_t rotationDateDisable = 0;
    bool rotationDateUseYear = false;
    std::array<uint8_t, kDayRestrictionBytes> dayRestrictions{};

    // Replaces the table by the bytes of the hexadecimal text (an optional "0x", two digits a
    // byte); bytes beyond the text are 0, text beyond the table is ignored.
    void UpdateDayRestrictions(const std::wstring& text);
    // Two lower-case digits a byte up to the last non-zero one; empty for an all-zero table.
    std::wstring GetDayRestrictions() const;

    // Reads the members present and of their kind; others keep their values, except the table,
    // which a missing "DayRestrictions" clears. Always true.
    bool SetFromJson(const JSON::Value& json);
    void GetToJson(JSON::Value& json) const;
    // The same into the element model's text writer.
    void GetToJson(impl::ElemJsonOut json) const;
    // The six levels and the restriction text; the dates keep their values.
    void SetFromDb(const std::shared_ptr<IDbMediaElemLoader>& loader);
    // Database column to text.
    std::map<std::string, std::wstring> GetValuesMap() const;
};

struct ZoneValue {
    int32_t index = 0;
    double begin = -1.0;
    double end = -1.0;
};

struct MediaZoneInfo {
    std::vector<ZoneValue> zones;

    // Replaces the list by the zones of "ZoneValue"; an entry that is no object reads as
    // (0, -1, -1). True.
    bool SetFromJson(const JSON::Value& json);
    // An object with "ZoneValue" when there are zones, else an empty object.
    void GetToJson(JSON::Value& json) const;
    void GetToJson(impl::ElemJsonOut json) const;
};

}  // namespace media
