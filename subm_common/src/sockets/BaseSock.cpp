/*
 * Common ground of the socket classes: it works on the descriptor in _handle, where -1 means none,
 * and writes the log records. OnError, OnClose and doClose run under one mutex per socket, and the
 * first two pass the work on to the impl methods. SocketMutex can also store shared references,
 * and HeldOnlyByKeeping tells whether such a reference is nearly the last one.
 */
#include "sockets/BaseSock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "network/INetManagerImpl.h"
#include "text/string_format.h"

namespace Network {

namespace basesock_detail {

// fetch_add returns the old value, so the constructor adds 1 and the first socket gets serial 1.
// Sockets built at the same time on different threads get different numbers.
std::atomic<uint32_t> g_socketSerial{0};

std::shared_ptr<IDebugLog> ProcessDebugLog() {
    Environment env;
    return env->DebugLog();
}

}  // namespace basesock_detail

void SocketMutex::KeepUntilUnlocked(std::shared_ptr<void> ref) {
    if (!ref)
        return;
    // The list is changed under this very mutex. An object is stored once at most, since
    // HeldOnlyByKeeping counts on a single kept reference.
    std::lock_guard<SocketMutex> hold(*this);
    for (const auto& kept : _kept)
        if (kept == ref)
            return;
    _kept.push_back(std::move(ref));
}

// A count of 2 is the kept reference and one more; 3 means that somebody else still uses the
// object. The list is read without locking, so the caller must hold the mutex.
bool SocketMutex::HeldOnlyByKeeping(const void* object, long useCount) const {
    for (const auto& kept : _kept)
        if (kept.get() == object)
            return useCount <= 2;
    return false;
}

BaseSock::BaseSock(INetManagerImpl& reactor, const std::wstring& className)
    : _sockMutex(className + L"::_SockMutex"),
      _log(basesock_detail::ProcessDebugLog()),
      _netManager(reactor),
      _name(reactor.Name()),
      _logOn(reactor.LogIsOn()),
      _serial(basesock_detail::g_socketSerial.fetch_add(1) + 1) {}

// Writes a record but closes nothing, so the descriptor has to be closed before.
BaseSock::~BaseSock() {
    if (_logOn)
        _Log(wstring_format(L"%ls: destroy basic socket object %d (%08X)", _name.c_str(), _handle.load(), Identity()),
             2);
}

void BaseSock::_Log(std::wstring&& text, int level) {
    if (_log)
        _log->LogRecord(std::move(text), level);
}

bool BaseSock::SetSocketBlockingMode(bool blocking) {
    const int fd = _handle.load();
    if (fd == -1)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1)
        return false;
    // Changes the one bit and keeps the other status flags, which F_SETFL would otherwise
    // overwrite.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) != -1;
}

void BaseSock::LogRecord(const wchar_t* text) {
    if (_logOn)
        _Log(wstring_format(L"%ls: socket %d (%08X): %ls", _name.c_str(), _handle.load(), Identity(), text), 2);
}

void BaseSock::doLogSocketEvents(const wchar_t* kind, unsigned int events) {
    if (!_logOn || !_log)
        return;
    static const struct {
        unsigned int bit;
        const wchar_t* name;
    } kNames[] = {{IDLE, L"IDLE "},       {FD_ACCEPT, L"FD_ACCEPT "},   {FD_READ, L"FD_READ "},
                  {FD_WRITE, L"FD_WRITE "}, {FD_CONNECT, L"FD_CONNECT "}, {FD_CLOSE, L"FD_CLOSE "},
                  {FD_OOB, L"FD_OOB "},     {SOCK_ERR, L"SOCK_ERR "}};
    // Names follow the order of the table: FD_CLOSE with FD_READ gives "FD_READ FD_CLOSE ". Bits
    // without an entry are left out.
    std::wstring names;
    for (const auto& entry : kNames)
        if ((events & entry.bit) != 0)
            names += entry.name;
    _log->LogRecord(wstring_format(L"%ls: %ls socket %d (%08X): handle events = %ls", _name.c_str(), kind,
                                   _handle.load(), Identity(), names.c_str()));
}

void BaseSock::OnError(const ErrInfo& error) {
    SockLock lock(_sockMutex, kLockReportMs, L"OnError");
    implOnError(error);
}

void BaseSock::OnClose(const ErrInfo& error) {
    SockLock lock(_sockMutex, kLockReportMs, L"OnClose");
    implOnClose(error);
}

bool BaseSock::doClose() {
    SockLock lock(_sockMutex, kLockReportMs, L"Close");
    if (_handle.load() == -1)
        return false;
    // The reactor is told while the descriptor is still open, because after close the system may
    // give the same number to another socket.
    _netManager.NotifySocketClosed(*this);
    // Read again, since the handle may have been cleared during the notice; the result is still
    // true because it was open on entry.
    const int fd = _handle.load();
    if (fd == -1)
        return true;
    if (_logOn)
        _Log(wstring_format(L"%ls: socket %d (%08X): close socket handle", _name.c_str(), fd, Identity()), 2);
    const int type = GetType();
    if (type == SockTypeTcp || type == SockTypeTls)
        ::shutdown(fd, SHUT_RDWR);
    // Cleared before the close, so nobody reads a number from _handle that may already belong to
    // another file.
    _handle.store(-1);
    ::close(fd);
    return true;
}

}  // namespace Network
