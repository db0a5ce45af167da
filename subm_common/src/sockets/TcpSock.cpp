/*
 * Drives one non-blocking TCP connection for a reactor: connects it, reads until the kernel has
 * nothing left, sends from a bounded queue and tells the owner about data, errors and the end.
 * Senders only append packets and notify the reactor; HandleSocketEvents, under the socket lock,
 * does the actual writing, reading and closing. Owner callbacks run inline or, with asynchronous
 * post-processing, as jobs queued in order. When the peer of a plain connection stops sending, the
 * connection lingers until the queue is empty or a timer fires. The socket lock is taken again by
 * nested calls, so its mutex must allow re-entry by the same thread.
 */
#include "sockets/TcpSock.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "debuglog/IDebugLog.h"
#include "os/sys_error_text.h"
#include "text/string_format.h"
#include "time/hrt.h"

namespace Network {

namespace tcpsock_detail {

constexpr const char* kSourceFile = "subm_common/src/sockets/TcpSock";
// What one queued packet costs beyond its bytes: the packet object, its buffer's heap header,
// the shared pointer's control block and the queue's slot. Counted against the unsent bound,
// so that many small answers cannot hold several times the bound in memory.
constexpr size_t kQueuedPacketCost = 128;

}  // namespace tcpsock_detail

// Carries one received packet to the post-processing thread; delivers nothing once the owner
// closed the socket or let go of it.
class TcpSock::CallbackJob : public ICallbackJob {
public:
    // Both ends are held weakly, so a job waiting in the queue keeps neither the owner nor the
    // socket alive.
    CallbackJob(std::weak_ptr<ITcpSockManager> owner, std::weak_ptr<TcpSock> socket,
                std::shared_ptr<std::atomic<bool>> deliveryOpen, std::shared_ptr<Packet> packet)
        : ICallbackJob(SockTypeTcp),
          _owner(std::move(owner)),
          _socket(std::move(socket)),
          _deliveryOpen(std::move(deliveryOpen)),
          _packet(std::move(packet)) {}

    // The strong references are declared before the lock, so the lock is released first and the
    // mutex cannot disappear with the last reference to the socket. The delivery flag is read only
    // once the lock is held, since Close clears it under the socket's lock.
    void Run() override {
        auto socket = _socket.lock();
        if (!socket)
            return;
        auto owner = _owner.lock();
        SockLock lock(socket->GetSockMutex(), kLockReportMs, L"");
        if (!owner)
            OwnerGone(*socket);
        else if (_deliveryOpen->load())
            Deliver(*owner, *socket);
    }

protected:
    // Runs with the socket locked and both objects held alive by Run, so the owner may call back
    // into the socket from here.
    virtual void Deliver(ITcpSockManager& owner, TcpSock& socket) { owner.OnDataReceived(&socket, _packet); }
    // Received data without an owner is simply dropped; CloseJob overrides this because the
    // connection must be wound up even then.
    virtual void OwnerGone(TcpSock& socket) { (void)socket; }

private:
    std::weak_ptr<ITcpSockManager> _owner;
    std::weak_ptr<TcpSock> _socket;
    // Shared with the socket. Close clears it, while _CloseConnection leaves it alone, so jobs
    // queued before the peer's close still reach the owner.
    std::shared_ptr<std::atomic<bool>> _deliveryOpen;
    // Null for a CloseJob, which carries a reason instead.
    std::shared_ptr<Packet> _packet;
};

// The peer's close, queued behind the data that came before it.
class TcpSock::CloseJob : public TcpSock::CallbackJob {
public:
    CloseJob(std::weak_ptr<ITcpSockManager> owner, std::weak_ptr<TcpSock> socket,
             std::shared_ptr<std::atomic<bool>> deliveryOpen, const ErrInfo& reason)
        : CallbackJob(std::move(owner), std::move(socket), std::move(deliveryOpen), nullptr), _reason(reason) {}

protected:
    // The owner is told first, so anything it queued for the peer while handling earlier data or
    // this call is already in the queue when _AfterPeerFinished decides between closing and
    // lingering. If the owner has closed the socket itself, Run skips this, as Close has then
    // settled the matter.
    void Deliver(ITcpSockManager& owner, TcpSock& socket) override {
        owner.OnClose(&socket, _reason);
        socket._AfterPeerFinished();
    }
    void OwnerGone(TcpSock& socket) override { socket._AfterPeerFinished(); }

private:
    ErrInfo _reason;
};

TcpSock::TcpSock(INetManagerImpl& reactor) : BaseSock(reactor, L"TcpSock") {
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket created (%08X) (outgoing)", _name.c_str(), Identity()), 2);
}

// An accepted descriptor is connected from the start, so Open and OnConnectEvent play no part and
// the state is set here directly.
TcpSock::TcpSock(INetManagerImpl& reactor, int descriptor, const TcpSockInfo& info)
    : BaseSock(reactor, L"TcpSock"), _info(info), _state(Connected) {
    _SetHandle(descriptor);
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket created %d (%08X) (incoming); state = Connected", _name.c_str(),
                            descriptor, Identity()),
             2);
}

// Inside a destructor the call resolves to TcpSock's own Close, even when a derived socket
// overrides it; a derived class must do its own closing work in its own destructor.
TcpSock::~TcpSock() {
    Close();
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket destroyed (%08X)", _name.c_str(), Identity()), 2);
}

// Needs a shared_ptr that already owns this socket, so it cannot be used from a constructor. The
// weak_from_this calls that feed the jobs depend on the same ownership.
std::shared_ptr<BaseSock> TcpSock::SharedFromThis() {
    return std::static_pointer_cast<BaseSock>(shared_from_this());
}

// Without a valid descriptor the answer is Disconnected, whatever _state still holds.
TcpConnectState TcpSock::GetConnectState() const {
    return BaseSock::IsHandleValid() ? _state.load() : Disconnected;
}

unsigned int TcpSock::GetHandlerEventMask() const {
    // A peer that finished sending has nothing more to read: only room for output matters.
    if (_peerFinished.load())
        return FD_WRITE;
    // FD_CONNECT is asked for only while connecting; afterwards a writable descriptor just means
    // there is room for output.
    unsigned int mask = FD_READ | FD_WRITE | FD_OOB | FD_CLOSE;
    if (_state.load() == Connecting)
        mask |= FD_CONNECT;
    return mask;
}

// Starts an outgoing connection and returns before it is established. An OK result means only that
// the attempt is under way; the outcome arrives later through OnConnectEvent. The queue, the byte
// count and the end-of-connection flags are reset first so that nothing from earlier use leaks
// into this connection.
ErrInfo TcpSock::Open(const TcpSockInfo& info) {
    ErrInfo ei("Open", tcpsock_detail::kSourceFile, __LINE__);
    SockLock lock(_sockMutex, kLockReportMs, L"outgoing TCP connection: Open");
    _info = info;
    _queue.Clear();
    _unsentBytes.store(0);
    _overflowed.store(false);
    _peerFinished.store(false);
    _lingering.store(false);
    if (BaseSock::IsHandleValid())
        return ei.StrError("outgoing TCP connection: can not open socket");
    if (!_info.HostAddr.IsSet())
        return ei.ApiLastError("outgoing TCP connection: undefined address");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) {
        _state.store(Disconnected);
        return ei.ApiLastError("outgoing TCP connection: create socket failed (INVALID_SOCKET)");
    }
    _SetHandle(fd);
    _state.store(Connecting);
    // Both times start equal, so the connect duration reads as zero until OnTcpConnectCompleted
    // moves the end time.
    _connectStartTime = _connectEndTime = static_cast<int64_t>(hrt::GetClock());
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X) : non-blocking connect; state = Connecting", _name.c_str(), fd,
                            Identity()),
             2);
    // Must come before connect(), which would otherwise hold the calling thread, and the socket
    // lock, until the peer answers.
    SetSocketBlockingMode(false);

    const std::wstring host = _info.HostAddr.ToString();
    if (_info.BindAddr.IsSet()) {
        // With port 0 the kernel would normally reserve a local port at bind() time. This option
        // puts the choice off until connect(), when the destination is known, so one local port
        // can serve connections to different peers.
        if (_info.BindAddr.GetPort() == 0) {
            const int one = 1;
            if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
                // errno is saved before Close, whose own system calls may overwrite it. The
                // failure paths below do the same.
                const int code = errno;
                Close();
                return ei.ApiError(static_cast<uint32_t>(code), "TCP socket: setsockopt IP_BIND_ADDRESS_NO_PORT failed");
            }
        }
        const sockaddr_in* bindAddr = _info.BindAddr;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(bindAddr), sizeof(sockaddr_in)) != 0) {
            const int code = errno;
            std::wstring text =
                wstring_format(L"%ls: TCP socket %d (%08X) bind() has failed : host = \"%ls\"; Error: %ls",
                               _name.c_str(), fd, Identity(), _info.BindAddr.ToString().c_str(),
                               os::SystemErrCodeTextW(code).c_str());
            Close();
            return ei.ApiError(static_cast<uint32_t>(code), std::move(text));
        }
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X) has been bound : host = \"%ls\"", _name.c_str(), fd,
                                Identity(), _info.BindAddr.ToString().c_str()),
                 2);
    }

    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : Invoke CONNECT", _name.c_str(), fd,
                            Identity(), host.c_str()),
             4);
    const sockaddr_in* peer = _info.HostAddr;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof(sockaddr_in));
    const int code = rc == 0 ? 0 : errno;
    // Even an immediate success leaves the state at Connecting: the reactor is notified, and the
    // change to Connected and the owner's OnConnect go through the same event path as a delayed
    // connect.
    if (rc == 0 || code == 0) {
        _state.store(Connecting);
        _netManager.NotifySocketConnected(*this);
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned OK; state = "
                                L"Connecting. OnConnect will come from NetManager thread later",
                                _name.c_str(), fd, Identity(), host.c_str()),
                 4);
    } else if (code == EINPROGRESS) {
        _state.store(Connecting);
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() not completed; errno = "
                                L"EINPROGRESS; state = Connecting",
                                _name.c_str(), fd, Identity(), host.c_str()),
                 4);
    } else {
        _state.store(Disconnected);
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned = %d ; errno = %d "
                                L"(%ls); state = Disconnected",
                                _name.c_str(), fd, Identity(), host.c_str(), rc, code,
                                os::SystemErrCodeTextW(code).c_str()),
                 4);
        std::wstring text = wstring_format(L"%ls: TCP socket %d (%08X) connect() has failed : host = \"%ls\"; Error: %ls",
                                           _name.c_str(), fd, Identity(), host.c_str(),
                                           os::SystemErrCodeTextW(code).c_str());
        Close();
        return ei.ApiError(static_cast<uint32_t>(code), std::move(text));
    }

    // The reactor is told about the socket only after connect() was accepted or is in progress, so
    // a failed attempt returns before this step. The reason for a refusal is taken from errno on
    // the next line, so nothing may be put between the two.
    if (!_netManager.NotifySocketOpened(*this)) {
        const int err = errno;
        std::wstring text =
            wstring_format(L"%ls: TCP socket %d (%08X) netmanager handling has failed : host = \"%ls\"; Error: %ls",
                           _name.c_str(), fd, Identity(), host.c_str(), os::SystemErrCodeTextW(err).c_str());
        Close();
        return ei.ApiError(static_cast<uint32_t>(err), std::move(text));
    }
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X) %ls: peer = \"%ls\"", _name.c_str(), fd, Identity(),
                            IsConnectInProgress() ? L"connection in progress" : L"has been connected", host.c_str()),
             2);
    return ei;
}

// Clears the delivery flag first, so jobs still waiting deliver nothing more. It may return with
// the descriptor open: if the peer has only finished sending and packets are queued, the socket
// lingers and is closed later by HandleSocketEvents or OnTimerEvent. In other cases the queue is
// discarded at once.
void TcpSock::Close() {
    {
        SockLock lock(_sockMutex, kLockReportMs, L"CloseTCP");
        _deliveryOpen->store(false);
        // The owner closes in answer to the peer's end: what it queued for the peer still goes.
        if (_peerFinished.load() && BaseSock::IsHandleValid() && !_queue.Empty()) {
            _StartLingering();
            return;
        }
    }
    _CloseConnection();
}

// Called with the socket lock held. The exchange lets only the first call arm the timer, so
// repeated Close calls cannot push the deadline back. The notification gets the queued packets
// moving without waiting for another event.
void TcpSock::_StartLingering() {
    if (_lingering.exchange(true))
        return;
    _netManager.SetTimerEvent(*this, kLingerMs);
    _netManager.NotifyPacketsReadyToSend(*this);
}

// Handles the end of the peer's stream on a connection that can still send. The flag is set before
// the events are refreshed because GetHandlerEventMask returns FD_WRITE alone once it is set. In
// asynchronous mode the close travels behind the data jobs, so the owner has seen all earlier
// data, and queued its answers, before it hears of the end.
void TcpSock::_PeerFinished(const ErrInfo& reason) {
    _peerFinished.store(true);
    _readReady = false;
    _netManager.RefreshSocketEvents(*this);
    if (_netManager.IsAsyncPostProcessing()) {
        _netManager.NotifyPacketReceived(
            std::make_shared<CloseJob>(_info.SockManager, weak_from_this(), _deliveryOpen, reason));
        return;
    }
    BaseSock::OnClose(reason);
    _AfterPeerFinished();
}

// The descriptor is checked again because the owner may have closed the socket inside OnClose. An
// empty queue leaves nothing to wait for, so the connection ends at once.
void TcpSock::_AfterPeerFinished() {
    SockLock lock(_sockMutex, kLockReportMs, L"AfterPeerFinished");
    if (!BaseSock::IsHandleValid())
        return;
    if (_queue.Empty())
        _CloseConnection();
    else
        _StartLingering();
}

// The linger deadline. A timer that fires when the socket is already closed or is not lingering is
// ignored; otherwise whatever is still queued is dropped.
void TcpSock::OnTimerEvent() {
    SockLock lock(_sockMutex, kLockReportMs, L"LingerTimeout");
    if (!BaseSock::IsHandleValid() || !_lingering.load())
        return;
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X): the peer took not all queued data within %u ms", _name.c_str(),
                            _handle.load(), Identity(), kLingerMs),
             2);
    _CloseConnection();
}

// Ends the connection in both directions, dropping unsent packets. The owner must be told, or its
// job created, before _CloseConnection, which resets the pointer to the owner. The job keeps its
// own copy of that pointer.
void TcpSock::_PeerClosed(const ErrInfo& reason) {
    if (_netManager.IsAsyncPostProcessing())
        _netManager.NotifyPacketReceived(
            std::make_shared<CloseJob>(_info.SockManager, weak_from_this(), _deliveryOpen, reason));
    else
        BaseSock::OnClose(reason);
    _CloseConnection();
}

// The unconditional end, with no lingering. The delivery flag is deliberately not touched here:
// after _PeerClosed, data and close jobs already queued must still reach the owner.
void TcpSock::_CloseConnection() {
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X): Close() invoked; state = Disconnected", _name.c_str(),
                            _handle.load(), Identity()),
             2);
    SockLock lock(_sockMutex, kLockReportMs, L"CloseTCP");
    _state.store(Disconnected);
    _queue.Clear();
    _unsentBytes.store(0);
    _info.SockManager.reset();
    doClose();
}

// Affects later callbacks only; jobs already queued keep the manager they were created with.
void TcpSock::SetSockManager(std::weak_ptr<ITcpSockManager> manager) {
    SockLock lock(_sockMutex, kLockReportMs, L"SetSockManager");
    _info.SockManager = std::move(manager);
}

void TcpSock::implOnError(const ErrInfo& error) {
    if (auto owner = _Owner())
        owner->OnError(this, error);
    // An error ends the connection: the owner hears it once, and a pending error on the
    // descriptor cannot keep the reactor busy.
    Close();
}

// Only reports. Closing is left to the callers, because after _PeerFinished the connection may
// still have answers to send.
void TcpSock::implOnClose(const ErrInfo& error) {
    if (auto owner = _Owner())
        owner->OnClose(this, error);
}

// ---- events and receiving ----

bool TcpSock::HandleSocketEvents(unsigned int events) {
    doLogSocketEvents(L"TCP", events);
    // The steps below run in a fixed order: overflow, peer's close, connect, outbound preparation,
    // write, end of lingering, read. Since the owner can close the socket in a callback, the
    // descriptor is checked again after the steps that may call it.
    if (events == 0 || !BaseSock::IsHandleValid())
        return false;
    SockLock lock(_sockMutex, kLockReportMs, L"OnConnect");
    // Another thread may have closed the socket while this one waited for the lock.
    if (!BaseSock::IsHandleValid())
        return false;
    // _Enqueue only raises this flag, on whatever thread is sending; the connection is ended here,
    // under the socket lock.
    if (_overflowed.load()) {
        ErrInfo ei("HandleSocketEvents", tcpsock_detail::kSourceFile, __LINE__);
        ei.StrError("TCP send queue over its bound; connection dropped").Silent();
        BaseSock::OnError(ei);
        if (BaseSock::IsHandleValid())
            Close();
        return true;
    }
    // Reading first has three outcomes. If recv() gives 500 bytes and then 0 on a plain
    // connection, _PeerFinished sets its flag and control falls through to the write step. If the
    // read closed the socket, nothing is left to do. If it ran dry without seeing an end,
    // OnCloseEvent reports the close. Once the peer has finished, a further FD_CLOSE is ignored
    // here so that queued data can still go.
    if ((events & FD_CLOSE) != 0 && !_peerFinished.load()) {
        // Whatever the peer sent before it went is delivered before the close.
        _readReady = true;
        OnReadEvent();
        if (!BaseSock::IsHandleValid())
            return true;
        if (!_peerFinished.load()) {
            if (_logOn)
                _Log(wstring_format(L"%ls: TCP socket %d (%08X): event = CLOSE", _name.c_str(), _handle.load(),
                                    Identity()),
                     2);
            OnCloseEvent();
            return true;
        }
        // The peer only finished sending: what is queued for it still goes, below.
    }
    // Comes before the write step, which needs the Connected state, so one event carrying both
    // FD_CONNECT and FD_WRITE can connect and send in the same pass.
    if ((events & FD_CONNECT) != 0) {
        OnConnectEvent();
        if (!BaseSock::IsHandleValid())
            return true;
    }
    if ((events & FD_WRITE) != 0 && _state.load() == Connected) {
        // Remembered across calls: it stays set until send() would block, so packets queued later
        // can go out without a new FD_WRITE.
        _writeReady = true;
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X): event = WRITE", _name.c_str(), _handle.load(), Identity()),
                 4);
    }
    {
        // A hook for derived sockets to put prepared output into the queue just before it is
        // written. A failure is logged and does not stop the write step.
        ErrInfo pre = PreprocessOutboundData();
        if (!pre.IsOk() && _logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X): event = READ; error of preprocessing application data [%ls]",
                                _name.c_str(), _handle.load(), Identity(), pre.GetErrorText().c_str()),
                 0);
    }
    if (_writeReady)
        OnWriteEvent();
    // Checked right after writing, so the descriptor closes as soon as the last queued packet has
    // been handed to the kernel, without waiting for the timer.
    if (_lingering.load() && _queue.Empty() && BaseSock::IsHandleValid()) {
        _CloseConnection();
        return true;
    }
    if (BaseSock::IsHandleValid()) {
        if ((events & FD_READ) != 0) {
            _readReady = true;
            if (_logOn)
                _Log(wstring_format(L"%ls: TCP socket %d (%08X): event = READ", _name.c_str(), _handle.load(),
                                    Identity()),
                     4);
        }
        if (_readReady)
            OnReadEvent();
    }
    return true;
}

void TcpSock::OnConnectEvent() {
    const int fd = _handle.load();
    // A refused connect can look writable without a pending error once that error was read;
    // only a connection that has a peer is reported as connected.
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        // Reading SO_ERROR also clears it. If the cause has already been taken, ECONNREFUSED is
        // reported so that the owner never gets an error with code 0.
        int error = 0;
        socklen_t errLen = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errLen) != 0 || error == 0)
            error = ECONNREFUSED;
        ErrInfo ei("OnConnectEvent", tcpsock_detail::kSourceFile, __LINE__);
        ei.ApiError(static_cast<uint32_t>(error), "NetManager: non-blocking connect() failure").Silent();
        BaseSock::OnError(ei);
        return;
    }
    // Set before the callback so that an owner can send from within OnConnect; _CheckSendable
    // refuses any other state.
    _state.store(Connected);
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X): CONNECT event; state = Connected", _name.c_str(), fd,
                            Identity()),
             4);
    ErrInfo ei = OnTcpConnectCompleted();
    if (!ei.IsOk()) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X): Error %ls", _name.c_str(), fd, Identity(),
                                ei.GetErrorText().c_str()),
                 0);
        Close();
    }
}

// A virtual step, so a derived socket can put work between the TCP connect and the owner's
// OnConnect. The end time is set first, so the owner already sees the final duration.
ErrInfo TcpSock::OnTcpConnectCompleted() {
    ErrInfo ei("OnTcpConnectCompleted", tcpsock_detail::kSourceFile, __LINE__);
    _connectEndTime = static_cast<int64_t>(hrt::GetClock());
    if (auto owner = _Owner())
        owner->OnConnect(this);
    return ei;
}

// Reads until recv() would block, the peer ends, an error occurs or the socket is closed.
// _readReady is cleared only when the kernel has nothing left or the peer has finished, so unread
// data is not forgotten between events.
void TcpSock::OnReadEvent() {
    if (!_readReady || _peerFinished.load())
        return;
    const uint64_t start = hrt::GetClock();
    while (true) {
        // Read anew each round because the owner may have closed the socket while handling the
        // previous packet.
        const int fd = _handle.load();
        // A connection over its send bound is ended first: reading on would only make more
        // answers that cannot go.
        if (fd == -1 || _overflowed.load())
            break;
        // Each round takes a new packet, since a queued job may still hold the last one.
        // RecvPacketSize has to yield a non-empty buffer: recv() with length 0 returns 0, which is
        // taken below as the peer's end.
        std::shared_ptr<Packet> packet = AllocateUdpPacket(_info.RecvPacketSize);
        // The size is opened to the whole buffer for recv() and cut to the received count
        // afterwards: with a 2048-byte buffer and 300 bytes received, the owner sees a packet of
        // 300.
        packet->SetDataSize(packet->GetBufSize());
        const ssize_t n = ::recv(fd, packet->GetDataPtr(), packet->GetBufSize(), 0);
        if (n < 0) {
            const int code = errno;
            if (code == EINTR)
                continue;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                _readReady = false;
                if (_logOn)
                    _Log(wstring_format(L"%ls: TCP socket %d (%08X): receive nothing; errno == EWOULDBLOCK",
                                        _name.c_str(), fd, Identity()),
                         4);
                break;
            }
            if (_logOn) {
                _Log(wstring_format(L"%ls: TCP socket %d (%08X): receive error : errno == %d (%ls)", _name.c_str(), fd,
                                    Identity(), code, os::SystemErrCodeTextW(code).c_str()),
                     0);
                _Log(wstring_format(L"%ls: TCP socket %d (%08X): read error; errno == %d", _name.c_str(), fd,
                                    Identity(), code),
                     4);
            }
            ErrInfo ei("OnReadEvent", tcpsock_detail::kSourceFile, __LINE__);
            ei.StrError("TCP socket disconnected; read error detected").Silent();
            _PeerClosed(ei);
            break;
        }
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X): receive %d bytes", _name.c_str(), fd, Identity(),
                                static_cast<int>(n)),
                 4);
        // Zero is the orderly end of the peer's stream. Any type other than a plain socket is
        // closed in both directions at once and loses its queued output.
        if (n == 0) {
            ErrInfo ei("OnReadEvent", tcpsock_detail::kSourceFile, __LINE__);
            ei.StrError("TCP socket disconnected; read shutdown detected").Silent();
            // A plain connection's peer may still read the answers to what it sent last.
            if (GetType() == SockTypeTcp)
                _PeerFinished(ei);
            else
                _PeerClosed(ei);
            break;
        }
        packet->SetDataSize(static_cast<size_t>(n));
        ErrInfo delivered = ProcessInboundData(std::move(packet));
        _netManager.NotifyStatCounter(INetManagerImpl::TcpRecvBytes, static_cast<uint64_t>(n));
        if (!delivered.IsOk()) {
            // Nobody can ever take this connection's data: stop serving it rather than read
            // and drop without end. The error goes to the debug log when dropped.
            Close();
            break;
        }
    }
    // Covers the whole loop, so with inline delivery it includes the time spent in the owner's
    // callbacks.
    _netManager.NotifyStatistics(INetManagerImpl::TcpRecv, start, hrt::GetClock());
}

// Fails only when there is no owner, which makes OnReadEvent close the connection. In asynchronous
// mode OK means that the packet was queued, not that the owner has seen it.
ErrInfo TcpSock::ProcessInboundData(std::shared_ptr<Packet> packet) {
    ErrInfo ei("ProcessInboundData", tcpsock_detail::kSourceFile, __LINE__);
    auto owner = _Owner();
    if (!owner) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X): SockManager is not initialized; can't call OnDataReceived()",
                                _name.c_str(), _handle.load(), Identity()),
                 4);
        return ei.StrError("SockManager is not initialized; can't call OnDataReceived()");
    }
    if (_logOn)
        _Log(wstring_format(L"%ls: TCP socket %d (%08X): callback OnDataReceived()", _name.c_str(), _handle.load(),
                            Identity()),
             4);
    if (_netManager.IsAsyncPostProcessing()) {
        _netManager.NotifyPacketReceived(
            std::make_shared<CallbackJob>(_info.SockManager, weak_from_this(), _deliveryOpen, std::move(packet)));
        return ei;
    }
    const uint64_t start = hrt::GetClock();
    owner->OnDataReceived(this, packet);
    _netManager.NotifyStatistics(INetManagerImpl::TcpRecvCallback, start, hrt::GetClock());
    return ei;
}

void TcpSock::OnCloseEvent() {
    ErrInfo ei("OnCloseEvent", tcpsock_detail::kSourceFile, __LINE__);
    ei.StrError("TCP socket disconnected").Silent();
    _PeerClosed(ei);
}

// ---- outbound queue and sending ----

ErrInfo TcpSock::_CheckSendable(TcpConnectState state) {
    // The caller passes the state in, because the two send paths judge it differently: _SendOne
    // gives the raw _state, while the array form of Send asks the virtual GetConnectState, which a
    // derived socket such as TcpSecureSock overrides.
    ErrInfo ei("Send", tcpsock_detail::kSourceFile, __LINE__);
    // Tested first because a lingering socket still has a valid descriptor and a Connected state,
    // yet must take no new data or it might never run empty.
    if (_lingering.load())
        return ei.StrError("TCP send failure : Socket is closing").Silent();
    if (!BaseSock::IsHandleValid()) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not open", _name.c_str(), -1,
                                Identity()),
                 0);
        return ei.StrError("TCP send failure : Socket is not open").Silent();
    }
    if (state != Connected) {
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not connected yet", _name.c_str(),
                            _handle.load(), Identity()),
             0);
        return ei.StrError("TCP send failure : Socket is not connected yet").Silent();
    }
    return ei;
}

// Queues all the packets or none. It does not take the socket lock, so senders need not wait for a
// read or a callback in progress.
ErrInfo TcpSock::_Enqueue(std::shared_ptr<Packet>* packets, size_t count, TcpConnectState state) {
    ErrInfo ei = _CheckSendable(state);
    if (!ei.IsOk())
        return ei;
    size_t bytes = 0;
    // Packets of 100 and 50 bytes count as 100 + 128 + 50 + 128 = 406.
    for (size_t i = 0; i < count; ++i)
        bytes += (packets[i] ? packets[i]->GetDataSize() : 0) + tcpsock_detail::kQueuedPacketCost;
    size_t unsent = 0;
    bool queued = false;
    {
        // Makes the bound check and the append one step among senders, and keeps the packets of
        // one call next to each other in the queue.
        std::lock_guard<std::mutex> append(_appendMutex);
        unsent = _unsentBytes.load();
        // One message larger than the bound still goes when nothing else waits.
        if (!_overflowed.load() && (unsent == 0 || unsent + bytes <= _info.MaxUnsentBytes)) {
            for (size_t i = 0; i < count; ++i)
                _queue.PushBack(packets[i]);
            _unsentBytes.fetch_add(bytes);
            queued = true;
        }
    }
    if (!queued) {
        // A peer that does not read what it asks for would otherwise grow this queue without
        // end. The first refusal is recorded; the service thread ends the connection.
        if (!_overflowed.exchange(true) && _log)
            _log->LogRecord(wstring_format(L"%ls: TCP socket %d (%08X) to %ls: %zu bytes wait unsent, %zu more would "
                                           L"pass the bound of %zu; the connection is dropped",
                                           _name.c_str(), _handle.load(), Identity(),
                                           _info.HostAddr.ToString().c_str(), unsent, bytes, _info.MaxUnsentBytes),
                            0);
        // Notifies the reactor although nothing was queued, so that HandleSocketEvents gets to see
        // the overflow flag.
        _netManager.NotifyPacketsReadyToSend(*this);
        return ei.StrError("TCP send failure : Too many bytes wait unsent").Silent();
    }
    _netManager.NotifyPacketsReadyToSend(*this);
    return ei;
}

ErrInfo TcpSock::_SendOne(std::shared_ptr<Packet> packet) {
    return _Enqueue(&packet, 1, _state.load());
}

ErrInfo TcpSock::Send(std::shared_ptr<Packet> packet) {
    return _SendOne(std::move(packet));
}

ErrInfo TcpSock::Send(std::shared_ptr<Packet>* packets, size_t count) {
    return _Enqueue(packets, count, GetConnectState());
}

// Cuts the data into packets of SendPacketSize, or 8192 when that is 0: 20000 bytes become 8192,
// 8192 and 3616. Each chunk is checked and queued on its own, so chunks before a refused one stay
// queued, and another sender's packet can land between two chunks. A length of 0 queues nothing
// and returns OK without checking the socket.
ErrInfo TcpSock::Send(const void* data, size_t length) {
    ErrInfo ei("Send", tcpsock_detail::kSourceFile, __LINE__);
    const size_t chunkMax = _info.SendPacketSize != 0 ? _info.SendPacketSize : 8192;
    const char* bytes = static_cast<const char*>(data);
    while (length != 0) {
        const size_t chunk = std::min<size_t>(length, chunkMax);
        std::shared_ptr<Packet> packet = AllocateUdpPacket(chunk);
        packet->Append(bytes, chunk);
        ErrInfo sent = _SendOne(std::move(packet));
        if (!sent.IsOk())
            return sent;
        bytes += chunk;
        length -= chunk;
    }
    return ei;
}

// A plain connection has nothing to prepare, so this reports success.
ErrInfo TcpSock::PreprocessOutboundData() {
    return ErrInfo("PreprocessOutboundData", tcpsock_detail::kSourceFile, __LINE__);
}

// Drains the queue until it is empty or the kernel's buffer is full. Only one thread at a time may
// run this, which the lock in HandleSocketEvents ensures: a partly sent packet goes back to the
// front, and a second writer could slip other bytes in between.
void TcpSock::OnWriteEvent() {
    if (!_writeReady)
        return;
    while (true) {
        std::shared_ptr<Packet> packet;
        if (!_queue.TryPopFront(packet))
            return;
        if (!packet)
            return;
        const int fd = _handle.load();
        if (fd == -1)
            return;
        const size_t size = packet->GetDataSize();
        const uint64_t start = hrt::GetClock();
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE
            // that would by default end the process.
            n = ::send(fd, packet->GetDataPtr(), size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        // Saved before the statistics call, which may change errno.
        const int code = errno;
        _netManager.NotifyStatistics(INetManagerImpl::TcpSend, start, hrt::GetClock());
        if (n < 0) {
            if (code == EAGAIN || code == EWOULDBLOCK) {
                // Back to the front, not the end, to keep the byte order of the stream. Its bytes
                // stay counted as unsent, and writing pauses until the next FD_WRITE.
                _queue.PushFront(std::move(packet));
                _netManager.NotifySendBlock(*this);
                _writeReady = false;
                return;
            }
            ErrInfo ei("OnWriteEvent", tcpsock_detail::kSourceFile, __LINE__);
            ei.ApiError(static_cast<uint32_t>(code), "Can't send TCP data");
            BaseSock::OnError(ei);
            Close();
            return;
        }
        // A packet sent whole gives back its cost too.
        const size_t done = static_cast<size_t>(n) + (static_cast<size_t>(n) < size ? 0 : tcpsock_detail::kQueuedPacketCost);
        // The min keeps the unsigned counter from wrapping below zero when less is counted than
        // was sent, as when a packet goes out before _Enqueue has added its bytes.
        _unsentBytes.fetch_sub(std::min(_unsentBytes.load(), done));
        if (static_cast<size_t>(n) < size) {
            // Only the unsent rest returns to the front, and the loop tries it again at once; a
            // full kernel buffer then shows up as EAGAIN above.
            packet->PopFront(static_cast<size_t>(n));
            _queue.PushFront(std::move(packet));
        }
        _netManager.NotifyStatCounter(INetManagerImpl::TcpSendBytes, static_cast<uint64_t>(n));
        if (_logOn)
            _Log(wstring_format(L"%ls: TCP socket %d (%08X): send %d bytes", _name.c_str(), fd, Identity(),
                                static_cast<int>(size)),
                 4);
    }
}

}  // namespace Network
