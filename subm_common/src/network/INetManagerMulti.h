#pragma once

// A pool of socket reactors behind the reactor interface: every new socket is placed on the
// reactor with the smallest load; a group made in one call shares one reactor.

#include <memory>
#include <vector>

#include "network/INetManager.h"

namespace Network {

class INetManagerMulti : public INetManager {
public:
    // The reactor a new socket would go to now (owned by the pool); null without reactors.
    virtual INetManager* GetLeastLoadedNetManager() = 0;
    virtual std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(unsigned long n) = 0;
    virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(unsigned long n) = 0;
    virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSecureSocks(unsigned long n) = 0;
    virtual std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(unsigned long n) = 0;
};

}  // namespace Network
