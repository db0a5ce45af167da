/*
 * Checks the time helpers against fixed values: day and hour starts in UTC seconds, text from UTC
 * seconds or milliseconds, and local text under a set zone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "playlog/TimeHelp.h"
#include "zone_guard.h"

namespace time_help_test {

using namespace VexoPlayer::TimeHelp;

TEST(TimeHelp, DayAndHourStartsTruncateUtcSeconds) {
    struct Row {
        int64_t t, day, nextDay, hour;
    };
    // Integer division drops the remainder: 7199 / 3600 is 1, giving hour start 3600. For -1 the
    // quotient is 0, so the day start lies after the time itself.
    const Row rows[] = {
        {0, 0, 86400, 0},
        {86399, 0, 86400, 82800},
        {86400, 86400, 172800, 86400},
        {7199, 0, 86400, 3600},
        {-1, 0, 86400, 0},  // truncation toward zero
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.t);
        EXPECT_EQ(GetDayStart(row.t), row.day);
        EXPECT_EQ(GetNextDayStart(row.t), row.nextDay);
        EXPECT_EQ(GetHourStart(row.t), row.hour);
    }
}

TEST(TimeHelp, FormatsUtcAndMilliseconds) {
    EXPECT_EQ(FormatTimeUtc(0, L"%Y-%m-%d %H:%M:%S"), L"1970-01-01 00:00:00");
    struct Row {
        int64_t ms;
        const wchar_t* text;
    };
    // Milliseconds are padded to three digits, and whole days drop out: 25 h is 90000 s, which
    // leaves 3600 s past midnight.
    const Row rows[] = {
        {0, L"00:00:00.000"},
        {5, L"00:00:00.005"},
        {3723045, L"01:02:03.045"},
        {25 * 3600 * 1000, L"01:00:00.000"},  // a duration shown as a time of day
        {205040, L"00:03:25.040"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FormatTimeUtcWithMs(row.ms, L"%H:%M:%S"), row.text) << row.ms;
}

TEST(TimeHelp, LocalDiffersFromUtcByTheZoneOffset) {
    ASSERT_TRUE(karbis_test::HaveZone("Europe/Berlin"));
    // Local formatting depends on the process's zone, so the guard must be in place before the
    // calls below.
    karbis_test::ZoneGuard zone("Europe/Berlin");
    const int64_t summer = 1753358605;  // 2025-07-24 12:03:25 UTC
    EXPECT_EQ(FormatTimeUtc(summer, L"%Y-%m-%d %H:%M:%S"), L"2025-07-24 12:03:25");
    EXPECT_EQ(FormatTimeLocal(summer, L"%Y-%m-%d %H:%M:%S"), L"2025-07-24 14:03:25");
    // The offset follows the date: one hour in January 1970, two in the summer case above.
    EXPECT_EQ(FormatTimeLocal(0, L"%H:%M"), L"01:00");
}

}  // namespace time_help_test
