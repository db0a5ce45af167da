#include "web/RestinioWebSocketRoute.h"

#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include "BinaryBuffer.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/text_conv.h"
#include "web/internal/RestinioNative.h"

#include <restinio/websocket/websocket.hpp>

namespace Core {

namespace restinio_websocket_route {

namespace rws = restinio::websocket::basic;
using Layer = rws::impl::ws_connection_base_t;

struct Message {
    std::shared_ptr<std::string> Payload;
    rws::opcode_t Opcode = rws::opcode_t::binary_frame;
};

// The writing side of one connection, shared with the layer's write notifications (which hold
// it weakly: once the route has let the connection go, nothing more is handed over). At most
// one message is with the layer at a time, so the close of a stalled connection is never
// behind more than the frame being written.
struct Outgoing {
    std::weak_ptr<Layer> Connection;
    std::mutex Mutex;
    std::deque<Message> Waiting;
    bool Writing = false;
    bool Closing = false;
};

// One final frame to the layer; `written` runs on the connection's strand once the frame is
// written, has failed or is dropped unwritten.
void Write(Layer& layer, const Message& message, restinio::write_status_cb_t written) {
    restinio::writable_items_container_t items;
    items.reserve(2);
    items.emplace_back(rws::impl::write_message_details(
        rws::impl::message_details_t{rws::final_frame, message.Opcode, message.Payload->size()}));
    items.emplace_back(restinio::writable_item_t(message.Payload));
    restinio::write_group_t group(std::move(items));
    if (written)
        group.after_write_notificator(std::move(written));
    layer.write_data(std::move(group), message.Opcode == rws::opcode_t::connection_close_frame);
}

void HandOver(const std::shared_ptr<Outgoing>& out, const Message& message);

// The layer's notification for the message it had: hands over the next waiting one.
void Written(const std::weak_ptr<Outgoing>& weak, const restinio::asio_ns::error_code& error) {
    const std::shared_ptr<Outgoing> out = weak.lock();
    if (!out)
        return;
    Message next;
    {
        std::lock_guard<std::mutex> lock(out->Mutex);
        out->Writing = false;
        if (error)
            out->Waiting.clear();
        if (error || out->Closing || out->Waiting.empty())
            return;
        next = std::move(out->Waiting.front());
        out->Waiting.pop_front();
        out->Writing = true;
    }
    HandOver(out, next);
}

// Called with `Writing` set for this message, outside the connection's mutex: a layer that
// fails on its own strand reports the close to the route's handler at once.
void HandOver(const std::shared_ptr<Outgoing>& out, const Message& message) {
    if (const std::shared_ptr<Layer> layer = out->Connection.lock())
        Write(*layer, message, [weak = std::weak_ptr<Outgoing>(out)](const restinio::asio_ns::error_code& error) {
            Written(weak, error);
        });
}

// The close frame of a stalled connection: 1008 and a short reason.
std::shared_ptr<std::string> StalledCloseFrame() {
    return std::make_shared<std::string>(rws::status_code_to_bin(rws::status_code_t::policy_violation) +
                                         "messages not read");
}

void LogError(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text), 0);
}

}  // namespace restinio_websocket_route

namespace rwr = restinio_websocket_route;

struct RestinioWebSocketRoute::Connection {
    WebSocketHandle Handle;
    std::shared_ptr<rwr::Outgoing> Out = std::make_shared<rwr::Outgoing>();
};

RestinioWebSocketRoute::RestinioWebSocketRoute() = default;

RestinioWebSocketRoute::~RestinioWebSocketRoute() = default;

std::shared_ptr<RestinioWebSocketRoute> CreateRestinioWebSocketRoute() {
    return std::make_shared<RestinioWebSocketRoute>();
}

void RestinioWebSocketRoute::AddHandle(WebSocketHandle handle, LayerHandle layer) {
    if (!handle || !layer)
        return;
    auto connection = std::make_unique<Connection>();
    connection->Handle = std::move(handle);
    connection->Out->Connection = layer;
    const uint64_t id = connection->Handle->connection_id();
    std::unique_ptr<Connection> replaced;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        replaced = std::exchange(_connections[id], std::move(connection));
    }
    std::lock_guard<std::mutex> lock(_watcherMutex);
    if (_watcher)
        _watcher();
}

void RestinioWebSocketRoute::SetConnectionWatcher(std::function<void()> watcher) {
    std::function<void()> previous;
    std::lock_guard<std::mutex> lock(_watcherMutex);
    previous.swap(_watcher);
    _watcher = std::move(watcher);
}

void RestinioWebSocketRoute::RemoveHandle(uint64_t connectionId) {
    std::unique_ptr<Connection> removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _connections.find(connectionId);
        if (it == _connections.end())
            return;
        removed = std::move(it->second);
        _connections.erase(it);
    }
}

void RestinioWebSocketRoute::RemoveAll() {
    std::map<uint64_t, std::unique_ptr<Connection>> removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        removed.swap(_connections);
    }
}

bool RestinioWebSocketRoute::HasConnections() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return !_connections.empty();
}

size_t RestinioWebSocketRoute::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connections.size();
}

void RestinioWebSocketRoute::SendData(const std::vector<uint8_t>& bytes, SendDataType type) {
    // One payload for all connections: the WebSocket layer shares it until the last has
    // written it.
    const rwr::Message message{std::make_shared<std::string>(bytes.begin(), bytes.end()),
                               type == SendDataType::Text ? rwr::rws::opcode_t::text_frame
                                                          : rwr::rws::opcode_t::binary_frame};
    std::vector<std::unique_ptr<Connection>> overfull;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            rwr::Outgoing& out = *it->second->Out;
            bool stalled = false, now = false;
            {
                std::lock_guard<std::mutex> queue(out.Mutex);
                if (out.Waiting.size() + (out.Writing ? 1 : 0) >= kMaxUnwrittenMessages)
                    stalled = true;
                else if (out.Writing)
                    out.Waiting.push_back(message);
                else
                    out.Writing = now = true;
            }
            if (stalled) {
                overfull.push_back(std::move(it->second));
                it = _connections.erase(it);
                continue;
            }
            if (now) {
                try {
                    rwr::HandOver(it->second->Out, message);
                } catch (...) {
                    std::lock_guard<std::mutex> queue(out.Mutex);
                    out.Writing = false;
                    if (!error)
                        error = std::current_exception();
                }
            }
            ++it;
        }
    }
    // Outside the lock: the close only queues, and the handles are released here (which no
    // longer sends a close frame of its own: the layer has taken ours first).
    for (const std::unique_ptr<Connection>& connection : overfull) {
        const uint64_t id = connection->Handle->connection_id();
        std::string peer;
        {
            std::lock_guard<std::mutex> queue(connection->Out->Mutex);
            connection->Out->Closing = true;
            connection->Out->Waiting.clear();
        }
        try {
            peer = connection->Handle->remote_endpoint().address().to_string();
            if (const std::shared_ptr<rwr::Layer> layer = connection->Out->Connection.lock()) {
                Web::Restinio::WriteGrace::Grant(layer, std::chrono::steady_clock::now() + kCloseWait);
                rwr::Write(*layer, rwr::Message{rwr::StalledCloseFrame(), rwr::rws::opcode_t::connection_close_frame},
                           [weak = std::weak_ptr<rwr::Layer>(layer)](const restinio::asio_ns::error_code&) {
                               if (const auto written = weak.lock())
                                   Web::Restinio::WriteGrace::End(written.get());
                           });
            }
        } catch (const std::exception& e) {
            rwr::LogError(L"WebSocket route. Close of connection " + std::to_wstring(id) +
                          L" failed: " + text::UTF8_UTF16(e.what()));
        }
        rwr::LogError(L"WebSocket route. Connection " + std::to_wstring(id) + L" from " +
                      text::UTF8_UTF16(peer) + L" closed (1008): more than " +
                      std::to_wstring(kMaxUnwrittenMessages) + L" messages not written");
    }
    if (error)
        std::rethrow_exception(error);
}

void RestinioWebSocketRoute::SendData(const char* tag, const void* data, uint32_t size, SendDataType type) {
    BinaryBuffer chunk;
    chunk.AppendChunk(tag, data, size);
    SendData(chunk.GetBuffer(), type);
}

void RestinioWebSocketRoute::ReceiveData(const std::string&, SendDataType) {}

}  // namespace Core
