#pragma once

// The request handler of the HTTP server: an ordered table of routes (method, path pattern,
// handler), an optional pre-route check and an optional handler for requests no route takes.
// The first route whose method and pattern match, and which the pre-route admits, handles the
// request; an exception escaping the pre-route or a handler becomes a JSON error reply
// (ServiceException's form, any other exception 500). With the log switch on, every request,
// reply, unhandled request and elapsed time is a level-4 record of the debug log; header values
// and bodies that carry credentials are written as "***".
//
// Routes are added while the (derived) router is constructed; afterwards it is only read, and
// the dispatch runs on several I/O threads at once, so handlers must accept concurrent calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/RestinioRequest.h"

class IDebugLog;

namespace Web::Restinio {

class ServiceException;

class Router {
public:
    using RouteHandler = std::function<RequestHandlingStatus(const RequestHandle&, const RouteParams&)>;
    using UnhandledHandler = std::function<RequestHandlingStatus(const RequestHandle&)>;
    // Given the pattern of the route that matched (as it was added), never the raw target: a
    // decision that depends on the path belongs to the route the request reaches.
    using PreRoute = std::function<bool(const RequestHandle&, std::string_view routePattern)>;
    // A reply header field: name, value.
    using HeaderField = std::pair<std::string, std::string>;

    // Writes to the process debug log.
    explicit Router(bool log);
    Router(bool log, std::shared_ptr<IDebugLog> debugLog);
    virtual ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Express syntax: literal segments and ":name" parameters (also "(\\d+)" restrictions). The
    // pattern is compiled here; a malformed one throws.
    void Add(HttpMethod method, std::string_view pattern, RouteHandler handler);
    void add_handler(HttpMethod method, std::string_view pattern, RouteHandler handler);
    // One of each: a later call replaces the earlier function.
    void AddPreRoute(PreRoute preRoute);
    void AddUnhandled(UnhandledHandler handler);
    void non_matched_request_handler(UnhandledHandler handler);

    RequestHandlingStatus operator()(const RequestHandle& request) const;

    // The routes in the order they were added: method and pattern.
    std::vector<std::pair<HttpMethod, std::string>> RouteTable() const;

    // The server that dispatches to this router is going, its I/O threads have ended: drops
    // what the router keeps of the server's connections (the WebSocket handles, which keep
    // the server's connection settings, and with them this router, alive).
    virtual void ReleaseConnections() {}

    // Every form answers Accepted. Forms with a body add "Content-Type: text/json; charset=utf-8".
    RequestHandlingStatus Reply(const RequestHandle& request, const StatusLine& status) const;
    RequestHandlingStatus Reply(const RequestHandle& request, uint16_t code) const;
    RequestHandlingStatus Reply(const RequestHandle& request, const StatusLine& status, std::string_view utf8) const;
    RequestHandlingStatus Reply(const RequestHandle& request, const StatusLine& status, std::wstring_view text) const;
    RequestHandlingStatus Reply(const RequestHandle& request, uint16_t code, std::string_view utf8) const;
    RequestHandlingStatus Reply(const RequestHandle& request, uint16_t code, std::wstring_view text) const;

    void LogRequest(const RequestHandle& request) const;
    void LogResponse(const RequestHandle& request, const StatusLine& status, std::string_view utf8Body) const;
    void LogNotHandledRequest(const RequestHandle& request) const;
    // "ELAPSED <id>: <ms> ms".
    void LogElapsed(const RequestHandle& request, int64_t milliseconds) const;

    bool IsLogOn() const { return _logOn; }

    // The header text of the request record: "name: value" joined by "; ", secrets as "***".
    static std::wstring GetHeadersAsWideString(const RequestHandle& request);

    // A reply sent after the handler has returned (the handler answers Accepted and leaves the
    // reply to this), from any thread, also once the router is gone: it keeps what the reply
    // record needs. Sends at most once; an empty one sends nothing.
    class LateReply {
    public:
        LateReply() = default;
        void Send(const StatusLine& status, const std::vector<HeaderField>& headers, std::string utf8Body);
        explicit operator bool() const noexcept { return static_cast<bool>(_request); }

    private:
        friend class Router;
        RequestHandle _request;
        std::shared_ptr<IDebugLog> _log;
        bool _logOn = false;
    };

protected:
    LateReply MakeLateReply(const RequestHandle& request) const;
    // Runs a route's work after its handler has returned Accepted (on another thread): the work
    // replies itself, and what it throws is answered as the dispatch answers a handler's
    // exception.
    void RunDetached(const RequestHandle& request,
                     const std::function<RequestHandlingStatus(const RequestHandle&)>& work) const;
    // The header fields of an error reply the router makes of an exception: the JSON content
    // type; a derived router adds what every reply of its own carries (CORS rows).
    virtual std::vector<HeaderField> ErrorReplyHeaders(const RequestHandle& request) const;
    // The one way out for every reply: the reply record, then the response with the given header
    // fields (in order) and body (none when empty). Answers Accepted.
    RequestHandlingStatus SendResponse(const RequestHandle& request, const StatusLine& status,
                                       const std::vector<HeaderField>& headers, std::string utf8Body) const;

private:
    struct Route;
    // A route whose pattern is a plain path, under that path in lower case: the dispatch finds
    // it without trying the patterns before it, when none of them could take that path.
    struct LiteralRoute {
        std::string Key;
        size_t Index;
    };

    // The first literal route that takes a request of that method on the (normalised) path,
    // and before which no route could; the number of routes when there is none.
    size_t _FirstCandidate(HttpMethod method, std::string_view path) const;
    RequestHandlingStatus _ReplyError(const RequestHandle& request, const ServiceException& error) const;
    void _Write(std::wstring&& text) const;

    bool _logOn;
    std::shared_ptr<IDebugLog> _log;
    std::vector<std::unique_ptr<Route>> _routes;
    // Sorted by key, then by index.
    std::vector<LiteralRoute> _literals;
    UnhandledHandler _unhandled;
    PreRoute _preRoute;
};

}  // namespace Web::Restinio
