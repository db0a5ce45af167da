#pragma once

// The server side of TCP: a socket listening on one local address that accepts connections,
// plain or TLS, and asks its owner who shall own each of them.

#include <cstdint>
#include <memory>

#include "errors/ErrInfo.h"
#include "network/INet.h"
#include "sockets/ITcpSock.h"

namespace Network {

class INetManager;
class ITcpListenSock;

class ITcpListenSockManager {
public:
    virtual ~ITcpListenSockManager() = default;
    // A new connection (a TLS one once its handshake has completed): the owner it shall have;
    // an empty or expired result refuses it and the connection is closed. Runs on a reactor
    // thread; for plain TCP with the listening socket's lock held.
    virtual std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener,
                                                    const std::shared_ptr<ITcpSock>& connection) = 0;
    virtual void OnError(ITcpListenSock* listener, const ErrInfo& error) = 0;
};

struct TcpListenSockInfo {
    SockAddr BindAddr;  // where to listen; must be set (0.0.0.0: every interface)
    SockAddr HostAddr;  // replaced by the peer's address in each connection's description
    uint32_t SendPacketSize = 8192;
    uint32_t RecvPacketSize = 8192;
    uint32_t LoadFactor = 1000;  // of the listening socket and of each connection
    std::weak_ptr<ITcpSockManager> SockManager;  // first owner of each connection's description
    bool Secure = false;  // accepted connections speak TLS
    std::weak_ptr<ITcpListenSockManager> ListenSockManager;
    size_t MaxUnsentBytes = kDefaultMaxUnsentBytes;  // of each connection (see TcpSockInfo)
};

class ITcpListenSock {
public:
    virtual ~ITcpListenSock() = default;
    virtual INetManager& GetNetManager() const = 0;
    // Binds and listens; once per socket (to listen again, close it and make a new one).
    virtual ErrInfo Open(const TcpListenSockInfo& info) = 0;
    // Stops listening; connections already accepted live on.
    virtual void Close() = 0;
};

}  // namespace Network
