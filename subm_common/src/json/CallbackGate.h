#pragma once

// Lets callbacks into an object only while it lives. The object's destructor closes the gate and
// waits for the callbacks inside; a callback that comes later touches only the gate, which the
// callbacks hold by shared pointer:
//
//     auto gate = std::make_shared<Network::CallbackGate>();
//     source.SetCallback([this, gate] { Network::CallbackGate::Pass pass(*gate); if (pass) OnEvent(); });
//     ~Owner() { gate->CloseAndWait(); }

#include <condition_variable>
#include <mutex>

namespace Network {

class CallbackGate {
public:
    // Holds the gate open for one callback; false when it was already closed.
    class Pass {
    public:
        explicit Pass(CallbackGate& gate) : _gate(gate), _entered(gate._Enter()) {}
        ~Pass() {
            if (_entered)
                _gate._Leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return _entered; }

    private:
        CallbackGate& _gate;
        const bool _entered;
    };

    // Never from inside a callback of this gate.
    void CloseAndWait() {
        std::unique_lock<std::mutex> lock(_mutex);
        _closed = true;
        _cv.wait(lock, [this] { return _inside == 0; });
    }

private:
    bool _Enter() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed)
            return false;
        ++_inside;
        return true;
    }
    void _Leave() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (--_inside == 0)
            _cv.notify_all();
    }

    std::mutex _mutex;
    std::condition_variable _cv;
    bool _closed = false;
    int _inside = 0;
};

}  // namespace Network
