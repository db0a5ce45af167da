#pragma once

// A network server its owner starts and stops (the REST server of the player). Listener state
// is reported through the debug log; the callback setter is there for owners that want it and
// does nothing unless a server chooses to report.

#include <functional>
#include <string>

namespace Web {

class IServer {
public:
    using ListenerStateCallback = std::function<void(const std::wstring& address, bool open)>;

    virtual ~IServer() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void SetOnListenerStateChangedCb(ListenerStateCallback) {}
};

}  // namespace Web
