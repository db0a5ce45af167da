#pragma once
// Test support: waiting for an event that offers no wake-up of its own, by polling it with a
// deadline. The pause only paces the polling; the wait ends as soon as the event is there.

#include <chrono>
#include <thread>

namespace karbis_test {

// Polls `done` every 5 ms until it holds (true) or `limit` passes (false).
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace karbis_test
