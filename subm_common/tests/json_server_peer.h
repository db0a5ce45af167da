#pragma once

// Test support: a stand-in JSON-over-TCP server on one loopback address (127.0.0.1, 127.0.0.3,
// ...) with a port of the system's choice. A thread of its own accepts connections, keeps what
// they send, and writes what the test asks for: one message on one connection or on all, or a
// bounded flood of one message on every connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace json_peer {

class JsonServerPeer {
public:
    // accept false: connections wait in the backlog and are never accepted.
    explicit JsonServerPeer(const char* address, bool accept = true);
    ~JsonServerPeer();
    JsonServerPeer(const JsonServerPeer&) = delete;
    JsonServerPeer& operator=(const JsonServerPeer&) = delete;

    uint16_t Port() const { return _port; }
    // Connections accepted so far (closed ones included) and now open.
    int Accepted();
    int Open();
    // Connections closed by the client.
    int ClosedByClient();
    // Polls pred (which may call the peer) until it holds or the time passes.
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
    // The JSON text plus its NUL, on every open connection.
    void SendToAll(const std::string& json);
    // Closes every open connection from this side.
    void CloseAll();
    // Everything received on all connections, in arrival order per connection.
    std::string Received();
    // Writes json plus NUL on every open connection, as fast as they take it, at most count times.
    void Flood(const std::string& json, int count);

private:
    void _Run();

    std::mutex _mutex;
    int _listenFd = -1;
    int _wakeFds[2] = {-1, -1};
    uint16_t _port = 0;
    std::vector<int> _fds;
    std::string _received;
    std::string _outbox;  // written to every connection once
    std::string _floodUnit;
    int _floodLeft = 0;
    int _accepted = 0;
    int _closedByClient = 0;
    bool _closeAll = false;
    bool _accept = true;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The text of an envelope message of a kind the envelope itself makes.
std::string OkMsg(uint32_t id);

}  // namespace json_peer
