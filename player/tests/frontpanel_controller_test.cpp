// The front-panel controller in a real player brain with its storage on a temporary folder,
// against the stand-in panel over loopback: start and stop, what a connection gets, the button
// path, the data it shows, and that nothing is queued while its queue does not run. Pictures are
// compared with the same screens drawn here from a model holding what the controller was told.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "FrontPanelController.h"
#include "FrontPanelControllerEvents.h"
#include "NetworkState.h"
#include "PlayerEvents.h"
#include "PlayerStorage.h"
#include "QM100/QM100Records.h"
#include "RecordingDebugLog.h"
#include "ScreenDataModel.h"
#include "ScreenManager.h"
#include "VexoPlayerBrain.h"
#include "api_test_util.h"
#include "brain_test_util.h"
#include "frontpanel_test_util.h"
#include "panel_screen_test_util.h"
#include "peer_process.h"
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

uint16_t ListeningPort() {
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
        const std::wstring prefix = L"FrontPanelManager: listening on 127.0.0.1:";
        if (text.rfind(prefix, 0) == 0)
            return static_cast<uint16_t>(std::stoul(text.substr(prefix.size())));
    }
    return 0;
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
        brain->AddEventHandler(VexoPlayer::EventIds::FrequencyChanged, [this](const Sync::Event&) { ++frequencyAsks; });
        controller = brain->FindController<FrontPanelController>(13);
        ASSERT_NE(controller, nullptr);
        ASSERT_TRUE(brain->Start().IsOk());
        brain->DoVoidFuncSync([] {});  // the start event has been handled
        if (withCustom) {
            port = ListeningPort();
            ASSERT_NE(port, 0);
        }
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
    bool WaitForPicture(const std::string& expected) {
        return karbis_test::WaitUntil([&] { return Picture() == expected; }, kWait);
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

TEST_F(FrontPanelControllerTest, ButtonsRedrawWholeOnAStateChangeOnlyChangesOtherwise) {
    StartBrain();
    // main → menu (whole) → main (whole) → Next on main (nothing) → menu (whole) → Next in the
    // menu (changed regions only).
    karbis_test::PeerProcess& peer = StartPeer({kEnter, kBack, kNext, kEnter, kNext, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    const std::vector<size_t> starts = WaitForWholeRedraws(4);
    ASSERT_EQ(starts.size(), 4u);
    // The same screens drawn whole send the same regions.
    const size_t mainWhole = starts[1] - starts[0];
    const size_t menuWhole = starts[2] - starts[1];
    // The whole menu, then the regions Next changed: those the menu's view model draws for it,
    // with no clearing of the screen.
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    screen_state_test_context::PanelWalk walk(model);
    walk.Press(VexoPlayer::Direction::Enter);
    std::vector<Region> expected;
    for (const auto& request : walk.Press(VexoPlayer::Direction::Next))
        expected.push_back({request->rect.x, request->rect.y, request->rect.width, request->rect.height});
    ASSERT_FALSE(expected.empty());
    std::vector<Region> regions;
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            regions = RegionsAtPeer(Transcript(0));
            return regions.size() >= starts[3] + menuWhole + expected.size();
        },
        kWait));
    EXPECT_EQ(starts[3] - starts[2], mainWhole) << "Next on the main screen sent frames";
    const std::vector<Region> next(regions.begin() + static_cast<std::ptrdiff_t>(starts[3] + menuWhole),
                                   regions.end());
    ASSERT_EQ(next.size(), expected.size());
    for (size_t i = 0; i < next.size(); ++i) {
        EXPECT_FALSE(next[i].Whole());
        EXPECT_TRUE(next[i] == expected[i]) << i;
    }
    StopBrain();
}

TEST_F(FrontPanelControllerTest, EnteringTheMenuWithPflOnSwitchesItOffInTheModelAndThePlayer) {
    // Not started: the test is the only thread using the controller.
    folder = std::make_unique<karbis_test::BrainTestFolder>();
    VexoPlayer::BrainInfo info;
    static_cast<Core::BaseBrainInfo&>(info) = folder->Info();
    info.ProcessorMode = true;
    brain = std::make_unique<VexoPlayer::Brain>(info);
    ASSERT_TRUE(brain->Init().IsOk());
    controller = brain->FindController<FrontPanelController>(13);
    ASSERT_NE(controller, nullptr);
    controller->SetPflState(true);
    ASSERT_TRUE(controller->GetPflState());
    karbis_test::ProcessLog()->Clear();
    controller->SetState(State::Menu);
    EXPECT_EQ(controller->GetState(), State::Menu);
    EXPECT_FALSE(controller->GetPflState());
    // Not started: the player has no render and refuses the switch off, which it records.
    EXPECT_EQ(frontpanel_test::CountRecords(L"PlayerController::SetPflOn: : no render"), 1u);
    // With PFL off, entering the menu does not call the player.
    controller->SetState(State::Main);
    controller->SetState(State::Menu);
    EXPECT_EQ(frontpanel_test::CountRecords(L"PlayerController::SetPflOn"), 1u);
    brain->Deinit();
    brain.reset();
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

TEST_F(FrontPanelControllerTest, HardwareServiceFrequenciesShowOnTheFrequenciesScreen) {
    api_test_util::HardwareStandIn hardware(peerFolder / "hardware",
                                            R"({"frequency": {"FrequencyFM1": 101.7, "FrequencyFM2": 88.0},
                                                "device_parameters": {"DeviceName": "Studio"}})");
    ASSERT_NE(hardware.Port(), 0u);
    hardwarePort = hardware.Port();
    StartBrain();
    // To the frequencies screen: menu, "Настройки", its list, the frequencies item.
    karbis_test::PeerProcess& peer = StartPeer({kEnter, kNext, kEnter, kEnter, kHold});
    ASSERT_TRUE(peer.WaitFor("CONNECTED", 30000));
    ScreenDataModel model;
    model.SetDeviceId(kPlayerId);
    model.SetFrequency1(101.7f);
    model.SetFrequency2(88.0f);
    // The API controller answers the start's event 29 from the stand-in.
    EXPECT_TRUE(WaitForPicture(Reference(model, State::FrequenciesSettings)));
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

TEST_F(FrontPanelControllerTest, ResetWithNothingToResetThroughFailsAndLogsNothing) {
    StartBrain(true, true);
    karbis_test::ProcessLog()->Clear();
    // Called as the menu's action would, from the controller's own work; the queue is idle.
    EXPECT_FALSE(controller->ResetSettings());
    EXPECT_EQ(frontpanel_test::CountRecords(L"FrontPanelController: "), 0u);
    StopBrain();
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

}  // namespace frontpanel_controller_test
