// The API controller's administration operations in a running brain without an engine: the
// audio processor operations' argument checks and their answers without a processor, MPX/RDS
// through the MPX/RDS controller, PFL without sources, the silence flags, the MPX level, the
// version, the proxy data and the self status.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Language.h"
#include "admin_test_util.h"
#include "api/ApiController.h"
#include "api_test_util.h"
#include "audiodevs/audio-device-ref.h"
#include "env/Environment.h"
#include "net_plan/NetplanManager.h"
#include "record_test_util.h"
#include "records/PlayerEnums.h"
#include "records/PlayerStorage.h"
#include "records/RetransmissionChannels.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"

namespace api_controller_admin_test {

using namespace VexoPlayer;
using api_test_util::ApiBrain;

// Uses EXPECT_TRUE because Google Test's ASSERT macros need a function returning void. Malformed
// text therefore marks the test failed and shows the text, but the caller still goes on with
// whatever json holds.
JSON::Value Parse(const std::wstring& text) {
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), json)) << text::UTF16_UTF8(text);
    return json;
}

// Makes a JSON string out of the characters without parsing them: Text(L"x") is the same value as
// Parse(L"\"x\""), whereas Parse(L"x") would look for JSON syntax.
JSON::Value Text(const wchar_t* text) {
    JSON::Value json;
    json = text;
    return json;
}

JSON::Value Number(int value) {
    JSON::Value json;
    json = value;
    return json;
}

// Holds the brain thread in a task until released (or until the deadline passes).
class BrainHold {
public:
    // Queues the blocking task and returns once it is running, or after 30 seconds. The task owns
    // the entered promise through a shared_ptr, so the promise stays alive even if this
    // constructor has already given up waiting and returned.
    explicit BrainHold(ApiBrain& owner) {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        // A shared_future can be copied into the task, which then refers to no member of
        // BrainHold. The task may therefore finish after the BrainHold object is gone.
        std::shared_future<void> release = _release.get_future().share();
        owner.Brain().DoVoidFuncAsync([entered, release] {
            entered->set_value();
            // The time limit keeps a test that goes wrong from blocking the brain thread for good.
            release.wait_for(std::chrono::seconds(30));
        });
        // Without this wait the first API call of a test could run before the hold takes effect,
        // and the test would then say nothing about a busy brain.
        inside.wait_for(std::chrono::seconds(30));
    }
    // Wakes the task but does not wait for it to end.
    ~BrainHold() { _release.set_value(); }

private:
    std::promise<void> _release;
};

// The calls come from the test thread while the brain thread sits in the hold. An operation that
// handed its work to the brain thread and waited would stall until the hold's 30 seconds ran out,
// so the type check has to come before any such hand-over.
TEST(ApiControllerProcessor, WrongArgumentTypesReturnAtOnceWhileTheBrainIsBusy) {
    ApiBrain owner(false);
    IVexoServerApi& api = owner.Api();
    // Declared after owner and so destroyed before it: the brain thread is released before the
    // brain is torn down. Swapping the two lines would tear the brain down with its thread still
    // held.
    BrainHold hold(owner);
    // The number goes to operations that take a name, the text to those that take a JSON object,
    // so each call gets a type it cannot use.
    const JSON::Value number = Number(3);
    const JSON::Value text = Text(L"custom:a");
    EXPECT_FALSE(api.SwitchAudioProcessorPreset(number, true));
    EXPECT_FALSE(api.LoadAudioProcessorFromJson(text));
    EXPECT_FALSE(api.SaveAudioProcessorToFile(number));
    EXPECT_FALSE(api.DeleteAudioProcessorPreset(number));
    EXPECT_FALSE(api.LoadAudioProcessorElementFromJson(0, text));
    EXPECT_FALSE(api.DeleteAudioProcessorElementPreset(0, number));
    EXPECT_FALSE(api.LoadAudioProcessorElementFromFile(0, number));
    EXPECT_FALSE(api.SaveAudioProcessorElementToFile(0, number));
    EXPECT_FALSE(api.AudioProcessorConnectOutputTo(text));
    const ApiJsonResult set = api.SetAudioProcessorParameterGetElemParams(text);
    EXPECT_FALSE(set.Ok);
    // A failed result carries an undefined document, not an empty object, so a caller can tell a
    // refusal from an answer with no fields.
    EXPECT_EQ(set.Document.Type(), JSON::ObjectType_Undefined);
}

// Between them the requests take the two indexes through missing, negative, quoted and fractional
// forms. The request text is printed on failure because the loop gives no other hint of which one
// was accepted.
TEST(ApiControllerProcessor, ConnectOutputAndParameterRequestsWithoutAProcessor) {
    ApiBrain owner(false);
    IVexoServerApi& api = owner.Api();
    // None reaches a processor here: each answers false, the well-formed ones after the brain ran.
    for (const wchar_t* request :
         {L"{\"SourceIndex\":0}", L"{\"ElementIndex\":-1,\"SourceIndex\":0}", L"{\"ElementIndex\":\"1\",\"SourceIndex\":0}",
          L"{\"ElementIndex\":1,\"SourceIndex\":\"0\"}", L"{\"ElementIndex\":1}", L"{\"ElementIndex\":-2,\"SourceIndex\":0}",
          L"{\"ElementIndex\":1,\"SourceIndex\":-1}", L"{\"ElementIndex\":1.5,\"SourceIndex\":0}"})
        EXPECT_FALSE(api.AudioProcessorConnectOutputTo(Parse(request))) << text::UTF16_UTF8(request);
    // The same idea for Index and Value: Value missing, Index negative, Index missing, and Index
    // given as text.
    for (const wchar_t* request : {L"{\"Index\":5}", L"{\"Index\":-1,\"Value\":1}", L"{\"Value\":1}", L"{\"Index\":\"5\"}"}) {
        const ApiJsonResult result = api.SetAudioProcessorParameterGetElemParams(Parse(request));
        EXPECT_FALSE(result.Ok) << text::UTF16_UTF8(request);
        EXPECT_EQ(result.Document.Type(), JSON::ObjectType_Undefined);
    }
}

// Pins two kinds of answer that callers must keep apart. Getters for one thing (the current info,
// one element) fail with an undefined document, while the getter for all parameters succeeds with
// an empty list, so code that walks that list needs no special case.
TEST(ApiControllerProcessor, WithoutAProcessorPairsFailButAllParametersAnswerAnEmptyCollection) {
    // A player application never builds a processor, so none can appear while the test reads.
    auto params = std::make_shared<VexoPlayer::PlayerParametersValue>();
    params->AppType = VexoPlayer::ApplicationType::Player;
    ApiBrain owner(false, {{VexoPlayer::PlayerParametersValue::GetTypeIdText(), params}});
    IVexoServerApi& api = owner.Api();
    EXPECT_EQ(api.IsAudioProcessorPresent().GetString(), L"false");
    // GetString gives the serialized JSON, so an empty string value reads as two quotation marks
    // and not as empty text.
    EXPECT_EQ(api.GetCurrentAudioProcessorPreset().GetString(), L"\"\"");
    // Without a processor the list still has one active entry whose name is empty, matching the
    // empty current preset above. The test-mode case below expects an empty array instead.
    EXPECT_EQ(api.GetAudioProcessorPresetsList().GetString(), L"[{\"Active\":true,\"Name\":\"\"}]");
    // The braces build the whole list first, so all five getters have run before the first
    // expectation is checked. The results live until the loop ends, which keeps the reference
    // valid.
    for (const ApiJsonResult& result :
         {api.GetCurrentAudioProcessorInfo(), api.SaveAudioProcessorToJson(), api.SaveAudioProcessorElementToJson(0),
          api.GetAudioProcessorElementPresetsList(0), api.GetAudioProcessorElemParameterValues(0)}) {
        EXPECT_FALSE(result.Ok);
        EXPECT_EQ(result.Document.Type(), JSON::ObjectType_Undefined);
    }
    const ApiJsonResult all = api.GetAllAudioProcessorParameterValues();
    EXPECT_TRUE(all.Ok);
    EXPECT_EQ(all.Document.GetString(), L"{\"ParameterValues\":[],\"ParameterValuesChanged\":false}");
    // These arguments have the right types, unlike those of the busy-brain test, so the false
    // answers here come from the absence of a processor and not from the argument check.
    EXPECT_FALSE(api.SwitchAudioProcessorPreset(Text(L"factory:x"), false));
    EXPECT_FALSE(api.LoadAudioProcessorFromJson(Parse(L"{}")));
    EXPECT_FALSE(api.SaveAudioProcessorToFile(Text(L"mine")));
    EXPECT_FALSE(api.AudioProcessorDefaultElement(0));
    JSON::Value state;
    // Asks the controller directly, which fills a value passed in by the caller. Its text has to
    // agree with the two API getters above: not present, empty preset name.
    owner.Controller().GetAudioProcState(state);
    EXPECT_EQ(state.GetString(), L"{\"AudioProcessorPresent\":false,\"PresetName\":\"\"}");
}

// The true passed to ApiBrain selects test mode. The PFL request is well formed, so its false
// answer is owed to the absent controller and not to a bad document.
TEST(ApiControllerProcessor, InTestModeThereIsNoPlayerController) {
    ApiBrain owner(true);
    IVexoServerApi& api = owner.Api();
    EXPECT_EQ(api.IsAudioProcessorPresent().GetString(), L"false");
    EXPECT_EQ(api.GetAudioProcessorPresetsList().GetString(), L"[]");
    EXPECT_EQ(api.GetPflStates().GetString(), L"[]");
    EXPECT_FALSE(api.SetPflOn(Parse(L"{\"Id\":\"a\",\"IsPflOn\":true}")));
}

TEST(ApiControllerStatus, MpxAndRdsComeFromTheirController) {
    ApiBrain owner(false);
    IVexoServerApi& api = owner.Api();
    // Success is an empty Error together with an object as the Document. Both are checked, since
    // the error text alone would not show a missing document.
    for (const ApiDocumentAndError& got : {api.GetMpxPars(), api.GetRdsPars(), api.GetRdsData()}) {
        EXPECT_EQ(got.Error, L"");
        EXPECT_EQ(got.Document.Type(), JSON::ObjectType_Object);
    }
    // A JSON string where an object is expected has to give some error. The wording is left open,
    // so changing the message does not break the test.
    ApiDocumentAndError bad = api.SetRdsData(Text(L"x"));
    EXPECT_NE(bad.Error, L"");
    // Feeds the getter's own document back to the setter. It must be accepted and must leave the
    // data as it was, which a comparison of the serialized text before and after shows.
    const ApiDocumentAndError data = api.GetRdsData();
    const ApiDocumentAndError again = api.SetRdsData(data.Document);
    EXPECT_EQ(again.Error, L"");
    EXPECT_EQ(api.GetRdsData().Document.GetString(), data.Document.GetString());
}

// Stores one channel on an analog input and two sharing a digital one, then asks for the states a
// monitoring client would read. With channels of both kinds stored, the false silence flags below
// are not merely the result of an empty channel list.
TEST(ApiControllerStatus, PflWithoutSourcesSilenceVersionProxyAndSelfStatus) {
    std::vector<::Storage::SetValuesArgItem> values;
    auto channels = std::make_shared<RetransmissionChannelsValue>();
    for (const auto& [number, device] : std::vector<std::pair<int, const wchar_t*>>{
             {1, L"in_analog1"}, {2, L"in_digital1"}, {3, L"in_digital1"}}) {
        auto channel = std::make_shared<RetransmissionChannel>();
        channel->Number = number;
        channel->Device = device;
        channels->Channels.push_back(channel);
    }
    values.push_back({RetransmissionChannelsValue::GetTypeIdText(), channels});
    // The channels are handed over with the constructor, so they are part of the stored values
    // from the start and need no later change of parameters.
    ApiBrain owner(false, values);
    IVexoServerApi& api = owner.Api();
    EXPECT_EQ(api.GetPflStates().GetString(), L"[]");
    EXPECT_FALSE(api.SetPflOn(Parse(L"{\"Id\":\"a\",\"IsPflOn\":true}")));
    JSON::Value silence;
    owner.Controller().GetSilenceState(silence);
    EXPECT_EQ(silence.GetString(), L"{\"AES\":false,\"Analog\":false}");
    JSON::Value mpx;
    owner.Controller().GetMpxState(mpx);
    EXPECT_EQ(static_cast<double>(mpx[L"Level"]), -740.0);

    const ServerVersion version = api.GetApiVersion();
    // The checks look at the shape, because the values change from build to build. Three dots mean
    // four parts, as in 1.2.3.4. Eleven is the length of the standard __DATE__ text: three for the
    // month, two for the day, four for the year and two spaces.
    EXPECT_EQ(std::count(version.BuildVersion.begin(), version.BuildVersion.end(), L'.'), 3);
    EXPECT_EQ(version.BuildDate.size(), 11u);
    EXPECT_FALSE(version.ImageVersion.has_value());

    const JSON::Value proxy = api.GetDataArrayForProxy();
    // The expected text is put together from the API's own getters, so the test does not depend on
    // the default type, language or name. A name that is not set has to appear as an empty string,
    // not as null or a missing key.
    EXPECT_EQ(proxy.GetString(), L"[{\"appType\":\"" + ApplicationTypeToName(api.GetPlayerParams().AppType) + L"\",\"id\":1,\"language\":\"" +
                                     Core::LanguageEnumToName(api.GetPlayerCustomParams().Language) + L"\",\"name\":\"" +
                                     api.GetPlayerCustomParams().ApplicationName.value_or(L"") + L"\"}]");

    const std::shared_ptr<Core::SelfCheckData> self = api.CheckSelfStatus();
    // ASSERT, because the next lines use the pointer.
    ASSERT_TRUE(self);
    JSON::Value report;
    self->GetToJson(report);
    // The contents depend on the running brain, so the test asks just for the presence of the two
    // sections and prints the whole report if one is missing.
    EXPECT_NE(report.Find(L"PlayerState"), nullptr) << report.GetStringUtf8();
    EXPECT_NE(report.Find(L"ScheduleState"), nullptr) << report.GetStringUtf8();
}

// Expects the same text as the normal-mode test above, so a reader of the flags need not know in
// which mode the brain runs.
TEST(ApiControllerStatus, SilenceFlagsInTestModeAreFalse) {
    ApiBrain owner(true);
    JSON::Value silence;
    owner.Controller().GetSilenceState(silence);
    EXPECT_EQ(silence.GetString(), L"{\"AES\":false,\"Analog\":false}");
}

}  // namespace api_controller_admin_test

namespace api_controller_admin_test {

namespace stdfs = std::filesystem;

using admin_test_util::SystemRoot;

TEST(ApiControllerNetwork, NetplanAndNtpRoundTripThroughTheManagers) {
    // Declared before the brain and so destroyed after it: the folder and the list of recorded
    // commands remain usable for as long as the brain might write files or run commands.
    SystemRoot root;
    ApiBrain owner(true);
    IVexoServerApi& api = owner.Api();

    // Written just as the getter serializes it, with the keys in alphabetical order and the empty
    // fields spelled out, because the comparison further down is made on the text.
    const std::wstring netplan =
        L"{\"Ethernets\":[{\"Addresses\":[\"10.0.0.5/24\"],\"EnableDHCP\":false,\"EthName\":\"eth0\","
        L"\"Gateway\":{\"AddrTo\":\"default\",\"AddrVia\":\"10.0.0.1\",\"Metric\":100},\"MacAddress\":\"\","
        L"\"Nameservers\":{\"Addresses\":[\"10.0.0.1\"],\"Search\":[]},\"ObtainedAddress\":\"\"}],"
        L"\"Renderer\":\"networkd\",\"Version\":2}";
    ErrInfo set = api.SetNetplan(Parse(netplan));
    EXPECT_TRUE(set.IsOk()) << text::UTF16_UTF8(set.GetErrorText());
    EXPECT_TRUE(stdfs::exists(root.Path() / "etc/netplan/melvar-netplan.yaml"));
    JSON::Value got;
    ErrInfo get = api.GetNetplan(got);
    ASSERT_TRUE(get.IsOk()) << text::UTF16_UTF8(get.GetErrorText());
    JSON::Value expected = Parse(netplan);
    // The getter may fill in these two fields although they were sent empty. Copying them from the
    // answer takes them out of the comparison, and every other field still has to match.
    expected[L"Ethernets"][0][L"ObtainedAddress"] = got[L"Ethernets"][0][L"ObtainedAddress"];
    expected[L"Ethernets"][0][L"MacAddress"] = got[L"Ethernets"][0][L"MacAddress"];
    EXPECT_EQ(got.GetString(), expected.GetString());
    // Writing the file is not enough for the settings to take effect, so the test also looks for
    // the command that applies them.
    EXPECT_NE(root.Calls().find("netplan apply"), std::string::npos) << root.Calls();

    // The servers are sent as b, a and must come back as a, b: the list is returned in sorted
    // order, not in the order of the request.
    ErrInfo ntp = api.SetNtpServers(Parse(L"{\"NtpServers\":[\"b.example\",\"a.example\"]}"));
    EXPECT_TRUE(ntp.IsOk()) << text::UTF16_UTF8(ntp.GetErrorText());
    JSON::Value servers;
    ASSERT_TRUE(api.GetNtpServers(servers).IsOk());
    EXPECT_EQ(servers.GetString(), L"{\"NtpServers\":[\"a.example\",\"b.example\"]}");
    EXPECT_NE(root.Calls().find("systemctl restart chronyd"), std::string::npos) << root.Calls();

    // Documents that cannot be read change nothing.
    for (const wchar_t* bad : {L"[]", L"\"x\"", L"{\"Ethernets\":5}"}) {
        // The three documents fail at different depths: an array, a string, and an object whose
        // Ethernets is a number. All have to give the same message.
        ErrInfo refused = api.SetNetplan(Parse(bad));
        EXPECT_EQ(refused.GetErrorStr(), L"Can`t set netplan from JSON") << text::UTF16_UTF8(bad);
    }
    for (const wchar_t* bad : {L"[]", L"7", L"{\"NtpServers\":\"a\"}"}) {
        ErrInfo refused = api.SetNtpServers(Parse(bad));
        EXPECT_EQ(refused.GetErrorStr(), L"Can`t set ntp servers from JSON") << text::UTF16_UTF8(bad);
    }
    JSON::Value still;
    // Reads the servers again and compares with the list from before the three refusals, which
    // shows that none of them emptied or partly replaced it.
    ASSERT_TRUE(api.GetNtpServers(still).IsOk());
    EXPECT_EQ(still.GetString(), servers.GetString());

    // The reset answers what the manager answers (from the factory copy beside the test program).
    ErrInfo reset = owner.Controller().ResetNetplanToDefault();
    // Runs the same reset directly and compares outcome and text. The test thus passes on a
    // success as well as on a failure, as long as the controller hands the manager's result on
    // unchanged.
    ErrInfo direct = Core::NetplanManager().ResetToDefault();
    EXPECT_EQ(reset.IsOk(), direct.IsOk());
    EXPECT_EQ(reset.GetErrorText(), direct.GetErrorText());
}

}  // namespace api_controller_admin_test

namespace api_controller_admin_test {

// Opened in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string, so comparing with non-empty text also catches a missing file.
std::string ReadAll(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A session's file lies at upload folder / session id / file name. With an empty name the result
// is the session's folder itself, which some tests check.
stdfs::path UploadPath(ApiController& api, const std::wstring& id, const std::string& name) {
    return stdfs::path(text::UTF16_UTF8(api.GetUploadFolder())) / text::UTF16_UTF8(id) / name;
}

// Follows the number of open sessions up to the bound: two at first, six more to make eight, a
// ninth refused, then one deleted and the ninth accepted. A refusal is an empty id, so callers
// must test for that before using it.
TEST(ApiControllerUploads, SessionsNamesAndTheBoundOfEight) {
    ApiBrain owner(true);
    ApiController& api = owner.Controller();
    // Both sessions use the same file name. They do not collide, because each id has its own
    // folder.
    const std::wstring first = api.CreateFileUploadSession(L"update.tar", 10);
    const std::wstring second = api.CreateFileUploadSession(L"update.tar", 10);
    ASSERT_EQ(first.size(), 35u);
    ASSERT_EQ(second.size(), 35u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(stdfs::is_directory(UploadPath(api, first, "")));
    EXPECT_TRUE(stdfs::is_directory(UploadPath(api, second, "")));
    // None of these names a plain file inside the session's folder: they are empty, mean the
    // folder itself or its parent, or contain a separator.
    for (const wchar_t* name : {L"", L".", L"..", L"a/b", L"../x"})
        EXPECT_EQ(api.CreateFileUploadSession(name, 10), L"") << text::UTF16_UTF8(name);
    // Counts the entries of the upload folder. Two means that the refused names left no folder
    // behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(text::UTF16_UTF8(api.GetUploadFolder())), stdfs::directory_iterator()), 2);

    std::vector<std::wstring> more;
    for (int i = 0; i < 6; ++i)
        more.push_back(api.CreateFileUploadSession(L"f" + std::to_wstring(i), 1));
    for (const std::wstring& id : more)
        EXPECT_FALSE(id.empty());
    EXPECT_EQ(api.CreateFileUploadSession(L"ninth", 1), L"");
    // Deleting a session frees its place, which the next line uses for the name that was refused
    // just before.
    EXPECT_TRUE(api.DeleteFileUploadSession(more.back()));
    EXPECT_FALSE(api.CreateFileUploadSession(L"ninth", 1).empty());

    EXPECT_FALSE(api.SaveUploadedBytes(L"no-such-session", "abc", 3));
    EXPECT_FALSE(api.DeleteFileUploadSession(L"no-such-session"));
}

// A chunk is accepted only where the file ends at that moment. The overload with Start and Total
// checks the position given by the sender, and the one without them appends; both count against
// the size declared when the session was made.
TEST(ApiControllerUploads, ChunksAreCheckedAgainstTheSizeAndTheRange) {
    ApiBrain owner(true);
    ApiController& api = owner.Controller();
    const std::wstring id = api.CreateFileUploadSession(L"data.bin", 10);
    const stdfs::path file = UploadPath(api, id, "data.bin");
    ASSERT_TRUE(api.SaveUploadedBytes(id, 0, 10, "0123", 4));
    struct Row {
        uint64_t Start, Total;
        const char* Bytes;
        const char* Why;
    };
    // Four of ten bytes are stored, so the next chunk must start at 4 and hold at most six bytes.
    // Start 0 repeats, 6 leaves a gap of two, 2 overlaps, a total of 11 contradicts the declared
    // 10, and seven bytes from 4 would end at 11.
    for (const Row& row : {Row{0, 10, "0123", "repeated"}, Row{6, 10, "67", "skipped"}, Row{4, 11, "45", "wrong total"},
                           Row{2, 10, "23", "overlapping"}, Row{4, 10, "4567890", "past the size"}}) {
        EXPECT_FALSE(api.SaveUploadedBytes(id, row.Start, row.Total, row.Bytes, std::strlen(row.Bytes))) << row.Why;
        // Read after each refusal: a refused chunk must leave nothing behind, not even the part
        // that would have fitted. It must not move the expected position either, or the good
        // chunks below would fail.
        EXPECT_EQ(ReadAll(file), "0123") << row.Why;
    }
    EXPECT_FALSE(api.SaveUploadedBytes(id, "4567890", 7));  // past the size without a range too
    // Mixes the two overloads on one file: the append moves the end from 4 to 6, and the next
    // chunk names 6 as its start.
    ASSERT_TRUE(api.SaveUploadedBytes(id, "45", 2));
    ASSERT_TRUE(api.SaveUploadedBytes(id, 6, 10, "6789", 4));
    EXPECT_EQ(ReadAll(file), "0123456789");
    // The start is right, but the file is full at ten bytes, so one more byte is refused.
    EXPECT_FALSE(api.SaveUploadedBytes(id, 10, 10, "x", 1));

    // Deleting takes away the file and the session but leaves the folder in place. The last line
    // shows that the id is no longer accepted.
    EXPECT_TRUE(api.DeleteFileUploadSession(id));
    EXPECT_FALSE(stdfs::exists(file));
    EXPECT_TRUE(stdfs::is_directory(file.parent_path()));
    EXPECT_FALSE(api.SaveUploadedBytes(id, "0", 1));
}

TEST(ApiControllerUploads, ChunksFromFourThreadsEachLandWhole) {
    ApiBrain owner(true);
    ApiController& api = owner.Controller();
    constexpr int kThreads = 4;
    constexpr int kChunks = 50;
    constexpr size_t kChunk = 100;
    std::vector<std::wstring> ids;
    // The size is 50 * 100 * 2 = 10000 bytes. The shared file gets 4 threads * 25 chunks * 100
    // bytes, also 10000, and so is filled exactly; the other files get 5000. Raising kThreads
    // without raising this factor would make shared chunks fail.
    for (int t = 0; t < kThreads; ++t)
        ids.push_back(api.CreateFileUploadSession(L"part.bin", kChunks * kChunk * 2));
    // Each thread writes its own session's file and every other chunk of a shared one, which
    // must hold whole chunks only.
    const std::wstring shared = ids[0];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes its own letter, so bytes of two threads mixed within one chunk
            // would show.
            const std::string chunk(kChunk, static_cast<char>('a' + t));
            for (int c = 0; c < kChunks; ++c) {
                // Thread 0 has no file of its own, because its session is the shared one. Writing
                // there as well would go beyond the declared size.
                if (t != 0) {
                    EXPECT_TRUE(api.SaveUploadedBytes(ids[t], chunk.data(), chunk.size()));
                }
                if (c % 2 == 0) {
                    EXPECT_TRUE(api.SaveUploadedBytes(shared, chunk.data(), chunk.size()));
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    const std::string all = ReadAll(UploadPath(api, shared, "part.bin"));
    ASSERT_EQ(all.size(), kThreads * (kChunks / 2) * kChunk);
    // The order in which the threads' chunks arrive is not fixed. The check therefore cuts the
    // file at multiples of 100 and asks that each piece repeat its first letter.
    for (size_t at = 0; at < all.size(); at += kChunk)
        EXPECT_EQ(all.substr(at, kChunk), std::string(kChunk, all[at])) << at;
    for (int t = 1; t < kThreads; ++t)
        EXPECT_EQ(ReadAll(UploadPath(api, ids[t], "part.bin")), std::string(kChunks * kChunk, static_cast<char>('a' + t)));
}

}  // namespace api_controller_admin_test

namespace api_controller_admin_test {

using admin_test_util::UpdateBench;

// Declares exactly the size of the package and sends it as one chunk from position 0. The id is
// returned even if saving fails, so the caller's update call runs in any case.
std::wstring Upload(ApiController& api, const std::string& bytes) {
    const std::wstring id = api.CreateFileUploadSession(L"package.tar", static_cast<unsigned>(bytes.size()));
    EXPECT_TRUE(api.SaveUploadedBytes(id, 0, bytes.size(), bytes.data(), bytes.size()));
    return id;
}

TEST(ApiControllerUpdates, SignedPackagesUnpackAndRunWithoutAShell) {
    UpdateBench bench;
    auto params = std::make_shared<PlayerParametersValue>();
    const std::wstring unpack = text::UTF8_UTF16((bench.Dir() / "unpack").string());
    params->UnpackArchiveSoftwareUpdatePath = unpack;
    // The double space separates words and adds no empty one, while the semicolon and ${IFS} are
    // characters a shell would act on. The script has to receive two arguments, first;touch${IFS}x
    // and second, just as they stand.
    params->SoftwareUpdateShellCmd = L"/sysupdate/run.sh  first;touch${IFS}x second";
    params->UnpackArchiveOsUpdatePath = unpack;
    params->OsUpdateShellCmd = L"/sysupdate/run.sh os";
    ApiBrain owner(true, {{PlayerParametersValue::GetTypeIdText(), params}});
    ApiController& api = owner.Controller();

    // The software script runs with the stored text's words as its arguments, no shell between.
    ErrInfo software = api.UpdateSoftwareStart(Upload(api, bench.Package(false)));
    ASSERT_TRUE(software.IsOk()) << text::UTF16_UTF8(software.GetErrorText());
    EXPECT_EQ(ReadAll(bench.Dir() / "ran"), "ran first;touch${IFS}x second\n");

    // The OS update goes to systemd-run as one argument vector.
    ErrInfo os = api.UpdateOsStart(Upload(api, bench.Package(false)));
    ASSERT_TRUE(os.IsOk()) << text::UTF16_UTF8(os.GetErrorText());
    // The file holds one argument per line. The path stored in the parameters starts with a slash
    // but is taken relative to the unpack folder, so the first line is that folder followed by
    // /sysupdate/run.sh.
    EXPECT_EQ(ReadAll(bench.Dir() / "systemd-run.args"), text::UTF16_UTF8(unpack) + "/sysupdate/run.sh\nos\n");

    // A corrupt archive: tar's message, and nothing runs.
    stdfs::remove(bench.Dir() / "ran");
    ErrInfo corrupt = api.UpdateSoftwareStart(Upload(api, bench.Package(true)));
    EXPECT_FALSE(corrupt.IsOk());
    EXPECT_NE(corrupt.GetErrorStr().find(L"tar"), std::wstring::npos) << text::UTF16_UTF8(corrupt.GetErrorStr());
    EXPECT_FALSE(stdfs::exists(bench.Dir() / "ran"));

    // An unsigned upload is never unpacked.
    stdfs::remove_all(bench.Dir() / "unpack" / "sysupdate");
    const std::string plain = "plain bytes";
    EXPECT_EQ(api.UpdateSoftwareStart(Upload(api, plain)).GetErrorStr(), L"Update package signature is not valid");
    EXPECT_FALSE(stdfs::exists(bench.Dir() / "unpack" / "sysupdate"));
    EXPECT_EQ(api.UpdateOsStart(L"no-such-session").GetErrorStr(), L"Session was not found");
}

}  // namespace api_controller_admin_test

namespace api_controller_admin_test {

// The device template in the language of the custom parameters, from the metadata tables.
TEST(ApiControllerDevices, NewDeviceTemplatesForSoundCardAndInternetOnly) {
    ApiBrain owner(true);
    // The files are written after the brain has started, so the controller has to be initialized
    // again before it knows them. That call is made on the brain thread. The two languages use
    // different names, which shows later which table a template came from.
    const stdfs::path meta = owner.Folder().Path() / "open_api";
    stdfs::create_directories(meta);
    std::ofstream(meta / "advanced_meta.json") << "{}";
    std::ofstream(meta / "advanced_meta_en.json") << R"([{"key":"DefaultNewAudioDeviceName","value":"New output"}])";
    std::ofstream(meta / "advanced_meta_ru.json") << R"([{"key":"DefaultNewAudioDeviceName","value":"Novyj vyhod"}])";
    std::ofstream(meta / "advanced_meta_ex_player.json") << "[]";
    owner.Brain().DoVoidFuncSync([&] { owner.Controller().Init(); });
    IVexoServerApi& api = owner.Api();
    // Reads the record, changes the language and writes it back, so the other fields stay as they
    // were.
    PlayerCustomParameters custom = api.GetPlayerCustomParams();
    custom.Language = Core::Language::English;
    api.SetPlayerCustomParams(custom);

    const JSON::Value card = api.CreateDevice(Parse(L"{\"DeviceType\":\"SoundCardChannel\"}"));
    EXPECT_EQ(card.TryGet<std::wstring>(L"DeviceType", L""), L"SoundCardChannel") << card.GetStringUtf8();
    EXPECT_EQ(card.TryGet<std::wstring>(L"UserName", L""), L"New output");
    EXPECT_FALSE(card.TryGet<std::wstring>(L"Id", L"").empty());
    EXPECT_EQ(card[L"Advanced"][L"SoundCardParams"][L"AudioDeviceFormat"].GetStringUtf8(),
              R"({"CodecType":"PCM32Float","NumChans":2,"SampleFreq":44100})");

    const JSON::Value internet = api.CreateDevice(Parse(L"{\"DeviceType\":\"InternetChannel\"}"));
    EXPECT_EQ(internet.TryGet<std::wstring>(L"DeviceType", L""), L"InternetChannel") << internet.GetStringUtf8();
    EXPECT_NE(internet.TryGet<std::wstring>(L"Id", L""), card.TryGet<std::wstring>(L"Id", L""));
    // One Icecast target with nothing filled in but the stream format.
    JSON::Value withoutId = internet;
    // The Id differs from template to template, so it is removed before the rest of the document
    // is compared as one text. A new default field in the template would therefore need adding
    // here.
    withoutId.Delete(L"Id");
    EXPECT_EQ(withoutId.GetStringUtf8(),
              R"({"Advanced":{"Common":{"OutputGain":0.0}},"AudioDeviceName":"default","ConnectInfo":{"Streams":[)"
              R"({"Address":"","AudioFormat":{"AudioCodecType":"MP3","Bitrate":256,"Channels":2,"SampleRate":44100},)"
              R"("Mount":"","Password":"","Port":0,"Protocol":"http","ServerType":"Icecast","User":""}]},)"
              R"("DeviceType":"InternetChannel","Role":"Program","UserName":"New output"})");

    // There is no second Init after this change: the language is looked up when a template is
    // made, not fixed when the tables are loaded.
    custom.Language = Core::Language::Russian;
    api.SetPlayerCustomParams(custom);
    EXPECT_EQ(api.CreateDevice(Parse(L"{\"DeviceType\":\"SoundCardChannel\"}")).TryGet<std::wstring>(L"UserName", L""),
              L"Novyj vyhod");

    // Other kinds, a request without a kind and one that is no object have no template.
    for (const wchar_t* request : {L"{\"DeviceType\":\"WebSocketChannel\"}", L"{}", L"{\"DeviceType\":\"Undefined\"}",
                                   L"{\"DeviceType\":7}", L"[\"SoundCardChannel\"]"}) {
        SCOPED_TRACE(text::UTF16_UTF8(request));
        // The answer for having no template is an undefined value, not an empty object and not a
        // default device.
        EXPECT_EQ(api.CreateDevice(Parse(request)).Type(), JSON::ObjectType_Undefined);
    }
    // Nothing was stored.
    EXPECT_EQ(api.GetAllPlayerParameters().GetStringUtf8().find("New output"), std::string::npos);
}

TEST(ApiControllerDevices, AudioDeviceListsComeFromTheAudioSystem) {
    ApiBrain owner(true);
    IVexoServerApi& api = owner.Api();
    // Keeps the names of one driver type. The machine's own sound devices differ from host to
    // host, so just the emulated ones can be compared with a fixed list.
    const auto names = [](const std::vector<media::AudioDeviceRef>& devices, media::AudioDriverType driver) {
        std::vector<std::wstring> out;
        for (const auto& device : devices)
            if (device.DriverType == driver)
                out.push_back(device.Name);
        return out;
    };
    const std::vector<media::AudioDeviceRef> playback = api.GetPlaybackAudioDevices();
    const std::vector<media::AudioDeviceRef> capture = api.GetCaptureAudioDevices();
    EXPECT_EQ(names(playback, media::AudioDriverType::Emulation), std::vector<std::wstring>{L"Null"});
    EXPECT_EQ(names(capture, media::AudioDriverType::Emulation), std::vector<std::wstring>{L"Sinus"});
    // The type check covers the full lists, the host's own devices included: nothing may show up
    // under the wrong direction.
    for (const auto& device : playback)
        EXPECT_EQ(device.Type, media::AudioDeviceType::Playback) << text::UTF16_UTF8(device.Name);
    for (const auto& device : capture)
        EXPECT_EQ(device.Type, media::AudioDeviceType::Capture) << text::UTF16_UTF8(device.Name);
    EXPECT_FALSE(api.SetPlaybackAudioDevice(L"Null"));
}

}  // namespace api_controller_admin_test
