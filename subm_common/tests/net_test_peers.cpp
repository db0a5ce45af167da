/*
 * Plays the far end of a connection with plain blocking sockets and records what our sockets
 * report to their owners. Waits for a connection or for data go through poll, so a test that hears
 * nothing ends by timeout. The recorders are filled by callbacks while the test thread reads them,
 * so each keeps its state under one mutex, wakes waiters after a change and hands out copies.
 */
#include "net_test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "md5/md5.h"

namespace net_test {

namespace peers_detail {

sockaddr_in LoopbackAddr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Binding shows that the port is free at this moment; closing gives it back, so nothing reserves
// it for the caller afterwards.
uint16_t UnusedPort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = LoopbackAddr(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("bind");
    const uint16_t port = BoundPort(fd);
    ::close(fd);
    return port;
}

}  // namespace peers_detail

Listener::Listener() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = peers_detail::LoopbackAddr(0);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(_fd, 16) != 0)
        throw std::runtime_error("listener");
    _port = peers_detail::BoundPort(_fd);
}

Listener::~Listener() {
    ::close(_fd);
}

// Poll bounds the wait, since accept on a blocking socket would wait as long as it takes. The
// caller owns the returned descriptor and has to close it.
int Listener::Accept(int timeoutMs) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return -1;
    return ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

UdpPeer::UdpPeer(uint16_t port) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = peers_detail::LoopbackAddr(port);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("udp peer");
    _port = peers_detail::BoundPort(_fd);
}

UdpPeer::~UdpPeer() {
    ::close(_fd);
}

void UdpPeer::SendTo(uint16_t port, const std::string& data) {
    sockaddr_in a = peers_detail::LoopbackAddr(port);
    ::sendto(_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

bool UdpPeer::Receive(std::string& out, int timeoutMs) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    // Larger than any UDP payload over IPv4, so a datagram is not cut short. An empty datagram
    // gives n == 0 and still counts as received.
    char buf[65536];
    const ssize_t n = ::recv(_fd, buf, sizeof(buf), 0);
    if (n < 0)
        return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

uint16_t UnusedTcpPort() {
    return peers_detail::UnusedPort(SOCK_STREAM);
}

uint16_t UnusedUdpPort() {
    return peers_detail::UnusedPort(SOCK_DGRAM);
}

// The deadline covers the whole call, not each read. The limit is checked before a read and does
// not trim the result: with limit 1 and 11 bytes waiting, all 11 come back. Close, error and
// timeout end the loop alike, so callers have to look at the size.
std::string ReadAll(int fd, size_t limit, int timeoutMs) {
    std::string out;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also ends the loop when less than a millisecond is left; a negative value passed to poll
        // would wait without end.
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which by
// default ends the process.
void WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("peer write");
        done += static_cast<size_t>(n);
    }
}

Network::SockAddr Loopback(uint16_t port) {
    return Network::SockAddr(L"127.0.0.1", port);
}

std::string Md5Hex(const std::string& data) {
    cmn::MD5Hash hash;
    hash.CalculateHash(data);
    return hash.GetHashAsString();
}

int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = peers_detail::LoopbackAddr(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::wstring FirstLine(const ErrInfo& error) {
    const std::wstring& text = error.GetErrorStr();
    // Without a carriage return find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find(L'\r'));
}

void TcpOwner::OnConnect(Network::ITcpSock*) {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_connects;
    _events.push_back("connect");
    _cv.notify_all();
}

void TcpOwner::OnDataReceived(Network::ITcpSock*, const std::shared_ptr<Network::Packet>& packet) {
    std::lock_guard<std::mutex> lock(_mutex);
    _data.append(packet->GetDataPtr(), packet->GetDataSize());
    _sizes.push_back(packet->GetDataSize());
    // Runs of data collapse into one entry, so the event list shows the order without depending on
    // how the stream was cut into packets.
    if (_events.empty() || _events.back() != "data")
        _events.push_back("data");
    _cv.notify_all();
}

void TcpOwner::OnError(Network::ITcpSock*, const ErrInfo& error) {
    std::lock_guard<std::mutex> lock(_mutex);
    _errors.push_back(error.GetErrorTextShort());
    _events.push_back("error");
    _cv.notify_all();
}

void TcpOwner::OnClose(Network::ITcpSock*, const ErrInfo& error) {
    std::lock_guard<std::mutex> lock(_mutex);
    _closes.push_back(error.GetErrorTextShort());
    _events.push_back("close");
    _cv.notify_all();
}

// pred may call the getters below, which lock the same non-recursive mutex, so the lock is dropped
// while pred runs and taken again because wait_for expects it held. On timeout pred is evaluated
// one last time and decides the result.
bool TcpOwner::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        lock.unlock();
        const bool ok = pred();
        lock.lock();
        return ok;
    });
}

int TcpOwner::Connects() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connects;
}

std::string TcpOwner::Data() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _data;
}

std::vector<size_t> TcpOwner::PacketSizes() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sizes;
}

std::vector<std::wstring> TcpOwner::Errors() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _errors;
}

std::vector<std::wstring> TcpOwner::Closes() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closes;
}

std::vector<std::string> TcpOwner::Events() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
}

// Both lists grow together under the lock, so entry i of one belongs to entry i of the other. The
// datagram is freed on return, after its bytes are copied; the stored socket pointer does not keep
// the socket alive.
void UdpReceiver::OnDatagramReceived(Network::IUdpSock* sock, std::unique_ptr<Network::Packet> datagram,
                                     const Network::SockAddr&) {
    std::lock_guard<std::mutex> lock(_mutex);
    _datagrams.emplace_back(datagram->GetDataPtr(), datagram->GetDataSize());
    _sockets.push_back(sock);
    _cv.notify_all();
}

void UdpReceiver::OnError(Network::IUdpSock*, ErrInfo error) {
    error.Silent();
    std::lock_guard<std::mutex> lock(_mutex);
    ++_errors;
    _cv.notify_all();
}

// A close is not recorded and wakes nobody, so WaitForCount does not notice it.
void UdpReceiver::OnClose(Network::IUdpSock*, ErrInfo reason) {
    reason.Silent();
}

// Unlike in TcpOwner::WaitUntil, the predicate runs with the lock held and reads _datagrams
// directly; calling Datagrams() there would lock the mutex twice. More datagrams than asked for
// also satisfy it.
bool UdpReceiver::WaitForCount(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _datagrams.size() >= count; });
}

std::vector<std::string> UdpReceiver::Datagrams() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _datagrams;
}

std::vector<Network::IUdpSock*> UdpReceiver::Sockets() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sockets;
}

size_t UdpReceiver::Errors() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _errors;
}

}  // namespace net_test
