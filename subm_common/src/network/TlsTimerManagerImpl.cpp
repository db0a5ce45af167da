#include "network/TlsTimerManagerImpl.h"

#include <chrono>
#include <vector>

#include "sockets/BaseSock.h"

namespace Network {

namespace tlstimer_detail {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CallTimerEvent(BaseSock& socket) {
    socket.OnTimerEvent();
}

}  // namespace tlstimer_detail

Timeout::Timeout(std::shared_ptr<BaseSock> socket) : _socket(std::move(socket)) {}

Timeout::Timeout(std::shared_ptr<BaseSock> socket, uint32_t milliseconds) : _socket(std::move(socket)) {
    if (_socket && _socket->GetSystemHandle() != -1)
        Set(milliseconds);
}

void Timeout::Set(uint32_t milliseconds) {
    if (!_socket)
        return;
    if (_socket->GetSystemHandle() == -1) {
        Disarm();
        return;
    }
    _callback = &tlstimer_detail::CallTimerEvent;
    _start = tlstimer_detail::NowNs();
    _duration = milliseconds;
    _armed = true;
}

void Timeout::Disarm() {
    _armed = false;
    _callback = nullptr;
}

int64_t Timeout::TimeLeft() const {
    const int64_t elapsed = tlstimer_detail::NowNs() - _start;
    const int64_t duration = static_cast<int64_t>(_duration);
    if (elapsed < duration * 1000000)
        return duration - elapsed / 1000000;
    return 0;
}

bool Timeout::Check() {
    if (!_armed || !_socket || TimeLeft() != 0 || !_callback)
        return false;
    if (_socket->GetSystemHandle() == -1) {
        Disarm();
        return false;
    }
    auto callback = std::move(_callback);
    Disarm();
    callback(*_socket);
    return true;
}

void Timeout::Trigger() {
    if (!_socket || !_callback || _socket->GetSystemHandle() == -1)
        return;
    auto callback = std::move(_callback);
    Disarm();
    callback(*_socket);
}

bool TlsTimerManagerImpl::SetTimerEvent(BaseSock& socket, uint32_t milliseconds) {
    const int fd = socket.GetSystemHandle();
    if (fd == -1)
        return false;
    Timeout fresh(socket.SharedFromThis(), milliseconds);
    // A replaced entry may hold the last reference to its socket: it goes after the lock is
    // released, since a socket's destructor takes the socket's own lock.
    Timeout replaced;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _timers.find(fd);
    // An entry left by a closed socket whose descriptor was reused belongs to another object:
    // the new socket gets an entry of its own.
    if (it != _timers.end() && it->second.Socket().get() == &socket) {
        it->second.Set(milliseconds);
        return true;
    }
    if (it != _timers.end()) {
        replaced = std::move(it->second);
        it->second = std::move(fresh);
    } else {
        _timers.emplace(fd, std::move(fresh));
    }
    return true;
}

bool TlsTimerManagerImpl::ClearTimerEvent(BaseSock& socket) {
    const int fd = socket.GetSystemHandle();
    if (fd == -1)
        return false;
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    auto it = _timers.find(fd);
    if (it == _timers.end() || it->second.Socket().get() != &socket)
        return false;
    it->second.Disarm();
    return true;
}

int TlsTimerManagerImpl::CheckAndRunAll() {
    std::vector<Timeout> fired;
    // Dropped entries may hold the last reference to their sockets; they are released after
    // the lock, since a socket's destructor takes the socket's own lock.
    std::vector<Timeout> dropped;
    int64_t result = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        for (auto it = _timers.begin(); it != _timers.end();) {
            if (!it->second.IsArmed()) {
                dropped.push_back(std::move(it->second));
                it = _timers.erase(it);
                continue;
            }
            const int64_t left = it->second.TimeLeft();
            if (left != 0) {
                result = result < 0 ? left : std::min(result, left);
                ++it;
                continue;
            }
            fired.push_back(std::move(it->second));
            it = _timers.erase(it);
        }
    }
    for (auto& timer : fired)
        timer.Trigger();
    return static_cast<int>(std::min<int64_t>(result, 0x7FFFFFFF));
}

size_t TlsTimerManagerImpl::Size() {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _timers.size();
}

}  // namespace Network
