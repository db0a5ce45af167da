/*
 * Bridges the service's request types and the HTTP library's. A RequestHandle holds the library's
 * request behind a type-erased shared pointer; the accessors here cast it back and read straight
 * from the library's object, so the views they return live as long as that request does.
 * RouterHandler is the entry point: it wraps an incoming request, runs the Router and converts the
 * resulting status back.
 */
#include "web/RestinioRequest.h"

#include "debuglog/IDebugLog.h"
#include "text/text_conv.h"
#include "web/RestinioRouter.h"
#include "web/internal/RestinioNative.h"

namespace Web::Restinio {

// The casts from the type-erased pointer are unchecked. They hold because Make accepts nothing but
// a NativeRequestHandle, so a non-empty handle built here points to a library request.
class NativeAccess {
public:
    static const NativeRequestHandle Get(const RequestHandle& request) {
        return std::static_pointer_cast<restinio::request_t>(request._native);
    }
    // Reads without touching the reference count. The handle must not be empty: the pointer is
    // dereferenced without a test, and the accessors below inherit that precondition.
    static const restinio::request_t& Ref(const RequestHandle& request) {
        return *static_cast<const restinio::request_t*>(request._native.get());
    }
    static RequestHandle Make(NativeRequestHandle request) { return RequestHandle(std::move(request)); }
};

NativeRequestHandle NativeRequest(const RequestHandle& request) { return NativeAccess::Get(request); }

RequestHandle WrapRequest(NativeRequestHandle request) { return NativeAccess::Make(std::move(request)); }

uint64_t RequestHandle::RequestId() const { return NativeAccess::Ref(*this).request_id(); }

uint64_t RequestHandle::ConnectionId() const { return NativeAccess::Ref(*this).connection_id(); }

std::string_view RequestHandle::MethodName() const {
    // A string_view must not be built from a null pointer, so a missing name becomes an empty
    // view.
    const char* name = NativeAccess::Ref(*this).header().method().c_str();
    return name ? std::string_view(name) : std::string_view();
}

std::string_view RequestHandle::Target() const { return NativeAccess::Ref(*this).header().request_target(); }

std::string_view RequestHandle::Path() const { return NativeAccess::Ref(*this).header().path(); }

std::string_view RequestHandle::Query() const { return NativeAccess::Ref(*this).header().query(); }

const std::string& RequestHandle::Body() const { return NativeAccess::Ref(*this).body(); }

std::string RequestHandle::RemoteAddress() const {
    return NativeAccess::Ref(*this).remote_endpoint().address().to_string();
}

std::optional<std::string_view> RequestHandle::Header(std::string_view name) const {
    // An absent field gives nullopt, while a field sent with no value gives an empty view; callers
    // can tell the two apart.
    const std::string* value = NativeAccess::Ref(*this).header().try_get_field(name);
    if (!value)
        return std::nullopt;
    return std::string_view(*value);
}

void RequestHandle::ForEachHeader(const std::function<void(std::string_view, std::string_view)>& fn) const {
    NativeAccess::Ref(*this).header().for_each_field(
        [&](const restinio::http_header_field_t& f) { fn(f.name(), f.value()); });
}

// Scans in pattern order, so the first of two equal names wins. The view points into this object's
// own string.
std::optional<std::string_view> RouteParams::Get(std::string_view name) const {
    for (const auto& [key, value] : _named)
        if (key == name)
            return std::string_view(value);
    return std::nullopt;
}

restinio::http_status_line_t ToNativeStatusLine(const StatusLine& line) {
    return restinio::http_status_line_t(restinio::http_status_code_t(line.Code), line.Reason);
}

restinio::request_handling_status_t ToNativeStatus(RequestHandlingStatus status) {
    switch (status) {
    case RequestHandlingStatus::Accepted:
        return restinio::request_accepted();
    case RequestHandlingStatus::Rejected:
        return restinio::request_rejected();
    case RequestHandlingStatus::NotHandled:
        break;
    }
    // Reached for NotHandled and for a value outside the enum.
    return restinio::request_not_handled();
}

RequestHandlingStatus FromNativeStatus(restinio::request_handling_status_t status) {
    // A plain numeric cast: it relies on the enum keeping the library's numbers, so renumbering
    // RequestHandlingStatus breaks it silently.
    return static_cast<RequestHandlingStatus>(static_cast<int32_t>(status));
}

restinio::http_method_id_t ToNativeMethod(HttpMethod method) {
    switch (method) {
    case HttpMethod::Delete:
        return restinio::http_method_delete();
    case HttpMethod::Get:
        return restinio::http_method_get();
    case HttpMethod::Head:
        return restinio::http_method_head();
    case HttpMethod::Post:
        return restinio::http_method_post();
    case HttpMethod::Put:
        return restinio::http_method_put();
    case HttpMethod::Options:
        return restinio::http_method_options();
    case HttpMethod::Patch:
        break;
    }
    return restinio::http_method_patch();
}

bool Logger::Wants(int32_t level) const { return _log && level <= _log->GetLogLevel(); }

// Dereferences the log without a test; Wants returns false when there is none, so ask it first.
void Logger::Write(int32_t level, const std::string& utf8) const {
    _log->LogRecord(text::UTF8_UTF16(utf8), level);
}

RouterHandler::RouterHandler(std::unique_ptr<Router> router) : _router(std::move(router)) {}
RouterHandler::RouterHandler(RouterHandler&&) noexcept = default;
RouterHandler::~RouterHandler() = default;

restinio::request_handling_status_t RouterHandler::operator()(NativeRequestHandle request) const {
    return ToNativeStatus((*_router)(WrapRequest(std::move(request))));
}

}  // namespace Web::Restinio
