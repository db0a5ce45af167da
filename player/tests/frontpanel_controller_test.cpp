// The front-panel controller in a real player brain with its storage on a temporary folder,
// against the stand-in panel over loopback: start and stop, what a connection gets, the button
// path, the data it shows, and that nothing is queued while its queue does not run. Pictures are
// compared with the same screens drawn here from a model holding what the controller was told.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "CoreBaseBrain.h"
#include "NetworkState.h"
#include "PlayerController.h"
#include "QM100/QM100Records.h"
#include "RecordingDebugLog.h"
#include "api_test_util.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "frontpanel_test_util.h"
#include "levels/level_helpers.h"
#include "netplan_standin.h"
#include "panel/FirstGenScreen.h"
#include "panel/FrontPanelController.h"
#include "panel/FrontPanelControllerEvents.h"
#include "panel/ScreenDataModel.h"
#include "panel/ScreenManager.h"
#include "panel/viewmodels/MainViewModel.h"
#include "panel_screen_test_util.h"
#include "peer_process.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "records/RetransmissionChannels.h"
#include "render_test_util.h"
#include "screen_png.h"
#include "screen_state_test_context.h"
#include "screen_test_models.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace frontpanel_controller_test {

using VexoPlayer::FrontPanelController;
using VexoPlayer::DataModel::ScreenDataModel;
using VexoPlayer::Screen::State::Enumeration;
namespace State = VexoPlayer::Screen::State;

constexpr std::chrono::seconds kWait{30};

// Button frames of the stand-in: button 7, activate, by direction.
constexpr const char* kEnter = R"({"do": "send", "hex": "AA 02 07 01 01"})";
constexpr const char* kNext = R"({"do": "send", "hex": "AA 02 07 02 01"})";
constexpr const char* kBack = R"({"do": "send", "hex": "AA 02 07 03 01"})";
constexpr const char* kHold = R"({"do": "hold", "timeout_ms": 120000})";

std::string Script(const std::vector<std::string>& steps) {
    std::string script = "[";
    for (size_t i = 0; i < steps.size(); ++i)
        script += (i ? ", " : "") + steps[i];
    return script + "]";
}

struct Region {
    int x, y, w, h;
    bool Whole() const { return x == 0 && y == 0 && w == 128 && h == 64; }
    bool operator==(const Region& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// The screen-region frames the stand-in received, in order.
std::vector<Region> RegionsAtPeer(const std::filesystem::path& transcript) {
    std::vector<Region> regions;
    for (const frontpanel_test::Line& line : frontpanel_test::ReadTranscript(transcript))
        if (line.dir == L"in" && line.bytes.size() >= 7 && line.bytes[0] == 0xAA && line.bytes[1] == 0x01)
            regions.push_back({line.bytes[3], line.bytes[4], line.bytes[5], line.bytes[6]});
    return regions;
}

// A brain with a player feeds the panel the programme's levels ten times a second; here that
// is silence, so its main meter settles at the floor. The model is brought there the same way,
// its fall-down clock moved on past any fall.
void SettleMainMeterOnSilence(ScreenDataModel& model) {
    auto now = std::make_shared<uint64_t>(1);
    model.SetIndicatorClock([now] { return *now; });
    const float floor = dsp::ValueToDb(0.0f);
    for (int i = 0; i < 3; ++i, *now += 600'000'000'000ull)
        model.SetMainIndicatorValues(floor, floor);
}

// The regions the main screen's meter redraws when the programme's levels move: drawn here
// from silence to full scale.
bool IsMainMeterStrip(const Region& r) {
    static const std::vector<Region> strips = [] {
        ScreenDataModel model;
        SettleMainMeterOnSilence(model);
        screen_state_test_context::PanelWalk walk(model);
        model.SetMainIndicatorValues(0.0f, 0.0f);
        std::vector<Region> drawn;
        for (const auto& request : walk.Show(false))
            drawn.push_back({request->rect.x, request->rect.y, request->rect.width, request->rect.height});
        return drawn;
    }();
    EXPECT_FALSE(strips.empty());
    return std::find(strips.begin(), strips.end(), r) != strips.end();
}

// Indexes of the whole-screen regions: each begins a whole redraw.
std::vector<size_t> WholeScreenStarts(const std::vector<Region>& regions) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < regions.size(); ++i)
        if (regions[i].Whole())
            starts.push_back(i);
    return starts;
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The screen of that state drawn whole from the model, as the panel shows it.
std::string Reference(ScreenDataModel& model, Enumeration state) {
    screen_state_test_context::RecordingContext context(model);
    context.state = state;
    VexoPlayer::Screen::ScreenManager manager(context);
    manager.SetModels(model);
    manager.ClearScreen();
    manager.GetRedrawRequests(true);
    return screen_test_support::ScreenText(manager.GetScreen(), 0, 0, 128, 64);
}

// The brain of any test of this program makes the controller's screen, which reads the glyph
// sheets once per process: they are put in place before each test (once), after the process
// environment that names the working path is set up.
class PanelResourcesListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { panel_screen_test_util::EnsurePanelResources(); }
};
const bool kPanelResourcesListened = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PanelResourcesListener);
    return true;
}();

using VexoPlayer::DeviceRole;
using DeviceList = std::vector<std::shared_ptr<VexoPlayer::RenderDeviceParameters>>;
using ChannelList = std::vector<std::shared_ptr<VexoPlayer::RetransmissionChannel>>;

// A sound card on the tests' emulation "Null".
std::shared_ptr<VexoPlayer::SoundCardDeviceParameters> Card(const std::wstring& name, DeviceRole role,
                                                            double gainDb = 0.0) {
    return render_test_util::Device(name, L"Null", role, gainDb);
}

// Inactive, so that nobody tries to capture from it; the panel offers it all the same.
std::shared_ptr<VexoPlayer::RetransmissionChannel> Retr(const std::wstring& name, double gainDb = 0.0) {
    auto channel = std::make_shared<VexoPlayer::RetransmissionChannel>();
    channel->UserName = name;
    channel->OutputGain = gainDb;
    channel->IsActive = false;
    return channel;
}

// A copy (the stored value keeps the original) with what the change sets.
template <class T>
std::shared_ptr<T> Changed(const std::shared_ptr<T>& original, const std::function<void(T&)>& change) {
    auto copy = std::make_shared<T>(*original);
    change(*copy);
    return copy;
}

std::shared_ptr<const Storage::ValueBase> Internal(const DeviceList& devices) {
    return std::make_shared<VexoPlayer::PlayerInternalParametersValue>(render_test_util::Record(devices));
}

std::shared_ptr<const Storage::ValueBase> Channels(const ChannelList& list) {
    VexoPlayer::RetransmissionChannels channels;
    channels.Channels = list;
    return std::make_shared<VexoPlayer::RetransmissionChannelsValue>(channels);
}

// The port of the latest start.
uint16_t ListeningPort() {
    uint16_t port = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
        const std::wstring prefix = L"FrontPanelManager: listening on 127.0.0.1:";
        if (text.rfind(prefix, 0) == 0)
            port = static_cast<uint16_t>(std::stoul(text.substr(prefix.size())));
    }
    return port;
}

class FrontPanelControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel_screen_test_util::EnsurePanelResources();
        karbis_test::ProcessLog()->Clear();
        peerFolder = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) /
                     ("fpcontroller-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(peerFolder);
    }
    void TearDown() override {
        peers.clear();
        StopBrain();
        std::error_code ec;
        std::filesystem::remove_all(peerFolder, ec);
    }

    // A brain with "PlayerParameters" (port 0, the player id) and, when asked,
    // "PlayerCustomParameters"; started, and listening when both records are there.
    void StartBrain(bool withCustom = true, bool testMode = false) {
        folder = std::make_unique<karbis_test::BrainTestFolder>();
        VexoPlayer::BrainInfo info;
        static_cast<Core::BaseBrainInfo&>(info) = folder->Info();
        info.TestMode = testMode;
        info.ProcessorMode = true;
        info.AdminHashIterations = 1000;  // the local administrator's hash at full strength costs seconds a start
        // The network state comes from the test alone, not from this machine's interfaces.
        info.DefaultConfig.NetworkMonitorEnabled = false;
        brain = std::make_unique<VexoPlayer::Brain>(info);
        ASSERT_TRUE(brain->Init().IsOk());
        VexoPlayer::PlayerParameters params;
        params.PlayerId = kPlayerId;
        params.FrontPanelEmuPort = 0;
        if (hardwarePort != 0)
            params.HardwareRestPort = hardwarePort;
        const auto& storage = brain->GetKeyStorage();
        storage->SetAnyTypeValue(VexoPlayer::PlayerParametersTypeId,
                                 std::make_shared<VexoPlayer::PlayerParametersValue>(params), nullptr);
        storage->SetAnyTypeValue(VexoPlayer::PlayerCustomParametersTypeId,
                                 withCustom ? std::make_shared<VexoPlayer::PlayerCustomParametersValue>() : nullptr,
                                 nullptr);
        for (const auto& [key, value] : records)
            storage->SetAnyTypeValue(key, value, nullptr);
        brain->AddEventHandler(VexoPlayer::EventIds::FrequencyChanged, [this](const Sync::Event&) { ++frequencyAsks; });
        brain->AddEventHandler(VexoPlayer::EventIds::RenderRestarted, [this](const Sync::Event&) { ++renders; });
        // What the player's PFL mixer was asked to switch, in order (brain thread).
        brain->AddEventHandler(VexoPlayer::EventIds::Pfl, [this](const Sync::Event& event) {
            const auto& pfl = static_cast<const VexoPlayer::PflEvent&>(event);
            pflSwitches.push_back((pfl.On ? L"on " : L"off ") + pfl.SourceId);
        });
        player = brain->FindController<VexoPlayer::PlayerController>(6);
        // The tests' "Null" is the emulation device; the file PCMs are sound cards.
        if (player != nullptr)
            player->SetDeviceDriverOrder({media::AudioDriverType::Emulation, media::AudioDriverType::Platform});
        controller = brain->FindController<FrontPanelController>(13);
        ASSERT_NE(controller, nullptr);
        ASSERT_TRUE(brain->Start().IsOk());
        brain->DoVoidFuncSync([] {});  // the start event has been handled
        if (withCustom) {
            port = ListeningPort();
            ASSERT_NE(port, 0);
        }
    }
    // Until the controller's queue has handled all it accepted.
    bool WaitIdle() {
        return karbis_test::WaitUntil(
            [&] { return controller->GetHandledEventCount() == controller->GetAcceptedEventCount(); }, kWait);
    }
    // The PFL switches asked of the player so far, once the brain has handled their events.
    std::vector<std::wstring> PflSwitches() {
        std::vector<std::wstring> switches;
        brain->DoVoidFuncSync([&] { switches = pflSwitches; });
        return switches;
    }
    // The channel list's names in order, and the selected one's (empty for none).
    std::vector<std::wstring> Names() const {
        std::vector<std::wstring> names;
        for (const VexoPlayer::DataModel::ChannelInfo& channel : controller->GetModel().GetChannels())
            names.push_back(channel.name);
        return names;
    }
    std::wstring Selected() const {
        const VexoPlayer::DataModel::ChannelInfo* selected = controller->GetModel().GetSelectedChannelInfo();
        return selected ? selected->name : std::wstring();
    }
    // Steps (PFL off: no player call) until that channel is selected; the queue is idle.
    void Select(const std::wstring& name) {
        for (size_t i = 0; i < Names().size() && Selected() != name; ++i)
            controller->SelectNextChannel();
        ASSERT_EQ(Selected(), name);
    }
    // Stopped, the controller kept for reading what its queue left.
    void StopOnly() { brain->Stop(); }
    void StopBrain() {
        if (!brain)
            return;
        brain->Stop();
        brain->Deinit();
        brain.reset();
        controller = nullptr;
        folder.reset();
    }

    karbis_test::PeerProcess& StartPeer(const std::vector<std::string>& steps) {
        const std::string n = std::to_string(peerCount);
        std::ofstream(peerFolder / ("steps" + n + ".json")) << Script(steps);
        peers.push_back(std::make_unique<karbis_test::PeerProcess>(
            "tools/frontpanel_peer/frontpanel_peer.py",
            std::vector<std::string>{"--port", std::to_string(port), "--script",
                                     (peerFolder / ("steps" + n + ".json")).string(), "--transcript",
                                     Transcript(peerCount).string(), "--png-dir", peerFolder.string()}));
        ++peerCount;
        return *peers.back();
    }
    std::filesystem::path Transcript(size_t n = 0) const { return peerFolder / ("t" + std::to_string(n) + ".jsonl"); }
    std::string Picture() const { return ReadAll(peerFolder / "screen.txt"); }
    // Until the stand-in's picture equals the text.
    ::testing::AssertionResult WaitForPicture(const std::string& expected) {
        if (karbis_test::WaitUntil([&] { return Picture() == expected; }, kWait))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the stand-in shows\n" << Picture() << "\ninstead of\n" << expected;
    }
    // Until that many whole-screen redraws arrived; their indexes.
    std::vector<size_t> WaitForWholeRedraws(size_t count, size_t peer = 0) {
        std::vector<size_t> starts;
        karbis_test::WaitUntil(
            [&] {
                starts = WholeScreenStarts(RegionsAtPeer(Transcript(peer)));
                return starts.size() >= count;
            },
            kWait);
        return starts;
    }
    // Changes a record the way the service does, on the brain thread.
    void Store(const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
        brain->DoVoidFuncSync([&] { brain->GetKeyStorage()->SetAnyTypeValue(key, value, nullptr); });
    }

    const std::wstring kPlayerId = L"QM-START";
    karbis_test::ScopedLogLevel logLevel{5};
    std::filesystem::path peerFolder;
    std::unique_ptr<karbis_test::BrainTestFolder> folder;
    std::unique_ptr<VexoPlayer::Brain> brain;
    FrontPanelController* controller = nullptr;
    int frequencyAsks = 0;  // brain thread
    std::atomic<int> renders{0};
    std::vector<std::wstring> pflSwitches;  // brain thread
    VexoPlayer::PlayerController* player = nullptr;
    // Stored before the start, after the player parameters.
    std::vector<std::pair<std::wstring, std::shared_ptr<const Storage::ValueBase>>> records;
    uint16_t port = 0;
    uint32_t hardwarePort = 0;  // the hardware stand-in's, when a test has one
    std::vector<std::unique_ptr<karbis_test::PeerProcess>> peers;
    size_t peerCount = 0;  // peers started, numbering their files
};

TEST_F(FrontPanelControllerTest, StartSetsTheDeviceIdListensAndAsksForTheFrequenciesOnce) {
    StartBrain();
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelController: Initialized"), 1u);
    karbis_test::PeerProcess& peer = StartPeer({kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ASSERT_FALSE(WaitForWholeRedraws(1).empty());
    brain->DoVoidFuncSync([] {});
    StopBrain();
    EXPECT_EQ(frequencyAsks, 1);
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelController: Denitialized"), 1u);
}

TEST_F(FrontPanelControllerTest, WithoutCustomParametersNothingRunsAndNothingIsQueued) {
    StartBrain(false);
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelManager: listening on"), 0u);
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelController: Initialized"), 0u);
    for (int i = 0; i < 1000; ++i)
        controller->OnChannelLevelsUpdate(kPlayerId, Core::StereoLevels{0.5f, 0.25f});
    controller->OnFrequencyUpdate(MelvarDbServiceCommon::QM100::HardwareFrequency{101.7f, 88.0f, {}, {}});
    // A record change posts nothing either.
    Store(Core::NetworkStateTypeId, std::make_shared<Core::NetworkStateValue>());
    EXPECT_EQ(controller->GetAcceptedEventCount(), 0u);
    EXPECT_EQ(frequencyAsks, 0);
    StopBrain();
}

TEST_F(FrontPanelControllerTest, EveryConnectionGetsTheWholeScreen) {
    StartBrain();
    karbis_test::PeerProcess& peer = StartPeer({kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    SettleMainMeterOnSilence(model);
    const std::string main = Reference(model, State::Main);
    ASSERT_TRUE(WaitForPicture(main));
    std::vector<Region> first = RegionsAtPeer(Transcript(0));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.front().Whole());

    // Nothing changed since, and the new panel still gets everything.
    peers.clear();
    std::filesystem::remove(peerFolder / "screen.txt");
    karbis_test::PeerProcess& again = StartPeer({kHold});
    ASSERT_TRUE(again.WaitFor("CONNECTED", 30000));
    ASSERT_TRUE(WaitForPicture(main));
    const std::vector<Region> second = RegionsAtPeer(Transcript(1));
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(second.front().Whole());
}

// A panel that stops acknowledging while four buttons are pressed: its frames miss their
// replies one after the other, and it goes after its third region. The next panel starts with an
// empty queue and no missed replies: within a second it gets the whole current screen, first of
// all, and nothing that was queued for the last one.
TEST_F(FrontPanelControllerTest, PanelAfterASilentOneGetsTheWholeScreenAtOnce) {
    StartBrain();
    karbis_test::PeerProcess& silent = StartPeer({R"({"do": "policy", "ack": false})",
                                                  R"({"do": "wait_frames", "count": 1, "type": 1})", kEnter, kBack,
                                                  kEnter, kBack, R"({"do": "wait_frames", "count": 3, "type": 1})",
                                                  R"({"do": "close"})"});
    ASSERT_TRUE(silent.WaitFor("DONE", 30000));
    std::filesystem::remove(peerFolder / "screen.txt");
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const char* firstRegion = R"({"do": "wait_frames", "count": 1, "type": 1, "timeout_ms": 3000})";
#else
    const char* firstRegion = R"({"do": "wait_frames", "count": 1, "type": 1, "timeout_ms": 1000})";
#endif
    karbis_test::PeerProcess& next = StartPeer({firstRegion, kHold});
    ASSERT_TRUE(next.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    SettleMainMeterOnSilence(model);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::Main)));
    EXPECT_NE(ReadAll(Transcript(1)).find(R"("ok": true)"), std::string::npos) << ReadAll(Transcript(1));
    const std::vector<Region> regions = RegionsAtPeer(Transcript(1));
    ASSERT_FALSE(regions.empty());
    EXPECT_TRUE(regions.front().Whole());
    EXPECT_EQ(WholeScreenStarts(regions).size(), 1u);
}

TEST_F(FrontPanelControllerTest, ButtonsRedrawWholeOnAStateChangeOnlyChangesOtherwise) {
    StartBrain();
    // main → menu (whole) → main (whole) → Next on main → menu (whole) → Next in the menu
    // (changed regions only). While the main screen is shown its meter follows the programme's
    // levels, and its strips may come between any two keys; the menu shows no meter. That Next
    // on the main screen sends nothing is checked on a standing main screen
    // (AKeyThatChangesNothingSendsNothing).
    karbis_test::PeerProcess& peer = StartPeer({kEnter, kBack, kNext, kEnter, kNext, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    const std::vector<size_t> starts = WaitForWholeRedraws(4);
    ASSERT_EQ(starts.size(), 4u);
    // The whole menu is one region, the same both times.
    const size_t menuWhole = starts[2] - starts[1];
    EXPECT_EQ(menuWhole, 1u);
    // Then the regions Next changed: those the menu's view model draws for it, with no clearing
    // of the screen.
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    screen_state_test_context::PanelWalk walk(model);
    walk.Press(VexoPlayer::Direction::Enter);
    std::vector<Region> expected;
    for (const auto& request : walk.Press(VexoPlayer::Direction::Next))
        expected.push_back({request->rect.x, request->rect.y, request->rect.width, request->rect.height});
    ASSERT_FALSE(expected.empty());
    const std::string picture = screen_test_support::ScreenText(walk.manager.GetScreen(), 0, 0, 128, 64);
    ASSERT_TRUE(WaitForPicture(picture));
    const std::vector<Region> regions = RegionsAtPeer(Transcript(0));
    ASSERT_GE(regions.size(), starts[3] + menuWhole);
    const std::vector<Region> next(regions.begin() + static_cast<std::ptrdiff_t>(starts[3] + menuWhole),
                                   regions.end());
    ASSERT_EQ(next.size(), expected.size());
    for (size_t i = 0; i < next.size(); ++i) {
        EXPECT_FALSE(next[i].Whole());
        EXPECT_TRUE(next[i] == expected[i]) << i;
    }
    StopBrain();
}

// Whatever the keys and however fast they come, the panel ends showing the screen of the final
// state as it is drawn whole: a whole redraw that a later key overtook is never carried on as
// changed regions over a half-drawn screen. The keys go back to back, 5 ms apart, or each once
// the regions of the one before have been acknowledged.
TEST_F(FrontPanelControllerTest, AnyKeysAtAnySpeedEndInTheFinalStatesPicture) {
    using VexoPlayer::Direction;
    const struct {
        const char* name;
        std::vector<Direction> keys;
    } sequences[] = {
        {"menu-main-menu-next", {Direction::Enter, Direction::Back, Direction::Next, Direction::Enter, Direction::Next}},
        {"settings-network-back",
         {Direction::Enter, Direction::Next, Direction::Enter, Direction::Next, Direction::Enter, Direction::Back}},
        {"in-and-out-to-main",
         {Direction::Enter, Direction::Next, Direction::Enter, Direction::Next, Direction::Previous, Direction::Back,
          Direction::Back}},
        {"network-walk",
         [] {
             std::vector<Direction> keys;
             for (const screen_state_test_context::WalkStep& step : screen_state_test_context::NetworkWalk())
                 keys.push_back(step.direction);
             return keys;
         }()},
    };
    enum class Pace { BackToBack, FiveMsApart, OnePerAcknowledgedFrame };
    const std::pair<const char*, Pace> paces[] = {
        {"back to back", Pace::BackToBack}, {"5 ms apart", Pace::FiveMsApart}, {"one per acknowledged frame", Pace::OnePerAcknowledgedFrame}};
    for (const auto& sequence : sequences) {
        // The screens the keys lead to, drawn here as the controller draws them.
        ScreenDataModel model;
        model.SetDeviceId(kPlayerId);
        SettleMainMeterOnSilence(model);
        screen_state_test_context::PanelWalk walk(model);
        std::vector<size_t> regionsAfter;  // regions of the reference walk after each key, in all
        size_t regions = 1;                // the whole screen a connection gets
        for (Direction key : sequence.keys) {
            regions += walk.Press(key).size();
            regionsAfter.push_back(regions);
        }
        const std::string expected = screen_test_support::ScreenText(walk.manager.GetScreen(), 0, 0, 128, 64);
        for (const auto& [paceName, pace] : paces) {
            SCOPED_TRACE(std::string(sequence.name) + ", " + paceName);
            std::vector<std::string> steps;
            if (pace == Pace::OnePerAcknowledgedFrame)
                steps.push_back(R"({"do": "wait_frames", "count": 1, "type": 1, "timeout_ms": 30000})");
            for (size_t i = 0; i < sequence.keys.size(); ++i) {
                steps.push_back(R"({"do": "send", "hex": "AA 02 07 0)" +
                                std::to_string(static_cast<int>(sequence.keys[i])) + R"( 01"})");
                if (pace == Pace::FiveMsApart)
                    steps.push_back(R"({"do": "sleep", "ms": 5})");
                else if (pace == Pace::OnePerAcknowledgedFrame)
                    steps.push_back(R"({"do": "wait_frames", "count": )" + std::to_string(regionsAfter[i]) +
                                    R"(, "type": 1, "timeout_ms": 30000})");
            }
            steps.push_back(kHold);
            // A new panel gets the screen the last one left: each case starts on the main screen
            // of a new start.
            StartBrain();
            std::filesystem::remove(peerFolder / "screen.txt");
            karbis_test::PeerProcess& peer = StartPeer(steps);
            ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
            EXPECT_TRUE(WaitForPicture(expected)) << ReadAll(Transcript(peerCount - 1));
            peers.clear();
            StopBrain();
        }
    }
}

// A key that changes nothing on the main screen sends nothing: once the main screen stands,
// "Next" there is followed directly by the whole menu that "Enter" draws.
TEST_F(FrontPanelControllerTest, AKeyThatChangesNothingSendsNothing) {
    StartBrain();
    karbis_test::PeerProcess& peer = StartPeer({R"({"do": "await"})", kNext, kEnter, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    SettleMainMeterOnSilence(model);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::Main)));
    ASSERT_TRUE(WaitIdle());
    const size_t standing = RegionsAtPeer(Transcript(0)).size();
    ASSERT_TRUE(peer.Command("go"));
    ASSERT_TRUE(WaitForPicture(Reference(model, State::Menu)));
    // Until the menu's whole screen only the meter's strips may have come: the levels of
    // silence may still fall below what the bars show.
    const std::vector<Region> regions = RegionsAtPeer(Transcript(0));
    const std::vector<size_t> wholes = WholeScreenStarts(regions);
    ASSERT_FALSE(wholes.empty());
    ASSERT_GE(wholes.back(), standing);
    for (size_t i = standing; i < wholes.back(); ++i)
        EXPECT_TRUE(IsMainMeterStrip(regions[i])) << "Next on the main screen sent " << regions[i].x << ", "
                                                  << regions[i].y << ", " << regions[i].w << ", " << regions[i].h;
    StopBrain();
}

TEST_F(FrontPanelControllerTest, VersionTextIsTheEightBytesAfterTheFirst) {
    StartBrain();
    // The menu's whole redraw tells that the version before it was handled.
    karbis_test::PeerProcess& peer =
        StartPeer({R"({"do": "send", "hex": "AA 0E 00 46 50 2D 31 2E 32 2E 33"})", kEnter, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ASSERT_EQ(WaitForWholeRedraws(2).size(), 2u);
    StopOnly();
    EXPECT_EQ(controller->GetModel().GetFrontPanelVersion(), L"FP-1.2.3");
}

TEST_F(FrontPanelControllerTest, FrequenciesShowAndEqualOnesRedrawNothing) {
    StartBrain();
    // To the frequencies screen: menu, "Настройки", its list, the frequencies item.
    karbis_test::PeerProcess& peer = StartPeer({kEnter, kNext, kEnter, kEnter, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::FrequenciesSettings)));
    const size_t shown = RegionsAtPeer(Transcript(0)).size();

    controller->OnFrequencyUpdate(MelvarDbServiceCommon::QM100::HardwareFrequency{101.7f, 88.0f, {}, {}});
    model.SetFrequency1(101.7f);
    model.SetFrequency2(88.0f);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::FrequenciesSettings)));
    // The stand-in may write its picture a moment before the transcript line.
    size_t afterFirst = 0;
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] { return (afterFirst = RegionsAtPeer(Transcript(0)).size()) > shown; }, kWait));

    // The same values again, then a change of the first: only the change arrives.
    controller->OnFrequencyUpdate(MelvarDbServiceCommon::QM100::HardwareFrequency{101.7f, 88.0f, {}, {}});
    controller->OnFrequencyUpdate(MelvarDbServiceCommon::QM100::HardwareFrequency{95.5f, 88.0f, {}, {}});
    model.SetFrequency1(95.5f);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::FrequenciesSettings)));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return RegionsAtPeer(Transcript(0)).size() > afterFirst; }, kWait));
    const size_t firstOnly = afterFirst - shown;
    EXPECT_LE(RegionsAtPeer(Transcript(0)).size(), afterFirst + firstOnly);
    StopBrain();
}

TEST_F(FrontPanelControllerTest, PlayerIdChangeShowsOnTheDeviceScreen) {
    StartBrain();
    // To the device screen: menu, "Настройки", its list, past frequencies and network.
    karbis_test::PeerProcess& peer = StartPeer({kEnter, kNext, kEnter, kNext, kNext, kEnter, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::DeviceInfoSettings)));

    VexoPlayer::PlayerParameters params;
    params.PlayerId = L"QM-RENAMED";
    params.FrontPanelEmuPort = 0;
    Store(VexoPlayer::PlayerParametersTypeId, std::make_shared<VexoPlayer::PlayerParametersValue>(params));
    model.SetDeviceId(L"QM-RENAMED");
    EXPECT_TRUE(WaitForPicture(Reference(model, State::DeviceInfoSettings)));
    StopBrain();
}

TEST_F(FrontPanelControllerTest, NetworkStateShowsAndADeletedOneLeavesTheScreen) {
    StartBrain();
    // The gallery's walk to the network screen.
    karbis_test::PeerProcess& peer = StartPeer({kEnter, kNext, kEnter, kNext, kEnter, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::NetworkSettings)));

    screen_test_models::IfaceModel eth0 = screen_test_models::Named("eth0", true);
    eth0.ips = {L"192.0.2.10"};
    const auto state = screen_test_models::MakeNetState({screen_test_models::Named("lo", true), eth0});
    Store(Core::NetworkStateTypeId, state);
    model.SetNetState(state);
    const std::string shown = Reference(model, State::NetworkSettings);
    ASSERT_TRUE(WaitForPicture(shown));
    const size_t before = RegionsAtPeer(Transcript(0)).size();

    // Deleted: the event is handled before the stop ends, and changes nothing.
    Store(Core::NetworkStateTypeId, nullptr);
    StopOnly();
    EXPECT_EQ(controller->GetModel().GetNetIfaceName(), L"eth0");
    EXPECT_EQ(RegionsAtPeer(Transcript(0)).size(), before);
    EXPECT_EQ(Picture(), shown);
}

TEST_F(FrontPanelControllerTest, ResetWithoutAnApiControllerFailsAndLogsNothing) {
    // A brain of the common library alone: no API controller (and no player) to act through.
    karbis_test::BrainTestFolder bareFolder;
    Core::BaseBrain bare(bareFolder.Info());
    ASSERT_TRUE(bare.Init().IsOk());
    {
        FrontPanelController panel(bare);
        karbis_test::ProcessLog()->Clear();
        EXPECT_FALSE(panel.ResetSettings());
        EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelController: "), 0u);
    }
    bare.Deinit();
}

// A system root for the API controller's netplan manager: <root>/etc/netplan, and the stand-in
// netplan of the netplan tests first in PATH, recording its runs in <root>/netplan.calls.
class NetplanSystemRoot {
public:
    explicit NetplanSystemRoot(const std::filesystem::path& root) : _root(root) {
        std::filesystem::create_directories(_root / "etc/netplan");
        std::filesystem::create_directories(_root / "bin");
        _written = netplan_standin::WriteNetplanStandIn(_root.string(), Calls().string());
        if (const char* path = std::getenv("PATH"))
            _oldPath = path;
        ::setenv("PATH", ((_root / "bin").string() + ":" + _oldPath).c_str(), 1);
        ::setenv("KARBIS_SYSTEM_ROOT", _root.c_str(), 1);
    }
    ~NetplanSystemRoot() {
        ::setenv("PATH", _oldPath.c_str(), 1);
        ::unsetenv("KARBIS_SYSTEM_ROOT");
    }
    bool Written() const { return _written; }
    std::filesystem::path Calls() const { return _root / "netplan.calls"; }
    std::filesystem::path Folder() const { return _root / "etc/netplan"; }

private:
    std::filesystem::path _root;
    std::string _oldPath;
    bool _written = false;
};

TEST_F(FrontPanelControllerTest, ResetRunsNetplanOnceAndTheMainScreenFollowsEitherWay) {
    if (::access(netplan_standin::kRealNetplan, X_OK) != 0)
        GTEST_SKIP() << netplan_standin::kRealNetplan << " is missing (Debian package netplan.io)";
    const std::string factory = 
        ReadAll(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "netplan/default-melvar-netplan.yaml");
    ASSERT_FALSE(factory.empty()) << "no factory copy beside the test program";
    // A file of its own beside ours that netplan's generator refuses: the routes' families differ.
    const char* const refused = "network:\n  version: 2\n  ethernets:\n    eth1:\n      addresses: [10.0.0.5/24]\n"
                                "      routes:\n        - to: 2001:db8::/64\n          via: 10.0.0.1\n";
    struct Case {
        const char* name;
        bool generateFails;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"Applied", false, {"start generate --debug", "end generate", "start apply", "end apply"}},
        {"GenerateFails", true, {"start generate --debug", "end generate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetplanSystemRoot root(peerFolder / (std::string("root-") + c.name));
        ASSERT_TRUE(root.Written());
        if (c.generateFails)
            std::ofstream(root.Folder() / "00-refused.yaml") << refused;
        StartBrain();
        karbis_test::ProcessLog()->Clear();
        // Menu, "Настройки", its list, past frequencies, network and device to "Сброс настроек",
        // its list, "Подтвердить".
        karbis_test::PeerProcess& peer =
            StartPeer({kEnter, kNext, kEnter, kNext, kNext, kNext, kEnter, kEnter, kHold});
        ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
        // Connection, menu, and the main screen again once the reset has returned.
        ASSERT_EQ(WaitForWholeRedraws(3, peerCount - 1).size(), 3u);
        ScreenDataModel model;
        model.SetDeviceId(kPlayerId);
        SettleMainMeterOnSilence(model);
        EXPECT_TRUE(WaitForPicture(Reference(model, State::Main)));
        std::vector<std::string> calls;
        std::istringstream lines(ReadAll(root.Calls()));
        for (std::string line; std::getline(lines, line);)
            calls.push_back(line);
        EXPECT_EQ(calls, c.calls);

        std::vector<std::wstring> ours;
        std::wstring netplanText;
        for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
            if (text.rfind(L"FrontPanelController: ", 0) == 0)
                ours.push_back(text);
            const std::wstring managerPrefix = L"NetplanManager. Check Netplan error: ";
            if (text.rfind(managerPrefix, 0) == 0)
                netplanText = text.substr(managerPrefix.size());
        }
        const std::filesystem::path ourFile = root.Folder() / "melvar-netplan.yaml";
        if (c.generateFails) {
            // netplan's own words reach the controller's one record; our file is gone again.
            EXPECT_NE(netplanText.find(L"IP family mismatch"), std::wstring::npos) << text::UTF16_UTF8(netplanText);
            ASSERT_EQ(ours.size(), 1u);
            EXPECT_NE(ours[0].find(netplanText), std::wstring::npos) << text::UTF16_UTF8(ours[0]);
            EXPECT_FALSE(std::filesystem::exists(ourFile));
        } else {
            EXPECT_TRUE(ours.empty()) << text::UTF16_UTF8(ours.front());
            EXPECT_EQ(ReadAll(ourFile), factory);
        }
        peers.clear();
        StopBrain();
    }
}

TEST_F(FrontPanelControllerTest, HardwareServiceDataShowsOnItsScreen) {
    // The API controller answers the start's event 29 with the frequencies and event 30 with the
    // device parameters, both read from the hardware stand-in.
    struct Case {
        const char* name;
        std::vector<std::string> walk;
        Enumeration state;
        bool deviceParametersChanged;
    };
    const Case cases[] = {
        // Menu, "Настройки", its list, the frequencies item.
        {"Frequencies", {kEnter, kNext, kEnter, kEnter, kHold}, State::FrequenciesSettings, false},
        // Menu, "Настройки", its list, past frequencies and network to the device item.
        {"DeviceName", {kEnter, kNext, kEnter, kNext, kNext, kEnter, kHold}, State::DeviceInfoSettings, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api_test_util::HardwareStandIn hardware(peerFolder / (std::string("hardware-") + c.name),
                                                R"({"frequency": {"FrequencyFM1": 101.7, "FrequencyFM2": 88.0},
                                                    "device_parameters": {"DeviceName": "Studio 2"}})");
        ASSERT_NE(hardware.Port(), 0u);
        hardwarePort = hardware.Port();
        StartBrain();
        karbis_test::PeerProcess& peer = StartPeer(c.walk);
        ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
        ScreenDataModel model;
        model.SetDeviceId(kPlayerId);
        model.SetFrequency1(101.7f);
        model.SetFrequency2(88.0f);
        if (c.deviceParametersChanged) {
            ASSERT_TRUE(WaitForPicture(Reference(model, c.state)));
            brain->FireAsyncEvent(std::make_shared<VexoPlayer::DeviceParametersChangedEvent>());
            model.SetDeviceName(L"Studio 2");
        }
        EXPECT_TRUE(WaitForPicture(Reference(model, c.state)));
        peers.clear();
        StopBrain();
    }
}

TEST_F(FrontPanelControllerTest, EventsAfterTheStopAreNotHandled) {
    StartBrain();
    karbis_test::PeerProcess& peer = StartPeer({kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ASSERT_FALSE(WaitForWholeRedraws(1).empty());
    brain->Stop();
    const uint64_t accepted = controller->GetAcceptedEventCount();
    controller->OnFrequencyUpdate(MelvarDbServiceCommon::QM100::HardwareFrequency{101.7f, 88.0f, {}, {}});
    controller->OnChannelLevelsUpdate(kPlayerId, Core::StereoLevels{0.5f, 0.5f});
    EXPECT_EQ(controller->GetAcceptedEventCount(), accepted);
    // The model was not touched: the frequencies stay at their defaults.
    EXPECT_FLOAT_EQ(controller->GetModel().GetFrequency1(), 87.5f);
    StopBrain();
}

TEST_F(FrontPanelControllerTest, TwentyStartsAndStopsWithAConnectedPanel) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        karbis_test::ProcessLog()->Clear();
        StartBrain();
        karbis_test::PeerProcess& peer = StartPeer({kEnter, kHold});
        ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
        ASSERT_FALSE(WaitForWholeRedraws(1, peerCount - 1).empty());
        StopBrain();
        EXPECT_TRUE(peer.WaitFor("CLOSED", 30000));
        peers.clear();
    }
}

// ---- channels, meters and PFL

TEST_F(FrontPanelControllerTest, ChannelListFollowsTheStoredRecords) {
    const auto studio = Card(L"Studio", DeviceRole::Program);
    const auto monitor = Card(L"Monitor", DeviceRole::Pfl);
    auto stream = std::make_shared<VexoPlayer::InternetDeviceParameters>();
    stream->UserName = L"Stream";
    const auto lineB = Retr(L"Line B");
    const auto lineA = Retr(L"Line A");
    const std::vector<std::wstring> atStart = {L"Line A", L"Line B", L"Studio"};
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::wstring> names;
        std::wstring selected;
        bool drawsNothing;
    };
    const Case cases[] = {
        {"AtStart", [] {}, atStart, L"Studio", true},
        {"KindOrRoleAlone",
         [&] {
             auto card = std::make_shared<VexoPlayer::SoundCardDeviceParameters>();
             card->Id = stream->Id;
             card->UserName = stream->UserName;
             Store(VexoPlayer::PlayerInternalParametersTypeId,
                   Internal({Changed<VexoPlayer::SoundCardDeviceParameters>(
                                 studio, [](auto& d) { d.Role = DeviceRole::Pfl; }),
                             monitor, card}));
         },
         atStart, L"Studio", true},
        {"ProgramRenamed",
         [&] {
             Store(VexoPlayer::PlayerInternalParametersTypeId,
                   Internal({Changed<VexoPlayer::SoundCardDeviceParameters>(studio, [](auto& d) { d.UserName = L"Air"; }),
                             monitor, stream}));
         },
         {L"Air", L"Line A", L"Line B"}, L"Air", false},
        {"GainOnly",
         [&] {
             Store(VexoPlayer::RetransmissionChannelsTypeId,
                   Channels({lineB, Changed<VexoPlayer::RetransmissionChannel>(lineA, [](auto& c) { c.OutputGain = -6.0; })}));
         },
         atStart, L"Studio", true},
        {"OtherDevicesRenamed",
         [&] {
             Store(VexoPlayer::PlayerInternalParametersTypeId,
                   Internal({studio,
                             Changed<VexoPlayer::SoundCardDeviceParameters>(monitor, [](auto& d) { d.UserName = L"Zed"; }),
                             Changed<VexoPlayer::InternetDeviceParameters>(stream, [](auto& d) { d.UserName = L"Alpha"; })}));
         },
         atStart, L"Studio", true},
        {"RetransmissionDeleted", [&] { Store(VexoPlayer::RetransmissionChannelsTypeId, nullptr); }, {L"Studio"},
         L"Studio", false},
        {"RetransmissionStoredAgain",
         [&] {
             Store(VexoPlayer::RetransmissionChannelsTypeId, nullptr);
             Store(VexoPlayer::RetransmissionChannelsTypeId, Channels({lineB, lineA}));
         },
         atStart, L"Studio", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records = {{VexoPlayer::PlayerInternalParametersTypeId, Internal({studio, monitor, stream})},
                   {VexoPlayer::RetransmissionChannelsTypeId, Channels({lineB, lineA})}};
        StartBrain(true, true);
        // A panel is connected: its whole screen is what the change is measured from.
        karbis_test::PeerProcess& peer = StartPeer({kHold});
        ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
        ASSERT_FALSE(WaitForWholeRedraws(1, peerCount - 1).empty());
        ASSERT_TRUE(WaitIdle());
        const uint64_t regions = controller->GetSentRegionCount();
        c.change();
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(Names(), c.names);
        EXPECT_EQ(Selected(), c.selected);
        if (c.drawsNothing) {
            EXPECT_EQ(controller->GetSentRegionCount(), regions);
        }
        if (std::string(c.name) == "GainOnly") {
            const auto entry = controller->GetModel().FindChannel(lineA->Id);
            ASSERT_NE(entry, controller->GetModel().GetChannels().end());
            EXPECT_FLOAT_EQ(entry->outputGain, -6.0f);
        }
        peers.clear();
        StopBrain();
    }
}

TEST_F(FrontPanelControllerTest, MetersMoveOnlyOnTheirScreenAndForTheirSource) {
    const auto studio = Card(L"Studio", DeviceRole::Program, -3.0);
    const auto lineA = Retr(L"Line A");
    records = {{VexoPlayer::PlayerInternalParametersTypeId, Internal({studio})},
               {VexoPlayer::RetransmissionChannelsTypeId, Channels({Retr(L"Line B"), lineA})}};
    StartBrain(true, true);
    // A new player id reaches the device screen; the program's readings keep coming under the
    // id read at the start.
    VexoPlayer::PlayerParameters renamed;
    renamed.PlayerId = L"QM-RENAMED";
    renamed.FrontPanelEmuPort = 0;
    Store(VexoPlayer::PlayerParametersTypeId, std::make_shared<VexoPlayer::PlayerParametersValue>(renamed));
    constexpr float kSame = 1e9f;  // the indicator keeps what it showed
    struct Step {
        const char* name;
        Enumeration state;
        const wchar_t* selected;
        std::wstring source;
        Core::StereoLevels levels;
        float mainLeft, mainRight, pflLeft, pflRight;
    };
    const Step steps[] = {
        {"ProgramOnMain", State::Main, L"Studio", kPlayerId, {0.5f, 0.25f}, -6.0206f, -12.0412f, kSame, kSame},
        {"ChannelOnMain", State::Main, L"Studio", lineA->Id, {1.0f, 1.0f}, kSame, kSame, kSame, kSame},
        {"NewPlayerIdOnMain", State::Main, L"Studio", L"QM-RENAMED", {1.0f, 1.0f}, kSame, kSame, kSame, kSame},
        {"ProgramOnPflForASoundCard", State::Pfl, L"Studio", kPlayerId, {1.0f, 1.0f}, kSame, kSame, -3.0f, -3.0f},
        {"ProgramOnPflForAChannel", State::Pfl, L"Line A", kPlayerId, {1.0f, 1.0f}, kSame, kSame, kSame, kSame},
        {"ChannelOnPflForItself", State::Pfl, L"Line A", lineA->Id, {1.0f, 1.0f}, kSame, kSame, 0.0f, 0.0f},
        {"ProgramInTheMenu", State::Menu, L"Line A", kPlayerId, {1.0f, 1.0f}, kSame, kSame, kSame, kSame},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(WaitIdle());
        controller->SetState(step.state);
        Select(step.selected);
        const auto main = controller->GetModel().GetMainIndicatorValues();
        const auto pfl = controller->GetModel().GetPflIndicatorValues();
        controller->OnChannelLevelsUpdate(step.source, step.levels);
        ASSERT_TRUE(WaitIdle());
        const auto Expect = [](float expected, float before, float now) {
            EXPECT_NEAR(now, expected == kSame ? before : expected, 0.01f);
        };
        Expect(step.mainLeft, main.first, controller->GetModel().GetMainIndicatorValues().first);
        Expect(step.mainRight, main.second, controller->GetModel().GetMainIndicatorValues().second);
        Expect(step.pflLeft, pfl.first, controller->GetModel().GetPflIndicatorValues().first);
        Expect(step.pflRight, pfl.second, controller->GetModel().GetPflIndicatorValues().second);
    }
    EXPECT_EQ(controller->GetModel().GetDeviceId(), L"QM-RENAMED");
    StopBrain();
}

TEST_F(FrontPanelControllerTest, PflIsShownOnlyWhereThePlayerSwitched) {
    const auto studio = Card(L"Studio", DeviceRole::Program);
    const auto lineA = Retr(L"Line A");
    const auto lineB = Retr(L"Line B");
    const std::map<std::wstring, std::wstring> names = {
        {studio->Id, L"Studio"}, {lineA->Id, L"Line A"}, {lineB->Id, L"Line B"}, {L"", L""}};
    enum class Draws { Any, Nothing, Something };
    struct Case {
        const char* name;
        bool testMode;
        bool pflDevice;
        bool channels;  // Line A and Line B
        bool program;   // the "Studio" sound card
        std::vector<std::wstring> sources;  // on the player's PFL mixer
        std::function<void()> act;
        std::vector<std::wstring> switches;
        bool pflOn;
        std::wstring selected;
        Draws draws;
    };
    FrontPanelController*& panel = controller;
    const Case cases[] = {
        {"OnWithAPflDevice", false, true, false, true, {L"Studio"}, [&] { EXPECT_TRUE(panel->SetPflState(true)); },
         {L"on Studio"}, true, L"Studio", Draws::Something},
        {"OnWithoutAPflDevice", false, false, false, true, {}, [&] { EXPECT_FALSE(panel->SetPflState(true)); },
         {L"on Studio"}, false, L"Studio", Draws::Nothing},
        {"OnWithoutAPlayer", true, false, false, true, {}, [&] { EXPECT_FALSE(panel->SetPflState(true)); }, {}, false,
         L"Studio", Draws::Nothing},
        {"OnWithNoChannel", false, true, false, false, {}, [&] { EXPECT_FALSE(panel->SetPflState(true)); }, {L"on "},
         false, L"", Draws::Nothing},
        {"StepWithPflOn", false, true, true, true, {L"Studio", L"Line A", L"Line B"},
         [&] {
             EXPECT_TRUE(panel->SetPflState(true));
             EXPECT_TRUE(panel->SelectNextChannel());
         },
         {L"on Studio", L"off Studio", L"on Line A"}, true, L"Line A", Draws::Any},
        {"StepRefusedOnTheNewSource", false, true, true, true, {L"Studio"},
         [&] {
             EXPECT_TRUE(panel->SetPflState(true));
             EXPECT_TRUE(panel->SelectNextChannel());
         },
         {L"on Studio", L"off Studio", L"on Line A"}, false, L"Line A", Draws::Any},
        {"StepWithPflOff", false, true, true, true, {L"Studio", L"Line A"},
         [&] { EXPECT_TRUE(panel->SelectNextChannel()); }, {}, false, L"Line A", Draws::Something},
        {"StepWithOneChannel", false, true, false, true, {L"Studio"},
         [&] {
             EXPECT_TRUE(panel->SetPflState(true));
             EXPECT_TRUE(panel->SelectNextChannel());
         },
         {L"on Studio", L"off Studio", L"on Studio"}, true, L"Studio", Draws::Any},
        {"SelectedChannelRemovedWhileOn", false, true, true, true, {L"Line A"},
         [&] {
             Select(L"Line A");
             EXPECT_TRUE(panel->SetPflState(true));
             Store(VexoPlayer::RetransmissionChannelsTypeId, Channels({lineB}));
             ASSERT_TRUE(WaitIdle());
         },
         {L"on Line A"}, false, L"Line B", Draws::Something},
        {"EnteringTheMenuSwitchesOff", false, true, false, true, {L"Studio"},
         [&] {
             EXPECT_TRUE(panel->SetPflState(true));
             panel->SetState(State::Menu);
             EXPECT_FALSE(panel->GetPflState());
             // With PFL off, entering the menu again asks nothing of the player.
             panel->SetState(State::Main);
             panel->SetState(State::Menu);
         },
         {L"on Studio", L"off Studio"}, false, L"Studio", Draws::Any},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceList devices;
        if (c.program)
            devices.push_back(studio);
        if (c.pflDevice)
            devices.push_back(Card(L"Monitor", DeviceRole::Pfl));
        records = {{VexoPlayer::PlayerInternalParametersTypeId, Internal(devices)},
                   {VexoPlayer::RetransmissionChannelsTypeId, Channels(c.channels ? ChannelList{lineB, lineA} : ChannelList{})}};
        pflSwitches.clear();
        renders = 0;
        StartBrain(true, c.testMode);
        if (!c.testMode) {
            ASSERT_TRUE(karbis_test::WaitUntil([&] { return renders.load() >= 1; }, kWait));
            for (const std::wstring& source : c.sources)
                for (const auto& [id, name] : names)
                    if (name == source) {
                        ASSERT_TRUE(player->AddPflSource(false, id, name, std::make_shared<render_test_util::ToneSource>(0.5f)));
                    }
        }
        ASSERT_TRUE(WaitIdle());
        controller->SetState(State::Pfl);
        const uint64_t regions = controller->GetSentRegionCount();
        c.act();
        ASSERT_TRUE(WaitIdle());
        std::vector<std::wstring> switches;
        for (const std::wstring& text : PflSwitches()) {
            const size_t space = text.find(L' ');
            const auto name = names.find(text.substr(space + 1));
            switches.push_back(text.substr(0, space + 1) + (name == names.end() ? L"?" : name->second));
        }
        EXPECT_EQ(switches, c.switches);
        EXPECT_EQ(controller->GetPflState(), c.pflOn);
        EXPECT_EQ(Selected(), c.selected);
        if (c.draws == Draws::Nothing) {
            EXPECT_EQ(controller->GetSentRegionCount(), regions);
        } else if (c.draws == Draws::Something) {
            EXPECT_GT(controller->GetSentRegionCount(), regions);
        }
        StopBrain();
    }
}

TEST_F(FrontPanelControllerTest, ProgramLevelsMoveBothBarsInOnlyTheirStrips) {
    StartBrain(true, true);
    karbis_test::PeerProcess& peer = StartPeer({kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    ASSERT_TRUE(WaitForPicture(Reference(model, State::Main)));
    const size_t whole = RegionsAtPeer(Transcript(0)).size();
    // Thirty readings, as the data sender's ten a second for three seconds, each paced by the
    // picture it makes; rising, so that each shows at once and both bars move.
    std::string previous = Picture();
    size_t moved = 0;
    for (int i = 0; i < 30; ++i) {
        const float left = 0.05f + 0.03f * float(i);
        const Core::StereoLevels levels{left, left / 2};
        controller->OnChannelLevelsUpdate(kPlayerId, levels);
        model.SetMainIndicatorValues(dsp::ValueToDb(levels.Left), dsp::ValueToDb(levels.Right));
        const std::string expected = Reference(model, State::Main);
        ASSERT_TRUE(WaitForPicture(expected)) << i;
        moved += expected != previous;
        previous = expected;
    }
    EXPECT_GE(moved, 20u);
    // Every region after the whole screen lies inside one of the two meters' rectangles, widened
    // to the screen's grid of 8 × 8 pixels that regions are cut on.
    VexoPlayer::Screen::FirstGenScreen screen;
    std::vector<Region> meters;
    for (const auto& widget : VexoPlayer::ViewModel::Main(screen).GetWidgetRects())
        if (widget.name == "leftMeter" || widget.name == "rightMeter") {
            const int x = int(widget.rect.x) / 8 * 8, y = int(widget.rect.y) / 8 * 8;
            const int right = (int(widget.rect.x + widget.rect.width) + 7) / 8 * 8;
            const int bottom = (int(widget.rect.y + widget.rect.height) + 7) / 8 * 8;
            meters.push_back({x, y, right - x, bottom - y});
        }
    ASSERT_EQ(meters.size(), 2u);
    const std::vector<Region> regions = RegionsAtPeer(Transcript(0));
    ASSERT_GT(regions.size(), whole);
    for (size_t i = whole; i < regions.size(); ++i) {
        const Region& r = regions[i];
        const bool inMeter = std::any_of(meters.begin(), meters.end(), [&](const Region& m) {
            return r.x >= m.x && r.y >= m.y && r.x + r.w <= m.x + m.w && r.y + r.h <= m.y + m.h;
        });
        EXPECT_TRUE(inMeter) << i << ": " << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    StopBrain();
}

}  // namespace frontpanel_controller_test
