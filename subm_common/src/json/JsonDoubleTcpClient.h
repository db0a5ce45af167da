#pragma once

// A client with two parallel JSON-over-TCP links (link 0 and link 1) to one server, each over its
// own network path. Every message is sent on both links; what arrives on both is delivered once
// (the second copy of an id is dropped by the duplicate filter). Each link reconnects by itself:
// an attempt that does not complete within 500 ms is abandoned, a failed or lost link is tried
// again after 2500 ms. The owner hears of link changes and waiting messages through one callback.
//
//     Network::JsonDoubleTcpClientCrParams cr;
//     cr.Name = L"DbA";
//     cr.MsgFactory = &factory;
//     cr.EventCallback = [](Network::JsonMsgChanEvent e) { ... };  // on reactor threads
//     auto client = Network::CreateJsonDoubleTcpClient(*reactor, cr);
//     client->SetupConnections({{L"", L"10.0.0.1", 15355, true}, {L"", L"10.0.1.1", 15355, true}});
//     client->SendMessage(msg);
//     while (auto m = client->GetMessage()) { ... }

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/ErrInfo.h"
#include "json/IJsonTcpManager.h"

namespace Network {

class INetManager;
class PacketPipeManager;

enum class JsonMsgChanEvent : uint32_t {
    ConnectionStateChanged = 1,  // a link came up or went down; read ConnectionsState
    MessagesQueued = 2,          // messages wait; call GetMessage until it returns null
};

struct JsonDoubleTcpClientCrParams {
    std::wstring Name;
    JsonTcpKeepAliveSettings KeepAliveSettings;
    IJsonMsgFactory* MsgFactory = nullptr;  // not owned
    // Called on the reactor threads, and on the owner's thread by CleanupConnections.
    std::function<void(JsonMsgChanEvent)> EventCallback;
    std::shared_ptr<PacketPipeManager> PipeManager;  // may be null
};

struct JsonTcpConnectParams {
    std::wstring FromAddress;  // empty: any local address
    std::wstring Address;      // empty: the link is not used
    uint32_t Port = 0;
    bool Secure = false;
    std::wstring RecvPipeName;  // empty: none
    std::wstring SendPipeName;  // empty: none
};

struct JsonDoubleTcpClientParams {
    JsonTcpConnectParams Link0;
    JsonTcpConnectParams Link1;
};

class IJsonDoubleTcpClient {
public:
    virtual ~IJsonDoubleTcpClient() = default;
    // (Re)starts both links; fails only when the exchange could not be created. Links that
    // cannot connect yet are tried again in the background.
    virtual ErrInfo SetupConnections(const JsonDoubleTcpClientParams& params) = 0;
    virtual void CleanupConnections() = 0;
    // For the current connections only; a later connection starts with the creation settings.
    virtual void SetKeepAliveSettings(const JsonTcpKeepAliveSettings& settings) = 0;
    virtual JsonTcpKeepAliveSettings GetKeepAliveSettings() = 0;
    virtual void SetBinPipesEnabled(bool sendEnabled, bool recvEnabled) = 0;
    // Posts on every link that holds a connection; true when at least one accepted it.
    virtual bool SendMessage(const std::shared_ptr<JsonMsg>& msg) = 0;
    // The oldest waiting message, or null.
    virtual std::shared_ptr<JsonMsg> GetMessage() = 0;
    // True when a link named by the mask (bit 0 link 0, bit 1 link 1) is connected.
    virtual bool IsConnected(uint32_t linkMask) = 0;
    // Bit 0: link 0 connected, bit 1: link 1 connected; 0 while not set up.
    virtual uint32_t ConnectionsState() = 0;
};

std::shared_ptr<IJsonDoubleTcpClient> CreateJsonDoubleTcpClient(INetManager& reactor,
                                                                const JsonDoubleTcpClientCrParams& params);

}  // namespace Network
