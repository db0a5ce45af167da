#pragma once

// The two stored records of the redundant server pair: the redundancy configuration (the
// addresses of servers A and B on two links, one port and TLS switch, this host's role and the
// operation mode) and the operation state (running state, the configuration in force as a GUID,
// and its generation). Each is kept in the key storage under a key equal to its type id.

#include <cstdint>
#include <string>

#include "random/Random.h"
#include "redundancy/OstrandServerRedundancyTypes.h"
#include "storage/StorageValue.h"

namespace JSON {
class Value;
}

namespace Redundancy {

enum class ServerRunningState : uint32_t { Stopped = 0, Selection = 1, Standby = 2, Active = 3, Failure = 4 };

// "Invalid" above 4. "Stopped" ... "Active" give 0 to 3; every other text gives Failure.
const std::wstring& ServerOpState2Str(ServerRunningState value);
ServerRunningState Str2ServerOpState(const std::wstring& text);

class ServerRedundancyConfig {
public:
    std::wstring RedundancyIpAddrA0 = L"127.0.0.1";
    std::wstring RedundancyIpAddrA1 = L"127.0.0.3";
    std::wstring RedundancyIpAddrB0 = L"127.0.0.2";
    std::wstring RedundancyIpAddrB1 = L"127.0.0.4";
    uint32_t RedundancyServerPort = 15355;
    bool RedundancySecureTCP = true;
    Redundancy::RedundancyRole RedundancyRole = Redundancy::RedundancyRole::A;
    Redundancy::ServerRunningMode OperationMode = Redundancy::ServerRunningMode::Standalone;

    void GetToJson(JSON::Value& json) const;
    // Each member by itself: a missing or mistyped address reads as empty, the port (also one
    // outside 1-65535) as 15355,
    // the role as A and the mode as Offline; a missing TLS switch keeps its value. Always true.
    bool SetFromJson(const JSON::Value& json);
    bool operator==(const ServerRedundancyConfig& other) const = default;

    // This host's own address on link 0 or 1 (by role); empty for any other link.
    std::wstring GetRedundancyLinkAddress(uint32_t link) const;
};

class ServerOperationState {
public:
    ServerRunningState RunningState = ServerRunningState::Stopped;
    Random::UUIDdata ConfigGUID;  // all zero: no configuration
    uint64_t Generation = 0;

    void GetToJson(JSON::Value& json) const;
    // A missing state reads as Failure, a missing generation as 0; a missing or unreadable
    // GUID leaves the GUID as it was. Always true.
    bool SetFromJson(const JSON::Value& json);
    bool operator==(const ServerOperationState& other) const;

    // Stopped, a new GUID, generation 1.
    void InitConfig();
    void InitConfigKeepState();
    // Stopped, no GUID, generation 0.
    void ClearConfig();
    void ClearConfigKeepState();
    // Inactive without a GUID; otherwise Standby or Active for those running states, else
    // Inactive.
    ServicesControl GetServicesControlStateInRedundancyMode() const;
};

// "ServerRedundancyConfig" and "ServerOperationState": the type ids, also the storage keys.
extern const wchar_t* const ServerRedundancyConfigTypeId;
extern const wchar_t* const ServerOperationStateTypeId;
using ServerRedundancyConfigValue = Storage::Value<ServerRedundancyConfig, &ServerRedundancyConfigTypeId, true>;
using ServerOperationStateValue = Storage::Value<ServerOperationState, &ServerOperationStateTypeId, true>;

const std::wstring& GetRedundancyConfigStorageKey();
const std::wstring& GetServerOperationStateStorageKey();

}  // namespace Redundancy
