/*
 * Runs a set of plain and TLS HTTP listeners on one shared I/O context and thread pool, and limits
 * how many connections they hold. Construction prepares each listener with its own connection
 * gate; Start queues the opens, starts the pool and then a watch thread that retries listeners
 * that failed to open. Outcomes arrive on pool threads, which share the set of failed listeners
 * and the stop flag with the watch thread under one mutex. Stop ends the watching and closes the
 * listeners before the pool is stopped. The destructor then joins the threads and destroys pending
 * connections, router connections and listeners in that order.
 */
#include "web/RestinioHttpServer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "web/internal/RestinioNative.h"

namespace Web::Restinio {

namespace restinio_http_server {

namespace asio = restinio::asio_ns;
using Callback = std::function<void()>;
using ErrorCb = std::function<void(std::exception_ptr)>;

// OpenSSL 3's default set of workaround options.
constexpr long kTlsOptions = 0x80000850L;
// Upper end of the range MakeTlsContext accepts before it casts the configured number to the
// library's enumeration.
constexpr int32_t kMaxTlsMethod = static_cast<int32_t>(asio::ssl::context::tls_server);

// Looks the log up anew at each call and drops the text if there is none. Without a level, the
// log's overload without one is used.
void LogProcess(std::wstring&& text, std::optional<int32_t> level) {
    Environment env;
    if (auto log = env->DebugLog()) {
        if (level)
            log->LogRecord(std::move(text), *level);
        else
            log->LogRecord(std::move(text));
    }
}

bool FileMissing(const std::string& path) {
    std::error_code ec;
    // The overload with an error code does not throw; a query that itself fails gives the type
    // none, which counts as missing too.
    const auto type = std::filesystem::status(path, ec).type();
    return type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none;
}

asio::ssl::context MakeTlsContext(const TlsSettings& tls) {
    // Certificate and key may share one file: each missing file is named once.
    const std::string* files[] = {&tls.CertificateChainFile, &tls.PrivateKeyFile, &tls.DhParametersFile};
    // Missing files are only logged here; loading them below is what throws. If chain and key both
    // name a.pem, the second finds its equal at index 0 and is not logged again.
    for (size_t i = 0; i < std::size(files); ++i)
        if (FileMissing(*files[i]) && std::none_of(files, files + i, [&](const std::string* f) { return *f == *files[i]; }))
            LogProcess(wstring_format(L"SSL cert file does not exist: %ls", text::UTF8_UTF16(*files[i]).c_str()), 0);
    // Checked before the cast, since a number outside the enumeration must not reach the library.
    if (tls.Method < 0 || tls.Method > kMaxTlsMethod)
        throw std::invalid_argument("unknown TLS method " + std::to_string(tls.Method));
    asio::ssl::context context(static_cast<asio::ssl::context::method>(tls.Method));
    context.set_options(kTlsOptions);
    // Has to be set before the private key is loaded, because that is when an encrypted key asks
    // for it. The lambda holds its own copy of the pass phrase.
    context.set_password_callback(
        [pass = tls.PassPhrase](std::size_t, asio::ssl::context::password_purpose) { return pass; });
    // These three loads throw when a file cannot be read or used, and the error passes out through
    // the server's constructor.
    context.use_certificate_chain_file(tls.CertificateChainFile);
    context.use_private_key_file(tls.PrivateKeyFile, asio::ssl::context::pem);
    context.use_tmp_dh_file(tls.DhParametersFile);
    return context;
}

// Connections that are still open when the pool stops wait in the I/O context, and the library
// lets each keep a plain pointer to its listener's connection counter. Shutting the context's
// services down destroys those connections while the listeners still exist; the listeners can
// then go, and the context last.
class IoContext : public asio::io_context {
public:
    // Makes the library's protected shutdown() callable at a chosen moment. No thread may be
    // running the context then, and it takes no further work afterwards.
    void DestroyPendingWork() { shutdown(); }
};

// One listener's library server behind a type-free handle.
class IHttpServerInternal {
public:
    // The library's server type depends on its traits, so plain and TLS listeners have no common
    // type of their own; this interface lets them share one vector.
    virtual ~IHttpServerInternal() = default;
    virtual void OpenAsync(Callback onOpened, ErrorCb onFailed) = 0;
    virtual void CloseAsync(Callback onClosed, ErrorCb onFailed) = 0;
    virtual void OpenSync() = 0;
    virtual void CloseSync() = 0;
};

template <class Traits>
class HttpServerInternal final : public restinio::http_server_t<Traits>, public IHttpServerInternal {
public:
    // The context is passed as external: the server uses it but does not own it, so it must
    // outlive the listener.
    HttpServerInternal(asio::io_context& io, restinio::server_settings_t<Traits>&& settings)
        : restinio::http_server_t<Traits>(restinio::external_io_context(io), std::move(settings)) {}

    void OpenAsync(Callback onOpened, ErrorCb onFailed) override {
        this->open_async(std::move(onOpened), std::move(onFailed));
    }
    void CloseAsync(Callback onClosed, ErrorCb onFailed) override {
        this->close_async(std::move(onClosed), std::move(onFailed));
    }
    void OpenSync() override { this->open_sync(); }
    void CloseSync() override { this->close_sync(); }
};

// Moves the request handler and the log out of `entry`; address and port remain readable.
// `boundPort` is kept by reference in the bind hook and must outlive the listener.
template <class Traits>
std::unique_ptr<IHttpServerInternal> MakeListener(asio::io_context& io, HttpServerBase::Listener& entry,
                                                  std::atomic<uint16_t>& boundPort,
                                                  std::optional<asio::ssl::context> tls, size_t threads,
                                                  std::chrono::milliseconds headTime) {
    restinio::server_settings_t<Traits> settings;
    const size_t accepts = std::min<size_t>(threads, 1024);  // the library's bound
    // The accepts under way may all complete in one pass before the gate sees the first of them.
    ConnectionGate::Limits limits;
    // Accepts that complete together are not yet counted by the gate, so the descriptor reserve
    // grows by their number: with 8 threads it is 8 larger.
    limits.ReserveDescriptors += accepts;
    limits.HeadTime = headTime;
    // The same object is installed below both as the blocker that decides and as the listener that
    // counts, so its decisions rest on its own counts.
    auto gate = std::make_shared<ConnectionGate>(limits);
    const RequestBounds bounds;
    settings.port(entry.Port)
        .address(entry.Address)
        .protocol(restinio::asio_ns::ip::tcp::v4())
        .request_handler(std::make_unique<RouterHandler>(std::move(entry.RequestHandler)))
        .logger(std::move(entry.Log))
        // A whole request, from the end of the previous reply (or the accept) to its last body
        // byte, of which the head has the gate's head time: an idle kept-alive connection or a
        // client sending slowly lets its place go.
        .read_next_http_message_timelimit(std::chrono::seconds(30))
        .write_http_response_timelimit(std::chrono::seconds(5))
        .handle_request_timeout(std::chrono::seconds(10))
        .buffer_size(4096)
        .max_pipelined_requests(1)
        // A client that opens many connections at once has them accepted within a few passes of
        // the I/O threads: one accept at a time waited, for each connection, behind a whole pass
        // over those already served.
        .concurrent_accepts_count(accepts)
        // The stream answers a request over its bounds before the parser sees it; the parser's
        // limits, a little above, only back that up.
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                      .max_url_size(bounds.MaxTarget + 1024)
                                      .max_field_name_size(bounds.MaxFieldName + 1024)
                                      .max_field_value_size(bounds.MaxFieldValue + 1024)
                                      .max_field_count(bounds.MaxFieldCount + 10)
                                      .max_body_size(bounds.MaxBody + 1024 * 1024))
        .ip_blocker(gate)
        .connection_state_listener(gate)
        .acceptor_post_bind_hook([&boundPort](asio::ip::tcp::acceptor& acceptor) {
            // Runs once the acceptor is bound, so a configured port of 0 is replaced by the one
            // the system picked.
            boundPort = acceptor.local_endpoint().port();
        });
    // Only the TLS settings have this member, so the branch must be dropped at compile time for
    // plain listeners; `tls` must hold a context when it is taken.
    if constexpr (std::is_same_v<Traits, TlsTraits>)
        settings.tls_context(std::move(*tls));
    return std::make_unique<HttpServerInternal<Traits>>(io, std::move(settings));
}

}  // namespace restinio_http_server

// Half the descriptors go to connections, up to kMaxPlaces: a limit of 1024 gives 512 places if
// the cap allows it. The other half stays for the rest of the process.
size_t ConnectionGate::PlacesFor(uint64_t descriptors) noexcept {
    return static_cast<size_t>(std::min<uint64_t>(descriptors / 2, kMaxPlaces));
}

namespace restinio_http_server {

// An explicit MaxConnections wins over the derived number. Otherwise the soft descriptor limit
// decides, and an unlimited or unreadable one gives kMaxPlaces.
size_t PlacesOf(const ConnectionGate::Limits& limits) {
    if (limits.MaxConnections > 0)
        return limits.MaxConnections;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return ConnectionGate::kMaxPlaces;
    return ConnectionGate::PlacesFor(descriptors.rlim_cur);
}

}  // namespace restinio_http_server

// The number of places is worked out once here; a later change of the process limit does not alter
// it.
ConnectionGate::ConnectionGate(Limits limits) : _limits(limits), _places(restinio_http_server::PlacesOf(limits)) {
    // Held open only to be duplicated by _DescriptorsLeft. If it cannot be opened it is negative,
    // and the descriptor check then lets connections through.
    _spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ConnectionGate::~ConnectionGate() {
    if (_spare >= 0)
        ::close(_spare);
}

// Finds out by trying: it duplicates the spare descriptor up to the reserve, 64 at most, and
// closes the copies again. This also notices descriptors used elsewhere in the process, which
// connection counts cannot show.
bool ConnectionGate::_DescriptorsLeft() const noexcept {
    if (_spare < 0)
        return true;
    int probes[64];
    const size_t wanted = std::min<size_t>(_limits.ReserveDescriptors, std::size(probes));
    size_t made = 0;
    while (made < wanted && (probes[made] = ::fcntl(_spare, F_DUPFD_CLOEXEC, 0)) >= 0)
        ++made;
    // Only the first `made` entries hold descriptors; the entry of a failed attempt is left out.
    for (size_t i = 0; i < made; ++i)
        ::close(probes[i]);
    return made == wanted;
}

// Decides on a connection that has been accepted but is not yet in _open; state_changed adds it
// later. The reasons are tried from the general to the peer's own, and the first that applies is
// logged.
restinio::ip_blocker::inspection_result_t ConnectionGate::inspect(
    const restinio::ip_blocker::incoming_info_t& info) noexcept {
    const restinio::endpoint_t peer = info.remote_endpoint();
    const char* why = nullptr;
    // Done before the mutex is taken, so the system calls do not hold up the other threads.
    if (!_DescriptorsLeft()) {
        why = "no descriptors left";
    } else {
        std::lock_guard<std::mutex> lock(_mutex);
        // An entry in _perPeer means the peer already has a connection open, since _Forget removes
        // entries that reach zero. Such a peer must leave NewPeerShare places free: with 512
        // places and a share of 64 it is refused from 448 open connections on, while a new peer is
        // still let in up to 512.
        if (_open.size() >= _places)
            why = "connection bound reached";
        else if (auto it = _perPeer.find(peer.address()); it != _perPeer.end()) {
            if (it->second >= _limits.MaxPerPeer)
                why = "connection bound of the peer reached";
            else if (_open.size() + _limits.NewPeerShare >= _places)
                why = "the rest is kept for new peers";
        }
    }
    if (why) {
        _Refuse(why, peer);
        return restinio::ip_blocker::inspection_result_t::deny;
    }
    // The first admission after a run of refusals takes the count and resets it under the lock, so
    // the run is reported once; the logging happens after the lock is released.
    size_t refused = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_refusing)
            refused = std::exchange(_refused, 0);
        _refusing = false;
    }
    if (refused > 0)
        restinio_http_server::LogProcess(
            L"HttpServer. Accepting connections again, " + std::to_wstring(refused) + L" refused", 0);
    return restinio::ip_blocker::inspection_result_t::allow;
}

// Logs only the first refusal of a run and counts the rest, so a flood of connections does not
// become a flood of records. inspect ends the run at its next admission.
void ConnectionGate::_Refuse(const char* why, const restinio::endpoint_t& peer) noexcept {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_refused;
        first = !std::exchange(_refusing, true);
    }
    if (!first)
        return;
    // Building the text can throw, and an exception leaving a noexcept function would end the
    // process; the record is given up instead.
    try {
        restinio_http_server::LogProcess(L"HttpServer. Refusing new connections (" + text::UTF8_UTF16(why) +
                                             L"), first from " + text::UTF8_UTF16(peer.address().to_string()),
                                         0);
    } catch (...) {
    }
}

// An id that is not recorded is ignored, so a repeated notice for one connection does not lower
// the counts twice.
void ConnectionGate::_Forget(restinio::connection_id_t id) noexcept {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _open.find(id);
    if (it == _open.end())
        return;
    // Uses the address stored with the connection, so the peer's count goes down before the entry
    // in _open is erased.
    auto peer = _perPeer.find(it->second);
    if (peer != _perPeer.end() && --peer->second == 0)
        _perPeer.erase(peer);
    _open.erase(it);
}

// Keeps the two tables in step: an accepted connection enters both, and another notice removes it
// from both.
void ConnectionGate::state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    const auto cause = notice.cause();
    if (restinio::holds_alternative<restinio::connection_state::accepted_t>(cause)) {
        try {
            std::lock_guard<std::mutex> lock(_mutex);
            const auto address = notice.remote_endpoint().address();
            // The peer's count rises only if the id was new, so it stays equal to the number of
            // that peer's entries in _open.
            if (_open.emplace(notice.connection_id(), address).second)
                ++_perPeer[address];
        } catch (...) {
        }
    } else {
        // Closed, or upgraded to WebSocket: no longer an HTTP connection of the bounds (the
        // descriptor reserve still covers it).
        _Forget(notice.connection_id());
    }
}

// The destructor passes this to Stop. It takes the message out of the exception by rethrowing it,
// logs it and ends the process, so destruction does not go on with a listener whose closing
// failed.
void abort_app_in_error_callback_t::operator()(std::exception_ptr error) const noexcept {
    std::string what = "unknown error";
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    restinio_http_server::LogProcess(L"HttpServer. Closing a listener failed, aborting: " + text::UTF8_UTF16(what), 0);
    std::abort();
}

class HttpServerBase::Impl {
public:
    using ListenerPtr = std::unique_ptr<restinio_http_server::IHttpServerInternal>;

    Impl(size_t poolSize, std::chrono::milliseconds watchInterval)
        : pool(poolSize, io), ports(std::make_unique<std::atomic<uint16_t>[]>(0)), interval(watchInterval) {}

    // Only queues the opening; the result comes through _Opened or _Failed on a pool thread.
    // Queued before the pool runs, it waits until the pool starts.
    void Open(size_t index) {
        listeners[index]->OpenAsync([this, index] { _Opened(index); },
                                    [this, index](std::exception_ptr error) { _Failed(index, error); });
    }

    // Body of the watch thread: once per interval it queues a new opening for each listener that
    // failed since the last round.
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            const auto deadline = std::chrono::steady_clock::now() + interval;
            // The predicate tests only `stop`, so the wake-up from _Failed does not cut the
            // interval short. With 5 s, a listener failing 2 s into the round is retried 3 s
            // later.
            if (wake.wait_until(lock, deadline, [this] { return stop; }))
                return;
            // Posting runs none of the handlers here, so the lock may stay held.
            for (size_t index : failed)
                Open(index);
            // _Failed needs the same mutex, so an opening that fails again is entered after this
            // clear and is kept for the next round.
            failed.clear();
        }
    }

    // Declared first and so destroyed last, as the listeners and the pool refer to it.
    restinio_http_server::IoContext io;
    std::vector<ListenerPtr> listeners;
    std::vector<Router*> routers;  // owned by the listeners
    std::vector<ListenerInfo> infos;
    restinio::impl::ioctx_on_thread_pool_t<restinio::impl::external_io_context_for_thread_pool_t> pool;
    // A plain array because atomics cannot be moved, and the bind hooks hold references to its
    // elements; it must not be replaced once listeners exist.
    std::unique_ptr<std::atomic<uint16_t>[]> ports;
    OpenedCallback opened;
    FailedCallback failedCallback;
    std::chrono::milliseconds interval;
    std::thread watch;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`, as is `failed`.
    bool stop = false;
    std::set<size_t> failed;

private:
    // The callback gets the configured port, the log record the one really bound; they differ when
    // the configured port is 0.
    void _Opened(size_t index) {
        const ListenerInfo& info = infos[index];
        if (opened)
            opened(info.Address, info.Port, info.Tls);
        restinio_http_server::LogProcess(wstring_format(L"RestListener opened at %ls://%ls:%d",
                                                        info.Tls ? L"https" : L"http", info.Address.c_str(),
                                                        static_cast<int>(ports[index].load())),
                                         std::nullopt);
    }

    void _Failed(size_t index, std::exception_ptr error) {
        {
            // Held for the insertion only, so the failure callback below runs without the lock.
            std::lock_guard<std::mutex> lock(mutex);
            failed.insert(index);
        }
        wake.notify_one();
        const ListenerInfo& info = infos[index];
        if (failedCallback)
            failedCallback(info.Address, info.Port, info.Tls, error);
    }
};

HttpServerBase::HttpServerBase(size_t poolSize, std::vector<Listener> listeners,
                               std::chrono::milliseconds watchInterval, std::chrono::milliseconds headTime) {
    if (poolSize == 0)
        throw restinio::exception_t("pool_size can't be 0");
    _impl = std::make_unique<Impl>(poolSize, watchInterval);
    // Has to be in place before the loop, because MakeListener takes a reference to each
    // listener's slot.
    _impl->ports = std::make_unique<std::atomic<uint16_t>[]>(listeners.size());
    for (size_t i = 0; i < listeners.size(); ++i) {
        Listener& entry = listeners[i];
        const bool tls = entry.Tls.has_value();
        // The pointer is taken before MakeListener moves the handler away; the router itself stays
        // at the same address. The destructor needs it to release connections.
        if (entry.RequestHandler)
            _impl->routers.push_back(entry.RequestHandler.get());
        if (tls)
            _impl->listeners.push_back(restinio_http_server::MakeListener<TlsTraits>(
                _impl->io, entry, _impl->ports[i], restinio_http_server::MakeTlsContext(*entry.Tls),
                poolSize, headTime));
        else
            _impl->listeners.push_back(restinio_http_server::MakeListener<PlainTraits>(
                _impl->io, entry, _impl->ports[i], std::nullopt, poolSize, headTime));
        _impl->infos.push_back(ListenerInfo{text::UTF8_UTF16(entry.Address), entry.Port, tls});
    }
}

HttpServerBase::~HttpServerBase() {
    // The flag is copied under the lock and the lock released, since Stop takes the same mutex.
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        stopped = _impl->stop;
    }
    if (_impl->pool.started() && !stopped)
        Stop(abort_app_in_error_callback_t{});
    if (_impl->watch.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_impl->mutex);
            _impl->stop = true;
        }
        _impl->wake.notify_one();
        _impl->watch.join();
    }
    if (_impl->pool.started()) {
        // Stop tells the pool to stop but does not join its threads. Waiting here ensures that no
        // handler is still running when the pending work is destroyed.
        _impl->pool.stop();
        _impl->pool.wait();
    }
    _impl->io.DestroyPendingWork();
    // Nothing runs on the I/O context any more. A router that keeps connections (WebSocket
    // handles) lets them go; they keep the listener's settings, and the router in them, alive.
    for (Router* router : _impl->routers)
        router->ReleaseConnections();
    _impl->infos.clear();
    // The listeners go while the I/O context still exists; the context follows with _impl.
    _impl->listeners.clear();
}

// The opens are queued first and begin to run when the pool starts. A listener that cannot bind
// makes no error here: it is reported to the failure callback and retried by the watch thread.
void HttpServerBase::Start() {
    for (size_t i = 0; i < _impl->listeners.size(); ++i)
        StartServer(i);
    _impl->pool.start();
    _impl->watch = std::thread([this] { _impl->Watch(); });
}

// The index must be one of an existing listener; it is not checked.
void HttpServerBase::StartServer(size_t index) { _impl->Open(index); }

// The stop flag is set first so that the watch thread queues no new opening behind the closes. The
// call blocks until the closes have reported, so on a pool thread it would hold up one of the
// threads that carry them out.
void HttpServerBase::Stop(const ErrorCallback& onError) {
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->stop = true;
    }
    _impl->wake.notify_one();
    if (_impl->pool.started()) {
        std::vector<std::future<void>> closed;
        for (Impl::ListenerPtr& listener : _impl->listeners) {
            // Shared because both callbacks need the promise and std::function requires copyable
            // targets. All closes are queued before the first wait, so they can proceed side by
            // side.
            auto promise = std::make_shared<std::promise<void>>();
            closed.push_back(promise->get_future());
            listener->CloseAsync([promise] { promise->set_value(); },
                                 [promise, onError](std::exception_ptr error) {
                                     // Set before onError is called, so that an onError that
                                     // throws cannot leave Stop waiting.
                                     promise->set_value();
                                     if (onError)
                                         onError(error);
                                 });
        }
        for (std::future<void>& f : closed)
            f.wait();
        // Only now, after the closes have completed; a pool stopped earlier would leave their
        // futures waiting.
        _impl->pool.stop();
    } else {
        // Nothing runs the I/O context: a posted close would never complete.
        for (Impl::ListenerPtr& listener : _impl->listeners) {
            // Caught for each listener separately, so one failure does not keep the others from
            // being closed.
            try {
                listener->CloseSync();
            } catch (...) {
                if (onError)
                    onError(std::current_exception());
            }
        }
    }
    // Joined without holding the mutex, which the watch thread needs in order to see the flag and
    // return. Before Start there is no thread to join.
    if (_impl->watch.joinable())
        _impl->watch.join();
}

// Holds the configured ports, in the order the listeners were given; BoundPort takes the same
// index.
const std::vector<ListenerInfo>& HttpServerBase::Listeners() const { return _impl->infos; }

// 0 until the listener's acceptor has been bound.
uint16_t HttpServerBase::BoundPort(size_t index) const { return _impl->ports[index].load(); }

// Assigned without a lock while pool threads may read it, so it belongs before Start.
void HttpServerBase::SetOpenedCallback(OpenedCallback callback) { _impl->opened = std::move(callback); }

// Also to be set before Start. The callback runs again for each retry that fails, not only for the
// first failure.
void HttpServerBase::SetFailedCallback(FailedCallback callback) { _impl->failedCallback = std::move(callback); }

}  // namespace Web::Restinio
