/*
 * Admits requests by token and session, serves login, refresh and logout, and upgrades WebSocket
 * connections. The pre-route check lets public patterns pass and sends the rest through _Admit,
 * which gets a session verdict from a short-lived cache or from the store and then looks at
 * rights. Session changes run one after another on the identity thread, while other successful
 * changes may wait in PendingReplies for the storage's outcome. The verdicts, the login failures
 * and the store pointer each have their own mutex. ReleaseConnections must run while the server's
 * I/O context still exists.
 */
#include "web/RestinoRouterBase.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"
#include "web/RestinioHelpers.h"
#include "web/RestinioWebSocketRoute.h"
#include "web/ServiceException.h"
#include "web/internal/RestinioNative.h"

#include <restinio/utils/base64.hpp>
#include <restinio/utils/sha1.hpp>
#include <restinio/websocket/websocket.hpp>

namespace Core {

namespace restino_router_base {

using MelvarDbServiceCommon::JwtAccessToken;
using MelvarDbServiceCommon::RightsType;
using Web::Restinio::ServiceException;

// How long a verdict is reused without asking the store. A session ended through _ForgetSession
// loses its verdicts at once; a change made in the store by another way, such as a disabled user,
// shows after 5 s at the latest.
constexpr auto kSessionCheckLife = std::chrono::seconds(5);
constexpr size_t kSessionCacheLimit = 4096;
// Longer header pairs are checked every time rather than kept.
constexpr size_t kVerdictKeyLimit = 8192;
// The size from which _LoginFailed first sweeps out entries that block nobody at that moment.
constexpr size_t kLoginFailureLimit = 4096;
constexpr size_t kLoginNameKeyBytes = 256;
// Five minutes, the ceiling of the doubling in _LoginFailed.
constexpr int64_t kLongestBackOffMs = 300000;
constexpr int kMaxSessionsKept = 4;
constexpr std::string_view kCorsMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kCorsHeaders = "Authorization, Content-Type, Content-Range";

// Ends the handling by an exception, so nothing after a call runs and callers need no return
// behind it.
[[noreturn]] void Refuse(const char* title, int32_t status) { throw Web::Restinio::ServiceException(title, status, ""); }

// Holds route patterns, not received paths, and says nothing of the method:
// "/proxyApi/services/active" is open for GET and PUT alike. The identity routes and "/notify" are
// listed because their handlers do their own checks; "/notify" may carry its token in the protocol
// offer, which the pre-route check does not read. The transparent comparator allows a lookup by
// string_view without a copy.
const std::set<std::string, std::less<>>& PublicPaths() {
    static const std::set<std::string, std::less<>> paths{
        "/api/version",         "/api/server/self_status",     "/api/server/time",
        "/api/identity/login",  "/api/identity/refresh_token", "/api/identity/logout",
        "/proxyApi/sessions",   "/proxyApi/services",          "/proxyApi/services/active",
        "/notify"};
    return paths;
}

// Goes through UTF-8 because the encoder works on bytes; Base64Decode reverses the same two steps,
// so both must keep the same encoding.
std::wstring Base64Encode(const std::wstring& text) {
    const std::string utf8 = text::UTF16_UTF8(text);
    return text::UTF8_UTF16(restinio::utils::base64::encode(restinio::string_view_t(utf8.data(), utf8.size())));
}

// Text that is no Base64 reads as nothing, so the token does not read.
std::wstring Base64Decode(const std::wstring& text) {
    try {
        const std::string utf8 = text::UTF16_UTF8(text);
        return text::UTF8_UTF16(restinio::utils::base64::decode(restinio::string_view_t(utf8.data(), utf8.size())));
    } catch (const std::exception&) {
        return std::wstring();
    }
}

// Tokens are read without their own expiry test: the callers tell an expired token from a
// forged one, and the refresh route renews an expired access token.
int64_t NeverExpired() { return std::numeric_limits<int64_t>::min(); }

int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// Blank text gives -1, which stands for "not given". Text that does not start with a number makes
// std::stoll throw, and so does one too large for its type; " 12 " gives 12.
int64_t RangePart(std::string_view text) {
    const std::string part = Trim(text);
    return part.empty() ? -1 : std::stoll(part);
}

// Whether a comma-separated header value lists `token` (ASCII case ignored), as "Connection:
// keep-alive, Upgrade" lists "upgrade".
bool ListsToken(std::string_view value, std::string_view token) {
    size_t begin = 0;
    // The comparison includes the end, so an item after a trailing comma is still looked at (it is
    // empty). The loop ends because begin becomes size + 1 after the last item. For "keep-alive,
    // Upgrade" the first item fails on its length and the second matches "upgrade".
    while (begin <= value.size()) {
        size_t end = value.find(',', begin);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string item = Trim(value.substr(begin, end - begin));
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
        begin = end + 1;
    }
    return false;
}

// The items of a protocol offer, white space stripped from both ends of each.
std::vector<std::string> SplitOffer(std::string_view value) {
    // The result has at least one item: an empty value gives one empty string, and "bearer, abc"
    // gives "bearer" and "abc". A caller therefore has to test the first item for emptiness, not
    // just the vector.
    std::vector<std::string> items;
    size_t begin = 0;
    while (begin <= value.size()) {
        size_t end = value.find(',', begin);
        if (end == std::string_view::npos)
            end = value.size();
        items.push_back(Trim(value.substr(begin, end - begin)));
        begin = end + 1;
    }
    return items;
}

// Upgrades the request through the WebSocket layer of the listener kind its connection belongs
// to, not yet reading: the 101 answer is queued, and the handle and the layer's connection (the
// route writes to it directly) are set. False when the connection belongs to neither kind
// (nothing has been taken from the request then). The library's own upgrade, except that the
// layer's connection is kept.
template <class Traits, class Handler>
bool UpgradeAs(restinio::request_t& request, restinio::http_header_fields_t& fields, Handler& handler,
               RestinioWebSocketRoute::WebSocketHandle& handle, RestinioWebSocketRoute::LayerHandle& layer) {
    namespace rws = restinio::websocket::basic;
    using Connection = restinio::impl::connection_t<Traits>;
    using WsConnection = rws::impl::ws_connection_t<Traits, Handler>;
    // A reference to the request's own connection pointer, not a copy. It is moved from only after
    // the type test has passed, so a failed attempt leaves both the request and the handler intact
    // for the next listener kind.
    auto& taken = restinio::impl::access_req_connection(request);
    if (dynamic_cast<Connection*>(taken.get()) == nullptr)
        return false;
    if (!fields.has_field(restinio::http_field::upgrade))
        fields.set_field(restinio::http_field::upgrade, "websocket");
    // From here on the request has no connection. The local pointer keeps the HTTP connection
    // object alive while its socket, settings and lifetime monitor move into the WebSocket
    // connection.
    const auto http = std::move(taken);
    auto& connection = dynamic_cast<Connection&>(*http);
    auto internals = connection.move_upgrade_internals();
    auto ws = std::make_shared<WsConnection>(connection.connection_id(), std::move(internals.m_settings),
                                             std::move(internals.m_socket), std::move(internals.m_lifetime_monitor),
                                             std::move(handler));
    restinio::writable_items_container_t answer;
    restinio::http_response_header_t head{restinio::status_switching_protocols()};
    head.swap_fields(fields);
    head.connection(restinio::http_connection_header_t::upgrade);
    // A 101 answer has no body, so the header is written without a Content-Length field.
    answer.emplace_back(restinio::impl::create_header_string(
        head, restinio::impl::content_length_field_presence_t::skip_content_length));
    // The answer is queued before the handle is given out, so it precedes whatever the route sends
    // to this connection. The false says that this is no close frame, after which the layer would
    // take no more data.
    ws->write_data(restinio::write_group_t{std::move(answer)}, false);
    // Has to come before the next step, which moves ws away.
    layer = ws;
    handle = std::make_shared<rws::ws_t>(std::move(ws), request.remote_endpoint());
    return true;
}

bool HasAdminRight(const std::vector<MelvarDbServiceCommon::AuthUserRight>& rights) {
    return std::any_of(rights.begin(), rights.end(),
                       [](const auto& r) { return r.GetRightType() == RightsType::admin_mode; });
}

// {"Title", "Status", "Detail"} as the body of an error reply.
std::string ErrorBody(const std::wstring& title, uint16_t code, const std::wstring& detail) {
    JSON::Value body;
    body[L"Title"] = title;
    body[L"Status"] = static_cast<int32_t>(code);
    body[L"Detail"] = detail;
    return text::UTF16_UTF8(body.GetString());
}

}  // namespace restino_router_base

namespace rrb = restino_router_base;

// Replies held back until the storage reports on their changes. A reply is either in waiting or,
// once taken out, counted in sending, and the mutex covers both. The router owns this object and
// the storage's callback holds it weakly, so an outcome that arrives after the router has gone
// finds nothing to do.
struct RestinoRouterBase::PendingReplies {
    struct Reply {
        LateReply late;
        StatusLine status;
        std::vector<HeaderField> headers;
        std::string body;
        // An error reply goes without the success's cookie.
        std::vector<HeaderField> errorHeaders;
    };

    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    size_t sending = 0;
    uint64_t next = 0;
    std::map<uint64_t, Reply> waiting;

    // Sends the reply as the disk's outcome says, unless the server went meanwhile.
    static void Finish(const std::weak_ptr<PendingReplies>& weak, uint64_t id, const Storage::SyncOutcome& outcome);
};

void RestinoRouterBase::PendingReplies::Finish(const std::weak_ptr<PendingReplies>& weak, uint64_t id,
                                               const Storage::SyncOutcome& outcome) {
    const std::shared_ptr<PendingReplies> pending = weak.lock();
    if (!pending)
        return;
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        // The id is the claim on a reply: whoever takes it out of the map sends it. A second
        // outcome for the same id finds no entry and returns, so a request is not answered twice.
        const auto found = pending->waiting.find(id);
        if (pending->closed || found == pending->waiting.end())
            return;
        reply = std::move(found->second);
        pending->waiting.erase(found);
        // Raised under the same lock that removes the reply. Otherwise ReleaseConnections could
        // see neither a waiting reply nor one being sent, and let the server go in the middle of a
        // send.
        ++pending->sending;
    }
    // Sending happens without the lock, so other threads can add replies meanwhile. The catch
    // matters for the count too: an exception passing through would skip the decrement below and
    // leave ReleaseConnections waiting.
    try {
        switch (outcome.state) {
            case Storage::SyncOutcome::State::Written:
                reply.late.Send(reply.status, reply.headers, std::move(reply.body));
                break;
            case Storage::SyncOutcome::State::Failed:
                // A success is only said for what is on disk; what failed stays queued for the
                // storage's retry.
                reply.late.Send(Web::Restinio::StatusCodeToRestinioStatusLine(507), reply.errorHeaders,
                                rrb::ErrorBody(L"Storage not written", 507, outcome.error));
                break;
            case Storage::SyncOutcome::State::Late:
                // Not lost: the change holds in memory and reaches the disk with a later flush.
                reply.errorHeaders.emplace_back("Retry-After", std::to_string(kStoreRetryAfterSeconds));
                reply.late.Send(Web::Restinio::StatusCodeToRestinioStatusLine(503), reply.errorHeaders,
                                rrb::ErrorBody(L"Storage not confirmed", 503,
                                               L"The change is made and queued for the disk, which has not "
                                               L"confirmed it yet (" +
                                                   outcome.error + L")"));
                break;
        }
    } catch (const std::exception& e) {
        // The connection went meanwhile; the change itself is not touched by that.
        ErrInfo err("PendingReplies::Finish", __FILE__, __LINE__);
        err.StrError(L"A reply waiting for the disk was not sent: " + text::UTF8_UTF16(e.what()));
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    // The local shared_ptr keeps the mutex and the condition variable alive through this
    // notification, even if the router lets go of its own reference as soon as the count is zero.
    if (--pending->sending == 0)
        pending->idle.notify_all();
}

// The single worker behind login, refresh and logout. The mutex guards stopping and jobs;
// _QueueIdentity puts jobs in, Run takes them out in order, and ReleaseConnections stops and joins
// the thread.
struct RestinoRouterBase::IdentityQueue {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::deque<std::function<void()>> jobs;
    std::thread thread;

    // One job at a time: the store serialises its changes anyway, and so the queue's bound is
    // the only one on how many wait.
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                // Stopping wins over jobs still queued: they are not run. The wait's predicate
                // also covers a stop or a job that came before the thread started waiting.
                if (stopping)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs without the lock, so requests can be queued while this job waits for the store.
            // Nothing in this loop catches, so an exception leaving a job would end the process.
            job();
        }
    }
};

// What a checked pair admits: its session, its expiry dates and the access token's rights.
struct RestinoRouterBase::SessionVerdict {
    std::wstring RefreshId;
    int64_t AccessExpiry = 0;
    int64_t RefreshExpiry = 0;
    std::vector<MelvarDbServiceCommon::AuthUserRight> Rights;
    // Measured on the steady clock, so a change of the system time does not stretch a verdict's
    // life; the two expiry dates above are wall-clock milliseconds, as in the tokens.
    std::chrono::steady_clock::time_point CheckedAt;
};

// Kept once per login name and once per peer address. BlockedUntil keeps its default, a time in
// the past, until the count reaches kFreeLoginFailures.
struct RestinoRouterBase::LoginFailures {
    int Count = 0;
    std::chrono::steady_clock::time_point BlockedUntil;
};

std::shared_ptr<IPathRouterContext> CreateValidateContext(const std::set<MelvarDbServiceCommon::RightsType>& rights) {
    return std::make_shared<RightsValidateContext>(rights);
}

// The base class is built first and still reads the parameter options; only then is it moved into
// _options. The _log initialiser reads _options, so that member has to be declared before _log.
RestinoRouterBase::RestinoRouterBase(std::shared_ptr<IAuthBase> auth, Options options)
    : Router(options.Log ? options.LogRequests : Environment()->DebugLog()->IsLogEnabled(L"RestServer"),
             options.Log ? options.Log : Environment()->DebugLog()),
      _auth(std::move(auth)),
      _options(std::move(options)),
      _log(_options.Log ? _options.Log : Environment()->DebugLog()) {
    _pending = std::make_shared<PendingReplies>();
    _identity = std::make_unique<IdentityQueue>();
    // The thread gets the plain queue pointer, not the router, so the queue must outlive it.
    // ReleaseConnections ensures this by joining before the unique_ptr goes.
    _identity->thread = std::thread([queue = _identity.get()] { queue->Run(); });
    // Replaced here once, so _NowMs can call it without a test. A caller's own clock also decides
    // token expiry, while cache ages and login back-off run on the steady clock.
    if (!_options.NowMs)
        _options.NowMs = &rrb::SystemNowMs;
    using HttpMethod = Web::Restinio::HttpMethod;
    using RouteParams = Web::Restinio::RouteParams;
    // The handlers from here on capture this, so the router has to stay at its address and outlive
    // the requests that call them.
    non_matched_request_handler([this](const RequestHandle& r) { return _NotMatched(r); });
    AddPreRoute([this](const RequestHandle& r, std::string_view pattern) { return _PreRoute(r, pattern); });
    Add(HttpMethod::Post, "/api/identity/login", [this](const RequestHandle& r, const RouteParams&) { return _Login(r); });
    Add(HttpMethod::Post, "/api/identity/refresh_token",
        [this](const RequestHandle& r, const RouteParams&) { return _Refresh(r); });
    Add(HttpMethod::Delete, "/api/identity/logout",
        [this](const RequestHandle& r, const RouteParams&) { return _Logout(r); });
    Add(HttpMethod::Post, "/proxyApi/sessions", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value body;
        body[L"id"] = L"direct";
        return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(200), body.GetString(), L"");
    });
    Add(HttpMethod::Get, "/proxyApi/services", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(200),
                                 GetDataArrayForProxy().GetString(), L"");
    });
    Add(HttpMethod::Get, "/proxyApi/services/active",
        [this](const RequestHandle& r, const RouteParams&) { return _ProxyActive(r); });
    Add(HttpMethod::Put, "/proxyApi/services/active",
        [this](const RequestHandle& r, const RouteParams&) { return _ProxyActive(r); });
}

// The qualified name runs this class's own version. A second run after an earlier explicit call is
// harmless: the routes are empty, the thread is no longer joinable and the waiting replies are
// gone.
RestinoRouterBase::~RestinoRouterBase() { RestinoRouterBase::ReleaseConnections(); }

void RestinoRouterBase::ReleaseConnections() {
    // The connections belong to the server: the routes, which the senders may hold on, keep
    // none of them once it goes.
    for (const auto& [path, route] : _webSocketRoutes)
        if (route)
            route->RemoveAll();
    // The request handles keep their connections: they go now, while the server's I/O context
    // they belong to still exists. An identity request under way, and a reply being sent, are
    // waited for.
    std::deque<std::function<void()>> queued;
    // The identity thread stops before the waiting replies are closed, because a job under way may
    // still go through _Reply and add one. In the other order that reply would be dropped although
    // its change was made.
    if (_identity) {
        {
            std::lock_guard<std::mutex> lock(_identity->mutex);
            _identity->stopping = true;
            // The jobs are swapped out and destroyed when the function returns, after the lock has
            // gone, so releasing their request handles does not happen under the queue's mutex.
            queued.swap(_identity->jobs);
        }
        _identity->wake.notify_all();
        if (_identity->thread.joinable())
            _identity->thread.join();
    }
    std::map<uint64_t, PendingReplies::Reply> dropped;
    if (_pending) {
        std::unique_lock<std::mutex> lock(_pending->mutex);
        // Set before the wait: Finish then takes out no further reply, so sending can only fall.
        // The map dropped is declared outside this block, which lets the replies be destroyed
        // after the mutex is released.
        _pending->closed = true;
        _pending->idle.wait(lock, [this] { return _pending->sending == 0; });
        dropped.swap(_pending->waiting);
    }
}

JSON::Value RestinoRouterBase::GetDataArrayForProxy() const { return JSON::Value(); }

void RestinoRouterBase::RegisterPreRouteContext(const std::string& path, std::shared_ptr<IPathRouterContext> context) {
    // Registering a path again replaces its context. The key must be the route's pattern as the
    // router passes it to _PreRoute, since _Admit looks it up by that text; a null context counts
    // as none.
    _contexts[path] = std::move(context);
}

std::shared_ptr<IPathRouterContext> RestinoRouterBase::GetPreRouteContext(const std::string& path) const {
    auto it = _contexts.find(path);
    return it == _contexts.end() ? nullptr : it->second;
}

std::shared_ptr<RestinioWebSocketRoute> RestinoRouterBase::GetWebSocketRoute(const std::string& path) const {
    auto it = _webSocketRoutes.find(path);
    return it == _webSocketRoutes.end() ? nullptr : it->second;
}

void RestinoRouterBase::AddWebSocketRoute(const std::string& path) {
    // The handler below keeps the path, not the route, and looks the route up at each use. A path
    // missing from PublicPaths passes the pre-route check before its upgrade handler runs, and
    // that check reads just the Authorization header; so a socket path for browsers, which send
    // the token in the protocol offer, has to be listed there too.
    _webSocketRoutes[path] = CreateRestinioWebSocketRoute();
    Add(Web::Restinio::HttpMethod::Get, path,
        [this, path](const RequestHandle& r, const Web::Restinio::RouteParams&) { return _UpgradeWebSocket(r, path); });
}

bool RestinoRouterBase::_IsOriginAdmitted(const RequestHandle& request) const {
    // Browsers send Origin with a WebSocket handshake; a client without the header is let through
    // here and still has to pass _Admit.
    const auto origin = request.Header("Origin");
    if (!origin)
        return true;
    if (!_AllowedOrigin(request).empty())
        return true;
    // The listener's own origin, as the browser names the host it called.
    const auto host = request.Header("Host");
    if (!host || host->empty())
        return false;
    const std::string own = std::string(_options.SecureListener ? "https://" : "http://") + std::string(*host);
    return *origin == own;
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_UpgradeWebSocket(const RequestHandle& request,
                                                                         const std::string& path) {
    const auto upgrade = request.Header("Upgrade");
    const auto connection = request.Header("Connection");
    // A plain GET on a socket path gets 400. Connection is a list and is searched for the token,
    // while Upgrade just has to be present.
    if (!upgrade || !connection || !rrb::ListsToken(*connection, "upgrade"))
        return ReplyWithResponse(request, Web::Restinio::StatusCodeToRestinioStatusLine(400), L"", L"");
    if (!_IsOriginAdmitted(request))
        throw Web::Restinio::ServiceException("Origin not allowed", 403, "");

    // The access token of a browser comes as the second item of the offer "bearer, <token>".
    const auto offer = request.Header("Sec-WebSocket-Protocol");
    const std::vector<std::string> offered = offer ? rrb::SplitOffer(*offer) : std::vector<std::string>();
    std::optional<std::string_view> authorization = request.Header("Authorization");
    // Owns the text that authorization may point into, so it has to live until _Admit has
    // returned.
    std::string fromOffer;
    // The Authorization header wins over the offer. The offer counts only with "bearer" in exactly
    // this spelling as its first item and a non-empty second one; a token whose unescaping fails
    // is used as received.
    if (!authorization && offered.size() >= 2 && offered[0] == "bearer" && !offered[1].empty()) {
        try {
            fromOffer = "Bearer " + UrlDecode(offered[1]);
        } catch (const std::exception&) {
            fromOffer = "Bearer " + offered[1];
        }
        authorization = fromOffer;
    }
    // Throws on a refusal. It has to come before the upgrade, which takes the connection out of
    // the request and so leaves no way to send an error reply.
    _Admit(request, path, authorization);

    const auto key = request.Header("Sec-WebSocket-Key");
    if (!key)
        throw Web::Restinio::ServiceException("field 'Sec-WebSocket-Key' doesn't exist", 400, "");
    // The accept value of the WebSocket handshake: the client's key and the protocol's fixed GUID,
    // hashed with SHA-1. The raw digest bytes are encoded, not their hexadecimal text. A browser
    // drops the connection if the value does not match.
    const std::string accept = restinio::utils::base64::encode(restinio::utils::sha1::to_string(
        restinio::utils::sha1::make_digest(std::string(*key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
    restinio::http_header_fields_t fields;
    fields.set_field(restinio::http_field::sec_websocket_accept, accept);
    // Only the first offered item is echoed. For "bearer, <token>" the answer names "bearer",
    // which the browser expects to see among its offers, and the token does not come back in a
    // header.
    if (!offered.empty() && !offered[0].empty())
        fields.set_field(restinio::http_field::sec_websocket_protocol, offered[0]);

    // Every ended connection reaches the handler as a close frame (the layer makes one when
    // the connection fails); a ping is answered; nothing else from clients is looked at.
    const uint64_t id = request.ConnectionId();
    // Path and id are captured by value because the handler runs long after this request has
    // ended. It looks the route up by path again, so it holds no reference to the route.
    auto handler = [this, path, id](const restinio::websocket::basic::ws_handle_t& socket,
                                    const restinio::websocket::basic::message_handle_t& message) {
        using restinio::websocket::basic::opcode_t;
        if (message->opcode() == opcode_t::ping_frame) {
            // A client's keep-alive: the pong carries the ping's payload.
            socket->send_message(restinio::websocket::basic::final_frame, opcode_t::pong_frame,
                                 restinio::writable_item_t(message->payload()));
            return;
        }
        if (message->opcode() != opcode_t::connection_close_frame)
            return;
        if (const auto route = GetWebSocketRoute(path))
            route->RemoveHandle(id);
    };
    const Web::Restinio::NativeRequestHandle native = Web::Restinio::NativeRequest(request);
    RestinioWebSocketRoute::WebSocketHandle handle;
    RestinioWebSocketRoute::LayerHandle layer;
    // The second attempt may use the same handler and fields because a false result means that
    // nothing was moved yet. If neither listener kind fits, the request still has its connection
    // when the exception leaves.
    if (!rrb::UpgradeAs<Web::Restinio::PlainTraits>(*native, fields, handler, handle, layer) &&
        !rrb::UpgradeAs<Web::Restinio::TlsTraits>(*native, fields, handler, handle, layer))
        throw std::runtime_error("no connection for the WebSocket upgrade");
    // Reading starts once the handle is in the route: a connection that fails at once is then
    // removed after it was added, never before.
    if (const auto route = GetWebSocketRoute(path))
        route->AddHandle(handle, layer);
    activate(*handle);
    return RequestHandlingStatus::Accepted;
}

void RestinoRouterBase::ResetAuthBase() {
    // A request that already copied the pointer through _Auth keeps the store alive until it is
    // done. Later calls get null, which the callers treat as a failed login or a missing session;
    // verdicts still in the cache go on for the rest of their 5 s.
    std::lock_guard<std::mutex> lock(_authMutex);
    _auth.reset();
}

std::shared_ptr<IAuthBase> RestinoRouterBase::_Auth() const {
    std::lock_guard<std::mutex> lock(_authMutex);
    return _auth;
}

int64_t RestinoRouterBase::_NowMs() const { return _options.NowMs(); }

// ---- replies ----

std::string RestinoRouterBase::_AllowedOrigin(const RequestHandle& request) const {
    const auto origin = request.Header("Origin");
    if (!origin || origin->empty())
        return {};
    // Whole-text comparison: an entry "*" in the options matches no real origin and is no
    // wildcard.
    for (const std::string& allowed : _options.AllowedOrigins)
        if (allowed == *origin)
            return allowed;
    return {};
}

std::vector<Web::Restinio::Router::HeaderField> RestinoRouterBase::_ReplyHeaders(const RequestHandle& request) const {
    std::vector<HeaderField> headers;
    const std::string origin = _AllowedOrigin(request);
    if (!origin.empty()) {
        headers.emplace_back("Access-Control-Allow-Credentials", "true");
        headers.emplace_back("Access-Control-Allow-Headers", rrb::kCorsHeaders);
        headers.emplace_back("Access-Control-Allow-Methods", rrb::kCorsMethods);
        // Names the one matching origin, not "*", because browsers refuse a wildcard on requests
        // that carry credentials such as the refresh cookie.
        headers.emplace_back("Access-Control-Allow-Origin", origin);
    }
    headers.emplace_back("Content-Type", "application/json");
    if (!origin.empty())
        headers.emplace_back("Vary", "Origin");
    return headers;
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::ReplyWithResponse(const RequestHandle& request,
                                                                         const StatusLine& status,
                                                                         const std::wstring& body,
                                                                         const std::wstring& cookie) const {
    return _Reply(request, status, text::UTF16_UTF8(body), cookie);
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::ReplyWithUtf8(const RequestHandle& request,
                                                                     const StatusLine& status,
                                                                     std::string utf8Body) const {
    return _Reply(request, status, std::move(utf8Body), std::wstring());
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_Reply(const RequestHandle& request, const StatusLine& status,
                                                              std::string utf8Body, const std::wstring& cookie,
                                                              bool onDisk) const {
    const std::string_view method = request.MethodName();
    std::vector<HeaderField> headers = _ReplyHeaders(request);
    // Decides between answering now and waiting for the disk. A POST answered with 200 waits if
    // the options have ConfirmStored; a GET, a POST answered with 404, or a reply whose caller
    // says that the change is on disk already goes out at once.
    if (status.Code >= 200 && status.Code < 300 && _options.ConfirmStored && !onDisk && method != "GET" &&
        method != "HEAD" && method != "OPTIONS") {
        // A success is only said for what is on disk: a crash right after the answer must not
        // take the change back. The reply waits with the storage, not on this I/O thread, so
        // that a slow disk holds up no other request.
        PendingReplies::Reply reply;
        reply.late = MakeLateReply(request);
        reply.status = status;
        // Copied before the cookie is put into headers, so a reply that turns into an error sets
        // no refresh token.
        reply.errorHeaders = headers;
        if (!cookie.empty())
            headers.emplace(headers.begin(), "Set-Cookie", text::UTF16_UTF8(cookie));
        reply.headers = std::move(headers);
        reply.body = std::move(utf8Body);
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(_pending->mutex);
            if (_pending->closed)
                return RequestHandlingStatus::Accepted;  // the server is going with its connections
            id = _pending->next++;
            _pending->waiting.emplace(id, std::move(reply));
        }
        // The reply must be in the map before this call, since the outcome may come on another
        // thread, or within the call itself, before it returns. The lock has been released by then
        // because Finish takes the same mutex.
        _options.ConfirmStored([weak = std::weak_ptr<PendingReplies>(_pending), id](const Storage::SyncOutcome& outcome) {
            PendingReplies::Finish(weak, id, outcome);
        });
        return RequestHandlingStatus::Accepted;
    }
    if (!cookie.empty())
        headers.emplace(headers.begin(), "Set-Cookie", text::UTF16_UTF8(cookie));
    return SendResponse(request, status, headers, std::move(utf8Body));
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::ReplyWithError(const RequestHandle& request,
                                                                      const std::wstring& title,
                                                                      const StatusLine& status,
                                                                      const std::wstring& detail) const {
    return _Reply(request, status, rrb::ErrorBody(title, status.Code, detail), std::wstring());
}

std::vector<Web::Restinio::Router::HeaderField> RestinoRouterBase::ErrorReplyHeaders(
    const RequestHandle& request) const {
    // An error is read by a page of a listed origin like any other answer.
    return _ReplyHeaders(request);
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_NotMatched(const RequestHandle& request) const {
    // A preflight from a listed origin is answered; every other unknown request gets a bare 404.
    if (request.MethodName() == "OPTIONS" && !_AllowedOrigin(request).empty()) {
        std::vector<HeaderField> headers = _ReplyHeaders(request);
        // The 204 answer has no body, so the JSON content type that _ReplyHeaders adds is taken
        // out and the CORS fields stay.
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [](const HeaderField& f) { return f.first == "Content-Type"; }),
                      headers.end());
        return SendResponse(request, Web::Restinio::StatusCodeToRestinioStatusLine(204), headers, {});
    }
    return SendResponse(request, Web::Restinio::StatusCodeToRestinioStatusLine(404), {}, {});
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_ProxyActive(const RequestHandle& request) const {
    const JSON::Value services = GetDataArrayForProxy();
    std::wstring body;
    // Only the first service counts. If the value is no array or an empty one, the answer is still
    // 200, with an empty body.
    if (services.Type() == JSON::ObjectType_Array && services.ArraySize() > 0)
        body = services[0].GetString();
    return ReplyWithResponse(request, Web::Restinio::StatusCodeToRestinioStatusLine(200), body, L"");
}

// ---- request helpers ----


bool RestinoRouterBase::IsValidJwtAccessToken(const RequestHandle& request,
                                              MelvarDbServiceCommon::JwtAccessToken& token) const {
    return _ReadAccessToken(request.Header("Authorization"), token);
}

bool RestinoRouterBase::_ReadAccessToken(std::optional<std::string_view> header,
                                         MelvarDbServiceCommon::JwtAccessToken& token) const {
    // Three outcomes: false for a missing or unreadable token, an exception with 401 when the word
    // "Bearer" is missing, and true with token filled in. Expiry is not judged here; callers
    // compare it themselves.
    if (!header)
        return false;
    constexpr std::string_view kBearer = "Bearer";
    const size_t at = header->find(kBearer);
    if (at == std::string_view::npos)
        rrb::Refuse("Bearer not found", 401);
    // One character after "Bearer" (the blank) is skipped. A value ending in "Bearer" has no
    // token: it is refused like an empty one rather than failing the request with 500.
    const size_t start = at + kBearer.size() + 1;
    if (start > header->size())
        return false;
    // Read into a local token, so the caller's token stays unchanged when the text does not read.
    MelvarDbServiceCommon::JwtAccessToken read(_options.SigningKey, &rrb::NeverExpired);
    if (!read.FromString(text::UTF8_UTF16(header->substr(start)), &rrb::Base64Decode))
        return false;
    token = std::move(read);
    return true;
}

bool RestinoRouterBase::IsValidJwtRefreshToken(const RequestHandle& request,
                                               MelvarDbServiceCommon::JwtRefreshToken& token) const {
    const auto header = request.Header("Cookie");
    if (!header)
        return false;
    std::string value;
    // The whole header is unescaped before it is split into cookies; if that fails, the text is
    // used as received.
    try {
        value = UrlDecode(*header);
    } catch (const std::exception&) {
        value.assign(*header);
    }
    const auto cookies = SplitCookie(value);
    const auto it = cookies.find("refreshToken");
    if (it == cookies.end())
        return false;
    MelvarDbServiceCommon::JwtRefreshToken read(_options.SigningKey, &rrb::NeverExpired);
    if (!read.FromString(text::UTF8_UTF16(it->second), &rrb::Base64Decode))
        return false;
    token = std::move(read);
    return true;
}

std::map<std::string, std::string> RestinoRouterBase::SplitCookie(std::string_view text) const {
    std::map<std::string, std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(';', begin);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view field = text.substr(begin, end - begin);
        const size_t eq = field.find('=');
        // The first "=" divides name and value, so padding at the end of a Base64 value survives:
        // "a=1; refreshToken=x==" gives "1" and "x==". A field without "=" is skipped, and of two
        // cookies with the same name the later one wins.
        if (eq != std::string_view::npos)
            out[rrb::Trim(field.substr(0, eq))] = rrb::Trim(field.substr(eq + 1));
        begin = end + 1;
    }
    return out;
}

std::map<std::string, std::vector<std::string>> RestinoRouterBase::SplitQuery(std::string_view text) {
    std::map<std::string, std::vector<std::string>> out;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('&', begin);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view field = text.substr(begin, end - begin);
        // Each field is parsed alone and appended under its name, so repeated names keep their
        // values in order: "a=1&b=2&a=3" gives a the values 1 and 3, and b the value 2. The texts
        // are copied because parsed goes at the end of the round.
        const auto parsed = restinio::parse_query(restinio::string_view_t(field.data(), field.size()));
        for (const auto& [name, value] : parsed)
            out[std::string(name.data(), name.size())].emplace_back(value.data(), value.size());
        begin = end + 1;
    }
    return out;
}

std::string RestinoRouterBase::UrlDecode(std::string_view text) const {
    // The curl function takes the length as an int; a longer text would be cut or turned negative
    // by the cast below.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("UrlDecode: text too long");
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (decoded == nullptr)
        throw std::runtime_error("UrlDecode: curl_easy_unescape failed");
    // Built from the reported length because unescaped text may contain zero bytes. The buffer
    // belongs to curl and has to go back through curl_free.
    std::string out(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return out;
}

std::tuple<int64_t, int64_t, int64_t> RestinoRouterBase::GetContentRange(std::string_view text) {
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos)
        return {-1, -1, -1};
    if (text.size() < 6)
        throw std::invalid_argument("GetContentRange: text too short");
    // The number starts at 6, the length of "bytes ". In "bytes -99/1234" the dash stands at 6
    // itself, so there is no first value and the result is -1.
    const int64_t first = dash > 6 ? rrb::RangePart(text.substr(6, dash - 6)) : -1;
    const int64_t last = slash > dash ? rrb::RangePart(text.substr(dash + 1, slash - dash - 1)) : -1;
    const int64_t total = rrb::RangePart(text.substr(slash + 1));
    return {total, last, first};
}

std::string RestinoRouterBase::CookieDate(int64_t secondsSince1970) {
    // Day and month names come from these tables because a cookie date needs the English ones,
    // whatever the locale. The input 0 gives "Thu,  1 Jan 1970 00:00:00 GMT"; the day is padded
    // with a blank.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s, %2d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

std::wstring RestinoRouterBase::_IssueCookie(const std::wstring& tokenText, int64_t expiryMs) const {
    std::wstring cookie = L"refreshToken=" + tokenText + L"; expires=" +
                          text::UTF8_UTF16(CookieDate(expiryMs / 1000)) + L"; path=/; HttpOnly; SameSite=Strict";
    // Added for a TLS listener only: browsers may drop a Secure cookie that arrives over plain
    // HTTP or not send it back there, and the session would then fail at its next request.
    if (_options.SecureListener)
        cookie += L"; Secure";
    return cookie;
}

std::wstring RestinoRouterBase::_DeleteCookie() const {
    // Name and path have to match those of _IssueCookie, or the browser would treat this as
    // another cookie and keep the old one. The date lies 86400 s, one day, in the past, which
    // makes the browser remove it.
    std::wstring cookie = L"refreshToken=deleted; expires=" +
                          text::UTF8_UTF16(CookieDate(_NowMs() / 1000 - 86400)) + L"; path=/; HttpOnly; SameSite=Strict";
    if (_options.SecureListener)
        cookie += L"; Secure";
    return cookie;
}

// ---- access pre-route ----

bool RestinoRouterBase::_PreRoute(const RequestHandle& request, std::string_view pattern) {
    // Openness and rights belong to the route that matched, named by its pattern: the routes
    // also take forms of the path (another case, a trailing "/", escapes) that no table keyed
    // by the received text would know.
    if (rrb::PublicPaths().count(pattern) != 0)
        return true;
    // A refusal leaves by exception; returning true just lets the matched route run.
    _Admit(request, pattern, request.Header("Authorization"));
    return true;
}

// Returns for an admitted request and throws for a refused one. The test token is looked at first
// and skips sessions and rights altogether; otherwise a verdict is needed, and then either the
// route's own context or the default rule decides.
void RestinoRouterBase::_Admit(const RequestHandle& request, std::string_view route,
                               std::optional<std::string_view> authorization) {
    const std::string& testToken = _options.TestAccessToken;
    // A configured token shorter than the minimum, an empty one included, switches this way in
    // off.
    if (testToken.size() >= kMinTestAccessTokenSize) {
        const auto given = request.Header("TestAccess");
        // The sizes are compared first because CRYPTO_memcmp reads that many bytes from both
        // texts. Its running time does not depend on where they differ, unlike that of a plain
        // comparison.
        if (given && given->size() == testToken.size() &&
            CRYPTO_memcmp(given->data(), testToken.data(), testToken.size()) == 0) {
            _LogText(L"TestAccess admitted " + text::UTF8_UTF16(request.MethodName()) + L" " +
                     text::UTF8_UTF16(request.Path()) + L" from " + text::UTF8_UTF16(request.RemoteAddress()));
            return;
        }
    }

    const std::shared_ptr<const SessionVerdict> verdict = _Verdict(request, authorization);
    // A route's context replaces the default rule below, for GET as well: one matching right is
    // enough, and without one the answer is 403 even for an admin whose right the context does not
    // name. A context of another type than RightsValidateContext admits nobody through here.
    if (const auto context = _contexts.find(route); context != _contexts.end() && context->second) {
        const auto* rights = dynamic_cast<const RightsValidateContext*>(context->second.get());
        if (rights != nullptr)
            for (const auto& right : verdict->Rights)
                if (rights->Validate(right.GetRightType()))
                    return;
        rrb::Refuse("Access denied", 403);
    }
    // The default for routes without a context: a live session may read, and changing needs
    // admin_mode. A POST without that right is refused with 403.
    if (request.MethodName() == "GET" || rrb::HasAdminRight(verdict->Rights))
        return;
    rrb::Refuse("Access denied", 403);
}

std::shared_ptr<const RestinoRouterBase::SessionVerdict> RestinoRouterBase::_Verdict(
    const RequestHandle& request, std::optional<std::string_view> authorization) {
    // The exact texts are the key: a verdict is found only for the very pair that passed.
    const auto cookie = request.Header("Cookie");
    std::string key;
    // The line feed cannot occur inside a header value, so two different pairs cannot join into
    // the same key. An empty key marks a pair that is not cached, because a header is missing or
    // the texts are too long.
    if (authorization && cookie && authorization->size() + cookie->size() < rrb::kVerdictKeyLimit) {
        key.reserve(authorization->size() + 1 + cookie->size());
        key.append(*authorization).append(1, '\n').append(*cookie);
    }
    const int64_t now = _NowMs();
    std::shared_ptr<const SessionVerdict> kept;
    if (!key.empty()) {
        const auto checkedSince = std::chrono::steady_clock::now() - rrb::kSessionCheckLife;
        std::lock_guard<std::mutex> lock(_sessionMutex);
        const auto it = _verdicts.find(key);
        // A stale entry is left in place and simply not used; the check below replaces it, or a
        // sweep removes it when the cache is full.
        if (it != _verdicts.end() && it->second->CheckedAt > checkedSince)
            kept = it->second;
    }
    if (kept) {
        // Expiry is tested on cached verdicts as well, since a token may run out within the 5 s. A
        // token counts as expired in the very millisecond of its expiry date.
        if (now >= kept->AccessExpiry)
            rrb::Refuse("Access token expired", 401);
        if (now >= kept->RefreshExpiry)
            rrb::Refuse("Refresh token expired", 401);
        return kept;
    }

    // The checks that need nothing but the two texts come first, and the store is asked last; a
    // token that does not read or has expired costs no store access.
    MelvarDbServiceCommon::JwtAccessToken access(_options.SigningKey);
    if (!_ReadAccessToken(authorization, access))
        rrb::Refuse("Access token not valid", 401);
    if (now >= access.Expiry)
        rrb::Refuse("Access token expired", 401);
    MelvarDbServiceCommon::JwtRefreshToken refresh(_options.SigningKey);
    if (!IsValidJwtRefreshToken(request, refresh))
        rrb::Refuse("Refresh token not valid", 401);
    if (now >= refresh.Expiry)
        rrb::Refuse("Refresh token expired", 401);
    // The pair must come from one session: a refresh cookie unlocks only its own access tokens.
    if (access.SessionId.empty() || access.SessionId != refresh.Guid)
        rrb::Refuse("Refresh token not valid", 401);
    // A session ended while the store answers (its verdicts dropped after the store forgot it)
    // may still have been found live: such an answer is used once and not kept.
    const auto checkedAt = std::chrono::steady_clock::now();
    uint64_t endings = 0;
    {
        // Read before the store is asked and compared again before the verdict is kept. The lock
        // is not held in between, so a slow store does not stop other requests from using the
        // cache.
        std::lock_guard<std::mutex> lock(_sessionMutex);
        endings = _sessionsEnded;
    }
    if (!_IsSessionLive(access, refresh))
        rrb::Refuse("Session not found", 401);
    auto verdict = std::make_shared<SessionVerdict>();
    verdict->RefreshId = refresh.Guid;
    verdict->AccessExpiry = access.Expiry;
    verdict->RefreshExpiry = refresh.Expiry;
    verdict->Rights = std::move(access.Rights);
    verdict->CheckedAt = checkedAt;
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        // If the counter stood at 7 before the store was asked and a logout raised it to 8
        // meanwhile, this verdict serves the current request and is not cached. The ended session
        // need not be this one; the next request then just asks the store again.
        if (endings != _sessionsEnded)
            return verdict;
        // Stale entries are swept only when the cache is full. If 4096 fresh ones remain after
        // that, the new verdict is returned without being kept, so the map does not grow past its
        // limit.
        if (_verdicts.size() >= rrb::kSessionCacheLimit) {
            const auto checkedSince = std::chrono::steady_clock::now() - rrb::kSessionCheckLife;
            std::erase_if(_verdicts, [&](const auto& e) { return e.second->CheckedAt <= checkedSince; });
        }
        if (_verdicts.size() < rrb::kSessionCacheLimit)
            _verdicts[std::move(key)] = verdict;
    }
    return verdict;
}

bool RestinoRouterBase::_IsSessionLive(const MelvarDbServiceCommon::JwtAccessToken& access,
                                       const MelvarDbServiceCommon::JwtRefreshToken& refresh) {
    const auto auth = _Auth();
    if (!auth)
        return false;
    // The session must exist and belong to the user named in the access token, and that user must
    // exist and not be disabled. Without a store the answer is false, so requests are refused and
    // not waved through.
    const MelvarDbServiceCommon::JwtSession session = auth->FindJwtSession(refresh.Guid);
    if (session.IsEmpty() || session.UserId != access.UserId)
        return false;
    const MelvarDbServiceCommon::AuthUser user = auth->FindUserById(access.UserId);
    return !user.IsEmpty() && !user.Disabled;
}

void RestinoRouterBase::_ForgetSession(const std::wstring& refreshId) {
    std::lock_guard<std::mutex> lock(_sessionMutex);
    // Raised even if no cached verdict matches, because a check of this session may be under way
    // and not yet in the map. Callers have to delete the session from the store first; otherwise a
    // check starting after this call could still find it and cache it.
    ++_sessionsEnded;
    std::erase_if(_verdicts, [&](const auto& e) { return e.second->RefreshId == refreshId; });
}

// ---- login back-off ----

std::chrono::milliseconds RestinoRouterBase::_LoginBlockedFor(const std::string& name, const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds left{0};
    std::lock_guard<std::mutex> lock(_loginMutex);
    // The prefixes keep names and addresses apart in one map, so a user named like an address does
    // not share its entry. The longer of the two remaining blocks is returned.
    for (const std::string& key : {"n:" + name, "p:" + peer}) {
        auto it = _loginFailures.find(key);
        // Rounded up, so a rest of 0.2 ms gives 1 ms; cut down to 0 it would read as not blocked.
        if (it != _loginFailures.end() && now < it->second->BlockedUntil)
            left = std::max(left, std::chrono::ceil<std::chrono::milliseconds>(it->second->BlockedUntil - now));
    }
    return left;
}

void RestinoRouterBase::_LoginFailed(const std::string& name, const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_loginMutex);
    // The sweep drops entries still below the free limit and those whose block has run out, and
    // their counts start again from zero. Blocks still running are kept.
    if (_loginFailures.size() >= rrb::kLoginFailureLimit)
        std::erase_if(_loginFailures, [&](const auto& e) {
            return e.second->Count < kFreeLoginFailures || now >= e.second->BlockedUntil;
        });
    for (const std::string& key : {"n:" + name, "p:" + peer}) {
        auto& entry = _loginFailures[key];
        if (!entry)
            entry = std::make_unique<LoginFailures>();
        ++entry->Count;
        if (entry->Count < kFreeLoginFailures)
            continue;
        // At least 1 ms, because doubling zero would leave it at zero. With a first back-off of
        // 1000 ms, the failure that reaches kFreeLoginFailures blocks for 1000 ms, the next for
        // 2000 and the one after for 4000.
        int64_t windowMs = std::max<int64_t>(1, _options.FirstLoginBackOff.count());
        // Stops doubling at the ceiling, so a large count cannot overflow the value. From 1000 ms
        // it goes up to 256000 and then 512000, which the minimum below cuts to 300000.
        for (int i = kFreeLoginFailures; i < entry->Count && windowMs < rrb::kLongestBackOffMs; ++i)
            windowMs *= 2;
        entry->BlockedUntil = now + std::chrono::milliseconds(std::min(windowMs, rrb::kLongestBackOffMs));
    }
}

void RestinoRouterBase::_LoginSucceeded(const std::string& name, const std::string& peer) {
    std::lock_guard<std::mutex> lock(_loginMutex);
    // A success clears both counts, so failures under other names from the same address are
    // forgotten along with those of this name.
    _loginFailures.erase("n:" + name);
    _loginFailures.erase("p:" + peer);
}

// ---- identity routes ----

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_Login(const RequestHandle& request) {
    const JSON::Value body = Web::Restinio::ExtractJsonValue(request);
    // A missing field reads as an empty string and goes through the normal login, so it counts as
    // a failure if the store finds no user for it.
    const std::wstring login = body.TryGet(L"Login", std::wstring());
    const std::wstring password = body.TryGet(L"Password", std::wstring());
    const std::wstring fingerprint = body.TryGet(L"Fingerprint", std::wstring());
    // The back-off key of the name is bounded like everything else kept from outside input.
    const std::string name = text::UTF16_UTF8(login).substr(0, rrb::kLoginNameKeyBytes);
    const std::string peer = request.RemoteAddress();
    // Tested before queueing, so a blocked login takes no place in the queue and does not reach
    // the store. Seconds are rounded up: 1 ms gives 1 and 1500 ms gives 2, so a client that waits
    // as told does not come back too early.
    if (const std::chrono::milliseconds left = _LoginBlockedFor(name, peer); left.count() > 0)
        throw Web::Restinio::ServiceException("Too Many Requests", 429, "").SetRetryAfterSeconds((left.count() + 999) / 1000);
    // The values are captured as copies because the job runs on the identity thread after this
    // function has returned.
    return _QueueIdentity(request, [this, login, password, fingerprint, name, peer](const RequestHandle& r) {
        const auto auth = _Auth();
        // A missing store gives an empty user and so ends in the refusal below; past that test
        // auth is not null.
        const MelvarDbServiceCommon::AuthUser user =
            auth ? auth->Login(login, password) : MelvarDbServiceCommon::AuthUser();
        if (user.IsEmpty()) {
            _LoginFailed(name, peer);
            rrb::Refuse("User with same login and password not found", 401);
        }
        _LoginSucceeded(name, peer);
        return CreateRefreshTokenAndReply(r, user, fingerprint, auth->CreateJwtToken(user));
    });
}

// Queues the work and returns at once; the reply is sent later from the identity thread. Work must
// therefore capture what it needs by value and use the request handle passed to it. A full queue
// is reported by an exception on the calling thread.
Web::Restinio::RequestHandlingStatus RestinoRouterBase::_QueueIdentity(
    const RequestHandle& request, std::function<RequestHandlingStatus(const RequestHandle&)> work) {
    {
        std::lock_guard<std::mutex> lock(_identity->mutex);
        if (_identity->stopping)
            return RequestHandlingStatus::Accepted;  // the server is going with its connections
        if (_identity->jobs.size() < kIdentityQueueLimit) {
            // The deadline is computed when the job is queued, not when it starts, so time spent
            // behind other jobs counts against it. The job's copy of the request keeps the
            // connection available for the late reply.
            _identity->jobs.emplace_back([this, request, work = std::move(work),
                                          deadline = std::chrono::steady_clock::now() + kIdentityAnswerLimit] {
                // Too little time left means the job is answered with 503 before it touches the
                // store. Started anyway, it could change a session whose answer comes too late for
                // the client to get its new tokens.
                if (deadline - std::chrono::steady_clock::now() < kIdentityLeastTime) {
                    RunDetached(request, [](const RequestHandle&) -> RequestHandlingStatus {
                        throw Web::Restinio::ServiceException(
                            "Identity queue busy", 503,
                            "The logins, refreshes and logouts before this one, which wait for the disk, left it no "
                            "time; nothing was changed")
                            .SetRetryAfterSeconds(kStoreRetryAfterSeconds);
                    });
                    return;
                }
                const StoreDeadline bound(deadline);
                RunDetached(request, work);
            });
            _identity->wake.notify_one();
            return RequestHandlingStatus::Accepted;
        }
    }
    throw Web::Restinio::ServiceException("Identity queue full", 503,
                                          std::to_string(kIdentityQueueLimit) +
                                              " logins, refreshes or logouts wait for the store already")
        .SetRetryAfterSeconds(kStoreRetryAfterSeconds);
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::CreateRefreshTokenAndReply(
    const RequestHandle& request, const MelvarDbServiceCommon::AuthUser& user, const std::wstring& fingerprint,
    MelvarDbServiceCommon::JwtAccessToken token) {
    const auto auth = _Auth();
    if (!auth)
        rrb::Refuse("Can`t create jwt session", 401);
    const std::vector<MelvarDbServiceCommon::JwtSession> sessions = auth->GetJwtSessionsByUserId(user.Id);
    // Above the limit the user's sessions are all ended, not just the oldest. With 4 stored, a
    // login adds a fifth; the next login finds 5, deletes them and leaves only its own, so the
    // user's other devices have to log in again.
    if (sessions.size() > static_cast<size_t>(rrb::kMaxSessionsKept))
        for (const MelvarDbServiceCommon::JwtSession& old : sessions) {
            auth->DeleteJwtSession(old.RefreshToken);
            _ForgetSession(old.RefreshToken);
        }
    const MelvarDbServiceCommon::JwtSession session = auth->CreateJwtSession(user, fingerprint);
    if (session.IsEmpty())
        rrb::Refuse("Can`t create jwt session", 401);
    // Ties the access token to the session: _Verdict later compares this value with the Guid of
    // the refresh token. It has to be set before ToString, which writes the token's text.
    token.SessionId = session.RefreshToken;
    const std::wstring accessText = token.ToString(&rrb::Base64Encode);
    MelvarDbServiceCommon::JwtRefreshToken refresh(_options.SigningKey);
    refresh.Guid = session.RefreshToken;
    // The refresh token and its cookie get the session's own end time, so the browser drops the
    // cookie when the token stops being accepted.
    refresh.Expiry = session.TokenElapseTime;
    const std::wstring refreshText = refresh.ToString(&rrb::Base64Encode);
    if (accessText.empty() || refreshText.empty())
        rrb::Refuse("Can`t create jwt session", 401);
    JSON::Value body;
    body[L"JwtToken"] = accessText;
    return _ReplyIdentity(request, *auth, body.GetString(), _IssueCookie(refreshText, session.TokenElapseTime));
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_ReplyIdentity(const RequestHandle& request,
                                                                      const IAuthBase& auth, const std::wstring& body,
                                                                      const std::wstring& cookie) const {
    // A store that confirms its changes has them on disk already: a second wait would only spend
    // the request's time.
    return _Reply(request, Web::Restinio::StatusCodeToRestinioStatusLine(200), text::UTF16_UTF8(body), cookie,
                  auth.ConfirmsItsWrites());
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_Refresh(const RequestHandle& request) {
    const JSON::Value body = Web::Restinio::ExtractJsonValue(request);
    const std::wstring fingerprint = body.TryGet(L"Fingerprint", std::wstring());
    MelvarDbServiceCommon::JwtAccessToken access(_options.SigningKey);
    // An expired access token passes here, since renewing it is the purpose of the route; it still
    // has to read with the signing key. The refresh token's expiry is tested below. These tests
    // run before queueing, so a request that fails them takes no place in the queue.
    if (!IsValidJwtAccessToken(request, access))
        rrb::Refuse("Access token not valid", 401);
    MelvarDbServiceCommon::JwtRefreshToken refresh(_options.SigningKey);
    if (!IsValidJwtRefreshToken(request, refresh))
        rrb::Refuse("Refresh token not valid", 401);
    if (_NowMs() >= refresh.Expiry)
        rrb::Refuse("Refresh token expired", 401);
    return _QueueIdentity(request, [this, fingerprint, userId = access.UserId,
                                    refreshId = refresh.Guid](const RequestHandle& r) {
        const auto auth = _Auth();
        const MelvarDbServiceCommon::JwtSession session =
            auth ? auth->FindJwtSession(refreshId) : MelvarDbServiceCommon::JwtSession();
        if (session.IsEmpty())
            rrb::Refuse("Session not found", 401);
        // The refresh id is used up whatever follows.
        auth->DeleteJwtSession(refreshId);
        _ForgetSession(refreshId);
        // By now the session is already gone, so a wrong fingerprint or user costs the client its
        // session and it has to log in again. The same refresh token sent twice finds no session
        // the second time and gets 401.
        if (session.Fingerprint != fingerprint || session.UserId != userId)
            rrb::Refuse("Invalid refresh session", 401);
        // Rights and the user's state are read again: a right taken away or a disabled user
        // shows at the next refresh.
        const MelvarDbServiceCommon::AuthUser user = auth->FindUserById(userId);
        if (user.IsEmpty() || user.Disabled)
            rrb::Refuse("Access denied", 403);
        MelvarDbServiceCommon::JwtAccessToken renewed = auth->CreateJwtToken(user);
        // Overrides the expiry set by the store's token with one counted from the router's own
        // clock, the clock that _Verdict compares against.
        renewed.Expiry = _NowMs() + kAccessTokenLifeMs;
        // Makes a new session with a new id, so each successful refresh hands out a new pair of
        // tokens in place of the used one.
        return CreateRefreshTokenAndReply(r, user, fingerprint, std::move(renewed));
    });
}

Web::Restinio::RequestHandlingStatus RestinoRouterBase::_Logout(const RequestHandle& request) {
    MelvarDbServiceCommon::JwtAccessToken access(_options.SigningKey);
    // Neither token's expiry is tested in this route, so a client whose tokens have run out can
    // still end its session.
    if (!IsValidJwtAccessToken(request, access))
        rrb::Refuse("Access token not valid", 401);
    MelvarDbServiceCommon::JwtRefreshToken refresh(_options.SigningKey);
    if (!IsValidJwtRefreshToken(request, refresh))
        rrb::Refuse("Refresh token not valid", 401);
    return _QueueIdentity(request, [this, refreshId = refresh.Guid](const RequestHandle& r) {
        // Forgotten once the store has let it go, so no check running meanwhile keeps it.
        const auto auth = _Auth();
        // False for a missing store as well as for a session the store did not delete. The refusal
        // below therefore also keeps the later use of *auth from meeting a null pointer.
        const bool deleted = auth && auth->DeleteJwtSession(refreshId);
        _ForgetSession(refreshId);
        if (!deleted)
            rrb::Refuse("Close session trouble", 401);
        // The cookie is removed only with a successful answer; after a refusal the browser keeps
        // the one it has.
        return _ReplyIdentity(r, *auth, L"", _DeleteCookie());
    });
}

void RestinoRouterBase::_LogText(const std::wstring& text) const {
    if (_log)
        _log->LogRecord(std::wstring_view(text), 0);
}

}  // namespace Core
