/*
 * Maps two flat records, a network and a schedule that refers to a network by number, to and from
 * JSON objects. Reading replaces each member, so an instance can be reused without clearing it
 * first. A stored 0 and a missing key look the same afterwards.
 */
#include "JsonMsg/Schedules.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

ErrInfo ScheduleNetwork::Serialize(JSON::Value& out) const {
    out[L"id"] = Id;
    out[L"name"] = Name;
    out[L"stamp"] = Stamp;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ScheduleNetwork::Deserialize(const JSON::Value& in) {
    Id = ReadOr<uint32_t>(in, L"id", 0);
    Name = ReadOr<std::wstring>(in, L"name", std::wstring());
    Stamp = ReadOr<uint64_t>(in, L"stamp", 0);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo Schedule::Serialize(JSON::Value& out) const {
    out[L"id"] = Id;
    out[L"name"] = Name;
    out[L"user_name"] = UserName;
    out[L"network_id"] = NetworkId;
    out[L"stamp"] = Stamp;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo Schedule::Deserialize(const JSON::Value& in) {
    Id = ReadOr<uint32_t>(in, L"id", 0);
    Name = ReadOr<std::wstring>(in, L"name", std::wstring());
    UserName = ReadOr<std::wstring>(in, L"user_name", std::wstring());
    // The number is only copied: no lookup confirms that such a network exists.
    NetworkId = ReadOr<uint32_t>(in, L"network_id", 0);
    Stamp = ReadOr<uint64_t>(in, L"stamp", 0);
    return ErrInfo(ERR_LOCATION);
}

}  // namespace MelvarDbServiceCommon
