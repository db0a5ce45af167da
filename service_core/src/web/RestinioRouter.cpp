/*
 * Dispatches requests to route handlers in the order the routes were added and sends the replies.
 * Add fills the route list and, for plain-text patterns, a sorted index that lets operator() jump
 * directly to a route. A handler answers through Reply or SendResponse, or later through a
 * LateReply; an exception it throws becomes a JSON error reply. Nothing here locks the routes or
 * the hooks, so set them up before requests arrive. Log records pass through helpers that mask
 * credentials.
 */
#include "web/RestinioRouter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "web/RestinioHelpers.h"
#include "web/ServiceException.h"
#include "web/internal/RestinioNative.h"

namespace Web::Restinio {

namespace restinio_router {

using RouteEntry = restinio::router::generic_express_route_entry_t<restinio::router::pcre2_regex_engine_t<>,
                                                                   restinio::no_extra_data_factory_t>;

constexpr int32_t kRecordLevel = 4;
constexpr std::wstring_view kHidden = L"***";

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The casts to unsigned char are needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           }) != text.end();
}

// Header fields whose values are credentials: tokens, cookies, the test-access key and the
// token a WebSocket client may send as its protocol.
bool IsSecretHeader(std::string_view name) {
    // Names are compared whole, so "cookie" is masked but a longer name that merely contains it is
    // not matched by that entry.
    for (std::string_view secret : {"Authorization", "Cookie", "Set-Cookie", "TestAccess", "Sec-WebSocket-Protocol"})
        if (EqualsNoCase(name, secret))
            return true;
    return false;
}

// Bodies of the identity routes (logins, tokens) and any body naming a password stay out of
// the log. The path is compared as the routes see it, with unreserved characters decoded.
bool IsSecretBody(const RequestHandle& request, std::string_view body) {
    // This test applies on any route. The path test below looks at the request even when the body
    // is a reply, so what a login returns is hidden along with what was sent.
    if (ContainsNoCase(body, "password"))
        return true;
    // The routes take any case of a path, and so does this test.
    constexpr std::string_view kIdentity = "/api/identity/";
    // Decoding comes first so that an escaped spelling of the prefix is recognised as the routes
    // would recognise it. The comparison covers the first 14 characters, so "/API/Identity/token"
    // counts as an identity path.
    const std::string path = RoutedPath(request.Path());
    return path.size() >= kIdentity.size() && EqualsNoCase(std::string_view(path).substr(0, kIdentity.size()), kIdentity);
}

std::wstring BodyText(const RequestHandle& request, std::string_view body) {
    return IsSecretBody(request, body) ? std::wstring(kHidden) : text::UTF8_UTF16(body);
}

// Copies names and values into strings of their own, so the result does not depend on the
// library's parameter object or its path buffer. Parameters that were never filled, as for a
// directly found literal route, give two empty lists.
RouteParams ToParams(const restinio::router::route_params_t& params) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& [name, value] : restinio::router::impl::route_params_accessor_t::named_parameters(params))
        named.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    std::vector<std::string> indexed;
    for (const auto& value : restinio::router::impl::route_params_accessor_t::indexed_parameters(params))
        indexed.emplace_back(value.data(), value.size());
    return RouteParams(std::move(named), std::move(indexed));
}

// A pattern without parameters, escapes or groups matches only its own text (any case, one
// trailing "/" or none).
bool IsLiteralPattern(std::string_view pattern) {
    // "/api/users" is literal; "/api/users/:id" is not, because of the colon.
    return !pattern.empty() && pattern.find_first_of(":(\\") == std::string_view::npos;
}

// Paths longer than this are left to the ordered scan.
constexpr size_t kLiteralKeyLimit = 256;

// A method without an HttpMethod counterpart gives nullopt; the dispatcher then skips the literal
// index and scans from the first route.
std::optional<HttpMethod> OwnMethod(const restinio::http_method_id_t& method) {
    for (HttpMethod own : {HttpMethod::Get, HttpMethod::Put, HttpMethod::Post, HttpMethod::Delete, HttpMethod::Options,
                           HttpMethod::Head, HttpMethod::Patch})
        if (ToNativeMethod(own) == method)
            return own;
    return std::nullopt;
}

void WriteRecord(IDebugLog& log, std::wstring&& text) {
    if (kRecordLevel > log.GetLogLevel())
        return;
    log.LogRecord(std::move(text), kRecordLevel);
}

void WriteReplyRecord(IDebugLog& log, const RequestHandle& request, const StatusLine& status,
                      std::string_view utf8Body) {
    // Request 7 answered 200 without a body reads "REPLY 7: CODE 200"; with a masked body, ",
    // DATA: ***" follows.
    std::wstring record = L"REPLY " + std::to_wstring(request.RequestId()) + L": CODE " + std::to_wstring(status.Code);
    if (!utf8Body.empty())
        record += L", DATA: " + BodyText(request, utf8Body);
    WriteRecord(log, std::move(record));
}

// The response goes to the request's connection, whose own executor writes it: callable from
// any thread.
void SendNative(const RequestHandle& request, const StatusLine& status,
                const std::vector<Router::HeaderField>& headers, std::string utf8Body) {
    // The library lets a request create its response once; a second attempt throws, which
    // _ReplyError relies on when a handler answered and then failed.
    auto response = NativeRequest(request)->create_response(ToNativeStatusLine(status));
    for (const Router::HeaderField& field : headers)
        response.append_header(field.first, field.second);
    if (!utf8Body.empty())
        response.set_body(std::move(utf8Body));
    response.done();
}

// Times one dispatch by scope: the destructor writes the record on whichever path leaves
// operator(). It keeps references, so the router and the request must outlive it. Work a handler
// leaves for later is not counted.
class ElapsedRecord {
public:
    ElapsedRecord(const Router& router, const RequestHandle& request)
        : _router(router), _request(request), _start(std::chrono::steady_clock::now()) {}
    ~ElapsedRecord() {
        if (!_router.IsLogOn())
            return;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start).count();
        _router.LogElapsed(_request, ms);
    }

private:
    const Router& _router;
    const RequestHandle& _request;
    std::chrono::steady_clock::time_point _start;
};

// The error the client is answered for the exception being handled: a handler's own refusal as
// it is, anything else as 500.
ServiceException CurrentError() {
    // The bare throw rethrows the exception in flight, so call this from inside a catch block;
    // with none in flight the process terminates. The ServiceException clause comes first to keep
    // the status and details a handler chose.
    try {
        throw;
    } catch (const ServiceException& e) {
        return e;
    } catch (const std::exception& e) {
        return ServiceException("Unexpected exception during request processing", 500, e.what());
    } catch (...) {
        return ServiceException("Unexpected exception during request processing", 500, "");
    }
}

}  // namespace restinio_router

// Entry answers whether a request matches, Handler does the work, and Pattern is kept as text for
// the pre-route, the route table and the shadow test in Add.
struct Router::Route {
    HttpMethod Method;
    std::string Pattern;
    restinio_router::RouteEntry Entry;
    RouteHandler Handler;
};

Router::Router(bool log) : Router(log, Environment()->DebugLog()) {}

Router::Router(bool log, std::shared_ptr<IDebugLog> debugLog) : _logOn(log), _log(std::move(debugLog)) {}

Router::~Router() = default;

// Order of calls is precedence: an earlier route that matches is tried before a later one. A
// literal pattern may also enter the index, but it stays in the ordered list either way, so
// leaving it out of the index costs speed and not correctness.
void Router::Add(HttpMethod method, std::string_view pattern, RouteHandler handler) {
    // The entry's own handler is never called: the dispatch runs ours with our parameters.
    auto route = std::make_unique<Route>(Route{
        method, std::string(pattern),
        restinio_router::RouteEntry(ToNativeMethod(method), restinio::string_view_t(pattern.data(), pattern.size()),
                                    [](const restinio::request_handle_t&, restinio::router::route_params_t) {
                                        return restinio::request_not_handled();
                                    }),
        std::move(handler)});
    if (restinio_router::IsLiteralPattern(pattern) && pattern.size() <= restinio_router::kLiteralKeyLimit) {
        // Found directly only when no route before it takes a form of its path; the patterns
        // ignore case, so the pattern's own text and its "/" form stand for every form.
        bool shadowed = false;
        // If GET "/api/:name" was added before GET "/api/users", the earlier entry matches
        // "/api/users" and the new route stays out of the index, so dispatch still meets the
        // parameter route first. In the opposite order "/api/users" is indexed. The probe header
        // carries the method too, so a route for another method does not shadow.
        for (const std::string& form : {route->Pattern, route->Pattern + "/"}) {
            const restinio::http_request_header_t header(ToNativeMethod(method), form);
            for (const std::unique_ptr<Route>& earlier : _routes) {
                // Built anew for each attempt because a successful match takes the path's
                // contents.
                restinio::router::impl::target_path_holder_t path(header.path());
                restinio::router::route_params_t params;
                shadowed = shadowed || earlier->Entry.match(header, path, params);
            }
        }
        if (!shadowed) {
            std::string key(pattern);
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The index is the position the route takes at the push_back below, so nothing may be
            // added to the list in between. Routes are only appended, which keeps stored indexes
            // valid.
            const LiteralRoute literal{std::move(key), _routes.size()};
            // Keeps the index sorted by key, then by position. _FirstCandidate's binary search
            // needs the first, and its stop at the first fitting method needs the second.
            _literals.insert(std::upper_bound(_literals.begin(), _literals.end(), literal,
                                              [](const LiteralRoute& a, const LiteralRoute& b) {
                                                  return std::tie(a.Key, a.Index) < std::tie(b.Key, b.Index);
                                              }),
                             literal);
        }
    }
    _routes.push_back(std::move(route));
}

// Returns the position of the earliest indexed route for this method and path, or _routes.size()
// when there is none. The path must already be normalised; case is handled here.
size_t Router::_FirstCandidate(HttpMethod method, std::string_view path) const {
    // The extra character leaves room for a trailing "/": a 256-character pattern requested with
    // one is 257 long. This test also keeps the copy below inside its fixed buffer.
    if (_literals.empty() || path.size() > restinio_router::kLiteralKeyLimit + 1)
        return _routes.size();
    char lower[restinio_router::kLiteralKeyLimit + 1];
    std::transform(path.begin(), path.end(), lower,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "/API/Users/" is looked up as "/api/users/" and then as "/api/users". A lone "/" is not
    // shortened, since that would leave an empty key.
    const std::string_view whole(lower, path.size());
    size_t first = _routes.size();
    // The path itself, and without the one trailing "/" the patterns allow.
    for (std::string_view key : {whole, whole.size() > 1 && whole.back() == '/' ? whole.substr(0, whole.size() - 1)
                                                                                 : std::string_view()}) {
        if (key.empty())
            continue;
        auto it = std::lower_bound(_literals.begin(), _literals.end(), key,
                                   [](const LiteralRoute& l, std::string_view k) { return l.Key < k; });
        // Routes for different methods can share a key. They stand in order of position, so the
        // first with the right method is the earliest for this key.
        for (; it != _literals.end() && it->Key == key; ++it)
            if (_routes[it->Index]->Method == method) {
                // Both spellings may hit; the route added first wins, as it would in the ordered
                // scan.
                first = std::min(first, it->Index);
                break;
            }
    }
    return first;
}

void Router::add_handler(HttpMethod method, std::string_view pattern, RouteHandler handler) {
    Add(method, pattern, std::move(handler));
}

// Returns copies in matching order; routes added later do not show up in a table already taken.
std::vector<std::pair<HttpMethod, std::string>> Router::RouteTable() const {
    std::vector<std::pair<HttpMethod, std::string>> table;
    for (const std::unique_ptr<Route>& route : _routes)
        table.emplace_back(route->Method, route->Pattern);
    return table;
}

// There is one pre-route: a second call replaces the first. The same holds for the unhandled
// handler below.
void Router::AddPreRoute(PreRoute preRoute) { _preRoute = std::move(preRoute); }

void Router::AddUnhandled(UnhandledHandler handler) { _unhandled = std::move(handler); }

void Router::non_matched_request_handler(UnhandledHandler handler) { AddUnhandled(std::move(handler)); }

// Tries routes until one matches and passes the pre-route, then returns its handler's status
// unchanged. Without such a route the unhandled handler decides, and without that the result is
// NotHandled.
RequestHandlingStatus Router::operator()(const RequestHandle& request) const {
    // An empty handle has no request to read, so it must leave before the timer and the log ask
    // for its id.
    if (!request)
        return RequestHandlingStatus::NotHandled;
    // Declared before the other locals so that it is destroyed last: its time includes the request
    // record and an error reply.
    restinio_router::ElapsedRecord elapsed(*this, request);
    if (_logOn)
        LogRequest(request);

    // Filled in the catch block and answered after it, when the try block's locals are already
    // gone.
    std::optional<ServiceException> error;
    try {
        const NativeRequestHandle native = NativeRequest(request);
        const auto& header = native->header();
        // A match hands the normalised path over to its parameters, so a route the pre-route
        // refused leaves the next one a fresh copy to match.
        std::optional<restinio::router::impl::target_path_holder_t> path;
        // The list's size stands for "no literal route" and equals no index in the loop below.
        size_t literal = _routes.size();
        if (const std::optional<HttpMethod> method = restinio_router::OwnMethod(header.method())) {
            // Without escapes the path is its own normal form.
            const std::string_view raw = header.path();
            // A path with "%" must be normalised before the lookup: "/api/%75sers" becomes
            // "/api/users" and can then hit the index. The normalised copy is kept for the scan.
            if (raw.find('%') == std::string_view::npos) {
                literal = _FirstCandidate(*method, raw);
            } else {
                path.emplace(raw);
                literal = _FirstCandidate(*method, std::string_view(path->view().data(), path->view().size()));
            }
        }
        // With a literal hit at 5 the loop starts at 5: Add has established that no earlier route
        // takes this path for this method. Without a hit it starts at 0. It continues past a
        // refused literal route, so later patterns still get their turn.
        for (size_t index = literal < _routes.size() ? literal : 0; index < _routes.size(); ++index) {
            const std::unique_ptr<Route>& route = _routes[index];
            restinio::router::route_params_t params;
            // The literal route was already matched by its key, so the regular expression is
            // skipped and its parameters stay empty.
            if (index != literal) {
                // The path is normalised on first need and reused after failed matches, which
                // leave it intact.
                if (!path)
                    path.emplace(header.path());
                if (!route->Entry.match(header, *path, params))
                    continue;
                path.reset();
            }
            // A refusal moves on to the next matching route instead of ending the dispatch. The
            // pre-route is given the pattern as registered, not the requested path.
            if (_preRoute && !_preRoute(request, route->Pattern))
                continue;
            return route->Handler(request, restinio_router::ToParams(params));
        }
        // Runs inside the try block, so an exception from it is answered like one from a route
        // handler.
        if (_unhandled)
            return _unhandled(request);
    } catch (...) {
        error = restinio_router::CurrentError();
    }
    if (error)
        return _ReplyError(request, *error);

    if (_logOn)
        LogNotHandledRequest(request);
    return RequestHandlingStatus::NotHandled;
}

// Turns an error into a JSON reply through SendResponse, so it is logged like other replies. A
// standard exception while sending is recorded and not passed on.
RequestHandlingStatus Router::_ReplyError(const RequestHandle& request, const ServiceException& error) const {
    JSON::Value body;
    error.ToJson(body);
    // A status of 0 means none was chosen and becomes 400. One that does not fit a positive 16-bit
    // code becomes 500: 404 stays 404, while 70000 and -1 both give 500.
    const int32_t status = error.Status() == 0 ? 400 : error.Status();
    const uint16_t code = status > 0 && status <= 0xFFFF ? static_cast<uint16_t>(status) : 500;
    try {
        std::vector<HeaderField> headers = ErrorReplyHeaders(request);
        // The back-off's refusal, and a store not confirmed or busy, say when to come again.
        if ((code == 429 || code == 503) && error.RetryAfterSeconds() > 0)
            headers.emplace_back("Retry-After", std::to_string(error.RetryAfterSeconds()));
        return SendResponse(request, StatusCodeToRestinioStatusLine(code), headers,
                            text::UTF16_UTF8(body.GetString()));
    } catch (const std::exception& e) {
        // A handler that answered and then threw has used up its response: the client has its
        // reply; the error goes to the log.
        if (_log)
            _log->LogRecord(L"Router. Error reply not sent: " + text::UTF8_UTF16(e.what()) + L"; error: " +
                                text::UTF8_UTF16(error.what()),
                            0);
        return RequestHandlingStatus::Accepted;
    }
}

std::vector<Router::HeaderField> Router::ErrorReplyHeaders(const RequestHandle&) const {
    return {{"Content-Type", "text/json; charset=utf-8"}};
}

// Sends neither a body nor a Content-Type field; the overloads that take text add the JSON content
// type.
RequestHandlingStatus Router::Reply(const RequestHandle& request, const StatusLine& status) const {
    return SendResponse(request, status, {}, std::string());
}

RequestHandlingStatus Router::Reply(const RequestHandle& request, uint16_t code) const {
    return Reply(request, StatusCodeToRestinioStatusLine(code));
}

RequestHandlingStatus Router::Reply(const RequestHandle& request, const StatusLine& status,
                                    std::string_view utf8) const {
    return SendResponse(request, status, {{"Content-Type", "text/json; charset=utf-8"}}, std::string(utf8));
}

RequestHandlingStatus Router::Reply(const RequestHandle& request, const StatusLine& status,
                                    std::wstring_view text) const {
    // The converted string is a temporary that lives until the end of this statement; the overload
    // called copies it before then, so the view does not dangle.
    return Reply(request, status, std::string_view(text::UTF16_UTF8(text)));
}

RequestHandlingStatus Router::Reply(const RequestHandle& request, uint16_t code, std::string_view utf8) const {
    return Reply(request, StatusCodeToRestinioStatusLine(code), utf8);
}

RequestHandlingStatus Router::Reply(const RequestHandle& request, uint16_t code, std::wstring_view text) const {
    return Reply(request, StatusCodeToRestinioStatusLine(code), text);
}

RequestHandlingStatus Router::SendResponse(const RequestHandle& request, const StatusLine& status,
                                           const std::vector<HeaderField>& headers, std::string utf8Body) const {
    // Logged before sending because the body is moved into the response on the next step.
    if (_logOn)
        LogResponse(request, status, utf8Body);
    restinio_router::SendNative(request, status, headers, std::move(utf8Body));
    return RequestHandlingStatus::Accepted;
}

// For work that runs outside operator(), where no dispatcher catches its exceptions: they are
// answered here in the same way. It runs on the calling thread, and the status it returns is
// dropped, so the work must send its own reply.
void Router::RunDetached(const RequestHandle& request,
                         const std::function<RequestHandlingStatus(const RequestHandle&)>& work) const {
    std::optional<ServiceException> error;
    try {
        work(request);
    } catch (...) {
        error = restinio_router::CurrentError();
    }
    if (error)
        _ReplyError(request, *error);
}

// Copies the request handle, the shared log and the log flag but no reference to the router, so
// the reply can still be sent after the router is gone.
Router::LateReply Router::MakeLateReply(const RequestHandle& request) const {
    LateReply late;
    late._request = request;
    late._log = _log;
    late._logOn = _logOn;
    return late;
}

void Router::LateReply::Send(const StatusLine& status, const std::vector<HeaderField>& headers, std::string utf8Body) {
    // Empty when default-constructed or already used; sending then does nothing.
    if (!_request)
        return;
    // The handle is given up before anything is sent, so a second Send finds it empty even if this
    // one throws. The local copy keeps the request alive until the response is handed over.
    const RequestHandle request = std::move(_request);
    _request = RequestHandle();
    if (_logOn && _log)
        restinio_router::WriteReplyRecord(*_log, request, status, utf8Body);
    restinio_router::SendNative(request, status, headers, std::move(utf8Body));
}

// Gives "Host: example; Cookie: ***": fields in the order received, with credential values masked
// and their names kept.
std::wstring Router::GetHeadersAsWideString(const RequestHandle& request) {
    std::wstring out;
    request.ForEachHeader([&](std::string_view name, std::string_view value) {
        if (!out.empty())
            out += L"; ";
        out += text::UTF8_UTF16(name);
        out += L": ";
        if (restinio_router::IsSecretHeader(name))
            out += restinio_router::kHidden;
        else
            out += text::UTF8_UTF16(value);
    });
    return out;
}

// Records the path without the query, and leaves the BODY part out when the body is empty. Like
// the other Log methods it returns early without a log, because the writing helpers dereference
// it.
void Router::LogRequest(const RequestHandle& request) const {
    if (!request || !_log)
        return;
    std::wstring record = L"Request " + std::to_wstring(request.RequestId()) + L": " +
                          text::UTF8_UTF16(request.MethodName()) + L" " + text::UTF8_UTF16(request.Path()) +
                          L", HEADERS: " + GetHeadersAsWideString(request);
    const std::string& body = request.Body();
    if (!body.empty())
        record += L", BODY: " + restinio_router::BodyText(request, body);
    _Write(std::move(record));
}

void Router::LogResponse(const RequestHandle& request, const StatusLine& status, std::string_view utf8Body) const {
    if (!request || !_log)
        return;
    restinio_router::WriteReplyRecord(*_log, request, status, utf8Body);
}

void Router::LogNotHandledRequest(const RequestHandle& request) const {
    if (!request || !_log)
        return;
    _Write(L"NOT HANDLED " + std::to_wstring(request.RequestId()));
}

void Router::LogElapsed(const RequestHandle& request, int64_t milliseconds) const {
    if (!request || !_log)
        return;
    _Write(L"ELAPSED " + std::to_wstring(request.RequestId()) + L": " + std::to_wstring(milliseconds) + L" ms");
}

// Requires a log: callers test _log first.
void Router::_Write(std::wstring&& text) const {
    restinio_router::WriteRecord(*_log, std::move(text));
}

}  // namespace Web::Restinio
