#pragma once

// Reliable, in-order JSON messages to one peer over UDP, one datagram at a time (stop and
// wait): each datagram but an "ack" is acknowledged by the peer, repeated after a silence and
// given up after a number of transmissions; long attachments travel as "attach" segments; a
// silent link can be pinged. See IJsonUdpManager.h for use. Made only by JsonUdpFactory.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ConcurrentQueue.h"
#include "json/IJsonUdpManager.h"

namespace Network {

// An entry of the outgoing queue: the message as given to Send, and what travels in this
// entry (the message itself or one of its segments).
struct OutgoingMsg {
    std::shared_ptr<JsonMsg> Leader;
    std::shared_ptr<JsonMsg> Datagram;
    SockAddr Destination;  // unset: the default send address

    bool IsValid() const { return Leader && Datagram; }
    // The datagram completes its message: the leader without a split attachment, or the final
    // segment.
    bool IsLastInSequence() const;
    void Clear() {
        Leader.reset();
        Datagram.reset();
    }
};

struct InternalMsg {
    std::shared_ptr<JsonMsg> Msg;
    SockAddr From;
};

class JsonUdpConnect : public IJsonUdpConnect,
                       public IJsonUdpReceiver,
                       public std::enable_shared_from_this<JsonUdpConnect> {
public:
    static std::shared_ptr<JsonUdpConnect> Create(const ComponentInfo& info, INetManager& reactor);
    ~JsonUdpConnect() override;

    using IJsonUdpConnect::Init;
    ErrInfo Init(const JsonUdpConnectInfo& info) override;
    ErrInfo Start() override;
    // Joins the worker: not to be called from a receiver callback.
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetHostAddr() const override;
    SockAddr GetDefaultSendAddr() const override;
    ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override;
    ErrInfo Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) override;
    ConnectionStatistic Statistics() const override;

    // From the own datagram manager (reactor thread).
    void OnMsgDelivered(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) override;
    void OnMsgReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override;
    void OnError(IJsonUdpManager* manager, ErrInfo error) override;

    // Ctor public only for std::make_shared; use Create.
    JsonUdpConnect(const ComponentInfo& info, INetManager& reactor);

private:
    struct Counters {
        std::atomic<uint32_t> MsgSent{0}, MsgReceived{0}, RepeatMsgSent{0}, RepeatAckSent{0}, DupMsgReceived{0},
            DupAckReceived{0}, MaxAckMs{0}, PingsSent{0}, PingsReceived{0}, PingsAcknowledged{0};
    };

    void _Process();
    void _SendStep();
    void _GiveUpCurrent();
    void _PingIfNeeded();
    void _SendDatagram(const OutgoingMsg& entry);
    void _ReportError(ErrInfo error);
    void _HandleIncomingMessage(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from);
    bool _AcceptSender(const SockAddr& from);
    static int64_t _NowMs();

    JsonUdpConnectInfo _info;
    std::shared_ptr<IJsonUdpManager> _manager;
    Counters _stats;
    std::mutex _sendLock;  // appends to the outgoing queue
    ConcurrentQueue<OutgoingMsg> _outgoing;
    ConcurrentQueue<InternalMsg> _incoming;
    ConcurrentQueue<std::shared_ptr<JsonMsg>> _delivered;

    // The datagram in flight: written by the worker, completed by acknowledgements on the
    // reactor thread.
    std::mutex _currentLock;
    OutgoingMsg _current;
    uint64_t _sendTime = 0;        // 100-ns clock, last transmission of the current datagram
    uint32_t _repetitions = 0;     // transmissions of the current datagram

    // Receiving state: reactor thread only.
    std::shared_ptr<JsonMsg> _lastReceived;
    SockAddr _lastReceivedFrom;
    std::shared_ptr<JsonMsg> _pending;
    SockAddr _pendingFrom;
    uint32_t _pendingSegments = 0;

    std::atomic<int64_t> _lastActivityMs{0};
    void* _event = nullptr;
    std::atomic<bool> _stopRequest{false};
    bool _started = false;
    std::thread _worker;
};

}  // namespace Network
