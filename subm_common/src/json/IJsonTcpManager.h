#pragma once

// JSON over TCP as its users see it: connections that carry JSON messages (text, 0x00,
// attachment) and binary packets (0xFF, 0x00, 16-bit little-endian length, payload), the manager
// that accepts and opens them and runs their keep-alive, and the receiver of their events.
//
//     auto manager = Network::JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{L"Db"}, 0, reactor, nullptr);
//     manager->Init({keepAlive, &receiver, &factory});
//     manager->Start();
//     std::shared_ptr<Network::IJsonTcpConnect> conn;
//     ErrInfo ei = manager->CreateClientConnect(conn, {}, server, L"A0", true);
//     ei = conn->Send(request, reply);  // waits up to 10 s for the reply

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/ErrInfo.h"
#include "json/ComponentInfo.h"
#include "json/JsonMsgCommonDefs.h"
#include "network/INet.h"
#include "sockets/ITcpSock.h"

namespace Network {

class INetManager;
class INetworkEncoder;
class ITcpSock;
class PacketPipeManager;

// 0 = off for either.
struct JsonTcpKeepAliveSettings {
    uint64_t in_timeout_ms = 0;   // drop a peer silent for longer
    uint64_t out_timeout_ms = 0;  // send "idle" after this long without sending
};

// One request waiting for its reply; guarded by its connection's requests lock.
struct JsonTcpRequest {
    explicit JsonTcpRequest(uint32_t id) : MsgId(id) {}
    uint32_t MsgId;
    std::condition_variable_any Cond;
    std::shared_ptr<JsonMsg> Reply;
    // Set when the wait ends without a usable reply: the link dropped ("Connection lost.") or
    // the answer could not be read.
    std::wstring Failure;

    bool Done() const { return Reply != nullptr || !Failure.empty(); }
};

class IJsonTcpConnect {
public:
    virtual ~IJsonTcpConnect() = default;
    virtual void SetId(const std::wstring& id) = 0;
    virtual std::wstring GetId() const = 0;
    virtual uint64_t GetIndex() const = 0;
    virtual void SetUserVal(uint32_t value) = 0;
    virtual uint32_t GetUserVal() const = 0;
    virtual std::shared_ptr<ITcpSock> GetTcpSocket() const = 0;
    virtual bool IsOutgoingConnection() const = 0;
    // 0 none or closed, 1 connecting, 2 connected.
    virtual int32_t GetConnectState() const = 0;
    virtual void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) = 0;
    virtual JsonTcpKeepAliveSettings GetKeepAliveSettings() const = 0;
    // Monotonic clock nanoseconds.
    virtual uint64_t GetLastRecvTimeStamp() const = 0;
    virtual uint64_t GetLastSendTimeStamp() const = 0;
    // A binary packet (the owned form is taken only when sent).
    virtual ErrInfo Post(std::unique_ptr<Packet>& packet) = 0;
    virtual ErrInfo Post(const std::shared_ptr<Packet>& packet) = 0;
    // A message without waiting.
    virtual ErrInfo Post(const std::shared_ptr<JsonMsg>& msg) = 0;
    // A request ("req": 1) and a wait of up to 10 s for the message that answers it; an
    // "error" reply is an error with its text. A link that drops ends the wait at once with
    // "Connection lost."; an answer that cannot be read ends it with the reading error. Never
    // from the thread that delivers this connection's data.
    virtual ErrInfo Send(const std::shared_ptr<JsonMsg>& request, std::shared_ptr<JsonMsg>& reply) = 0;
    // Ends the connection; the receiver is not called. Safe more than once.
    virtual void Disconnect() = 0;
    virtual void SetPreprocessingFilter(std::function<bool(const std::shared_ptr<JsonMsg>&)> filter) = 0;
    virtual void RemovePreprocessingFilter() = 0;
    virtual bool DoPreprocessingFilter(const std::shared_ptr<JsonMsg>& msg) {
        (void)msg;
        return false;
    }
    virtual void SetBinPipesEnabled(bool sendEnabled, bool recvEnabled) = 0;
    virtual void SetBinPipes(PacketPipeManager& pipes, const std::wstring& sendName, const std::wstring& recvName) {
        SetSendBinPipe(pipes, sendName);
        SetRecvBinPipe(pipes, recvName);
    }
    virtual void SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) = 0;
    virtual void SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) = 0;
    virtual void ClearBinPipes() = 0;

    // "a.b.c.d:port" of the peer.
    std::wstring GetRemoteAddr() const;
};

// The owner's side; called on the reactor threads (OnDisconnect also on the keep-alive thread)
// with no lock of the transport held.
class IJsonTcpReceiver {
public:
    virtual void OnAccept(const std::shared_ptr<IJsonTcpConnect>& conn) = 0;
    virtual void OnConnect(const std::shared_ptr<IJsonTcpConnect>& conn) = 0;
    virtual void OnDisconnect(const std::shared_ptr<IJsonTcpConnect>& conn) = 0;
    virtual void OnMsgReceived(const std::shared_ptr<IJsonTcpConnect>& conn, const std::shared_ptr<JsonMsg>& msg) = 0;
    virtual void OnError(const std::shared_ptr<IJsonTcpConnect>& conn, const ErrInfo& error) = 0;

protected:
    ~IJsonTcpReceiver() = default;
};

struct JsonTcpManagerInfo {
    JsonTcpKeepAliveSettings KeepAlive;
    IJsonTcpReceiver* Receiver = nullptr;
    IJsonMsgFactory* MsgFactory = nullptr;
    // What one received message may hold; a peer that sends more loses its connection.
    size_t MaxTextBytes = kDefaultMaxJsonTextBytes;
    uint64_t MaxAttachmentBytes = kDefaultMaxAttachmentBytes;
};

class IJsonTcpManager {
public:
    virtual ~IJsonTcpManager() = default;
    virtual uint64_t GetIndex() const = 0;
    // Stores the settings; an out time-out of half the in time-out or more is cut to half.
    virtual ErrInfo Init(const JsonTcpManagerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    // Stops listening and disconnects every connection without calling the receiver.
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    // An outgoing connection (TLS when secure), bound to local when it is set.
    virtual ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& conn, const SockAddr& local,
                                        const SockAddr& remote, const std::wstring& id, bool secure) = 0;
    virtual ErrInfo StartListen(const SockAddr& local, bool secure) = 0;
    virtual void StopListen() = 0;
    // Keep-alive: posts "idle" on quiet links, drops silent peers, releases old connections.
    virtual void IdleBackground() = 0;
};

class JsonTcpFactory {
public:
    // `maxUnsentBytes` bounds what waits unsent on each connection: a peer that lets more pile up
    // (by not reading) loses its connection.
    static std::shared_ptr<IJsonTcpManager> CreateJsonTcpManager(const ComponentInfo& info, uint64_t index,
                                                                 INetManager& reactor, INetworkEncoder* encoder,
                                                                 size_t maxUnsentBytes = kDefaultMaxUnsentBytes);
};

}  // namespace Network
