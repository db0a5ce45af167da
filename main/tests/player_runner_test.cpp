// The service executable as the player: the service options and what they change, the device
// list, the stop signals, the audio-system configuration beside the executable, and network
// monitoring in a network namespace of the service's own.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service_folder.h"

namespace player_runner_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using service_folder::ReadRunnerFile;
using service_folder::RunnerRecordTexts;
using service_folder::ServiceFolder;

// Searching with rfind from position 0 can only match at the very start, so this is a prefix test
// that doesn't scan the rest of the text. "Starting karbis-processor" therefore also counts
// "Starting karbis-processor; With I2S".
size_t CountPrefixed(const std::vector<std::string>& texts, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

// Unlike CountPrefixed, this needs the whole text to be equal, and it gives the first match. The
// result is signed so that a missing record, -1, sorts before every real position and fails the
// order checks of the callers.
ptrdiff_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
    const auto at = std::find(texts.begin(), texts.end(), text);
    return at == texts.end() ? -1 : at - texts.begin();
}

// One service run: its folder, its arguments and the signal that stops it once it works.
struct ServiceRun {
    // Not owned: the folder must stay alive and at the same address until the run's output has
    // been collected.
    const ServiceFolder* folder;
    std::vector<std::string> args;
    int signal = SIGTERM;
};

// Starts every run at once, waits until each works and stops it with its signal; their outputs,
// in order. The runs overlap: most of a start and a stop is spent waiting (the network
// monitoring alone pauses a second at each stop).
std::vector<std::string> RunEachUntilWorkingThenSignal(const std::vector<ServiceRun>& runs,
                                                       const std::vector<std::string>& launcher = {}) {
    // Same index as runs; working and outputs follow the same order.
    std::vector<pid_t> pids;
    for (const ServiceRun& run : runs)
        pids.push_back(run.folder->Start(run.args, launcher));
    std::vector<bool> working;
    // The waits are made one after another, but all the services are already starting, so time
    // spent on one also counts for those behind it. The signal goes out even when the wait ran
    // out, so that a service which never got to work is still told to end.
    for (size_t i = 0; i < runs.size(); ++i) {
        working.push_back(runs[i].folder->WaitForOutput("Working karbis-processor", 120s));
        ::kill(pids[i], runs[i].signal);
    }
    // A second loop, so that every service has its signal before the first exit is waited for.
    // Each output is read only after its process has ended and so holds the records of the stop
    // too.
    std::vector<std::string> outputs;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto code = ServiceFolder::Wait(pids[i], 120s);
        outputs.push_back(runs[i].folder->Output());
        // EXPECT rather than ASSERT: a fatal assertion can't be used in a function that returns a
        // value, and a failed run must not keep the later ones from being waited for.
        EXPECT_TRUE(working[i]) << outputs.back();
        EXPECT_EQ(code, 0) << outputs.back();
    }
    return outputs;
}

// Starts the service, waits until it works, stops it with the signal; its output.
std::string RunUntilWorkingThenSignal(const ServiceFolder& folder, const std::vector<std::string>& args,
                                      int signal = SIGTERM, const std::vector<std::string>& launcher = {}) {
    return RunEachUntilWorkingThenSignal({{&folder, args, signal}}, launcher).front();
}

TEST(PlayerRunner, ServiceOptionsNameTheStartAndTakeEffect) {
    const std::string test = "; Test mode (no audio play)";
    const std::string i2s = "; With I2S";
    // The starting text is the exact suffix expected after "Starting karbis-processor", not merely
    // a part of it.
    struct Case {
        std::vector<std::string> args;
        std::string starting;
    };
    // The order and the repetition of options must not show: "-i2s -testmode" gives the same
    // suffix as "-t -i2s", and "-t -t" names the test mode once.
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
    // One folder per run, since the runs overlap and each output is read from its own folder. The
    // array outlives the pointers kept in runs.
    ServiceFolder folders[std::size(cases)];
    std::vector<ServiceRun> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        runs.push_back({&folders[i], {"-v"}});
        runs.back().args.insert(runs.back().args.end(), cases[i].args.begin(), cases[i].args.end());
    }
    const std::vector<std::string> outputs = RunEachUntilWorkingThenSignal(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string& out = outputs[i];
        const std::vector<std::string> texts = RunnerRecordTexts(out);
        // The prefix count catches a second start record whatever its suffix; the exact search
        // below then checks the suffix itself.
        EXPECT_EQ(CountPrefixed(texts, "Starting karbis-processor"), 1u) << out;
        const ptrdiff_t starting = IndexOf(texts, "Starting karbis-processor" + c.starting);
        // Fatal, because the position is used as an index below and -1 would read outside the
        // vector.
        ASSERT_GE(starting, 0) << out;
        // The device list is the next record, one record of several lines.
        ASSERT_LT(starting + 1, static_cast<ptrdiff_t>(texts.size()));
        // Only the heading is compared here; the lines under it are looked for in the raw output.
        EXPECT_EQ(texts[starting + 1], "Available audio devices:");
        EXPECT_NE(out.find("---- Playback audio devices: Count="), std::string::npos);
        EXPECT_NE(out.find("---- Capture audio devices: Count="), std::string::npos);
        // Test mode: no player or retransmission controller. I2S: the routing devices of the
        // built-in router on both sides.
        const bool testMode = !c.starting.empty() && c.starting.rfind(test, 0) == 0;
        // The test mode comes first in every expected suffix that has it, so a prefix check is
        // enough to tell: "; With I2S" alone counts as playing and expects one controller of each
        // kind.
        EXPECT_EQ(CountPrefixed(texts, "PlayerController::PlayerController"), testMode ? 0u : 1u);
        EXPECT_EQ(CountPrefixed(texts, "RetransmissionController::RetransmissionController"), testMode ? 0u : 1u);
        EXPECT_EQ(CountPrefixed(texts, "FrontPanelController: Created"), 1u);
        const bool withI2s = c.starting.find(i2s) != std::string::npos;
        // The leading newline ties the match to the start of a line. Comparing two booleans checks
        // the absence without the option as well as the presence with it.
        EXPECT_EQ(out.find("\nRouter : I2s:bypass") != std::string::npos, withI2s);
    }
}

TEST(PlayerRunner, InvalidArgumentIsPrintedAndNothingStarts) {
    // Options are case-sensitive and must match whole. The bad one is last in each case, which is
    // what lets args.back() name it below, also when a valid "-t" precedes it.
    const std::vector<std::vector<std::string>> cases = {{"-T"}, {"-tx"}, {"-t", "-tx"}, {"-I2S"}, {"--TESTMODE"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        ServiceFolder folder;
        std::vector<std::string> all{"-v"};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = folder.Start(all);
        // No signal is sent: the process has to end by itself, with code 1.
        EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 1);
        const std::string out = folder.Output();
        EXPECT_NE(out.find("Invalid argument: " + args.back() + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Starting karbis-processor"), std::string::npos) << out;
        EXPECT_EQ(out.find("Available audio devices"), std::string::npos) << out;
        // The arguments are refused before the service creates its storage.
        EXPECT_FALSE(stdfs::exists(folder.Path() / "storage"));
    }
}

TEST(PlayerRunner, StopSignalIsNamedThenThePlayerStopsInOrder) {
    const std::pair<int, std::string> cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    ServiceFolder folders[std::size(cases)];
    std::vector<ServiceRun> runs;
    for (size_t i = 0; i < std::size(cases); ++i)
        runs.push_back({&folders[i], {"-v"}, cases[i].first});
    const std::vector<std::string> outputs = RunEachUntilWorkingThenSignal(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& name = cases[i].second;
        SCOPED_TRACE(name);
        const std::vector<std::string> texts = RunnerRecordTexts(outputs[i]);
        const ptrdiff_t received = IndexOf(texts, "Signal received: " + name);
        const ptrdiff_t stopping = IndexOf(texts, "Stopping karbis-processor");
        const ptrdiff_t aboutToStop = IndexOf(texts, "PlayerController::OnEvent: 1");
        const ptrdiff_t destroyed = IndexOf(texts, "FrontPanelController: Destroyed");
        const ptrdiff_t stopped = IndexOf(texts, "Stopped karbis-processor");
        ASSERT_GE(received, 0);
        // The stop record must follow directly, while the later steps may have other records
        // between them. A missing later record has index -1 and so fails its comparison with the
        // step before.
        EXPECT_EQ(stopping, received + 1);
        EXPECT_GT(aboutToStop, stopping);
        EXPECT_GT(destroyed, aboutToStop);
        EXPECT_GT(stopped, destroyed);
        EXPECT_EQ(CountPrefixed(texts, "Signal received: "), 1u);
    }
}

// A router over ALSA's null PCM; `target` empty makes the reader reject it.
std::string RouterConfig(const std::string& target) {
    // The raw string is cut inside the quotes of TargetDeviceName, so an empty target still gives
    // valid JSON with an empty value. A period of 480 samples at 48000 Hz is 10 ms, and the buffer
    // of 1920 holds four of them.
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
    // Both faulty files must leave the service working without the router; a missing file must not
    // be reported as an error.
    const Case cases[] = {
        {"missing", "", "Emulation : Null", "Can not"},
        {"unparsable", R"({"Routers": [)", "Can not parse file: @", "\nRouter : Out:bypass"},
        {"router rejected", RouterConfig(""), "TargetDeviceName is empty", "\nRouter : Out:bypass"},
        {"router over the null PCM", RouterConfig("null"), "\nRouter : Out:bypass", "Can not"},
    };
    ServiceFolder folders[std::size(cases)];
    std::vector<ServiceRun> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before any service starts.
        if (!cases[i].file.empty())
            std::ofstream(folders[i].Exe().string() + ".ausys_config.json") << cases[i].file;
        runs.push_back({&folders[i], {"-v", "-t"}});
    }
    const std::vector<std::string> outputs = RunEachUntilWorkingThenSignal(runs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = folders[i].Exe().string() + ".ausys_config.json";
        std::string expected = c.expected;
        // For the unparsable file the text becomes "Can not parse file: " and the full path; the
        // other cases have no "@" and stay as they are.
        if (const size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, path);
        const std::string& out = outputs[i];
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
        EXPECT_NE(out.find("Stopped karbis-processor"), std::string::npos);
    }
}

bool UnshareAllowed() {
    // Tries the same unshare options on a harmless command, since user namespaces may be disabled
    // on the host; the tests are then skipped, not failed.
    return std::system("unshare -rn true >/dev/null 2>&1") == 0;
}

TEST(PlayerRunner, NetworkMonitoringRecordsTheInterfacesOfItsOwnNamespace) {
    if (!UnshareAllowed())
        GTEST_SKIP() << "unshare -rn is not permitted here";
    ServiceFolder folder;
    const stdfs::path state = folder.Path() / "storage" / "NetworkState-NetworkState.json";
    // Without its fork option unshare replaces itself with the service, so the signal sent to this
    // process reaches the service.
    const pid_t pid = folder.Start({"-v", "-t"}, {"/usr/bin/unshare", "-rn"});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string stored;
    // Leaves at the first read that shows the loopback, or at the deadline. Either way the service
    // is stopped first and the content judged afterwards.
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
    // Counts every "Name" key, so one more interface from the host's namespace would make it 2.
    // Searching on from at + 1 steps past the last match.
    size_t names = 0;
    for (size_t at = stored.find("\"Name\":"); at != std::string::npos; at = stored.find("\"Name\":", at + 1))
        ++names;
    EXPECT_EQ(names, 1u) << stored;
}

TEST(PlayerRunner, NetworkMonitoringOffMakesNoNetworkController) {
    if (!UnshareAllowed())
        GTEST_SKIP() << "unshare -rn is not permitted here";
    ServiceFolder folder;
    // The service hasn't run in this folder yet, so the setting has to be put in place before the
    // start.
    stdfs::create_directories(folder.Path() / "storage");
    std::ofstream(folder.Path() / "storage" / "BaseBrainConfig-BaseBrainConfig.json")
        << R"({"key":"BaseBrainConfig","type":"BaseBrainConfig","value":{"NetworkMonitorEnabled":false}})";
    const std::string out = RunUntilWorkingThenSignal(folder, {"-v", "-t"}, SIGTERM, {"/usr/bin/unshare", "-rn"});
    // The stop has run, so a controller would have stored its first enumeration by now.
    EXPECT_NE(out.find("Stopped karbis-processor"), std::string::npos);
    // Checked both on disk and in the records, as either one alone could miss a controller that
    // was created.
    EXPECT_FALSE(stdfs::exists(folder.Path() / "storage" / "NetworkState-NetworkState.json"));
    EXPECT_EQ(out.find("NetworkController"), std::string::npos) << out;
}

}  // namespace player_runner_test
