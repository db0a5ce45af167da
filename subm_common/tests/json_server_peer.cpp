/*
 * Runs a small TCP server on a thread of its own for tests to talk to. The thread loops on poll
 * over a wake pipe, the listening socket and the open connections. Public methods that request
 * work only change state under the mutex and then write a byte to the pipe; the thread does the
 * socket work on its next pass, sending queued text before it closes connections. Shutdown sets
 * the stop flag, wakes the thread and joins it before closing descriptors it might still use.
 */
#include "json_server_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace json_peer {

JsonServerPeer::JsonServerPeer(const char* address, bool accept) : _accept(accept) {
    _listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    // The port stays zero, so the system picks a free one, which getsockname reads back below.
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(_listenFd, 16) != 0)
        throw std::runtime_error("json peer listen");
    socklen_t len = sizeof(a);
    ::getsockname(_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
    // Non-blocking ends let the drain loop stop on an empty pipe and keep writers from hanging on
    // a full one, where a wake-up is already pending.
    if (::pipe2(_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("json peer pipe");
    // Started last, because _Run uses the sockets and the pipe without further checks.
    _thread = std::thread([this] { _Run(); });
}

JsonServerPeer::~JsonServerPeer() {
    _stop.store(true);
    (void)!::write(_wakeFds[1], "x", 1);
    _thread.join();
    for (int fd : _fds)
        ::close(fd);
    ::close(_listenFd);
    ::close(_wakeFds[0]);
    ::close(_wakeFds[1]);
}

int JsonServerPeer::Accepted() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _accepted;
}

int JsonServerPeer::Open() {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_fds.size());
}

int JsonServerPeer::ClosedByClient() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closedByClient;
}

bool JsonServerPeer::WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // pred runs without the mutex held, so it may call Accepted() or Open(), which lock it
    // themselves.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void JsonServerPeer::SendToAll(const std::string& json) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _outbox += json;
        _outbox += '\0';
    }
    (void)!::write(_wakeFds[1], "x", 1);
}

void JsonServerPeer::CloseAll() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closeAll = true;
    }
    (void)!::write(_wakeFds[1], "x", 1);
}

std::string JsonServerPeer::Received() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _received;
}

// The count is one budget shared by the connections, and a new call replaces what is left of the
// old one.
void JsonServerPeer::Flood(const std::string& json, int count) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _floodUnit = json + '\0';
        _floodLeft = count;
    }
    (void)!::write(_wakeFds[1], "x", 1);
}

void JsonServerPeer::_Run() {
    while (!_stop.load()) {
        std::vector<pollfd> polls;
        bool flooding = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            flooding = _floodLeft > 0;
            polls.push_back({_wakeFds[0], POLLIN, 0});
            polls.push_back({_listenFd, static_cast<short>(_accept ? POLLIN : 0), 0});
            // POLLOUT is requested only during a flood; an idle socket is nearly always writable
            // and would make poll return at once, over and over.
            for (int fd : _fds)
                polls.push_back({fd, static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0});
        }
        if (::poll(polls.data(), polls.size(), 200) < 0)
            continue;
        char drain[64];
        // Draining comes before taking the lock: requesters change the state before they write, so
        // a drained byte's request is seen in this pass.
        while (::read(_wakeFds[0], drain, sizeof(drain)) > 0) {
        }
        std::lock_guard<std::mutex> lock(_mutex);
        if (polls[1].revents & POLLIN) {
            const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                _fds.push_back(fd);
                ++_accepted;
            }
        }
        // Walks the polled snapshot, not _fds, so erasing a closed connection cannot upset the
        // loop; one accepted above waits for the next pass.
        for (size_t i = 2; i < polls.size(); ++i) {
            const int fd = polls[i].fd;
            if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    // Past 1 MiB data is still read but discarded, so the client does not stall.
                    if (_received.size() < (1u << 20))
                        _received.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(fd);
                    std::erase(_fds, fd);
                    ++_closedByClient;
                    continue;
                }
            }
            if ((polls[i].revents & POLLOUT) && _floodLeft > 0) {
                // A whole number of messages per write, so no message is cut.
                std::string batch;
                // With 100 messages left, a first full write takes 64 and the next 36.
                for (int k = 0; k < 64 && k < _floodLeft; ++k)
                    batch += _floodUnit;
                const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n == static_cast<ssize_t>(batch.size()))
                    _floodLeft -= static_cast<int>(batch.size() / _floodUnit.size());
                else if (n > 0)
                    _floodLeft = 0;  // cut: stop here rather than send a torn message next
            }
        }
        if (!_outbox.empty()) {
            for (int fd : _fds)
                (void)!::send(fd, _outbox.data(), _outbox.size(), MSG_NOSIGNAL);
            _outbox.clear();
        }
        // Comes after the outbox, so SendToAll followed by CloseAll still sends the text first.
        if (_closeAll) {
            for (int fd : _fds)
                ::close(fd);
            _fds.clear();
            _closeAll = false;
        }
    }
}

std::string OkMsg(uint32_t id) {
    return R"({"msg":"ok","msg_id":)" + std::to_string(id) + "}";
}

}  // namespace json_peer
