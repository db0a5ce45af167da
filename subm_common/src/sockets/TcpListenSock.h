#pragma once

// The reactor-served listening socket (implementation header; owners use
// sockets/ITcpListenSock.h).

#include <memory>

#include "network/INetManagerImpl.h"
#include "sockets/BaseSock.h"
#include "sockets/ITcpListenSock.h"

namespace Network {

class TcpSock;

class TcpListenSock : public ITcpListenSock, public BaseSock, public std::enable_shared_from_this<TcpListenSock> {
public:
    // How long a listener that ran out of descriptors stops watching for connections.
    static constexpr uint32_t kAcceptBackOffMs = 200;
    static constexpr int kBacklog = 128;

    explicit TcpListenSock(INetManagerImpl& reactor);
    ~TcpListenSock() override;

    // ITcpListenSock
    INetManager& GetNetManager() const override { return _netManager; }
    ErrInfo Open(const TcpListenSockInfo& info) override;
    void Close() override;

    // BaseSock
    std::shared_ptr<BaseSock> SharedFromThis() override;
    bool HandleSocketEvents(unsigned int events) override;
    int GetType() const override { return SockTypeListen; }
    unsigned int GetHandlerEventMask() const override { return FD_ACCEPT; }
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo&) override {}
    uint32_t GetLoadFactor() const override { return _info.LoadFactor; }

    // The port the socket listens on (useful with port 0); 0 when not listening.
    uint16_t GetLocalPort() const;
    // The address and port the socket is bound to; unset when not listening.
    SockAddr GetLocalAddress() const;

private:
    // Hands an accepted descriptor to the chosen reactor; the result of HandleSocketEvents.
    bool _TakeConnection(int fd, const TcpSockInfo& connectionInfo);

    TcpListenSockInfo _info;
};

}  // namespace Network
