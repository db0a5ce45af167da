#include "web/RestinioWebSocketRoute.h"

#include <atomic>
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

// Lives as long as the WebSocket layer keeps the message's write notification: that is
// released once the message is written, fails, or is dropped with its connection. The count
// of live marks is the connection's number of unwritten messages.
class UnwrittenMark {
public:
    explicit UnwrittenMark(std::shared_ptr<std::atomic<size_t>> count) : _count(std::move(count)) {
        _count->fetch_add(1, std::memory_order_relaxed);
    }
    ~UnwrittenMark() { _count->fetch_sub(1, std::memory_order_relaxed); }
    UnwrittenMark(const UnwrittenMark&) = delete;
    UnwrittenMark& operator=(const UnwrittenMark&) = delete;

private:
    std::shared_ptr<std::atomic<size_t>> _count;
};

void LogError(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text), 0);
}

}  // namespace restinio_websocket_route

namespace rwr = restinio_websocket_route;

struct RestinioWebSocketRoute::Connection {
    WebSocketHandle Handle;
    std::shared_ptr<std::atomic<size_t>> Unwritten = std::make_shared<std::atomic<size_t>>(0);
};

RestinioWebSocketRoute::RestinioWebSocketRoute() = default;

RestinioWebSocketRoute::~RestinioWebSocketRoute() = default;

std::shared_ptr<RestinioWebSocketRoute> CreateRestinioWebSocketRoute() {
    return std::make_shared<RestinioWebSocketRoute>();
}

void RestinioWebSocketRoute::AddHandle(WebSocketHandle handle) {
    if (!handle)
        return;
    auto connection = std::make_unique<Connection>();
    connection->Handle = std::move(handle);
    const uint64_t id = connection->Handle->connection_id();
    std::unique_ptr<Connection> replaced;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        replaced = std::exchange(_connections[id], std::move(connection));
    }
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
    const auto payload = std::make_shared<std::string>(bytes.begin(), bytes.end());
    const rwr::rws::opcode_t opcode =
        type == SendDataType::Text ? rwr::rws::opcode_t::text_frame : rwr::rws::opcode_t::binary_frame;
    std::vector<std::unique_ptr<Connection>> overfull;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            Connection& connection = *it->second;
            if (connection.Unwritten->load(std::memory_order_relaxed) >= kMaxUnwrittenMessages) {
                overfull.push_back(std::move(it->second));
                it = _connections.erase(it);
                continue;
            }
            try {
                auto mark = std::make_shared<rwr::UnwrittenMark>(connection.Unwritten);
                connection.Handle->send_message(rwr::rws::final_frame, opcode, restinio::writable_item_t(payload),
                                                [mark = std::move(mark)](const restinio::asio_ns::error_code&) {});
            } catch (...) {
                if (!error)
                    error = std::current_exception();
            }
            ++it;
        }
    }
    // Outside the lock: the close only queues, and the handles are released here.
    for (const std::unique_ptr<Connection>& connection : overfull) {
        const uint64_t id = connection->Handle->connection_id();
        std::string peer;
        try {
            peer = connection->Handle->remote_endpoint().address().to_string();
            connection->Handle->send_message(rwr::rws::final_frame, rwr::rws::opcode_t::connection_close_frame,
                                             restinio::writable_item_t(rwr::rws::status_code_to_bin(
                                                 rwr::rws::status_code_t::policy_violation)));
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
