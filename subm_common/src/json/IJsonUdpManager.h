#pragma once

// JSON messages over UDP. A manager sends and receives single datagrams without
// acknowledgement; a connection (IJsonUdpConnect) adds stop-and-wait delivery with
// acknowledgements, repetition, segmented attachments and pings on top of its own manager.
//
//     auto conn = Network::JsonUdpFactory::CreateJsonUdpConnect({L"Device.JsonUdpConnect"}, reactor);
//     Network::JsonUdpConnectInfo info;
//     info.receiver = this;                    // not owned; outlives the connection's traffic
//     info.defaultSendAddr = deviceAddr;       // replies are taken only from the device
//     info.hostAddr = localAddr;
//     conn->Init(info); conn->Start();
//     conn->Send(request, Network::SockAddr());  // OnMsgDelivered once it is acknowledged
//
// Received messages, delivery reports and errors reach one receiver: a manager's from the
// reactor thread, a connection's OnMsgReceived/OnMsgDelivered from its worker thread.

#include <cstdint>
#include <memory>
#include <string>

#include "errors/ErrInfo.h"
#include "json/ComponentInfo.h"
#include "json/JsonMsgCommonDefs.h"
#include "network/INet.h"

namespace Network {

class INetManager;
class IJsonUdpManager;

// Asked before each direct send; false: the message is not sent (and the send succeeds).
class IJsonUdpSendFilter {
public:
    virtual ~IJsonUdpSendFilter() = default;
    virtual bool AllowSend(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) = 0;
};

class IJsonUdpReceiver {
public:
    virtual ~IJsonUdpReceiver() = default;
    virtual void OnMsgDelivered(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) = 0;
    virtual void OnMsgReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) = 0;
    virtual void OnError(IJsonUdpManager* manager, ErrInfo error) = 0;
};

struct JsonUdpManagerInfo {
    IJsonUdpReceiver* receiver = nullptr;       // not owned
    IJsonMsgFactory* msgFactory = nullptr;      // not owned; the protocol's own kinds
    IJsonUdpSendFilter* sendFilter = nullptr;   // not owned
    SockAddr defaultSendAddr;                   // destination of sends without one
    SockAddr hostAddr;                          // local address and port to bind
    bool broadcast = false;
    uint32_t maxDatagramSize = 1472;            // send packet and receive buffer
    // A received message declaring a larger attachment ("att") is refused before anything is
    // allocated for it: a peer must not make us reserve gigabytes with one short datagram.
    uint64_t maxAttachmentSize = kDefaultMaxAttachmentBytes;
};

class IJsonUdpManager {
public:
    virtual ~IJsonUdpManager() = default;
    // Stops the manager and takes the settings; does not start.
    virtual ErrInfo Init(const JsonUdpManagerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual ErrInfo SetDefaultSendAddr(const SockAddr& addr) = 0;
    virtual SockAddr GetHostAddr() const = 0;
    virtual SockAddr GetDefaultSendAddr() const = 0;
    // One datagram to `to` (unset: the default send address); no acknowledgement, no repetition.
    virtual ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) = 0;
};

struct JsonUdpConnectInfo : JsonUdpManagerInfo {
    int64_t repeatIntervalMs = 300;   // silence before a repetition; <= 0: never repeated nor given up
    uint32_t repeatCount = 3;         // transmissions of one datagram, the first included
    uint32_t segmentSize = 1300;      // largest attachment piece in one datagram; not 0
    bool pingEnabled = false;
    uint32_t pingIntervalMs = 1000;
};

struct ConnectionStatistic {
    uint32_t MsgSent = 0;          // datagrams acknowledged
    uint32_t MsgReceived = 0;      // received messages, neither acknowledgements nor duplicates
    uint32_t RepeatMsgSent = 0;    // repeated transmissions
    uint32_t RepeatAckSent = 0;    // acknowledgements sent for duplicates
    uint32_t DupMsgReceived = 0;   // duplicates received
    uint32_t DupAckReceived = 0;   // acknowledgements that matched nothing in flight
    uint32_t MaxAckMs = 0;         // longest last-transmission-to-acknowledgement time
    uint32_t PingsSent = 0;
    uint32_t PingsReceived = 0;
    uint32_t PingsAcknowledged = 0;

    std::wstring ToString() const;
};

class IJsonUdpConnect : public IJsonUdpManager {
public:
    // A connection is set up only with its own settings.
    ErrInfo Init(const JsonUdpManagerInfo& info) override;
    virtual ErrInfo Init(const JsonUdpConnectInfo& info) = 0;
    // Queues the message for reliable, in-order delivery; succeeds also while stopped (the
    // entries wait for Start).
    virtual ErrInfo Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to) = 0;
    virtual ConnectionStatistic Statistics() const = 0;
};

class JsonUdpFactory {
public:
    // New, unstarted objects served by `reactor`, which must outlive them.
    static std::shared_ptr<IJsonUdpManager> CreateJsonUdpManager(const ComponentInfo& info, INetManager& reactor);
    static std::shared_ptr<IJsonUdpConnect> CreateJsonUdpConnect(const ComponentInfo& info, INetManager& reactor);
};

}  // namespace Network
