#pragma once

// The open WebSocket connections of one path of the HTTP server ("/notify"), and the sending of
// one message to all of them. The router base (RestinoRouterBase::AddWebSocketRoute) makes the
// route, upgrades admitted requests and adds their handles; a close frame, or a failed
// connection (reported by the WebSocket layer as a close frame), removes them.
//
// Back-pressure: per connection the route keeps the messages not yet written and hands the
// WebSocket layer one at a time, the next when the layer has written the one before. A
// connection that would get more than kMaxUnwrittenMessages waiting (the one being written
// included) is stalled: the waiting ones are dropped, the close frame with 1008 (policy
// violation) goes right after the frame being written, and the connection is removed. So a
// stalled client holds a bounded amount of memory, the others go on as before, and a stalled
// client that reads again within kCloseWait of the decision reads the close frame (the layer's
// own write limit is held off that long, see Web::Restinio::WriteGrace); after that the layer
// ends the connection.
//
// Threads: the HTTP server's I/O threads add and remove handles and hand over the next message
// from the layer's write notifications; any thread sends. One mutex guards the map and the send
// loop, one per connection its queue; handles leave the map under the first and are released
// after it. SendData must not run on an I/O thread inside a connection's own handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/IWebSocketRoute.h"

namespace restinio::websocket::basic {
class ws_t;
namespace impl {
class ws_connection_base_t;
}
}  // namespace restinio::websocket::basic

namespace Core {

class RestinioWebSocketRoute final : public IWebSocketRoute {
public:
    using WebSocketHandle = std::shared_ptr<restinio::websocket::basic::ws_t>;
    // The layer's connection under the handle, written to directly.
    using LayerHandle = std::shared_ptr<restinio::websocket::basic::impl::ws_connection_base_t>;

    static constexpr size_t kMaxUnwrittenMessages = 64;
    // As long as the HTTP server's write limit.
    static constexpr std::chrono::seconds kCloseWait{5};

    RestinioWebSocketRoute();
    ~RestinioWebSocketRoute() override;
    RestinioWebSocketRoute(const RestinioWebSocketRoute&) = delete;
    RestinioWebSocketRoute& operator=(const RestinioWebSocketRoute&) = delete;

    // Stores the handle, with the layer's connection under it, under its connection id,
    // replacing one stored under that id.
    void AddHandle(WebSocketHandle handle, LayerHandle layer);
    // Forgets the connection, if it is stored; the WebSocket layer ends it.
    void RemoveHandle(uint64_t connectionId);
    // Forgets every connection (the server that owns them stops).
    void RemoveAll();

    bool HasConnections() const override;
    size_t ConnectionCount() const;
    void SetConnectionWatcher(std::function<void()> watcher) override;

    void SendData(const std::vector<uint8_t>& bytes, SendDataType type) override;
    void SendData(const char* tag, const void* data, uint32_t size, SendDataType type) override;
    void ReceiveData(const std::string& text, SendDataType type) override;

private:
    struct Connection;

    mutable std::mutex _mutex;
    std::map<uint64_t, std::unique_ptr<Connection>> _connections;
    // Held while the watcher runs, never with _mutex.
    std::mutex _watcherMutex;
    std::function<void()> _watcher;
};

// The only way routes are made: a new route without connections.
std::shared_ptr<RestinioWebSocketRoute> CreateRestinioWebSocketRoute();

}  // namespace Core
