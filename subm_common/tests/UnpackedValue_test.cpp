/*
 * Checks DateTime::UnpackedValue, a date and time held in separate fields, by converting it to day
 * numbers, totals, texts and clock records and back. Expected values come from Python's calendar,
 * from figures worked out by hand and from the C time functions. Most tests build both sides with
 * Make and compare them with ==, which ignores weekDay, so the weekday is checked separately where
 * it matters.
 */
#include "time/UnpackedValue.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "os/system_helpers.h"
#include "time/TimeVal.h"

namespace {

// Leaves weekDay at its default, and gives midnight when only a date is passed.
DateTime::UnpackedValue Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    DateTime::UnpackedValue v;
    v.year = uint16_t(y);
    v.month = uint16_t(mo);
    v.day = uint16_t(d);
    v.hour = uint16_t(h);
    v.minute = uint16_t(mi);
    v.second = uint16_t(s);
    v.millisecond = uint16_t(ms);
    return v;
}

}  // namespace

// Every date from 1970 to 2199 against Python's date arithmetic: day number since 1970-01-01
// and Modified Julian Day, in both directions.
TEST(UnpackedValue, DayNumbersAndMjdMatchPythonForEveryDate) {
    std::string out;
    // Python's toordinal counts days from year 1, so subtracting the ordinals of 1970-01-01 and
    // 1858-11-17 gives the two day numbers. The first line printed is "1970 1 1 0 40587".
    const int rc = os::ExecProgram(
        "python3",
        {"-c",
         "import datetime as d\n"
         "e=d.date(1970,1,1).toordinal(); m=d.date(1858,11,17).toordinal()\n"
         "x=d.date(1970,1,1); end=d.date(2199,12,31); r=[]\n"
         "while x<=end:\n"
         "    o=x.toordinal(); r.append(f'{x.year} {x.month} {x.day} {o-e} {o-m}'); x+=d.timedelta(days=1)\n"
         "print('\\n'.join(r))\n"},
        out);
    // A machine without Python skips the test instead of failing it.
    if (rc == ENOENT) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_EQ(rc, 0);
    std::istringstream in(out);
    int y, m, d;
    uint32_t dayNumber, mjd;
    uint32_t count = 0;
    while (in >> y >> m >> d >> dayNumber >> mjd) {
        const DateTime::UnpackedValue v = Make(y, m, d);
        ASSERT_EQ(v.GetDateAsInteger(), dayNumber) << y << "-" << m << "-" << d;
        ASSERT_EQ(v.GetDateAsIntegerMJD(), mjd) << y << "-" << m << "-" << d;
        // Starts from another date with a time and a weekday already set, to show that
        // SetDateFromInteger replaces year, month and day and leaves the rest alone.
        DateTime::UnpackedValue back = Make(1, 1, 1, 13, 14, 15, 16);
        back.weekDay = 4;
        back.SetDateFromInteger(dayNumber);
        ASSERT_EQ(back, Make(y, m, d, 13, 14, 15, 16)) << dayNumber;
        // Needs its own check, because the comparison above does not look at weekDay.
        ASSERT_EQ(back.weekDay, 4);
        ++count;
    }
    // Catches output that is empty or breaks off, which would end the loop early without a failed
    // assertion. 230 years of 365 days are 83950, plus 56 leap days, as 2100 has none.
    EXPECT_EQ(count, 84006u);  // dates from 1970-01-01 to 2199-12-31
}

TEST(UnpackedValue, KnownDayNumbersAndTotals) {
    EXPECT_EQ(Make(1970, 1, 1).GetDateAsInteger(), 0u);
    EXPECT_EQ(Make(1970, 1, 1).GetDateAsIntegerMJD(), 40587u);
    // Two years of 365 days plus 31 and 29 days make 790, so day 789 is the leap day tested below.
    EXPECT_EQ(Make(1972, 3, 1).GetDateAsInteger(), 790u);
    EXPECT_EQ(Make(1973, 1, 1).GetDateAsInteger(), 1096u);
    DateTime::UnpackedValue v;
    v.SetDateFromInteger(789);
    EXPECT_EQ(v, Make(1972, 2, 29));

    const DateTime::UnpackedValue t = Make(2024, 5, 17, 8, 3, 9, 45);
    EXPECT_EQ(t.GetDateAsInteger(), 19860u);
    EXPECT_EQ(t.GetTotalHoursAsInteger(), 19860u * 24 + 8);
    EXPECT_EQ(t.GetTotalMinutesAsInteger(), (19860u * 24 + 8) * 60 + 3);
    // 19860 days of 86400 seconds are 1715904000, and 08:03:09 adds 28989.
    EXPECT_EQ(t.GetTotalSecondsAsInteger(), 1715932989u);
    EXPECT_EQ(t.GetTotalMillisecondsAsInteger(), 1715932989045u);

    DateTime::UnpackedValue u;
    u.weekDay = 5;
    u.SetTotalMillisecondsFromInteger(1715932989045u);
    EXPECT_EQ(u, t);
    EXPECT_EQ(u.weekDay, 5);
}

TEST(UnpackedValue, YearBefore1970MakesEveryCountThrow) {
    // One second before 1970 begins, the nearest value that has to be refused.
    const DateTime::UnpackedValue v = Make(1969, 12, 31, 23, 59, 59);
    const char* text = "UnpackedValue::GetDateAsInteger() : year must not be less 1970";
    auto expectThrow = [&](auto fn) {
        try {
            fn();
            // Reached only when fn returns normally. An exception of another type is not caught
            // here and fails the test by leaving the lambda.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    // The text names GetDateAsInteger, yet the same text is expected from the MJD, hour, minute,
    // second and millisecond counts.
    expectThrow([&] { v.GetDateAsInteger(); });
    expectThrow([&] { v.GetDateAsIntegerMJD(); });
    expectThrow([&] { v.GetTotalHoursAsInteger(); });
    expectThrow([&] { v.GetTotalMinutesAsInteger(); });
    expectThrow([&] { v.GetTotalSecondsAsInteger(); });
    expectThrow([&] { v.GetTotalMillisecondsAsInteger(); });
    // A default value also has a year below 1970, so it cannot be counted until a date is set.
    expectThrow([] { DateTime::UnpackedValue().GetDateAsInteger(); });
}

TEST(UnpackedValue, FormatsFixedWidthTextsAndReadsThemBack) {
    const DateTime::UnpackedValue t = Make(2024, 5, 17, 8, 3, 9, 45);
    char buf[32];
    wchar_t wbuf[32];
    // FormatDateTime runs while this table is being built, so buf is already filled when the first
    // check reads it.
    struct Case {
        std::string expected;
        char* end;
    } cases[] = {
        {"2024-05-17 08:03:09.045", t.FormatDateTime(buf, '-', ':', ' ')},
    };
    EXPECT_EQ(std::string(buf), cases[0].expected);
    // The returned pointer stands at the terminator, just past the 23 characters written.
    EXPECT_EQ(cases[0].end, buf + 23);
    EXPECT_EQ(t.FormatDateTimeCompact(buf), buf + 15);
    EXPECT_STREQ(buf, "20240517-080309");
    EXPECT_EQ(t.FormatDate(buf, '/'), buf + 10);
    EXPECT_STREQ(buf, "2024/05/17");
    // A zero separator is left out instead of being written, so the date shrinks from 10
    // characters to 8.
    EXPECT_EQ(t.FormatDate(buf, '\0'), buf + 8);
    EXPECT_STREQ(buf, "20240517");
    EXPECT_EQ(t.FormatTime(buf, '_'), buf + 12);
    EXPECT_STREQ(buf, "08_03_09.045");
    // For the time, a zero separator drops the milliseconds as well: 6 characters instead of 12.
    EXPECT_EQ(t.FormatTime(buf, '\0'), buf + 6);
    EXPECT_STREQ(buf, "080309");

    EXPECT_EQ(t.FormatDateTime(wbuf, L'-', L':', L' '), wbuf + 23);
    EXPECT_EQ(std::wstring(wbuf), L"2024-05-17 08:03:09.045");
    DateTime::UnpackedValue r;
    ASSERT_TRUE(r.SetDateTimeFromString(wbuf, L'-', L':'));
    EXPECT_EQ(r, t);

    DateTime::UnpackedValue d;
    // Text after the ten characters of the date is accepted and ignored.
    EXPECT_TRUE(d.SetDateFromString(L"1999/12/31 and more", L'/'));
    EXPECT_EQ(d, Make(1999, 12, 31));
    EXPECT_TRUE(d.SetDateFromCompactString(L"20240229"));
    EXPECT_EQ(d, Make(2024, 2, 29));
    // Sets only the time: the date read from the compact text just before has to remain.
    EXPECT_TRUE(d.SetTimeFromString(L"23:59:58.999", L':'));
    EXPECT_EQ(d, Make(2024, 2, 29, 23, 59, 58, 999));
}

TEST(UnpackedValue, MalformedTextChangesNothing) {
    const DateTime::UnpackedValue original = Make(2024, 5, 17, 8, 3, 9, 45);
    struct Case {
        const char* what;
        bool (*parse)(DateTime::UnpackedValue&);
    } cases[] = {
        {"time without milliseconds",
         [](DateTime::UnpackedValue& v) { return v.SetTimeFromString(L"12:34:56", L':'); }},
        {"time with wrong separator",
         [](DateTime::UnpackedValue& v) { return v.SetTimeFromString(L"12-34-56.000", L':'); }},
        {"date with letter",
         [](DateTime::UnpackedValue& v) { return v.SetDateFromString(L"2024-0x-17", L'-'); }},
        {"short compact date",
         [](DateTime::UnpackedValue& v) { return v.SetDateFromCompactString(L"2024051"); }},
        {"date-time without space",
         [](DateTime::UnpackedValue& v) {
             // The separators for date and time can be chosen, but between the two parts only a
             // space is accepted, so "T" fails.
             return v.SetDateTimeFromString(L"2024-05-17T08:03:09.045", L'-', L':');
         }},
        {"date-time cut short",
         [](DateTime::UnpackedValue& v) {
             return v.SetDateTimeFromString(L"2024-05-17 08:03:09.04", L'-', L':');
         }},
        {"null text", [](DateTime::UnpackedValue& v) { return v.SetDateFromCompactString(nullptr); }},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh copy, so one that changes a field cannot affect the next.
        // "12:34:56" shows the rule: three good fields come before the missing milliseconds, yet
        // the hour has to stay 8.
        DateTime::UnpackedValue v = original;
        EXPECT_FALSE(c.parse(v)) << c.what;
        EXPECT_EQ(v, original) << c.what;
    }
}

TEST(UnpackedValue, ComparesFieldsInOrderIgnoringWeekDay) {
    DateTime::UnpackedValue a = Make(2024, 5, 17, 8, 3, 9, 45), b = a;
    a.weekDay = 1;
    b.weekDay = 6;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a <= b && a >= b);
    // Each entry is larger in one field and equal in those before it, while later fields may be
    // smaller: 2025-01-01 comes after 2024-05-17 although its month and day are lower.
    const DateTime::UnpackedValue later[] = {Make(2025, 1, 1),
                                             Make(2024, 6, 1),
                                             Make(2024, 5, 18),
                                             Make(2024, 5, 17, 9),
                                             Make(2024, 5, 17, 8, 4),
                                             Make(2024, 5, 17, 8, 3, 10),
                                             Make(2024, 5, 17, 8, 3, 9, 46)};
    for (const auto& l : later) {
        EXPECT_TRUE(a < l);
        EXPECT_TRUE(l > a);
        EXPECT_TRUE(a != l);
        EXPECT_FALSE(a >= l);
    }
}

TEST(UnpackedValue, FillsFromCalendarRecordsAndClocks) {
    std::tm tm{};
    const time_t t = 1715932989;
    // std::tm counts years from 1900 and months from 0, so May 2024 arrives as 124 and 4 and has
    // to be converted.
    gmtime_r(&t, &tm);
    DateTime::UnpackedValue v(tm);
    EXPECT_EQ(v, Make(2024, 5, 17, 8, 3, 9));
    EXPECT_EQ(v.weekDay, 5);  // a Friday
    std::tm back = v.GetAsStdTm();
    // timegm reads the fields as UTC, so getting t back shows that the year and month offsets were
    // restored.
    EXPECT_EQ(timegm(&back), t);

    DateTime::UnpackedValue fromTv;
    // The second argument is in nanoseconds: 45000000 of them are the 45 milliseconds expected
    // below.
    EXPECT_TRUE(fromTv.SetFromTimeVal(TimeVal(1715932989, 45000000)));
    EXPECT_EQ(fromTv, Make(2024, 5, 17, 8, 3, 9, 45));

    DateTime::UnpackedValue now;
    now.SetCurrentUtcTime();
    // The count is made signed before subtracting, so a clock read slightly later gives a small
    // negative number. Two seconds of tolerance cover the time between both reads.
    const int64_t diff = int64_t(now.GetTotalSecondsAsInteger()) - time(nullptr);
    EXPECT_LE(std::llabs(diff), 2);
    now._ClearTime();
    // In spite of its name, _ClearTime is expected to reset the date too, since the result must
    // equal a default value.
    EXPECT_EQ(now, DateTime::UnpackedValue());
}
