/*
 * Checks how gap-filler settings are written to and read from JSON, and how a window packs its day
 * and times into one number. The settings hold common options plus two lists of windows grouped by
 * week day, one for gaps and one for content. Reading is checked from a populated object, because
 * what an absent or malformed member leaves behind depends on what was there before. Written text
 * is compared whole, so key order and default values are part of the checks.
 */
#include <gtest/gtest.h>

#include <set>

#include "Filler/GapFillerSettings.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

TEST(GapFillerSettings, DefaultTextAndRequiredCommonSettings) {
    GapFillerSettings settings;
    JSON::Value json;
    ASSERT_TRUE(settings.Serialize(json).IsOk());
    EXPECT_EQ(dbtest::Text(json),
              R"({"CommonSettings":{"ContentCrop":true,"FillPlannedTimeOnly":false,"FillRetr":true,"GapCrop":true,)"
              R"("UseContentIfGapMoreThanSecs":90},"ContentFiller":[],"GapFiller":[]})");

    // Five seconds differs from the default of 90, so each row shows whether the common settings
    // were replaced or left alone. One window per list does the same for the two lists.
    settings.GetCommonSettings().UseContentIfGapMoreThanSecs = 5;
    settings.GetGapFillerSettings()[WeekDayType::Monday].emplace_back();
    settings.GetContentFillerSettings()[WeekDayType::Sunday].emplace_back();

    struct Row {
        const char* json;
        const char* error;
        int32_t secs;
        size_t gapDays;
        size_t contentDays;
    };
    // Each row reads into a copy of the settings above (one gap day, one content day, 5 s).
    const Row rows[] = {
        {R"({"GapFiller":[]})", "CommonSettings not found", 5, 1, 1},
        {R"({"CommonSettings":{}})", "", 90, 1, 1},
        {R"({"CommonSettings":{},"GapFiller":[]})", "", 90, 0, 1},
        {R"({"CommonSettings":{"UseContentIfGapMoreThanSecs":"x","FillRetr":0},"ContentFiller":[]})", "", 90, 1, 0},
        {R"({"CommonSettings":{},"GapFiller":{}})", R"(GapFillerSettings: "GapFiller" cannot be read: filler windows is not an array)", 90, 1, 1},
        {R"({"CommonSettings":{},"GapFiller":[{"Day":1},5]})",
         R"(GapFillerSettings: "GapFiller" cannot be read: filler windows: element 1 is not an object)", 90, 1, 1},
        {R"({"CommonSettings":{},"ContentFiller":[{"Day":2,"Categories":[{"Id":1},"x"]}]})",
         R"(GapFillerSettings: "ContentFiller" cannot be read: Categories: element 1 is not an object)", 90, 1, 1},
        {R"({"CommonSettings":{},"ContentFiller":[{"Categories":7}]})",
         R"(GapFillerSettings: "ContentFiller" cannot be read: Categories is not an array)", 90, 1, 1},
    };
    // The order of reading shows in the results. Without "CommonSettings" nothing changes. Once it
    // is present its values are applied, even when a list fails afterwards: the row with
    // "GapFiller":{} reports an error, yet has 90 seconds and still its old gap day. An absent
    // list is kept, while an empty array clears it.
    for (const Row& row : rows) {
        GapFillerSettings read = settings;
        ErrInfo ei = read.Deserialize(dbtest::Doc(row.json));
        // Rows that should succeed expect an empty error text, so this one comparison covers both
        // outcomes.
        EXPECT_EQ(text::UTF16_UTF8(ei.Silent().GetErrorStr()), row.error) << row.json;
        EXPECT_EQ(read.GetCommonSettings().UseContentIfGapMoreThanSecs, row.secs) << row.json;
        EXPECT_EQ(read.GetGapFillerSettings().size(), row.gapDays) << row.json;
        EXPECT_EQ(read.GetContentFillerSettings().size(), row.contentDays) << row.json;
    }
}

// Windows of days 3, 1, 3 come back as day 1, then the day-3 windows in the order read.
TEST(GapFillerSettings, DayOrderAndCategories) {
    GapFillerSettings settings;
    ASSERT_TRUE(settings
                    .Deserialize(dbtest::Doc(
                        R"({"CommonSettings":{"FillPlannedTimeOnly":true},"GapFiller":[)"
                        R"({"Day":3,"Time":1000,"Size":5},{"Day":1,"Time":2000,"Size":6},)"
                        R"({"Day":3,"Time":500,"Size":7,"Categories":[{"Id":9,"Name":"Jazz","Type":2},{"Id":4}]}]})"))
                    .IsOk());
    EXPECT_TRUE(settings.GetCommonSettings().FillPlannedTimeOnly);
    const auto& day3 = settings.GetGapFillerSettings().at(WeekDayType::Wednesday);
    // The container's size counts days, not windows: both day-3 windows sit under one key.
    ASSERT_EQ(day3.size(), 2u);
    // The last window is the one read last, although its Time of 500 is earlier than 1000. Windows
    // within a day are not sorted by time.
    EXPECT_EQ(day3.back().Categories.front().Name, L"Jazz");
    JSON::Value json;
    ASSERT_TRUE(settings.Serialize(json).IsOk());
    EXPECT_EQ(dbtest::Text(json[L"GapFiller"]),
              R"([{"Categories":[],"Day":1,"Size":6,"Time":2000},{"Categories":[],"Day":3,"Size":5,"Time":1000},)"
              R"({"Categories":[{"Id":9,"Name":"Jazz","Type":2},{"Id":4,"Name":"","Type":0}],"Day":3,"Size":7,"Time":500}])");
    GapFillerSettings again;
    ASSERT_TRUE(again.Deserialize(json).IsOk());
    JSON::Value json2;
    ASSERT_TRUE(again.Serialize(json2).IsOk());
    EXPECT_EQ(dbtest::Text(json2), dbtest::Text(json));

    // The set compares categories by id alone. The second insert with id 5 is dropped and the
    // first name stays, while the largest 32-bit id sorts after 5.
    std::set<GapCategory> categories;
    categories.insert(GapCategory(5, L"first", 1));
    categories.insert(GapCategory(5, L"second", 2));
    categories.insert(GapCategory(4294967295u, L"last", 0));
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_EQ(categories.begin()->Name, L"first");
}

TEST(GapFillerSettings, WindowIds) {
    struct Row {
        uint32_t day;
        uint32_t time;
        uint32_t size;
        uint64_t fields[5];  // day, start hour, start minute, end hour, end minute
    };
    const Row rows[] = {
        {2, 3600000, 90 * 60000, {2, 1, 0, 2, 30}},
        {2, 3630000, 90 * 60000, {2, 1, 0, 2, 30}},        // 01:00:30: seconds do not count
        {5, 23 * 3600000u, 3600000, {5, 23, 0, 24, 0}},    // ends at hour 24
        {0, 0, 0, {0, 0, 0, 0, 0}},
        {17, 59 * 60000, 60000, {1, 0, 59, 1, 0}},         // day's low 4 bits
        {7, 4294967295u, 2, {7, 1193, 2, 0, 0}},           // end wraps; hour's low 8 bits
    };
    // Times and sizes are milliseconds. For 3630000 and 5400000 the start is 60 whole minutes,
    // 1:00, and the end at 9030000 is 150 whole minutes, 2:30. In the last row 4294967295 + 2
    // wraps to 1, so the end is 0:00.
    for (const Row& row : rows) {
        GapElem window;
        window.Day = static_cast<WeekDayType>(row.day);
        window.Time = row.time;
        window.Size = row.size;
        const uint64_t id = window.GetId();
        // The day starts at bit 32, and the four time fields take one byte each below it. Start
        // hour 1193 does not fit in its byte and leaves 1193 & 0xFF = 169.
        const uint64_t expected = row.fields[0] << 32 | (row.fields[1] & 0xFF) << 24 | row.fields[2] << 16 |
                                  (row.fields[3] & 0xFF) << 8 | row.fields[4];
        EXPECT_EQ(id, expected) << row.day << " " << row.time << " " << row.size;
        // Day 17 would set bit 36; keeping only its low four bits gives 1, so nothing lies above
        // bit 35.
        EXPECT_EQ(id >> 36, 0u);
    }
}
