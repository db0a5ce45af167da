#pragma once

// Test support for the socket layer: stand-in peers written with plain blocking sockets on
// 127.0.0.1, and owners of our sockets that record what the reactor tells them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sockets/ITcpSock.h"
#include "sockets/IUdpSock.h"

namespace net_test {

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    Listener();
    ~Listener();
    uint16_t Port() const { return _port; }
    // A connected descriptor, or -1 when nobody connects within timeoutMs.
    int Accept(int timeoutMs = 5000);

private:
    int _fd = -1;
    uint16_t _port = 0;
};

// A bound blocking UDP socket on 127.0.0.1 (port 0 picks one).
class UdpPeer {
public:
    explicit UdpPeer(uint16_t port = 0);
    ~UdpPeer();
    uint16_t Port() const { return _port; }
    void SendTo(uint16_t port, const std::string& data);
    // One datagram, or false after timeoutMs.
    bool Receive(std::string& out, int timeoutMs = 3000);

private:
    int _fd = -1;
    uint16_t _port = 0;
};

// A free port on 127.0.0.1 with nobody listening (bound and released).
uint16_t UnusedTcpPort();
uint16_t UnusedUdpPort();
// A blocking TCP client connected to 127.0.0.1:port, or -1.
int ConnectLoopback(uint16_t port);
// Reads until the peer closes, up to `limit` bytes or `timeoutMs`.
std::string ReadAll(int fd, size_t limit, int timeoutMs = 10000);
void WriteAll(int fd, const std::string& data);
Network::SockAddr Loopback(uint16_t port);
std::string Md5Hex(const std::string& data);
// The error's own text, without the lines added to it on the way up.
std::wstring FirstLine(const ErrInfo& error);

// Waits on a condition variable until pred holds or the time passes; returns pred().
template <class Pred>
bool WaitFor(std::mutex& m, std::condition_variable& cv, Pred pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

class TcpOwner : public Network::ITcpSockManager {
public:
    void OnConnect(Network::ITcpSock*) override;
    void OnDataReceived(Network::ITcpSock*, const std::shared_ptr<Network::Packet>& packet) override;
    void OnError(Network::ITcpSock*, const ErrInfo& error) override;
    void OnClose(Network::ITcpSock*, const ErrInfo& error) override;

    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
    int Connects();
    std::string Data();
    std::vector<size_t> PacketSizes();
    std::vector<std::wstring> Errors();
    std::vector<std::wstring> Closes();
    // Events in order: "connect", "data", "error", "close".
    std::vector<std::string> Events();

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    int _connects = 0;
    std::string _data;
    std::vector<size_t> _sizes;
    std::vector<std::wstring> _errors;
    std::vector<std::wstring> _closes;
    std::vector<std::string> _events;
};

class UdpReceiver : public Network::IUdpReceiver {
public:
    void OnDatagramReceived(Network::IUdpSock* sock, std::unique_ptr<Network::Packet> datagram,
                            const Network::SockAddr& from) override;
    void OnError(Network::IUdpSock*, ErrInfo error) override;
    void OnClose(Network::IUdpSock*, ErrInfo reason) override;

    bool WaitForCount(size_t count, int timeoutMs = 5000);
    std::vector<std::string> Datagrams();
    std::vector<Network::IUdpSock*> Sockets();
    size_t Errors();

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::string> _datagrams;
    std::vector<Network::IUdpSock*> _sockets;
    size_t _errors = 0;
};

}  // namespace net_test
