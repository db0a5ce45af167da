/*
 * Gives chosen connections extra time before the HTTP layer's timeout check reaches them.
 * WriteGrace keeps one process-wide list of grants, each tied to a connection and an end time; the
 * timer guard arms one wait per connection. When a wait ends, the guard asks WriteGrace::Holds: a
 * held connection is armed again, any other goes on to check_timeout. Grants are changed and
 * looked up under one mutex, and the timer has a mutex of its own.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "web/internal/RestinioNative.h"

namespace Web::Restinio {

namespace restinio_write_grace {

struct Grant {
    const restinio::tcp_connection_ctx_base_t* Key = nullptr;
    // A connection that has gone frees its grant, even if a new one takes its address.
    std::weak_ptr<restinio::tcp_connection_ctx_base_t> Connection;
    WriteGrace::Clock::time_point Until;
};

// Grants are few (connections being closed for a few seconds) and looked up once a second per
// connection: a vector under a mutex, and a count that spares the lock while there are none.
struct Grants {
    std::mutex Mutex;
    std::vector<Grant> List;
    // Written under Mutex after each change of List, so it matches the list's size whenever the
    // mutex is free.
    std::atomic<size_t> Count{0};
};

Grants& TheGrants() {
    static Grants grants;
    return grants;
}

}  // namespace restinio_write_grace

namespace rwg = restinio_write_grace;

void WriteGrace::Grant(const std::shared_ptr<restinio::tcp_connection_ctx_base_t>& connection,
                       Clock::time_point until) {
    if (!connection)
        return;
    rwg::Grants& grants = rwg::TheGrants();
    std::lock_guard<std::mutex> lock(grants.Mutex);
    auto it = std::find_if(grants.List.begin(), grants.List.end(),
                           [&](const rwg::Grant& g) { return g.Key == connection.get(); });
    // A second grant replaces the first, so the end time can move earlier as well as later.
    if (it != grants.List.end())
        *it = rwg::Grant{connection.get(), connection, until};
    else
        grants.List.push_back(rwg::Grant{connection.get(), connection, until});
    grants.Count.store(grants.List.size(), std::memory_order_release);
}

void WriteGrace::End(const restinio::tcp_connection_ctx_base_t* connection) noexcept {
    rwg::Grants& grants = rwg::TheGrants();
    std::lock_guard<std::mutex> lock(grants.Mutex);
    std::erase_if(grants.List, [&](const rwg::Grant& g) { return g.Key == connection; });
    grants.Count.store(grants.List.size(), std::memory_order_release);
}

bool WriteGrace::Holds(const restinio::tcp_connection_ctx_base_t* connection) noexcept {
    rwg::Grants& grants = rwg::TheGrants();
    if (grants.Count.load(std::memory_order_acquire) == 0)
        return false;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(grants.Mutex);
    // Purging comes before the lookup, so a key that still matches belongs to a living connection
    // whose time is not over. An end time equal to now counts as over.
    std::erase_if(grants.List, [&](const rwg::Grant& g) { return g.Until <= now || g.Connection.expired(); });
    grants.Count.store(grants.List.size(), std::memory_order_release);
    return std::any_of(grants.List.begin(), grants.List.end(),
                       [&](const rwg::Grant& g) { return g.Key == connection; });
}

struct TimerManager::timer_guard_t::State {
    State(restinio::asio_ns::io_context& io, Duration period) : Timer(io), Period(period) {}
    std::mutex Mutex;
    restinio::asio_ns::steady_timer Timer;
    const Duration Period;
};

TimerManager::timer_guard_t::timer_guard_t(restinio::asio_ns::io_context& io, Duration period)
    : _state(std::make_shared<State>(io, period)) {}

void TimerManager::timer_guard_t::schedule(restinio::tcp_connection_ctx_weak_handle_t connection) {
    _Arm(_state, std::move(connection));
}

void TimerManager::timer_guard_t::cancel() noexcept {
    try {
        std::lock_guard<std::mutex> lock(_state->Mutex);
        _state->Timer.cancel();
    } catch (...) {
    }
}

void TimerManager::timer_guard_t::_Arm(const std::shared_ptr<State>& state,
                                       restinio::tcp_connection_ctx_weak_handle_t connection) {
    std::lock_guard<std::mutex> lock(state->Mutex);
    // Setting a new expiry cancels a wait still pending, whose handler then returns on its error
    // code; so one wait at most goes on per timer.
    state->Timer.expires_after(state->Period);
    // The state goes with its connection; a wait it still has then ends as cancelled.
    state->Timer.async_wait([weakState = std::weak_ptr<State>(state),
                             connection = std::move(connection)](const restinio::asio_ns::error_code& ec) {
        if (ec)
            return;
        auto self = connection.lock();
        if (!self)
            return;
        // With a period of 1 s and a grant of 5 s, the waits ending after about 1 to 4 s just arm
        // the next one; the first to end after the 5 s falls through to check_timeout.
        if (WriteGrace::Holds(self.get())) {
            if (auto held = weakState.lock())
                _Arm(held, connection);
            return;
        }
        self->check_timeout(self);
    });
}

}  // namespace Web::Restinio
