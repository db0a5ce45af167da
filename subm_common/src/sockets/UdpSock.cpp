/*
 * Opens, reads and writes one IPv4 UDP socket that a reactor drives through HandleSocketEvents.
 * Sending has two modes, fixed by syncSend when the socket is opened: either the caller's thread
 * calls sendto itself, or SendAsync puts the datagram in a ring and wakes the reactor, whose write
 * pass empties it. Incoming datagrams are read until the kernel has no more and go to the receiver
 * directly, or through a CallbackJob when post-processing is asynchronous. Open, Close, event
 * handling, direct sends and queued callbacks take the socket's lock, while the ring is filled
 * without it and relies on its two atomic indexes. Close drops the receiver, so whatever the
 * receiver must hear has to be reported before it.
 */
#include "sockets/UdpSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "debuglog/IDebugLog.h"
#include "os/sys_error_text.h"
#include "os/system_helpers.h"
#include "text/string_format.h"
#include "time/hrt.h"

namespace Network {

namespace udpsock_detail {

constexpr const char* kSourceFile = "subm_common/src/sockets/UdpSock";

// With no interface configured, multicast is tied to the loopback interface and so stays on this
// host, instead of leaving the choice to the routing table.
in_addr InterfaceOrLoopback(const SockAddr& addr) {
    in_addr out{};
    if (addr.IsSet())
        out.s_addr = addr.GetIPasBin();
    else
        out.s_addr = htonl(INADDR_LOOPBACK);
    return out;
}

// ENOBUFS counts as full here, but OnWriteEvent separates it again, because a write event need not
// follow it.
bool IsBufferFull(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS;
}

}  // namespace udpsock_detail

// Carries one datagram to the post-processing thread; delivers nothing once the socket is
// closed or gone.
class UdpSock::CallbackJob : public ICallbackJob {
public:
    CallbackJob(std::weak_ptr<IUdpReceiver> receiver, std::weak_ptr<UdpSock> socket, std::unique_ptr<Packet> datagram,
                const SockAddr& from)
        : ICallbackJob(SockTypeUdp),
          _receiver(std::move(receiver)),
          _socket(std::move(socket)),
          _datagram(std::move(datagram)),
          _from(from) {}

    // The lock is declared last and so released first: the socket that contains the mutex, and the
    // receiver, are still held at that moment even if these are the last references. The receiver
    // is called under the lock, so a Close on another thread waits until the callback returns.
    void Run() override {
        auto receiver = _receiver.lock();
        if (!receiver)
            return;
        auto socket = _socket.lock();
        if (!socket)
            return;
        SockLock lock(socket->GetSockMutex(), kLockReportMs, L"");
        // Comparing receivers also covers a socket that was closed and opened again while the job
        // waited: a datagram read for the earlier receiver is not handed to the new one.
        if (socket->IsHandleValid() && socket->_info.receiver.lock() == receiver)
            receiver->OnDatagramReceived(socket.get(), std::move(_datagram), _from);
    }

private:
    // Weak references, so a job waiting in the queue keeps neither the receiver nor the socket
    // alive.
    std::weak_ptr<IUdpReceiver> _receiver;
    std::weak_ptr<UdpSock> _socket;
    std::unique_ptr<Packet> _datagram;
    SockAddr _from;
};

std::shared_ptr<IUdpSock> CreateUdpSock(INetManager& reactor) {
    return reactor.CreateUdpSock();
}

UdpSock::UdpSock(INetManagerImpl& reactor) : BaseSock(reactor, L"UdpSock"), _ring(1) {
    if (_logOn)
        _Log(wstring_format(L"%ls: UDP socket created (%08X)", _name.c_str(), Identity()), 0);
}

UdpSock::~UdpSock() {
    Close();
    if (_logOn)
        _Log(wstring_format(L"%ls: UDP socket destroyed (%08X)", _name.c_str(), Identity()), 0);
}

std::shared_ptr<BaseSock> UdpSock::SharedFromThis() {
    return std::static_pointer_cast<BaseSock>(shared_from_this());
}

// With direct sending nothing is ever queued, so write events would wake the reactor for no work.
unsigned int UdpSock::GetHandlerEventMask() const {
    return _info.syncSend ? FD_READ : (FD_READ | FD_WRITE);
}

// The flag is tested first because Open clears it before rebuilding the ring and sets it once the
// socket is set up. A datagram the kernel refused has already left the ring and sits in _current,
// so equal indexes alone do not mean that nothing is left to send.
bool UdpSock::IsReadyToSend() const {
    if (!_queuedSend.load())
        return false;
    return _readIndex.load() != _writeIndex.load() || _current.HasPacket();
}

// Sets up state and ring first, then creates, configures and binds the descriptor, and finally
// registers with the reactor. Failures after the descriptor exists go through the fail helper,
// which calls Close while this method holds the lock, so the lock must allow the same thread to
// take it twice.
ErrInfo UdpSock::Open(const UdpSockInfo& info) {
    ErrInfo ei("Open", udpsock_detail::kSourceFile, __LINE__);
    SockLock lock(_sockMutex, kLockReportMs, L"Open");
    if (IsHandleValid())
        return ei.StrError("UDP socket: socket already opened");  // its descriptor would leak
    _queuedSend.store(false);
    _info = info;
    _current.Clear();
    // One slot more than the queue size, because one always stays empty to tell a full ring from
    // an empty one. With sendQueueSize 4 there are 5 slots: at read 4 and write 3 the entries are
    // in 4, 0, 1 and 2, and the next write index would equal read, which means full. The cast
    // comes before the addition so that the sum is computed as size_t.
    _ring.resize(_info.syncSend ? 1 : static_cast<size_t>(_info.sendQueueSize) + 1);
    for (auto& slot : _ring)
        slot.Clear();
    _writeIndex.store(0);
    _readIndex.store(0);
    _writable = true;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1)
        return ei.ApiLastError("UDP socket: create failed");
    _SetHandle(fd);
    const int one = 1;
    // The error code is passed in by value because the calls made by Close can overwrite errno.
    auto fail = [&](int code, std::wstring&& text) -> ErrInfo {
        Close();
        return ei.ApiError(static_cast<uint32_t>(code), std::move(text));
    };
    if (_info.broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
        return fail(errno, L"UDP socket: setsockopt SO_BROADCAST failed");
    // Lets several sockets on this host bind the same port, as is usual when more than one listens
    // to a multicast group.
    if (_info.multicast && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return fail(errno, L"UDP socket: setsockopt SO_MULTICAST failed");

    if (_info.recvAddr.IsSet()) {
        const std::wstring addrText = _info.recvAddr.ToString();
        // With port 0 the bind fixes the address only; the kernel picks the port later, when it is
        // first needed for sending.
        if (_info.recvAddr.GetPort() == 0 &&
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one)) != 0) {
            // Saved at once, since formatting the message below may change errno.
            const int code = errno;
            return fail(code, wstring_format(L"%ls: UDP socket %d (%08X) setsockopt(IP_BIND_ADDRESS_NO_PORT) has "
                                             L"failed (addr=\"%ls\"); Error: %ls",
                                             _name.c_str(), fd, Identity(), addrText.c_str(),
                                             os::SystemErrCodeTextW(code).c_str()));
        }
        // A copy, because multicast replaces the address for the bind while recvAddr must keep the
        // group for the membership request and for the log. Binding to the wildcard address keeps
        // the port, and the group is then joined separately.
        sockaddr_in bindAddr = *static_cast<const sockaddr_in*>(_info.recvAddr);
        if (_info.multicast) {
            bindAddr.sin_family = AF_INET;
            bindAddr.sin_addr.s_addr = htonl(INADDR_ANY);
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof(bindAddr)) != 0) {
            const int code = errno;
            return fail(code, wstring_format(L"%ls: UDP socket %d (%08X) bind() has failed to \"%ls\"; Error: %ls",
                                             _name.c_str(), fd, Identity(), addrText.c_str(),
                                             os::SystemErrCodeTextW(code).c_str()));
        }
        if (_info.multicast) {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = _info.recvAddr.GetIPasBin();
            request.imr_interface = udpsock_detail::InterfaceOrLoopback(_info.multicastIfAddr);
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
                return fail(errno, L"UDP socket: setsockopt SO_MULTICAST failed");
        }
        if (_logOn)
            _Log(wstring_format(L"%ls: UDP socket %d (%08X) has been opened and bound to \"%ls\"", _name.c_str(), fd,
                                Identity(), addrText.c_str()),
                 0);
    } else {
        if (_info.multicast) {
            // An unbound multicast socket joins no group; it needs just the interface its outgoing
            // multicast datagrams leave by.
            const in_addr itf = udpsock_detail::InterfaceOrLoopback(_info.multicastIfAddr);
            if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof(itf)) != 0)
                return fail(errno, L"UDP socket: setsockopt SO_MULTICAST failed");
        }
        if (_logOn)
            _Log(wstring_format(L"%ls: UDP socket %d (%08X) has been opened (unbound)", _name.c_str(), fd, Identity()),
                 0);
    }
    // Set before the reactor is told, so that IsReadyToSend already gives the right answer when
    // the reactor starts to serve the socket.
    _queuedSend.store(!_info.syncSend);
    if (!_netManager.NotifySocketOpened(*this))
        return fail(errno, L"UDP socket: post-open in netmanager failed");
    return ei;
}

// The receiver is dropped before the descriptor is closed: from then on implOnError and
// implOnClose find nobody to call, and waiting callback jobs fail their receiver check.
void UdpSock::Close() {
    if (_logOn)
        _Log(wstring_format(L"%ls: close UDP socket %d (%08X)", _name.c_str(), _handle.load(), Identity()), 0);
    SockLock lock(_sockMutex, kLockReportMs, L"CloseUDP");
    _info.receiver.reset();
    doClose();
}

// Holds the receiver for the length of the call; if it is already gone, the error is dropped here.
void UdpSock::implOnError(const ErrInfo& error) {
    if (auto receiver = _HoldOwner(_info.receiver))
        receiver->OnError(this, error);
}

void UdpSock::implOnClose(const ErrInfo& error) {
    if (auto receiver = _HoldOwner(_info.receiver))
        receiver->OnClose(this, error);
}

// A close event takes precedence, and read or write bits that come with it are not handled.
// Otherwise the queue is written first and reading follows, each under its own lock scope, so
// another thread may close the socket in between; _ReadAll then finds no descriptor and returns
// false.
bool UdpSock::HandleSocketEvents(unsigned int events) {
    doLogSocketEvents(L"UDP", events);
    if (events == 0)
        return false;
    if ((events & FD_CLOSE) != 0) {
        if (_logOn)
            _Log(wstring_format(L"%ls: UDP socket %d (%08X): event = CLOSE", _name.c_str(), _handle.load(), Identity()),
                 0);
        ErrInfo ei("HandleSocketEvents", udpsock_detail::kSourceFile, __LINE__);
        ei.StrError("UDP socket closed").Silent();
        // Must come before Close, which forgets the receiver that is to hear of the closing.
        BaseSock::OnClose(ei);
        Close();
        return true;
    }
    bool result = false;
    if (_info.syncSend) {
        if ((events & FD_READ) == 0) {
            if (_logOn)
                _Log(wstring_format(L"%ls: UDP socket %d (%08X): event = %08X", _name.c_str(), _handle.load(),
                                    Identity(), events),
                     5);
            return false;
        }
    } else {
        SockLock lock(_sockMutex, kLockReportMs, L"UDP socket: HandleSocketEvents(write)");
        if (!IsHandleValid())
            return false;
        if ((events & FD_WRITE) != 0) {
            _writable = true;
            if (_logOn)
                _Log(wstring_format(L"%ls: UDP socket %d (%08X): event = WRITE", _name.c_str(), _handle.load(),
                                    Identity()),
                     4);
        }
        // Not limited to write events: while the kernel has not refused a datagram, any event that
        // gets here, such as a read, also sends what is queued.
        if (_writable)
            result = OnWriteEvent();
        if ((events & FD_READ) == 0)
            return result;
    }
    SockLock lock(_sockMutex, kLockReportMs, L"UDP socket: HandleSocketEvents(read)");
    if (_ReadAll())
        result = true;
    return result;
}

// Expects the caller to hold the socket's lock. Reads until the kernel reports that nothing is
// left or an error occurs, and returns true if at least one datagram was taken, even if it was not
// delivered.
bool UdpSock::_ReadAll() {
    const int fd = _handle.load();
    if (fd == -1)
        return false;
    // A socket that is not bound to a port of its own still drains what reaches it (the port
    // the system gave it for sending), so the reactor is not woken for it without end.
    const bool deliver = _info.recvAddr.IsAddressAndPortSet();
    bool readAny = false;
    while (true) {
        // One byte is enough for draining, because recvfrom discards the rest of a datagram that
        // does not fit. In the same way, a delivered datagram longer than maxDatagramSize arrives
        // cut to that size.
        std::unique_ptr<Packet> packet = AllocateUdpPacket(deliver ? _info.maxDatagramSize : 1);
        // The size is opened to the whole buffer for the read and cut back to the received length
        // afterwards.
        packet->SetDataSize(packet->GetBufSize());
        SockAddr from;
        socklen_t fromLen = sizeof(sockaddr_in);
        sockaddr_in* fromAddr = from;
        const uint64_t start = hrt::GetClock();
        const ssize_t n = ::recvfrom(fd, packet->GetDataPtr(), packet->GetBufSize(), 0,
                                     reinterpret_cast<sockaddr*>(fromAddr), &fromLen);
        // Kept before the statistics call, which could change errno.
        const int code = errno;
        _netManager.NotifyStatistics(INetManagerImpl::UdpRecv, start, hrt::GetClock());
        if (n < 0) {
            if (code == EINTR)
                continue;
            if (code != EAGAIN && code != EWOULDBLOCK) {
                ErrInfo ei("HandleSocketEvents", udpsock_detail::kSourceFile, __LINE__);
                ei.ApiError(static_cast<uint32_t>(code), "UDP socket: recv failed");
                BaseSock::OnError(ei);
            }
            break;
        }
        readAny = true;
        if (!deliver)
            continue;
        _netManager.NotifyStatCounter(INetManagerImpl::UdpRecvBytes, static_cast<uint64_t>(n));
        if (_logOn)
            _Log(wstring_format(L"%ls: UDP socket %d (%08X): event = READ; incoming datagram %d bytes from %ls",
                                _name.c_str(), fd, Identity(), static_cast<int>(n), from.ToString().c_str()),
                 5);
        packet->SetDataSize(static_cast<size_t>(n));
        // UDP allows empty datagrams; they count as read but do not reach the receiver.
        if (n == 0)
            continue;
        auto receiver = _HoldOwner(_info.receiver);
        if (!receiver)
            continue;
        // The job takes the packet along and delivers it on the other thread. The direct call runs
        // here with the socket's lock held, so its duration holds up other users of the socket and
        // is measured.
        if (_netManager.IsAsyncPostProcessing()) {
            _netManager.NotifyPacketReceived(
                std::make_shared<CallbackJob>(_info.receiver, weak_from_this(), std::move(packet), from));
        } else {
            const uint64_t callStart = hrt::GetClock();
            receiver->OnDatagramReceived(this, std::move(packet), from);
            _netManager.NotifyStatistics(INetManagerImpl::UdpRecvCallback, callStart, hrt::GetClock());
        }
        // Going on would read from the local copy of the descriptor, whose number the system may
        // by now have given to something else.
        if (!IsHandleValid())
            break;  // the receiver closed the socket
    }
    return readAny;
}

// ---- sending ----

ErrInfo& UdpSock::SetSendErrState(ErrInfo& result, const SockAddr& dest) {
    _sendErrState.SetState(result);
    if (result.IsOk() || result.IsSilent())
        return result;
    const std::wstring self = _info.recvAddr.IsSet() ? _info.recvAddr.ToString() : L"empty";
    const std::wstring destText = dest.IsSet() ? dest.ToString() : L"empty";
    result.AddError(wstring_format(L"%ls: UDP socket %d (%08X); self = '%ls', dest = '%ls'", _name.c_str(),
                                   _handle.load(), Identity(), self.c_str(), destText.c_str()));
    return result;
}

ErrInfo UdpSock::SetSendAddr(const SockAddr& addr) {
    ErrInfo ei("SetSendAddr", udpsock_detail::kSourceFile, __LINE__);
    SockLock lock(_sockMutex, kLockReportMs, L"UDP socket: SetSendAddr");
    if (!IsHandleValid())
        return ei.StrError("UDP socket: Invalid socket");
    // Affects later sends; entries already in the ring keep the destination stored with them.
    _info.sendAddr = addr;
    return ei;
}

// The queued path copies the bytes into a packet of its own, so the caller may reuse the buffer as
// soon as this returns. The direct path needs no copy, as sendto has finished with the data by
// then.
ErrInfo UdpSock::Send(const char* data, size_t len, const SockAddr& to) {
    if (_info.syncSend)
        return SendSync(data, len, to);
    SendPacketData entry;
    entry.ownedPacket = AllocateUdpPacket(len);
    entry.ownedPacket->Append(data, len);
    entry.destAddr = _Destination(to);
    return SendAsync(entry);
}

// When queued, the packet is shared and not copied, so its contents must stay unchanged until the
// reactor has sent it.
ErrInfo UdpSock::Send(std::shared_ptr<Packet> packet, const SockAddr& to) {
    if (_info.syncSend)
        return SendSync(packet->GetDataPtr(), packet->GetDataSize(), to);
    SendPacketData entry;
    entry.sharedPacket = std::move(packet);
    entry.destAddr = _Destination(to);
    return SendAsync(entry);
}

ErrInfo UdpSock::Send(std::unique_ptr<Packet> packet, const SockAddr& to) {
    if (_info.syncSend)
        return SendSync(packet->GetDataPtr(), packet->GetDataSize(), to);
    SendPacketData entry;
    entry.ownedPacket = std::move(packet);
    entry.destAddr = _Destination(to);
    return SendAsync(entry);
}

// Holds the lock from choosing the destination to the last attempt, so the descriptor cannot be
// closed by another thread during a retry.
ErrInfo UdpSock::SendSync(const char* data, size_t len, const SockAddr& to) {
    ErrInfo ei("SendSync", udpsock_detail::kSourceFile, __LINE__);
    SockLock lock(_sockMutex, kLockReportMs, L"UDP socket: SendDirect");
    const SockAddr dest = _Destination(to);
    const int fd = _handle.load();
    if (fd == -1) {
        ei.StrError("Invalid socket");
        return SetSendErrState(ei, dest);
    }
    if (!dest.IsSet()) {
        ei.StrError("UDP socket: send address undefined");
        return SetSendErrState(ei, dest);
    }
    const uint64_t start = hrt::GetClock();
    const sockaddr_in* destAddr = dest;
    while (true) {
        const ssize_t n = ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(destAddr),
                                   sizeof(sockaddr_in));
        if (n >= 0) {
            _netManager.NotifyStatCounter(INetManagerImpl::UdpSentSyncBytes, len);
            SetSendErrState(ei, dest);
            break;
        }
        const int code = errno;
        if (code == EINTR)
            continue;
        // With waitWhenBusy the call sleeps briefly and tries again, with no limit on the
        // attempts, and for ENOBUFS too. Without it the datagram is dropped; the drop shows in the
        // counter, not in the returned result.
        if (udpsock_detail::IsBufferFull(code)) {
            _netManager.NotifyStatCounter(INetManagerImpl::UdpSendSyncBlocks, 1);
            if (_info.waitWhenBusy) {
                const uint64_t sleepStart = hrt::GetClock();
                SleepMicrosec(10);
                _netManager.NotifyStatistics(INetManagerImpl::UdpSendSleep, sleepStart, hrt::GetClock());
                continue;
            }
            _netManager.NotifyStatCounter(INetManagerImpl::UdpSendSyncDrops, 1);
            break;
        }
        ei.ApiError(static_cast<uint32_t>(code), "UDP socket: sendto() failed");
        SetSendErrState(ei, dest);
        _netManager.NotifyStatCounter(INetManagerImpl::UdpSendSyncDrops, 1);
        break;
    }
    _netManager.NotifyStatistics(INetManagerImpl::UdpSendSync, start, hrt::GetClock());
    return ei;
}

// Fills the ring without a lock, which works for one sender at a time: this side alone moves the
// write index and the write pass alone moves the read index. The slot must be filled before the
// index is stored, and the reactor woken after that, or the write pass could take an unfinished
// entry or find none.
ErrInfo UdpSock::SendAsync(SendPacketData& entry) {
    ErrInfo ei("SendAsync", udpsock_detail::kSourceFile, __LINE__);
    if (!IsHandleValid()) {
        ei.StrError("Invalid socket");
        return SetSendErrState(ei, entry.destAddr);
    }
    if (!entry.destAddr.IsSet()) {
        ei.StrError("UDP socket: send address undefined");
        return SetSendErrState(ei, entry.destAddr);
    }
    const uint64_t write = _writeIndex.load();
    const uint64_t next = (write + 1) % _ring.size();
    // A full ring refuses the new datagram and keeps the older ones; the packet stays in the
    // caller's entry and goes away with it.
    if (next == _readIndex.load()) {
        _netManager.NotifyStatCounter(INetManagerImpl::UdpSendAsyncDrops, 1);
        ei.StrError("UDP socket: Send buffer overflow");
        return SetSendErrState(ei, entry.destAddr);
    }
    SendPacketData& slot = _ring[write];
    slot.ownedPacket = std::move(entry.ownedPacket);
    slot.sharedPacket = std::move(entry.sharedPacket);
    slot.destAddr = entry.destAddr;
    _writeIndex.store(next);
    _netManager.NotifyPacketsReadyToSend(*this);
    return SetSendErrState(ei, slot.destAddr);
}

// Called with the socket's lock held. Sends until the ring is empty, the kernel refuses or an
// error closes the socket, and returns true only when it stops to wait for room.
bool UdpSock::OnWriteEvent() {
    while (true) {
        if (!_writable)
            return false;
        // The entry is moved out of the ring before it is sent, which frees its slot for senders
        // and lets the datagram survive a refusal. The read index advances after the slot is
        // emptied, because a sender may fill that slot as soon as the index moves.
        if (!_current.HasPacket()) {
            const uint64_t read = _readIndex.load();
            if (read == _writeIndex.load())
                return false;
            SendPacketData& slot = _ring[read];
            _current.ownedPacket = std::move(slot.ownedPacket);
            _current.sharedPacket = std::move(slot.sharedPacket);
            _current.destAddr = slot.destAddr;
            slot.destAddr.Clear();
            _readIndex.store((read + 1) % _ring.size());
            if (!_current.HasPacket())
                return false;
        }
        Packet* packet = _current.GetPacket();
        const size_t size = packet->GetDataSize();
        // An empty packet or one without a destination is skipped without an error, and the pass
        // goes on with the next entry.
        if (size == 0 || !_current.destAddr.IsSet()) {
            _current.Clear();
            continue;
        }
        const int fd = _handle.load();
        const sockaddr_in* dest = _current.destAddr;
        const uint64_t start = hrt::GetClock();
        ssize_t n;
        do {
            n = ::sendto(fd, packet->GetDataPtr(), size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(dest),
                         sizeof(sockaddr_in));
        } while (n < 0 && errno == EINTR);
        // Taken before the statistics call so that the checks below see the result of sendto.
        const int code = errno;
        _netManager.NotifyStatistics(INetManagerImpl::UdpSendAsync, start, hrt::GetClock());
        if (n >= 0) {
            _current.Clear();
            _netManager.NotifyStatCounter(INetManagerImpl::UdpSentAsyncBytes, size);
            if (_logOn)
                _Log(wstring_format(L"%ls: UDP socket %d (%08X): send %d bytes", _name.c_str(), fd, Identity(),
                                    static_cast<int>(size)),
                     4);
            continue;
        }
        if (udpsock_detail::IsBufferFull(code)) {
            // The datagram stays in _current and is the first to go when a write event sets
            // _writable again, so neither it nor the order is lost. ENOBUFS does not wait: it can
            // come from a full device queue while the socket itself still counts as writable, and
            // then no event would restart the sending.
            if (_info.waitWhenBusy && code != ENOBUFS) {
                _netManager.NotifySendBlock(*this);
                _writable = false;
                _netManager.NotifyStatCounter(INetManagerImpl::UdpSendAsyncBlocks, 1);
                return true;
            }
            // A full buffer loses this datagram only; the socket stays open.
            _netManager.NotifyStatCounter(INetManagerImpl::UdpSendAsyncDrops, 1);
            _current.Clear();
            continue;
        }
        _current.Clear();
        ErrInfo ei("OnWriteEvent", udpsock_detail::kSourceFile, __LINE__);
        ei.ApiError(static_cast<uint32_t>(code), "Can't send UDP data");
        // Reported before Close, which drops the receiver. Unlike a full buffer, any other send
        // error ends the socket, and what is still in the ring is not sent.
        BaseSock::OnError(ei);
        Close();
        return false;
    }
}

}  // namespace Network
