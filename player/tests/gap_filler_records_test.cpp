// The gap-filler settings record: which window covers a gap (week day, fallback day 0, bounds,
// over midnight, list order), what counts as a content gap, the unique categories, and the
// stored JSON form.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "json/json_value.h"
#include "media-elem.h"
#include "schedule/GapFillerRecords.h"
#include "zone_guard.h"

namespace gap_filler_records_test {

using MelvarDbServiceCommon::GapElem;
using MelvarDbServiceCommon::WeekDayType;
using VexoPlayer::GapFillerSettings;

// Window times and sizes are milliseconds counted from midnight. A whole day is 24 * 3600000 =
// 86400000, which fits easily in 32 bits.
constexpr uint32_t kHour = 3600000;

// Builds a window with exactly one category, so the category id alone tells a test which window
// was picked. The name follows the id, for example id 7 gives "c7".
GapElem Window(WeekDayType day, uint32_t startMs, uint32_t sizeMs, uint32_t categoryId) {
    GapElem w;
    w.Day = day;
    w.Time = startMs;
    w.Size = sizeMs;
    w.Categories.push_back({categoryId, L"c" + std::to_wstring(categoryId), 1});
    return w;
}

// Unix seconds of a local time in the guarded zone.
int64_t LocalUnix(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so March 2026 is stored as 126 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative flag makes mktime work out from the zone's rules whether summer time applies. A
    // fixed 0 would shift summer dates by an hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

// Maps a window without categories to 0, which stands for "nothing found". Windows in these tests
// therefore need ids other than 0.
uint32_t FirstCategory(const GapElem& w) {
    return w.Categories.empty() ? 0 : w.Categories.front().Id;
}

TEST(GapFillerRecords, GapElemIsTheFirstWindowOfTheLocalWeekDayWithDayZeroAsFallback) {
    // The guard has to exist before the first LocalUnix call, because mktime uses the zone in
    // force at the moment it runs.
    karbis_test::ZoneGuard zone("Europe/Berlin");
    // The Sunday list holds 11:00 to 12:00 (id 7) before 9:00 to 13:00 (id 8). The second encloses
    // the first, so between 11:00 and 12:00 only list order decides. Sorting the list by start
    // time would change the expected results.
    MelvarDbServiceCommon::GapFillerMap sundayAndAny;
    // 2026-03-01 is a Sunday, 2026-03-02 a Monday, 2026-03-03 a Tuesday.
    sundayAndAny[WeekDayType::Sunday] = {Window(WeekDayType::Sunday, 11 * kHour, kHour, 7),
                                         Window(WeekDayType::Sunday, 9 * kHour, 4 * kHour, 8)};
    sundayAndAny[WeekDayType::AnyDay] = {Window(WeekDayType::AnyDay, 0, 24 * kHour, 1)};
    MelvarDbServiceCommon::GapFillerMap tuesdayOnly;
    tuesdayOnly[WeekDayType::Tuesday] = {Window(WeekDayType::Tuesday, 0, 24 * kHour, 2)};
    MelvarDbServiceCommon::GapFillerMap lateEvening;
    // This window runs from 23:00 to 24:00, so its end lies at the very edge of the day.
    lateEvening[WeekDayType::AnyDay] = {Window(WeekDayType::AnyDay, 23 * kHour, kHour, 3)};

    struct Row {
        const char* name;
        // A null pointer stands for an empty map; the loop below swaps in one before the call.
        const MelvarDbServiceCommon::GapFillerMap* map;
        int64_t begin, end;
        uint32_t category;  // 0: the empty window
    };
    // A window need not contain the whole gap; touching it is enough. The gap 12:00 to 12:10 gets
    // id 7 because 11:00 is before the finish and the window's end, 12:00, is not before the
    // start. The gap 9:00 to 9:10 misses id 7, since 11:00 is after its finish, and goes on to id
    // 8. At 18:00 both Sunday windows have ended, which leaves day 0.
    const Row rows[] = {
        {"Sunday window ending exactly at the gap's start", &sundayAndAny, LocalUnix(2026, 3, 1, 12, 0),
         LocalUnix(2026, 3, 1, 12, 10), 7},
        {"earlier in list order wins", &sundayAndAny, LocalUnix(2026, 3, 1, 11, 30), LocalUnix(2026, 3, 1, 11, 40), 7},
        {"second window when the first misses", &sundayAndAny, LocalUnix(2026, 3, 1, 9, 0),
         LocalUnix(2026, 3, 1, 9, 10), 8},
        {"Sunday without match falls back to day 0", &sundayAndAny, LocalUnix(2026, 3, 1, 18, 0),
         LocalUnix(2026, 3, 1, 18, 5), 1},
        {"Monday served by day 0", &sundayAndAny, LocalUnix(2026, 3, 2, 8, 0), LocalUnix(2026, 3, 2, 8, 5), 1},
        {"Tuesday window does not serve a Monday", &tuesdayOnly, LocalUnix(2026, 3, 2, 8, 0),
         LocalUnix(2026, 3, 2, 8, 5), 0},
        // Over midnight the finish (00:10) is before the start (23:50): only a window reaching
        // from before the finish to after the start covers it, the evening window does not.
        {"over midnight, evening window", &lateEvening, LocalUnix(2026, 3, 2, 23, 50), LocalUnix(2026, 3, 3, 0, 10), 0},
        {"over midnight, whole-day window", &sundayAndAny, LocalUnix(2026, 3, 2, 23, 50), LocalUnix(2026, 3, 3, 0, 10),
         1},
        {"no windows", nullptr, LocalUnix(2026, 3, 2, 8, 0), LocalUnix(2026, 3, 2, 8, 5), 0},
    };
    // A named const map gives both branches of the conditional below the same type, so it yields a
    // reference and copies no map.
    const MelvarDbServiceCommon::GapFillerMap none;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FirstCategory(GapFillerSettings::GetGapElem(row.map ? *row.map : none, row.begin, row.end)),
                  row.category);
    }
}

TEST(GapFillerRecords, ContentGapNeedsMoreThanTheSettingAndSelectsTheContentMap) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    GapFillerSettings settings;
    // Both maps get a whole-day window under the same day key, so day and time cannot influence
    // the result: id 4 means the gap map was used, id 5 the content map.
    settings.Settings.GetGapFillerSettings()[WeekDayType::AnyDay] = {Window(WeekDayType::AnyDay, 0, 24 * kHour, 4)};
    settings.Settings.GetContentFillerSettings()[WeekDayType::AnyDay] = {
        Window(WeekDayType::AnyDay, 0, 24 * kHour, 5)};
    const int64_t begin = LocalUnix(2026, 3, 2, 10, 0);
    // With default settings the limit is exclusive: a gap of exactly 90 seconds is still an
    // ordinary one, and 91 seconds is the first length that counts as content.
    EXPECT_FALSE(settings.IsContentFiller(begin, begin + 90));
    EXPECT_TRUE(settings.IsContentFiller(begin, begin + 91));
    EXPECT_EQ(FirstCategory(settings.GetGapElem(begin, begin + 90)), 4u);
    EXPECT_EQ(FirstCategory(settings.GetGapElem(begin, begin + 91)), 5u);
    // Turning ContentCrop off overrides the length test, so the same 91 seconds that qualified
    // above no longer do.
    settings.Settings.GetCommonSettings().ContentCrop = false;
    EXPECT_FALSE(settings.IsContentFiller(begin, begin + 91));
}

TEST(GapFillerRecords, UniqueCategoriesKeepTheContentFillerNameAndJsonReadsBack) {
    GapFillerSettings settings;
    // The value is larger than 32 bits can hold (4294967295), so the round trip below would fail
    // if the time stamp were narrowed on the way.
    settings.TimeStamp = 1234567890123;
    // The same id 6 is placed in both maps, under different days and names. One resulting entry
    // shows that categories are merged by id across days and maps, and its name shows which map
    // takes precedence.
    auto gap = Window(WeekDayType::Monday, 0, kHour, 6);
    gap.Categories.front().Name = L"from gap";
    auto content = Window(WeekDayType::Sunday, 0, kHour, 6);
    content.Categories.front().Name = L"from content";
    settings.Settings.GetGapFillerSettings()[WeekDayType::Monday] = {gap};
    settings.Settings.GetContentFillerSettings()[WeekDayType::Sunday] = {content};
    const auto categories = settings.GetUniqueCategories();
    ASSERT_EQ(categories.size(), 1u);
    EXPECT_EQ(categories.begin()->Name, L"from content");
    EXPECT_TRUE(GapFillerSettings().GetUniqueCategories().empty());

    JSON::Value json;
    settings.GetToJson(json);
    GapFillerSettings back;
    ASSERT_TRUE(back.SetFromJson(json));
    EXPECT_EQ(back.TimeStamp, settings.TimeStamp);
    JSON::Value again;
    back.GetToJson(again);
    // Comparing the serialized text checks the stored form as a whole, windows and categories
    // included, without naming each field.
    EXPECT_EQ(again.GetStringUtf8(), json.GetStringUtf8());
    // Without "CommonSettings" the record does not read.
    JSON::Value bare;
    bare[L"TimeStamp"] = 5;
    EXPECT_FALSE(GapFillerSettings().SetFromJson(bare));
}

}  // namespace gap_filler_records_test

namespace gap_filler_records_test {

using VexoPlayer::GapFillerChoiceHistory;

TEST(GapFillerRecords, ChoiceHistoryReadsTheLaterOfRepeatedIdsAndZeroForMissingMembers) {
    struct Row {
        const char* name;
        const char* json;
        const char* gap;      // "id:time,..." expected, ascending
        const char* content;  // "id:index,..."
    };
    // An entry that is an object with an id is kept, and a missing or mistyped value reads as 0;
    // the bare 5 is dropped. A history that is absent or not an array reads as empty, and reading
    // still succeeds. The id 30064771072 is 7 * 2^32, so cutting it to 32 bits would turn it into
    // 0.
    const Row rows[] = {
        {"repeated id", R"({"GapFillerHistory":[{"DbId":7,"PlayTime":10},{"DbId":7,"PlayTime":20}]})", "7:20", ""},
        {"missing and mistyped members",
         R"({"GapFillerHistory":[{"DbId":3},{"PlayTime":"x","DbId":4},5],"ContentFillerHistory":[{"GapId":9}]})",
         "3:0,4:0", "9:0"},
        {"no content history", R"({"GapFillerHistory":[{"DbId":1,"PlayTime":1700000000}]})", "1:1700000000", ""},
        {"not arrays", R"({"GapFillerHistory":{},"ContentFillerHistory":3})", "", ""},
        {"both", R"({"ContentFillerHistory":[{"GapId":30064771072,"CategoryIndex":2}],"GapFillerHistory":[]})", "",
         "30064771072:2"},
    };
    // Flattens either history to text such as "3:0,4:0". It is generic because the two containers
    // need not share key and value types, and it keeps their iteration order, so the expected
    // strings also check the ascending ids.
    const auto text = [](const auto& entries) {
        std::string out;
        for (const auto& [key, value] : entries) {
            if (!out.empty())
                out += ',';
            out += std::to_string(key);
            out += ':';
            out += std::to_string(value);
        }
        return out;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(row.json), json));
        GapFillerChoiceHistory history;
        ASSERT_TRUE(history.SetFromJson(json));
        EXPECT_EQ(text(history.GapFiller.Times), row.gap);
        EXPECT_EQ(text(history.ContentFiller.Positions), row.content);
        // Written back in ascending keys, it reads the same.
        JSON::Value written;
        history.GetToJson(written);
        // Reading into a fresh object ensures that nothing left over from the first read can hide
        // a value lost in writing.
        GapFillerChoiceHistory back;
        ASSERT_TRUE(back.SetFromJson(written));
        EXPECT_EQ(text(back.GapFiller.Times), row.gap);
        EXPECT_EQ(text(back.ContentFiller.Positions), row.content);
    }
    GapFillerChoiceHistory history;
    // The ids are added in descending order, 9 then 2, so the expected text shows that output is
    // ordered by id and not by insertion.
    history.GapFiller.Update(9, 5);
    history.GapFiller.Update(2, 0);
    JSON::Value written;
    history.GetToJson(written);
    EXPECT_EQ(written.GetStringUtf8(),
              R"({"ContentFillerHistory":[],"GapFillerHistory":[{"DbId":2,"PlayTime":0},{"DbId":9,"PlayTime":5}]})");
    // Id 2 was stored with time 0, while the unknown id 3 also reports 0. Only IsElemExists can
    // tell a recorded 0 from no record.
    EXPECT_TRUE(history.GapFiller.IsElemExists(2));
    EXPECT_EQ(history.GapFiller.GetElemPlayTime(3), 0);
    EXPECT_EQ(history.ContentFiller.GetCategoryIndex(3), 0u);
}

TEST(GapFillerRecords, ItemStoresTheElementsOwnJson) {
    auto elem = media::CreateMediaElemObject();
    elem->SetElemType(media::MediaElemType::Phono);
    elem->SetFilePath(L"/media/filler.mp3");
    elem->SetDbId(77);
    VexoPlayer::GapFillerItemValue item;
    item.Elem = elem;
    JSON::Value json;
    item.GetToJson(json);
    // The element's own output serves as the reference, so this check holds the item to adding no
    // wrapper or extra members of its own.
    JSON::Value direct;
    elem->GetToJson(direct);
    EXPECT_EQ(json.GetStringUtf8(), direct.GetStringUtf8());
    VexoPlayer::GapFillerItemValue back;
    ASSERT_TRUE(back.SetFromJson(json));
    // This must stop the test on null, because the lines below dereference the element.
    ASSERT_NE(back.Elem, nullptr);
    // Reading creates a new element instead of finding the existing one, so the two are equal in
    // content but not in identity.
    EXPECT_NE(back.Elem, elem);
    EXPECT_EQ(back.Elem->GetDbId(), 77u);
    EXPECT_EQ(back.Elem->GetFilePath(), L"/media/filler.mp3");
    // An item without an element writes nothing and leaves the value undefined, rather than
    // producing an empty object.
    JSON::Value empty;
    VexoPlayer::GapFillerItemValue().GetToJson(empty);
    EXPECT_EQ(empty.Type(), JSON::ObjectType_Undefined);
}

}  // namespace gap_filler_records_test
