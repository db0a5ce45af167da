#pragma once

// What sockets call on their reactor, and the job a socket hands to the reactor's
// post-processing thread. Only socket implementations include this header.

#include <cstdint>
#include <memory>
#include <string>

#include "network/INetManager.h"
#include "network/ITLSTimerManager.h"

namespace Network {

class BaseSock;
class INetManagerMulti;

// A unit of work for the post-processing thread.
class ICallbackJob {
public:
    explicit ICallbackJob(uint32_t kind) : JobKind(kind) {}
    virtual ~ICallbackJob() = default;
    virtual void Run() = 0;

    // The type code of the socket that made the job: 1 UDP (dropped when the ring is full),
    // 3 TCP (the service thread waits for room).
    const uint32_t JobKind;
};

class INetManagerImpl : public INetManager, public ITLSTimerManager {
public:
    // Duration statistics (microseconds), indexes into the reactor's statistics.
    enum NetStats : uint32_t {
        Total = 0,
        Wait,
        UdpRecv,
        UdpRecvCallback,
        UdpSendSleep,
        UdpSendSync,
        UdpSendAsync,
        TcpRecv,
        TcpRecvCallback,
        TcpSend,
        TlsHandshake,
        NetStatCount
    };
    // Byte and block counters of the minute record.
    enum NetStatCounters : uint32_t {
        UdpRecvBytes = 0,
        UdpSentSyncBytes,
        UdpSentAsyncBytes,
        UdpSendSyncDrops,
        UdpSendAsyncDrops,
        UdpSendSyncBlocks,
        UdpSendAsyncBlocks,
        TcpRecvBytes,
        TcpSendBytes,
        NetStatCountersCount
    };

    virtual const std::wstring& Name() const = 0;
    virtual bool LogIsOn() const = 0;

    // Puts a new socket into the table (the table then holds a reference until it closes).
    virtual void AddSocketToService(std::shared_ptr<BaseSock> socket) = 0;
    // The socket has a descriptor: make it non-blocking and watch it. True on success.
    virtual bool NotifySocketOpened(BaseSock& socket) = 0;
    // The socket is about to close its descriptor: stop watching it and drop it from the table.
    virtual void NotifySocketClosed(BaseSock& socket) = 0;
    virtual void NotifySocketConnected(BaseSock& socket) = 0;
    // The socket queued data; any thread. The service thread then sends it.
    virtual void NotifyPacketsReadyToSend(BaseSock& socket) = 0;
    // A send found the kernel buffer full: watch the socket for output room.
    virtual void NotifySendBlock(BaseSock& socket) = 0;
    // The socket's event mask changed: watch it for the new mask (write watching as it is).
    virtual void RefreshSocketEvents(BaseSock& socket) = 0;
    // Wakes the service thread out of its wait (nothing when called on it).
    virtual void KickOutOfWaiting() = 0;
    // Stops watching the socket for `milliseconds`, then watches it as before: a socket that
    // cannot act on its readiness for a while (a listener out of descriptors) backs off this
    // way instead of being reported ready without end. Any thread.
    virtual void SuspendSocketEvents(BaseSock& socket, uint32_t milliseconds) = 0;

    // Statistics; any thread. Clock values are monotonic clock ticks.
    virtual void NotifyStatistics(NetStats which, uint64_t start, uint64_t end) = 0;
    virtual void NotifyStatCounter(NetStatCounters which, uint64_t value) = 0;

    // Queues a delivery job for the post-processing thread (only when IsAsyncPostProcessing).
    virtual void NotifyPacketReceived(std::shared_ptr<ICallbackJob> job) = 0;
    virtual bool IsAsyncPostProcessing() const = 0;

    // A TLS handshake has completed: its time-out is cleared.
    virtual void NotifyHandshakeCompleted(BaseSock& socket) = 0;
    // The pool this reactor belongs to, or null.
    virtual INetManagerMulti* GetParentMultiManager() const = 0;
    virtual void SetParentMultiManager(INetManagerMulti* parent) = 0;
};

}  // namespace Network
