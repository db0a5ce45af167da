/*
 * Builds the route table of the REST API, where each handler reads its request, calls
 * IVexoServerApi and shapes the reply. The free functions ahead of the class methods work on whole
 * settings documents: a GET masks the secrets in its answer, and the matching PUT first puts the
 * stored values back in place of the mask, so that the API receives real values. The constructor
 * prepares the version text and then adds the routes group by group. Handlers keep `this` and use
 * the API by reference, so both must outlive the requests.
 */
#include "rest/RestRouter.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "HostName.h"
#include "SelfCheckData.h"
#include "api/IVexoServerApi.h"
#include "audiodevs/audio-device-ref.h"
#include "records/PlayerParameters.h"
#include "text/int_conv.h"
#include "text/text_conv.h"
#include "web/RestinioHelpers.h"

namespace RestApi {

namespace rest_router {

using Web::Restinio::HttpMethod;
using Web::Restinio::RouteParams;
using MelvarDbServiceCommon::RightsType;

// The player parameters document's own shape: an object, each of its parts an object, the
// channel list an array. Another shape would read as "no such part" further in, and be taken.
std::wstring PlayerParametersShapeError(const JSON::Value& document) {
    if (document.Type() != JSON::ObjectType_Object)
        return L"The player parameters must be a JSON object";
    for (const wchar_t* part : {L"BaseParameters", L"InternalParameters", L"RetransmissionParameters"}) {
        const JSON::Value* member = document.Find(part);
        // A part that is left out passes; only one that is present with another type is refused.
        if (member != nullptr && member->Type() != JSON::ObjectType_Object)
            return std::wstring(L"\"") + part + L"\" must be a JSON object";
    }
    // The loop above has already refused this part unless it is an object, so looking up a member
    // in it is sound here.
    if (const JSON::Value* channels = document.Find(L"RetransmissionParameters")) {
        const JSON::Value* list = channels->Find(L"Channels");
        if (list != nullptr && list->Type() != JSON::ObjectType_Array)
            return L"\"RetransmissionParameters\".\"Channels\" must be a JSON array";
    }
    return {};
}

// Every string member named `key` that holds a value is answered as the mask.
void MaskSecret(JSON::Value& json, const std::wstring& key) {
    if (json.Type() == JSON::ObjectType_Object) {
        // The names are copied first, so that no member is written while the object is still being
        // enumerated.
        std::vector<std::wstring> keys;
        json.EnumSubObjects([&](const std::wstring& name, const JSON::Value&) { keys.push_back(name); });
        for (const std::wstring& name : keys) {
            JSON::Value& member = json[std::wstring_view(name)];
            // The name must match exactly, case included, at whatever depth it stands. A member of
            // that name that is not a string is searched like any other member.
            if (name == key && member.Type() == JSON::ObjectType_String) {
                // An empty secret stays empty, so a client can tell one that is not set from one
                // that is hidden.
                if (!static_cast<const std::wstring&>(member).empty())
                    member = RestRouter::kSecretMask;
            } else {
                MaskSecret(member, key);
            }
        }
    } else if (json.Type() == JSON::ObjectType_Array) {
        for (size_t i = 0; i < json.ArraySize(); ++i)
            MaskSecret(json[i], key);
    }
}

// A member `key` that carries the mask gets the value at the same place of the stored document;
// where the stored document has none, the member is removed (the reader keeps its value then).
void RestoreSecret(JSON::Value& json, const JSON::Value* stored, const std::wstring& key) {
    if (json.Type() == JSON::ObjectType_Object) {
        // Names are collected before the loop because it may delete members, which must not happen
        // during the enumeration.
        std::vector<std::wstring> keys;
        json.EnumSubObjects([&](const std::wstring& name, const JSON::Value&) { keys.push_back(name); });
        for (const std::wstring& name : keys) {
            // The stored document is followed down the same path. Where it lacks the name or has
            // another type, null is passed on, and masks found below that point have nothing to be
            // restored from.
            const JSON::Value* storedMember =
                stored != nullptr && stored->Type() == JSON::ObjectType_Object ? stored->Find(name) : nullptr;
            JSON::Value& member = json[std::wstring_view(name)];
            // Only the complete mask text means "unchanged". Any other string, an empty one
            // included, is a new value and stays in the document.
            if (name == key && member.Type() == JSON::ObjectType_String &&
                static_cast<const std::wstring&>(member) == RestRouter::kSecretMask) {
                if (storedMember != nullptr)
                    member = *storedMember;
                else
                    json.Delete(name);
            } else {
                RestoreSecret(member, storedMember, key);
            }
        }
    } else if (json.Type() == JSON::ObjectType_Array) {
        const bool storedArray = stored != nullptr && stored->Type() == JSON::ObjectType_Array;
        // Elements are paired by position: a mask in element 1 takes the value from stored element
        // 1. With two stored elements, a mask in a third finds no value and its member is removed.
        for (size_t i = 0; i < json.ArraySize(); ++i)
            RestoreSecret(json[i], storedArray && i < stored->ArraySize() ? &(*stored)[i] : nullptr, key);
    }
}

// The GET and the PUT of the server configuration both loop over this list, so a name added here
// is masked and restored alike. A name handled in only one of them would either be shown in clear
// or have the mask stored as its value.
constexpr const wchar_t* kServerConfigSecrets[] = {L"password", L"DbPassword"};

bool IsIpLiteral(const std::string& text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are not
    // used, only whether inet_pton returned 1, its result for a valid address.
    unsigned char address[16];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// What no link could use in one server's settings, as the member's name; empty when usable. An
// empty address means no link to that server, and then the port is not used.
std::wstring ServerLinkProblem(const JSON::Value& client, const std::wstring& name) {
    if (client.Type() != JSON::ObjectType_Object)
        return name;
    // Stays empty when the address member is missing, so a missing address and an empty one are
    // treated alike below.
    std::string peer;
    if (const JSON::Value* address = client.Find(L"peer_ip_addr")) {
        if (address->Type() != JSON::ObjectType_String)
            return name + L".peer_ip_addr";
        peer = text::UTF16_UTF8(static_cast<const std::wstring&>(*address));
        if (!peer.empty() && !IsIpLiteral(peer) && !Core::IsHostName(peer))
            return name + L".peer_ip_addr";
    }
    // The local address must be an IP literal; unlike the peer address, a host name is refused
    // here.
    if (const JSON::Value* local = client.Find(L"orig_ip_addr")) {
        if (local->Type() != JSON::ObjectType_String)
            return name + L".orig_ip_addr";
        const std::string text = text::UTF16_UTF8(static_cast<const std::wstring&>(*local));
        if (!text.empty() && !IsIpLiteral(text))
            return name + L".orig_ip_addr";
    }
    // Judged last because the rules for the port depend on whether a peer address was given.
    const JSON::Value* port = client.Find(L"peer_tcp_port");
    if (port == nullptr)
        return peer.empty() ? std::wstring() : name + L".peer_tcp_port";
    if (port->Type() != JSON::ObjectType_Integer)
        return name + L".peer_tcp_port";
    const long number = static_cast<long>(*port);
    if (number < (peer.empty() ? 0 : 1) || number > 65535)
        return name + L".peer_tcp_port";
    return std::wstring();
}

// The member of a server configuration that no link could use; empty when every one is usable.
std::wstring ServerConfigProblem(const JSON::Value& body) {
    const JSON::Value* params = body.Type() == JSON::ObjectType_Object ? body.Find(L"ClientParams") : nullptr;
    if (params == nullptr || params->Type() != JSON::ObjectType_Object)
        return L"ClientParams";
    for (const wchar_t* client : {L"client_a", L"client_b"}) {
        const JSON::Value* settings = params->Find(client);
        // Both clients must be present, even one whose link is not used; that one is given with an
        // empty address. The first problem found is the answer, as a path such as
        // "ClientParams.client_b.peer_tcp_port".
        if (settings == nullptr)
            return std::wstring(L"ClientParams.") + client;
        const std::wstring problem = ServerLinkProblem(*settings, std::wstring(L"ClientParams.") + client);
        if (!problem.empty())
            return problem;
    }
    return std::wstring();
}

}  // namespace rest_router

using namespace rest_router;

namespace rest_router {

// A change is answered once the key storage has it on disk.
RestRouter::Options WithStorageConfirmation(IVexoServerApi& api, RestRouter::Options options) {
    // A confirmation the caller supplied is kept. The default one holds the API by reference, so
    // the API must live as long as the router's options do.
    if (!options.ConfirmStored)
        options.ConfirmStored = [&api](Storage::SyncCallback done) {
            api.WhenStored(RestRouter::kStoreConfirmLimit, std::move(done));
        };
    return options;
}

}  // namespace rest_router

RestRouter::RestRouter(IVexoServerApi& api, Options options)
    : RestinoRouterBase(api.GetAuthBase(), WithStorageConfirmation(api, std::move(options))), _api(api) {
    // The version is serialized once here, so the handler of "/api/version" only reads a finished
    // string and needs no lock.
    JSON::Value version;
    _api.GetApiVersion().GetToJson(version);
    _versionText = version.GetStringUtf8();
    AddWebSocketRoute("/notify");
    _AddInformationRoutes();
    _AddPlaybackRoutes();
    _AddSettingsRoutes();
    _AddProcessorRoutes();
    _AddMpxRdsAndNetplanRoutes();
    _AddDeviceRoutes();
}

RestRouter::~RestRouter() = default;

JSON::Value RestRouter::GetDataArrayForProxy() const {
    return _api.GetDataArrayForProxy();
}

uint64_t RestRouter::StreamNumber(std::string_view text) {
    size_t at = 0;
    // The cast matters because std::isspace is undefined for negative char values, which bytes
    // above 0x7f can be.
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    uint64_t value = 0;
    bool any = false;
    // Reading ends at the first character that is no digit: " +12ab" gives 12, while "-5" gives 0
    // because a minus sign is not accepted.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        any = true;
        const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // Tests for overflow before multiplying, as the wrapped result could not be recognised
        // afterwards. At 1844674407370955161 a further digit 5 still fits and gives the largest
        // 64-bit value; a 6 does not fit and returns that same largest value.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return any ? value : 0;
}

std::optional<uint32_t> RestRouter::StrictNumber(std::string_view text) {
    // Only decimal digits: the library reader would also take a "0x" form.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    uint32_t value = 0;
    // A string_view need not end in a zero, and the reader takes a C string.
    const std::string copy(text);
    // Ten digits can still be too large for 32 bits, as 4294967296 is; the checks above let that
    // through, so the reader's result has to be tested.
    if (!cmn::str2uint(value, copy.c_str()))
        return std::nullopt;
    return value;
}

JSON::Value RestRouter::Body(const RequestHandle& request) {
    return Web::Restinio::ExtractJsonValue(request);
}

std::optional<std::string> RestRouter::QueryValue(const RequestHandle& request, const std::string& key) {
    const auto query = SplitQuery(request.Query());
    const auto found = query.find(key);
    // A key that is there without any value counts as absent, which also keeps front() from being
    // called on an empty list.
    if (found == query.end() || found->second.empty())
        return std::nullopt;
    return found->second.front();
}

RestRouter::RequestHandlingStatus RestRouter::ReplyJson(const RequestHandle& request, const JSON::Value& json) const {
    return ReplyWithUtf8(request, Web::Restinio::StatusCodeToRestinioStatusLine(200), json.GetStringUtf8());
}

RestRouter::RequestHandlingStatus RestRouter::ReplyEmpty(const RequestHandle& request) const {
    return ReplyWithResponse(request, Web::Restinio::StatusCodeToRestinioStatusLine(200), L"", L"");
}

RestRouter::RequestHandlingStatus RestRouter::ReplyResultObject(const RequestHandle& request, bool result) const {
    JSON::Value json;
    json[L"Result"] = result;
    return ReplyJson(request, json);
}

RestRouter::RequestHandlingStatus RestRouter::ReplyTitled(const RequestHandle& request, const std::wstring& title,
                                                          uint16_t code) const {
    return ReplyWithError(request, title, Web::Restinio::StatusCodeToRestinioStatusLine(code), L"");
}

// Routes 1 to 12 of the table (7 and 8 behind the admin context).
void RestRouter::_AddInformationRoutes() {
    Add(HttpMethod::Get, "/api/version", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyWithUtf8(r, Web::Restinio::StatusCodeToRestinioStatusLine(200), _versionText);
    });
    Add(HttpMethod::Get, "/api/server/self_status", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value json;
        // Without a report the answer is an empty object, so a client can parse both cases the
        // same way.
        if (const auto report = _api.CheckSelfStatus())
            report->GetToJson(json);
        else
            json.SetTypeObject();
        return ReplyJson(r, json);
    });
    Add(HttpMethod::Get, "/api/server/time", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value json;
        json[L"DateTime"] = static_cast<long>(_api.GetTime());
        return ReplyJson(r, json);
    });
    Add(HttpMethod::Get, "/api/info",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyRecord(r, _api.GetPlayerParams()); });
    Add(HttpMethod::Get, "/api/info/custom_info", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyRecord(r, _api.GetPlayerCustomParams());
    });
    Add(HttpMethod::Put, "/api/info/custom_info", [this](const RequestHandle& r, const RouteParams&) {
        // Starts from a fresh record, not from the stored one, so members missing from the body
        // are not filled in from storage here.
        VexoPlayer::PlayerCustomParameters params;
        params.SetFromJson(Body(r));
        _api.SetPlayerCustomParams(params);
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/server/config", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value json;
        _api.GetServerConfig().GetToJson(json);
        // The database service's login password ("password") and any database password.
        for (const wchar_t* key : kServerConfigSecrets)
            MaskSecret(json, key);
        return ReplyJson(r, json);
    });
    // Without this context the GET above would be open to any user with a session, as GET routes
    // otherwise are.
    RegisterPreRouteContext("/api/server/config", Core::CreateValidateContext({RightsType::admin_mode}));
    Add(HttpMethod::Put, "/api/server/config", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value body = Body(r);
        // The stored configuration is taken unmasked, straight from the API. Restoring comes
        // before the checks and before SetFromJson, since otherwise the mask itself would be
        // stored as the password.
        JSON::Value stored;
        _api.GetServerConfig().GetToJson(stored);
        for (const wchar_t* key : kServerConfigSecrets)
            RestoreSecret(body, &stored, key);
        if (const std::wstring problem = ServerConfigProblem(body); !problem.empty())
            return ReplyTitled(r, L"Invalid value: " + problem, 422);
        // ServerConfigProblem can name the exact member at fault; a failure of this later reading
        // can only be reported for "ClientParams" as a whole.
        VexoPlayer::ServerConfig config;
        if (!config.SetFromJson(body))
            return ReplyTitled(r, L"Invalid value: ClientParams", 422);
        _api.SetServerConfig(config);
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/player_queue",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyJson(r, RecordArray(_api.GetPlayerQueue())); });
    Add(HttpMethod::Get, "/api/audio_devices", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyJson(r, RecordArray(_api.GetPlaybackAudioDevices()));
    });
    Add(HttpMethod::Put, "/api/audio_device", [this](const RequestHandle& r, const RouteParams&) {
        const JSON::Value body = Body(r);
        // Stays empty when the body is no object or has no string "Name"; the empty name is still
        // passed on, and the API's result decides the answer.
        std::wstring name;
        if (body.Type() == JSON::ObjectType_Object)
            if (const JSON::Value* member = body.Find(L"Name"); member != nullptr)
                if (member->Type() == JSON::ObjectType_String)
                    name = static_cast<const std::wstring&>(*member);
        if (!_api.SetPlaybackAudioDevice(name))
            return ReplyTitled(r, L"Device name is empty", 204);
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/capture_audio_devices", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyJson(r, RecordArray(_api.GetCaptureAudioDevices()));
    });
}

// Routes 32 to 41 of the table.
void RestRouter::_AddSettingsRoutes() {
    Add(HttpMethod::Post, "/api/player/devices/create_device", [this](const RequestHandle& r, const RouteParams&) {
        const JSON::Value created = _api.CreateDevice(Body(r));
        // An undefined value is how a failed creation is recognised. It carries no reason, so the
        // title is a fixed text.
        if (created.Type() == JSON::ObjectType_Undefined)
            return ReplyTitled(r, L"Can`t create render device", 422);
        return ReplyJson(r, created);
    });
    Add(HttpMethod::Get, "/api/player/parameters", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value all = _api.GetAllPlayerParameters();
        // The spelling matters: this document uses "Password" with a capital, while the server
        // configuration's list has "password".
        MaskSecret(all, L"Password");
        return ReplyJson(r, all);
    });
    Add(HttpMethod::Put, "/api/player/parameters", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value body = Body(r);
        // The shape is checked before anything is restored or applied, so a malformed document
        // gets a 422 that names the part, not the general 400 below.
        if (const std::wstring shape = PlayerParametersShapeError(body); !shape.empty())
            return ReplyTitled(r, shape, 422);
        // This is the same API call the GET answers from, so a masked member the client sends back
        // is found at the same path.
        const JSON::Value stored = _api.GetAllPlayerParameters();
        RestoreSecret(body, &stored, L"Password");
        if (!_api.SetAllPlayerParameters(body))
            return ReplyTitled(r, L"Invalid JSON values", 400);
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/dtmf/statistics", [this](const RequestHandle& r, const RouteParams&) {
        // Leaving out "Channel" calls the API with 0 and true, naming a channel calls it with
        // false, so "Channel=0" is not the same request as no channel.
        const std::optional<std::string> channel = QueryValue(r, "Channel");
        if (!channel)
            return ReplyJson(r, _api.GetDtmfStatistics(0, true));
        // strtol's reading; its low 32 bits are the channel.
        const long number = std::strtol(channel->c_str(), nullptr, 10);
        // For example, "Channel=-1" becomes 4294967295, and a text without leading digits becomes
        // 0.
        return ReplyJson(r, _api.GetDtmfStatistics(static_cast<unsigned>(static_cast<uint32_t>(number)), false));
    });
    Add(HttpMethod::Put, "/api/dtmf/statistics_reset", [this](const RequestHandle& r, const RouteParams&) {
        _api.ResetDtmfStatistics();
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/pfl",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyJson(r, _api.GetPflStates()); });
    Add(HttpMethod::Put, "/api/pfl", [this](const RequestHandle& r, const RouteParams&) {
        return ReplyResultObject(r, _api.SetPflOn(Body(r)));
    });
    Add(HttpMethod::Get, "/api/fm_tuner_parameters", [this](const RequestHandle& r, const RouteParams&) {
        const ResultOrErr<JSON::Value> tuner = _api.GetFmTunerParameters();
        if (!tuner.IsOk())
            return ReplyTitled(r, L"Can`t get fm_tuner_parameters. Error=" + tuner.GetErrorText(), 404);
        return ReplyJson(r, tuner.Result);
    });
    Add(HttpMethod::Put, "/api/fm_tuner_parameters", [this](const RequestHandle& r, const RouteParams&) {
        // A refusal here is the bare status 400, without the error object that the GET above
        // sends.
        if (!_api.SetFmTunerParameters(Body(r)))
            return ReplyWithResponse(r, Web::Restinio::StatusCodeToRestinioStatusLine(400), L"", L"");
        return ReplyEmpty(r);
    });
    Add(HttpMethod::Get, "/api/player/state",
        [this](const RequestHandle& r, const RouteParams&) { return ReplyJson(r, _api.GetPlayerAdvancedState()); });
}

// Routes 70, 78 and 79 of the table, with 71 to 77 between.
void RestRouter::_AddDeviceRoutes() {
    Add(HttpMethod::Get, "/api/service_state",
        [this](const RequestHandle& r, const RouteParams&) {
            // The API hands over finished JSON text, which is sent as it is and not parsed or
            // serialized again.
            return ReplyWithUtf8(r, Web::Restinio::StatusCodeToRestinioStatusLine(200), *_api.GetServiceStateText());
        });
    _AddNtpUpdateAndUploadRoutes();
    Add(HttpMethod::Get, "/api/device_parameters", [this](const RequestHandle& r, const RouteParams&) {
        JSON::Value json;
        // The document is filled through the reference, and it is sent only when the call
        // succeeded; after an error the reply carries the error text alone.
        const ErrInfo err = _api.GetDeviceParameters(json);
        if (!err.IsOk())
            return ReplyTitled(r, err.GetErrorStr(), 400);
        return ReplyJson(r, json);
    });
    Add(HttpMethod::Put, "/api/device_parameters", [this](const RequestHandle& r, const RouteParams&) {
        const JSON::Value body = Body(r);
        const ErrInfo err = _api.UpdateDeviceParameters(body);
        if (!err.IsOk())
            return ReplyTitled(r, err.GetErrorStr(), 400);
        // Answers with the body as it was received, not with the parameters read back from the
        // API.
        return ReplyJson(r, body);
    });
}

}  // namespace RestApi
