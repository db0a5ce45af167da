/*
 * Runs the service runner and the signal stub inside the test process. The parameterised test
 * sends one command line per case through RunService, then compares what the body lambda stored,
 * the console-copy flag and the captured stdout; further tests cover the help path and empty
 * callbacks. A run that reaches the body finalises the process environment, so it has to be
 * replaced before later tests use it. The signal test raises SIGHUP in its own process and
 * compares the callback's thread with the test's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "debuglog/LogHelpers.h"
#include "os/Daemonizer.h"

namespace daemonizer_test {

using namespace std::chrono_literals;

// args leaves out the program name, which the test puts in front. Options the runner takes for
// itself are missing from serviceArgs and the rest keep their order: x -v y gives x and y.
struct RunnerOptionCase {
    const char* name;
    std::vector<const char*> args;
    bool daemon;
    bool consoleCopy;
    std::vector<std::string> serviceArgs;
};


class DaemonizerOptions : public ::testing::TestWithParam<RunnerOptionCase> {};

// The foreground run in-process: what the body receives and whether the console copy is set.
TEST_P(DaemonizerOptions, BodyReceivesFlagsAndServiceArguments) {
    const RunnerOptionCase& c = GetParam();
    bool ran = false;
    // Starts as true while every case expects false, so a flag that is never stored fails the
    // comparison.
    bool daemon = true;
    std::vector<std::string> args;
    os::DaemonizerCB runner(
        "Maker", "Product",
        [&](bool d, const std::vector<std::string>& a) {
            ran = true;
            daemon = d;
            args = a;
            return true;
        },
        [](int) {}, [] {});
    runner.SetCheckExitPeriod(0);
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The flag is static and outlives the runner. It is cleared before the run and taken with
    // exchange afterwards, so one case cannot decide the next one's check.
    LogToConsoleSniffer::LogToConsole.store(false);
    ::testing::internal::CaptureStdout();
    const int code = runner.RunService(static_cast<int>(argv.size()), argv.data());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const bool consoleCopy = LogToConsoleSniffer::LogToConsole.exchange(false);
    // The run finalised the process environment: give the remaining tests a new one.
    karbis_test::ResetEnvironment();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ran);
    EXPECT_EQ(daemon, c.daemon);
    EXPECT_EQ(consoleCopy, c.consoleCopy);
    EXPECT_EQ(args, c.serviceArgs);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(out.rfind("Product -- Maker\n    karbis_processor 1.4.0.27 -- build  ", 0), 0u) << out;
}

// An earlier option does not stick here: --runapp after -d leaves the daemon flag false, and -s
// after --verbose leaves the copy off. Spelling is matched exactly, so -V, -dv and --Daemon pass
// through as service arguments. The names become test name suffixes and must be unique, without
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    All, DaemonizerOptions,
    ::testing::Values(RunnerOptionCase{"NoArguments", {}, false, false, {}},
                      RunnerOptionCase{"DaemonThenRunApp", {"-d", "--runapp"}, false, false, {}},
                      RunnerOptionCase{"VerboseThenSilent", {"--verbose", "-s"}, false, false, {}},
                      RunnerOptionCase{"VerboseBetweenServiceArguments", {"x", "-v", "y"}, false, true, {"x", "y"}},
                      RunnerOptionCase{"OtherCaseAndJoinedOptions", {"-V", "-dv", "--Daemon"}, false, false,
                                       {"-V", "-dv", "--Daemon"}}),
    [](const ::testing::TestParamInfo<RunnerOptionCase>& info) { return std::string(info.param.name); });

TEST(Daemonizer, HelpWinsOverEveryOtherOptionAndRunsNothing) {
    bool ran = false;
    os::DaemonizerCB runner(
        "Bramo-Soft", "Karbis processor",
        [&](bool, const std::vector<std::string>&) {
            ran = true;
            return true;
        },
        [](int) {}, [] { std::cout << "service help" << std::endl; });
    const char* argv[] = {"prog", "-d", "x", "--help", "-v"};
    karbis_test::ProcessLog()->Clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runner.RunService(5, argv), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ran);
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 0u);
    const std::string help =
        "Usage: karbis_processor [ options ]...\n"
        "Recognized options:\n"
        "    -h, --help     : print this message and exit\n"
        "    -d, --daemon   : run as daemon process\n"
        "    -v, --verbose  : copy debug log to console\n"
        "service help\n";
    // For shorter output the subtraction below would wrap round and substr would throw instead of
    // showing a failed comparison.
    ASSERT_GE(out.size(), help.size());
    EXPECT_EQ(out.substr(out.size() - help.size()), help);
    EXPECT_EQ(out.rfind("Karbis processor -- Bramo-Soft\n", 0), 0u);
}

TEST(Daemonizer, EmptyCallbackThrows) {
    os::DaemonizerCB runner("Maker", "Product", {}, {}, {});
    const char* argv[] = {"prog", "-h"};
    ::testing::internal::CaptureStdout();
    // -h leads to the third callback, and calling an empty std::function throws; RunService has to
    // let that exception through.
    EXPECT_THROW(runner.RunService(2, argv), std::bad_function_call);
    ::testing::internal::GetCapturedStdout();
    EXPECT_THROW(os::DaemonizerCB(nullptr, "Product", {}, {}, {}), std::logic_error);
}

// Period 0: inside the handler, on the thread that took the signal. A period: on the stub's
// thread, within about one period, and the last of two pending signals wins.
TEST(SignalHandlerStub, CallbackInPlaceOrOnItsThread) {
    for (const uint32_t period : {0u, 100u}) {
        SCOPED_TRACE(period);
        std::atomic<int> received{0};
        std::atomic<std::thread::id> where{};
        {
            // The atomics are declared outside this scope, so they outlive the stub whose callback
            // refers to them.
            os::SignalHandlerStub stub({SIGHUP}, period, [&](int signal) {
                where.store(std::this_thread::get_id());
                // Stored last: the loop below ends on this value, so the thread id is already in
                // place when the checks read it.
                received.store(signal);
            });
            // The stub must exist by now, because the default action of SIGHUP ends the process.
            // raise returns after the handler has finished, so with period 0 the loop has nothing
            // left to wait for.
            std::raise(SIGHUP);
            // The limit turns a lost signal into a failed check instead of an endless wait.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (received.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(received.load(), SIGHUP);
        if (period == 0)
            EXPECT_EQ(where.load(), std::this_thread::get_id());
        else
            EXPECT_NE(where.load(), std::this_thread::get_id());
    }
}

}  // namespace daemonizer_test
