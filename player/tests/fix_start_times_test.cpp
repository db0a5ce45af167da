/*
 * Checks how ScheduleBlocksIdx keeps fixed start times and invalid-item marks, both looked up by a
 * key of day, block and element. Single calls, a packed day buffer, the JSON listing and pruning
 * are exercised in turn, and results are read back through the index's own getters. Tests that
 * depend on local time run their whole body through InEveryZone and build a new index inside it,
 * so no state carries over between runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule_test_util.h"

namespace fix_start_times_test {

using DateTime::Time;
using VexoPlayer::FixStartTimeKey;
using VexoPlayer::ScheduleBlocksIdx;

// 2024-01-01 12:00:00 UTC in seconds since 1970; the same reading on the local clock has the
// same local wall-clock value in every zone.
constexpr int64_t kNoonWallSeconds = 1704110400;
// Added to seconds since 1970 before scaling to the 100 ns units of a file time.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;

Time LocalDay(const wchar_t* date) {
    return Time::FromLocalStringW(date, L"%Y-%m-%d");
}

Time LocalTime(const wchar_t* text) {
    return Time::FromLocalStringW(text, L"%Y-%m-%d %H:%M:%S");
}

// Appends one 16-byte record: element id, block id, then time, each with its lowest byte first.
// The element comes before the block here, the reverse of the FixStartTimeKey constructor.
void PutRecord(std::vector<unsigned char>& buffer, uint32_t elemId, uint32_t blockId, int64_t fileTime) {
    unsigned char record[16];
    for (int i = 0; i < 4; ++i) {
        record[i] = static_cast<unsigned char>(elemId >> (8 * i));
        record[4 + i] = static_cast<unsigned char>(blockId >> (8 * i));
    }
    // The unsigned cast keeps the shift from copying the sign bit of a negative time.
    for (int i = 0; i < 8; ++i)
        record[8 + i] = static_cast<unsigned char>(static_cast<uint64_t>(fileTime) >> (8 * i));
    buffer.insert(buffer.end(), record, record + 16);
}

TEST(FixStartTimes, SetFixStartTimeChangesTheListOnlyForCompleteKeysAndNewValues) {
    ScheduleBlocksIdx index;
    // The day must be non-zero, because a default Time counts as a missing day in the incomplete
    // keys below.
    const FixStartTimeKey key(Time(86400 * Time::kNsPerSec), 10, 3);
    const Time t1(1000), t2(2000);
    // The order matters: each step starts from what the previous one stored. Both nullopt and a
    // default Time remove the entry, and removing an absent one reports no change.
    struct Step {
        std::optional<Time> t;
        bool changed;
        std::optional<Time> stored;
    } steps[] = {
        {std::nullopt, false, std::nullopt}, {Time(), false, std::nullopt}, {t1, true, t1},
        {t1, false, t1},                     {t2, true, t2},                {Time(), true, std::nullopt},
        {t1, true, t1},                      {std::nullopt, true, std::nullopt},
        {std::nullopt, false, std::nullopt},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(index.SetFixStartTime(key, step.t), step.changed);
        EXPECT_EQ(index.GetFixStartTime(key), step.stored);
        EXPECT_EQ(index.IsFixStartTime(key), step.stored.has_value());
    }
    // Each key lacks one part: day, block or element. Both setters must refuse it and leave
    // nothing behind.
    for (const FixStartTimeKey& incomplete :
         {FixStartTimeKey(Time(), 10, 3), FixStartTimeKey(key.Day, 0, 3), FixStartTimeKey(key.Day, 10, 0)}) {
        EXPECT_FALSE(index.SetFixStartTime(incomplete, t1));
        EXPECT_FALSE(index.IsFixStartTime(incomplete));
        EXPECT_FALSE(index.SetInvalidScheduleItem(incomplete, {}));
        EXPECT_FALSE(index.IsScheduleItemInvalid(incomplete));
    }
    // Unlike SetFixStartTime, repeating the same call still returns true.
    EXPECT_TRUE(index.SetInvalidScheduleItem(key, {}));
    EXPECT_TRUE(index.SetInvalidScheduleItem(key, {}));
    EXPECT_TRUE(index.IsScheduleItemInvalid(key));
}

TEST(FixStartTimes, DayBufferSetsAndRemovesAndListsTheChangesInEveryZone) {
    karbis_schedule_test::InEveryZone([] {
        ScheduleBlocksIdx index;
        const Time day = LocalDay(L"2024-01-01");
        // Gives the zero-time record for element 2 something to remove; otherwise it would not
        // appear in the change list.
        index.SetFixStartTime(FixStartTimeKey(day, 10, 2), LocalTime(L"2024-01-01 11:00:00"));
        std::vector<unsigned char> buffer;
        // The extra 5 units are 500 ns: the stored time keeps them, while the JSON value in
        // microseconds drops them.
        PutRecord(buffer, 1, 10, (kNoonWallSeconds + kFileTimeEpochSeconds) * 10000000 + 5);
        PutRecord(buffer, 2, 10, 0);
        buffer.resize(40, 0xff);  // not a whole record: ignored
        JSON::Value stfx;
        ASSERT_TRUE(index.SetFixStartTimesFromBuffer(day, buffer.data(), buffer.size(), &stfx));
        // Members are written in key order.
        EXPECT_EQ(stfx.GetString(), L"{\"Date\":\"2024-01-01\",\"Values\":[{\"BlockId\":10,\"ElemId\":1,"
                                    L"\"Time\":1704110400000000},{\"BlockId\":10,\"ElemId\":2}]}");
        EXPECT_EQ(index.GetFixStartTime(FixStartTimeKey(day, 10, 1)),
                  Time(LocalTime(L"2024-01-01 12:00:00").Ns() + 500));
        EXPECT_FALSE(index.IsFixStartTime(FixStartTimeKey(day, 10, 2)));

        JSON::Value untouched;
        EXPECT_FALSE(index.SetFixStartTimesFromBuffer(day, buffer.data(), buffer.size(), &untouched))
            << "nothing changed: no notification";
        EXPECT_EQ(untouched.Type(), JSON::ObjectType_Undefined);
        // 15 bytes is one short of a record, so nothing is applied.
        EXPECT_FALSE(index.SetFixStartTimesFromBuffer(day, buffer.data(), 15, &untouched));

        // Without notification the buffer is applied all the same.
        std::vector<unsigned char> removal;
        PutRecord(removal, 1, 10, 0);
        // False here means only that no change list was produced; the next check shows the removal
        // took place.
        EXPECT_FALSE(index.SetFixStartTimesFromBuffer(day, removal.data(), removal.size(), nullptr));
        EXPECT_FALSE(index.IsFixStartTime(FixStartTimeKey(day, 10, 1)));
    });
}

TEST(FixStartTimes, StartTimesOfADayAreListedInKeyOrderAsLocalMicroseconds) {
    karbis_schedule_test::InEveryZone([] {
        ScheduleBlocksIdx index;
        const Time day = LocalDay(L"2024-01-01");
        JSON::Value list;
        EXPECT_TRUE(index.GetStartTimes(day, list));
        EXPECT_EQ(list.GetString(), L"[]");
        const Time noon = LocalTime(L"2024-01-01 12:00:00");
        index.SetFixStartTime(FixStartTimeKey(day, 20, 1), noon);
        // 1999 ns past noon must be listed as 1 microsecond, so the value is cut, not rounded to
        // 2. Block 10 is added after block 20 but listed first.
        index.SetFixStartTime(FixStartTimeKey(day, 10, 7), Time(noon.Ns() + 1999));
        // Its time falls on January 1, yet it must stay out of that day's list: the key's day
        // decides, not the stored time.
        index.SetFixStartTime(FixStartTimeKey(LocalDay(L"2024-01-02"), 10, 1), noon);
        // An array that already holds items is replaced, not appended to.
        JSON::Value reused;
        reused[0UL] = L"old";
        EXPECT_TRUE(index.GetStartTimes(day, reused));
        EXPECT_EQ(reused.GetString(), L"[{\"BlockId\":10,\"ElemId\":7,\"Time\":1704110400000001},"
                                      L"{\"BlockId\":20,\"ElemId\":1,\"Time\":1704110400000000}]");
        JSON::Value text;
        text = L"not an array";
        EXPECT_THROW(index.GetStartTimes(day, text), JSON::Exception);
    });
}

TEST(FixStartTimes, PruneRemovesDaysBeforeTheDayBeforeYesterday) {
    karbis_schedule_test::InEveryZone([] {
        // Berlin's 2024-03-31 has 23 hours.
        const wchar_t* days[] = {L"2024-03-27", L"2024-03-28", L"2024-03-29", L"2024-03-30", L"2024-03-31"};
        ScheduleBlocksIdx index;
        uint32_t elem = 1;
        for (const wchar_t* d : days) {
            index.SetFixStartTime(FixStartTimeKey(LocalDay(d), 10, elem), LocalDay(d));
            index.SetInvalidScheduleItem(FixStartTimeKey(LocalDay(d), 10, elem), {});
            ++elem;
        }
        // Two days go, March 27 and 28, each with a start time and an invalid mark, hence 4. March
        // 29 stays although its midnight is more than 48 hours before 20:00 on the 31st: the limit
        // counts calendar days.
        EXPECT_EQ(index.PruneFixStartTimes(LocalTime(L"2024-03-31 20:00:00")), 4u);
        for (uint32_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const FixStartTimeKey key(LocalDay(days[i]), 10, i + 1);
            EXPECT_EQ(index.IsFixStartTime(key), i >= 2);
            EXPECT_EQ(index.IsScheduleItemInvalid(key), i >= 2);
        }
        EXPECT_EQ(index.PruneFixStartTimes(LocalTime(L"2024-03-31 20:00:00")), 0u);
    });
}

}  // namespace fix_start_times_test
