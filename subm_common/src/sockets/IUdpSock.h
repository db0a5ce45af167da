#pragma once

// A non-blocking IPv4 UDP socket served by a socket reactor, and the receiver of its
// datagrams. Datagrams go out either on the caller's thread (syncSend) or through a bounded
// ring that the reactor's service thread drains; incoming datagrams reach the receiver on the
// service thread (or its post-processing thread) with the socket's lock held.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "errors/ErrInfo.h"
#include "network/INet.h"

namespace Network {

class INetManager;
class IUdpSock;
class UdpSock;

class IUdpReceiver {
public:
    virtual ~IUdpReceiver() = default;
    // One datagram of at least one byte; `sock` is the plain socket that read it.
    virtual void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> datagram, const SockAddr& from) = 0;
    virtual void OnError(IUdpSock* sock, ErrInfo error) = 0;
    virtual void OnClose(IUdpSock* sock, ErrInfo reason) {
        (void)sock;
        reason.Silent();
    }
};

struct UdpSockInfo {
    // Local address to bind; unset: not bound (send only). With multicast: the group and port.
    SockAddr recvAddr;
    // Default destination of sends without one of their own.
    SockAddr sendAddr;
    bool broadcast = false;
    bool multicast = false;
    // Interface for multicast; unset: 127.0.0.1.
    SockAddr multicastIfAddr;
    // Receive buffer size; a longer datagram arrives cut to it.
    uint32_t maxDatagramSize = 1472;
    uint32_t loadFactor = 1000;
    std::weak_ptr<IUdpReceiver> receiver;
    // True: sends run on the caller's thread. False: they are queued for the reactor, and only
    // one thread may send at a time.
    bool syncSend = true;
    // Datagrams the queue holds when syncSend is false.
    uint32_t sendQueueSize = 100;
    // What a send does when the system has no room: wait and send later, or drop (counted).
    bool waitWhenBusy = true;
};

class IUdpSock {
public:
    virtual ~IUdpSock() = default;
    virtual INetManager& GetNetManager() const = 0;
    virtual ErrInfo Open(const UdpSockInfo& info) = 0;
    virtual void Close() = 0;
    virtual ErrInfo SetSendAddr(const SockAddr& addr) = 0;
    // An unset `to` sends to the default destination. Queued sends never copy a packet passed
    // as a pointer: a shared one must stay unchanged until it is sent.
    virtual ErrInfo Send(const char* data, size_t len, const SockAddr& to) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& to) = 0;
    virtual ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& to) = 0;
    virtual const UdpSockInfo& GetUdpSockInfo() const = 0;
    // The plain socket doing the work (itself for a plain socket; null while a self-reopening
    // socket has none).
    virtual UdpSock* GetUdpSockPtr() = 0;
};

// A new unopened plain socket served by `reactor`.
std::shared_ptr<IUdpSock> CreateUdpSock(INetManager& reactor);
// A socket that, when it cannot be opened (its local address does not exist yet), keeps trying
// every 5 seconds on a process-wide opener thread until it opens.
std::shared_ptr<IUdpSock> CreateUdpSockAuto(INetManager& reactor);

}  // namespace Network
