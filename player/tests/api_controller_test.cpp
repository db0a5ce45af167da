// The API controller (id 1) in a running brain: its start-up work (netplan names, metadata,
// the upload folder and the folders it empties), play control and player state with and
// without the player's controllers, the stored parameters and what changing them sets off,
// the hardware service through the stand-in, and the DTMF statistics from several threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <time.h>

#include "RecordingDebugLog.h"
#include "RetransmissionController.h"
#include "api/ApiController.h"
#include "api_test_util.h"
#include "audio-format.h"
#include "base/ControllerId.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "record_test_util.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "schedule/FileKeeperController.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace api_controller_test {

using namespace VexoPlayer;
using karbis_record_test::Text;
namespace stdfs = std::filesystem;

using api_test_util::ApiBrain;

// Time for a test brain's render to bring up its live inputs.
constexpr auto kChannelWait = std::chrono::seconds(60);

// Counts records that contain the text, so a record with two occurrences counts once. The log
// belongs to the whole process, which is why tests clear it before the step they watch; otherwise
// records of an earlier brain would be counted too.
size_t LogCount(const std::wstring& text) {
    size_t count = 0;
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        count += record.find(text) != std::wstring::npos ? 1 : 0;
    return count;
}

bool LogHas(const std::wstring& text) {
    return LogCount(text) != 0;
}

// Takes the type id from the value's own class, so the key and the record cannot disagree. It
// copies no record: the item points to the same object as the caller's pointer.
template <class V>
Storage::SetValuesArgItem Item(std::shared_ptr<V> value) {
    return {V::GetTypeIdText(), std::move(value)};
}

std::shared_ptr<PlayerParametersValue> Parameters() {
    return std::make_shared<PlayerParametersValue>();
}

// ---- start-up work

bool EndsWith(const std::string& text, const std::string& end) {
    // The length is compared first, since subtracting a longer ending from a shorter text would
    // wrap around. Tests compare endings so that they do not depend on what comes before /etc.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each case starts its own brain, because the names, the type and the first attempt to load
// metadata belong to start-up. The cases that need metadata then write the files and initialize
// the controller again.
TEST(ApiControllerInit, NetplanNamesMetadataTypeAndUploadFolder) {
    struct Case {
        const char* name;
        const wchar_t* netplanName;
        ApplicationType appType;
        bool metaFolder;  // with every file but the QM100 extra file
        const char* netplanPath;
        const char* macPath;
        const wchar_t* logged;  // null: no metadata error
    };
    // In the second case only the netplan name has a separator, yet both paths fall back to their
    // defaults: the two names are taken together or not at all. The QM100 case has every common
    // file, so its message must name the missing extra file.
    const Case cases[] = {
        {"names of the record, no metadata", L"site.yaml", ApplicationType::KarbisProcessor, false,
         "/etc/netplan/site.yaml", "/etc/netplan/site-mac.yaml", L"Can`t load advanced metadata. Err: "},
        {"a name with a separator", L"../site.yaml", ApplicationType::KarbisProcessor, false,
         "/etc/netplan/melvar-netplan.yaml", "/etc/netplan/MAC.yaml", L"Can`t set netplan paths. Err: "},
        {"plain player with its metadata", L"site.yaml", ApplicationType::KarbisProcessor, true,
         "/etc/netplan/site.yaml", "/etc/netplan/site-mac.yaml", nullptr},
        {"QM100 player", L"site.yaml", ApplicationType::Qm100Player, true, "/etc/netplan/site.yaml",
         "/etc/netplan/site-mac.yaml", L"advanced_meta_ex_qm100.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = Parameters();
        params->NetplanName = c.netplanName;
        params->MacNetplanName = L"site-mac.yaml";
        params->AppType = c.appType;
        // Cleared before the brain is made, since the messages about the paths and the missing
        // metadata are written during start-up.
        karbis_test::ProcessLog()->Clear();
        ApiBrain owner(true, {Item(params)});
        if (c.metaFolder) {
            const stdfs::path meta = owner.Folder().Path() / "open_api";
            stdfs::create_directories(meta);
            std::ofstream(meta / "advanced_meta.json") << "{}";
            std::ofstream(meta / "advanced_meta_en.json") << "[]";
            std::ofstream(meta / "advanced_meta_ru.json") << "[]";
            std::ofstream(meta / "advanced_meta_ex_player.json") << "[]";
            // The first start has already logged that metadata is missing. Clearing again leaves
            // the messages of the second Init alone, without which the case that expects no error
            // would fail.
            karbis_test::ProcessLog()->Clear();
            // Init runs as a task of the brain thread, and the call returns once it is done, so
            // the checks below see its result.
            owner.Brain().DoVoidFuncSync([&] { owner.Controller().Init(); });
        }
        EXPECT_TRUE(EndsWith(owner.Controller().GetNetplanPath(), c.netplanPath)) << owner.Controller().GetNetplanPath();
        EXPECT_TRUE(EndsWith(owner.Controller().GetMacNetplanPath(), c.macPath));
        if (c.logged != nullptr) {
            // For the QM100 case this text is a file name and not a whole message, so any record
            // naming the missing file satisfies it.
            EXPECT_TRUE(LogHas(c.logged));
        } else {
            EXPECT_FALSE(LogHas(L"Can`t load advanced metadata"));
        }
        EXPECT_TRUE(stdfs::is_directory(owner.Controller().GetUploadFolder()));
        EXPECT_EQ(owner.Controller().GetUploadFolder(),
                  text::UTF8_UTF16((owner.Folder().Path() / "upload_updates").string()));
    }
}

// A test-mode brain over the folder with these values stored, started until its start-up work
// is done, then stopped.
void StartAndStop(const karbis_test::BrainTestFolder& folder, std::vector<Storage::SetValuesArgItem> values) {
    // The ASSERT lines leave this helper only, not the test that called it. After a failed start
    // the caller goes on and reports its own failures as well.
    VexoPlayer::BrainInfo info;
    // Copies the folder's settings into the base part of the structure. The test mode and the
    // stored values are set afterwards, on top of what was copied.
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    info.DefaultValues = std::move(values);
    VexoPlayer::Brain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    // An empty task waits its turn behind the work queued by the start. When it returns, the
    // start-up work in front of it is done, so the brain is not stopped halfway through emptying
    // the folders.
    brain.DoVoidFuncSync([] {});
    brain.Stop();
    brain.Deinit();
}

// Puts a file, a folder with a file and a link to a file outside into the folder.
void Fill(const stdfs::path& folder, const stdfs::path& outside) {
    // Creating sub also creates the folder itself where it is missing, which is the case for the
    // unpack folders on their first use.
    stdfs::create_directories(folder / "sub");
    std::ofstream(folder / "file.bin") << "x";
    std::ofstream(folder / "sub" / "inner.bin") << "y";
    stdfs::create_symlink(outside, folder / "link");
}

// The first start makes the upload folder, the test then fills all three folders, and the second
// start over the same data has to empty them. The link covers a removal that follows links: it
// would delete keep.bin, which lies outside all three.
TEST(ApiControllerInit, SecondStartEmptiesTheUploadAndUnpackFoldersRemovingLinksNotTheirTargets) {
    karbis_test::BrainTestFolder folder;
    const stdfs::path base = folder.Path() / "data" / "melvar";
    const stdfs::path outside = folder.Path() / "keep.bin";
    std::ofstream(outside) << "keep";
    auto params = Parameters();
    // Both unpack folders lie deep enough for the rule checked in the next test, which refuses
    // paths of fewer than three components.
    params->UnpackArchiveSoftwareUpdatePath = text::UTF8_UTF16((base / "update").string());
    params->UnpackArchiveOsUpdatePath = text::UTF8_UTF16((base / "sysupdate").string());
    const stdfs::path upload = folder.Path() / "upload_updates";
    StartAndStop(folder, {Item(params)});
    EXPECT_TRUE(stdfs::is_directory(upload));
    for (const stdfs::path& category : {upload, base / "update", base / "sysupdate"})
        Fill(category, outside);
    StartAndStop(folder, {Item(params)});
    for (const stdfs::path& category : {upload, base / "update", base / "sysupdate"}) {
        SCOPED_TRACE(category.string());
        // The folder itself has to survive and only its contents go, so that later uploads and
        // updates still find it.
        EXPECT_TRUE(stdfs::is_directory(category));
        EXPECT_TRUE(stdfs::is_empty(category));
    }
    EXPECT_TRUE(stdfs::exists(outside));
}

// The refusal must look at where a path really leads and not at how it is written. /usr/share/..
// has three parts as text but leads to /usr, /usr/../.. leads to the root, and the link lies
// several folders deep but also leads to the root.
TEST(ApiControllerInit, ClearCategoryRefusesPathsThatAreNotDeepAbsoluteFolders) {
    karbis_test::BrainTestFolder folder;
    // A link deep in the tree that leads to the root.
    const stdfs::path toRoot = folder.Path() / "a" / "b" / "to-root";
    // Only the parents are made as folders; the last component must be free for the link created
    // next.
    stdfs::create_directories(toRoot.parent_path());
    stdfs::create_symlink("/", toRoot);
    struct Case {
        std::wstring path;
        const wchar_t* reason;
    };
    const Case cases[] = {
        {L"", L"empty path"},
        {L"var/melvar/update", L"relative path"},
        {L"/", L"root path"},
        {L"/usr/share/..", L"fewer than three components"},
        {L"/usr/../..", L"root path"},
        {L"/var/tmp", L"fewer than three components"},
        {text::UTF8_UTF16(toRoot.string()), L"root path"},
    };
    // Each start can test two paths, one as the software folder and one as the OS folder. Seven
    // cases therefore take four starts.
    for (size_t i = 0; i < std::size(cases); i += 2) {
        auto params = Parameters();
        params->UnpackArchiveSoftwareUpdatePath = cases[i].path;
        // With an odd number of cases the last start has no partner, so both folders get the same
        // path: for i = 6, i + 1 is 7, the size of the table, and case 6 is used twice.
        params->UnpackArchiveOsUpdatePath = i + 1 < std::size(cases) ? cases[i + 1].path : cases[i].path;
        karbis_test::ProcessLog()->Clear();
        // The upload folder exists from the first start on.
        stdfs::create_directories(folder.Path() / "upload_updates");
        StartAndStop(folder, {Item(params)});
        // The bound is cut to the size of the table in the same way, so the last round checks one
        // case. The message has to contain the reason as well as the path exactly as stored, not
        // its resolved form.
        for (size_t j = i; j < std::min(i + 2, std::size(cases)); ++j)
            EXPECT_TRUE(LogHas(L"ClearCategory refused (" + std::wstring(cases[j].reason) + L"): \"" + cases[j].path + L"\""))
                << text::UTF16_UTF8(cases[j].path);
    }
    // Checks on the host itself that a refused path has not been emptied after all, since two of
    // the cases lead into or above this folder.
    EXPECT_TRUE(stdfs::exists("/usr/share"));
}

// ---- play control and player state

TEST(ApiControllerPlay, WithoutThePlayersControllersEveryOperationHasItsAnswer) {
    // In test mode the player's controllers are absent. Operations answer false and getters give a
    // complete document with default values, so a client can read the fields without first
    // checking that they exist.
    ApiBrain owner(true);
    IVexoServerApi& api = owner.Api();
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(api.StartPlay());
    EXPECT_FALSE(api.StopPlay());
    EXPECT_FALSE(api.IsPlayStarted());
    EXPECT_FALSE(api.SetRetrOn(1));
    EXPECT_FALSE(api.SetRetrOff());
    EXPECT_FALSE(api.SetPlayMode(PlayMode::Manual));
    EXPECT_FALSE(api.SetNext(5, 6));
    api.SetManualLoad(5, 6, true);
    // The defaults are separate: the mode getter answers Auto, while the state document below
    // carries Manual. Both are pinned here, so making them agree would change what clients
    // receive.
    EXPECT_EQ(api.GetPlayMode(), PlayMode::Auto);
    EXPECT_EQ(Text(api.GetPlayerState()), L"{\"IsPlaying\":false,\"Mode\":\"Manual\"}");
    JSON::Value selfCheck;
    // The controller method that fills the self check must give the same text as the API getter.
    owner.Controller().GetPlayerState(selfCheck);
    EXPECT_EQ(selfCheck.GetString(), L"{\"IsPlaying\":false,\"Mode\":\"Manual\"}");
    EXPECT_EQ(Text(api.GetRetrState()), L"{\"Channels\":[],\"IsRetrSignal\":false,\"RetrChanNum\":0,\"RetrMode\":\"\"}");
    EXPECT_FALSE(api.OnRemoteCmd(RemoteCmd{RemoteCmdType::ToRetransmission, 2, L"x"}));
    EXPECT_TRUE(api.GetPlayerQueue().empty());
    // The combined document has to repeat exactly what the separate getters answered above, under
    // the keys Queue, RetrState and State.
    EXPECT_EQ(Text(api.GetPlayerStateAndQueue()),
              L"{\"Queue\":[],\"RetrState\":{\"Channels\":[],\"IsRetrSignal\":false,\"RetrChanNum\":0,\"RetrMode\":\"\"},"
              L"\"State\":{\"IsPlaying\":false,\"Mode\":\"Manual\"}}");
    // The file keeper has nothing yet.
    EXPECT_FALSE(api.IsContentDownloaded(L"/media/a.mp3"));
    const JSON::Value advanced = api.GetPlayerAdvancedState();
    EXPECT_EQ(advanced[L"Advanced"][L"FileKeeperState"].GetString(),
              L"{\"BadDownloadingFilesCount\":0,\"CapturedFilesCount\":0,\"DownloadingFilesCount\":0,\"InvalidFilesCount\":0}");
    // The self status of the player, as the API's getters give it.
    EXPECT_EQ(advanced[L"Advanced"][L"ASelfCheckState"][L"PlayerState"].GetString(),
              L"{\"IsPlaying\":false,\"Mode\":\"Manual\"}");
    // Nothing was there to be called.
    EXPECT_EQ(LogCount(L"PlayerController::") + LogCount(L"RetransmissionController::"), 0u);
}

TEST(ApiControllerPlay, OperationsReachThePlayerAndRetransmissionControllers) {
    // With the controllers present but in auto mode, most operations still answer false, just as
    // they do without controllers. The log is what shows that each call arrived, so this test
    // depends on the message texts.
    ApiBrain owner(false);
    IVexoServerApi& api = owner.Api();
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(api.StartPlay());
    EXPECT_FALSE(api.StopPlay());
    EXPECT_FALSE(api.SetRetrOn(3));
    EXPECT_FALSE(api.SetRetrOff());
    EXPECT_FALSE(api.SetNext(11, 12));
    api.SetManualLoad(11, 12, true);
    EXPECT_EQ(api.GetPlayMode(), PlayMode::Auto);
    EXPECT_EQ(Text(api.GetPlayerState()), L"{\"IsPlaying\":false,\"Mode\":\"Auto\"}");
    // The answer is true although the log says that the channel was not found. The return value
    // tells whether a controller took the command, not whether it had an effect.
    EXPECT_TRUE(api.OnRemoteCmd(RemoteCmd{RemoteCmdType::ToRetransmission, 2, L"12#"}));
    // With a controller the retransmission mode is Off; without one, in the test above, it is an
    // empty string.
    EXPECT_EQ(Text(api.GetRetrState()), L"{\"Channels\":[],\"IsRetrSignal\":false,\"RetrChanNum\":0,\"RetrMode\":\"Off\"}");
    // The mode reaches the player (which then no longer refuses).
    EXPECT_TRUE(api.SetPlayMode(PlayMode::Live));
    // Reads the mode back, because a true answer alone would not show that the player kept it.
    EXPECT_EQ(api.GetPlayMode(), PlayMode::Live);
    // The block and element numbers differ (11 and 12) so that swapped arguments would show in the
    // text. The check is for presence, not for the order of the records.
    const std::vector<std::wstring> expected = {
        L"PlayerController::StartPlay: Player in auto mode",
        L"PlayerController::StopPlay: Player in auto mode",
        L"PlayerController::SetRetrOn: Player in auto mode",
        L"PlayerController::SetRetrOff: Player in auto mode",
        L"PlayerController::SetNext: PreloadNext failed, NextItems list is empty; block 11 elem 12",
        L"PlayerController::SetManualLoad: block 11 elem 12 manual true",
        L"RetransmissionController::OnRemoteCmd: Channel not found",
        L"PlayerController::SetPlayMode: Live",
    };
    for (const std::wstring& text : expected)
        EXPECT_TRUE(LogHas(text)) << text::UTF16_UTF8(text);
}

TEST(ApiControllerPlay, CachedContentAndTheKeepersCountersComeFromTheFileKeeper) {
    ApiBrain owner(true);
    const stdfs::path media = owner.Folder().Path() / "media-src";
    stdfs::create_directories(media);
    const std::string tone = (media / "Tone.wav").string();
    // Makes a real 0.2 second stereo file with the sox program, which must be installed where the
    // tests run. ASSERT ends the test here if that fails, since a missing source would otherwise
    // show up later as a timeout.
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + tone + " synth 0.2 sine 440 >/dev/null 2>&1").c_str()), 0);
    const std::wstring orig = text::UTF8_UTF16(tone);
    // Asked before the keeper hears of the file: that the source exists on disk does not make it
    // downloaded.
    EXPECT_FALSE(owner.Api().IsContentDownloaded(orig));
    // The start-up's records name the local network as the files' source.
    auto* keeper = owner.Brain().FindController<FileKeeperController>(9);
    ASSERT_NE(keeper, nullptr);
    // Tells the keeper about the file with a time one hour (3600 seconds) ahead, so that moment
    // does not pass while the test runs.
    keeper->NotifyAboutFile(orig, static_cast<long>(::time(nullptr)) + 3600);
    // The keeper does its work in the background, so the answer turns true some time after the
    // call and has to be waited for.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.Api().IsContentDownloaded(orig); }));
    // A file in the same folder that was not announced stays unknown, so the answer belongs to the
    // file and not to its folder.
    EXPECT_FALSE(owner.Api().IsContentDownloaded(text::UTF8_UTF16((media / "Other.wav").string())));
    // One file captured, nothing under way and nothing failed: the counters have to agree with the
    // answer for the single file.
    EXPECT_EQ(owner.Api().GetPlayerAdvancedState()[L"Advanced"][L"FileKeeperState"].GetString(),
              L"{\"BadDownloadingFilesCount\":0,\"CapturedFilesCount\":1,\"DownloadingFilesCount\":0,\"InvalidFilesCount\":0}");
}

TEST(ApiControllerPlay, TimeIsTheLocalWallClockInMilliseconds) {
    const char* old = getenv("TZ");
    // The value is copied because the later setenv may invalidate the text that getenv returned.
    // The pointer itself is used afterwards only to tell an unset variable from an empty one.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    {
        // The inner block ends the brain before the time zone is put back. The zone is thus
        // changed while no brain exists, which matters because setenv must not run beside threads
        // that read the environment.
        ApiBrain owner(true);
        // Read from the system clock itself: time() reads a coarser clock that can still be
        // in the second before.
        const auto utcMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        const int64_t utcBefore = utcMs();
        // The reading is enclosed by two UTC readings, so no tolerance is needed. The offset is
        // 5.5 * 3600 * 1000 = 19800000 ms; taken off the local time, the result must lie between
        // the two.
        const int64_t local = owner.Api().GetTime();
        const int64_t utcAfter = utcMs();
        // India is 5 h 30 min ahead of UTC, without summer time.
        EXPECT_GE(local - 19800000, utcBefore);
        EXPECT_LE(local - 19800000, utcAfter);
    }
    // An unset variable is unset again and not set to empty text, since the C library treats an
    // empty TZ as UTC and not as the system's zone.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// ---- parameters

// A stored player of two devices and one live input.
struct StoredPlayer {
    // The records are held by pointer and go into the storage without a copy of their own. A test
    // that wants to change one has to copy it first, or it would alter the stored record behind
    // the controller's back.
    std::shared_ptr<PlayerInternalParametersValue> internal = std::make_shared<PlayerInternalParametersValue>();
    std::shared_ptr<RetransmissionChannelsValue> channels = std::make_shared<RetransmissionChannelsValue>();
    // The ids are kept because tests need them to find a device again in the RenderDevices map.
    std::wstring soundCardId;
    std::wstring webId;

    StoredPlayer() {
        // With their formats: start-up has nothing to repair.
        auto soundCard = std::make_shared<SoundCardDeviceParameters>();
        soundCard->UserName = L"Main";
        soundCard->SoundCardParams.AudioDeviceFormat =
            std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 48000, 2);
        internal->Advanced.MixerParameters.AudioFormat =
            std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
        auto web = std::make_shared<WebSocketDeviceParameters>();
        web->UserName = L"Web";
        web->Role = DeviceRole::WebPfl;
        soundCardId = soundCard->Id;
        webId = web->Id;
        // The key of each entry has to be the device's own Id, and the master id has to be one of
        // the keys.
        internal->RenderDevices = {{soundCardId, soundCard}, {webId, web}};
        internal->MasterRenderId = soundCardId;
        auto input = std::make_shared<RetransmissionChannel>();
        input->Type = AudioDeviceType::SoundCardChannel;
        // The number by which the tests look up the running channel, as in FindChannel(1).
        input->Number = 1;
        input->Device = L"in_analog1";
        channels->Channels = {input};
    }
};

// The value is made an object first, because the record writes its fields into the value it is
// given. Used to build requests as well as expected texts.
template <class Record>
JSON::Value Json(const Record& record) {
    JSON::Value json;
    json.SetTypeObject();
    record.GetToJson(json);
    return json;
}

// A null pointer leaves its section out altogether, which is not the same as sending an empty one.
// With two nulls the result is an empty object, a case the table below uses.
JSON::Value Document(const JSON::Value* internal, const JSON::Value* channels) {
    JSON::Value document;
    document.SetTypeObject();
    if (internal != nullptr)
        document[L"InternalParameters"] = *internal;
    if (channels != nullptr)
        document[L"RetransmissionParameters"] = *channels;
    return document;
}

// Runs one request per case against a fresh brain and checks four things: the answer, whether each
// of the two records was replaced, and how many rebuilds were asked for. Changes that a running
// render can take over must not cause a rebuild, since that would interrupt it.
TEST(ApiControllerParameters, SetAllPlayerParametersStoresAppliesLiveOrAsksForARebuild) {
    enum class Stored { Same, Changed };
    struct Case {
        const char* name;
        std::function<JSON::Value(const StoredPlayer&)> document;
        bool withChannels;  // a channels record is stored before
        bool result;
        Stored internal;
        Stored channels;
        int rebuilds;
        // The stored channel runs before the call (the render built from the stored records is
        // up) and has this output gain after it.
        std::optional<double> runningGainDb;
    };
    // Copying the parameters copies the map of pointers, not the devices. The sound card is
    // therefore copied as well before its gain is changed; otherwise the change would reach the
    // stored record and the request would no longer differ from it.
    const auto withGain = [](const StoredPlayer& p, double common, double device) {
        PlayerInternalParameters copy = *p.internal;
        copy.Advanced.OutputGain = common;
        auto soundCard = std::make_shared<SoundCardDeviceParameters>(
            *std::static_pointer_cast<SoundCardDeviceParameters>(copy.RenderDevices.at(p.soundCardId)));
        soundCard->Common.OutputGain = device;
        copy.RenderDevices[p.soundCardId] = soundCard;
        return Json(copy);
    };
    // Each channel is fine by itself, but both have the number 2, so the list as a whole has to be
    // refused.
    const auto badChannels = [] {
        return karbis_record_test::Parse(
            LR"({"Channels":[{"Type":"SoundCardChannel","Number":2},{"Type":"SoundCardChannel","Number":2}]})");
    };
    const auto liveChannels = [](const StoredPlayer& p) {
        RetransmissionChannels copy = *p.channels;
        // A new input is made for the same reason as in withGain: the copied list still points to
        // the stored channel.
        auto input = std::make_shared<RetransmissionChannel>(*copy.Channels[0]);
        input->OutputGain = -4.0;
        input->SilenceThresholds.SignalActivationLevel = -40.0f;
        copy.Channels = {input};
        return Json(copy);
    };
    // The first two cases fix the order. Malformed internal parameters stop the call before the
    // good channels are looked at. Good internal parameters are stored even when the channels
    // after them are refused, so a false answer does not mean that nothing changed.
    const Case cases[] = {
        {"malformed internal parameters",
         [&](const StoredPlayer& p) {
             const JSON::Value internal = karbis_record_test::Parse(LR"({"RenderDevices":5})");
             const JSON::Value channels = liveChannels(p);
             return Document(&internal, &channels);
         },
         true, false, Stored::Same, Stored::Same, 0, std::nullopt},
        {"good internal parameters, bad channels",
         [&](const StoredPlayer& p) {
             const JSON::Value internal = withGain(p, -1.0, 0.0);
             const JSON::Value channels = badChannels();
             return Document(&internal, &channels);
         },
         true, false, Stored::Changed, Stored::Same, 0, std::nullopt},
        {"gains only",
         [&](const StoredPlayer& p) {
             const JSON::Value internal = withGain(p, -1.0, -3.0);
             return Document(&internal, nullptr);
         },
         true, true, Stored::Changed, Stored::Same, 0, std::nullopt},
        {"a device added",
         [&](const StoredPlayer& p) {
             PlayerInternalParameters copy = *p.internal;
             auto extra = std::make_shared<SoundCardDeviceParameters>();
             copy.RenderDevices[extra->Id] = extra;
             const JSON::Value internal = Json(copy);
             return Document(&internal, nullptr);
         },
         true, true, Stored::Changed, Stored::Same, 1, std::nullopt},
        {"an empty document", [](const StoredPlayer&) { return Document(nullptr, nullptr); }, true, true, Stored::Same,
         Stored::Same, 1, std::nullopt},
        {"channels applied live",
         [&](const StoredPlayer& p) {
             const JSON::Value channels = liveChannels(p);
             return Document(nullptr, &channels);
         },
         true, true, Stored::Same, Stored::Changed, 0, -4.0},
        {"channels made for the first time",
         [&](const StoredPlayer& p) {
             const JSON::Value channels = liveChannels(p);
             return Document(nullptr, &channels);
         },
         false, true, Stored::Same, Stored::Changed, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredPlayer player;
        std::vector<Storage::SetValuesArgItem> values = {Item(player.internal)};
        if (c.withChannels)
            values.push_back(Item(player.channels));
        ApiBrain owner(false, values);
        const auto internalBefore = owner.Storage().GetAnyTypeValue(PlayerInternalParametersTypeId);
        const auto channelsBefore = owner.Storage().GetAnyTypeValue(RetransmissionChannelsTypeId);
        auto* retr = owner.Brain().FindController<RetransmissionController>(unsigned(ControllerId::Retransmission));
        ASSERT_NE(retr, nullptr);
        if (c.runningGainDb) {
            // The render is built in the background, so the channel may not exist yet when the
            // brain is up. Just the case that checks a running gain waits; for the others the
            // stored records and the rebuild count are enough.
            ASSERT_TRUE(karbis_test::WaitUntil([&] { return retr->FindChannel(1) != nullptr; }, kChannelWait));
        }
        karbis_test::ProcessLog()->Clear();
        EXPECT_EQ(owner.Api().SetAllPlayerParameters(c.document(player)), c.result);
        // Compares which object is stored, not what it contains. Storing a new object with equal
        // contents would count as a change, so the Same cases show that the record was not written
        // at all.
        EXPECT_EQ(owner.Storage().GetAnyTypeValue(PlayerInternalParametersTypeId) == internalBefore,
                  c.internal == Stored::Same);
        EXPECT_EQ(owner.Storage().GetAnyTypeValue(RetransmissionChannelsTypeId) == channelsBefore,
                  c.channels == Stored::Same);
        // An empty document asks for one rebuild although it stores nothing, while the gains and
        // the live channel changes ask for none.
        EXPECT_EQ(owner.Rebuilds(), c.rebuilds);
        if (c.runningGainDb) {
            // Reads the gain from the running channel and not from the record, so it shows that
            // the change arrived without a rebuild. The -4.0 comes from liveChannels.
            EXPECT_NEAR(retr->FindChannel(1)->GetOutputGainDb(), *c.runningGainDb, 1e-6);
            EXPECT_EQ(LogCount(L"Channel not found"), 0u);
        }
    }
}

// Each setter is followed by a getter, and the records handed over at the start are looked at
// again. This shows that setters replace the stored record and do not write into the object
// already there.
TEST(ApiControllerParameters, RecordsReadAndWrittenAsCopies) {
    const StoredPlayer player;
    auto custom = std::make_shared<PlayerCustomParametersValue>();
    custom->ApplicationName = L"Studio B";
    ApiBrain owner(true, {Item(player.internal), Item(custom)});
    IVexoServerApi& api = owner.Api();

    // No name given: the stored one stays, the language changes.
    PlayerCustomParameters change;
    // An absent name means keep the old one. Without the reset the request could carry a name of
    // its own and would not test that rule.
    change.ApplicationName.reset();
    change.Language = Core::Language::English;
    api.SetPlayerCustomParams(change);
    EXPECT_EQ(Text(api.GetPlayerCustomParams()), L"{\"ApplicationName\":\"Studio B\",\"Language\":\"en\"}");
    // The object given at the start still reads ru, while the API answers en, so a thread holding
    // the old record does not see it change.
    EXPECT_EQ(Text(*custom), L"{\"ApplicationName\":\"Studio B\",\"Language\":\"ru\"}");

    ServerConfig server;
    server.ClientParams.ServerB.ServerAddress = L"10.2.2.2";
    api.SetServerConfig(server);
    EXPECT_EQ(api.GetServerConfig().ClientParams.ServerB.ServerAddress, L"10.2.2.2");
    // Only server B was given an address, so A has to be empty. This would show the two being
    // mixed up.
    EXPECT_EQ(api.GetServerConfig().ClientParams.ServerA.ServerAddress, L"");

    EXPECT_EQ(api.GetServiceState().GetString(), L"{\"type\":\"ServiceState\",\"value\":{\"LastCleanupDiskTime\":\"\"}}");
    // The kept text of the service state follows every change of the record.
    EXPECT_EQ(*api.GetServiceStateText(), R"({"type":"ServiceState","value":{"LastCleanupDiskTime":""}})");
    auto cleaned = std::make_shared<ServiceStateValue>();
    cleaned->LastCleanupDiskTime = L"2026-12-28 06:00:00";
    // Goes to the storage directly and around the API. The kept text can be right afterwards only
    // if it follows the storage and not just the API's own setters.
    owner.Storage().SetAnyTypeValue(ServiceStateTypeId, cleaned, nullptr);
    EXPECT_EQ(*api.GetServiceStateText(),
              R"({"type":"ServiceState","value":{"LastCleanupDiskTime":"2026-12-28 06:00:00"}})");
    // Storing null removes the record. Both forms then give an empty object and not the last known
    // state.
    owner.Storage().SetAnyTypeValue(ServiceStateTypeId, nullptr, nullptr);
    EXPECT_EQ(api.GetServiceState().GetString(), L"{}");
    EXPECT_EQ(*api.GetServiceStateText(), "{}");

    // Stored: the parameters and the internal parameters; no channels.
    const JSON::Value all = api.GetAllPlayerParameters();
    // A section appears only for a record that is stored. The missing channels give no key at all,
    // so a client has to expect its absence.
    EXPECT_NE(all.Find(L"BaseParameters"), nullptr);
    EXPECT_EQ(all[L"InternalParameters"].GetString(), Json(*player.internal).GetString());
    EXPECT_EQ(all.Find(L"RetransmissionParameters"), nullptr);
    // Two calls have to give the same object: it is kept and not made anew for each caller.
    EXPECT_EQ(api.GetAuthBase(), api.GetAuthBase());
    EXPECT_NE(api.GetAuthBase(), nullptr);
}

// ---- the hardware service

std::shared_ptr<PlayerParametersValue> HardwareAt(uint32_t port) {
    // The port is the only setting these tests change, and it decides which of the HTTP services,
    // or none, the brain talks to.
    auto params = Parameters();
    params->HardwareRestPort = port;
    return params;
}

JSON::Value Frequency() {
    return karbis_record_test::Parse(LR"({"FrequencyFM1": 101.5, "FrequencyFM2": 99.0})");
}

TEST(ApiControllerHardware, AnswersOfTheServiceUpDownAndNotJson) {
    // Declared before the services that work in its folders, so it is destroyed after them.
    karbis_test::BrainTestFolder scratch;
    // The two pilots have different values so that a mix-up would show: 1 for FM1 must become true
    // and 0 for FM2 false.
    api_test_util::HardwareStandIn up(scratch.Path() / "up",
                                      R"({"frequency": {"FrequencyFM1": 87.5, "FrequencyFM2": 90.0,
                                                        "QualityFM1": {"Pilot": 1}, "QualityFM2": {"Pilot": 0}},
                                          "device_parameters": {"DeviceName": "Studio"}})");
    api_test_util::HardwareStandIn notJson(scratch.Path() / "nj",
                                           R"({"faults": {"/api/hardware/frequency": "non_json",
                                                          "/api/hardware/device_parameters": "non_json"}})");
    ASSERT_NE(up.Port(), 0u);
    ASSERT_NE(notJson.Port(), 0u);
    struct Case {
        const char* name;
        uint32_t port;
        bool answers;
        const char* pilots;
    };
    // A service that is down and one that answers something other than JSON must look alike to the
    // caller: an error from both requests and two false pilots.
    const Case cases[] = {
        {"up", up.Port(), true, "{\"PilotFM1\":true,\"PilotFM2\":false}"},
        {"down", api_test_util::UnusedPort(), false, "{\"PilotFM1\":false,\"PilotFM2\":false}"},
        {"not JSON", notJson.Port(), false, "{\"PilotFM1\":false,\"PilotFM2\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiBrain owner(true, {Item(HardwareAt(c.port))});
        IVexoServerApi& api = owner.Api();
        JSON::Value device;
        ErrInfo deviceErr = api.GetDeviceParameters(device);
        ResultOrErr<JSON::Value> tuner = api.GetFmTunerParameters();
        EXPECT_EQ(deviceErr.IsOk(), c.answers);
        EXPECT_EQ(tuner.IsOk(), c.answers);
        if (c.answers) {
            EXPECT_EQ(device.TryGet(L"DeviceName", std::wstring()), L"Studio");
            EXPECT_EQ(tuner.Result.TryGet(L"FrequencyFM1", 0.0), 87.5);
        } else {
            // Searched for within the text, because the rest of the message depends on what went
            // wrong with the connection or the parsing.
            EXPECT_NE(deviceErr.GetErrorText().find(L"Can't get hw parameters."), std::wstring::npos);
            EXPECT_NE(tuner.GetErrorText().find(L"Can't get tuner parameters."), std::wstring::npos);
        }
        deviceErr.Silent();
        tuner.Silent();
        JSON::Value pilots;
        // This state has no place for an error. On failure both pilots are reported as false, so
        // it cannot tell a missing pilot from a missing service.
        owner.Controller().GetFmTunerState(pilots);
        EXPECT_EQ(text::UTF16_UTF8(pilots.GetString()), c.pilots);
    }
}

TEST(ApiControllerHardware, ChangesReachTheFrontPanelThroughEvents29And30) {
    karbis_test::BrainTestFolder scratch;
    api_test_util::HardwareStandIn standIn(scratch.Path() / "hw", R"({"device_parameters": {"DeviceName": "Studio"}})");
    ASSERT_NE(standIn.Port(), 0u);
    {
        ApiBrain owner(true, {Item(HardwareAt(standIn.Port()))});
        // The front panel's start asks for the frequencies once (event 29) before anything else.
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return !standIn.Requests().empty(); }));
        karbis_test::ProcessLog()->Clear();
        EXPECT_TRUE(owner.Api().SetFmTunerParameters(Frequency()));
        ErrInfo update = owner.Api().UpdateDeviceParameters(karbis_record_test::Parse(LR"({"DeviceName": "Studio 2"})"));
        EXPECT_TRUE(update.IsOk());
        EXPECT_TRUE(karbis_test::WaitUntil([] {
            // The numbers are those of Frequency() with six decimals. The panel gets them through
            // the GET after the PUT, so both requests must have worked for this text to appear.
            return LogHas(L"FrontPanelController::OnFrequencyUpdate: 101.500000 99.000000") &&
                   LogHas(L"FrontPanelController::OnHardwareParamsUpdate: Studio 2");
        }));
        // Each GET follows its PUT; the two pairs may interleave.
        std::vector<std::string> requests = standIn.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), "GET /api/hardware/frequency");
        requests.erase(requests.begin());
        // Gives the position of the first match, or the size of the list when there is none. The
        // start-up GET had to be erased before, since otherwise it would be found in place of the
        // one after the PUT.
        const auto at = [&](const std::string& request) {
            return std::find(requests.begin(), requests.end(), request) - requests.begin();
        };
        // One PUT and one GET for the frequencies and the same for the device parameters. A
        // repeated request would show here as a fifth.
        EXPECT_EQ(requests.size(), 4u);
        EXPECT_LT(at("PUT /api/hardware/frequency"), at("GET /api/hardware/frequency"));
        EXPECT_LT(at("PUT /api/hardware/device_parameters"), at("GET /api/hardware/device_parameters"));
        // A missing GET would get the position 4 and still pass the comparison above, so this line
        // makes sure that it is in the list.
        EXPECT_LT(at("GET /api/hardware/device_parameters"), 4);
    }
    // The service down: nothing is queued.
    ApiBrain owner(true, {Item(HardwareAt(api_test_util::UnusedPort()))});
    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(owner.Api().SetFmTunerParameters(Frequency()));
    ErrInfo update = owner.Api().UpdateDeviceParameters(Frequency());
    // The failed update has to come back to the caller as an error and not just appear in the log.
    EXPECT_NE(update.GetErrorText().find(L"Can`t update device parameters"), std::wstring::npos);
    update.Silent();
    // The events themselves with the service down: both requests fail, the panel hears nothing.
    owner.Brain().FireAsyncEvent(std::make_shared<FrequencyChangedEvent>());
    owner.Brain().FireAsyncEvent(std::make_shared<DeviceParametersChangedEvent>());
    // Waits for both failures to be logged. Without that, the absence checked below could simply
    // mean that the requests had not yet ended.
    EXPECT_TRUE(karbis_test::WaitUntil([] {
        return LogHas(L"Can't get tuner parameters.") && LogHas(L"Can't get hw parameters.");
    }));
    owner.Settle();
    EXPECT_FALSE(LogHas(L"FrontPanelController::On"));
}

// Both requests take two seconds. If the handler of either event waited for its answer on the
// brain thread, the task queued behind them would run only after that, and the panel's records
// would already be in the log.
TEST(ApiControllerHardware, ASlowServiceNeverHoldsTheBrainThread) {
    karbis_test::BrainTestFolder scratch;
    api_test_util::HardwareStandIn standIn(scratch.Path() / "hw",
                                           R"({"frequency": {"FrequencyFM1": 88.0},
                                               "device_parameters": {"DeviceName": "Slow"},
                                               "faults": {"/api/hardware/frequency": {"delay": 2},
                                                          "/api/hardware/device_parameters": {"delay": 2}}})");
    ASSERT_NE(standIn.Port(), 0u);
    ApiBrain owner(true, {Item(HardwareAt(standIn.Port()))});
    karbis_test::ProcessLog()->Clear();
    owner.Brain().FireAsyncEvent(std::make_shared<FrequencyChangedEvent>());
    owner.Brain().FireAsyncEvent(std::make_shared<DeviceParametersChangedEvent>());
    // A task queued behind both events runs while the service still holds its answers.
    std::atomic<bool> ran{false};
    owner.Brain().DoVoidFuncSync([&] { ran = true; });
    EXPECT_TRUE(ran);
    // These two lines carry the proof. The flag is set in any case once the call returns, but the
    // missing records show that it returned before the answers came.
    EXPECT_FALSE(LogHas(L"FrontPanelController::OnFrequencyUpdate"));
    EXPECT_FALSE(LogHas(L"FrontPanelController::OnHardwareParamsUpdate"));
    // The answers still have to reach the panel once the service gives them, so the events are
    // delayed and not lost.
    EXPECT_TRUE(karbis_test::WaitUntil([] {
        return LogHas(L"FrontPanelController::OnFrequencyUpdate: 88.000000") &&
               LogHas(L"FrontPanelController::OnHardwareParamsUpdate: Slow");
    }));
}

// ---- DTMF statistics

std::shared_ptr<DtmfRecognitionStatisticsValue> Recognitions() {
    // Five items from oldest to newest with the channels mixed. The first digit of a value is its
    // channel and the second its order within it, so 32 is the later item of channel 3 and wrong
    // filtering or order can be read off the result.
    auto stats = std::make_shared<DtmfRecognitionStatisticsValue>();
    const std::pair<uint32_t, const wchar_t*> items[] = {{1, L"11"}, {3, L"31"}, {1, L"12"}, {3, L"32"}, {2, L"21"}};
    for (const auto& [channel, value] : items)
        stats->Items.push_back(DtmfRecognitionItem{channel, L"2026-12-19 10:00:00", value});
    return stats;
}

// Reduces the answer to its values in their order. An item without a value gives an empty text and
// so fails the comparison instead of being dropped.
std::vector<std::wstring> Values(const JSON::Value& list) {
    std::vector<std::wstring> values;
    for (unsigned long i = 0; i < list.ArraySize(); ++i)
        values.push_back(list[i].TryGet(L"RecognitionValue", std::wstring()));
    return values;
}

TEST(ApiControllerDtmf, StatisticsNewestFirstByChannelAndReset) {
    ApiBrain owner(true);
    IVexoServerApi& api = owner.Api();
    // Start-up cleared what was stored; the recognitions come afterwards.
    owner.Storage().SetAnyTypeValue(DtmfRecognitionStatisticsTypeId, Recognitions(), nullptr);
    // Channel 3 alone, newest first: 31 was stored before 32, so 32 leads.
    EXPECT_EQ(Values(api.GetDtmfStatistics(3, false)), (std::vector<std::wstring>{L"32", L"31"}));
    // With true the channel number is ignored and the whole list comes back reversed: stored as
    // 11, 31, 12, 32, 21, returned as 21, 32, 12, 31, 11.
    EXPECT_EQ(Values(api.GetDtmfStatistics(3, true)), (std::vector<std::wstring>{L"21", L"32", L"12", L"31", L"11"}));
    EXPECT_EQ(api.GetDtmfStatistics(7, false).GetString(), L"[]");
    // The reset empties the record but keeps it: the list is empty afterwards while the stored
    // value is still there. With no record stored, the reset further down must not make one.
    api.ResetDtmfStatistics();
    EXPECT_EQ(api.GetDtmfStatistics(0, true).GetString(), L"[]");
    ASSERT_NE(owner.Storage().GetAnyTypeValue(DtmfRecognitionStatisticsTypeId), nullptr);
    // Nothing stored: nothing to clear, nothing made.
    owner.Storage().SetAnyTypeValue(DtmfRecognitionStatisticsTypeId, nullptr, nullptr);
    api.ResetDtmfStatistics();
    EXPECT_EQ(owner.Storage().GetAnyTypeValue(DtmfRecognitionStatisticsTypeId), nullptr);
    EXPECT_EQ(api.GetDtmfStatistics(1, false).GetString(), L"[]");
}

// One thread stores the full list, one resets it and two read. Channel 3 has two items in the full
// list, so a reader may count 2 or 0. A count of 1 would mean that it saw a list while it was
// being changed.
TEST(ApiControllerDtmf, FourCallingThreadsAtOnce) {
    ApiBrain owner(true);
    IVexoServerApi& api = owner.Api();
    // Atomic because two reading threads may add to it. It is compared once, after all threads
    // have joined.
    std::atomic<int> malformed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                switch (t) {
                case 0:
                    owner.Storage().SetAnyTypeValue(DtmfRecognitionStatisticsTypeId, Recognitions(), nullptr);
                    break;
                case 1:
                    api.ResetDtmfStatistics();
                    break;
                default: {
                    // Always a whole list: every item of channel 3 or none of them.
                    const size_t n = api.GetDtmfStatistics(3, false).ArraySize();
                    if (n != 0 && n != 2)
                        ++malformed;
                    (void)api.GetPlayerState();
                    break;
                }
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(malformed.load(), 0);
}

}  // namespace api_controller_test
