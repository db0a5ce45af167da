#pragma once

// A WebSocket path of the HTTP server seen from the senders: one message to every open
// connection. Nothing is read from the clients.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Core {

// The frame a message goes in: Text (1) a text frame, Binary (2) and every other value a
// binary frame. The senders of this service pass Binary.
enum class SendDataType : int32_t {
    Text = 1,
    Binary = 2,
};

class IWebSocketRoute {
public:
    virtual ~IWebSocketRoute() = default;

    // One message with the bytes to every open connection. Only queues: never waits for the
    // network.
    virtual void SendData(const std::vector<uint8_t>& bytes, SendDataType type) = 0;
    // One chunk (the 4 characters of `tag`, `size` as unsigned 32-bit little-endian, the bytes)
    // as one message; null `data` sends the 8-byte chunk with length 0 whatever `size` says.
    virtual void SendData(const char* tag, const void* data, uint32_t size, SendDataType type) = 0;
    // Nothing is taken from clients.
    virtual void ReceiveData(const std::string& text, SendDataType type) = 0;
    virtual bool HasConnections() const = 0;
    // Called, on the thread that adds it, after each connection the route takes; an empty
    // function: none. Once the setter returns, the previous watcher is not running and is not
    // called again. A sender that sleeps without clients wakes on it.
    virtual void SetConnectionWatcher(std::function<void()> watcher) = 0;
};

}  // namespace Core
