#pragma once

// The login parameters a client sends with "login": what kind of client it is and, for a
// player, its id, its schedule and the running figures of its connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "JsonMsg/ClientType.h"
#include "JsonMsg/DynamicConnectionParams.h"
#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

class CustomizableParams;

class CustomLoginParameters {
public:
    virtual ~CustomLoginParameters() = default;

    // "db_id", "app_user_name" and "client_type"; never "client_id".
    virtual ErrInfo Serialize(JSON::Value& json) const;
    // Lenient: absent or mistyped members take their defaults ("db_id" keeps its value); only
    // a value that is not an object fails.
    virtual ErrInfo Deserialize(const JSON::Value& json);
    // Only the player's record keeps connection figures; here they do nothing.
    virtual void UpdateStatistics() {}
    virtual void ApplyDynamicParams(const DynamicConnectionParams& params) { (void)params; }

    uint32_t DbId = 0;
    std::wstring ClientId;
    std::wstring AppUserName;
    ClientType Type = ClientType::None;
};

// The record of a player (client type VuvaveZiredo). Its dynamic parameters may change on one
// thread while a link thread serialises the record: they are read and written only under the
// record's lock. The other members are filled before the record is shared.
class CustomPlayerLoginParameters : public CustomLoginParameters {
public:
    ErrInfo Serialize(JSON::Value& json) const override;
    // A member of "dynamic_params" of another JSON type fails the whole read and leaves the
    // stored dynamic parameters unchanged.
    ErrInfo Deserialize(const JSON::Value& json) override;
    void UpdateStatistics() override;
    // Stores the given record whole when none is held, else copies its members with a value.
    void ApplyDynamicParams(const DynamicConnectionParams& params) override;

    // Copies every member that has a value: player name into the application user name, the
    // schedule id and name, can-schedule-changed.
    void ApplyCustomizableParams(const CustomizableParams& params);

    // A copy taken under the lock.
    std::optional<DynamicConnectionParams> GetDynamicParams() const;

    std::wstring SerialNumber;
    uint32_t ScheduleId = 0;
    std::wstring ScheduleName;
    bool CanScheduleChanged = true;

private:
    mutable std::mutex _dynamicLock;
    std::optional<DynamicConnectionParams> _dynamicParams;
};

// A plain record (never the player's) with those two members set.
std::shared_ptr<CustomLoginParameters> CreateDefaultLoginParameters(const std::wstring& appUserName,
                                                                    ClientType clientType);
// The player's record for client type VuvaveZiredo, the plain record for any other, read from
// the whole object; empty when reading fails.
std::shared_ptr<CustomLoginParameters> CreateLoginParametersFromJson(const JSON::Value& json);

}  // namespace MelvarDbServiceCommon
