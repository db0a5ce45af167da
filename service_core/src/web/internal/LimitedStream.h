#pragma once

// The stream socket of every listener: the library's socket (plain TCP or TLS) with the
// request bounds of RequestLimits.h read ahead of the parser. Included by RestinioNative.h
// after the library.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "web/internal/RequestLimits.h"

namespace Web::Restinio {

template <class Inner>
class LimitedStream {
public:
    using executor_type = typename Inner::executor_type;

    // A refused request's reply must be written within this, and the rest of what the client
    // sends is read and dropped for at most this long and this much, so that a client still
    // sending is not reset before it has read the reply.
    static constexpr std::chrono::seconds kRefusalTime{2};
    static constexpr size_t kDrainBytes = 1 << 20;

    template <class... Args>
    explicit LimitedStream(Args&&... args) : _inner(std::forward<Args>(args)...) {}
    LimitedStream(LimitedStream&&) = default;
    LimitedStream& operator=(LimitedStream&&) = default;

    Inner& inner() noexcept { return _inner; }
    void swap(LimitedStream& other) noexcept {
        std::swap(_inner, other._inner);
        std::swap(_limits, other._limits);
        std::swap(_headTime, other._headTime);
    }

    // From the moment the connection waits for a request (its first read while no request is
    // under way) to the end of the request's head; a zero time sets no limit. The connection is
    // then ended as by a read error.
    void SetHeadTime(std::chrono::steady_clock::duration time) noexcept { _headTime = time; }

    auto& lowest_layer() { return _inner.lowest_layer(); }
    const auto& lowest_layer() const { return _inner.lowest_layer(); }
    auto get_executor() { return _inner.get_executor(); }
    auto remote_endpoint() const { return _inner.lowest_layer().remote_endpoint(); }
    bool is_open() const { return _inner.lowest_layer().is_open(); }
    template <class... Args>
    void cancel(Args&&... args) {
        _inner.lowest_layer().cancel(std::forward<Args>(args)...);
    }
    template <class... Args>
    void shutdown(Args&&... args) {
        _inner.lowest_layer().shutdown(std::forward<Args>(args)...);
    }
    template <class... Args>
    void close(Args&&... args) {
        _inner.lowest_layer().close(std::forward<Args>(args)...);
    }
    // A reply given within the library's request handler makes the library wait for the next
    // request twice: once as the handler returns, and again once the reply is written, which
    // starts that request's parser afresh. A read that completes between the two would be parsed
    // and then lost with the parser; so a read completing while a write is under way is handed on
    // only after the write's completion.
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        namespace asio = restinio::asio_ns;
        Limits& limits = _Made();
        ++limits.writing;
        auto executor = asio::get_associated_executor(handler, _inner.get_executor());
        _inner.async_write_some(
            buffers, asio::bind_executor(executor, [this, handler = std::forward<Handler>(handler)](
                                                       const asio::error_code& ec, size_t length) mutable {
                // The handler holds the connection, and with it this stream, until it is gone.
                --_limits->writing;
                std::move(handler)(ec, length);
                if (_limits->writing == 0 && _limits->heldRead) {
                    const std::unique_ptr<HeldRead> held = std::move(_limits->heldRead);
                    held->Run();
                }
            }));
    }

    // Reads into the first buffer only and lets the parser see what passed the bounds. The
    // connection owning this stream neither moves it nor starts a second read while a read is
    // under way, so the completion may refer to it.
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        namespace asio = restinio::asio_ns;
        const asio::mutable_buffer buffer = *asio::buffer_sequence_begin(buffers);
        _Made();
        if (_limits->scanner.PassingThrough()) {
            _inner.async_read_some(buffer, std::forward<Handler>(handler));
            return;
        }
        if (_limits->scanner.Refused() != RequestStreamScanner::Refusal::None) {
            _Answer(buffer, std::forward<Handler>(handler));
            return;
        }
        auto executor = asio::get_associated_executor(handler, _inner.get_executor());
        if (_limits->headLate) {
            // The time ran out between two reads.
            asio::post(executor, [handler = std::forward<Handler>(handler)]() mutable {
                std::move(handler)(asio::error_code(asio::error::timed_out), 0);
            });
            return;
        }
        _WatchHead(executor);
        _inner.async_read_some(
            buffer, asio::bind_executor(executor, [this, buffer, handler = std::forward<Handler>(handler)](
                                                      const asio::error_code& ec, size_t length) mutable {
                if (_limits->writing > 0) {
                    _limits->heldRead = _Hold(
                        [this, buffer, ec, length, handler = std::move(handler)]() mutable {
                            // A connection closed by the write's completion has its read end
                            // as cancelled, as it would have without the wait.
                            if (!ec && !is_open())
                                std::move(handler)(asio::error_code(asio::error::operation_aborted), 0);
                            else
                                _Read(buffer, ec, length, std::move(handler));
                        });
                    return;
                }
                _Read(buffer, ec, length, std::move(handler));
            }));
    }

private:
    template <class Handler>
    void _Read(restinio::asio_ns::mutable_buffer buffer, const restinio::asio_ns::error_code& ec, size_t length,
               Handler&& handler) {
        namespace asio = restinio::asio_ns;
        if (_limits->headLate) {
            std::move(handler)(asio::error_code(asio::error::timed_out), 0);
            return;
        }
        if (ec || length == 0) {
            std::move(handler)(ec, length);
            return;
        }
        const size_t passed = _limits->scanner.Scan(static_cast<const char*>(buffer.data()), length);
        // The head is in (or a body goes on, or the stream is another protocol's): the
        // next head's time starts when the connection waits for it.
        if (_limits->headWatched &&
            (!_limits->scanner.AwaitingHead() || _limits->scanner.Heads() != _limits->headsAtWatch)) {
            _limits->headWatched = false;
            _limits->headTimer->cancel();
        }
        if (passed > 0 || _limits->scanner.Refused() == RequestStreamScanner::Refusal::None)
            // Requests before the refused one go on; the answer comes at the next read.
            std::move(handler)(ec, passed);
        else
            _Answer(buffer, std::move(handler));
    }

    // The TCP socket itself, under TLS too: what is dropped need not be decrypted.
    restinio::asio_ns::ip::tcp::socket& _Tcp() {
        if constexpr (std::is_same_v<Inner, restinio::asio_ns::ip::tcp::socket>)
            return _inner;
        else
            return _inner.asio_ssl_stream().next_layer();
    }

    struct HeldRead {
        virtual ~HeldRead() = default;
        virtual void Run() = 0;
    };
    template <class F>
    struct HeldReadOf final : HeldRead {
        explicit HeldReadOf(F&& f) : run(std::move(f)) {}
        void Run() override { run(); }
        F run;
    };
    template <class F>
    static std::unique_ptr<HeldRead> _Hold(F&& f) {
        return std::make_unique<HeldReadOf<std::decay_t<F>>>(std::forward<F>(f));
    }

    struct Limits {
        RequestStreamScanner scanner;
        // Writes under way, and the read completed meanwhile, waiting for them.
        size_t writing = 0;
        std::unique_ptr<HeldRead> heldRead;
        // The head time: its timer, whether it runs and for which head, whether it ran out.
        std::unique_ptr<restinio::asio_ns::steady_timer> headTimer;
        bool headWatched = false;
        uint64_t headsAtWatch = 0;
        uint64_t watch = 0;
        bool headLate = false;
        std::string reply;
        std::unique_ptr<restinio::asio_ns::steady_timer> timer;
        std::remove_reference_t<decltype(std::declval<Inner&>().lowest_layer())>* lowest = nullptr;
        size_t drained = 0;
        bool timedOut = false;
        bool finished = false;
    };

    Limits& _Made() {
        if (!_limits)
            _limits = std::make_shared<Limits>();
        return *_limits;
    }

    // Starts the head's time at a read while a head is awaited, unless it runs already.
    template <class Executor>
    void _WatchHead(const Executor& executor) {
        namespace asio = restinio::asio_ns;
        Limits& limits = *_limits;
        if (_headTime.count() <= 0 || limits.headWatched || !limits.scanner.AwaitingHead())
            return;
        if (!limits.headTimer)
            limits.headTimer = std::make_unique<asio::steady_timer>(executor);
        limits.headWatched = true;
        limits.headsAtWatch = limits.scanner.Heads();
        const uint64_t watch = ++limits.watch;
        limits.lowest = &_inner.lowest_layer();
        limits.headTimer->expires_after(_headTime);
        // Held weakly, like the refusal's timer: the connection may be gone when it ends.
        limits.headTimer->async_wait(asio::bind_executor(
            executor, [weak = std::weak_ptr<Limits>(_limits), watch](const asio::error_code& ec) {
                const std::shared_ptr<Limits> alive = weak.lock();
                if (ec || !alive || !alive->headWatched || alive->watch != watch)
                    return;
                alive->headLate = true;
                asio::error_code ignored;
                alive->lowest->cancel(ignored);
            }));
    }

    // Writes the refusal, ends the sending side, drops what still comes, then ends the
    // library's read with an error, which makes it close the connection.
    template <class Handler>
    void _Answer(restinio::asio_ns::mutable_buffer buffer, Handler&& handler) {
        namespace asio = restinio::asio_ns;
        Limits& limits = *_limits;
        const RequestStreamScanner& scanner = limits.scanner;
        limits.reply =
            RequestStreamScanner::ReplyText(scanner.Refused(), scanner.Bounds(), scanner.DeclaredLength());
        if (limits.headWatched) {
            limits.headWatched = false;
            limits.headTimer->cancel();
        }
        auto executor = asio::get_associated_executor(handler, _inner.get_executor());
        limits.lowest = &_inner.lowest_layer();
        limits.timer = std::make_unique<asio::steady_timer>(executor);
        limits.timer->expires_after(kRefusalTime);
        // The timer's end may already be queued when the answer is through and the connection
        // gone: it holds the limits only weakly.
        limits.timer->async_wait(asio::bind_executor(
            executor, [weak = std::weak_ptr<Limits>(_limits)](const asio::error_code& ec) {
                const std::shared_ptr<Limits> alive = weak.lock();
                if (ec || !alive || alive->finished)
                    return;
                alive->timedOut = true;
                asio::error_code ignored;
                alive->lowest->cancel(ignored);
            }));
        asio::async_write(
            _inner, asio::buffer(limits.reply),
            asio::bind_executor(executor, [this, buffer, handler = std::forward<Handler>(handler)](
                                              const asio::error_code& ec, size_t) mutable {
                if (ec) {
                    _Finish(ec, std::move(handler));
                    return;
                }
                asio::error_code ignored;
                _inner.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                _Drain(buffer, std::move(handler));
            }));
    }

    template <class Handler>
    void _Drain(restinio::asio_ns::mutable_buffer buffer, Handler&& handler) {
        namespace asio = restinio::asio_ns;
        auto executor = asio::get_associated_executor(handler, _inner.get_executor());
        _Tcp().async_read_some(
            buffer, asio::bind_executor(executor, [this, buffer, handler = std::forward<Handler>(handler)](
                                                      const asio::error_code& ec, size_t length) mutable {
                _limits->drained += length;
                if (!ec && _limits->drained < kDrainBytes)
                    _Drain(buffer, std::move(handler));
                else
                    _Finish(ec, std::move(handler));
            }));
    }

    template <class Handler>
    void _Finish(const restinio::asio_ns::error_code& ec, Handler&& handler) {
        namespace asio = restinio::asio_ns;
        const bool ours =
            !ec || ec == asio::error::eof || _limits->timedOut || _limits->drained >= kDrainBytes;
        _limits->finished = true;
        _limits->timer->cancel();
        // Anything but a cancel by the library itself must end in its closing the connection.
        std::forward<Handler>(handler)(ours ? asio::error_code(asio::error::message_size) : ec, 0);
    }

    Inner _inner;
    std::shared_ptr<Limits> _limits;
    std::chrono::steady_clock::duration _headTime{};
};

// The library's connection set-up for the stream kind underneath (the TLS handshake or
// nothing), found by argument-dependent lookup.
template <class Inner, class Connection, class StartRead, class Failed>
void prepare_connection_and_start_read(LimitedStream<Inner>& socket, Connection& connection,
                                       StartRead startRead, Failed failed) {
    using restinio::prepare_connection_and_start_read;
    using restinio::impl::prepare_connection_and_start_read;
    prepare_connection_and_start_read(socket.inner(), connection, std::move(startRead), std::move(failed));
}

template <class Inner>
restinio::tls_socket_t* make_tls_socket_pointer_for_state_listener(LimitedStream<Inner>& socket) noexcept {
    using restinio::impl::make_tls_socket_pointer_for_state_listener;
    return make_tls_socket_pointer_for_state_listener(socket.inner());
}

using PlainStream = LimitedStream<restinio::asio_ns::ip::tcp::socket>;
using TlsStream = LimitedStream<restinio::tls_socket_t>;

}  // namespace Web::Restinio

namespace restinio {

// The TLS context setting of a TLS listener, for the limited TLS stream.
template <typename Settings>
class socket_type_dependent_settings_t<Settings, Web::Restinio::TlsStream>
    : public socket_type_dependent_settings_t<Settings, tls_socket_t> {
protected:
    ~socket_type_dependent_settings_t() = default;

public:
    socket_type_dependent_settings_t() = default;
    socket_type_dependent_settings_t(socket_type_dependent_settings_t&&) = default;
};

namespace impl {

// The accepting sockets of a TLS listener, each over the listener's TLS context.
template <>
class socket_supplier_t<Web::Restinio::TlsStream> {
protected:
    template <typename Settings>
    socket_supplier_t(Settings& settings, asio_ns::io_context& io)
        : _context{settings.giveaway_tls_context()}, _io{io} {
        _sockets.reserve(settings.concurrent_accepts_count());
        while (_sockets.size() < settings.concurrent_accepts_count())
            _sockets.emplace_back(_io, _context);
    }
    virtual ~socket_supplier_t() = default;

    Web::Restinio::TlsStream& socket(std::size_t index) { return _sockets.at(index); }
    Web::Restinio::TlsStream move_socket(std::size_t index) {
        Web::Restinio::TlsStream fresh{_io, _context};
        fresh.swap(_sockets.at(index));
        return fresh;
    }
    auto concurrent_accept_sockets_count() const { return _sockets.size(); }

private:
    std::shared_ptr<asio_ns::ssl::context> _context;
    asio_ns::io_context& _io;
    std::vector<Web::Restinio::TlsStream> _sockets;
};

}  // namespace impl

}  // namespace restinio
