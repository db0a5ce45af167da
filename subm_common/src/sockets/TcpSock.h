#pragma once

// The reactor-served TCP connection: an outgoing connection it opens itself, or one a
// listening socket accepted and hands over. Senders on any thread only queue packets and wake
// the reactor; the service thread writes whenever the kernel takes more and reads until the
// kernel has nothing left. Implementation header: owners use sockets/ITcpSock.h.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "ConcurrentQueue.h"
#include "network/INetManagerImpl.h"
#include "sockets/BaseSock.h"
#include "sockets/ITcpSock.h"

namespace Network {

class TcpSock : public ITcpSock, public BaseSock, public std::enable_shared_from_this<TcpSock> {
public:
    // An outgoing, unopened connection.
    explicit TcpSock(INetManagerImpl& reactor);
    // An accepted connection, already connected.
    TcpSock(INetManagerImpl& reactor, int descriptor, const TcpSockInfo& info);
    ~TcpSock() override;

    // ITcpSock
    INetManager& GetNetManager() override { return _netManager; }
    ErrInfo Open(const TcpSockInfo& info) override;
    void Close() override;
    ErrInfo Send(const void* data, size_t length) override;
    ErrInfo Send(std::shared_ptr<Packet>* packets, size_t count) override;
    ErrInfo Send(std::shared_ptr<Packet> packet) override;
    const TcpSockInfo& GetTcpSockInfo() const override { return _info; }
    TcpConnectState GetConnectState() const override;
    void LogRecord(const wchar_t* text) override { BaseSock::LogRecord(text); }
    size_t GetQueueSize() const override { return _queue.Size(); }
    bool IsHandleValid() const override { return BaseSock::IsHandleValid(); }

    // BaseSock
    std::shared_ptr<BaseSock> SharedFromThis() override;
    int GetType() const override { return SockTypeTcp; }
    unsigned int GetHandlerEventMask() const override;
    bool HandleSocketEvents(unsigned int events) override;
    bool IsReadyToSend() const override { return !_queue.Empty() || _overflowed.load(); }
    bool IsConnectInProgress() const override { return _state.load() == Connecting; }
    uint32_t GetLoadFactor() const override { return _info.LoadFactor; }
    void implOnError(const ErrInfo& error) override;
    void implOnClose(const ErrInfo& error) override;
    // Ends a connection whose queue the peer did not take in time after it finished.
    void OnTimerEvent() override;

    // How long a connection whose peer finished may take to send what is queued.
    static constexpr uint32_t kLingerMs = 5000;

    // Hooks that a TLS connection replaces.
    virtual ErrInfo OnTcpConnectCompleted();
    virtual ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet);
    virtual ErrInfo PreprocessOutboundData();
    virtual bool OnAcceptEvent() { return true; }
    virtual void OnConnectEvent();
    virtual void OnReadEvent();
    virtual void OnWriteEvent();
    virtual void OnCloseEvent();

    // What a listening socket leaves to run once an accepted TLS connection is ready.
    std::function<bool()> DeferredAccept;
    // The owner a listening socket's owner chose for an accepted connection.
    void SetSockManager(std::weak_ptr<ITcpSockManager> manager);

    class CallbackJob;
    class CloseJob;

protected:
    ErrInfo _SendOne(std::shared_ptr<Packet> packet);
    // Queues all of them, or none when they would take the unsent bytes past the bound.
    ErrInfo _Enqueue(std::shared_ptr<Packet>* packets, size_t count, TcpConnectState state);
    // Bytes in the queue, not yet taken by the kernel.
    size_t GetUnsentBytes() const { return _unsentBytes.load(); }
    ErrInfo _CheckSendable(TcpConnectState state);
    // The owner for one callback; destroyed, if at all, only once the socket's lock is free.
    std::shared_ptr<ITcpSockManager> _Owner() { return _HoldOwner(_info.SockManager); }
    // The peer ended the connection: the owner hears it after every byte received before.
    void _PeerClosed(const ErrInfo& reason);
    // The peer finished sending (end of stream) but may still read: reading stops, the owner
    // hears the close after every byte received before, and what it queued until then is
    // still sent before the connection ends (within kLingerMs).
    void _PeerFinished(const ErrInfo& reason);
    // After the owner heard the peer's end: close now, or once the queue is sent.
    void _AfterPeerFinished();
    void _StartLingering();
    // Ends the connection without stopping deliveries already queued for the owner.
    void _CloseConnection();

    TcpSockInfo _info;
    // The connect state at the TCP level (a TLS connection reports its handshake on top).
    TcpConnectState _TcpState() const { return _state.load(); }
    ConcurrentQueue<std::shared_ptr<Packet>> _queue;
    // Held around each append, so that an array's packets stay together in the queue; the
    // write pass never takes it.
    std::mutex _appendMutex;
    std::atomic<size_t> _unsentBytes{0};
    // Set by the send that found the queue over its bound; the service thread then ends the
    // connection.
    std::atomic<bool> _overflowed{false};
    // The peer ended its sending (plain TCP only); the connection stays open for writing.
    std::atomic<bool> _peerFinished{false};
    // Closed by its owner after the peer finished: sends are refused, the queue still goes out,
    // then the connection ends.
    std::atomic<bool> _lingering{false};
    bool _writeReady = true;
    bool _readReady = true;
    std::atomic<TcpConnectState> _state{Disconnected};
    // Cleared by Close: jobs still queued on the post-processing thread then deliver nothing.
    // A close by the peer leaves it set, so that data received before it still arrives.
    std::shared_ptr<std::atomic<bool>> _deliveryOpen = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace Network
