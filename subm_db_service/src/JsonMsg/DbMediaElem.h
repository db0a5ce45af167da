#pragma once

// Media elements as the database service delivers them outside the schedule blocks, with the
// modification stamps that tell a client which elements changed, as the service itself and as
// the Zyr distributed database see them. The element itself travels as unparsed JSON text
// ("elem_json").
//
// Scalar members read leniently: absent or unreadable (another JSON type, a 32-bit value out
// of range) gives 0, false or empty, each member by itself. The optional members of
// ElemZyrFilter are read strictly (JSON::Exception on another type).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

class DbMediaElem {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);
    // As Deserialize, moving "elem_json" out of an object that is dropped afterwards.
    ErrInfo DeserializeTaking(JSON::Value& in);

    uint32_t ElemId = 0;     // "elem_id"
    uint64_t TimeStamp = 0;  // "time_stamp"
    bool Deleted = false;    // "deleted"
    std::wstring ElemJson;   // "elem_json", unparsed

    bool operator==(const DbMediaElem&) const = default;
};

// One element as Zyr sees it.
class ZyrMediaElemInfo {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t ElemId = 0;        // "elem_id"
    uint64_t TimeStamp = 0;     // "time_stamp"
    std::wstring ZyrOwner;      // "zyr_owner"
    uint32_t ZyrElemId = 0;     // "zyr_elem_id"
    uint64_t ZyrTimeStamp = 0;  // "zyr_time_stamp"

    bool operator==(const ZyrMediaElemInfo&) const = default;
};

class ZyrMediaElemStamps {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // Fails with "ElemStamps not found" without "elem_stamps"; another JSON type throws.
    ErrInfo Deserialize(const JSON::Value& in);

    std::wstring ZyrOwner;                      // "zyr_owner"
    std::vector<ZyrMediaElemInfo> ElemStamps;   // "elem_stamps", in array order

    bool operator==(const ZyrMediaElemStamps&) const = default;
};

// Every member optional; only present ones are written, so an empty filter writes nothing.
class ElemZyrFilter {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    std::optional<std::wstring> ZyrOwner;      // "zyr_owner"
    std::optional<std::wstring> CategoryName;  // "category_name"
    std::optional<uint64_t> TimeStampFrom;     // "time_stamp_from"

    bool operator==(const ElemZyrFilter&) const = default;
};

// The database's stamp of one element; its containers write it, each with its own keys.
struct DbMediaElemStamp {
    uint64_t Stamp = 0;
    bool Deleted = false;
    bool Archive = false;

    bool operator==(const DbMediaElemStamp&) const = default;
};

// The four keys under which a container writes an element id and its stamp.
struct DbMediaElemStampKeys {
    const wchar_t* Id;
    const wchar_t* Stamp;
    const wchar_t* Deleted;
    const wchar_t* Archive;
};
extern const DbMediaElemStampKeys kStampKeysLowerCase;  // "id", "stamp", "deleted", "archive"
extern const DbMediaElemStampKeys kStampKeysCapital;    // "Id", "Stamp", "Deleted", "Archive"

// Stamps by element id: written in ascending id, one object each; a repeated id read takes
// the later element's values. Reading without the member fails with "Stamps type not found".
void WriteDbMediaElemStamps(JSON::Value& array, const std::map<uint32_t, DbMediaElemStamp>& stamps,
                            const DbMediaElemStampKeys& keys);
ErrInfo ReadDbMediaElemStamps(const JSON::Value& object, const wchar_t* member,
                              std::map<uint32_t, DbMediaElemStamp>& stamps, const DbMediaElemStampKeys& keys);

class DbMediaElemStampsOverZyr {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    // Fails with "Stamps type not found" without "media_elem_stamps".
    ErrInfo Deserialize(const JSON::Value& in);

    std::wstring ZyrOwner;                                      // "zyr_owner"
    std::map<uint32_t, DbMediaElemStamp> MediaElemStamps;       // "media_elem_stamps"

    bool operator==(const DbMediaElemStampsOverZyr&) const = default;
};

}  // namespace MelvarDbServiceCommon
