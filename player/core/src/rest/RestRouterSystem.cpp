// The route table's MPX/RDS, netplan, NTP, update and upload routes: each reads the request,
// calls one API operation and turns its result into the reply; the checks of what reaches the
// encoders, the system files and the update folders are the API's.

#include <exception>
#include <functional>
#include <utility>
#include <optional>
#include <string>
#include <tuple>

#include "api/IVexoServerApi.h"
#include "rest/RestRouter.h"
#include "text/text_conv.h"
#include "web/RestinioHelpers.h"

namespace RestApi {

namespace rest_router_system {

using Web::Restinio::HttpMethod;
using Web::Restinio::RouteParams;
using MelvarDbServiceCommon::RightsType;

// The upload's announced size: an unsigned 32-bit number, nothing else.
std::optional<unsigned> FileSize(const JSON::Value& body) {
    // The type is tested before Find, so a body that is an array or a plain value gives the same
    // null pointer as an object without the member.
    const JSON::Value* member = body.Type() == JSON::ObjectType_Object ? body.Find(L"FileSize") : nullptr;
    if (member == nullptr || member->Type() != JSON::ObjectType_Integer)
        return std::nullopt;
    try {
        // The conversion throws for an integer that does not fit: 4294967295 is still accepted,
        // while 4294967296 and -1 end in the catch. Zero passes here and is refused by the upload
        // route.
        return static_cast<unsigned>(*member);
    } catch (const JSON::Exception&) {
        return std::nullopt;  // negative or beyond 32 bits
    }
}

// An empty string stands for no usable name, whether the member is missing, is of another type or
// is itself empty, so the caller needs a single test.
std::wstring FileName(const JSON::Value& body) {
    const JSON::Value* member = body.Type() == JSON::ObjectType_Object ? body.Find(L"FileName") : nullptr;
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return std::wstring();
    // The cast gives a reference into the body; returning by value copies the text, so the result
    // does not depend on the body's lifetime.
    return static_cast<const std::wstring&>(*member);
}

// Empty when the route carries no id. The text is converted but not judged here; whether such a
// session exists is for the API call to find out.
std::optional<std::wstring> SessionId(const RouteParams& params) {
    const std::optional<std::string_view> id = params.Get("id");
    if (!id)
        return std::nullopt;
    return text::UTF8_UTF16(std::string(*id));
}

}  // namespace rest_router_system

namespace rrs = rest_router_system;

// For calls that answer just true or false, where there is no error text to pass on; the upload
// routes use it when the API refuses a chunk or a deletion.
RestRouter::RequestHandlingStatus RestRouter::_ReplyBareStatus(const RequestHandle& request, uint16_t code) const {
    return ReplyWithResponse(request, Web::Restinio::StatusCodeToRestinioStatusLine(code), L"", L"");
}

// Registers the Get and Put pair of one system document. The API's functions report through
// ErrInfo, whose text becomes the title of a 400. A path that needs no main member leaves required
// null, as the netplan routes do.
void RestRouter::_AddSystemDocumentRoutes(const char* path, std::function<ErrInfo(JSON::Value&)> get,
                                          std::function<ErrInfo(const JSON::Value&)> set, const wchar_t* required) {
    Add(rrs::HttpMethod::Get, path, [this, get](const RequestHandle& r, const rrs::RouteParams&) {
        JSON::Value json;
        // The document is filled through the argument and goes out after an ErrInfo that is ok; on
        // an error it is dropped, however much of it was filled.
        const ErrInfo err = get(json);
        if (!err.IsOk())
            return ReplyTitled(r, err.GetErrorStr(), 400);
        return ReplyJson(r, json);
    });
    // The closure keeps required as a bare pointer, so the text has to live as long as the route;
    // a string literal does, the buffer of a local string would not.
    Add(rrs::HttpMethod::Put, path, [this, set, required](const RequestHandle& r, const rrs::RouteParams&) {
        const JSON::Value body = Body(r);
        // A document without its main member would read as an empty one and wipe what is set.
        if (required != nullptr && (body.Type() != JSON::ObjectType_Object || body.Find(required) == nullptr))
            return ReplyTitled(r, std::wstring(L"Member not found: ") + required, 422);
        const ErrInfo err = set(body);
        if (!err.IsOk())
            return ReplyTitled(r, err.GetErrorStr(), 400);
        // The answer repeats the document the client sent. It is not read back from the system, so
        // changes made by the API while storing it would not show here.
        return ReplyJson(r, body);
    });
}

// Registers a Get and Put pair whose API calls both return a document together with an error text.
// Put therefore answers with the document that set returned, not with the request's body as
// _AddSystemDocumentRoutes does. The two titles are kept as pointers and have to outlive the
// routes.
void RestRouter::_AddMpxRdsRoutes(const char* path, const wchar_t* getTitle,
                                  std::function<ApiDocumentAndError()> get, const wchar_t* setTitle,
                                  std::function<ApiDocumentAndError(const JSON::Value&)> set) {
    // Both routes share this local closure and capture it by value, because the variable itself
    // ends with the function.
    const auto reply = [this](const RequestHandle& r, const ApiDocumentAndError& result, const wchar_t* title) {
        std::wstring error = result.Error;
        // Success takes two things, no error text and an object as document. An empty error with
        // any other document type gets the general text, so the client is not sent a 200 without
        // usable content.
        if (error.empty() && result.Document.Type() != JSON::ObjectType_Object)
            error = L"internal REST API error";
        // The title is joined with the error, so it has to end in its own separator: "Can`t set
        // RDS data: " is followed directly by the API's text.
        if (!error.empty())
            return ReplyTitled(r, title + error, 400);
        return ReplyJson(r, result.Document);
    };
    Add(rrs::HttpMethod::Get, path, [reply, getTitle, get](const RequestHandle& r, const rrs::RouteParams&) {
        return reply(r, get(), getTitle);
    });
    Add(rrs::HttpMethod::Put, path, [reply, setTitle, set](const RequestHandle& r, const rrs::RouteParams&) {
        return reply(r, set(Body(r)), setTitle);
    });
}

// Routes 62 to 69 of the table (68 and 69 behind the admin context).
void RestRouter::_AddMpxRdsAndNetplanRoutes() {
    // Three pairs make routes 62 to 67, and the netplan pair below adds 68 and 69.
    _AddMpxRdsRoutes(
        "/api/mpxrds/transmit_data", L"Can`t obtain RDS data: ", [this] { return _api.GetRdsData(); },
        L"Can`t set RDS data: ", [this](const JSON::Value& body) { return _api.SetRdsData(body); });
    _AddMpxRdsRoutes(
        "/api/mpxrds/rds_encoder_settings", L"Can`t obtain RDS encoder parameters: ",
        [this] { return _api.GetRdsPars(); }, L"Can`t set RDS encoder parameters: ",
        [this](const JSON::Value& body) { return _api.SetRdsPars(body); });
    _AddMpxRdsRoutes(
        "/api/mpxrds/mpx_encoder_settings", L"Can`t obtain MPX encoder parameters: ",
        [this] { return _api.GetMpxPars(); }, L"Can`t set MPX encoder parameters: ",
        [this](const JSON::Value& body) { return _api.SetMpxPars(body); });
    // The context is tied to the path and the handlers make no rights check of their own, so this
    // path and the one given to the routes below must be changed together.
    RegisterPreRouteContext("/api/netplan", Core::CreateValidateContext({rrs::RightsType::admin_mode}));
    _AddSystemDocumentRoutes(
        "/api/netplan", [this](JSON::Value& out) { return _api.GetNetplan(out); },
        [this](const JSON::Value& body) { return _api.SetNetplan(body); });
}

// Routes 71 to 77 of the table.
void RestRouter::_AddNtpUpdateAndUploadRoutes() {
    // NtpServers is the required member: a Put of {} is answered with 422 before SetNtpServers is
    // called, while an empty list under that name is present and is passed on.
    _AddSystemDocumentRoutes(
        "/api/ntp/servers", [this](JSON::Value& out) { return _api.GetNtpServers(out); },
        [this](const JSON::Value& body) { return _api.SetNtpServers(body); }, L"NtpServers");
    const std::pair<const char*, std::function<ErrInfo(const std::wstring&)>> updates[] = {
        {"/api/os/update/:id", [this](const std::wstring& id) { return _api.UpdateOsStart(id); }},
        {"/api/software/update/:id", [this](const std::wstring& id) { return _api.UpdateSoftwareStart(id); }},
    };
    for (const auto& [path, start] : updates) {
        // The init-capture copies the function out of the local array. A reference would dangle,
        // since the array is gone when the request arrives.
        Add(rrs::HttpMethod::Put, path, [this, start = start](const RequestHandle& r, const rrs::RouteParams& params) {
            const std::optional<std::wstring> id = rrs::SessionId(params);
            if (!id)
                return ReplyTitled(r, L"Session id not set", 400);
            const ErrInfo err = start(*id);
            if (!err.IsOk())
                return ReplyTitled(r, err.GetErrorStr(), 400);
            return ReplyEmpty(r);
        });
    }
    Add(rrs::HttpMethod::Post, "/api/upload", [this](const RequestHandle& r, const rrs::RouteParams&) {
        const JSON::Value body = Body(r);
        const std::wstring name = rrs::FileName(body);
        const std::optional<unsigned> size = rrs::FileSize(body);
        // The test for a missing size comes first because the next one dereferences it. An
        // announced size of 0 is refused like a missing one, so no session is opened for an empty
        // file.
        if (!size || *size == 0 || name.empty())
            return ReplyTitled(r, L"FileInfo is invalid", 400);
        // An empty id is the API's refusal. Otherwise the id is the reply's body, sent without
        // JSON quotes, and the client puts it into the path of the later Put and Delete requests.
        const std::wstring id = _api.CreateFileUploadSession(name, *size);
        if (id.empty())
            return ReplyTitled(r, L"Can`t create file session", 403);
        return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(200), id, L"");
    });
    Add(rrs::HttpMethod::Put, "/api/upload/:id", [this](const RequestHandle& r, const rrs::RouteParams& params) {
        const std::optional<std::wstring> id = rrs::SessionId(params);
        if (!id)
            return ReplyTitled(r, L"Session id not set", 400);
        const std::optional<std::string_view> range = r.Header("Content-Range");
        if (!range)
            return ReplyTitled(r, L"Content-Range field not found", 400);
        // -1 marks a part that is not known; the check after the parsing relies on it.
        int64_t total = -1, last = -1, first = -1;
        try {
            // The order is total, last, first. All three have the same type, so the compiler would
            // not notice a swap.
            std::tie(total, last, first) = GetContentRange(*range);
        } catch (const std::exception&) {
            // A part that is no number is as wrong as a missing one.
            total = last = first = -1;
        }
        // Refusing last below first here also keeps the subtraction in the size check from going
        // negative before its cast.
        if (total == -1 || last == -1 || first == -1 || last < first)
            return ReplyTitled(r, L"Content-Range is wrong", 400);
        const std::string& bytes = r.Body();
        // Both ends of the range belong to it: first 0 and last 1023 stand for 1024 bytes, and the
        // body must hold exactly that many.
        if (static_cast<uint64_t>(last - first) + 1 != bytes.size())
            return ReplyTitled(r, L"Content size does not match Content-Range", 400);
        // The API takes the chunk only where the file stands and for the announced size.
        if (!_api.SaveUploadedBytes(*id, static_cast<uint64_t>(first), static_cast<uint64_t>(total), bytes.data(),
                                    bytes.size()))
            return _ReplyBareStatus(r, 400);
        return ReplyEmpty(r);
    });
    Add(rrs::HttpMethod::Delete, "/api/upload/:id", [this](const RequestHandle& r, const rrs::RouteParams& params) {
        const std::optional<std::wstring> id = rrs::SessionId(params);
        if (!id)
            return ReplyTitled(r, L"Session id not set", 404);
        // The route needs no body, but one that is sent is a JSON document like on every route.
        if (!r.Body().empty())
            Body(r);
        if (!_api.DeleteFileUploadSession(*id))
            return _ReplyBareStatus(r, 400);
        return ReplyEmpty(r);
    });
}

}  // namespace RestApi
