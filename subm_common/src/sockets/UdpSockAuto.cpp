/*
 * Wraps a plain UDP socket so that a failed open is tried again in the background. Open makes an
 * inner socket from the reactor; if that fails, the settings stay in the object, a flag marks the
 * reopening as pending and the object joins the list of one process-wide opener thread. That
 * thread calls TryOpen in every pass until there is nothing left to do. Sends go to the inner
 * socket and fail while there is none. Where both locks are needed, the opener's mutex is taken
 * before the socket's own lock.
 */
#include "sockets/UdpSockAuto.h"

#include <chrono>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/INetManager.h"
#include "sockets/UdpSock.h"
#include "text/string_format.h"

namespace Network {

namespace udpsockauto_detail {

std::shared_ptr<IDebugLog> DebugLogOfProcess() {
    Environment env;
    return env->DebugLog();
}

// The pointer is cut to its low 32 bits: an object at 0x7F12A4B0C0D0 shows as A4B0C0D0.
std::wstring MakePrefix(const void* self) {
    return wstring_format(L"UdpSockAuto(%08X): ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(self)));
}

// True from log level 2 up, if one of the two log names is enabled; a missing log counts as off.
// The constructor asks once, so a later change of level does not reach existing sockets.
bool LoggingSwitch(IDebugLog* log) {
    return log != nullptr && log->GetLogLevel() > 1 &&
           (log->IsLogEnabled(L"NetManager") || log->IsLogEnabled(L"UdpSockAuto"));
}

std::mutex g_openerMutex;

}  // namespace udpsockauto_detail

std::shared_ptr<IUdpSock> CreateUdpSockAuto(INetManager& reactor) {
    return UdpSockAuto::Create(reactor);
}

std::shared_ptr<UdpSockAuto> UdpSockAuto::Create(INetManager& reactor) {
    return std::make_shared<UdpSockAuto>(reactor);
}

// The initializers rely on the declaration order in the header: _log comes before _logOn, which
// reads it, and _prefix before the two error states, whose names are built from it.
UdpSockAuto::UdpSockAuto(INetManager& reactor)
    : _log(udpsockauto_detail::DebugLogOfProcess()),
      _prefix(udpsockauto_detail::MakePrefix(this)),
      _reactor(reactor),
      _logOn(udpsockauto_detail::LoggingSwitch(_log.get())),
      _sendErrState(_prefix + L"SendErrState"),
      _openErrState(_prefix + L"OpenErrState") {
    if (_logOn)
        _Log(_prefix + L"Socket created");
}

// Runs on whichever thread drops the last reference, which can be the opener thread.
UdpSockAuto::~UdpSockAuto() {
    Close();
    if (_logOn)
        _Log(_prefix + L"Socket destroyed");
}

void UdpSockAuto::_Log(const std::wstring& text) {
    if (_log)
        _log->LogRecord(std::wstring_view(text));
}

// Hands out a reference of its own, so the caller can use the inner socket after _lock is released
// and a Close on another thread cannot destroy it meanwhile.
std::shared_ptr<IUdpSock> UdpSockAuto::_Inner() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _socket;
}

// The raw pointer does not keep the inner socket alive, so it must not be used past Close.
UdpSock* UdpSockAuto::GetUdpSockPtr() {
    auto inner = _Inner();
    return inner ? inner->GetUdpSockPtr() : nullptr;
}

// The object must be owned by a shared_ptr, as Create arranges, because a failed open calls
// shared_from_this. After a failure the reopening is pending, and another Open is refused until
// Close has been called.
ErrInfo UdpSockAuto::Open(const UdpSockInfo& info) {
    ErrInfo ei("Open", "subm_common/src/sockets/UdpSockAuto", __LINE__);
    {
        std::lock_guard<std::mutex> lock(_lock);
        if (_reopenRequested.load())
            return ei.StrError(_prefix + L"Open() - Reopen already requested");
        if (_socket)
            return ei.StrError(_prefix + L"Open() - Socket already opened");
        _prefix = wstring_format(L"UdpSockAuto(%08X): RecvAddr=\"%ls\": ",
                                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
                                 info.recvAddr.ToString().c_str());
        _openErrState.SetInfoStr(_prefix + L"OpenErrState");
        _sendErrState.SetInfoStr(_prefix + L"SendErrState");
        // Kept before the attempt, since TryOpen opens with this same copy after a failure.
        _info = info;
        std::shared_ptr<IUdpSock> fresh = _reactor.CreateUdpSock();
        ei = fresh->Open(_info);
        _openErrState.SetState(ei);
        if (ei.IsOk()) {
            // Only a socket that opened is stored, so a set _socket means that its Open succeeded.
            _socket = std::move(fresh);
            if (_logOn)
                _Log(_prefix + L"Socket opened");
            return ei;
        }
        fresh.reset();
        if (_logOn)
            _Log(wstring_format(L"%ls UDP auto socket init auto due to open fault; Error: %ls", _prefix.c_str(),
                                ei.GetErrorTextShort().c_str()));
        _reopenRequested.store(true);
    }
    // Called after the block above has released _lock: the opener thread holds its mutex while
    // TryOpen takes _lock, and taking the two here in the opposite order could deadlock.
    UdpSockAutoOpener::Instance().TakeCareOfOpeningFor(shared_from_this());
    return ei;
}

bool UdpSockAuto::TryOpen() {
    std::lock_guard<std::mutex> lock(_lock);
    // Close may have run since the last pass, or a socket closed and opened again may be listed
    // twice. Either way this entry is done with, and no second inner socket is made.
    if (_socket || !_reopenRequested.load())
        return true;
    std::shared_ptr<IUdpSock> fresh = _reactor.CreateUdpSock();
    ErrInfo ei = fresh->Open(_info);
    _openErrState.SetState(ei);
    if (_logOn)
        _Log(wstring_format(L"%ls UDP auto socket re-open attempt done, Result: %ls", _prefix.c_str(),
                            ei.IsOk() ? L"OK" : ei.GetErrorTextShort().c_str()));
    if (!ei.IsOk())
        return false;  // the error goes to the debug log as the error state lets it
    _reopenRequested.store(false);
    _socket = std::move(fresh);
    return true;
}

// Can be called repeatedly or without an open socket. The opener's list is not touched: the entry
// goes at the next pass, when TryOpen sees the cleared flag.
void UdpSockAuto::Close() {
    std::lock_guard<std::mutex> lock(_lock);
    // A pending reopening ends here too: a closed socket must not open behind its owner's back.
    _reopenRequested.store(false);
    if (!_socket)
        return;
    _socket->Close();
    _socket.reset();
    if (_logOn)
        _Log(_prefix + L"Socket closed ");
}

ErrInfo UdpSockAuto::_NotOpened(const char* method, const wchar_t* text, bool withPrefix) {
    ErrInfo ei(method, "subm_common/src/sockets/UdpSockAuto", __LINE__);
    if (withPrefix)
        ei.StrError(_prefix + text);
    else
        ei.StrError(text);
    return ei;
}

ErrInfo UdpSockAuto::SetSendAddr(const SockAddr& addr) {
    std::shared_ptr<IUdpSock> inner;
    {
        std::lock_guard<std::mutex> lock(_lock);
        inner = _socket;
        if (inner) {
            if (_logOn)
                _Log(wstring_format(L"%ls UDP auto socket SetSendAddr: SendAddr = \"%ls\"", _prefix.c_str(),
                                    addr.ToString().c_str()));
            // Reached only with an inner socket; an address given before that is refused and not
            // remembered.
            _info.sendAddr = addr;
        }
    }
    if (!inner)
        return _NotOpened("SetSendAddr", L"SetSendAddr() - socket not opened", true);
    return inner->SetSendAddr(addr);
}

ErrInfo UdpSockAuto::Send(const char* data, size_t len, const SockAddr& to) {
    if (auto inner = _Inner()) {
        ErrInfo ok("Send");
        // The error state follows only whether there is a socket to send through. A failure of the
        // inner Send is returned to the caller but not recorded here.
        _sendErrState.SetState(ok);
        return inner->Send(data, len, to);
    }
    ErrInfo ei = _NotOpened("Send", L"Send() - socket not opened", false);
    _sendErrState.SetState(ei);
    return ei;
}

ErrInfo UdpSockAuto::Send(std::shared_ptr<Packet> packet, const SockAddr& to) {
    if (auto inner = _Inner()) {
        ErrInfo ok("Send");
        _sendErrState.SetState(ok);
        return inner->Send(std::move(packet), to);
    }
    ErrInfo ei = _NotOpened("Send", L"Send() - socket not opened", false);
    _sendErrState.SetState(ei);
    return ei;
}

// This call owns the packet: it is moved to the inner socket, or freed with the parameter when
// there is none.
ErrInfo UdpSockAuto::Send(std::unique_ptr<Packet> packet, const SockAddr& to) {
    if (auto inner = _Inner()) {
        ErrInfo ok("Send");
        _sendErrState.SetState(ok);
        return inner->Send(std::move(packet), to);
    }
    ErrInfo ei = _NotOpened("Send", L"Send() - socket not opened", false);
    _sendErrState.SetState(ei);
    return ei;
}

// ---- the opener ----

UdpSockAutoOpener& UdpSockAutoOpener::Instance() {
    // Made at first use, joined at process exit.
    static UdpSockAutoOpener opener;
    return opener;
}

UdpSockAutoOpener::UdpSockAutoOpener() {
    // Room made in advance, not a limit; the list can grow past it.
    _list.reserve(500);
    _thread = std::thread([this] { _ThreadBody(); });
}

UdpSockAutoOpener::~UdpSockAutoOpener() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the mutex so that the thread cannot test _stop, miss the notification and then
        // sleep a full period while the join waits.
        _stop = true;
    }
    _condition.notify_all();
    if (_thread.joinable())
        _thread.join();
    std::lock_guard<std::mutex> lock(_mutex);
    _list.clear();
}

// Stores a weak reference, so waiting for a retry keeps no socket alive. The thread is not woken,
// and a call made during a pass blocks until that pass ends.
void UdpSockAutoOpener::TakeCareOfOpeningFor(std::shared_ptr<UdpSockAuto> sock) {
    std::lock_guard<std::mutex> lock(_mutex);
    _list.push_back(sock);
}

void UdpSockAutoOpener::_ThreadBody() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
        // Each waits its full period on the monotonic clock, unless stopping.
        _condition.wait_for(lock, std::chrono::seconds(kRetrySeconds), [this] { return _stop; });
        if (_stop)
            break;
        for (size_t i = 0; i < _list.size();) {
            // The strong reference keeps the socket alive during TryOpen; null means that its
            // owners are gone.
            std::shared_ptr<UdpSockAuto> sock = _list[i].lock();
            if (!sock || sock->TryOpen()) {
                // A socket whose last owner let go here is destroyed with the opener's mutex
                // held; its Close takes only its own lock.
                sock.reset();
                // The last entry fills the gap and i stays, because that entry has not been tried
                // yet: with A, B, C and A done, the list becomes C, B and C is next.
                _list[i] = std::move(_list.back());
                _list.pop_back();
                continue;
            }
            ++i;
        }
    }
}

}  // namespace Network
