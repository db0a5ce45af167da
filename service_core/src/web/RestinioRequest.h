#pragma once

// The request as route handlers see it, without the HTTP library in the header: a handle to one
// received request (method, target, header fields, body, ids), the parameters a route pattern
// took from its path, the status line of a reply and the handling status the library is told.
// The .cpp files that need the library's own request (the WebSocket upgrade) get it through
// web/internal/RestinioNative.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Web::Restinio {

// The library's values: accepted 0, rejected 1, not handled 2.
enum class RequestHandlingStatus : int32_t {
    Accepted = 0,
    Rejected = 1,
    NotHandled = 2,
};

enum class HttpMethod : int32_t {
    Delete,
    Get,
    Head,
    Post,
    Put,
    Options,
    Patch,
};

struct StatusLine {
    uint16_t Code = 0;
    std::string Reason;

    bool operator==(const StatusLine&) const = default;
};

// A shared handle to one request; copies refer to the same request. Empty by default.
class RequestHandle {
public:
    RequestHandle() = default;

    explicit operator bool() const noexcept { return static_cast<bool>(_native); }

    // The id the library gives the request on its connection, and the connection's id.
    uint64_t RequestId() const;
    uint64_t ConnectionId() const;
    // "GET", "POST", ...
    std::string_view MethodName() const;
    // The request target as received, the part before "?" and the part after it.
    std::string_view Target() const;
    std::string_view Path() const;
    std::string_view Query() const;
    const std::string& Body() const;
    // The peer's IP address as text ("127.0.0.1"), without the port.
    std::string RemoteAddress() const;
    // The first field of that name, ASCII case ignored.
    std::optional<std::string_view> Header(std::string_view name) const;
    // Every header field in the order received.
    void ForEachHeader(const std::function<void(std::string_view name, std::string_view value)>& fn) const;

private:
    friend class NativeAccess;
    explicit RequestHandle(std::shared_ptr<void> native) : _native(std::move(native)) {}
    // The library's request object (shared with the library, no copy).
    std::shared_ptr<void> _native;
};

// What a route pattern took from the path: the named parameters (":name") in pattern order and
// the unnamed ones by index. Texts as they stand in the (normalised) path.
class RouteParams {
public:
    RouteParams() = default;
    RouteParams(std::vector<std::pair<std::string, std::string>> named, std::vector<std::string> indexed)
        : _named(std::move(named)), _indexed(std::move(indexed)) {}

    // Exact, case-sensitive name.
    std::optional<std::string_view> Get(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& Named() const { return _named; }
    const std::vector<std::string>& Indexed() const { return _indexed; }

private:
    std::vector<std::pair<std::string, std::string>> _named;
    std::vector<std::string> _indexed;
};

}  // namespace Web::Restinio
