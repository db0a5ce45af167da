#pragma once

// Per-socket one-shot timers that a reactor's service thread runs (the TLS handshake time-out).

#include <cstdint>

namespace Network {

class BaseSock;

class ITLSTimerManager {
public:
    virtual ~ITLSTimerManager() = default;
    // Arms (or re-arms) the socket's timer: its OnTimerEvent runs on the service thread once the
    // time has passed. False for a socket without a descriptor. Any thread.
    virtual bool SetTimerEvent(BaseSock& socket, uint32_t milliseconds) = 0;
    // Disarms the socket's timer; false when it had none. Any thread.
    virtual bool ClearTimerEvent(BaseSock& socket) = 0;
};

}  // namespace Network
