#pragma once

// What the database-service client knows of servers A and B: whether it keeps a link to each,
// how far the login got, the services-control state each server last reported for itself and
// whether its database is reachable; which server is active, what changed between two states,
// and the text every change is logged with.

#include <ostream>
#include <string>

#include "redundancy/OstrandServerRedundancyTypes.h"

namespace MelvarDbServiceCommon {

enum class ServiceConnectState : uint32_t {
    Disconnected = 0,  // no link
    Connecting = 1,    // link up, login sent
    Connected = 2,     // login accepted
};

// "Disconnected", "Connecting", "Connected"; the empty text for any other value.
const std::wstring& ServiceConnectStateTypeToStr(ServiceConnectState state);

struct ServiceConnectionStateDiff {
    bool activeAppeared = false;
    bool activeLost = false;
    bool dbConnected = false;
    bool dbDisconnected = false;
    bool activeChanged = false;
};

struct ServiceConnectionState {
    struct Server {
        bool LinkActive = false;  // a server address is configured
        ServiceConnectState Connect = ServiceConnectState::Disconnected;
        Redundancy::ServicesControl Redund = Redundancy::ServicesControl::Inactive;
        bool DB = false;
        bool operator==(const Server&) const = default;
    };
    Server A;
    Server B;

    bool operator==(const ServiceConnectionState&) const = default;

    Server& Of(Redundancy::RedundancyRole role) { return role == Redundancy::RedundancyRole::A ? A : B; }
    const Server& Of(Redundancy::RedundancyRole role) const {
        return role == Redundancy::RedundancyRole::A ? A : B;
    }
    // A when A reports Active, else B when B does; false when neither.
    bool GetActive(Redundancy::RedundancyRole& role) const;
    ServiceConnectionStateDiff DiffFromOldState(const ServiceConnectionState& old) const;
    // "MelvacDbService: ConnectionState: " and one line per server; a value that differs from
    // `old` is written "old->new". A null `old` shows no change.
    std::wostream& ToStream(std::wostream& out, const ServiceConnectionState* old) const;
};

}  // namespace MelvarDbServiceCommon
