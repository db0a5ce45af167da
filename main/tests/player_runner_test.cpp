// The service executable as the player: the service options and what they change, the device
// list, the stop signals, the audio-system configuration beside the executable, and network
// monitoring in a network namespace of the service's own.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_folder.h"

namespace player_runner_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using service_folder::ReadRunnerFile;
using service_folder::RunnerRecordTexts;
using service_folder::ServiceFolder;

size_t CountPrefixed(const std::vector<std::string>& texts, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

ptrdiff_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
    const auto at = std::find(texts.begin(), texts.end(), text);
    return at == texts.end() ? -1 : at - texts.begin();
}

// Starts the service, waits until it works, stops it with the signal; its output.
std::string RunUntilWorkingThenSignal(const ServiceFolder& folder, const std::vector<std::string>& args,
                                      int signal = SIGTERM, const std::vector<std::string>& launcher = {}) {
    const pid_t pid = folder.Start(args, launcher);
    const bool working = folder.WaitForOutput("Working karbis-processor", 120s);
    ::kill(pid, signal);
    const auto code = ServiceFolder::Wait(pid, 120s);
    EXPECT_TRUE(working) << folder.Output();
    EXPECT_EQ(code, 0) << folder.Output();
    return folder.Output();
}

TEST(PlayerRunner, ServiceOptionsNameTheStartAndTakeEffect) {
    const std::string test = "; Test mode (no audio play)";
    const std::string i2s = "; With I2S";
    struct Case {
        std::vector<std::string> args;
        std::string starting;
    };
    const Case cases[] = {
        {{}, ""},
        {{"-t"}, test},
        {{"-testmode"}, test},
        {{"--testmode"}, test},
        {{"-i2s"}, i2s},
        {{"-t", "-i2s"}, test + i2s},
        {{"-i2s", "-testmode"}, test + i2s},
        {{"-t", "-t"}, test},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ServiceFolder folder;
        std::vector<std::string> args{"-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = RunUntilWorkingThenSignal(folder, args);
        const std::vector<std::string> texts = RunnerRecordTexts(out);
        EXPECT_EQ(CountPrefixed(texts, "Starting karbis-processor"), 1u) << out;
        const ptrdiff_t starting = IndexOf(texts, "Starting karbis-processor" + c.starting);
        ASSERT_GE(starting, 0) << out;
        // The device list is the next record, one record of several lines.
        ASSERT_LT(starting + 1, static_cast<ptrdiff_t>(texts.size()));
        EXPECT_EQ(texts[starting + 1], "Available audio devices:");
        EXPECT_NE(out.find("---- Playback audio devices: Count="), std::string::npos);
        EXPECT_NE(out.find("---- Capture audio devices: Count="), std::string::npos);
        // Test mode: no player or retransmission controller. I2S: the routing devices of the
        // built-in router on both sides.
        const bool testMode = !c.starting.empty() && c.starting.rfind(test, 0) == 0;
        EXPECT_EQ(CountPrefixed(texts, "PlayerController::PlayerController"), testMode ? 0u : 1u);
        EXPECT_EQ(CountPrefixed(texts, "RetransmissionController::RetransmissionController"), testMode ? 0u : 1u);
        EXPECT_EQ(CountPrefixed(texts, "FrontPanelController: Created"), 1u);
        const bool withI2s = c.starting.find(i2s) != std::string::npos;
        EXPECT_EQ(out.find("\nRouter : I2s:bypass") != std::string::npos, withI2s);
    }
}

TEST(PlayerRunner, InvalidArgumentIsPrintedAndNothingStarts) {
    const std::vector<std::vector<std::string>> cases = {{"-T"}, {"-tx"}, {"-t", "-tx"}, {"-I2S"}, {"--TESTMODE"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ServiceFolder folder;
        std::vector<std::string> all{"-v"};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = folder.Start(all);
        EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 1);
        const std::string out = folder.Output();
        EXPECT_NE(out.find("Invalid argument: " + args.back() + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Starting karbis-processor"), std::string::npos) << out;
        EXPECT_EQ(out.find("Available audio devices"), std::string::npos) << out;
        EXPECT_FALSE(stdfs::exists(folder.Path() / "storage"));
    }
}

TEST(PlayerRunner, StopSignalIsNamedThenThePlayerStopsInOrder) {
    const std::pair<int, std::string> cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    for (const auto& [signal, name] : cases) {
        SCOPED_TRACE(name);
        ServiceFolder folder;
        const std::vector<std::string> texts = RunnerRecordTexts(RunUntilWorkingThenSignal(folder, {"-v"}, signal));
        const ptrdiff_t received = IndexOf(texts, "Signal received: " + name);
        const ptrdiff_t stopping = IndexOf(texts, "Stopping karbis-processor");
        const ptrdiff_t aboutToStop = IndexOf(texts, "PlayerController::OnEvent: 1");
        const ptrdiff_t destroyed = IndexOf(texts, "FrontPanelController: Destroyed");
        const ptrdiff_t stopped = IndexOf(texts, "Stopped karbis-processor");
        ASSERT_GE(received, 0);
        EXPECT_EQ(stopping, received + 1);
        EXPECT_GT(aboutToStop, stopping);
        EXPECT_GT(destroyed, aboutToStop);
        EXPECT_GT(stopped, destroyed);
        EXPECT_EQ(CountPrefixed(texts, "Signal received: "), 1u);
    }
}

// A router over ALSA's null PCM; `target` empty makes the reader reject it.
std::string RouterConfig(const std::string& target) {
    return R"({"Routers": [{"DeviceType": "Playback", "TargetDeviceName": ")" + target +
           R"(", "RoutingDeviceName": "Out", "NumChannels": 2, "SampleRate": 48000, "PeriodSizeSamples": 480,
               "BufferSizeSamples": 1920, "PlaybackRoutingDevicesInfo": {}}]})";
}

TEST(PlayerRunner, AudioSystemConfigurationBesideTheExecutableNeverStopsStartUp) {
    struct Case {
        const char* name;
        std::string file;     // empty: no file
        std::string expected; // in the output; "@" stands for the file's path
        std::string absent;
    };
    const Case cases[] = {
        {"missing", "", "Emulation : Null", "Can not"},
        {"unparsable", R"({"Routers": [)", "Can not parse file: @", "\nRouter : Out:bypass"},
        {"router rejected", RouterConfig(""), "TargetDeviceName is empty", "\nRouter : Out:bypass"},
        {"router over the null PCM", RouterConfig("null"), "\nRouter : Out:bypass", "Can not"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFolder folder;
        const std::string path = folder.Exe().string() + ".ausys_config.json";
        if (!c.file.empty())
            std::ofstream(path) << c.file;
        std::string expected = c.expected;
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, path);
        const std::string out = RunUntilWorkingThenSignal(folder, {"-v", "-t"});
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
        EXPECT_NE(out.find("Stopped karbis-processor"), std::string::npos);
    }
}

bool UnshareAllowed() {
    return std::system("unshare -rn true >/dev/null 2>&1") == 0;
}

TEST(PlayerRunner, NetworkMonitoringRecordsTheInterfacesOfItsOwnNamespace) {
    if (!UnshareAllowed())
        GTEST_SKIP() << "unshare -rn is not permitted here";
    ServiceFolder folder;
    const stdfs::path state = folder.Path() / "storage" / "NetworkState-NetworkState.json";
    const pid_t pid = folder.Start({"-v", "-t"}, {"/usr/bin/unshare", "-rn"});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string stored;
    while (std::chrono::steady_clock::now() < deadline) {
        stored = ReadRunnerFile(state);
        if (stored.find("\"Name\":\"lo\"") != std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(pid, 120s), 0) << folder.Output();
    // A new network namespace holds the loopback interface alone.
    EXPECT_NE(stored.find("\"Name\":\"lo\""), std::string::npos) << stored;
    size_t names = 0;
    for (size_t at = stored.find("\"Name\":"); at != std::string::npos; at = stored.find("\"Name\":", at + 1))
        ++names;
    EXPECT_EQ(names, 1u) << stored;
}

TEST(PlayerRunner, NetworkMonitoringOffMakesNoNetworkController) {
    if (!UnshareAllowed())
        GTEST_SKIP() << "unshare -rn is not permitted here";
    ServiceFolder folder;
    stdfs::create_directories(folder.Path() / "storage");
    std::ofstream(folder.Path() / "storage" / "BaseBrainConfig-BaseBrainConfig.json")
        << R"({"key":"BaseBrainConfig","type":"BaseBrainConfig","value":{"NetworkMonitorEnabled":false}})";
    const std::string out = RunUntilWorkingThenSignal(folder, {"-v", "-t"}, SIGTERM, {"/usr/bin/unshare", "-rn"});
    // The stop has run, so a controller would have stored its first enumeration by now.
    EXPECT_NE(out.find("Stopped karbis-processor"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(folder.Path() / "storage" / "NetworkState-NetworkState.json"));
    EXPECT_EQ(out.find("NetworkController"), std::string::npos) << out;
}

}  // namespace player_runner_test
