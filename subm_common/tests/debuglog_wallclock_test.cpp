// The debug log callers' clock: read from the processor's counter between the writer's anchors,
// it must agree with the system clock, fresh anchor or stale.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "debuglog/WallClockNs.h"

namespace debuglog_wallclock_test {

int64_t SystemNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Each reading lies between the system clock read just before and just after it, give or take
// what a rate error over the extrapolation allows (far below the log's millisecond).
void ExpectAgreesWithSystemClock(const char* when) {
    constexpr int64_t kSlackNs = 200000;
    for (int i = 0; i < 200; ++i) {
        const int64_t before = SystemNs();
        const int64_t ours = dbglog::WallClockNs();
        const int64_t after = SystemNs();
        ASSERT_GE(ours, before - kSlackNs) << when << ", reading " << i;
        ASSERT_LE(ours, after + kSlackNs) << when << ", reading " << i;
    }
}

TEST(DebugLogWallClock, AgreesWithTheSystemClockBeforeDuringAndAfterItsAnchor) {
    ExpectAgreesWithSystemClock("before any anchor");
    // The counter's rate is first known once two anchors lie 2 ms apart, and measured again
    // over 100 ms.
    dbglog::CalibrateWallClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    dbglog::CalibrateWallClock();
    ExpectAgreesWithSystemClock("with the first rate");
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    dbglog::CalibrateWallClock();
    ExpectAgreesWithSystemClock("with a fresh anchor");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ExpectAgreesWithSystemClock("20 ms after the anchor");
    // Past the extrapolation bound the system clock answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ExpectAgreesWithSystemClock("with a stale anchor");
}

// Readers on other threads while the anchor is renewed all the time: no torn anchor shows.
TEST(DebugLogWallClock, ReadersOnOtherThreadsSeeNoTornAnchor) {
    dbglog::CalibrateWallClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    std::atomic<bool> stop{false};
    std::thread calibrator([&] {
        while (!stop.load())
            dbglog::CalibrateWallClock();
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([] { ExpectAgreesWithSystemClock("while the anchor is renewed"); });
    for (auto& t : readers)
        t.join();
    stop.store(true);
    calibrator.join();
}

}  // namespace debuglog_wallclock_test
