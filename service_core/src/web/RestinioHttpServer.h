#pragma once

// Puts routers on the network: one HTTP listener per `Settings` entry (plain TCP or TLS), all on
// one I/O context run by a pool of threads, each connection's work serial on its own strand. A
// listener that cannot open (address missing, port taken) is retried every watch interval for
// as long as the server runs. Incoming requests are bounded (target 8 KiB, field name 1 KiB,
// field value 8 KiB, 100 fields, head 64 KiB, body 16 MiB); one over a bound is answered with
// 413, 414 or 431 and a JSON problem body, then its connection closes. Connections are bounded
// too: half the descriptors the process may open, at most 8192 HTTP connections (the last 64
// for peers without one yet, at most 256 per peer address), and a reserve of free descriptors;
// a connection beyond them is closed as soon as it is accepted, so the listener never stalls. A
// request's head must arrive within the head time (10 s), the whole request within 30 s.
//
//     HttpServer<MyRouter> server(10, settings);   // nothing opens yet
//     server.Start();                              // open every listener, pool, watch thread
//     server.Stop(abort_app_in_error_callback_t{});
//
// Construction, Start, Stop and destruction belong to one owner thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/RestinioRouter.h"

class IDebugLog;

namespace Web::Restinio {

struct TlsSettings {
    std::string CertificateChainFile;
    std::string PrivateKeyFile;
    std::string DhParametersFile;
    // A value of Asio's ssl::context::method (18: TLS 1.3 only, 21: any TLS).
    int32_t Method = 21;
    // Answers the private key file's password prompt; never logged.
    std::string PassPhrase;
};

struct ListenerInfo {
    std::wstring Address;
    uint16_t Port = 0;
    bool Tls = false;
};

// The stop error policy of the service: a close that fails is fatal (a level-0 record naming
// the error, then std::abort).
struct abort_app_in_error_callback_t {
    void operator()(std::exception_ptr error) const noexcept;
};

class HttpServerBase {
public:
    struct Listener {
        std::string Address;
        uint16_t Port = 0;
        std::unique_ptr<Router> RequestHandler;
        // The library's messages; empty: dropped.
        std::shared_ptr<IDebugLog> Log;
        std::optional<TlsSettings> Tls;
    };
    using OpenedCallback = std::function<void(const std::wstring& address, uint16_t port, bool tls)>;
    using FailedCallback =
        std::function<void(const std::wstring& address, uint16_t port, bool tls, std::exception_ptr error)>;
    using ErrorCallback = std::function<void(std::exception_ptr)>;

    static constexpr std::chrono::milliseconds kDefaultWatchInterval{30000};
    // From the moment a connection waits for a request to the end of the request's head.
    static constexpr std::chrono::milliseconds kDefaultHeadTime{10000};

    // Throws for pool size 0 ("pool_size can't be 0") and when a TLS file does not load (after
    // one level-0 record per missing file).
    HttpServerBase(size_t poolSize, std::vector<Listener> listeners,
                   std::chrono::milliseconds watchInterval = kDefaultWatchInterval,
                   std::chrono::milliseconds headTime = kDefaultHeadTime);
    virtual ~HttpServerBase();
    HttpServerBase(const HttpServerBase&) = delete;
    HttpServerBase& operator=(const HttpServerBase&) = delete;

    // Opens every listener (asynchronously), starts the pool and the watch thread. Once.
    void Start();
    void StartServer(size_t index);
    // Closes every listener, stops the I/O context and the watch thread; the pool threads are
    // joined by the destructor. Once.
    void Stop(const ErrorCallback& onError);

    const std::vector<ListenerInfo>& Listeners() const;
    // The port a listener is bound to (the given one, or the system's pick for port 0); 0 while
    // it is not open.
    uint16_t BoundPort(size_t index) const;

    // Observers; set before Start.
    void SetOpenedCallback(OpenedCallback callback);
    void SetFailedCallback(FailedCallback callback);

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

// The server for one router type (a Web::Restinio::Router, which it dispatches to).
template <class RouterT>
class HttpServer : public HttpServerBase {
    static_assert(std::is_base_of_v<Router, RouterT>, "the request handler must be a Web::Restinio::Router");

public:
    struct Settings {
        std::string address;
        uint16_t port = 0;
        std::unique_ptr<RouterT> router;
        std::shared_ptr<IDebugLog> log;
        std::optional<TlsSettings> tls;
    };

    // Takes the router and the log out of each entry.
    HttpServer(size_t poolSize, std::vector<Settings>& settings,
               std::chrono::milliseconds watchInterval = kDefaultWatchInterval,
               std::chrono::milliseconds headTime = kDefaultHeadTime)
        : HttpServerBase(poolSize, _Convert(settings), watchInterval, headTime) {}

private:
    static std::vector<Listener> _Convert(std::vector<Settings>& settings) {
        std::vector<Listener> out;
        out.reserve(settings.size());
        for (Settings& s : settings)
            out.push_back(Listener{s.address, s.port, std::move(s.router), std::move(s.log), s.tls});
        return out;
    }
};

}  // namespace Web::Restinio
