/*
 * Tests event handles with Win32-style calls: creating, setting, resetting and waiting, with
 * auto-reset and manual-reset behaviour. Set, reset and successful waits return 0. The last two
 * tests form a pair: the parent starts this same binary again under a faked wall clock, and the
 * child prints how long its waits took, which the parent parses and judges. Durations are measured
 * on the monotonic clock throughout, so the faked time does not distort them.
 */
#include "os/events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "os/system_helpers.h"

namespace events_test {

namespace {

// What a wait returns when its time runs out, as opposed to 0 for a signal.
constexpr int kTimeout = 110;

// Owns the handle for the length of a test. Copies would share h and close it twice, so use it as
// a plain local.
struct Event {
    HANDLE h;
    Event(bool manual, bool initial) : h(CreateEvent(nullptr, manual ? 1 : 0, initial ? 1 : 0, nullptr)) {}
    ~Event() { CloseHandle(h); }
};

double MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Joins both parts into one number: 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

}  // namespace

TEST(Events, AutoResetEventIsConsumedByOneWait) {
    Event e(false, false);
    ASSERT_NE(e.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), kTimeout);
    EXPECT_EQ(SetEvent(e.h), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), kTimeout);

    // An event created as signalled behaves as if it had been set once: one wait succeeds and the
    // next times out.
    Event initiallySet(false, true);
    EXPECT_EQ(WaitForSingleObject(initiallySet.h, 10), 0);
    EXPECT_EQ(WaitForSingleObject(initiallySet.h, 10), kTimeout);
}

TEST(Events, ManualResetEventStaysSignalledUntilReset) {
    Event e(true, false);
    EXPECT_EQ(SetEvent(e.h), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 10), 0);
    // Returns at once because earlier waits did not use up the signal; otherwise this line would
    // hang.
    EXPECT_EQ(WaitForSingleObject(e.h, INFINITE), 0);
    EXPECT_EQ(ResetEvent(e.h), 0);
    EXPECT_EQ(WaitForSingleObject(e.h, 0), kTimeout);
    EXPECT_EQ(WaitForSingleObject(e.h, 20), kTimeout);
}

TEST(Events, TimedWaitTimesOutAfterItsTime) {
    Event e(false, false);
    const double start = MonotonicSeconds();
    EXPECT_EQ(WaitForSingleObject(e.h, 100), kTimeout);
    // Allows 1 ms below the requested 100 ms for rounding between clocks.
    EXPECT_GE(MonotonicSeconds() - start, 0.099);
}

TEST(Events, SetEventWakesOneWaiterOfAutoResetEvent) {
    Event e(false, false);
    std::atomic<int> woken{0}, timedOut{0};
    auto waiter = [&] {
        // The limit lets the thread that gets no signal finish, so that both can be joined.
        const int rc = WaitForSingleObject(e.h, 3000);
        (rc == 0 ? woken : timedOut)++;
    };
    std::thread a(waiter), b(waiter);
    // Gives both threads time to start waiting. A late one does not change the result, since one
    // signal still serves one wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SetEvent(e.h);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
}

TEST(Events, SetEventWakesEveryWaiterOfManualResetEvent) {
    Event e(true, false);
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // No time limit is needed: the event stays set, so a thread that arrives after SetEvent
        // passes as well.
        if (WaitForSingleObject(e.h, INFINITE) == 0) {
            ++woken;
        }
    };
    std::thread a(waiter), b(waiter), c(waiter);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(e.h);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(Events, NullHandleIsAnError) {
    EXPECT_NE(SetEvent(nullptr), 0);
    EXPECT_NE(ResetEvent(nullptr), 0);
    // A null handle must fail at once with a non-zero code.
    EXPECT_NE(WaitForSingleObject(nullptr, 0), 0);
    EXPECT_NE(CloseHandle(nullptr), 0);
}

// Runs only as the child of WaitIsNotCutOrStretchedByWallClockChanges, under a wall clock that
// starts an hour behind and runs ten times too fast. Prints both measured waits.
TEST(EventsFaketimeChild, MeasureWaits) {
    // In a normal run of the whole binary this variable is absent and the test skips itself.
    if (std::getenv("KARBIS_EVENTS_FAKETIME_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only when started by Events.WaitIsNotCutOrStretchedByWallClockChanges";
    }
    Event e(false, false);
    double start = MonotonicSeconds();
    const int rc = WaitForSingleObject(e.h, 600);
    const double eventWait = MonotonicSeconds() - start;

    // Control: a wait measured on the wall clock, as the time-outs must not be.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 600000000;
    // The nanoseconds must stay below one second: 700000000 + 600000000 = 1300000000 becomes one
    // more second and 300000000.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&m);
    start = MonotonicSeconds();
    // Nobody signals c, so this ends at the deadline, which a default condition variable takes
    // from the wall clock. At ten times the speed, 600 ms pass in about 60 ms of real time.
    pthread_cond_timedwait(&c, &m, &deadline);
    const double wallWait = MonotonicSeconds() - start;
    pthread_mutex_unlock(&m);

    // The parent looks for these three keys, so both sides must change together.
    std::printf("EVENT_RC %d\nEVENT_WAIT %.3f\nWALL_WAIT %.3f\n", rc, eventWait, wallWait);
}

TEST(Events, WaitIsNotCutOrStretchedByWallClockChanges) {
    if (access("/usr/bin/faketime", X_OK) != 0) {
        GTEST_SKIP() << "faketime is not installed";
    }
    // faketime works by preloading a library, and AddressSanitizer's link order check would
    // otherwise stop the child. Options already set are kept after a colon.
    std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS")) {
        asanOptions += std::string(":") + old;
    }
    char exe[4096];
    // readlink adds no terminating zero, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::vector<std::string> args = karbis_test::UnsetShardArguments();
    // env takes the NAME=value entries first and then runs the rest as a command. The monotonic
    // clock is left real so that the child can measure true durations.
    args.insert(args.end(),
                {asanOptions, "FAKETIME_DONT_FAKE_MONOTONIC=1", "KARBIS_EVENTS_FAKETIME_CHILD=1", "faketime",
                 "-f", "-1h x10", exe, "--gtest_filter=EventsFaketimeChild.MeasureWaits"});
    std::string out;
    const int rc = os::ExecProgram("env", args, out);
    ASSERT_EQ(rc, 0) << out;
    int eventRc = -1;
    // Negative start values reveal a child that printed no measurements, for example because it
    // skipped its test.
    double eventWait = -1, wallWait = -1;
    std::istringstream lines(out);
    std::string key;
    // Reads word by word, so GoogleTest's own output around the three keys is passed over.
    while (lines >> key) {
        if (key == "EVENT_RC") {
            lines >> eventRc;
        } else if (key == "EVENT_WAIT") {
            lines >> eventWait;
        } else if (key == "WALL_WAIT") {
            lines >> wallWait;
        }
    }
    ASSERT_GE(wallWait, 0) << out;
    // Roughly halfway between 0.06 s under the fast clock and 0.6 s under a real one; above it the
    // faking had no effect and the comparison would prove nothing.
    if (wallWait > 0.3) {
        GTEST_SKIP() << "faketime did not change the wall clock here: " << out;
    }
    EXPECT_EQ(eventRc, kTimeout);
    // A wall-clock wait lasted a tenth; the event waited its full time.
    EXPECT_GE(eventWait, 0.59) << out;
}

}  // namespace events_test
