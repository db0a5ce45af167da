// The REST routes of the MPX/RDS documents, netplan, NTP, uploads and updates on a running
// brain's own REST server, through curl with real logins: what each answers, what it refuses
// (and that a refused request changes no file), and who may call it.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin_test_util.h"
#include "api/ApiController.h"
#include "api/IVexoServerApi.h"
#include "api_test_util.h"
#include "json/json_value.h"
#include "os/system_helpers.h"
#include "records/PlayerStorage.h"
#include "rest_login_util.h"
#include "rest_router_test_util.h"
#include "restinio_test_util.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace rest_system_routes_test {

namespace stdfs = std::filesystem;

using restinio_test_util::Curl;
using restinio_test_util::HttpReply;
using rest_login_util::LoginSession;
using VexoPlayer::PlayerParametersValue;

using rest_router_test_util::Title;

// Reads in binary so that the bytes compare exactly. A file that is missing or can't be opened
// gives an empty string, not an error, so a comparison with "" can't tell an empty file from an
// absent one; the upload test uses exists() for that.
std::string FileBytes(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The compact form of a JSON text (members in key order).
std::string Compact(const std::string& jsonText) {
    // A text that doesn't parse fails the running test through EXPECT but doesn't stop it, and the
    // function then still returns the text of whatever `json` holds.
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(jsonText), json)) << jsonText;
    return text::UTF16_UTF8(json.GetString());
}

// A started brain whose REST server listens on a free loopback port, with a session of the
// local administrator and one of a user_mode user.
class SystemRoutes {
public:
    // Listen runs first and writes the address and port into `params`; the brain is then built
    // from the same object, so it starts with the port kept in `_port`. A caller may set other
    // parameters beforehand, as the update test does, but its RestIpAddr and RestPort are
    // overwritten.
    explicit SystemRoutes(std::shared_ptr<PlayerParametersValue> params = std::make_shared<PlayerParametersValue>())
        : _port(Listen(params)), _owner(true, {{PlayerParametersValue::GetTypeIdText(), params}}) {
        base = "http://127.0.0.1:" + std::to_string(_port);
        // The logins below need an answering server, so the version route, which takes no session,
        // is polled until it gives 200. After 30 seconds the constructor throws, which fails the
        // test at once instead of letting each later request fail by itself.
        if (!karbis_test::WaitUntil([&] { return Curl(base + "/api/version").status == 200; },
                                    std::chrono::seconds(30)))
            throw std::runtime_error("the REST server did not open");
        admin = rest_login_util::LoginAsAdmin(base);
        user = rest_login_util::LoginAsUserMode(_owner.Storage(), base);
        // Both sessions are required: with a failed login the rights tests would see refusals for
        // the wrong reason. The raw replies go into the exception text to show which login failed.
        if (!admin.Ok() || !user.Ok())
            throw std::runtime_error("login failed: " + admin.raw + user.raw);
    }

    // `args` are further curl options; a body starting with "@" names a file.
    HttpReply Call(const std::string& method, const std::string& path, const LoginSession& who,
                   const std::string& body = std::string(), const std::string& args = std::string()) const {
        // `args` is joined without a separator of its own, so CurlArgs and `args` must each end in
        // a space, as the headers built in this file do.
        std::string options = "-X " + method + " " + who.CurlArgs() + args;
        // The body stands in single quotes on a shell command line, so it can't contain a single
        // quote or a NUL byte. Bodies that a command line can't carry go through RawRequest
        // instead. An empty body adds no data option at all.
        if (!body.empty())
            options += "--data-binary '" + body + "' ";
        return Curl(base + path, options);
    }
    HttpReply Admin(const std::string& method, const std::string& path, const std::string& body = std::string(),
                    const std::string& args = std::string()) const {
        return Call(method, path, admin, body, args);
    }
    // Opens an upload session for the bytes and sends them in one chunk; the session id.
    std::string Upload(const std::string& bytes, const stdfs::path& scratch) const {
        // `bytes` must not be empty: a FileSize of 0 is answered with 400, and the range below is
        // computed from size() - 1.
        const HttpReply opened = Admin("POST", "/api/upload",
                                       R"({"FileName":"package.tar","FileSize":)" + std::to_string(bytes.size()) + "}");
        EXPECT_EQ(opened.status, 200) << opened.raw;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before curl opens it by name in the next request.
        std::ofstream(scratch, std::ios::binary) << bytes;
        // Content-Range counts from 0 and includes its last byte, hence the size minus one: 1000
        // bytes are sent as "bytes 0-999/1000".
        const HttpReply sent =
            Admin("PUT", "/api/upload/" + opened.body, "@" + scratch.string(),
                  "-H 'Content-Range: bytes 0-" + std::to_string(bytes.size() - 1) + "/" +
                      std::to_string(bytes.size()) + "' ");
        EXPECT_EQ(sent.status, 200) << sent.raw;
        // The reply to opening a session is the bare id as plain text, so it can go straight into
        // a path. A failed EXPECT above doesn't end the function; the caller then gets whatever
        // the body was.
        return opened.body;
    }

    IVexoServerApi& Api() { return _owner.Api(); }
    VexoPlayer::ApiController& Controller() { return _owner.Controller(); }
    uint16_t Port() const { return _port; }
    // The header fields that carry a session, for requests of our own client.
    static std::vector<std::string> Fields(const LoginSession& who) {
        return {"Authorization: Bearer " + who.token, "Cookie: refreshToken=" + who.refreshCookie};
    }
    // What the settings routes read back, as one text (the administrator's view).
    std::string Stored() const {
        // Taken before and after a run of refused requests and compared as a whole, this shows
        // whether any of these documents changed. The status is part of the text, so a route that
        // stops answering shows up as well. The administrator's session is needed because a user
        // gets 403 for the netplan.
        std::string out;
        for (const char* path : {"/api/info/custom_info", "/api/server/config", "/api/player/parameters",
                                 "/api/ntp/servers", "/api/netplan", "/api/mpxrds/rds_encoder_settings",
                                 "/api/audioprocessor/preset/current", "/api/device_parameters"}) {
            const HttpReply reply = restinio_test_util::RawRequest(_port, "GET", path, Fields(admin));
            out += std::string(path) + " " + std::to_string(reply.status) + " " + reply.body + "\n";
        }
        return out;
    }

    std::string base;
    LoginSession admin;
    LoginSession user;

private:
    // Changes the caller's parameter object through the shared pointer and returns the port, so
    // that one initializer both picks the port and prepares the parameters for the brain.
    static uint16_t Listen(const std::shared_ptr<PlayerParametersValue>& params) {
        const uint16_t port = static_cast<uint16_t>(api_test_util::UnusedPort());
        params->RestIpAddr = L"127.0.0.1";
        params->RestPort = port;
        return port;
    }

    // Must stay declared before `_owner`: members are initialized in order of declaration, and
    // Listen has to fill in the parameters before the brain is built from them.
    uint16_t _port;
    api_test_util::ApiBrain _owner;
};

// ---- rights

struct RouteRow {
    const char* method;
    const char* path;
    // Decides whether the rights test sends "{}" or no body, and whether it also sends a text that
    // isn't JSON and expects 422.
    bool readsJson;
};

// The session id in the update and upload rows names no session, so the administrator's requests
// get past the rights check without updating or deleting anything.
const RouteRow kSystemRoutes[] = {
    {"GET", "/api/mpxrds/transmit_data", false},
    {"PUT", "/api/mpxrds/transmit_data", true},
    {"GET", "/api/mpxrds/rds_encoder_settings", false},
    {"PUT", "/api/mpxrds/rds_encoder_settings", true},
    {"GET", "/api/mpxrds/mpx_encoder_settings", false},
    {"PUT", "/api/mpxrds/mpx_encoder_settings", true},
    {"GET", "/api/netplan", false},
    {"PUT", "/api/netplan", true},
    {"GET", "/api/ntp/servers", false},
    {"PUT", "/api/ntp/servers", true},
    {"PUT", "/api/os/update/no-such-session", false},
    {"PUT", "/api/software/update/no-such-session", false},
    {"POST", "/api/upload", true},
    {"PUT", "/api/upload/no-such-session", false},
    {"DELETE", "/api/upload/no-such-session", false},
};

// Runs each row three ways at most: as the user, as the administrator, and as the administrator
// with a broken body. The user's reply is checked exactly, while for the administrator only a
// refusal of rights is ruled out.
TEST(RestSystemRoutes, AUserReadsButChangesNothingAndNeverReadsTheNetplanAnAdminIsNeverRefused) {
    // Declared before the routes so that it is destroyed after them; the server then runs wholly
    // within the lifetime of this root.
    admin_test_util::SystemRoot root;
    SystemRoutes routes;
    for (const RouteRow& row : kSystemRoutes) {
        const std::string method = row.method, path = row.path;
        SCOPED_TRACE(method + " " + path);
        // Writing needs the administrator, and so does reading the netplan. For example, the user
        // gets 200 for GET /api/ntp/servers but 403 for PUT on the same path and for GET
        // /api/netplan.
        const bool adminOnly = method != "GET" || path == "/api/netplan";
        // The user's body is "{}", which parses, so the 403 comes from the missing right and not
        // from a body that can't be read.
        const HttpReply asUser = routes.Call(method, path, routes.user, row.readsJson ? "{}" : "");
        if (adminOnly) {
            EXPECT_EQ(asUser.status, 403) << asUser.raw;
            EXPECT_EQ(Title(asUser), "Access denied");
        } else {
            EXPECT_EQ(asUser.status, 200) << asUser.raw;
        }
        // No single status fits all rows here: "{}" may lack a member that the route requires, and
        // an unknown session is answered with 400. Only 401 and 403 would mean that the
        // administrator was turned away.
        const HttpReply asAdmin = routes.Admin(method, path, row.readsJson ? "{}" : "");
        EXPECT_NE(asAdmin.status, 401) << asAdmin.raw;
        EXPECT_NE(asAdmin.status, 403) << asAdmin.raw;
        if (row.readsJson) {
            // The 422 comes from the JSON parser, which shows that the administrator's request got
            // as far as the body.
            EXPECT_EQ(routes.Admin(method, path, "not json").status, 422);
        }
    }
}

// ---- one canonical path and strict bodies at the edge

// The path of a route pattern with every parameter filled in.
std::string FilledPath(const std::string& pattern) {
    // The loop has no step of its own; each branch moves `at`. A ":" writes "0" and skips up to
    // the next "/", which the next round copies: "/api/x/:id/y" becomes "/api/x/0/y". A parameter
    // at the end of the pattern ends the loop.
    std::string out;
    for (size_t at = 0; at < pattern.size();) {
        if (pattern[at] == ':') {
            out += "0";
            while (at < pattern.size() && pattern[at] != '/')
                ++at;
        } else {
            out += pattern[at++];
        }
    }
    return out;
}

// The forms of one path that a router might take for it: a trailing "/", another case, dot
// segments, an escaped letter, a ";" parameter, an escaped NUL, a doubled "/".
std::vector<std::string> OddForms(const std::string& path) {
    // `path` must begin with "/api/", because the dot forms are rebuilt from what follows that
    // prefix. The test skips the open routes, among them "/notify" and "/proxyApi/", before it
    // calls this.
    std::string upper = path;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Room for "%", two hex digits and the closing NUL. The cast to unsigned char keeps the value
    // within two digits; a negative char would print more. The last letter "n" of "/api/netplan"
    // becomes "%6E", which gives "/api/netpla%6E".
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(path.back())));
    const std::string rest = path.substr(5);  // after "/api/"
    // The unchanged path comes first, so the plain request is tested along with the odd ones.
    return {path,
            path + "/",
            upper,
            "/api/./" + rest,
            "/api/x/../" + rest,
            path.substr(0, path.size() - 1) + escaped,
            path + ";x",
            path + "%00",
            path + "/.",
            "/" + path};
}

std::string MethodText(Web::Restinio::HttpMethod method) {
    using Web::Restinio::HttpMethod;
    switch (method) {
        case HttpMethod::Delete: return "DELETE";
        case HttpMethod::Get: return "GET";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Options: return "OPTIONS";
        case HttpMethod::Patch: return "PATCH";
    }
    // Reached only by a value that none of the cases names. Such a method would count as GET in
    // the test below, so a new enumerator needs its own case.
    return "GET";
}

// Walks the router's own table instead of a list kept here, so a newly added route is covered
// without touching the test. A new route that is meant to be open, or a GET that only the
// administrator may read, has to be entered in the conditions below.
TEST(RestEdge, EveryFormOfEveryPathIsRefusedToATokenWithoutTheRoutesRight) {
    admin_test_util::SystemRoot root;
    SystemRoutes routes;
    // A router over the same API only to read the route table.
    const RestApi::RestRouter table(routes.Api(), RestApi::RestRouter::Options{});
    const std::vector<std::string> user = SystemRoutes::Fields(routes.user);
    const std::string before = routes.Stored();
    size_t tried = 0;
    for (const auto& [method, pattern] : table.RouteTable()) {
        const std::string name = MethodText(method);
        // rfind with position 0 can match only at the start, so the first two tests are prefix
        // tests; the other paths must match in full.
        const bool open = pattern.rfind("/api/identity/", 0) == 0 || pattern.rfind("/proxyApi/", 0) == 0 ||
                          pattern == "/notify" || pattern == "/api/version" || pattern == "/api/server/self_status" ||
                          pattern == "/api/server/time";
        // The same rule as in the rights test, with the server configuration as a further GET kept
        // for the administrator.
        const bool adminOnly = name != "GET" || pattern == "/api/server/config" || pattern == "/api/netplan";
        if (open || !adminOnly)
            continue;
        for (const std::string& form : OddForms(FilledPath(pattern))) {
            SCOPED_TRACE(name + " " + form);
            // Sent by our own client because curl by default resolves "/./" and "/../" itself, and
            // the server would then not see those forms.
            const HttpReply reply =
                restinio_test_util::RawRequest(routes.Port(), name, form, user, name == "GET" ? "" : "{}");
            // A form that the router takes for the route must give 403, and one it doesn't
            // recognize may give 404 or 400. What must not appear is a success, which would mean
            // that the odd spelling got round the rights check.
            EXPECT_TRUE(reply.status == 403 || reply.status == 404 || reply.status == 400) << reply.raw;
            if (reply.status == 403) {
                EXPECT_EQ(Title(reply), "Access denied");
            }
            ++tried;
        }
    }
    // Guards against a test that passes because it skipped everything. Each route adds ten forms,
    // so more than 400 means at least 41 routes were tried.
    EXPECT_GT(tried, 400u);
    EXPECT_EQ(routes.Stored(), before);
}

// Every route that reads a JSON body, with its path filled in.
const std::pair<const char*, const char*> kBodyRoutes[] = {
    {"PUT", "/api/info/custom_info"},
    {"PUT", "/api/server/config"},
    {"PUT", "/api/audio_device"},
    {"PUT", "/api/schedule"},
    {"PUT", "/api/play/remote_cmd"},
    {"POST", "/api/player/devices/create_device"},
    {"PUT", "/api/player/parameters"},
    {"PUT", "/api/pfl"},
    {"PUT", "/api/fm_tuner_parameters"},
    {"PUT", "/api/audioprocessor/preset/current"},
    {"PUT", "/api/audioprocessor/preset/contents"},
    {"POST", "/api/audioprocessor/preset/contents"},
    {"DELETE", "/api/audioprocessor/preset/contents"},
    {"PUT", "/api/audioprocessor/preset/element/connect_output"},
    {"PUT", "/api/audioprocessor/preset/element/0/upload_parameters"},
    {"PUT", "/api/audioprocessor/preset/element/0/load_parameters"},
    {"POST", "/api/audioprocessor/preset/element/0/save_parameters"},
    {"DELETE", "/api/audioprocessor/preset/element/0/saved_parameters"},
    {"PUT", "/api/audioprocessor/preset/parameter"},
    {"PUT", "/api/mpxrds/transmit_data"},
    {"PUT", "/api/mpxrds/rds_encoder_settings"},
    {"PUT", "/api/mpxrds/mpx_encoder_settings"},
    {"PUT", "/api/netplan"},
    {"PUT", "/api/ntp/servers"},
    {"POST", "/api/upload"},
    {"PUT", "/api/device_parameters"},
    {"DELETE", "/api/upload/no-such-session"},
};

// Has two parts: texts that aren't exactly one JSON value, sent to each body route, and then
// well-formed values that the configuration and NTP routes can't use. After each part the stored
// settings must equal the snapshot taken before it.
TEST(RestEdge, ABodyThatIsNotOneUsableJsonDocumentIsRefusedByEveryRouteAndChangesNothing) {
    admin_test_util::SystemRoot root;
    SystemRoutes routes;
    const std::vector<std::string> admin = SystemRoutes::Fields(routes.admin);
    const std::string before = routes.Stored();
    using namespace std::string_literals;
    // Several of these start with a complete object, so a parser that stopped after the first
    // value would accept them. The three escaped byte groups are invalid UTF-8: a lead byte
    // without its continuation, an encoded surrogate and an overlong form. The text with "\0"
    // needs the `s` suffix, since a plain literal converted to std::string would end at the NUL.
    const std::string malformed[] = {
        R"({"ApplicationName":"x","NtpServers":[],"ClientParams":{}}})",
        R"({"ApplicationName":"x"}{"b":2})",
        "{\"ApplicationName\":\"\xc3(\"}",
        "{\"ApplicationName\":\"\xed\xa0\x80\"}",
        "{\"ApplicationName\":\"\xc0\xaf\"}",
        R"({"ApplicationName":"x"} trailing)",
        "{\"ApplicationName\":\"x\"}\0{\"b\":2}"s,
        R"([1]],[2])",
        "not json",
    };
    for (const auto& [method, path] : kBodyRoutes)
        for (const std::string& body : malformed) {
            SCOPED_TRACE(std::string(method) + " " + path + " " + body);
            // RawRequest takes the body as a string with its length, so the NUL and the invalid
            // bytes needn't pass through a shell command.
            const HttpReply reply = restinio_test_util::RawRequest(routes.Port(), method, path, admin, body);
            // The same status and title are expected even where the path names no session: DELETE
            // on the unknown upload gives 400 without a body but 422 here, so the body is parsed
            // before the session is looked up.
            EXPECT_EQ(reply.status, 422) << reply.raw;
            EXPECT_EQ(Title(reply), "Can't parse request string to JSON::Value");
        }
    EXPECT_EQ(routes.Stored(), before);
    // White space after the one value is no fault.
    const HttpReply spaced = restinio_test_util::RawRequest(routes.Port(), "PUT", "/api/info/custom_info", admin,
                                                            "{\"ApplicationName\":\"Spaced\"} \r\n\t ");
    // This request succeeds and is meant to change the stored name, so the first snapshot is no
    // longer valid and a new one is taken below.
    EXPECT_EQ(spaced.status, 200) << spaced.raw;

    // One value, but one no peer can use, or without the member the route exists for.
    ASSERT_EQ(routes.Admin("PUT", "/api/ntp/servers", R"({"NtpServers":["a.example"]})").status, 200);
    const std::string stored = routes.Stored();
    // Only `client_a` varies. `client_b` has an empty address with port 0, which the accepted
    // request at the end also carries, so a refusal comes from the value put in for `client_a`.
    const auto config = [](const std::string& client) {
        return R"({"ClientParams":{"client_a":)" + client +
               R"(,"client_b":{"peer_ip_addr":"","peer_tcp_port":0},"login":"l","password":"p"}})";
    };
    // With an address given, the port must be a number from 1 to 65535: 70000, -1, 0 and the
    // string "9345" are all refused. Then come unusable addresses, and last the documents that
    // lack a required member, including one with a misspelled member name.
    const std::pair<const char*, std::string> refused[] = {
        {"/api/server/config", config(R"({"peer_ip_addr":"10.0.0.1","peer_tcp_port":70000})")},
        {"/api/server/config", config(R"({"peer_ip_addr":"10.0.0.1","peer_tcp_port":-1})")},
        {"/api/server/config", config(R"({"peer_ip_addr":"10.0.0.1","peer_tcp_port":0})")},
        {"/api/server/config", config(R"({"peer_ip_addr":"10.0.0.1","peer_tcp_port":"9345"})")},
        {"/api/server/config", config(R"({"peer_ip_addr":"not an address;rm -rf /","peer_tcp_port":9345})")},
        {"/api/server/config", config(R"({"peer_ip_addr":"10.0.0.1","orig_ip_addr":"x y","peer_tcp_port":9345})")},
        {"/api/server/config", R"({"login":"l"})"},
        {"/api/server/config", R"({"ClientParams":{"client_a":{}}})"},
        {"/api/ntp/servers", R"({})"},
        {"/api/ntp/servers", R"({"Servers":["b.example"]})"},
    };
    for (const auto& [path, body] : refused) {
        SCOPED_TRACE(body);
        const HttpReply reply = restinio_test_util::RawRequest(routes.Port(), "PUT", path, admin, body);
        EXPECT_EQ(reply.status, 422) << reply.raw;
        // The wording differs with the cause, so the test asks only that some title is given.
        EXPECT_FALSE(Title(reply).empty());
    }
    EXPECT_EQ(routes.Stored(), stored);
    // The counterpart to the refusals: the same frame with a host name as peer and an empty
    // `orig_ip_addr` is accepted, so neither of those is what the cases above were refused for.
    const HttpReply good = restinio_test_util::RawRequest(
        routes.Port(), "PUT", "/api/server/config", admin,
        config(R"({"peer_ip_addr":"db.example","orig_ip_addr":"","peer_tcp_port":9345,"secure_tcp":false})"));
    EXPECT_EQ(good.status, 200) << good.raw;
}

// ---- MPX/RDS

TEST(RestSystemRoutes, MpxRdsDocumentsAnswerTheStoredOnesAndABadOneIsRefusedWithTheControllersText) {
    SystemRoutes routes;
    const struct {
        const char* path;
        // A pointer to the API method that returns the same document, so one loop can compare each
        // route with the direct call.
        ApiDocumentAndError (IVexoServerApi::*get)();
    } documents[] = {{"/api/mpxrds/transmit_data", &IVexoServerApi::GetRdsData},
                     {"/api/mpxrds/rds_encoder_settings", &IVexoServerApi::GetRdsPars},
                     {"/api/mpxrds/mpx_encoder_settings", &IVexoServerApi::GetMpxPars}};
    for (const auto& d : documents) {
        SCOPED_TRACE(d.path);
        const HttpReply got = routes.Call("GET", d.path, routes.user);
        EXPECT_EQ(got.status, 200) << got.raw;
        // Compared as text, so the route must send the document exactly as GetString writes it,
        // including the order of members.
        EXPECT_EQ(got.body, text::UTF16_UTF8((routes.Api().*d.get)().Document.GetString()));
        // The answered document goes back unchanged and is answered again.
        const HttpReply put = routes.Admin("PUT", d.path, got.body);
        EXPECT_EQ(put.status, 200) << put.raw;
        EXPECT_EQ(put.body, got.body);
    }

    JSON::Value data = routes.Api().GetRdsData().Document;
    data[L"PS"] = L"KARBIS";
    const HttpReply changed = routes.Admin("PUT", "/api/mpxrds/transmit_data", text::UTF16_UTF8(data.GetString()));
    EXPECT_EQ(changed.status, 200) << changed.raw;
    // The PUT answers with the document as stored, so its body serves as the expected text here
    // and again after the refusal below.
    EXPECT_EQ(routes.Call("GET", "/api/mpxrds/transmit_data", routes.user).body, changed.body);
    EXPECT_NE(changed.body.find("\"PS\":\"KARBIS\""), std::string::npos) << changed.body;

    // `data` still holds the PS value that was just accepted, so PI is the one change that can
    // make this document bad.
    data[L"PI"] = L"XYZ1";
    const std::string bad = text::UTF16_UTF8(data.GetString());
    const HttpReply refused = routes.Admin("PUT", "/api/mpxrds/transmit_data", bad);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    // The expected error text comes from giving the same document to the API directly, after
    // parsing it from the same bytes that were sent. The direct call is refused too, so it leaves
    // the stored data alone.
    JSON::Value parsed;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(bad), parsed));
    EXPECT_EQ(Title(refused), "Can`t set RDS data: " + text::UTF16_UTF8(routes.Api().SetRdsData(parsed).Error));
    // Without this check an empty error text would pass the comparison above, as both sides would
    // then be just the prefix.
    EXPECT_GT(Title(refused).size(), std::string("Can`t set RDS data: ").size());
    // Nothing of the refused document was taken.
    EXPECT_EQ(routes.Call("GET", "/api/mpxrds/transmit_data", routes.user).body, changed.body);
}

// ---- uploads

TEST(RestSystemRoutes, UploadSessionsTakeOnlyTheChunkThatContinuesTheFile) {
    SystemRoutes routes;
    // FileSize must be a positive number that fits 32 bits: 4294967296 is 2^32, one more than the
    // largest such value. A name that leads out of the session's folder has a status of its own,
    // 403 instead of 400.
    const struct {
        const char* body;
        int status;
        const char* title;
    } opens[] = {
        {R"({"FileName":"a.bin","FileSize":0})", 400, "FileInfo is invalid"},
        {R"({"FileName":"a.bin","FileSize":"10"})", 400, "FileInfo is invalid"},
        {R"({"FileSize":10})", 400, "FileInfo is invalid"},
        {R"({"FileName":5,"FileSize":10})", 400, "FileInfo is invalid"},
        {R"({"FileName":"a.bin","FileSize":-1})", 400, "FileInfo is invalid"},
        {R"({"FileName":"a.bin","FileSize":4294967296})", 400, "FileInfo is invalid"},
        {R"({"FileName":"../a.bin","FileSize":10})", 403, "Can`t create file session"},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(o.body);
        const HttpReply reply = routes.Admin("POST", "/api/upload", o.body);
        EXPECT_EQ(reply.status, o.status) << reply.raw;
        EXPECT_EQ(Title(reply), o.title);
    }
    const HttpReply opened = routes.Admin("POST", "/api/upload", R"({"FileName":"a.bin","FileSize":10})");
    ASSERT_EQ(opened.status, 200) << opened.raw;
    const std::string id = opened.body;  // plain text, no JSON
    ASSERT_FALSE(id.empty());
    // The id is used as a path segment in the requests and as a folder name on disk, so it may
    // hold only upper-case hex digits and dashes.
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
    // Each session has its own folder, named by its id, and the file keeps the announced name
    // inside it.
    const stdfs::path file = stdfs::path(text::UTF16_UTF8(routes.Controller().GetUploadFolder())) / id / "a.bin";

    const std::string path = "/api/upload/" + id;
    // The rows build on one another and must run in this order. "bytes 0-4/10" writes five bytes,
    // so from then on only a chunk starting at 5 fits: a repeat starts at 0 and a skip at 7, and
    // both are refused. After "bytes 5-9/10" the file has its ten bytes and nothing more is taken.
    const struct {
        const char* name;
        const char* range;  // null: no header
        const char* body;
        int status;
        const char* title;  // null: an empty body
        // The whole content expected after the row, so a refused chunk must leave exactly what was
        // there before.
        const char* fileAfter;
    } chunks[] = {
        {"the first chunk, header in lower case", "content-range: bytes 0-4/10", "01234", 200, nullptr, "01234"},
        {"the same chunk again", "Content-Range: bytes 0-4/10", "01234", 400, nullptr, "01234"},
        {"a chunk that skips", "Content-Range: bytes 7-9/10", "789", 400, nullptr, "01234"},
        {"another total", "Content-Range: bytes 5-9/11", "56789", 400, nullptr, "01234"},
        {"fewer bytes than the range", "Content-Range: bytes 5-9/10", "5678", 400,
         "Content size does not match Content-Range", "01234"},
        {"no total", "Content-Range: bytes 5-9", "56789", 400, "Content-Range is wrong", "01234"},
        {"no number", "Content-Range: bytes x-9/10", "56789", 400, "Content-Range is wrong", "01234"},
        {"an end before the start", "Content-Range: bytes 9-5/10", "56789", 400, "Content-Range is wrong", "01234"},
        {"no header", nullptr, "56789", 400, "Content-Range field not found", "01234"},
        {"the next chunk", "Content-Range: bytes 5-9/10", "56789", 200, nullptr, "0123456789"},
        {"past the announced size", "Content-Range: bytes 10-10/10", "x", 400, nullptr, "0123456789"},
    };
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.name);
        const std::string header = c.range != nullptr ? "-H '" + std::string(c.range) + "' " : "";
        const HttpReply reply = routes.Admin("PUT", path, c.body, header);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        // Two kinds of refusal are told apart: a faulty header or a wrong length gets a title,
        // while a well-formed chunk that doesn't continue this file gets 400 with an empty body.
        if (c.title != nullptr)
            EXPECT_EQ(Title(reply), c.title);
        else
            EXPECT_EQ(reply.body, "");
        EXPECT_EQ(FileBytes(file), c.fileAfter);
    }
    const HttpReply unknown = routes.Admin("PUT", "/api/upload/no-such-session", "01234",
                                           "-H 'Content-Range: bytes 0-4/10' ");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "");

    EXPECT_EQ(routes.Admin("DELETE", "/api/upload/no-such-session").status, 400);
    const HttpReply deleted = routes.Admin("DELETE", path);
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(deleted.body, "");
    EXPECT_FALSE(stdfs::exists(file));
    // The first DELETE ended the session along with its file, so the same id is now answered like
    // one that never existed.
    const HttpReply again = routes.Admin("DELETE", path);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "");
}

// ---- updates

TEST(RestSystemRoutes, OnlyAPackageSignedByTheInstalledKeyIsUnpackedAndRun) {
    // Declared before the routes because the parameters and the uploads use its folder, which has
    // to outlast the server.
    admin_test_util::UpdateBench bench;
    using Form = admin_test_util::UpdateBench::Form;
    auto params = std::make_shared<PlayerParametersValue>();
    const std::wstring unpack = text::UTF8_UTF16((bench.Dir() / "unpack").string());
    params->UnpackArchiveSoftwareUpdatePath = unpack;
    // The path is taken relative to the unpack folder, as the recorded OS command below shows, and
    // the word after it is passed to the script as an argument. The different words "first" and
    // "os" tell the two updates apart.
    params->SoftwareUpdateShellCmd = L"/sysupdate/run.sh first";
    params->UnpackArchiveOsUpdatePath = unpack;
    params->OsUpdateShellCmd = L"/sysupdate/run.sh os";
    SystemRoutes routes(params);
    const stdfs::path scratch = bench.Dir() / "upload.bin";

    std::string flipped = bench.Package(false);
    // In a tar file a member's data follows a 512-byte header block, so offset 532 is byte 20 of
    // the first member's data. Flipping one bit changes the content but not the length, so the
    // upload itself still succeeds.
    flipped[512 + 20] = static_cast<char>(flipped[512 + 20] ^ 0x01);  // a byte of the archive itself
    const struct {
        const char* name;
        std::string package;
    } refused[] = {
        {"unsigned", bench.Package(false, Form::Unsigned)},
        {"signed with another key", bench.Package(false, Form::OtherKey)},
        {"one byte flipped", flipped},
        {"a third member", bench.Package(false, Form::ThirdMember)},
    };
    // These must come before the accepted package: once that has been unpacked and run, both paths
    // tested below exist and their absence would prove nothing.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // Uploading doesn't check the signature; Upload expects 200 for these packages as well,
        // and the refusal comes only when the update is started.
        const std::string id = routes.Upload(r.package, scratch);
        const HttpReply reply = routes.Admin("PUT", "/api/software/update/" + id);
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_EQ(Title(reply), "Update package signature is not valid");
        EXPECT_FALSE(stdfs::exists(bench.Dir() / "unpack" / "sysupdate"));
        EXPECT_FALSE(stdfs::exists(bench.Dir() / "ran"));
    }

    const HttpReply software = routes.Admin("PUT", "/api/software/update/" + routes.Upload(bench.Package(false), scratch));
    EXPECT_EQ(software.status, 200) << software.raw;
    EXPECT_EQ(software.body, "");
    // The whole file is compared, so this also shows that the script ran just once and that no
    // refused package added a line.
    EXPECT_EQ(FileBytes(bench.Dir() / "ran"), "ran first\n");
    const HttpReply os = routes.Admin("PUT", "/api/os/update/" + routes.Upload(bench.Package(false), scratch));
    EXPECT_EQ(os.status, 200) << os.raw;
    // For the OS update the test reads the arguments handed to systemd-run, one per line: the
    // script's full path inside the unpack folder, then "os".
    EXPECT_EQ(FileBytes(bench.Dir() / "systemd-run.args"), text::UTF16_UTF8(unpack) + "/sysupdate/run.sh\nos\n");

    const HttpReply unknown = routes.Admin("PUT", "/api/os/update/no-such-session");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(Title(unknown), text::UTF16_UTF8(routes.Api().UpdateOsStart(L"no-such-session").GetErrorStr()));
}

// ---- netplan and NTP

constexpr const char* kNetplan =
    R"({"Version":2,"Renderer":"networkd","Ethernets":[{"EthName":"eth0","EnableDHCP":false,)"
    R"("Addresses":["10.0.0.5/24"],"Gateway":{"AddrTo":"default","AddrVia":"10.0.0.1","Metric":100},)"
    R"("MacAddress":"","Nameservers":{"Addresses":["10.0.0.1"],"Search":[]},"ObtainedAddress":""}]})";

// First stores one good document of each kind and lets the real programs read the files, then
// sends bad variants and checks that both files stay byte for byte the same.
TEST(RestSystemRoutes, NetplanAndNtpDocumentsReachTheFilesOnlyWhenEveryValueIsClean) {
    admin_test_util::SystemRoot root;
    SystemRoutes routes;
    const stdfs::path netplanFile = root.Path() / "etc/netplan/melvar-netplan.yaml";
    const stdfs::path chronyFile = root.Path() / "etc/chrony/chrony.conf";

    const HttpReply netplan = routes.Admin("PUT", "/api/netplan", kNetplan);
    ASSERT_EQ(netplan.status, 200) << netplan.raw;
    // The reply has its members in key order, while kNetplan starts with "Version", so the sent
    // text is brought to the same form before comparing. The next check pins that order down by
    // itself, as "Ethernets" must come first.
    EXPECT_EQ(netplan.body, Compact(kNetplan));
    EXPECT_EQ(netplan.body.rfind("{\"Ethernets\":", 0), 0u) << netplan.body;
    const HttpReply read = routes.Admin("GET", "/api/netplan");
    EXPECT_EQ(read.status, 200) << read.raw;
    // The JSON writer escapes "/" as "\/", so the address has to be searched for in that form.
    EXPECT_NE(read.body.find(R"("10.0.0.5\/24")"), std::string::npos) << read.raw;
    // netplan's own generator reads what was written (the stand-in shadows it in PATH).
    std::string output;
    EXPECT_EQ(os::ExecProgram("/usr/sbin/netplan", {"generate", "--root-dir", root.Path().string()}, output), 0)
        << output << FileBytes(netplanFile);

    const HttpReply ntp = routes.Admin("PUT", "/api/ntp/servers", R"({"NtpServers":["b.example","a.example"]})");
    ASSERT_EQ(ntp.status, 200) << ntp.raw;
    // The PUT echoes the servers in the order they were sent, while the GET below returns them
    // sorted, so the two expected texts differ on purpose.
    EXPECT_EQ(ntp.body, R"({"NtpServers":["b.example","a.example"]})");
    EXPECT_EQ(routes.Call("GET", "/api/ntp/servers", routes.user).body, R"({"NtpServers":["a.example","b.example"]})");
    // With -p chronyd reads the configuration, prints it and exits, so a zero exit code means that
    // it accepted the file without starting a daemon.
    EXPECT_EQ(os::ExecProgram("/usr/sbin/chronyd", {"-p", "-f", chronyFile.string()}, output), 0) << output;

    // Taken after both good documents were written, so the comparisons below are against real
    // content and not against two missing files.
    const std::string netplanBefore = FileBytes(netplanFile), chronyBefore = FileBytes(chronyFile);
    const std::string good = kNetplan;
    const struct {
        const char* name;
        const char* path;
        std::string body;
    } refused[] = {
        {"a newline in an interface name", "/api/netplan",
         std::string(good).replace(good.find("\"eth0\""), 6, R"("eth0\nrenderer: x")")},
        {"a command after an address", "/api/netplan",
         std::string(good).replace(good.find("\"10.0.0.5/24\""), 13, R"("10.0.0.5/24; reboot")")},
        {"a 16-character interface name", "/api/netplan",
         std::string(good).replace(good.find("\"eth0\""), 6, R"("abcdefghijklmnop")")},
        {"a newline in a server", "/api/ntp/servers", R"({"NtpServers":["a.example\nserver evil.example"]})"},
        {"a command after a server", "/api/ntp/servers", R"({"NtpServers":["a.example; reboot"]})"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const HttpReply reply = routes.Admin("PUT", r.path, r.body);
        // These bodies are well-formed JSON with the expected members, so they pass the parser and
        // get 400 for their values, not the 422 of a broken body.
        EXPECT_EQ(reply.status, 400) << reply.raw;
        EXPECT_FALSE(Title(reply).empty()) << reply.raw;
        // Both files are compared in each case, so a refused netplan document must not touch the
        // NTP file either, and the other way round.
        EXPECT_EQ(FileBytes(netplanFile), netplanBefore);
        EXPECT_EQ(FileBytes(chronyFile), chronyBefore);
    }
}

}  // namespace rest_system_routes_test
