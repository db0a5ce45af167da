#pragma once

// A socket reactor: one service thread waiting on one epoll set and serving every socket made
// by it. Owners of network links hold a reactor as a shared pointer and make their sockets from
// it; sockets hold a plain reference back, so the reactor must outlive every socket made by it.
//
//     std::shared_ptr<Network::INetManager> reactor(
//         Network::NetFactory::CreateNetManager(L"Front panel", true, 0, false));
//     auto sock = reactor->CreateTcpSock();
//     ErrInfo ei = sock->Open(info);

#include <cstdint>
#include <memory>

namespace Network {

class ITcpListenSock;
class ITcpSock;
class IUdpSock;

// Event bits that the reactor hands to a socket, and that a socket asks to be watched.
enum : uint32_t {
    IDLE = 0x0001,        // the socket has data ready to send: send now
    FD_READ = 0x0002,     // readable
    FD_WRITE = 0x0004,    // writable
    FD_OOB = 0x0008,      // priority data
    FD_CLOSE = 0x0010,    // the peer hung up
    FD_ACCEPT = 0x0020,   // a listening socket has a connection waiting
    FD_CONNECT = 0x0040,  // a non-blocking connect has completed
    SOCK_ERR = 0x8000,    // the kernel reports an error (handled by the reactor itself)
};

// Socket type codes (BaseSock::GetType).
enum : int {
    SockTypeBase = 0,
    SockTypeUdp = 1,
    SockTypeTcp = 3,
    SockTypeTls = 4,
    SockTypeListen = 5,
};

class INetManager {
public:
    virtual ~INetManager() = default;

    // Starts the service thread; true when running (also when it already was). False when the
    // epoll set could not be made.
    virtual bool Start() = 0;
    // Stops and joins the service thread, which closes every socket first. Never call it from
    // the reactor's own threads.
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    // True on the reactor's own service thread, where neither Stop nor the last release may run.
    virtual bool IsServiceThread() const { return false; }

    // New unopened sockets served by this reactor.
    virtual std::shared_ptr<IUdpSock> CreateUdpSock() = 0;
    virtual std::shared_ptr<ITcpSock> CreateTcpSock() = 0;
    // An outgoing TLS connection: Open as for TCP; OnConnect follows the completed handshake.
    virtual std::shared_ptr<ITcpSock> CreateTcpSecureSock() = 0;
    virtual std::shared_ptr<ITcpListenSock> CreateTcpListenSock() = 0;

    virtual bool IsLogOn() const = 0;
    // Sockets in the reactor's table.
    virtual uint64_t GetNumSockets() const = 0;
    // Sum of the load factors of the sockets in the table.
    virtual uint64_t GetLoadFactor() const = 0;
};

class NetFactory {
public:
    // A reactor named `name` (the head of its log texts and of its debug-log streams
    // "NetManager-<name>" and "NetManager-<name>-Stat"), started at once when `start` is set;
    // with asyncPostProcessing, owners' data callbacks run on a second thread. The caller owns
    // the result. Counts of 0 and 1 make one reactor, larger counts a pool of that many.
    static INetManager* CreateNetManager(const wchar_t* name, bool start, unsigned int count,
                                         bool asyncPostProcessing);
    // A pool of at least two reactors named "<name>:0", "<name>:1" …; every new socket goes to
    // the least loaded one. The caller owns the result.
    static INetManager* CreateNetManagerMulti(const wchar_t* name, bool start, unsigned int count,
                                              bool asyncPostProcessing);
};

}  // namespace Network
