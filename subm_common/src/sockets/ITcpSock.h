#pragma once

// A non-blocking TCP connection served by a socket reactor, and the callbacks of its owner.
// Callbacks run on the reactor's service thread (data on its post-processing thread when it has
// one) with the socket's lock held: an owner may call Send or Close on the same socket from
// inside a callback, but must not wait there for another thread that needs the socket. An owner
// whose last other reference goes during a callback is destroyed on that thread once the lock is
// free again, never under it: its destructor may join threads that close the socket.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/ErrInfo.h"
#include "network/INet.h"

namespace Network {

class INetManager;
class ITcpSock;

class ITcpSockManager {
public:
    virtual ~ITcpSockManager() = default;
    virtual void OnConnect(ITcpSock* sock) = 0;
    // One read's worth of bytes, in arrival order; the packet is the owner's.
    virtual void OnDataReceived(ITcpSock* sock, const std::shared_ptr<Packet>& packet) = 0;
    virtual void OnError(ITcpSock* sock, const ErrInfo& error) = 0;
    // The connection ended; an owner that does not override it hears it as an error.
    virtual void OnClose(ITcpSock* sock, const ErrInfo& error) { OnError(sock, error); }
};

// What may wait unsent on one connection by default.
constexpr size_t kDefaultMaxUnsentBytes = 16u * 1024u * 1024u;

struct TcpSockInfo {
    SockAddr BindAddr;  // local address to bind before connecting; unset: no bind
    SockAddr HostAddr;  // the peer
    uint32_t SendPacketSize = 8192;  // raw bytes are cut into packets of at most this size
    uint32_t RecvPacketSize = 8192;  // one read takes at most this many bytes
    uint32_t LoadFactor = 1000;
    std::weak_ptr<ITcpSockManager> SockManager;  // never kept alive by the socket
    // TLS client: the host name the server's certificate must carry, also sent as the server
    // name; empty: the certificate must carry HostAddr's IP address.
    std::string TlsPeerName;
    // Bytes queued and not yet taken by the kernel, each packet counted with 128 bytes more for
    // its bookkeeping. A send past it is refused and the connection is ended: one record in the
    // debug log, the owner hears OnError.
    size_t MaxUnsentBytes = kDefaultMaxUnsentBytes;
};

enum TcpConnectState : int32_t { Disconnected = 0, Connecting = 1, Connected = 2 };

class ITcpSock {
public:
    virtual ~ITcpSock() = default;
    virtual INetManager& GetNetManager() = 0;
    // Starts an outgoing connection; OnConnect (or OnError) follows from the reactor.
    virtual ErrInfo Open(const TcpSockInfo& info) = 0;
    // Ends the connection at once and silently: no callback follows.
    virtual void Close() = 0;
    // Queue data; any thread, never blocking on the network. Packets of different threads
    // interleave whole; an array is never split; raw bytes are copied into packets. Refused
    // when it would take the unsent bytes past MaxUnsentBytes (the connection then ends).
    virtual ErrInfo Send(const void* data, size_t length) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet>* packets, size_t count) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet> packet) = 0;
    virtual const TcpSockInfo& GetTcpSockInfo() const = 0;
    virtual TcpConnectState GetConnectState() const = 0;
    virtual void LogRecord(const wchar_t* text) = 0;
    // Packets (not bytes) waiting to be sent.
    virtual size_t GetQueueSize() const = 0;
    virtual bool IsHandleValid() const = 0;
};

}  // namespace Network
