/*
 * Checks the conversions of DateTime::Time and the text output of PutTime against fixed instants.
 * Expected values are mostly whole Unix seconds turned into times by one helper, while differences
 * are compared in nanoseconds. Tests whose result depends on the local time zone first select a
 * named zone and are skipped when its data is not installed. Zero has a meaning of its own here:
 * it is what failed parsing gives, and it converts to and from a file time of zero.
 */
#include "time/DateTime.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "zone_guard.h"

namespace {

using karbis_test::HaveZone;
using karbis_test::ZoneGuard;

// Ns() counts nanoseconds, so expected differences are built from these two units.
constexpr int64_t kSec = 1000000000;
constexpr int64_t kHour = 3600 * kSec;

// Expands to several statements and leaves zoneGuard declared in the enclosing scope, so it cannot
// be the unbraced body of an if and fits only once in a scope. GTEST_SKIP returns from the
// function, so nothing after it in the test runs.
#define REQUIRE_ZONE(z)                                                    \
    if (!HaveZone(z)) {                                                    \
        GTEST_SKIP() << "time zone data for " << z << " is not installed"; \
    }                                                                      \
    ZoneGuard zoneGuard(z)

DateTime::Time At(int64_t unixSeconds) {
    return DateTime::Time::FromUtcTimeT(static_cast<time_t>(unixSeconds));
}

}  // namespace

// Expected instants from Python's zoneinfo.
TEST(DateTime, LocalDayStartsAcrossBerlinDaylightSavingChanges) {
    REQUIRE_ZONE("Europe/Berlin");
    // Noon, start and next are Unix seconds, and hours is the length of the local day. On
    // 2024-03-31, 1711922400 - 1711839600 = 82800 s, which is 23 hours, so adding a fixed 24 hours
    // to the start would miss the next midnight.
    struct Case {
        const char* day;
        int64_t noon, start, next, hours;
    } cases[] = {
        {"2024-03-31 (summer time begins)", 1711879200, 1711839600, 1711922400, 23},
        {"2024-10-27 (summer time ends)", 1730026800, 1729980000, 1730070000, 25},
        {"2025-07-24 (summer)", 1753351200, 1753308000, 1753394400, 24},
        {"2024-01-15 (winter)", 1705316400, 1705273200, 1705359600, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        const DateTime::Time noon = At(c.noon);
        EXPECT_EQ(noon.DayStartLocal(), At(c.start));
        EXPECT_EQ(noon.NextDayStartLocal(), At(c.next));
        EXPECT_EQ(noon.NextDayStartLocal().Ns() - noon.DayStartLocal().Ns(), c.hours * kHour);
        // The first and last instants of the day belong to it.
        EXPECT_EQ(At(c.start).DayStartLocal(), At(c.start));
        // The next start is exclusive: one second before it still belongs to the current day.
        EXPECT_EQ(At(c.next - 1).DayStartLocal(), At(c.start));
    }
}

TEST(DateTime, HalfHourZoneDayStartIsLocalButHourStartIsWholeUtcHour) {
    REQUIRE_ZONE("Asia/Kolkata");
    const DateTime::Time t = At(1715942700);  // 2024-05-17 10:45 UTC = 16:15 local
    // Local midnight is 18:30 UTC on the day before, 19800 s ahead of the UTC midnight 1715904000.
    EXPECT_EQ(t.DayStartLocal(), At(1715884200));
    EXPECT_EQ(t.NextDayStartLocal().Ns() - t.DayStartLocal().Ns(), 24 * kHour);
    EXPECT_EQ(t.HourStart(), At(1715940000));  // 10:00 UTC, i.e. 15:30 local
    EXPECT_EQ(t.NextHourStart(), At(1715943600));
    EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(1715942700), 19800);
    // The same 5.5 hours as the line above, in nanoseconds instead of seconds.
    EXPECT_EQ(DateTime::TimeZoneOffset(1715942700), 19800 * kSec);
    EXPECT_EQ(t.LocalTimeT(), 1715942700 + 19800);
}

TEST(DateTime, UtcDayAndHourStarts) {
    // 08:03:09 UTC plus 123 ns; the starts must drop the fraction as well as the minutes and
    // seconds.
    const DateTime::Time t(1715932989 * kSec + 123);
    EXPECT_EQ(t.DayStartUtc(), At(1715904000));
    EXPECT_EQ(t.NextDayStartUtc(), At(1715990400));
    EXPECT_EQ(t.HourStart(), At(1715932800));
    // Before 1970 the starts still lie at or before the instant.
    const DateTime::Time before(-1);
    // One nanosecond before 1970 belongs to 1969-12-31. Division that truncates toward zero would
    // give 0, which lies after the instant.
    EXPECT_EQ(before.DayStartUtc().Ns(), -86400 * kSec);
    EXPECT_EQ(before.HourStart().Ns(), -kHour);
}

TEST(DateTime, LocalConversionsFollowZoneOffset) {
    REQUIRE_ZONE("Europe/Berlin");
    const int64_t summer = 1753351200;  // 2025-07-24 12:00 local, +2 h
    const int64_t winter = 1705316400;  // 2024-01-15 12:00 local, +1 h
    EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(summer), 7200);
    EXPECT_EQ(DateTime::TimeZoneOffsetTimeT(winter), 3600);
    EXPECT_EQ(DateTime::UtcToLocalTimeT(summer), summer + 7200);
    EXPECT_EQ(DateTime::LocalToUtcTimeT(summer + 7200), summer);
    EXPECT_EQ(DateTime::Time::FromLocalTimeT(winter + 3600), At(winter));

    const DateTime::Time t(summer * kSec + 250000000);
    EXPECT_EQ(t.LocalTimeT(), summer + 7200);
    // File times count units of 100 ns, hence 10000000 per second of zone offset.
    EXPECT_EQ(t.LocalFileTime(), t.UtcFileTime() + 7200LL * 10000000);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.Local().time_since_epoch()).count(),
              t.Ns() + 7200 * kSec);
    // A file time cannot hold less than 100 ns, so the expected value is rounded down to that
    // unit.
    EXPECT_EQ(DateTime::Time::FromLocalFileTime(t.LocalFileTime()), DateTime::Time(t.Ns() / 100 * 100));
    EXPECT_EQ(DateTime::Time::FromLocalMillisec(uint64_t(summer + 7200) * 1000 + 250), t);
    EXPECT_EQ(DateTime::Time::FromLocalMicrosec(uint64_t(summer + 7200) * 1000000 + 250000), t);
}

TEST(DateTime, UnitAndFileTimeConversions) {
    EXPECT_EQ(DateTime::Time::FromUtcMillisec(1500).Ns(), 1500000000);
    EXPECT_EQ(DateTime::Time::FromUtcMicrosec(1500001).Ns(), 1500001000);
    // Zero stays zero in both directions instead of becoming the file time of 1970; one nanosecond
    // is enough to get the real value, as checked below.
    EXPECT_EQ(DateTime::Time(0).UtcFileTime(), 0);
    EXPECT_EQ(DateTime::Time(0).LocalFileTime(), 0);
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(0).Ns(), 0);
    EXPECT_EQ(DateTime::Time::FromLocalFileTime(0).Ns(), 0);
    // 1970-01-01 in 100-ns units since 1601.
    EXPECT_EQ(DateTime::Time(1).UtcFileTime(), 116444736000000000);
    const DateTime::Time t(1715932989 * kSec + 123456789);
    // The round trip loses the last two digits: 123456789 ns comes back as 123456700.
    EXPECT_EQ(DateTime::Time::FromUtcFileTime(t.UtcFileTime()).Ns(), 1715932989 * kSec + 123456700);
    EXPECT_EQ(t.UtcTimeT(), 1715932989);
    // Rounding down would give -2 here, unlike the day and hour starts, which do go down before
    // 1970.
    EXPECT_EQ(DateTime::Time(-1500000000).UtcTimeT(), -1);  // truncated toward zero
    // The two clock readings are taken one after the other, so a small difference is allowed.
    const int64_t nowDiff = DateTime::Now().UtcTimeT() - time(nullptr);
    EXPECT_LE(std::llabs(nowDiff), 2);
}

TEST(DateTime, ParsesTextAsUtcOrLocalAndGivesZeroOnMismatch) {
    REQUIRE_ZONE("Europe/Berlin");
    EXPECT_EQ(DateTime::Time::FromUtcStringW(L"2024-05-17 08:03:09", L"%Y-%m-%d %H:%M:%S"), At(1715932989));
    // Two hours less than the UTC reading of the same text, because Berlin is on summer time in
    // May.
    EXPECT_EQ(DateTime::Time::FromLocalStringW(L"2024-05-17 08:03:09", L"%Y-%m-%d %H:%M:%S"), At(1715925789));
    // A summer date alone is local midnight (22:00 UTC the day before), not 01:00.
    EXPECT_EQ(DateTime::Time::FromLocalStringW(L"2025-07-24", L"%Y-%m-%d"), At(1753308000));
    EXPECT_EQ(DateTime::Time::FromLocalStringW(L"2024-01-15", L"%Y-%m-%d"), At(1705273200));
    // The last text matches the format up to the hour and then breaks off; a partial match must
    // give zero too, not the part already read.
    const wchar_t* bad[] = {L"", L"yesterday", L"2024/05/17", L"2024-05-17 08:"};
    for (const wchar_t* text : bad) {
        EXPECT_EQ(DateTime::Time::FromUtcStringW(text, L"%Y-%m-%d %H:%M:%S").Ns(), 0) << text;
        EXPECT_EQ(DateTime::Time::FromLocalStringW(text, L"%Y-%m-%d %H:%M:%S").Ns(), 0) << text;
    }
}

TEST(DateTime, CalendarRecordHelpers) {
    REQUIRE_ZONE("Asia/Kolkata");
    std::tm tm = DateTime::GmTime(1715932989);
    // tm_year counts from 1900, so 124 is 2024.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_hour, 8);
    // With a zone 5.5 hours from UTC selected, a conversion that used local time by mistake would
    // be off by 19800 s.
    EXPECT_EQ(DateTime::MkGmTime(&tm), 1715932989);
    std::tm local{};
    EXPECT_EQ(DateTime::LocalTime(&local, 1715932989), &local);
    // 08:03 UTC plus 5:30 is 13:33 local.
    EXPECT_EQ(local.tm_hour, 13);
    EXPECT_EQ(local.tm_min, 33);
    EXPECT_EQ(DateTime::MkTime(&local), 1715932989);
}

TEST(PutTime, WritesFormatWithMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point tp{
        duration_cast<system_clock::duration>(nanoseconds(1715932989 * kSec + 7000000))};
    // The second template argument appends the milliseconds, padded to three digits, and the third
    // chooses UTC over local time. The extra parentheses keep the commas of the template arguments
    // from splitting the macro's arguments.
    EXPECT_EQ((DateTime::PutTime<char, true, true>(tp, "%Y/%m/%d %H:%M:%S").ToString()),
              "2024/05/17 08:03:09.007");
    EXPECT_EQ((DateTime::PutTime<wchar_t, false, true>(tp, L"%H:%M:%S").ToString()), L"08:03:09");
    {
        // The inner braces end the guard's life before the checks below, which do not depend on a
        // zone.
        REQUIRE_ZONE("Asia/Kolkata");
        EXPECT_EQ((DateTime::PutTime<wchar_t, true, false>(tp, L"%H:%M:%S").ToString()), L"13:33:09.007");
    }
    // A duration is written as elapsed time: 3723 s is 1 h 2 min 3 s, with no zone offset added
    // even though the last argument is false.
    EXPECT_EQ((DateTime::PutTime<char, true, false>(milliseconds(3723000), "%H:%M:%S").ToString()),
              "01:02:03.000");
    EXPECT_EQ((DateTime::PutTime<char, true, true>(milliseconds(3723045), "%H:%M:%S").ToString()),
              "01:02:03.045");
    const steady_clock::time_point st{
        duration_cast<steady_clock::duration>(nanoseconds(90 * kSec + 5000000))};
    // A steady_clock point is also written as elapsed time, so 90 s gives 00:01:30.
    EXPECT_EQ((DateTime::PutTime<char, true, false>(st, "%H:%M:%S").ToString()), "00:01:30.005");

    std::ostringstream os;
    // ToStream returns the stream, so output can be chained; the milliseconds follow whatever the
    // format wrote, here only the seconds.
    DateTime::PutTime<char, true, true>(tp, "%S").ToStream(os) << "|";
    EXPECT_EQ(os.str(), "09.007|");
}

TEST(PutTime, NotSetObjectsWriteNothing) {
    using namespace std::chrono;
    // A time point 999 ms after the epoch still counts as not set and gives empty text, not
    // 00:00:00.999.
    const system_clock::time_point firstSecond{duration_cast<system_clock::duration>(milliseconds(999))};
    DateTime::PutTime<char, true, true> a(firstSecond, "%H:%M:%S");
    EXPECT_FALSE(a.IsSet());
    EXPECT_EQ(a.ToString(), "");
    DateTime::PutTime<wchar_t, true, false> b(steady_clock::time_point{}, L"%H:%M:%S");
    EXPECT_FALSE(b.IsSet());
    EXPECT_EQ(b.ToString(), L"");
    EXPECT_FALSE(DateTime::PutTmTime<char>().IsSet());
}
