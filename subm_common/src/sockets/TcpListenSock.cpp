/*
 * Binds one local IPv4 address, listens on it and turns each accept event into at most one
 * accepted connection. Open creates, binds and listens, and only then registers with the reactor;
 * HandleSocketEvents copies the connection settings under the socket's lock, accepts, and passes
 * the descriptor to _TakeConnection, which picks the serving reactor. A plain connection is
 * offered to the owner at once, a TLS one when its finished handshake runs the stored
 * DeferredAccept. Both ways find the owner through _info, and Close drops that reference, so later
 * events and unfinished handshakes end without a handover.
 */
#include "sockets/TcpListenSock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "debuglog/IDebugLog.h"
#include "network/INetManagerMulti.h"
#include "os/sys_error_text.h"
#include "sockets/TcpSecureSock.h"
#include "sockets/TcpSock.h"
#include "text/string_format.h"

namespace Network {

namespace tcplisten_detail {

constexpr const char* kSourceFile = "subm_common/src/sockets/TcpListenSock";

// Errors of accept() that mean the process or system is out of resources: the pending
// connection stays queued, so the listener backs off instead of being woken for it again.
bool IsResourceShortage(int code) {
    // EMFILE is the process's descriptor limit and ENFILE the system's; the other two mean that
    // kernel memory ran short.
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace tcplisten_detail

TcpListenSock::TcpListenSock(INetManagerImpl& reactor) : BaseSock(reactor, L"TcpListenSock") {
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP server socket created (%08X)", _name.c_str(), Identity()), 0);
}

TcpListenSock::~TcpListenSock() {
    // Inside a destructor this runs the class's own Close, while _info, the lock and the BaseSock
    // part still exist.
    Close();
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP server socket destroyed (%08X)", _name.c_str(), Identity()), 0);
}

std::shared_ptr<BaseSock> TcpListenSock::SharedFromThis() {
    // Works only while a shared_ptr owns the object, so neither the constructor nor the destructor
    // may use it.
    return std::static_pointer_cast<BaseSock>(shared_from_this());
}

uint16_t TcpListenSock::GetLocalPort() const {
    return GetLocalAddress().GetPort();
}

SockAddr TcpListenSock::GetLocalAddress() const {
    SockAddr address;
    // Read once, so that the test and getsockname work on the same descriptor.
    const int fd = _handle.load();
    if (fd == -1)
        return address;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // The kernel reports what it really bound: after opening with port 0 this gives the port it
    // chose. A failed call or another address family leaves the result unset.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return address;
    *static_cast<sockaddr_in*>(address) = local;
    return address;
}

ErrInfo TcpListenSock::Open(const TcpListenSockInfo& info) {
    ErrInfo ei("Open", tcplisten_detail::kSourceFile, __LINE__);
    // Held for the whole of Open. The failure paths call Close, which takes the same lock again;
    // that works because the lock is recursive.
    SockLock lock(_sockMutex, kLockReportMs, L"Open");
    _info = info;
    if (!_info.BindAddr.IsSet())
        return ei.StrError("server socket: undefined local address for listening");
    if (_handle.load() != -1)
        return ei.StrError("server socket: already open");
    // SOCK_CLOEXEC keeps programs started by exec from inheriting the listening descriptor and
    // holding the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1)
        return ei.ApiLastError("server socket: create failed");
    // Stored at once, because each failure path below releases the descriptor through Close, which
    // finds it in _handle.
    _SetHandle(fd);
    const int one = 1;
    // Lets bind succeed while connections of an earlier listener on this port are still in
    // TIME_WAIT, as after a quick restart.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        // errno is copied before Close, whose own system calls may overwrite it. The later failure
        // paths follow the same order.
        const int code = errno;
        Close();
        return ei.ApiError(static_cast<uint32_t>(code), "server socket: setsockopt SO_REUSEADDR failed");
    }
    const std::wstring host = _info.BindAddr.ToString();
    const sockaddr_in* bindAddr = _info.BindAddr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(bindAddr), sizeof(sockaddr_in)) != 0) {
        const int code = errno;
        Close();
        return ei.ApiError(static_cast<uint32_t>(code),
                           wstring_format(L"%ls: TCP server socket %d (%08X) bind() has failed; host = \"%ls\"; Error: %ls",
                                          _name.c_str(), _handle.load(), Identity(), host.c_str(),
                                          os::SystemErrCodeTextW(code).c_str()));
    }
    if (_logOn)
        _Log(wstring_format(L"%ls: open TCP server socket %d (%08X): host = %ls", _name.c_str(), fd, Identity(),
                            host.c_str()),
             0);
    // kBacklog (128) is the requested length of the queue of connections waiting for accept; the
    // kernel may cap it lower.
    if (::listen(fd, kBacklog) != 0) {
        const int code = errno;
        Close();
        return ei.ApiError(static_cast<uint32_t>(code),
                           wstring_format(L"%ls: TCP server socket %d (%08X) listen() has failed; host = \"%ls\"; Error: %ls",
                                          _name.c_str(), _handle.load(), Identity(), host.c_str(),
                                          os::SystemErrCodeTextW(code).c_str()));
    }
    // Comes last, so that the reactor gets no descriptor that is not listening yet.
    if (!_netManager.NotifySocketOpened(*this)) {
        const int code = errno;
        Close();
        return ei.ApiError(static_cast<uint32_t>(code), "server socket: post-open in netmanager failed");
    }
    return ei;
}

void TcpListenSock::Close() {
    if (_logOn)
        _Log(wstring_format(L"%ls: close TCP server socket %d (%08X)", _name.c_str(), _handle.load(), Identity()), 0);
    SockLock lock(_sockMutex, kLockReportMs, L"CloseListeningTCP");
    // With the owner dropped under the lock, a later HandleSocketEvents stops at its expired()
    // test, and a TLS connection still in its handshake is closed by DeferredAccept instead of
    // being handed over.
    _info.ListenSockManager.reset();
    doClose();
}

void TcpListenSock::implOnError(const ErrInfo& error) {
    // _HoldOwner gives null when the owner is gone or only kept alive by the lock's keeping; then
    // nobody is called.
    if (auto owner = _HoldOwner(_info.ListenSockManager))
        owner->OnError(this, error);
}

// Accepts at most one connection per call. Every way out before _TakeConnection returns false.
bool TcpListenSock::HandleSocketEvents(unsigned int events) {
    doLogSocketEvents(L"TCP listening", events);
    if (events == 0)
        return false;
    if ((events & FD_CLOSE) != 0 && _logOn)
        _Log(wstring_format(L"%ls: TCP server socket %d (%08X): event = CLOSE", _name.c_str(), _handle.load(),
                            Identity()),
             0);
    // A batch without FD_ACCEPT, such as FD_CLOSE alone, is only logged; the socket is not closed
    // here.
    if ((events & FD_ACCEPT) == 0) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP server socket %d (%08X): event = %08X", _name.c_str(), _handle.load(),
                                Identity(), events),
                 0);
        return false;
    }
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP server socket %d (%08X): event = ACCEPT", _name.c_str(), _handle.load(),
                            Identity()),
             0);
    int fd = -1;
    TcpSockInfo connectionInfo;
    {
        // The lock covers only the copying and is free again before accept. HostAddr is not
        // copied, since accept supplies the peer's address for it.
        SockLock lock(_sockMutex, kLockReportMs, L"server socket: HandleSocketEvents");
        fd = _handle.load();
        if (fd == -1 || !_info.BindAddr.IsSet() || _info.ListenSockManager.expired())
            return false;
        connectionInfo.BindAddr = _info.BindAddr;
        connectionInfo.SendPacketSize = _info.SendPacketSize;
        connectionInfo.RecvPacketSize = _info.RecvPacketSize;
        connectionInfo.LoadFactor = _info.LoadFactor;
        connectionInfo.SockManager = _info.SockManager;
        connectionInfo.MaxUnsentBytes = _info.MaxUnsentBytes;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int connection = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (connection == -1) {
        const int code = errno;
        // Ordinary outcomes: nothing is pending any more, a signal interrupted the call, or the
        // peer gave up before it was accepted. The listener just goes on.
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED)
            return false;
        {
            ErrInfo ei("HandleSocketEvents", tcplisten_detail::kSourceFile, __LINE__);
            ei.ApiError(static_cast<uint32_t>(code), "server socket: accept failed");
        }
        // With a pause of 200 ms, a lasting shortage costs about five failed accepts a second
        // instead of a busy loop.
        if (tcplisten_detail::IsResourceShortage(code))
            _netManager.SuspendSocketEvents(*this, kAcceptBackOffMs);
        return false;
    }
    *static_cast<sockaddr_in*>(connectionInfo.HostAddr) = peer;
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP server socket %d (%08X): incoming connection from %ls", _name.c_str(), fd,
                            Identity(), connectionInfo.HostAddr.ToString().c_str()),
             0);
    return _TakeConnection(connection, connectionInfo);
}

// The new connection object takes over the descriptor, and refusals close it through that object.
// A refused connection still counts as handled and returns true; false comes only from a TLS
// handshake that could not be started.
bool TcpListenSock::_TakeConnection(int fd, const TcpSockInfo& connectionInfo) {
    INetManagerImpl* target = &_netManager;
    // Without a pool, or when its choice is no INetManagerImpl (the cast gives null), the
    // listener's own reactor serves the connection.
    if (INetManagerMulti* pool = _netManager.GetParentMultiManager())
        if (auto* leastLoaded = dynamic_cast<INetManagerImpl*>(pool->GetLeastLoadedNetManager()))
            target = leastLoaded;
    const bool secure = _info.Secure;
    std::shared_ptr<TcpSock> connection;
    if (secure)
        connection = std::make_shared<TcpSecureSock>(*target, fd, connectionInfo);
    else
        connection = std::make_shared<TcpSock>(*target, fd, connectionInfo);

    // The connection's lock is held until it has its owner (or its handshake is under way):
    // its reactor, which may be another thread, cannot serve it before.
    if (secure) {
        // Only the connection's lock is taken here. DeferredAccept takes the listener's lock while
        // the connection's is held, so holding the listener's first would reverse that order.
        SockLock connectionLock(connection->GetSockMutex(), kLockReportMs, L"");
        target->AddSocketToService(connection);
        if (!target->NotifySocketOpened(*connection)) {
            const int code = errno;
            if (_log)
                _log->LogRecord(wstring_format(L"%ls: Incoming TCP connection socket %d (%08X): NetManager failed "
                                               L"post-open setup: error %d (%ls)",
                                               _name.c_str(), connection->GetSystemHandle(), connection->Identity(),
                                               code, os::SystemErrCodeTextW(code).c_str()));
            connection->Close();
            return true;
        }
        // For a server this creates the session and arms the timer without running a handshake
        // step, so setting DeferredAccept afterwards, still under the lock, is in time.
        if (!connection->OnAcceptEvent())
            return false;
        // Weak references, because the callback is stored in the connection itself: a strong one
        // would be a cycle that keeps it alive, and one to the listener would outlast its users.
        std::weak_ptr<TcpListenSock> weakSelf = shared_from_this();
        std::weak_ptr<TcpSock> weakConnection = connection;
        connection->DeferredAccept = [weakSelf, weakConnection]() -> bool {
            auto self = weakSelf.lock();
            auto conn = weakConnection.lock();
            if (!self || !conn)
                return false;
            // Runs under the connection's lock: the listener's owner is let go after it.
            std::shared_ptr<ITcpListenSockManager> owner = self->_HoldOwner(self->_info.ListenSockManager);
            // What _HoldOwner keeps is let go with the listener's lock, which may be free again
            // already; this keeping lasts as long as the connection's lock.
            conn->GetSockMutex().KeepUntilUnlocked(owner);
            if (!owner) {
                conn->Close();
                return false;
            }
            std::weak_ptr<ITcpSockManager> manager = owner->OnAccept(self.get(), conn);
            // Covers both an empty answer and an owner that has already gone.
            if (manager.expired()) {
                conn->Close();
                return false;
            }
            conn->SetSockManager(manager);
            return true;
        };
        return true;
    }

    // The listener's lock is taken first and so released last: the owner that _HoldOwner keeps is
    // let go after the connection's lock is free too. A Close from another thread waits until the
    // handover is done.
    SockLock lock(_sockMutex, kLockReportMs, L"");
    SockLock connectionLock(connection->GetSockMutex(), kLockReportMs, L"");
    target->AddSocketToService(connection);
    if (!target->NotifySocketOpened(*connection)) {
        const int code = errno;
        if (_log)
            _log->LogRecord(wstring_format(L"%ls: Incoming TCP connection socket %d (%08X): NetManager failed post-open "
                                           L"setup: error %d (%ls)",
                                           _name.c_str(), connection->GetSystemHandle(), connection->Identity(), code,
                                           os::SystemErrCodeTextW(code).c_str()));
        connection->Close();
        return true;
    }
    // Looked up again, because the lock was free since HandleSocketEvents tested the owner, and a
    // Close may have come between.
    auto owner = _HoldOwner(_info.ListenSockManager);
    if (!owner) {
        connection->Close();
        return true;
    }
    std::weak_ptr<ITcpSockManager> manager = owner->OnAccept(this, connection);
    if (manager.expired()) {
        connection->Close();
        return true;
    }
    // Takes the place of the first owner, which came from the listener's SockManager.
    connection->SetSockManager(manager);
    if (_logOn)
        _Log(wstring_format(L"%ls: Incoming TCP connection socket %d (%08X) added OK", _name.c_str(),
                            connection->GetSystemHandle(), connection->Identity()),
             2);
    return true;
}

}  // namespace Network
