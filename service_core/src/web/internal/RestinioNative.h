#pragma once

// The HTTP library itself, for the .cpp files of the web layer that need it (the server, the
// router, the helpers, the WebSocket upgrade). The public headers of `web/` stay free of the
// library and of Asio: they are included by much of the player, and parsing these headers costs
// seconds per translation unit. Never include this from a public header.

// Boost 1.74's Asio uses std::exchange without including <utility>, which C++20 headers no
// longer bring in by accident.
#include <utility>

#ifndef RESTINIO_USE_BOOST_ASIO
#define RESTINIO_USE_BOOST_ASIO
#endif
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif

#include <restinio/all.hpp>
#include <restinio/router/pcre2_regex_engine.hpp>
#include <restinio/tls.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "web/RestinioRequest.h"
#include "web/internal/LimitedStream.h"

class IDebugLog;

namespace Web::Restinio {

using NativeRequestHandle = restinio::request_handle_t;

// The library's request behind a handle; null for an empty handle.
NativeRequestHandle NativeRequest(const RequestHandle& request);
RequestHandle WrapRequest(NativeRequestHandle request);

restinio::http_status_line_t ToNativeStatusLine(const StatusLine& line);
restinio::request_handling_status_t ToNativeStatus(RequestHandlingStatus status);
RequestHandlingStatus FromNativeStatus(restinio::request_handling_status_t status);
restinio::http_method_id_t ToNativeMethod(HttpMethod method);

// The HTTP library's messages in the debug log: warnings and errors at level 0, information at
// 4, traces at 5. An empty log drops them. The message is only built when it will be written.
class Logger {
public:
    explicit Logger(std::shared_ptr<IDebugLog> log) : _log(std::move(log)) {}

    template <class Builder>
    void trace(Builder&& builder) { Log(5, std::forward<Builder>(builder)); }
    template <class Builder>
    void info(Builder&& builder) { Log(4, std::forward<Builder>(builder)); }
    template <class Builder>
    void warn(Builder&& builder) { Log(0, std::forward<Builder>(builder)); }
    template <class Builder>
    void error(Builder&& builder) { Log(0, std::forward<Builder>(builder)); }

    template <class Builder>
    void Log(int32_t level, Builder&& builder) {
        if (!Wants(level))
            return;
        Write(level, std::string(builder()));
    }

private:
    bool Wants(int32_t level) const;
    void Write(int32_t level, const std::string& utf8) const;

    std::shared_ptr<IDebugLog> _log;
};

class Router;

// The request handler of every listener: hands each request to the router it owns.
class RouterHandler {
public:
    explicit RouterHandler(std::unique_ptr<Router> router);
    RouterHandler(RouterHandler&&) noexcept;
    ~RouterHandler();
    restinio::request_handling_status_t operator()(NativeRequestHandle request) const;

private:
    std::unique_ptr<Router> _router;
};

// Decides on every connection the moment it is accepted, and closes it at once when it would
// go beyond a bound. The library only pauses accepting at its own connection bound (new clients
// then wait unanswered in the listen queue), and an accept that fails for want of a descriptor
// ends its accepting for good; so the gate keeps a reserve of descriptors free for the next
// accept and refuses, rather than queues, what is over the bounds. It also holds the time each
// connection has for a request head, which the connection's stream keeps.
//
// Counts HTTP connections, in all and per peer address, from the library's state notices
// (accepted; closed or upgraded to WebSocket). Runs on the I/O threads, under its own mutex.
class ConnectionGate {
public:
    struct Limits {
        // 0: the places follow the descriptors the process may open (its soft RLIMIT_NOFILE
        // when the gate is made): half of them, the other half left to the rest of the
        // service, at most kMaxPlaces.
        size_t MaxConnections = 0;
        // A peer may hold every place but the new peers' share: one client behind 256
        // connections (a proxy, a load test) is served in full, and still cannot take the rest.
        size_t MaxPerPeer = 256;
        // The last of MaxConnections, kept for peers without a connection yet: many slow
        // clients from a few addresses cannot take every place.
        size_t NewPeerShare = 64;
        // Descriptors that must stay free after a connection is taken.
        size_t ReserveDescriptors = 8;
        // From the moment a connection waits for a request (after the accept or the previous
        // reply) to the end of that request's head; the body has the library's read limit.
        std::chrono::milliseconds HeadTime{10000};
    };
    // Idle connections cost memory (see docs/service_core.md): a bound however many descriptors
    // the process has.
    static constexpr size_t kMaxPlaces = 8192;
    // The places of a listener under that many descriptors.
    static size_t PlacesFor(uint64_t descriptors) noexcept;

    explicit ConnectionGate(Limits limits);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // The library's IP-blocker call, right after an accept.
    restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t& info) noexcept;
    // The library's connection state listener.
    void state_changed(const restinio::connection_state::notice_t& notice) noexcept;

    size_t Places() const noexcept { return _places; }
    std::chrono::milliseconds HeadTime() const noexcept { return _limits.HeadTime; }

private:
    bool _DescriptorsLeft() const noexcept;
    void _Refuse(const char* why, const restinio::endpoint_t& peer) noexcept;
    void _Forget(restinio::connection_id_t id) noexcept;

    const Limits _limits;
    const size_t _places;
    int _spare = -1;
    std::mutex _mutex;
    std::map<restinio::connection_id_t, restinio::asio_ns::ip::address> _open;
    std::map<restinio::asio_ns::ip::address, size_t> _perPeer;
    bool _refusing = false;
    size_t _refused = 0;
};

// Holds off the write limit of a WebSocket connection that is being closed: its close frame
// waits behind a frame that the peer has not read, whose write may have begun up to the limit
// earlier, and a peer that reads again within the limit counted from the close shall still get
// the close frame. The connection's own timer checks ask here (see TimerManager); a grant ends
// at its time, when the connection goes, or with End. Any thread; one mutex.
class WriteGrace {
public:
    using Clock = std::chrono::steady_clock;

    static void Grant(const std::shared_ptr<restinio::tcp_connection_ctx_base_t>& connection, Clock::time_point until);
    static void End(const restinio::tcp_connection_ctx_base_t* connection) noexcept;
    // True while a grant for the connection runs.
    static bool Holds(const restinio::tcp_connection_ctx_base_t* connection) noexcept;
};

// The library's Asio timer manager, but a connection's periodic time-out check waits while
// WriteGrace holds for it. The guard's timer is armed from the connection's strand and, while a
// grant holds, from the timer's own handler: a mutex orders the two.
class TimerManager final : public std::enable_shared_from_this<TimerManager> {
public:
    using Duration = std::chrono::steady_clock::duration;

    TimerManager(restinio::asio_ns::io_context& io, Duration period) : _io(io), _period(period) {}

    class timer_guard_t final {
    public:
        timer_guard_t(restinio::asio_ns::io_context& io, Duration period);
        void schedule(restinio::tcp_connection_ctx_weak_handle_t connection);
        void cancel() noexcept;

    private:
        struct State;
        static void _Arm(const std::shared_ptr<State>& state, restinio::tcp_connection_ctx_weak_handle_t connection);
        std::shared_ptr<State> _state;
    };

    timer_guard_t create_timer_guard() const { return timer_guard_t(_io, _period); }
    void start() const noexcept {}
    void stop() const noexcept {}

    struct factory_t final {
        const Duration m_check_period{std::chrono::seconds(1)};
        factory_t() noexcept {}
        explicit factory_t(Duration period) noexcept : m_check_period(period) {}
        std::shared_ptr<TimerManager> create(restinio::asio_ns::io_context& io) const {
            return std::make_shared<TimerManager>(io, m_check_period);
        }
    };

private:
    restinio::asio_ns::io_context& _io;
    const Duration _period;
};

// Both listener kinds: our timers, logger and router, a strand per connection, the request
// bounds read ahead of the parser, and the gate for the connection bounds (in place of the
// library's limiter, which queues instead).
struct PlainTraits : public restinio::traits_t<TimerManager, Logger, RouterHandler, restinio::default_strand_t,
                                               PlainStream> {
    static constexpr bool use_connection_count_limiter = false;
    using ip_blocker_t = ConnectionGate;
    using connection_state_listener_t = ConnectionGate;
};
struct TlsTraits : public restinio::traits_t<TimerManager, Logger, RouterHandler, restinio::default_strand_t,
                                             TlsStream> {
    static constexpr bool use_connection_count_limiter = false;
    using ip_blocker_t = ConnectionGate;
    using connection_state_listener_t = ConnectionGate;
};

// The library's connection factory with its connection numbers taken atomically: a listener
// has several accepts under way (one per I/O thread), and their completions, which make the
// connections, run on any pool thread at once. The library's own counter is a plain integer,
// so two connections could get one number, which the gate and the WebSocket route key by.
template <class Traits>
class ConnectionFactory {
public:
    using stream_socket_t = typename Traits::stream_socket_t;
    using lifetime_monitor_t = typename restinio::connection_count_limit_types<Traits>::lifetime_monitor_t;

    ConnectionFactory(restinio::impl::connection_settings_handle_t<Traits> settings,
                      std::unique_ptr<restinio::socket_options_setter_t> socketOptionsSetter)
        : _settings(std::move(settings)), _socketOptionsSetter(std::move(socketOptionsSetter)) {}

    auto create_new_connection(stream_socket_t socket, restinio::endpoint_t remoteEndpoint,
                               lifetime_monitor_t lifetimeMonitor) {
        {
            restinio::socket_options_t options{socket.lowest_layer()};
            (*_socketOptionsSetter)(options);
        }
        socket.SetHeadTime(_settings->m_connection_state_listener->HeadTime());
        return std::make_shared<restinio::impl::connection_t<Traits>>(
            _nextId.fetch_add(1, std::memory_order_relaxed), std::move(socket), _settings, std::move(remoteEndpoint),
            std::move(lifetimeMonitor));
    }

private:
    std::atomic<restinio::connection_id_t> _nextId{1};
    restinio::impl::connection_settings_handle_t<Traits> _settings;
    std::unique_ptr<restinio::socket_options_setter_t> _socketOptionsSetter;
};

}  // namespace Web::Restinio

namespace restinio::impl {

template <>
class connection_factory_t<Web::Restinio::PlainTraits>
    : public Web::Restinio::ConnectionFactory<Web::Restinio::PlainTraits> {
    using ConnectionFactory::ConnectionFactory;
};
template <>
class connection_factory_t<Web::Restinio::TlsTraits>
    : public Web::Restinio::ConnectionFactory<Web::Restinio::TlsTraits> {
    using ConnectionFactory::ConnectionFactory;
};

}  // namespace restinio::impl
