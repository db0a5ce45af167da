// The service executable with the front panel: seeded storage (a player id, port 0, no network
// monitoring), the panel's port read from the service's output, and the stand-in panel walking
// through every screen. Each picture the stand-in rebuilt is compared with the same walk drawn
// in this process, and kept as a PNG beside the service while the test runs (copied to
// KARBIS_PANEL_WALK_DIR when that is set, for people to look at).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontpanel_test_util.h"
#include "panel/ScreenDataModel.h"
#include "peer_process.h"
#include "screen_state_test_context.h"
#include "service_folder.h"
#include "wait_until.h"

namespace frontpanel_process_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using service_folder::ReadRunnerFile;
using service_folder::ServiceFolder;
using VexoPlayer::Direction;
namespace State = VexoPlayer::Screen::State;

void WriteRecord(const stdfs::path& storage, const std::string& type, const std::string& value) {
    std::ofstream(storage / (type + "-" + type + ".json"))
        << R"({"type":")" << type << R"(","key":")" << type << R"(","value":)" << value << "}";
}

uint16_t PortFrom(const std::string& output) {
    const std::string prefix = "FrontPanelManager: listening on 127.0.0.1:";
    const size_t at = output.find(prefix);
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(output.substr(at + prefix.size())));
}

struct Step {
    const char* name;
    Direction direction;
};

// Through every screen and back to the main screen.
const Step kWalk[] = {
    {"menu", Direction::Enter},         {"pfl", Direction::Enter},
    // Without a player the switch on is refused: the PFL screen stays as it was.
    {"pfl-on-refused", Direction::Enter}, {"back-to-menu", Direction::Back},
    {"settings-item", Direction::Next},
    {"settings", Direction::Enter},     {"frequencies", Direction::Enter},
    {"settings-again", Direction::Back}, {"network-item", Direction::Next},
    {"network", Direction::Enter},      {"settings-3", Direction::Back},
    {"device-item", Direction::Next},   {"device", Direction::Enter},
    {"settings-4", Direction::Back},    {"up", Direction::Back},
    {"main", Direction::Back},
};

TEST(FrontPanelProcess, StandInWalksEveryScreenOfTheRunningService) {
    ServiceFolder folder;
    const stdfs::path exe = KARBIS_PROCESSOR_EXE;
    stdfs::copy(exe.parent_path() / "resources", folder.Path() / "resources", stdfs::copy_options::recursive);
    const stdfs::path storage = folder.Path() / "storage";
    stdfs::create_directories(storage);
    WriteRecord(storage, "PlayerParameters", R"({"PlayerId":"QM-E2E","FrontPanelEmuPort":0})");
    WriteRecord(storage, "PlayerCustomParameters", "{}");
    // The network screen then shows no interface of this machine.
    WriteRecord(storage, "BaseBrainConfig", R"({"NetworkMonitorEnabled":false})");

    const pid_t service = folder.Start({"-v", "-t"});
    ASSERT_TRUE(folder.WaitForOutput("FrontPanelManager: listening on 127.0.0.1:", 60s)) << folder.Output();
    const uint16_t port = PortFrom(folder.Output());
    ASSERT_NE(port, 0);

    // The same walk in this process, from what the service was given.
    VexoPlayer::DataModel::ScreenDataModel model;
    model.SetDeviceId(L"QM-E2E");
    // The program sound card of the default player records is the one channel; in test mode
    // there is no player, which refuses every PFL switch.
    model.AddChannel({L"default-card", L"Dev 1", 0.0f, true});
    screen_state_test_context::PanelWalk walk(model);
    walk.context.pflAccepted = false;
    std::set<int> visited{walk.context.state};

    const stdfs::path pictures = folder.Path() / "walk";
    stdfs::create_directories(pictures);
    const char* keep = std::getenv("KARBIS_PANEL_WALK_DIR");
    const std::string script = pictures.string() + "/steps.json";
    for (size_t i = 0; i < std::size(kWalk); ++i) {
        const Step& step = kWalk[i];
        SCOPED_TRACE(step.name);
        walk.Press(step.direction);
        visited.insert(walk.context.state);
        const std::string expected = frontpanel_test::ScreenRows(walk.manager.GetScreen());
        // A new panel each step gets the whole current screen, then sends the step's button.
        std::ofstream(script, std::ios::trunc) << R"([{"do": "send", "type": 2, "payload": [7, )"
                                               << static_cast<int>(step.direction)
                                               << R"(, 1]}, {"do": "hold", "timeout_ms": 60000}])";
        stdfs::remove(pictures / "screen.txt");
        stdfs::remove(pictures / "screen.png");
        karbis_test::PeerProcess panel("tools/frontpanel_peer/frontpanel_peer.py",
                                       {"--port", std::to_string(port), "--script", script, "--png-dir",
                                        pictures.string()});
        ASSERT_TRUE(panel.WaitFor("CONNECTED", 30000));
        EXPECT_TRUE(karbis_test::WaitUntil([&] { return ReadRunnerFile(pictures / "screen.txt") == expected; }, 30s))
            << ReadRunnerFile(pictures / "screen.txt") << "\nwanted\n" << expected;
        // The picture follows its text.
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return stdfs::exists(pictures / "screen.png"); }, 30s));
        const std::string name = (i < 9 ? "walk-0" : "walk-") + std::to_string(i + 1) + "-" + step.name + ".png";
        stdfs::copy_file(pictures / "screen.png", pictures / name, stdfs::copy_options::overwrite_existing);
        if (keep != nullptr)
            stdfs::copy_file(pictures / name, stdfs::path(keep) / name, stdfs::copy_options::overwrite_existing);
    }
    EXPECT_EQ(visited, (std::set<int>{State::Main, State::Menu, State::Pfl, State::FrequenciesSettings,
                                      State::NetworkSettings, State::DeviceInfoSettings}));

    ::kill(service, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(service, 60s), 0) << folder.Output();
}

}  // namespace frontpanel_process_test
