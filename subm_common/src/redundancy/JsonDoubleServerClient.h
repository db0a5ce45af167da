#pragma once

// The client side of the redundant server pair: one two-link JSON-over-TCP client per server
// (A and B), whose links are set up or cleaned up on demand, messages sent and taken by role,
// and every link event forwarded to the owner with the 2-bit link state of that server. Which
// server is active is the owner's decision.
//
//     Redundancy::JsonDoubleServerClientCrParams cr{L"DBServiceClient", keepAlive, &factory,
//         [](Redundancy::RedundancyRole role, Network::JsonMsgChanEvent e, uint32_t links) { ... }};
//     auto client = Redundancy::CreateJsonDoubleServerClient(*reactor, cr);
//     client->SetupConnections(params);            // stores only
//     client->ControlLinkToServer(RedundancyRole::A, true);
//     client->SendMessage(msg, RedundancyRole::A);

#include <cstdint>
#include <functional>
#include <memory>

#include "errors/ErrInfo.h"
#include "json/JsonDoubleTcpClient.h"
#include "redundancy/OstrandServerRedundancyTypes.h"

namespace Redundancy {

struct JsonDoubleServerClientCrParams {
    std::wstring Name;
    Network::JsonTcpKeepAliveSettings KeepAliveSettings;
    Network::IJsonMsgFactory* MsgFactory = nullptr;  // not owned
    // Every event of either server with that server's link state (bit 0 link 0, bit 1 link 1);
    // called on the reactor threads. May be empty.
    std::function<void(RedundancyRole, Network::JsonMsgChanEvent, uint32_t)> EventCallback;
    std::shared_ptr<Network::PacketPipeManager> PipeManager;  // may be null
};

struct JsonDoubleServerClientParams {
    Network::JsonDoubleTcpClientParams ServerA;
    Network::JsonDoubleTcpClientParams ServerB;
};

class IJsonDoubleServerClient {
public:
    virtual ~IJsonDoubleServerClient() = default;
    // Stores the parameters; they take effect when a server's links are next set up.
    virtual ErrInfo SetupConnections(const JsonDoubleServerClientParams& params) = 0;
    // True when this call brought the links of that server into the requested state.
    virtual bool ControlLinkToServer(RedundancyRole role, bool connect) = 0;
    virtual void SetKeepAliveSettings(RedundancyRole role, const Network::JsonTcpKeepAliveSettings& settings) = 0;
    virtual Network::JsonTcpKeepAliveSettings GetKeepAliveSettings(RedundancyRole role) const = 0;
    virtual void SetServerBinPipesEnabled(RedundancyRole role, bool sendEnabled, bool recvEnabled) = 0;
    virtual void CleanupConnections() = 0;
    // False while that server's links are not set up.
    virtual bool SendMessage(const std::shared_ptr<Network::JsonMsg>& msg, RedundancyRole role) = 0;
    virtual std::shared_ptr<Network::JsonMsg> GetMessage(RedundancyRole role) = 0;
    // Bits 0-1 name links of A, bits 2-3 links of B; true only when both servers are named and
    // each has a named link connected.
    virtual bool IsConnected(uint32_t linkMask) const = 0;
    // A's links in bits 0-1, B's in bits 2-3.
    virtual uint32_t ConnectionsState() const = 0;
};

std::shared_ptr<IJsonDoubleServerClient> CreateJsonDoubleServerClient(Network::INetManager& reactor,
                                                                      const JsonDoubleServerClientCrParams& params);

}  // namespace Redundancy
