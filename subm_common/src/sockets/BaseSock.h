#pragma once

// The part every reactor-served socket has in common: the descriptor, the socket's own
// recursive lock, the reactor, the slot in the reactor's table, the log switch, the connect
// times, and the one way of closing a descriptor that keeps reactor and table consistent.
// The reactor sees sockets only through this class.
//
// Lock order: a socket's lock before its reactor's table lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "debuglog/UsageCounters.h"
#include "os/DebugMutex.h"

class ErrInfo;
class IDebugLog;

namespace Network {

class INetManagerImpl;

// A socket's own recursive lock. Owners hear their callbacks with it held, and a callback may
// hold an owner's last reference (the owner's other holders let go meanwhile). Such a reference
// is kept here until this thread's outermost hold ends, so that the owner is destroyed with the
// lock free: an owner's end may join threads of its own that close this very socket.
class SocketMutex : public DebugMutex<std::recursive_mutex> {
public:
    explicit SocketMutex(std::wstring name) : DebugMutex(std::move(name)) {}

    void lock() {
        DebugMutex::lock();
        ++_depth;
    }
    bool try_lock() {
        if (!DebugMutex::try_lock())
            return false;
        ++_depth;
        return true;
    }
    void unlock() {
        if (--_depth != 0) {
            DebugMutex::unlock();
            return;
        }
        std::vector<std::shared_ptr<void>> kept;
        kept.swap(_kept);
        DebugMutex::unlock();
        // `kept` goes here, after the unlock.
    }
    // Keeps `ref` until the calling thread's outermost hold of this lock ends; held by nobody,
    // it is let go at once (the caller still has its own copy).
    void KeepUntilUnlocked(std::shared_ptr<void> ref);
    // Whether nothing but one reference of the caller's (of `useCount` in all) and this lock's
    // keeping holds `object` any more: its other holders let go, and it only waits for the lock
    // to be free to end. Under the lock.
    bool HeldOnlyByKeeping(const void* object, long useCount) const;

private:
    int _depth = 0;                            // under the lock
    std::vector<std::shared_ptr<void>> _kept;  // under the lock
};

class BaseSock {
public:
    using SockMutex = SocketMutex;
    using SockLock = LockGuard<SockMutex>;
    // Table index of a socket in no table.
    static constexpr uint32_t kNoTableIndex = 0xFFFFFFFFu;
    // Every socket lock reports holds or waits of this many milliseconds or more.
    static constexpr uint32_t kLockReportMs = 5;

    BaseSock(INetManagerImpl& reactor, const std::wstring& className);
    virtual ~BaseSock();
    BaseSock(const BaseSock&) = delete;
    BaseSock& operator=(const BaseSock&) = delete;

    virtual std::shared_ptr<BaseSock> SharedFromThis() = 0;
    virtual void Close() = 0;
    virtual int GetType() const { return 0; }
    virtual unsigned int GetHandlerEventMask() const { return 0; }
    // One batch of event bits from the service thread.
    virtual bool HandleSocketEvents(unsigned int events) = 0;
    virtual bool IsReadyToSend() const { return false; }
    virtual bool IsConnectInProgress() const { return false; }
    virtual uint32_t GetLoadFactor() const = 0;
    virtual void OnTimerEvent() {}
    virtual void implOnError(const ErrInfo& error) = 0;
    virtual void implOnClose(const ErrInfo& error) = 0;

    bool IsHandleValid() const { return _handle.load() != -1; }
    int GetSystemHandle() const { return _handle.load(); }
    // Gives the descriptor away without closing it.
    int DetachSystemHandle() { return _handle.exchange(-1); }

    operator SockMutex&() { return _sockMutex; }
    SockMutex& GetSockMutex() { return _sockMutex; }

    bool SetSocketBlockingMode(bool blocking);

    int64_t GetConnectTime() const { return _connectEndTime - _connectStartTime; }
    int64_t GetConnectStartTime() const { return _connectStartTime; }
    int64_t GetConnectEndTime() const { return _connectEndTime; }
    int64_t GetConnectTimeout() const { return _connectTimeout; }

    void LogRecord(const wchar_t* text);
    void doLogSocketEvents(const wchar_t* kind, unsigned int events);

    // Tell the owner, under the socket lock.
    void OnError(const ErrInfo& error);
    void OnClose(const ErrInfo& error);

    // Maintained by the reactor.
    uint32_t GetTableIndex() const { return _tableIndex.load(); }
    void SetTableIndex(uint32_t index) { _tableIndex.store(index); }
    bool IsWriteWatching() const { return _writeWatching.load(); }
    // While set, the reactor registers the descriptor without any event.
    bool IsEventsSuspended() const { return _eventsSuspended.load(); }
    void SetEventsSuspended(bool on) { _eventsSuspended.store(on); }
    void SetWriteWatching(bool on) { _writeWatching.store(on); }
    // The load factor the table added when it placed the socket, taken off again on removal.
    uint32_t GetCountedLoad() const { return _countedLoad; }
    void SetCountedLoad(uint32_t load) { _countedLoad = load; }
    uint32_t GetSerialNumber() const { return _serial; }
    // The socket's identity in log texts: the low 32 bits of this object's address.
    uint32_t Identity() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    const std::wstring& GetName() const { return _name; }
    bool IsLogging() const { return _logOn; }

protected:
    // A strong reference to an owner for a callback, kept until the socket's lock is free again
    // (see SocketMutex): the owner is never destroyed under this socket's lock. Null once the
    // owner's holders let go, even while that keeping still holds it.
    template <class Owner>
    std::shared_ptr<Owner> _HoldOwner(const std::weak_ptr<Owner>& owner) {
        std::lock_guard<SockMutex> hold(_sockMutex);
        std::shared_ptr<Owner> strong = owner.lock();
        // An owner that only this lock's keeping holds is gone for its sockets: it hears nothing more.
        if (!strong || _sockMutex.HeldOnlyByKeeping(strong.get(), strong.use_count()))
            return nullptr;
        _sockMutex.KeepUntilUnlocked(strong);
        return strong;
    }
    // The common close: out of the reactor and its table, shut down (TCP, TLS) and closed.
    // False when there was no descriptor.
    bool doClose();
    void _SetHandle(int fd) { _handle.store(fd); }
    void _Log(std::wstring&& text, int level);

    SockMutex _sockMutex;
    std::shared_ptr<IDebugLog> _log;
    INetManagerImpl& _netManager;
    const std::wstring _name;
    std::atomic<int> _handle{-1};
    const bool _logOn;
    std::atomic<uint32_t> _tableIndex{kNoTableIndex};
    const uint32_t _serial;
    int64_t _connectStartTime = 0;
    int64_t _connectEndTime = 0;
    int64_t _connectTimeout = 0;
    cmn::UsageCounter<BaseSock> _usage{"BaseSock"};
    std::atomic<bool> _writeWatching{false};
    std::atomic<bool> _eventsSuspended{false};
    uint32_t _countedLoad = 0;  // under the table lock
};

}  // namespace Network
