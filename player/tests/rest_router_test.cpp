// The player's REST API on a running brain: the REST controller starting and stopping the
// server with the service and its settings from the stored records, the route table's rights,
// and the service-information, settings and device routes against the real API controller.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "api/ApiController.h"
#include "api/IVexoServerApi.h"
#include "api_test_util.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "fs/FileSystem.h"
#include "json/json_value.h"
#include "jwt_test_util.h"
#include "playdevs/inet-audio-connect-info.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerRecordUpdate.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "rest/RestController.h"
#include "rest/RestRouter.h"
#include "rest_login_util.h"
#include "rest_router_test_util.h"
#include "restinio_test_util.h"
#include "text/text_conv.h"
#include "web/AuthBase.h"
#include "web/RestinioWebSocketRoute.h"

namespace rest_router_test {

using MelvarDbServiceCommon::RightsType;
using restinio_test_util::Curl;
using restinio_test_util::HttpReply;
using restinio_test_util::RunningServer;
using VexoPlayer::PlayerParametersValue;
using VexoPlayer::ServiceSecretsValue;

using rest_router_test_util::Item;
using rest_router_test_util::kToken;
using rest_router_test_util::LogHas;
using rest_router_test_util::NowMs;
using rest_router_test_util::Title;

// The one origin put on the allowed list, both in the stored record of RestAt and in the router
// that Routed opens. Another port on the same host counts as a different origin.
constexpr const char* kListedOrigin = "http://127.0.0.1:4000";

// A brain over its own folder (or the one it is given, to start again over the same storage)
// with the given records stored, initialised; Start on request.
class RestBrain {
public:
    // Uses the given folder if there is one, otherwise the object's own. A given folder has to
    // outlive this object, since the brain works in it until Deinit. A failed Init throws, so a
    // constructed RestBrain is an initialised one.
    explicit RestBrain(std::vector<Storage::SetValuesArgItem> values, const karbis_test::BrainTestFolder* folder = nullptr) {
        VexoPlayer::BrainInfo info;
        // Assigns only the base part of the info, and does so first, so that it can't overwrite
        // the settings made below.
        static_cast<Core::BaseBrainInfo&>(info) = (folder != nullptr ? *folder : _folder).Info();
        info.TestMode = true;
        info.ProcessorMode = true;
        info.AdminHashIterations = 1000;
        info.DefaultValues = std::move(values);
        _brain = std::make_unique<VexoPlayer::Brain>(info);
        if (!_brain->Init().IsOk())
            throw std::runtime_error("brain Init failed");
    }
    // Stop runs only for a brain that is still started, so a test may call Stop itself to look at
    // the stopped state. Deinit comes last in either case.
    ~RestBrain() {
        if (_started)
            _brain->Stop();
        _brain->Deinit();
    }
    RestBrain(const RestBrain&) = delete;
    RestBrain& operator=(const RestBrain&) = delete;

    bool Start() {
        // A failed start leaves the flag false, and the destructor then goes straight to Deinit.
        _started = _brain->Start().IsOk();
        return _started;
    }
    void Stop() {
        _brain->Stop();
        _started = false;
    }
    VexoPlayer::Brain& Brain() { return *_brain; }
    IVexoServerApi& Api() { return *_brain->GetVexoServerApi(); }
    // Looks the controller up by its number and dereferences the result at once, so the number
    // must belong to a controller of exactly this type.
    VexoPlayer::RestController& Rest() { return *_brain->FindController<VexoPlayer::RestController>(2); }

private:
    // Declared before the brain, so it is destroyed after it: members go in reverse order, and the
    // brain still has its folder while it is torn down.
    karbis_test::BrainTestFolder _folder;
    std::unique_ptr<VexoPlayer::Brain> _brain;
    bool _started = false;
};

// The port is taken as 32 bits wide so that a test can store a value beyond the 16-bit range, as
// the first RestController test does.
std::shared_ptr<PlayerParametersValue> RestAt(uint32_t port, bool tls = false) {
    auto params = std::make_shared<PlayerParametersValue>();
    params->RestIpAddr = L"127.0.0.1";
    params->RestPort = port;
    params->RestTls = tls;
    params->RestAllowedOrigins = {text::UTF8_UTF16(kListedOrigin)};
    return params;
}

// The pass phrase must be the same text RestCertificates encrypts its key with, otherwise the TLS
// server could not open the key. The token is the one the tests send in the TestAccess header.
std::shared_ptr<ServiceSecretsValue> Secrets() {
    auto secrets = std::make_shared<ServiceSecretsValue>();
    secrets->RestTestAccessToken = text::UTF8_UTF16(kToken);
    secrets->RestTlsKeyPassphrase = L"pass-phrase-of-the-key";
    return secrets;
}

TEST(RestController, StartsWithTheServiceOnTheStoredPortAndStopsWithIt) {
    const uint32_t p = api_test_util::UnusedPort();
    // Port 0 means that no unused port was found, and the rest of the test would have nothing to
    // connect to.
    ASSERT_NE(p, 0u);
    // Only the low 16 bits of the stored port count.
    RestBrain owner({Item(RestAt(65536 + p)), Item(Secrets())});
    // Before Start there is no server and so no web socket route; the same lookup is repeated once
    // the listener is open.
    EXPECT_EQ(owner.Rest().GetWebSocketRoute("/notify"), nullptr);
    ASSERT_TRUE(owner.Start());
    const std::wstring opened = L"RestListener opened at http://127.0.0.1:" + std::to_wstring(p);
    // The log record marks the moment the port accepts connections. Its text holds p and not 65536
    // + p, which shows the port after the upper bits are dropped.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return LogHas(opened); }, std::chrono::seconds(30)));
    owner.Brain().DoVoidFuncSync([&] { EXPECT_NE(owner.Rest().GetWebSocketRoute("/notify"), nullptr); });

    const std::string url = "http://127.0.0.1:" + std::to_string(p) + "/api/version";
    // Carries both the token and the listed origin, so one request covers admission and the CORS
    // answer; the origin must come back unchanged.
    const HttpReply version = Curl(url, "-H 'TestAccess: " + kToken + "' -H 'Origin: " + kListedOrigin + "' ");
    EXPECT_EQ(version.status, 200) << version.raw;
    JSON::Value json;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(version.body), json)) << version.body;
    EXPECT_NE(json.Find(L"BuildVersion"), nullptr);
    EXPECT_EQ(version.Header("Access-Control-Allow-Origin"), kListedOrigin);
    // Without the token the session check answers (the version is open to everyone).
    EXPECT_EQ(Curl(url).status, 200);
    // The contrast to the version route: without a token or a session this path is answered 401.
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(p) + "/api/info").status, 401);

    // Stopped here and not by the destructor, so that the closed port can be tried while the
    // object still exists.
    owner.Stop();
    EXPECT_EQ(Curl(url, "--connect-timeout 5 ").exitCode, 7);  // connection refused
    // Goes through the whole log after the stop, so records written while starting, serving and
    // stopping are covered. The pass phrase is stored here although TLS is off, and it must not be
    // logged in that case either.
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts()) {
        EXPECT_EQ(record.find(text::UTF8_UTF16(kToken)), std::wstring::npos) << text::UTF16_UTF8(record);
        EXPECT_EQ(record.find(L"pass-phrase-of-the-key"), std::wstring::npos) << text::UTF16_UTF8(record);
    }
}

// A test brain left with the product's record listens on loopback at a port of its own; the
// record stays the product's.
TEST(RestController, TestBrainWithTheProductRecordListensOnALoopbackPortOfItsOwn) {
    // No records are given, so the parameters come from the defaults the brain itself stores.
    RestBrain owner({});
    ASSERT_TRUE(owner.Start());
    uint16_t port = 0;
    // BoundPort is 0 until the server listens, so the loop repeats until a real port shows. It is
    // read through DoVoidFuncSync, as in the other tests that look into the controller.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        owner.Brain().DoVoidFuncSync([&] { port = owner.Rest().BoundPort(); });
        return port != 0;
    }, std::chrono::seconds(30)));
    EXPECT_NE(port, 8919);
    // The stored record must still hold the address and port of the product: the replacement
    // applies to listening alone and is not written back.
    const auto stored = owner.Brain().GetStorageProxy()->GetValue<PlayerParametersValue>(VexoPlayer::PlayerParametersTypeId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->RestIpAddr, L"0.0.0.0");
    EXPECT_EQ(stored->RestPort, 8919u);
    EXPECT_TRUE(karbis_test::WaitUntil(
        [&] { return LogHas(L"RestListener opened at http://127.0.0.1:" + std::to_wstring(port)); }, std::chrono::seconds(30)));
    EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(port) + "/api/version").status, 200);
}

TEST(RestController, ARealLoginGivesSessionsTheServerAcceptsAlsoAfterARestart) {
    const uint32_t p = api_test_util::UnusedPort();
    ASSERT_NE(p, 0u);
    const std::string base = "http://127.0.0.1:" + std::to_string(p);
    const std::wstring opened = L"RestListener opened at http://127.0.0.1:" + std::to_wstring(p);
    // Declared outside the inner block, because both brains of this test work on the same storage
    // and the folder has to survive the first one.
    karbis_test::BrainTestFolder folder;
    std::string keyText;
    // Kept outside the block as well: the session obtained from the first brain is presented to
    // the second.
    rest_login_util::LoginSession admin;
    {
        RestBrain owner({Item(RestAt(p))}, &folder);
        ASSERT_TRUE(owner.Start());
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return LogHas(opened); }, std::chrono::seconds(30)));
        // The test stores no secrets, so the signing key found here is one the brain provided
        // itself. Its text is kept to look for in answers and logs and to compare after the
        // restart.
        const auto secrets = owner.Brain().GetStorageProxy()->GetValue<ServiceSecretsValue>(VexoPlayer::ServiceSecretsTypeId);
        ASSERT_NE(secrets, nullptr);
        keyText = text::UTF16_UTF8(secrets->RestSigningKey);
        ASSERT_NE(secrets->SigningKey(), nullptr);

        admin = rest_login_util::LoginAsAdmin(base);
        ASSERT_TRUE(admin.Ok()) << admin.raw;
        // Asks only whether the session is admitted; the status of this path is checked in the
        // loop below.
        EXPECT_NE(Curl(base + "/api/info", admin.CurlArgs()).status, 401);
        EXPECT_EQ(Curl(base + "/api/info/custom_info", admin.CurlArgs() + "-X PUT --data-binary '{}' ").status, 200);
        // The login for user_mode works on the brain's storage as well as on the address, so it
        // needs the running brain and not just the URL.
        const rest_login_util::LoginSession user =
            rest_login_util::LoginAsUserMode(*owner.Brain().GetStorageProxy(), base);
        ASSERT_TRUE(user.Ok()) << user.raw;
        EXPECT_EQ(Curl(base + "/api/info/custom_info", user.CurlArgs()).status, 200);
        const HttpReply refused = Curl(base + "/api/info/custom_info", user.CurlArgs() + "-X PUT --data-binary '{}' ");
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(Title(refused), "Access denied");
        EXPECT_EQ(rest_login_util::Login(base, "admin", "wrong").status, 401);
        // The key is in no answer.
        for (const char* path : {"/api/player/parameters", "/api/server/config", "/api/info", "/api/service_state"}) {
            const HttpReply reply = Curl(base + path, admin.CurlArgs());
            EXPECT_EQ(reply.status, 200) << path;
            EXPECT_EQ(reply.body.find(keyText), std::string::npos) << path;
            EXPECT_EQ(reply.body.find(keyText.substr(0, 16)), std::string::npos) << path;
        }
        owner.Stop();
    }
    // The stored key is kept: the administrator's session of the first run still admits.
    RestBrain again({}, &folder);
    ASSERT_TRUE(again.Start());
    // Waits for an answer over HTTP and not for the log record, since the first run wrote a record
    // of the same text and it could not tell the two runs apart.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return Curl(base + "/api/version").status == 200; },
                                       std::chrono::seconds(30)));
    EXPECT_EQ(text::UTF16_UTF8(again.Brain()
                                   .GetStorageProxy()
                                   ->GetValue<ServiceSecretsValue>(VexoPlayer::ServiceSecretsTypeId)
                                   ->RestSigningKey),
              keyText);
    // These are the arguments of the first run's login. They are accepted only if the key and the
    // session both outlasted the restart.
    EXPECT_EQ(Curl(base + "/api/info/custom_info", admin.CurlArgs()).status, 200);
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(record.find(text::UTF8_UTF16(keyText.substr(0, 16))), std::wstring::npos) << text::UTF16_UTF8(record);
}

// ---- the route table behind the router, with sessions signed by the installation's key

// A started brain with the router over its API.
struct Routed : rest_router_test_util::RouterOver {
    // The router base is constructed before the owner member, so it can't be given the API in the
    // initialiser list. It is opened in the body, once the brain has started.
    explicit Routed(std::vector<Storage::SetValuesArgItem> values = {}) : owner(std::move(values)) {
        if (!owner.Start())
            throw std::runtime_error("brain Start failed");
        Open(owner.Api(), {kListedOrigin});
    }
    // Closes the router first. The owner is destroyed before the base class, so a router left open
    // would still refer to the API of a brain that is gone.
    ~Routed() { Close(); }

    RestBrain owner;
};

struct RouteRow {
    const char* method;
    const char* path;
    // True for routes that parse a JSON body. The tests send "{}" to these and expect 422 for text
    // that is not JSON. A PUT may have none, as "/api/dtmf/statistics_reset" shows.
    bool readsBody;
};

// The routes of the table this router has, in table order.
const std::vector<RouteRow> kRoutes = {
    {"GET", "/api/version", false},
    {"GET", "/api/server/self_status", false},
    {"GET", "/api/server/time", false},
    {"GET", "/api/info", false},
    {"GET", "/api/info/custom_info", false},
    {"PUT", "/api/info/custom_info", true},
    {"GET", "/api/server/config", false},
    {"PUT", "/api/server/config", true},
    {"GET", "/api/audio_devices", false},
    {"PUT", "/api/audio_device", true},
    {"GET", "/api/capture_audio_devices", false},
    {"POST", "/api/player/devices/create_device", true},
    {"GET", "/api/player/parameters", false},
    {"PUT", "/api/player/parameters", true},
    {"GET", "/api/dtmf/statistics", false},
    {"PUT", "/api/dtmf/statistics_reset", false},
    {"GET", "/api/pfl", false},
    {"PUT", "/api/pfl", true},
    {"GET", "/api/fm_tuner_parameters", false},
    {"PUT", "/api/fm_tuner_parameters", true},
    {"GET", "/api/player/state", false},
    {"GET", "/api/service_state", false},
    {"GET", "/api/device_parameters", false},
    {"PUT", "/api/device_parameters", true},
};

TEST(RestRouter, UserModeIsRefusedEveryChangeAndTheAdminPathsAdminModeNever) {
    // The hardware service is down: its routes answer their own errors, never 403.
    auto params = std::make_shared<PlayerParametersValue>();
    // Nothing listens on this port, so requests to the hardware service fail at the connection.
    params->HardwareRestPort = api_test_util::UnusedPort();
    Routed routed({Item(params)});
    // Sessions of the local administrator (id 1) whose tokens carry one right each; the local
    // store keeps one session per user, so the user_mode one is used up before the other.
    const std::string user = routed.Session(1, RightsType::user_mode);
    for (const RouteRow& row : kRoutes) {
        SCOPED_TRACE(std::string("user_mode ") + row.method + " " + row.path);
        const std::string method = row.method;
        const std::string path = row.path;
        // The expected right follows from the row: every method but GET needs the administrator,
        // and so does reading "/api/server/config". A route added to the table with another rule
        // needs a change here too.
        const bool adminOnly = method != "GET" || path == "/api/server/config";
        const HttpReply asUser = routed.Call(method, path, user, row.readsBody ? "{}" : "");
        if (adminOnly) {
            EXPECT_EQ(asUser.status, 403);
            EXPECT_EQ(Title(asUser), "Access denied");
        } else {
            // Only the refusals are excluded, because some routes answer an error of their own
            // here, such as those that need the hardware service.
            EXPECT_NE(asUser.status, 403);
            EXPECT_NE(asUser.status, 401);
        }
    }
    // The session still admits after all the refusals above; a 403 does not end it.
    EXPECT_EQ(routed.Call("GET", "/api/version", user).status, 200);
    const std::string admin = routed.Session(1, RightsType::admin_mode);
    // These requests really run their handlers, so rows that write do change the brain's settings
    // with "{}" as the body.
    for (const RouteRow& row : kRoutes) {
        SCOPED_TRACE(std::string("admin_mode ") + row.method + " " + row.path);
        const HttpReply asAdmin = routed.Call(row.method, row.path, admin, row.readsBody ? "{}" : "");
        EXPECT_NE(asAdmin.status, 403);
        EXPECT_NE(asAdmin.status, 401);
        if (row.readsBody) {
            EXPECT_EQ(routed.Call(row.method, row.path, admin, "not json").status, 422);
        }
    }
    // A known path with a method it is not registered for is answered 404, even to an
    // administrator.
    EXPECT_EQ(routed.Call("POST", "/api/version", admin).status, 404);
}

// A change is answered as done only once it is on disk: a storage that refuses its files makes
// the answer 507 with the storage's error, while the value stays in memory for the storage's
// retry and the brain lists the error; a disk that takes the files again is answered 200.
TEST(RestRouter, AChangeTheDiskRefusesIsAnsweredInsufficientStorageAndKeptForTheRetry) {
    Routed routed;
    struct HookRemover {
        // Takes the hook away however the test ends. The object is declared after routed and so
        // destroyed before it, and the brain can write its storage normally while it stops.
        ~HookRemover() { fs::SetFsFaultHook(nullptr); }
    } remover;
    const std::string root = text::UTF16_UTF8(routed.owner.Brain().GetStorageRootPath());
    // Fails only renames of paths that begin with the storage root; rfind with position 0 is the
    // prefix test. Returning 0 lets the operation go ahead, so other files and other operations
    // are untouched. The root is captured by value, as the hook may outlast the local string.
    fs::SetFsFaultHook([root](fs::FsOperation op, const char* path) {
        return op == fs::FsOperation::Rename && std::string(path).rfind(root, 0) == 0 ? ENOSPC : 0;
    });
    const HttpReply refused = routed.Admin("PUT", "/api/info/custom_info", R"({"ApplicationName":"Unsaved"})");
    EXPECT_EQ(refused.status, 507) << refused.raw;
    EXPECT_EQ(Title(refused), "Storage not written");
    // The body must carry the system's own text for ENOSPC, so the reason reaches the caller and
    // not just the title.
    EXPECT_NE(refused.body.find(std::strerror(ENOSPC)), std::string::npos) << refused.body;
    // The refused value is nevertheless what a read gives, because it was kept in memory. A caller
    // must therefore not take a 507 to mean that the old value is still in force.
    EXPECT_NE(routed.Admin("GET", "/api/info/custom_info").body.find("Unsaved"), std::string::npos);
    EXPECT_EQ(routed.owner.Brain().GetErrorList().count(Core::BaseBrain::kStorageWriteErrorCode), 1u);
    // Reads are not held up by the storage.
    EXPECT_EQ(routed.Admin("GET", "/api/version").status, 200);

    // From here renames succeed again, and the next change is expected to be written and answered
    // 200 without a restart.
    fs::SetFsFaultHook(nullptr);
    const HttpReply saved = routed.Admin("PUT", "/api/info/custom_info", R"({"ApplicationName":"Saved"})");
    EXPECT_EQ(saved.status, 200) << saved.raw;
}

TEST(RestRouter, InformationSettingsAndDeviceRoutesAnswerAsTheApiDoes) {
    auto params = std::make_shared<PlayerParametersValue>();
    params->HardwareRestPort = api_test_util::UnusedPort();
    Routed routed({Item(params)});
    // A wrong type is not answered alike everywhere: a number as the device name gives 204, while
    // a number for "RenderDevices" gives 400. The tuner row is 400 with an empty body because no
    // hardware service listens on the chosen port.
    rest_router_test_util::ExpectCases(routed, {
        {"PUT", "/api/audio_device", R"({"Name": 5})", 204, nullptr, ""},
        {"POST", "/api/player/devices/create_device", "{}", 422, "Can`t create render device", nullptr},
        {"PUT", "/api/player/parameters", R"({"InternalParameters": {"RenderDevices": 5}})", 400, "Invalid JSON values", nullptr},
        {"PUT", "/api/info/custom_info", "{}", 200, nullptr, ""},
        {"PUT", "/api/fm_tuner_parameters", R"({"FrequencyFM1": 1})", 400, nullptr, ""},
    });
    // The audio system's playback devices, the emulated "Null" among them.
    const HttpReply devices = routed.Admin("GET", "/api/audio_devices");
    EXPECT_EQ(devices.status, 200) << devices.raw;
    EXPECT_EQ(devices.body.rfind('[', 0), 0u) << devices.body;
    // Compared as text, so the order of the members and the absence of spaces are part of what is
    // checked.
    EXPECT_NE(devices.body.find(R"({"DriverType":"Emulation","Name":"Null","Type":"Playback"})"), std::string::npos)
        << devices.body;
    const HttpReply tuner = routed.Admin("GET", "/api/fm_tuner_parameters");
    EXPECT_EQ(tuner.status, 404);
    // Only the beginning of the title is compared, since the error text behind it depends on how
    // the connection failed.
    EXPECT_EQ(Title(tuner).rfind("Can`t get fm_tuner_parameters. Error=", 0), 0u) << Title(tuner);
    const HttpReply time = routed.Admin("GET", "/api/server/time");
    JSON::Value json;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(time.body), json)) << time.raw;
    // The tolerance is 14 hours in milliseconds (3.6e7 is ten hours, times 14 gives 140), wide
    // enough for any time-zone offset. A missing "DateTime" reads as 0 and is still far outside
    // it.
    EXPECT_NEAR(static_cast<double>(json.TryGet(L"DateTime", 0L)), static_cast<double>(NowMs()), 3.6e7 * 14);
}

// A player parameters document of another shape is refused whole and stores nothing, where it
// once read as a document without that part and was answered 200.
TEST(RestRouter, PlayerParametersOfAnotherShapeAreRefused) {
    Routed routed;
    // Each body puts the wrong kind of JSON value in one place: an array or a number where an
    // object belongs, an object where "Channels" needs an array, and an array as the whole
    // document.
    const char* const bodies[] = {
        R"({"RetransmissionParameters": [{"Type": "InternetChannel", "Number": 1}]})",
        R"({"RetransmissionParameters": {"Channels": {"Type": "InternetChannel"}}})",
        R"({"InternalParameters": [1]})",
        R"({"BaseParameters": 5})",
        R"([{"Channels": []}])",
    };
    // Taken once before the loop and compared after every body, so a refused document that had
    // stored even a part of itself would show.
    const HttpReply before = routed.Admin("GET", "/api/player/parameters");
    ASSERT_EQ(before.status, 200);
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const HttpReply put = routed.Admin("PUT", "/api/player/parameters", body);
        EXPECT_EQ(put.status, 422) << put.raw;
        EXPECT_NE(Title(put).find("must be a JSON"), std::string::npos) << Title(put);
        EXPECT_EQ(routed.Admin("GET", "/api/player/parameters").body, before.body);
    }
    // The form it has is taken.
    EXPECT_EQ(routed.Admin("PUT", "/api/player/parameters", R"({"RetransmissionParameters": {"Channels": []}})").status,
              200);
}

// The GET routes answer from records the brain republishes on change: each value a PUT wrote is
// what the very next GET answers, round after round.
TEST(RestRouter, WhatAPutWroteIsWhatTheNextGetAnswers) {
    Routed routed;
    // Each round writes different values, so an answer left over from the round before fails: in
    // round 2 a GET that still gives "name-1" does not contain "name-2".
    for (int round = 0; round < 4; ++round) {
        const std::string name = "name-" + std::to_string(round);
        const HttpReply put = routed.Admin("PUT", "/api/info/custom_info", R"({"ApplicationName":")" + name + "\"}");
        ASSERT_EQ(put.status, 200) << put.raw;
        // There is no wait between the PUT and this GET. The new value has to be readable by the
        // time the PUT is answered.
        const HttpReply custom = routed.Admin("GET", "/api/info/custom_info");
        EXPECT_NE(custom.body.find("\"ApplicationName\":\"" + name + "\""), std::string::npos) << round << custom.raw;

        // Gives 100 to 103 over the four rounds. The number is searched for without quotes, so it
        // must be answered as a JSON number.
        const std::string offset = std::to_string(100 + round);
        const HttpReply parameters = routed.Admin(
            "PUT", "/api/player/parameters",
            R"({"InternalParameters":{"Advanced":{"ScheduleParameters":{"SchedulePeriodOffset":)" + offset + "}}}}");
        ASSERT_EQ(parameters.status, 200) << parameters.raw;
        const HttpReply all = routed.Admin("GET", "/api/player/parameters");
        EXPECT_NE(all.body.find("\"SchedulePeriodOffset\":" + offset), std::string::npos) << round << all.raw;
    }
}

TEST(RestRouter, DtmfStatisticsChannelFromTheQuery) {
    Routed routed;
    auto stats = std::make_shared<VexoPlayer::DtmfRecognitionStatisticsValue>();
    for (const auto& [channel, value] : {std::pair<uint32_t, const wchar_t*>{1, L"11"}, {2, L"21"}})
        stats->Items.push_back(VexoPlayer::DtmfRecognitionItem{channel, L"2026-12-19 10:00:00", value});
    // Put straight into the storage, so no audio has to be recognised for the route to have
    // something to answer.
    routed.owner.Brain().GetStorageProxy()->SetAnyTypeValue(VexoPlayer::DtmfRecognitionStatisticsTypeId, stats,
                                                            nullptr);
    // Without "Channel", or with another name, nothing is filtered and both items come. "abc"
    // reads as channel 0, which no item has, so the list is empty, and "1x" reads as 1.
    const struct {
        const char* query;
        size_t count;
    } cases[] = {{"?Channel=2", 1}, {"", 2}, {"?Other=2", 2}, {"?Channel=abc", 0}, {"?Channel=1x", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpReply reply = routed.Admin("GET", std::string("/api/dtmf/statistics") + c.query);
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(reply.body), json)) << reply.raw;
        EXPECT_EQ(json.ArraySize(), c.count) << reply.body;
    }
}

TEST(RestRouter, TunerAndDeviceParametersPassThroughToTheHardwareService) {
    const std::filesystem::path folder = std::filesystem::path(karbis_test::TempRoot()) / "rest-hardware";
    api_test_util::HardwareStandIn standIn(
        folder, R"({"device_parameters": {"Gain": 3}, "frequency": {"FrequencyFM1": 101.5},)"
                R"( "faults": {"/api/hardware/frequency": "http500"}})");
    ASSERT_NE(standIn.Port(), 0u);
    auto params = std::make_shared<PlayerParametersValue>();
    params->HardwareRestPort = standIn.Port();
    Routed routed({Item(params)});
    // The service's fault reaches the caller as 400 with an empty body, the same as when no
    // hardware service listens at all.
    const HttpReply refused = routed.Admin("PUT", "/api/fm_tuner_parameters", R"({"FrequencyFM1": 99})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "");
    // The service's value is written with a space and answered without one, so the text is parsed
    // and written anew and not copied through.
    EXPECT_EQ(routed.Admin("GET", "/api/device_parameters").body, R"({"Gain":3})");
    const HttpReply put = routed.Admin("PUT", "/api/device_parameters", R"({"b":1,"a":2})");
    EXPECT_EQ(put.status, 200);
    // The members come back ordered by name and not as they were sent: b, a becomes a, b.
    EXPECT_EQ(put.body, R"({"a":2,"b":1})");
    std::error_code ec;
    // The error code overload is used, so a folder that can't be removed does not throw and fail
    // the test.
    std::filesystem::remove_all(folder, ec);
}

TEST(RestRouter, SecretsAreAnsweredMaskedAndTheMaskPutBackKeepsThem) {
    Routed routed;
    // Set through the API and not through the route, so the real password is stored before the
    // first masked answer is read.
    VexoPlayer::ServerConfig config = routed.owner.Api().GetServerConfig();
    config.ClientParams.Login = L"player";
    config.ClientParams.Password = L"secret-of-the-db-service";
    routed.owner.Api().SetServerConfig(config);
    const HttpReply got = routed.Admin("GET", "/api/server/config");
    ASSERT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(got.body.find("secret-of-the-db-service"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"password\":\"********\""), std::string::npos) << got.body;
    // The body as answered goes back with another login: the login changes, the password stays.
    std::string body = got.body;
    // 8 is the length of "player" with its two quotes. If the text were not in the body, replace
    // would throw out_of_range.
    body.replace(body.find("\"player\""), 8, "\"other\"");
    EXPECT_EQ(routed.Admin("PUT", "/api/server/config", body).status, 200);
    // Read from the API, which gives the password unmasked. The body sent back held only
    // asterisks, so they must have been taken as "unchanged" and not as a new password.
    const VexoPlayer::ServerConfig stored = routed.owner.Api().GetServerConfig();
    EXPECT_EQ(stored.ClientParams.Login, L"other");
    EXPECT_EQ(stored.ClientParams.Password, L"secret-of-the-db-service");
}

TEST(RestRouter, StreamPasswordsAreMaskedForAUserAndTheMaskPutBackByAnAdminKeepsThem) {
    Routed routed;
    Storage::IKeyStorage& storage = *routed.owner.Brain().GetStorageProxy();
    // Works on a changeable copy of the stored record; nothing is visible to the brain until
    // StoreSingleRecord puts it back.
    auto internal = VexoPlayer::CopyForUpdate<VexoPlayer::PlayerInternalParametersValue>(
        VexoPlayer::ReadSingleRecord<VexoPlayer::PlayerInternalParametersValue>(storage));
    auto cast = std::make_shared<VexoPlayer::InternetDeviceParameters>();
    cast->Id = L"cast-1";
    cast->UserName = L"Web stream";
    cast->AudioDeviceName = L"internet-cast-transmitter";
    cast->ConnectInfo = std::make_shared<media::InetAudioConnectInfo>();
    auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
    // The stream holds a plain pointer to its owner, while the owner holds the stream through a
    // shared pointer, so the two don't keep each other alive. The owner has to exist as long as
    // the stream is used.
    stream->OwnerInfo = cast->ConnectInfo.get();
    stream->Address = "127.0.0.1";
    stream->Port = 8000;
    stream->User = "source";
    stream->Password = "stream-secret-71";
    stream->Mount = "/live";
    cast->ConnectInfo->Streams.push_back(stream);
    // The map key is the device's own Id, and the lookup after the PUT relies on that.
    internal->RenderDevices[cast->Id] = cast;
    VexoPlayer::StoreSingleRecord(storage, std::move(internal), L"TestAddStream");

    const std::string user = routed.Session(1, RightsType::user_mode);
    const HttpReply got = routed.Call("GET", "/api/player/parameters", user);
    ASSERT_EQ(got.status, 200) << got.raw;
    EXPECT_EQ(got.body.find("stream-secret-71"), std::string::npos);
    // The mask must be in the body, otherwise sending it back below would prove nothing about how
    // a mask is treated.
    ASSERT_NE(got.body.find("\"Password\":\"********\""), std::string::npos) << got.body;
    // The answered body with the stream renamed goes back: the name changes, the password stays.
    std::string body = got.body;
    const size_t name = body.find("\"Web stream\"");
    ASSERT_NE(name, std::string::npos);
    // 12 is the length of "Web stream" with its quotes. The rest of the document, the masked
    // password included, goes back exactly as it was answered.
    body.replace(name, 12, "\"Web stream 2\"");
    // Opened only after the user's GET, since both sessions belong to id 1 and the local store
    // keeps one session per user.
    const std::string admin = routed.Session(1, RightsType::admin_mode);
    const HttpReply put = routed.Call("PUT", "/api/player/parameters", admin, body);
    EXPECT_EQ(put.status, 200) << put.raw;
    // Read from the storage and not through the route, where the password would be masked again.
    const auto stored = VexoPlayer::ReadSingleRecord<VexoPlayer::PlayerInternalParametersValue>(storage);
    // The device must still be of the internet type after its way through JSON and back; at()
    // throws if the PUT dropped it from the map.
    const auto device = std::dynamic_pointer_cast<const VexoPlayer::InternetDeviceParameters>(
        stored->RenderDevices.at(L"cast-1"));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->UserName, L"Web stream 2");
    ASSERT_NE(device->ConnectInfo, nullptr);
    // Exactly one stream: the PUT must replace the stored list and not add the answered stream to
    // it.
    ASSERT_EQ(device->ConnectInfo->Streams.size(), 1u);
    EXPECT_EQ(device->ConnectInfo->Streams[0]->Password, "stream-secret-71");
}

TEST(RestRouter, OnlyAListedOriginGetsTheCorsRowsOnRoutesAndPreflights) {
    Routed routed;
    const std::string admin = routed.Session(1, RightsType::admin_mode);
    const struct {
        // The second origin differs from the listed one in the port alone, so a comparison by host
        // would wrongly let it through.
        const char* origin;
        bool listed;
    } origins[] = {{kListedOrigin, true}, {"http://127.0.0.1:4001", false}, {"http://evil.example", false}};
    for (const auto& o : origins) {
        SCOPED_TRACE(o.origin);
        // Ends with a space because the curl arguments are joined without a separator.
        const std::string header = "-H 'Origin: " + std::string(o.origin) + "' ";
        const HttpReply get = routed.Call("GET", "/api/info", admin + header);
        // The request is served for every origin; what an unlisted one lacks is the headers,
        // without which a browser withholds the answer from the page.
        EXPECT_EQ(get.status, 200) << get.raw;
        // Sent without the session, as browsers send preflights without credentials, so it has to
        // be answered before any session check.
        const HttpReply preflight = routed.Call(
            "OPTIONS", "/api/player/parameters",
            header + "-H 'Access-Control-Request-Method: PUT' -H 'Access-Control-Request-Headers: authorization' ");
        if (o.listed) {
            EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), o.origin);
            EXPECT_EQ(get.Header("Access-Control-Allow-Credentials"), "true");
            EXPECT_EQ(preflight.status, 204) << preflight.raw;
            EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), o.origin);
            EXPECT_NE(preflight.Header("Access-Control-Allow-Methods").find("PUT"), std::string::npos);
        } else {
            // Header gives an empty string here for a header the answer does not have.
            EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "");
            EXPECT_EQ(get.Header("Access-Control-Allow-Credentials"), "");
            EXPECT_EQ(preflight.status, 404) << preflight.raw;
            EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "");
        }
    }
}

}  // namespace rest_router_test

namespace rest_router_tls_test {

using namespace rest_router_test;

// The certificate files where the server looks for them: certificate and pass-phrase key in one
// PEM file, DH parameters beside it; removed with the object.
class RestCertificates {
public:
    RestCertificates() : _folder(std::filesystem::path(karbis_test::TempRoot()) / "certs" / "rest") {
        std::filesystem::create_directories(_folder);
        const std::string key = (_folder / "key.pem").string(), cert = (_folder / "cert.pem").string();
        // Each command runs only if the one before it returned 0, and ok is true only if all three
        // did. The certificate names the address as a subject alternative name, because curl
        // checks the address it connects to against it. The Diffie-Hellman file holds 2048-bit
        // parameters in spite of its name.
        ok = restinio_test_util::RunCommand("openssl req -x509 -newkey rsa:2048 -keyout " + key + " -out " + cert +
                                            " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                                            " -passout pass:pass-phrase-of-the-key 2>&1")
                     .first == 0 &&
             restinio_test_util::RunCommand("cat " + cert + " " + key + " > " + (_folder / "server.pem").string())
                     .first == 0 &&
             restinio_test_util::RunCommand("openssl dhparam -dsaparam -out " + (_folder / "dh4096.pem").string() +
                                            " 2048 2>&1")
                     .first == 0;
    }
    ~RestCertificates() {
        std::error_code ec;
        // Removes the "certs" folder above as well, and ignores errors because a destructor must
        // not throw.
        std::filesystem::remove_all(_folder.parent_path(), ec);
    }
    // The certificate is self-signed, so it serves as its own authority when handed to curl.
    std::string CaFile() const { return (_folder / "cert.pem").string(); }
    // Takes away just this one file; certificate and key stay in place, so a start that fails
    // afterwards fails for the missing parameters.
    void RemoveDh() { std::filesystem::remove(_folder / "dh4096.pem"); }

    bool ok = false;

private:
    std::filesystem::path _folder;
};

TEST(RestControllerTls, RestTlsListensWithTheStoredPassPhraseAndAMissingFileLeavesTheServiceWithoutRest) {
    RestCertificates certs;
    ASSERT_TRUE(certs.ok);
    const uint32_t p = api_test_util::UnusedPort();
    {
        // The block ends this brain before the second one is built, so the port is free again and
        // can't be the cause of the second one's failure.
        RestBrain owner({Item(RestAt(p, true)), Item(Secrets())});
        ASSERT_TRUE(owner.Start());
        const std::wstring opened = L"RestListener opened at https://127.0.0.1:" + std::to_wstring(p);
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return LogHas(opened); }, std::chrono::seconds(30)));
        // Curl verifies the certificate against the given file, so a 200 shows that the server
        // uses this certificate and could decrypt its key.
        const HttpReply version =
            Curl("https://127.0.0.1:" + std::to_string(p) + "/api/version", "--cacert " + certs.CaFile() + " ");
        EXPECT_EQ(version.status, 200) << version.raw;
        owner.Stop();
    }
    certs.RemoveDh();
    RestBrain owner({Item(RestAt(p, true)), Item(Secrets())});
    // The start of the brain itself must succeed: a REST server that can't open is logged and does
    // not stop the service.
    ASSERT_TRUE(owner.Start());
    owner.Brain().DoVoidFuncSync([&] {
        // The controller exists but has no server, so it gives no route and port 0, the same
        // values as before a start.
        EXPECT_EQ(owner.Rest().GetWebSocketRoute("/notify"), nullptr);
        EXPECT_EQ(owner.Rest().BoundPort(), 0);
    });
    EXPECT_TRUE(LogHas(L"RestController: REST server not started: "));
    // Covers both runs, the one that used the pass phrase and the one that failed, where the
    // logged error text could easily have carried it.
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(record.find(L"pass-phrase-of-the-key"), std::wstring::npos) << text::UTF16_UTF8(record);
}

}  // namespace rest_router_tls_test
