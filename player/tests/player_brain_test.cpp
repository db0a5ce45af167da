// The player's brain in this process: which controllers exist for test mode and network
// monitoring, how they are found, in which order their handlers run and they are destroyed,
// what the stop does on which thread, and a storage that cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "NetworkState.h"
#include "PlayerController.h"
#include "RecordingDebugLog.h"
#include "RetransmissionController.h"
#include "api/ApiController.h"
#include "base/ControllerId.h"
#include "base/PlayerEvents.h"
#include "base/VexoPlayerController.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "mpxrds/MpxRdsController.h"
#include "network/NetController.h"
#include "notify/WebSocketController.h"
#include "panel/FrontPanelController.h"
#include "rest/RestController.h"

namespace player_brain_test {

using VexoPlayer::ControllerId;

enum class Monitoring { On, Off, Unreadable };

VexoPlayer::BrainInfo PlayerInfo(const karbis_test::BrainTestFolder& folder, bool testMode,
                                 Monitoring monitoring = Monitoring::Off) {
    VexoPlayer::BrainInfo info;
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = testMode;
    info.ProcessorMode = true;
    info.AdminHashIterations = 1000;
    info.DefaultConfig.NetworkMonitorEnabled = monitoring != Monitoring::Off;
    if (monitoring == Monitoring::Unreadable) {
        // Something else under the brain configuration's key, written after the brain stored
        // its configuration.
        info.DefaultValues.push_back({Core::BaseBrainConfigTypeId, std::make_shared<Core::NetworkStateValue>()});
    }
    return info;
}

std::vector<unsigned int> ControllerIds(const Core::BaseBrain& brain) {
    std::vector<unsigned int> ids;
    for (unsigned int id = 0; id <= 20; ++id)
        if (brain.GetController(id) != nullptr)
            ids.push_back(id);
    return ids;
}

// The texts of the records whose text begins with one of the prefixes, in order.
std::vector<std::wstring> RecordsStartingWith(const std::vector<std::wstring>& prefixes) {
    std::vector<std::wstring> found;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        for (const std::wstring& prefix : prefixes)
            if (text.rfind(prefix, 0) == 0) {
                found.push_back(text);
                break;
            }
    return found;
}

const std::vector<std::wstring> kControllerStreams = {L"RestController::",  L"PlayerController::",
                                                      L"RetransmissionController::", L"WebSocketController::",
                                                      L"MpxRdsController::", L"FrontPanelController: "};

TEST(PlayerBrain, ControllerTableFollowsTestModeAndNetworkMonitoring) {
    struct Case {
        bool testMode;
        Monitoring monitoring;
        std::vector<unsigned int> ids;
    };
    const Case cases[] = {
        {false, Monitoring::On, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {false, Monitoring::Off, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {false, Monitoring::Unreadable, {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {true, Monitoring::On, {1, 2, 4, 5, 8, 9, 10, 11, 12, 13, 14}},
        {true, Monitoring::Off, {1, 2, 4, 5, 8, 9, 10, 11, 12, 13}},
        {true, Monitoring::Unreadable, {1, 2, 4, 5, 8, 9, 10, 11, 12, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "test mode " << c.testMode << ", monitoring " << static_cast<int>(c.monitoring));
        karbis_test::BrainTestFolder folder;
        VexoPlayer::Brain brain(PlayerInfo(folder, c.testMode, c.monitoring));
        ASSERT_TRUE(brain.Init().IsOk());
        EXPECT_EQ(ControllerIds(brain), c.ids);
        EXPECT_EQ(brain.GetNetworkController() != nullptr, c.monitoring == Monitoring::On);
        brain.Deinit();
        EXPECT_TRUE(ControllerIds(brain).empty());
    }
}

TEST(PlayerBrain, FindControllerAnswersOnlyForTheIdAndItsClass) {
    karbis_test::BrainTestFolder folder;
    VexoPlayer::Brain brain(PlayerInfo(folder, false, Monitoring::On));
    ASSERT_TRUE(brain.Init().IsOk());
    EXPECT_EQ(brain.FindController<Core::BaseController>(3), nullptr);
    auto* api = brain.FindController<VexoPlayer::ApiController>(1);
    ASSERT_NE(api, nullptr);
    // The REST controller, made after it, holds the same API.
    EXPECT_EQ(brain.GetVexoServerApi(), static_cast<IVexoServerApi*>(api));
    EXPECT_EQ(brain.FindController<VexoPlayer::RestController>(2)->GetApi(), brain.GetVexoServerApi());
    EXPECT_NE(brain.FindController<VexoPlayer::PlayerController>(6), nullptr);
    EXPECT_NE(brain.FindController<VexoPlayer::RetransmissionController>(7), nullptr);
    EXPECT_NE(brain.FindController<VexoPlayer::RestController>(2), nullptr);
    EXPECT_NE(brain.FindController<VexoPlayer::WebSocketController>(10), nullptr);
    EXPECT_NE(brain.FindController<VexoPlayer::MpxRdsController>(12), nullptr);
    EXPECT_NE(brain.FindController<VexoPlayer::FrontPanelController>(13), nullptr);
    EXPECT_NE(brain.FindController<Core::NetController>(14), nullptr);
    // The wrong class for the id.
    EXPECT_EQ(brain.FindController<VexoPlayer::WebSocketController>(6), nullptr);
    EXPECT_EQ(brain.FindController<VexoPlayer::PlayerController>(12), nullptr);
    brain.Deinit();

    karbis_test::BrainTestFolder testModeFolder;
    VexoPlayer::Brain testModeBrain(PlayerInfo(testModeFolder, true));
    ASSERT_TRUE(testModeBrain.Init().IsOk());
    EXPECT_EQ(testModeBrain.FindController<VexoPlayer::PlayerController>(6), nullptr);
    EXPECT_EQ(testModeBrain.FindController<Core::BaseController>(7), nullptr);
    testModeBrain.Deinit();
}

// Stops the brain and records where event 1 and the stopping event 110003 ran.
struct StopTrace {
    std::vector<std::wstring> order;
    std::thread::id aboutToStopThread;
    std::thread::id stoppingThread;
};

TEST(PlayerBrain, StopRunsEventOneOnTheBrainThreadBeforeTheQueueEndsAndDeinitDestroysInAscendingIds) {
    karbis_test::BrainTestFolder folder;
    VexoPlayer::Brain brain(PlayerInfo(folder, false));
    ASSERT_TRUE(brain.Init().IsOk());
    StopTrace trace;
    // Registered after the controllers: these run last among the handlers of their ids.
    brain.AddEventHandler(VexoPlayer::EventIds::AboutToStop, [&](const Sync::Event&) {
        trace.aboutToStopThread = std::this_thread::get_id();
        trace.order.push_back(L"1");
    });
    brain.AddEventHandler(Sync::EventIds::ServiceStopping, [&](const Sync::Event&) {
        trace.stoppingThread = std::this_thread::get_id();
        trace.order.push_back(L"110003");
    });
    ASSERT_TRUE(brain.Start().IsOk());
    // The start event (110002) is queued before this call, so it has been handled after it.
    brain.DoVoidFuncSync([] {});
    karbis_test::ProcessLog()->Clear();
    brain.Stop();
    brain.Stop();  // a second stop does nothing
    EXPECT_EQ(trace.order, (std::vector<std::wstring>{L"1", L"110003"}));
    EXPECT_NE(trace.aboutToStopThread, std::this_thread::get_id());
    EXPECT_EQ(trace.stoppingThread, std::this_thread::get_id());
    // The handlers of event 1 in the order their controllers were made (player before front
    // panel), and the MPX/RDS controller's clean-up on the stopping event.
    // The player's render (from the default records of the start-up) is built on the player
    // controller's own queue at its own time: its build, the outputs it feeds, its event 12 and
    // its release are in the records only when the build came first; so are the schedule
    // playback's records of the empty schedule ("Gap") of a pass on that queue, and of a pass
    // that event 1 caught waiting for the brain ("Preload").
    std::vector<std::wstring> stopping = RecordsStartingWith(kControllerStreams);
    std::erase_if(stopping, [](const std::wstring& text) {
        for (const wchar_t* prefix : {L"PlayerController::Rebuild: ", L"PlayerController::Build: ",
                                      L"PlayerController::OnAboutToStop: render released",
                                      L"WebSocketController::SendBinaryData: ", L"MpxRdsController::OnRenderRestarted: ",
                                      L"PlayerController::Gap: ",
                                      L"PlayerController::Preload: the brain did not answer"})
            if (text.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
    EXPECT_EQ(stopping, (std::vector<std::wstring>{L"PlayerController::OnEvent: 1", L"FrontPanelController: Denitialized",
                                                   L"MpxRdsController::_Cleanup: "}));

    karbis_test::ProcessLog()->Clear();
    brain.Deinit();
    EXPECT_EQ(RecordsStartingWith(kControllerStreams),
              (std::vector<std::wstring>{L"RestController::~RestController: ", L"PlayerController::~PlayerController: ",
                                         L"RetransmissionController::~RetransmissionController: ",
                                         L"WebSocketController::~WebSocketController: ",
                                         L"MpxRdsController::~MpxRdsController: ",
                                         L"FrontPanelController: Destroyed"}));
}

// Names itself in a list when the storage lets go of the callback that holds it, which the
// storage does when the subscription is released.
struct ReleaseProbe {
    std::vector<std::wstring>* released;
    std::wstring name;
    ~ReleaseProbe() { released->push_back(name); }
};

// A controller of the test's own under the unused id 3, with subscriptions to count changes.
class CountingController : public VexoPlayer::Controller {
public:
    explicit CountingController(Core::BaseBrain& brain)
        : Controller(brain, static_cast<ControllerId>(3)) {}
    void Subscribe(const std::wstring& key, std::vector<std::wstring>& seen, std::vector<std::wstring>& released) {
        auto probe = std::make_shared<ReleaseProbe>(&released, key);
        StoreKvsSubscription(_brain.GetKeyStorage()->SubscribeValueChangedByKey(
            key, [&seen, key, probe](const std::vector<Storage::NotifyStruct>&) { seen.push_back(key); }));
    }
};

void ChangeValue(Core::BaseBrain& brain, const std::wstring& key) {
    brain.GetKeyStorage()->SetAnyTypeValue(key, std::make_shared<Core::NetworkStateValue>(), nullptr);
}

TEST(PlayerController, StoppingReleasesTheStoredSubscriptionsOldestFirstOnce) {
    karbis_test::BrainTestFolder folder;
    VexoPlayer::Brain brain(PlayerInfo(folder, true));
    ASSERT_TRUE(brain.Init().IsOk());
    auto* counting = static_cast<CountingController*>(brain.AddController(std::make_unique<CountingController>(brain)));
    ASSERT_NE(counting, nullptr);
    std::vector<std::wstring> seen;
    std::vector<std::wstring> released;
    counting->Subscribe(L"First", seen, released);
    counting->Subscribe(L"Second", seen, released);
    ChangeValue(brain, L"First");
    ChangeValue(brain, L"Second");
    ASSERT_EQ(seen, (std::vector<std::wstring>{L"First", L"Second"}));
    ASSERT_TRUE(released.empty());

    ASSERT_TRUE(brain.Start().IsOk());
    brain.Stop();
    EXPECT_EQ(released, (std::vector<std::wstring>{L"First", L"Second"}));
    ChangeValue(brain, L"First");
    ChangeValue(brain, L"Second");
    EXPECT_EQ(seen.size(), 2u) << "a subscription outlived the stop";

    // The list was emptied: a later release concerns only what was stored since.
    counting->Subscribe(L"Third", seen, released);
    counting->UnsubscribeAllKvs();
    counting->UnsubscribeAllKvs();
    EXPECT_EQ(released, (std::vector<std::wstring>{L"First", L"Second", L"Third"}));
    ChangeValue(brain, L"Third");
    EXPECT_EQ(seen.size(), 2u);
    brain.Deinit();
}

TEST(PlayerBrain, UnreadableStorageFailsInitWithoutRecordsOrControllers) {
    karbis_test::BrainTestFolder folder;
    std::filesystem::create_directories(folder.StoragePath());
    std::ofstream(folder.StoragePath() / "Anything-broken.json") << "{\"type\":";
    karbis_test::ProcessLog()->Clear();
    {
        VexoPlayer::Brain brain(PlayerInfo(folder, false, Monitoring::On));
        const ErrInfo err = brain.Init();
        ASSERT_FALSE(err.IsOk());
        EXPECT_NE(err.GetErrorText().find(L"CANNOT READ STORAGE - JSON FILE(S) CORRUPTED"), std::wstring::npos);
        EXPECT_TRUE(ControllerIds(brain).empty());
        EXPECT_EQ(brain.GetNetworkController(), nullptr);
    }
    EXPECT_TRUE(RecordsStartingWith(kControllerStreams).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.StoragePath() / "BaseBrainConfig-BaseBrainConfig.json"));
}

TEST(PlayerBrain, FiftyStartsAndStopsInOneProcess) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        karbis_test::BrainTestFolder folder;
        const bool testMode = round % 2 == 1;
        VexoPlayer::Brain brain(PlayerInfo(folder, testMode));
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        brain.DoVoidFuncSync([] {});
        karbis_test::ProcessLog()->Clear();
        brain.Stop();
        brain.Deinit();
        const auto records = RecordsStartingWith({L"PlayerController::OnEvent: 1", L"FrontPanelController: Destroyed"});
        EXPECT_EQ(records.size(), testMode ? 1u : 2u);
        EXPECT_EQ(records.back(), L"FrontPanelController: Destroyed");
    }
}

}  // namespace player_brain_test
