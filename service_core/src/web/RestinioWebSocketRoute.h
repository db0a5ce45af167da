#pragma once

// The open WebSocket connections of one path of the HTTP server ("/notify"), and the sending of
// one message to all of them. The router base (RestinoRouterBase::AddWebSocketRoute) makes the
// route, upgrades admitted requests and adds their handles; a close frame, or a failed
// connection (reported by the WebSocket layer as a close frame), removes them.
//
// Back-pressure: per connection the route counts the messages handed to the WebSocket layer and
// not yet written or dropped by it. A connection that would get more than
// kMaxUnwrittenMessages waiting is closed with 1008 (policy violation) and removed, so a stalled
// client holds a bounded amount of memory and the others go on as before.
//
// Threads: the HTTP server's I/O threads add and remove handles, any thread sends. One mutex
// guards the map and the send loop; handles leave the map under it and are released after it.
// SendData must not run on an I/O thread inside a connection's own handler.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/IWebSocketRoute.h"

namespace restinio::websocket::basic {
class ws_t;
}

namespace Core {

class RestinioWebSocketRoute final : public IWebSocketRoute {
public:
    using WebSocketHandle = std::shared_ptr<restinio::websocket::basic::ws_t>;

    static constexpr size_t kMaxUnwrittenMessages = 64;

    RestinioWebSocketRoute();
    ~RestinioWebSocketRoute() override;
    RestinioWebSocketRoute(const RestinioWebSocketRoute&) = delete;
    RestinioWebSocketRoute& operator=(const RestinioWebSocketRoute&) = delete;

    // Stores the handle under its connection id, replacing one stored under that id.
    void AddHandle(WebSocketHandle handle);
    // Forgets the connection, if it is stored; the WebSocket layer ends it.
    void RemoveHandle(uint64_t connectionId);
    // Forgets every connection (the server that owns them stops).
    void RemoveAll();

    bool HasConnections() const override;
    size_t ConnectionCount() const;

    void SendData(const std::vector<uint8_t>& bytes, SendDataType type) override;
    void SendData(const char* tag, const void* data, uint32_t size, SendDataType type) override;
    void ReceiveData(const std::string& text, SendDataType type) override;

private:
    struct Connection;

    mutable std::mutex _mutex;
    std::map<uint64_t, std::unique_ptr<Connection>> _connections;
};

// The only way routes are made: a new route without connections.
std::shared_ptr<RestinioWebSocketRoute> CreateRestinioWebSocketRoute();

}  // namespace Core
