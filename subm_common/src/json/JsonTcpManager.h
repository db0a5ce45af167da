/*
 * Splits the work between a connection, which handles one socket, and a manager, which owns the
 * connections. Ownership runs one way: the manager holds shared pointers in a map keyed by socket,
 * while each connection keeps only a weak pointer back, so the two never keep each other alive.
 * New sockets enter through the manager's OnAccept, and later socket events go to the connection's
 * own callbacks. Identity, waiting requests, keep-alive settings and pipes each have a mutex of
 * their own, while time stamps and flags are atomics that can be read without one.
 */
#pragma once

// Implementation of JSON over TCP (users include json/IJsonTcpManager.h): the connection, which
// splits its byte stream into messages and binary packets, answers waiting requests and
// carries the binary pipes, and the manager, which keeps the connections of one owner.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/IJsonTcpManager.h"
#include "json/JsonMsgStreamParser.h"
#include "json/PacketPipe.h"
#include "os/DebugMutex.h"
#include "sockets/ITcpListenSock.h"
#include "sockets/ITcpSock.h"
#include "stats/ErrorState.h"

class IDebugLog;

namespace Network {

class JsonTcpManager;

// One object serves both as the handler of its socket and as an end of the packet pipes. The
// OnDataReceived overloads tell the sources apart: with a socket argument the bytes come from the
// network, without one the packet comes from a pipe. The constructor is private, so Create is the
// way in and the object starts life under a shared pointer, which shared_from_this needs.
class JsonTcpConnect : public IJsonTcpConnect,
                       public ITcpSockManager,
                       public IPacketPipeReceiver,
                       public IPacketPipeSubscriber,
                       public std::enable_shared_from_this<JsonTcpConnect> {
public:
    static constexpr uint32_t kReplyTimeoutMs = 10000;
    // The start and end bounds lie 990 packets apart, so a count that wavers around one of them
    // does not cross the other.
    static constexpr size_t kDrainStartPackets = 1000;
    static constexpr size_t kDrainEndPackets = 10;

    static std::shared_ptr<JsonTcpConnect> Create(const std::weak_ptr<JsonTcpManager>& manager,
                                                  std::shared_ptr<ITcpSock> sock, INetworkEncoder* encoder,
                                                  bool outgoing);
    ~JsonTcpConnect() override;

    // IJsonTcpConnect
    void SetId(const std::wstring& id) override;
    std::wstring GetId() const override;
    uint64_t GetIndex() const override;
    void SetUserVal(uint32_t value) override { _userVal = value; }
    uint32_t GetUserVal() const override { return _userVal; }
    // Needs no lock, because the pointer is const from construction on. The caller gets a shared
    // copy, so the socket object outlives the connection for as long as that copy is held.
    std::shared_ptr<ITcpSock> GetTcpSocket() const override { return _sock; }
    bool IsOutgoingConnection() const override { return _outgoing; }
    int32_t GetConnectState() const override;
    void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) override;
    JsonTcpKeepAliveSettings GetKeepAliveSettings() const override;
    uint64_t GetLastRecvTimeStamp() const override { return _lastRecv.load(); }
    uint64_t GetLastSendTimeStamp() const override { return _lastSend.load(); }
    // The unique pointer is taken by reference, so the call can empty it. Test the pointer before
    // using the packet afterwards.
    ErrInfo Post(std::unique_ptr<Packet>& packet) override;
    ErrInfo Post(const std::shared_ptr<Packet>& packet) override;
    ErrInfo Post(const std::shared_ptr<JsonMsg>& msg) override;
    ErrInfo Send(const std::shared_ptr<JsonMsg>& request, std::shared_ptr<JsonMsg>& reply) override;
    void Disconnect() override;
    void SetPreprocessingFilter(std::function<bool(const std::shared_ptr<JsonMsg>&)> filter) override;
    void RemovePreprocessingFilter() override;
    bool DoPreprocessingFilter(const std::shared_ptr<JsonMsg>& msg) override;
    void SetBinPipesEnabled(bool sendEnabled, bool recvEnabled) override;
    void SetSendBinPipe(PacketPipeManager& pipes, const std::wstring& name) override;
    void SetRecvBinPipe(PacketPipeManager& pipes, const std::wstring& name) override;
    void ClearBinPipes() override;
    void ClearSendBinPipe();
    void ClearRecvBinPipe();

    // Pipes
    void OnDataReceived(std::unique_ptr<Packet>& packet) override;
    void OnDataReceived(const std::shared_ptr<Packet>& packet) override;

    // Socket
    void OnConnect(ITcpSock* sock) override;
    void OnDataReceived(ITcpSock* sock, const std::shared_ptr<Packet>& packet) override;
    void OnError(ITcpSock* sock, const ErrInfo& error) override;
    void OnClose(ITcpSock* sock, const ErrInfo& error) override;

    void ResetTimeStamps();
    void RemoveRequest(uint32_t msgId);
    std::wstring DbgLogStr() const;
    // Requests waiting for their reply.
    size_t PendingRequests();

private:
    JsonTcpConnect(const std::weak_ptr<JsonTcpManager>& manager, std::shared_ptr<ITcpSock> sock,
                   INetworkEncoder* encoder, bool outgoing);

    // One message's bytes: whether the item ended and how many bytes were consumed.
    std::pair<bool, uint64_t> _OnMsgPartReceived(const char* data, uint64_t count);
    void _DeliverDocument(JSON::Value& doc, std::vector<uint8_t>& attachment, uint32_t ackId);
    // A message answering `ackId` was dropped as unreadable: the wait for it ends with `why`.
    void _FailUnreadableAnswer(uint32_t ackId, std::wstring&& why);
    void _FailWaitingRequests(const wchar_t* why);
    // A peer that broke the bounds: the receiver hears the error, the link is ended.
    void _DropPeer(const ErrInfo& why);
    void _OnBinPacketReceived();
    ErrInfo _CheckCanTakeBinPacket(const Packet& packet);
    ErrInfo _DoSendBinPacket(std::shared_ptr<Packet> packet);
    ErrInfo _MakePacket(const JsonMsg& msg, bool request, std::shared_ptr<Packet>& packet);
    bool _LogAbove(int32_t level) const;
    void _Log(std::wstring&& text, int32_t level = -1) const;
    // The object's address serves as a number. It is unique only among live connections: after
    // destruction a new connection may get the same value, so it must not be kept as a lasting
    // identity.
    uint64_t _UserId() const { return reinterpret_cast<uint64_t>(this); }

    uint32_t _recvState = 0;
    uint16_t _binLength = 0;
    std::unique_ptr<Packet> _binPacket;
    const std::shared_ptr<ITcpSock> _sock;
    // Mutable so that the const GetId can lock it. A wide string cannot be read while another
    // thread assigns it.
    mutable std::mutex _idMutex;
    std::wstring _id;
    std::atomic<uint32_t> _userVal{0};
    ErrorState _errorState;
    const bool _outgoing;
    std::atomic<bool> _active{true};
    // Test the result of lock() at each use, since it is null once the manager is destroyed. Hold
    // the locked pointer for as long as a reference from Info(), Log() or LogPrefix() is in use,
    // because those refer to members of the manager.
    const std::weak_ptr<JsonTcpManager> _manager;
    // Keyed by message id. The map holds one entry per id, so two requests that wait at the same
    // time need different ids.
    std::map<uint32_t, std::shared_ptr<JsonTcpRequest>> _requests;
    DebugMutex<std::mutex> _requestsMutex{L"JsonTcpConnect::RequestsMutex"};
    JsonMsgStreamParser _parser;
    INetworkEncoder* const _encoder;
    JsonTcpKeepAliveSettings _keepAlive;
    mutable std::mutex _keepAliveMutex;
    std::atomic<uint64_t> _lastRecv{0};
    std::atomic<uint64_t> _lastSend{0};
    std::function<bool(const std::shared_ptr<JsonMsg>&)> _filter;
    std::atomic<bool> _sendPipeEnabled{true};
    std::shared_ptr<PacketPipe> _sendPipe;
    std::atomic<bool> _recvPipeEnabled{true};
    std::shared_ptr<PacketPipe> _recvPipe;
    std::mutex _pipesMutex;  // guards the two pipe pointers against a pipe change mid-use
    std::atomic<bool> _draining{false};
    // The connection has log members of its own, so writing a line does not depend on the manager
    // still being there.
    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    bool _logOn = false;
};

// Has to be owned by a shared pointer before it hands out weak pointers to itself. The constructor
// is public, so this is up to the code that creates the manager.
class JsonTcpManager : public IJsonTcpManager,
                       public ITcpListenSockManager,
                       public std::enable_shared_from_this<JsonTcpManager> {
public:
    static constexpr uint64_t kReleaseDelayMs = 10000;

    JsonTcpManager(const ComponentInfo& info, uint64_t index, INetManager& reactor, INetworkEncoder* encoder,
                   size_t maxUnsentBytes = kDefaultMaxUnsentBytes);
    ~JsonTcpManager() override;

    uint64_t GetIndex() const override { return _index; }
    ErrInfo Init(const JsonTcpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() const override { return _started.load(); }
    ErrInfo CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& conn, const SockAddr& local, const SockAddr& remote,
                                const std::wstring& id, bool secure) override;
    ErrInfo StartListen(const SockAddr& local, bool secure) override;
    void StopListen() override;
    void IdleBackground() override;

    // The returned weak pointer names the handler for the new socket's events, a role
    // JsonTcpConnect can fill. Being weak, it does not make the socket an owner of the connection.
    std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener, const std::shared_ptr<ITcpSock>& sock) override;
    void OnError(ITcpListenSock* listener, const ErrInfo& error) override;

    std::shared_ptr<JsonTcpConnect> FindConnect(ITcpSock* sock);
    std::shared_ptr<JsonTcpConnect> EraseConnect(ITcpSock* sock);
    size_t ConnectCount();
    size_t DestroyedCount();

    // Read by the connections.
    IJsonTcpReceiver* Receiver() const { return _receiver; }
    IJsonMsgFactory* MsgFactory() const { return _msgFactory; }
    const JsonTcpManagerInfo& Info() const { return _info; }
    const std::shared_ptr<IDebugLog>& Log() const { return _log; }
    const std::wstring& LogPrefix() const { return _logPrefix; }
    bool LogOn() const { return _logOn; }

private:
    void _DisconnectAll();

    std::shared_ptr<IDebugLog> _log;
    std::wstring _logPrefix;
    bool _logOn = false;
    std::wstring _name;
    const uint64_t _index;
    // Held by reference, so the reactor must outlive the manager.
    INetManager& _reactor;
    JsonTcpManagerInfo _info;
    // Raw pointers that do not extend the lifetime of their targets. The receiver and the factory
    // must stay alive while connections can still ask for them.
    IJsonTcpReceiver* _receiver = nullptr;
    IJsonMsgFactory* _msgFactory = nullptr;
    std::shared_ptr<ITcpListenSock> _listener;
    std::mutex _listenerMutex;
    // Lets a callback that brings only a raw socket pointer find its connection. The connection
    // holds a shared pointer to its socket, so while an entry stands under its own socket, that
    // address cannot be reused for another one.
    std::map<ITcpSock*, std::shared_ptr<JsonTcpConnect>> _connects;
    DebugMutex<std::mutex> _connectsMutex{L"JsonTcpManager::ConnectsMutex"};
    std::atomic<bool> _started{false};
    INetworkEncoder* const _encoder;
    const size_t _maxUnsentBytes;
    DebugMutex<std::mutex> _destroyedMutex{L"JsonTcpManager::DestroyedConnectsMutex"};
    // An entry here is still a shared owner, so a connection taken out of the map is not
    // destructed while it waits in this queue. It has a mutex separate from the one for live
    // connections.
    std::deque<std::pair<uint64_t, std::shared_ptr<IJsonTcpConnect>>> _destroyed;
};

}  // namespace Network
