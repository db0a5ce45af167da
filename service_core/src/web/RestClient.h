#pragma once

// A small blocking HTTP/1.1 client for one host and port: the player's way to the appliance's
// hardware REST service (device information, FM tuner frequencies, device parameters). Each
// call opens a new TCP connection, sends one request, reads the reply until the server closes
// the connection and answers the status code and body, or the body parsed as JSON.
//
// Every wait is bounded: resolving and connecting, and then the whole exchange, each within
// their time limit, and the reply within a size limit. A failure is never an exception: it is
// logged with the step that failed and answered as an empty body with status 0. The client
// keeps nothing between calls, so one client may serve several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "json/json_value.h"
#include "text/EnumConvert.h"

class IDebugLog;

namespace Core {

#define CORE_QUERY_METHODS_LIST(X) X(Get, 0, "GET") X(Post, 1, "POST") X(Put, 2, "PUT") X(Delete, 3, "DELETE")
CMN_ENUM_CLASS(QueryMethods, int32_t, CORE_QUERY_METHODS_LIST);

extern const cmn::EnumConvert QUERY_METHOD_TYPE_CONV;

struct QueryBehavior {
    QueryMethods Method = QueryMethods::Get;
    // The request target, written as it stands (query text included).
    std::wstring Path;
    // Extra header fields, sent in ascending key order.
    std::map<std::wstring, std::wstring> Headers;
    // Undefined: no body.
    JSON::Value Body;
    // Write the request to the debug log before sending it.
    bool LogQuery = false;
    // ExecQuery parses the reply body as JSON.
    bool ParseJsonReply = false;
};

struct QueryResult {
    // The reply body decoded from UTF-8; empty when there is none.
    std::wstring Body;
    // The status code of the status line; 0 when it gives none or the exchange failed.
    int32_t Status = 0;
};

class RestClient {
public:
    struct Limits {
        // Resolving the host and connecting to it.
        std::chrono::milliseconds ConnectTimeout{3000};
        // Writing the request and reading the whole reply, from the moment of connection.
        std::chrono::milliseconds ReplyTimeout{3000};
        // A longer reply is a failure.
        size_t MaxReplyBytes = 1024 * 1024;
    };

    // Takes the process debug log.
    RestClient(std::wstring host, uint32_t port);
    RestClient(std::wstring host, uint32_t port, Limits limits);

    // Without ParseJsonReply: true when a 2xx status line arrived. With it: false when the reply
    // body is empty, otherwise whether it parsed into `reply`.
    bool ExecQuery(const QueryBehavior& behavior, JSON::Value& reply) const;
    QueryResult ExecQueryWithResult(const QueryBehavior& behavior) const;
    QueryResult ExecByQueryWithBody(const QueryBehavior& behavior, const std::wstring& bodyText) const;

    // The request exactly as it is written to the connection (UTF-8, lines ended by CR LF).
    std::string BuildRequestText(const QueryBehavior& behavior, const std::wstring& bodyText) const;

    const std::wstring& Host() const { return _host; }
    uint32_t Port() const { return _port; }

private:
    void _Log(const std::wstring& text) const;

    std::wstring _host;
    uint32_t _port;
    Limits _limits;
    std::shared_ptr<IDebugLog> _log;
};

}  // namespace Core
