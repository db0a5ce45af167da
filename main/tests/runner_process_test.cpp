// The service executable as a real process: options, titles and help, exit codes, the stop
// signal in the foreground and the daemon's state as /proc shows it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_folder.h"

namespace runner_process_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using service_folder::ReadRunnerFile;
using service_folder::RunnerRecordTexts;
using service_folder::ServiceFolder;

bool RunnerProcessGone(pid_t pid) {
    const std::string status = ReadRunnerFile("/proc/" + std::to_string(pid) + "/status");
    return status.empty() || status.find("State:\tZ") != std::string::npos;
}

TEST(ServiceRunner, HelpPrintsTitlesAndOptionHelpAndRunsNothing) {
    ServiceFolder folder;
    const pid_t pid = folder.Start({"-d", "--help", "-t"});
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 0);
    const std::string out = folder.Output();
    EXPECT_EQ(out.rfind("Karbis processor -- Bramo-Soft\n    karbis_processor 1.4.0.27 -- build  ", 0), 0u) << out;
    const std::string help =
        "Usage: karbis_processor [ options ]...\n"
        "Recognized options:\n"
        "    -h, --help     : print this message and exit\n"
        "    -d, --daemon   : run as daemon process\n"
        "    -v, --verbose  : copy debug log to console\n"
        "    -t, --testmode : start processor in test mode (without audio play)\n";
    ASSERT_GE(out.size(), help.size());
    EXPECT_EQ(out.substr(out.size() - help.size()), help);
    EXPECT_FALSE(stdfs::exists(folder.Path() / "storage"));
}

TEST(ServiceRunner, InvalidServiceArgumentEndsWithFailure) {
    ServiceFolder folder;
    const pid_t pid = folder.Start({"-v", "-t", "--bogus"});
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 1);
    const std::string out = folder.Output();
    EXPECT_NE(out.find("Invalid argument: --bogus\n"), std::string::npos) << out;
    const std::vector<std::string> texts = RunnerRecordTexts(out);
    ASSERT_FALSE(texts.empty()) << out;
    EXPECT_EQ(texts.back(), "Application ended with failure");
}

// The soft descriptor limit of a process, and its hard one, from /proc.
std::pair<std::string, std::string> RunnerDescriptorLimits(pid_t pid) {
    std::istringstream limits(ReadRunnerFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0)
            continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

TEST(ServiceRunner, ForegroundServiceStopsOnSigtermWithItsClosingLines) {
    ServiceFolder folder;
    // Started under a low soft descriptor limit, the service raises it to the hard one.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low = own;
    low.rlim_cur = std::min<rlim_t>(own.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const pid_t pid = folder.Start({"-v", "--testmode"});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(folder.WaitForOutput("Working karbis-processor", 60s)) << folder.Output();
    const auto [soft, hard] = RunnerDescriptorLimits(pid);
    EXPECT_FALSE(soft.empty());
    EXPECT_EQ(soft, hard);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 0);
    const std::string output = folder.Output();
    // One console line per record, ended by '\n' alone: not the log files' "\r\n" and a blank
    // line after it.
    EXPECT_EQ(output.find("\r\n\n"), std::string::npos) << output;
    const std::vector<std::string> texts = RunnerRecordTexts(output);
    ASSERT_GE(texts.size(), 4u);
    const std::vector<std::string> closing(texts.end() - 3, texts.end());
    EXPECT_EQ(closing, (std::vector<std::string>{"Stopped karbis-processor", "Application exited after signal SIGTERM",
                                                 "Application ended OK"}));
    // The brain's own stop records come between these two.
    const auto stopping = std::find(texts.begin(), texts.end(), "Stopping karbis-processor");
    EXPECT_LT(stopping - texts.begin(), static_cast<long>(texts.size()) - 3);
    EXPECT_EQ(texts.front(), "Application started");
    // The storage folder was made on first start and holds the brain's configuration.
    EXPECT_NE(ReadRunnerFile(folder.Path() / "storage" / "BaseBrainConfig-BaseBrainConfig.json").find("WatchDogTimeoutSec"),
              std::string::npos);
}

TEST(ServiceRunner, CorruptStorageStopsStartUp) {
    ServiceFolder folder;
    stdfs::create_directories(folder.Path() / "storage");
    std::ofstream(folder.Path() / "storage" / "Anything-broken.json") << "{\"type\":";
    const pid_t pid = folder.Start({"-v"});
    EXPECT_EQ(ServiceFolder::Wait(pid, 60s), 1);
    const std::string out = folder.Output();
    EXPECT_NE(out.find("CANNOT READ STORAGE - JSON FILE(S) CORRUPTED"), std::string::npos) << out;
    EXPECT_NE(out.find("karbis-processor brain Init() error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Working karbis-processor"), std::string::npos);
    // No controller was made.
    EXPECT_EQ(out.find("RestController"), std::string::npos) << out;
}

TEST(ServiceRunner, DaemonDetachesIntoRootWithNullDescriptorsAndPrivateUmask) {
    ServiceFolder folder;
    // The process has threads before it forks: a library it links starts an OpenMP pool when it
    // is loaded. ThreadSanitizer ends such a child unless told otherwise (other builds ignore
    // the variable). Even so, g++ 12's ThreadSanitizer keeps the pool's threads alive in its
    // records after the fork, so the daemon's first join or detach of a thread that took over
    // one of their stacks ends it ("dup thread with used id"), at start-up or at the stop: under
    // that runtime the daemon may end before this test stops it.
    folder.AppendEnvironment("TSAN_OPTIONS", "die_after_fork=0");
    const pid_t launcher = folder.Start({"--daemon"});
    EXPECT_EQ(ServiceFolder::Wait(launcher, 60s), 0);
    ASSERT_TRUE(folder.WaitForOutput("Daemon started; PID = ", 30s)) << folder.Output();
    const std::string out = folder.Output();
    const pid_t daemon = static_cast<pid_t>(std::stol(out.substr(out.find("PID = ") + 6)));
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(out.rfind("Karbis processor -- Bramo-Soft\n", 0), 0u) << out;

    // Running once its storage is written.
    const stdfs::path config = folder.Path() / "storage" / "BaseBrainConfig-BaseBrainConfig.json";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stdfs::exists(config) && !RunnerProcessGone(daemon) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(stdfs::exists(config));
    const std::string proc = "/proc/" + std::to_string(daemon);
    EXPECT_EQ(stdfs::read_symlink(proc + "/cwd"), "/");
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(stdfs::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
    EXPECT_NE(ReadRunnerFile(proc + "/status").find("Umask:\t0077"), std::string::npos);

    ::kill(daemon, SIGTERM);
    const auto gone = std::chrono::steady_clock::now() + 60s;
    while (!RunnerProcessGone(daemon) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(RunnerProcessGone(daemon));
    if (!RunnerProcessGone(daemon))
        ::kill(daemon, SIGKILL);
}

}  // namespace runner_process_test
