// The audio-processor and play-control routes on a player that runs: processor mode on the
// emulation device "Null", the fixture preset "half" (input, gain, output) in the preset store,
// requests through curl with the test token and with user_mode sessions. What a handler passed
// shows in the processor it built or in the player's own log records.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "render_test_util.h"
#include "rest_router_test_util.h"
#include "wait_until.h"

namespace rest_router_processor_test {

namespace sfs = std::filesystem;
using render_test_util::Device;
using render_test_util::Record;
using rest_router_test_util::HttpReply;
using rest_router_test_util::LogHas;
using rest_router_test_util::Title;
using VexoPlayer::DeviceRole;

// Sends HTTP requests to a running player and checks what they did to it. The fixture installs the
// preset, starts the render and only then opens the router; all tests but the play-control one go
// on to switch to the preset and poll until the new processor answers, since the reply to the
// switch is not taken as proof that it is built. From there they change parameters, save and
// delete presets, send bad indexes and names, and look for the effect in later answers, on disk or
// in log records. This limit bounds each such wait.
constexpr auto kLong = std::chrono::seconds(60);
constexpr const char* kCurrent = "/api/audioprocessor/preset/current";
// What the body means depends on the method: PUT takes a whole preset document, while POST and
// DELETE take a preset name as a JSON string.
constexpr const char* kContents = "/api/audioprocessor/preset/contents";

// The index is text so that malformed ones can be sent too; "1" and "save_parameters" give
// "/api/audioprocessor/preset/element/1/save_parameters".
std::string ElementPath(const std::string& index, const std::string& action) {
    return "/api/audioprocessor/preset/element/" + index + "/" + action;
}

// The player with its processor node on the programme, the router over its API.
struct ProcessorRouted {
    // The order matters: preset and device record are in place before the player starts, and the
    // router is opened last, on the brain's API. A constructor cannot use the ASSERT macros, which
    // return from the function, so a failed start throws and the test ends there.
    ProcessorRouted() : owner(true) {
        owner.InstallFixturePreset();
        owner.Store(Record({Device(L"Dev 1", L"Null", DeviceRole::Program)}), true);
        if (!owner.StartAndWaitForRender())
            throw std::runtime_error("the render did not start");
        router.Open(*owner.Brain().GetVexoServerApi());
    }
    // The router goes before the player: this body runs first, and the members are then destroyed
    // in reverse order, router before owner.
    ~ProcessorRouted() { router.Close(); }

    int DownloadStatus(int element) const {
        return router.Admin("GET", ElementPath(std::to_string(element), "download_parameters")).status;
    }
    // Switches to the fixture preset with the query and waits until the processor it built is
    // the one the routes reach: with test elements (the flag true) element 3 is there.
    ::testing::AssertionResult SwitchAndWait(const std::string& query, bool flag) {
        const HttpReply reply = router.Admin("PUT", kCurrent + query, "\"factory:half\"");
        if (reply.status != 200 || !reply.body.empty())
            return ::testing::AssertionFailure() << reply.raw;
        // The fixture preset has elements 0 to 2, so element 3 tells the two variants apart, and
        // element 1 shows that a processor is there at all. A second switch with the same flag
        // could find the condition already met by the earlier processor, so callers alternate the
        // flag.
        const bool built = karbis_test::WaitUntil(
            [&] { return DownloadStatus(1) == 200 && DownloadStatus(3) == (flag ? 200 : 400); }, kLong);
        // The << binds tighter than ?:, so the text goes to the failure only.
        return built ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "not built";
    }
    std::string Get(const std::string& path) const {
        const HttpReply reply = router.Admin("GET", path);
        EXPECT_EQ(reply.status, 200) << path << " " << reply.raw;
        return reply.body;
    }

    render_test_util::RenderBrain owner;
    rest_router_test_util::RouterOver router;
};

// The value of the first parameter in an element's settings document.
double FirstParameter(const JSON::Value& element) {
    return static_cast<double>(element[L"settings"][L"params"][0][L"value"]);
}

double FirstParameter(const std::string& elementText) {
    JSON::Value json;
    // No number is near NAN, so a document that cannot be parsed fails the callers' EXPECT_NEAR
    // instead of passing for a value.
    if (!JSON::Value::Parse(std::string_view(elementText), json))
        return NAN;
    return FirstParameter(json);
}

// Every file below the test root outside the key storage, with its size.
std::map<std::string, uintmax_t> FilesOutsideStorage(const sfs::path& root) {
    std::map<std::string, uintmax_t> files;
    for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
        // Only the storage folder directly below the root is left out: the pending descent is
        // cancelled and the entry itself is not listed. A deeper folder of that name would be.
        if (it->path().filename() == "storage" && it.depth() == 0) {
            it.disable_recursion_pending();
            continue;
        }
        files[it->path().lexically_relative(root).string()] = it->is_regular_file() ? it->file_size() : 0;
    }
    return files;
}

TEST(RestRouterProcessor, PresetSwitchTakesTheAlternativeFlagFromTheQuery) {
    ProcessorRouted p;
    EXPECT_EQ(p.Get("/api/audioprocessor/status"), "true");
    // Before the first switch no preset is current: the name is an empty string, and the list
    // shows the fixture preset as inactive.
    EXPECT_EQ(p.Get(kCurrent), "\"\"");
    EXPECT_NE(p.Get("/api/audioprocessor/presets_list").find(R"({"Active":false,"Name":"factory:half"})"),
              std::string::npos);
    const HttpReply missing = p.router.Admin("PUT", kCurrent, "\"factory:missing\"");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Title(missing), "Can`t switch audioprocessor preset");
    EXPECT_EQ(p.router.Admin("PUT", kCurrent, "no json").status, 422);

    // Alternating flags: each switch shows in the processor it builds.
    const struct {
        const char* query;
        bool flag;
    } cases[] = {{"", false}, {"?Alt=1", true}, {"?Alt=0", false}, {"?x=1", true}, {"?Alt=4294967296", false}};
    // Without a query the flag is false. "?x=1" sets it although the name is not Alt, so here the
    // value counts and not the name. 4294967296 is 2^32, one more than 32 bits can hold, and comes
    // out as false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        ASSERT_TRUE(p.SwitchAndWait(c.query, c.flag));
        EXPECT_EQ(p.Get(kCurrent), "\"factory:half\"");
    }
    ASSERT_TRUE(p.SwitchAndWait("?x=1", true));
    // "3" asks for element 3 itself: the inserted generator, then its meter.
    EXPECT_NE(p.Get(ElementPath("3", "download_parameters")).find("\"element_type\":\"GeneratorElement\""),
              std::string::npos);
    EXPECT_NE(p.Get(ElementPath("4", "download_parameters")).find("\"element_type\":\"TestUniMeterElement\""),
              std::string::npos);
}

TEST(RestRouterProcessor, ContentsRoundTripAndNamesOutsideTheStoreAreRefused) {
    ProcessorRouted p;
    ASSERT_TRUE(p.SwitchAndWait("", false));
    const std::string original = p.Get(kContents);
    const std::string gain = "-6.020600318908691";
    // The gain is looked up by its exact digits; ASSERT stops here if they are absent, as
    // replace() at npos would throw.
    ASSERT_NE(original.find(gain), std::string::npos) << original;
    std::string louder = original;
    louder.replace(louder.find(gain), gain.size(), "-3.0");
    // A changed document is built (the gain kept as a 32-bit float) and answered.
    const HttpReply put = p.router.Admin("PUT", kContents, louder);
    EXPECT_EQ(put.status, 200) << put.raw;
    // The element's document sits under "sg". An unparsable answer yields NAN, which never
    // satisfies the tolerance below, so the wait goes on.
    const auto gainNow = [&] {
        JSON::Value json;
        return JSON::Value::Parse(std::string_view(p.Get(kContents)), json) ? FirstParameter(json[L"sg"]) : NAN;
    };
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return std::abs(gainNow() + 3.0) < 1e-6; }, kLong)) << gainNow();
    // The first answer put back is answered again, as it was.
    EXPECT_EQ(p.router.Admin("PUT", kContents, original).status, 200);
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return p.Get(kContents) == original; }, kLong)) << p.Get(kContents);
    // JSON that is no preset document gives 400, text that is no JSON gives 422. Deleting a name
    // that was never saved is an error, not a silent success.
    rest_router_test_util::ExpectCases(p.router, {
        {"PUT", kContents, "[]", 400, "Can`t load audioprocessor parameters", nullptr},
        {"PUT", kContents, "{\"in\": 5}", 400, "Can`t load audioprocessor parameters", nullptr},
        {"PUT", kContents, "no json", 422, "Can't parse request string to JSON::Value", nullptr},
        {"DELETE", kContents, "\"never-saved\"", 400, "Can`t delete custom audioprocessor preset file", nullptr},
    });

    // A saved preset "mine" is the file customer/mine.karbis on disk but "custom:mine" in the
    // list.
    const sfs::path presets = p.owner.Folder() / "karbis_presets";
    ASSERT_EQ(p.router.Admin("POST", kContents, "\"mine\"").status, 200);
    EXPECT_TRUE(sfs::exists(presets / "customer" / "mine.karbis"));
    EXPECT_NE(p.Get("/api/audioprocessor/presets_list").find("\"custom:mine\""), std::string::npos);
    ASSERT_EQ(p.router.Admin("DELETE", kContents, "\"mine\"").status, 200);
    EXPECT_FALSE(sfs::exists(presets / "customer" / "mine.karbis"));

    // Where "../x" would lead from the customer folder, a file that must stay.
    {
        // The inner scope closes the stream, so both bytes have reached the file before the sizes
        // are recorded below.
        std::ofstream planted(presets / "x.karbis");
        planted << "{}";
    }
    const auto before = FilesOutsideStorage(p.owner.Folder());
    const struct {
        const char* method;
        // Held as std::string, since ElementPath returns a temporary that a const char* would
        // outlive.
        std::string path;
        const char* title;
    } routes[] = {
        {"POST", kContents, "Can`t write custom audioprocessor preset file"},
        {"DELETE", kContents, "Can`t delete custom audioprocessor preset file"},
        {"POST", ElementPath("1", "save_parameters"), "Can`t obtain element parameters"},
        {"PUT", ElementPath("1", "load_parameters"), "Can`t load element parameters"},
        {"DELETE", ElementPath("1", "saved_parameters"), "Can`t delete element parameters"},
    };
    for (const auto& route : routes)
        for (const char* name : {"\"../x\"", "\"a/b\"", "\"\"", "\"..\""}) {
            // Five routes take four names: a way up, a subfolder, an empty name and the parent
            // itself. If "../x" got through on the preset routes, DELETE would remove the planted
            // file and POST would overwrite it.
            SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + name);
            const HttpReply reply = p.router.Admin(route.method, route.path, name);
            EXPECT_EQ(reply.status, 400) << reply.raw;
            EXPECT_EQ(Title(reply), route.title);
        }
    // One comparison covers new, missing and resized files after all twenty requests.
    EXPECT_EQ(FilesOutsideStorage(p.owner.Folder()), before);
}

TEST(RestRouterProcessor, ElementRoutesTakeAWholeIndexAndMoveParameterSets) {
    ProcessorRouted p;
    ASSERT_TRUE(p.SwitchAndWait("", false));
    const struct {
        const char* method;
        const char* action;
    } routes[] = {{"PUT", "set_factory_defaults"}, {"PUT", "upload_parameters"}, {"GET", "download_parameters"},
                  {"GET", "saved_parameters_list"}, {"PUT", "load_parameters"}, {"POST", "save_parameters"},
                  {"DELETE", "saved_parameters"}, {"GET", "parameter_values"}};
    // The index is judged before the body, which is no JSON here.
    for (const auto& route : routes)
        for (const char* index : {"abc", "-1", "1x", "+1", "4294967296"}) {
            // A lenient parser would accept some of these: "1x" read up to the letter is 1, and
            // 4294967296 cut to 32 bits is 0, both real elements.
            SCOPED_TRACE(std::string(route.method) + " " + route.action + " " + index);
            const HttpReply reply = p.router.Admin(route.method, ElementPath(index, route.action), "no json");
            EXPECT_EQ(reply.status, 404) << reply.raw;
            EXPECT_EQ(Title(reply), "Undefined element index");
        }

    const std::string download = ElementPath("1", "download_parameters");
    const std::string quiet =
        R"({"element_type":"SimpleGainElement","settings":{"params":[{"name":"Gain","type":"Float32","value":-2.0}]}})";
    const std::string changed = R"({"ParameterValues":[{"Index":0,"Value":-9.5}],"ParameterValuesChanged":true})";
    // The strings behind c_str() are temporaries that live until the end of this statement, which
    // is long enough for the call but not for a named table.
    rest_router_test_util::ExpectCases(p.router, {
        {"PUT", ElementPath("1", "upload_parameters").c_str(), quiet.c_str(), 200, nullptr, ""}});
    EXPECT_NEAR(FirstParameter(p.Get(download)), -2.0, 1e-6);
    // The rows depend on their order: "quiet" is saved while the gain is -2.0, the parameter route
    // then moves it to -9.5, and loading "quiet" must bring -2.0 back.
    rest_router_test_util::ExpectCases(p.router, {
        {"POST", ElementPath("1", "save_parameters").c_str(), "\"quiet\"", 200, nullptr, ""},
        {"GET", ElementPath("1", "saved_parameters_list").c_str(), "", 200, nullptr, "[\"quiet\"]"},
        // One parameter: the answer is its element's parameters, and all parameters show it.
        {"PUT", "/api/audioprocessor/preset/parameter", R"({"Index": 0, "Value": -9.5})", 200, nullptr, changed.c_str()},
        {"GET", "/api/audioprocessor/preset/all_parameters", "", 200, nullptr, changed.c_str()},
        {"GET", ElementPath("1", "parameter_values").c_str(), "", 200, nullptr, changed.c_str()},
        {"PUT", ElementPath("1", "load_parameters").c_str(), "\"quiet\"", 200, nullptr, ""},
    });
    EXPECT_NEAR(FirstParameter(p.Get(download)), -2.0, 1e-6);
    // Deleting the set a second time fails. Index 7 is well formed but names no element, so its
    // answers are 400 and not the 404 of a malformed index.
    rest_router_test_util::ExpectCases(p.router, {
        {"DELETE", ElementPath("1", "saved_parameters").c_str(), "\"quiet\"", 200, nullptr, ""},
        {"GET", ElementPath("1", "saved_parameters_list").c_str(), "", 200, nullptr, "[]"},
        {"DELETE", ElementPath("1", "saved_parameters").c_str(), "\"quiet\"", 400, "Can`t delete element parameters",
         nullptr},
        {"PUT", ElementPath("1", "set_factory_defaults").c_str(), "", 200, nullptr, ""},
        {"PUT", ElementPath("7", "set_factory_defaults").c_str(), "", 400,
         "Can`t set factory defaults for given element", nullptr},
        {"PUT", ElementPath("7", "upload_parameters").c_str(), quiet.c_str(), 400, "Can`t load element parameters",
         nullptr},
        {"GET", ElementPath("7", "download_parameters").c_str(), "", 400, "Can`t obtain element parameters", nullptr},
        {"GET", ElementPath("7", "saved_parameters_list").c_str(), "", 400, "Can`t obtain element presets list",
         nullptr},
        {"GET", ElementPath("7", "parameter_values").c_str(), "", 400, "Can`t obtain audioprocessor parameters",
         nullptr},
        {"PUT", "/api/audioprocessor/preset/parameter", R"({"Index": 99, "Value": 1})", 400,
         "Can`t set audioprocessor parameter value", nullptr},
    });

    const char* connect = "/api/audioprocessor/preset/element/connect_output";
    const char* refused = "Can`t throughconnect element's source to audioprocessor output";
    // ElementIndex has to be present here, and numbers sent as strings are refused rather than
    // converted. Unlike in the element paths, -1 is an accepted index.
    rest_router_test_util::ExpectCases(p.router, {
        {"PUT", connect, R"({"SourceIndex":0})", 400, refused, nullptr},
        {"PUT", connect, R"({"ElementIndex":-1,"SourceIndex":0})", 200, nullptr, ""},
        {"PUT", connect, R"({"ElementIndex":"1","SourceIndex":"0"})", 400, refused, nullptr},
        {"PUT", connect, R"({"ElementIndex":1,"SourceIndex":0})", 200, nullptr, ""},
        {"PUT", connect, "[]", 400, refused, nullptr},
    });
}

TEST(RestRouterPlayControl, PathValuesAndBodiesReachThePlayer) {
    // Declared before the player, so the level is in force for the player's whole life, start and
    // shutdown included.
    karbis_test::ScopedLogLevel loud(10);
    ProcessorRouted p;
    // Nothing stored: the player is in Auto, where the schedule decides and play control refuses.
    rest_router_test_util::ExpectCases(p.router, {
        {"GET", "/api/play/get_mode", "", 200, nullptr, "\"Auto\""},
        {"PUT", "/api/play/start", "", 200, nullptr, R"({"Result":false})"},
        {"PUT", "/api/play/stop", "", 200, nullptr, R"({"Result":false})"},
        {"PUT", "/api/play/set_retr_on/1", "", 200, nullptr, R"({"Result":false})"},
        {"PUT", "/api/play/set_retr_off", "", 200, nullptr, R"({"Result":false})"},
        {"GET", "/api/play/is_started", "", 200, nullptr, R"({"Result":false})"},
        {"GET", "/api/player_queue", "", 200, nullptr, "[]"},
        {"PUT", "/api/play/set_next/12x/3", "", 200, nullptr, R"({"Result":false})"},
        // A name outside the table is Manual.
        {"PUT", "/api/play/set_mode/Bogus", "", 200, nullptr, R"({"Result":true})"},
        {"GET", "/api/play/get_mode", "", 200, nullptr, "\"Manual\""},
        {"PUT", "/api/play/set_manual_load/5/2/1", "", 200, nullptr, ""},
        {"PUT", "/api/play/set_manual_load/6/2/true", "", 200, nullptr, ""},
        {"PUT", "/api/play/set_manual_load/7/2/trueish", "", 200, nullptr, ""},
        {"PUT", "/api/play/set_manual_load/8/2/True", "", 200, nullptr, ""},
        {"PUT", "/api/play/remote_cmd", R"({"Type":"Command","Chan":9,"Cmd":"go"})", 200, nullptr,
         R"({"Result":true})"},
        {"PUT", "/api/play/remote_cmd", "no json", 422, "Can't parse request string to JSON::Value", nullptr},
    });
    // The log shows how path values were read. "12x" counts as block 12, while the element routes
    // refuse such an index. For the manual flag "true" and "trueish" give true, but "1" and "True"
    // give false. The remote command answers Result true even though channel 9 is not found, so
    // only the record tells.
    const struct {
        const wchar_t* record;
    } records[] = {
        {L"Player in auto mode"},
        {L"PreloadNext failed, NextItems list is empty; block 12 elem 3"},
        {L"block 5 elem 2 manual false"},
        {L"block 6 elem 2 manual true"},
        {L"block 7 elem 2 manual true"},
        {L"block 8 elem 2 manual false"},
        {L"Channel not found:  RemoteCmd: Type=Command Chan=9 Cmd=go"},
    };
    for (const auto& r : records)
        EXPECT_TRUE(karbis_test::WaitUntil([&] { return LogHas(r.record); }, kLong)) << text::UTF16_UTF8(r.record);
    JSON::Value all, state;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(p.Get("/api/play/get_state_and_queue")), all));
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(p.Get("/api/play/get_state")), state));
    // The two answers come from separate requests, so this holds only while the state stands still
    // between them. The Manual looked for next is what the unknown mode "Bogus" left behind.
    EXPECT_EQ(all[L"State"].GetString(), state.GetString());
    EXPECT_NE(state.GetString().find(L"Manual"), std::wstring::npos) << state.GetString();
}

// Every change of these routes needs admin_mode; every reading is answered to a user_mode session.
TEST(RestRouterProcessor, UserModeReadsEverythingAndChangesNothing) {
    ProcessorRouted p;
    // The preset has to be built first, because the element routes in the table address its
    // element 1.
    ASSERT_TRUE(p.SwitchAndWait("", false));
    const std::string user = p.router.Session(1, MelvarDbServiceCommon::RightsType::user_mode);
    // The paths and their values are well formed, so a refusal is about rights rather than input.
    const std::vector<std::pair<const char*, std::string>> routes = {
        {"GET", "/api/player_queue"},
        {"PUT", "/api/play/start"},
        {"PUT", "/api/play/stop"},
        {"GET", "/api/play/is_started"},
        {"PUT", "/api/play/set_retr_on/1"},
        {"PUT", "/api/play/set_retr_off"},
        {"PUT", "/api/play/set_next/1/1"},
        {"PUT", "/api/play/set_manual_load/1/1/true"},
        {"PUT", "/api/play/remote_cmd"},
        {"PUT", "/api/play/set_mode/Live"},
        {"GET", "/api/play/get_mode"},
        {"GET", "/api/play/get_state"},
        {"GET", "/api/play/get_retr_state"},
        {"GET", "/api/play/get_state_and_queue"},
        {"GET", "/api/audioprocessor/status"},
        {"GET", "/api/audioprocessor/presets_list"},
        {"GET", kCurrent},
        {"PUT", kCurrent},
        {"GET", "/api/audioprocessor/preset/gui_template"},
        {"GET", kContents},
        {"PUT", kContents},
        {"POST", kContents},
        {"DELETE", kContents},
        {"PUT", "/api/audioprocessor/preset/element/connect_output"},
        {"PUT", ElementPath("1", "set_factory_defaults")},
        {"PUT", ElementPath("1", "upload_parameters")},
        {"GET", ElementPath("1", "download_parameters")},
        {"GET", ElementPath("1", "saved_parameters_list")},
        {"PUT", ElementPath("1", "load_parameters")},
        {"POST", ElementPath("1", "save_parameters")},
        {"DELETE", ElementPath("1", "saved_parameters")},
        {"GET", ElementPath("1", "parameter_values")},
        {"GET", "/api/audioprocessor/preset/all_parameters"},
        {"PUT", "/api/audioprocessor/preset/parameter"},
    };
    for (const auto& [method, path] : routes) {
        SCOPED_TRACE(std::string(method) + " " + path);
        // The method decides the expectation: GET must answer 200, anything else 403. A route that
        // changed something through GET would not fit this table.
        const bool change = std::string(method) != "GET";
        // The body is valid JSON, so a 422 cannot mask the refusal.
        const HttpReply reply = p.router.Call(method, path, user, change ? "{}" : "");
        EXPECT_EQ(reply.status, change ? 403 : 200) << reply.raw;
        if (change) {
            EXPECT_EQ(Title(reply), "Access denied");
        }
    }
    // Nothing refused reached the player.
    EXPECT_EQ(p.Get("/api/play/get_mode"), "\"Auto\"");
    EXPECT_EQ(p.Get(ElementPath("1", "saved_parameters_list")), "[]");
}

}  // namespace rest_router_processor_test
