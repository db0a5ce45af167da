#pragma once

// The service object over one JSON-over-TCP manager: turns its connection events into four
// application callbacks (a connection began, a login message on a connection without a peer id,
// a message, a connection ended), listens as a server and opens client connections, and runs
// the manager's keep-alive from a one-second idle timer.
//
//     std::shared_ptr<Network::IJsonMessageXchange> x(Network::CreateJsonMessageXchange(L"DbA", 0));
//     Network::JsonMessageXchangeInfo info;
//     info.MessageHandler = [](auto& conn, auto& msg) { ... };
//     ErrInfo ei = x->Init(*reactor, info);
//     ei = x->ConnectToJsonServer(conn, L"10.0.0.5", 9000, L"A0", true);
//
// The handlers run on the reactor threads (a disconnect found by the keep-alive on the timer
// thread). Init is called once, before any connection exists.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors/ErrInfo.h"
#include "json/IJsonTcpManager.h"

namespace Network {

class INetManager;

struct JsonMessageXchangeInfo {
    using ConnectionPtr = std::shared_ptr<IJsonTcpConnect>;
    using MessagePtr = std::shared_ptr<JsonMsg>;

    IJsonMsgFactory* MsgFactory = nullptr;
    std::function<void(ConnectionPtr&, uint64_t)> ConnectHandler;
    // Returns the peer id for the connection; empty assigns none.
    std::function<std::wstring(ConnectionPtr&, const MessagePtr&, uint64_t)> LoginHandler;
    std::function<void(ConnectionPtr&, const MessagePtr&)> MessageHandler;
    // No text on an orderly disconnect, the short error text on a connection error.
    std::function<void(ConnectionPtr&, const std::wstring*)> DisconnectHandler;
    JsonTcpKeepAliveSettings KeepAliveSettings;
    // What one received message may hold; a peer that sends more loses its connection.
    size_t MaxTextBytes = kDefaultMaxJsonTextBytes;
    uint64_t MaxAttachmentBytes = kDefaultMaxAttachmentBytes;
};

class IJsonMessageXchange {
public:
    virtual ~IJsonMessageXchange() = default;
    virtual uint64_t GetIndex() const = 0;
    virtual const std::wstring& GetId() const = 0;
    virtual ErrInfo Init(INetManager& reactor, const JsonMessageXchangeInfo& info) = 0;
    virtual ErrInfo StartJsonServer(const wchar_t* address, uint32_t port, bool secure) = 0;
    virtual ErrInfo ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* address, uint32_t port,
                                        const std::wstring& connId, bool secure) = 0;
    virtual ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* localAddress,
                                            uint32_t localPort, const wchar_t* address, uint32_t port,
                                            const std::wstring& connId, bool secure) = 0;
    virtual void Stop() = 0;
    virtual void IdleBackground() = 0;
};

// A new exchange owned by the caller; id must not be null.
IJsonMessageXchange* CreateJsonMessageXchange(const wchar_t* id, uint64_t index);

}  // namespace Network
