#pragma once

// Who holds the database-service client: the player's API controller. Callers ask at the start
// of each operation, since the client comes and goes with the schedule controller's link.

#include <memory>

namespace MelvarDbServiceCommon {
class IDoubleServerDbClient;
}

namespace Core {

class INetworkClientAccess {
public:
    virtual ~INetworkClientAccess() = default;
    // The client, or nothing when there is none now.
    virtual std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> GetNetClient() const = 0;
};

}  // namespace Core
