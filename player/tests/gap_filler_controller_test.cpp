// The gap filler against the database-service stand-in: the filler items it loads and refreshes
// (first load, changed, deleted and archived stamps, dropped categories, a failed stamps
// request, the ten-minute tick), and the element it chooses for a gap (cropping, trimming,
// rotation over elements and over the categories of a content window, the choice history over
// a restart), called from the brain and from another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreEvents.h"
#include "base/PlayerEvents.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-metadata.h"
#include "schedule/GapFillerController.h"
#include "schedule_brain_harness.h"
#include "storage/IKeyStorage.h"
#include "text/text_conv.h"
#include "user-attribute.h"
#include "wait_until.h"

namespace gap_filler_controller_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;
using karbis_schedule_harness::Scenario;
using MelvarDbServiceCommon::GapCategory;
using VexoPlayer::GapFillerController;

struct Category {
    uint32_t id;
    const wchar_t* name;
};

// Categories of the tests; all of phono type Music (3).
constexpr uint32_t kMusic = 3;
constexpr Category kPop{3, L"Pop"}, kRock{4, L"Rock"};

// The files of the filler elements: copies of one short tone (the file keeper keeps only what
// plays), in a folder of the test.
std::filesystem::path MediaFolder() {
    return std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) / "gap-filler-media";
}

class MediaFiles {
public:
    MediaFiles() {
        std::filesystem::create_directories(MediaFolder());
        const std::string tone = (MediaFolder() / "tone.wav").string();
        _ok = std::system(("sox -n -r 48000 -c 2 -b 16 '" + tone + "' synth 0.2 sine 440 >/dev/null 2>&1").c_str()) == 0;
    }
    ~MediaFiles() { std::filesystem::remove_all(MediaFolder()); }
    bool Ok() const { return _ok; }

private:
    bool _ok = false;
};

std::wstring MediaPath(uint32_t id) {
    const auto path = MediaFolder() / ("filler-" + std::to_string(id) + ".wav");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        std::filesystem::copy_file(MediaFolder() / "tone.wav", path, ec);
    return text::UTF8_UTF16(path.string());
}

// A filler element as the service keeps it: its categories (by id and name), a marking of the
// given length and a stamp.
std::shared_ptr<media::MediaElem> FillerElem(uint32_t id, const std::vector<Category>& categories, double seconds,
                                             uint64_t stamp = 1) {
    auto elem = media::CreateMediaElemObject();
    elem->SetElemType(media::MediaElemType::Phono);
    elem->SetPhonoType(static_cast<media::PhonoElemType>(kMusic));
    elem->SetDbId(id);
    elem->SetFilePath(MediaPath(id));
    elem->SetMaxTmStamp(stamp);
    auto marking = media::CreateMediaElemMarkingObject();
    marking->SetFreq(48000);
    marking->SetSourceDuration(seconds);
    elem->SetMarking(marking);
    auto metadata = media::CreateMediaMetadataObject();
    for (const Category& category : categories)
        metadata->AddPredefinedAttrValue(media::PredefinedAttribute::Categories,
                                         std::make_shared<media::UserAttributeValue>(category.id, category.name));
    elem->SetMetadata(metadata);
    return elem;
}

JSON::Value DbElem(const std::shared_ptr<media::MediaElem>& elem) {
    JSON::Value json;
    elem->GetToJson(json);
    JSON::Value record;
    record[L"elem_id"] = elem->GetDbId();
    record[L"time_stamp"] = elem->GetMaxTmStamp();
    record[L"deleted"] = false;
    record[L"elem_json"] = json.GetString();
    return record;
}

JSON::Value DbElems(const std::vector<std::shared_ptr<media::MediaElem>>& elems) {
    JSON::Value members;
    JSON::Value& list = members[L"db_elems"];
    list.SetTypeArray();
    for (size_t i = 0; i < elems.size(); ++i)
        list[i] = DbElem(elems[i]);
    return members;
}

// One window of every day (key 0), from the hour for the hours, with those categories.
struct Window {
    uint32_t fromHour;
    uint32_t hours;
    std::vector<Category> categories;
};

JSON::Value WindowsJson(const std::vector<Window>& windows) {
    JSON::Value list;
    list.SetTypeArray();
    for (size_t i = 0; i < windows.size(); ++i) {
        JSON::Value& w = list[i];
        w[L"Day"] = 0u;
        w[L"Time"] = windows[i].fromHour * 3600000u;
        w[L"Size"] = windows[i].hours * 3600000u;
        JSON::Value& categories = w[L"Categories"];
        categories.SetTypeArray();
        for (size_t c = 0; c < windows[i].categories.size(); ++c) {
            categories[c][L"Id"] = windows[i].categories[c].id;
            categories[c][L"Name"] = windows[i].categories[c].name;
            categories[c][L"Type"] = kMusic;
        }
    }
    return list;
}

std::wstring SettingsText(const std::vector<Window>& gap, const std::vector<Window>& content = {},
                          bool contentCrop = true, int32_t contentAfterSecs = 200) {
    JSON::Value settings;
    settings[L"CommonSettings"][L"UseContentIfGapMoreThanSecs"] = contentAfterSecs;
    settings[L"CommonSettings"][L"ContentCrop"] = contentCrop;
    settings[L"GapFiller"] = WindowsJson(gap);
    settings[L"ContentFiller"] = WindowsJson(content);
    return settings.GetString();
}

JSON::Value SettingsRule(const std::wstring& text, uint64_t stamp) {
    JSON::Value rule;
    rule[L"when"][L"key"] = L"schedule\\5\\GAP_FILLER.json";
    rule[L"members"][L"type"] = L"TextSettings";
    rule[L"members"][L"key"] = L"schedule\\5\\GAP_FILLER.json";
    rule[L"members"][L"time_stamp"] = stamp;
    rule[L"members"][L"text_data"] = text;
    JSON::Value list;
    list[0UL] = rule;
    return list;
}

// A started harness whose service serves the settings text and, for the first load, the
// elements.
HarnessOptions Options(const std::wstring& settings, const std::vector<std::shared_ptr<media::MediaElem>>& elems) {
    JSON::Value replies;
    replies[L"select_settings_by_key"] = SettingsRule(settings, 10);
    replies[L"select_db_elems_from_category_by_cat_ids"][L"members"] = DbElems(elems);
    HarnessOptions options;
    options.scenarioA = options.scenarioB = Scenario(replies);
    return options;
}

GapFillerController* Filler(ScheduleBrainHarness& h) {
    return h.Brain().FindController<GapFillerController>(11);
}

size_t RecordCount(const wchar_t* text) {
    return ScheduleBrainHarness::Records(text).size();
}

bool Stored(ScheduleBrainHarness& h, uint32_t id) {
    return Filler(h)->GetStorageProxy()->GetAnyTypeValue(std::to_wstring(id)) != nullptr;
}

// A reload has stored items `count` times since the log was cleared.
bool StoredTimes(size_t count) {
    return karbis_test::WaitUntil(
        [&] { return RecordCount(L"GapFillerController. Update gap filler storage. Total elems:") >= count; },
        std::chrono::seconds(30));
}

// The brain thread has seen the refresh end.
bool ReloadEnded(ScheduleBrainHarness& h) {
    return karbis_test::WaitUntil([&] {
        bool running = true;
        h.Brain().DoVoidFuncSync([&] { running = Filler(h)->IsReloadRunning(); });
        return !running;
    });
}

bool Replace(ScheduleBrainHarness& h, const JSON::Value& replies) {
    JSON::Value command;
    command[L"replies"] = replies;
    return h.ServerA().Control(command.GetStringUtf8()) && h.ServerB().Control(command.GetStringUtf8());
}

// The settings item changed on the service: its new text is fetched and stored.
bool ChangeSettings(ScheduleBrainHarness& h, const std::wstring& text, uint64_t stamp) {
    JSON::Value replies;
    replies[L"select_settings_by_key"] = SettingsRule(text, stamp);
    if (!Replace(h, replies))
        return false;
    JSON::Value msg;
    msg[L"msg"] = L"settings_changed_event";
    msg[L"subscriber_id"] = 0u;
    msg[L"key"] = L"schedule\\5\\GAP_FILLER.json";
    msg[L"time_stamp"] = stamp;
    JSON::Value command;
    command[L"push"] = msg;
    if (!h.ServerA().Control(command.GetStringUtf8()))
        return false;
    // Stored on the brain thread, where the same turn copies it into the gap filler.
    return karbis_test::WaitUntil([&] {
        const auto stored = std::dynamic_pointer_cast<const VexoPlayer::GapFillerSettingsValue>(
            h.Schedule()->GetScheduleStorageProxy()->GetAnyTypeValue(VexoPlayer::GapFillerSettingsTypeId));
        return stored && stored->TimeStamp == static_cast<int64_t>(stamp);
    });
}

std::vector<uint32_t> Ids(const std::vector<std::shared_ptr<media::MediaElem>>& elems) {
    std::vector<uint32_t> ids;
    for (const auto& elem : elems)
        ids.push_back(elem->GetDbId());
    return ids;
}

TEST(GapFillerController, ElementJsonCarriesTheCategoriesTheIndexReads) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    const auto elem = FillerElem(11, {kPop, kRock}, 180.5, 42);
    JSON::Value json;
    elem->GetToJson(json);
    auto back = media::CreateMediaElemObject();
    ASSERT_TRUE(back->SetFromJson(json));
    EXPECT_EQ(back->GetMaxTmStamp(), 42u);
    EXPECT_DOUBLE_EQ(back->GetRealOrPlannedDuration(), 180.5);
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    std::vector<std::wstring> seen;
    Filler(h)->EnumerateElemCategories(back, [&](uint32_t id, const std::wstring& name, uint32_t type) {
        seen.push_back(std::to_wstring(id) + L":" + name + L":" + std::to_wstring(type));
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"3:Pop:3", L"4:Rock:3"}));
}

TEST(GapFillerController, FirstLoadAsksOnceForEveryCategoryAndStoresWhatParses) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    auto broken = DbElem(FillerElem(13, {kRock}, 60));
    broken[L"elem_json"] = L"{not json";
    JSON::Value replies;
    replies[L"select_settings_by_key"] = SettingsRule(SettingsText({{0, 24, {kPop, kRock}}}), 10);
    JSON::Value members = DbElems({FillerElem(11, {kPop}, 60), FillerElem(12, {kPop, kRock}, 60)});
    members[L"db_elems"][2UL] = broken;
    // JSON, but no element: its marks are not an object.
    auto unreadable = DbElem(FillerElem(15, {kRock}, 60));
    unreadable[L"elem_json"] = L"{\"Type\":3,\"FONO_INFO\":5}";
    members[L"db_elems"][3UL] = unreadable;
    replies[L"select_db_elems_from_category_by_cat_ids"][L"members"] = members;
    HarnessOptions options;
    options.scenarioA = options.scenarioB = Scenario(replies);
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(StoredTimes(1));
    const auto asked = h.ServerA().Messages(L"in", L"select_db_elems_from_category_by_cat_ids");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0][L"category_ids"].GetStringUtf8(), "[3,4]");
    EXPECT_TRUE(Stored(h, 11));
    EXPECT_TRUE(Stored(h, 12));
    EXPECT_FALSE(Stored(h, 13));
    EXPECT_FALSE(Stored(h, 15));
    EXPECT_FALSE(ScheduleBrainHarness::Records(L"GapFillerController. Can`t read element 15").empty());
    EXPECT_FALSE(ScheduleBrainHarness::Records(L"GapFillerController. Can`t parse json: {not json").empty());
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return Ids(Filler(h)->GetMediaElems(4)).size() == 1; }));
    EXPECT_EQ(Ids(Filler(h)->GetMediaElems(3)), (std::vector<uint32_t>{11, 12}));
    EXPECT_EQ(Ids(Filler(h)->GetMediaElems(4)), (std::vector<uint32_t>{12}));
    EXPECT_TRUE(Filler(h)->IsContentAvailable());
    // The file keeper keeps the filler files.
    auto* keeper = h.Brain().FindController<VexoPlayer::FileKeeperController>(9)->GetFileKeeper();
    EXPECT_NE(keeper->GetFileState(MediaPath(11)), SingleFileState::NotFound);
    EXPECT_NE(keeper->GetFileState(MediaPath(12)), SingleFileState::NotFound);
}

// After a first load of Pop (3) and Rock (4) elements, the service reports Pop changed: what its
// element stamps say decides what is fetched, kept and removed.
TEST(GapFillerController, RefreshFetchesChangedStampsAndKeepsDeletedArchivedAndOtherwiseIndexed) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    const std::vector<std::shared_ptr<media::MediaElem>> first = {
        FillerElem(11, {kPop}, 60, 1),         FillerElem(12, {kPop}, 60, 1), FillerElem(13, {kRock}, 60, 1),
        FillerElem(14, {kPop, kRock}, 60, 1), FillerElem(17, {kPop}, 60, 1), FillerElem(18, {kPop}, 60, 1),
        FillerElem(19, {kPop}, 60, 1)};
    struct Row {
        const char* name;
        bool stampsFail;
        std::vector<uint32_t> present;
        std::vector<uint32_t> absent;
        const char* fetched;  // nullptr: no element request
    };
    const Row rows[] = {
        // 11 same stamp, 12 changed, 15 new on the service, 17 gone there (only Pop), 14 gone
        // from Pop but indexed under Rock, 18 deleted and 19 archived there.
        {"answered", false, {11, 12, 13, 14, 15, 18, 19}, {17}, "[12,15]"},
        {"stamps request failed", true, {11, 12, 13, 14, 17, 18, 19}, {15}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        karbis_test::ProcessLog()->Clear();
        ScheduleBrainHarness h(Options(SettingsText({{0, 24, {kPop, kRock}}}), first));
        ASSERT_TRUE(h.Started());
        ASSERT_TRUE(StoredTimes(1));
        ASSERT_TRUE(ReloadEnded(h));

        JSON::Value replies;
        JSON::Value& dates = replies[L"select_db_modify_dates_by_categories"][L"members"][L"modify_dates"];
        dates[0UL][L"attr_val_id"] = 3u;
        dates[0UL][L"max_id"] = 5u;
        JSON::Value& stamps = replies[L"select_db_modify_elems_by_categories"];
        if (row.stampsFail) {
            stamps[L"fault"] = L"error";
        } else {
            JSON::Value& list = stamps[L"members"][L"elem_stamps"];
            const auto stamp = [&](size_t i, uint32_t id, uint64_t value, bool deleted, bool archive) {
                list[i][L"Id"] = id;
                list[i][L"Stamp"] = value;
                list[i][L"Deleted"] = deleted;
                list[i][L"Archive"] = archive;
            };
            stamp(0, 11, 1, false, false);
            stamp(1, 12, 2, false, false);
            stamp(2, 15, 1, false, false);
            stamp(3, 18, 9, true, false);
            stamp(4, 19, 9, false, true);
        }
        replies[L"select_db_elems_by_ids"][L"members"] =
            DbElems({FillerElem(12, {kPop}, 60, 2), FillerElem(15, {kPop}, 60, 1)});
        ASSERT_TRUE(Replace(h, replies));
        karbis_test::ProcessLog()->Clear();
        h.Brain().FireAsyncEvent(VexoPlayer::EventIds::DbServiceUsable);
        // (A minute tick may refresh as well, with the same answers.)
        if (row.stampsFail) {
            ASSERT_TRUE(karbis_test::WaitUntil(
                [] { return RecordCount(L"GapFillerController. GetModifyElemStamps err: ") >= 1; }));
        } else {
            ASSERT_TRUE(karbis_test::WaitUntil([&] { return Stored(h, 15) && !Stored(h, 17); }));
        }
        ASSERT_TRUE(ReloadEnded(h));
        for (uint32_t id : row.present)
            EXPECT_TRUE(Stored(h, id)) << id;
        for (uint32_t id : row.absent)
            EXPECT_FALSE(Stored(h, id)) << id;
        const auto asked = h.ServerA().Messages(L"in", L"select_db_elems_by_ids");
        ASSERT_EQ(asked.size(), row.fetched ? 1u : 0u);
        if (row.fetched) {
            EXPECT_EQ(asked[0][L"elem_ids"].GetStringUtf8(), row.fetched);
            const auto twelve = std::dynamic_pointer_cast<const VexoPlayer::GapFillerItemValue>(
                Filler(h)->GetStorageProxy()->GetAnyTypeValue(L"12"));
            ASSERT_NE(twelve, nullptr);
            EXPECT_EQ(twelve->Elem->GetMaxTmStamp(), 2u);
        }
        EXPECT_EQ(h.ServerA().Messages(L"in", L"select_db_modify_elems_by_categories")[0][L"category_ids"]
                      .GetStringUtf8(),
                  "[3]");
    }
}

TEST(GapFillerController, DroppedCategoriesLoseTheirElementsAndNoCategoriesClearEverything) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(Options(SettingsText({{0, 24, {kPop, kRock}}}),
                                   {FillerElem(11, {kPop}, 60), FillerElem(14, {kPop, kRock}, 60),
                                    FillerElem(13, {kRock}, 60)}));
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(StoredTimes(1));
    ASSERT_TRUE(ReloadEnded(h));
    // An unchanged service: nothing to fetch.
    h.Brain().FireAsyncEvent(VexoPlayer::EventIds::DbServiceUsable);
    ASSERT_TRUE(karbis_test::WaitUntil([] { return RecordCount(L"GapFillerController. Total. No modified items found") >= 1; }));
    ASSERT_TRUE(ReloadEnded(h));

    // Pop leaves the settings: 11 goes, 14 stays for Rock.
    ASSERT_TRUE(ChangeSettings(h, SettingsText({{0, 24, {kRock}}}), 11));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !Stored(h, 11); }));
    ASSERT_TRUE(ReloadEnded(h));
    EXPECT_TRUE(Stored(h, 14));
    EXPECT_TRUE(Stored(h, 13));
    EXPECT_EQ(Filler(h)->GetIndexedCategoryIds(), (std::vector<uint32_t>{4}));

    // A choice leaves a history; settings without categories delete it with the items.
    const auto now = static_cast<int64_t>(std::time(nullptr));
    std::shared_ptr<media::MediaElem> chosen;
    h.Brain().DoVoidFuncSync([&] { chosen = Filler(h)->GetMediaElem(now, now + 100); });
    ASSERT_NE(chosen, nullptr);
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] { return Filler(h)->GetStorageProxy()->GetAnyTypeValue(L"GapFillerChoiceHistory") != nullptr; }));
    ASSERT_TRUE(ChangeSettings(h, SettingsText({}), 12));
    ASSERT_TRUE(karbis_test::WaitUntil([] { return RecordCount(L"GapFillerController. Categories list is empty") == 1; }));
    EXPECT_TRUE(Filler(h)->GetStorageProxy()->IsEmpty());
    EXPECT_TRUE(Filler(h)->GetIndexedCategoryIds().empty());
    EXPECT_FALSE(Filler(h)->IsContentAvailable());
}

// The ten-minute refresh counts from the last one the minute tick made.
TEST(GapFillerController, MinuteTickRefreshesOnlyTenMinutesAfterItsLastRefresh) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(Options(SettingsText({{0, 24, {kPop}}}), {FillerElem(11, {kPop}, 60)}));
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(StoredTimes(1));
    ASSERT_TRUE(ReloadEnded(h));
    // The brain's own ticks go on: at 0 they refresh nothing; the rows' times lie beyond any
    // real second.
    static std::atomic<int64_t> clock{0};
    clock = 0;
    h.Brain().DoVoidFuncSync([&] { Filler(h)->SetWallClock([] { return clock.load(); }); });
    const auto asked = [&] { return h.ServerA().Messages(L"in", L"select_db_modify_dates_by_categories").size(); };
    struct Row {
        int64_t after;
        bool reloads;
    };
    int64_t previous = 0;
    h.Brain().DoVoidFuncSync([&] { previous = Filler(h)->GetLastPeriodicReload(); });
    for (const Row& row : {Row{0, true}, Row{599, false}, Row{600, true}, Row{1199, false}}) {
        SCOPED_TRACE(row.after);
        const size_t before = asked();
        clock = 4000000000 + row.after;
        h.Brain().FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
        // The tick has been handled when the brain runs this. Whether a refresh is running then
        // tells nothing: the tick's refresh may already be over when this thread was held up
        // after the tick, and a repeated readiness starts refreshes of its own. The tick's own
        // mark does tell.
        int64_t last = 0;
        h.Brain().DoVoidFuncSync([&] { last = Filler(h)->GetLastPeriodicReload(); });
        EXPECT_EQ(last, row.reloads ? clock.load() : previous);
        previous = last;
        // Those refreshes of its own ask the service too, so the count is a lower bound.
        if (row.reloads) {
            ASSERT_TRUE(karbis_test::WaitUntil([&] { return asked() >= before + 1; }));
        }
        ASSERT_TRUE(ReloadEnded(h));
    }
}

}  // namespace gap_filler_controller_test

namespace gap_filler_controller_test {

// The catalogue of the choice tests. Gap filling: 00:00-12:00 draws from "Exact" (one element of
// 101.0 s), 12:00-24:00 from "Longer" (101.5 s, its start-this mark 0.5 s in); a third window,
// never reached, indexes "Fifty", "Three" and "Twelve". Content filling (gaps above 200 s) takes
// "A", "B", "C" in turn, one element each.
constexpr Category kExact{21, L"Exact"}, kLonger{22, L"Longer"}, kFifty{23, L"Fifty"}, kThree{24, L"Three"},
    kTwelve{25, L"Twelve"}, kA{26, L"A"}, kB{27, L"B"}, kC{28, L"C"};

std::wstring ChoiceSettings(std::vector<Category> content = {kA, kB, kC}, bool contentCrop = true) {
    return SettingsText({{0, 12, {kExact}}, {12, 12, {kLonger}}, {0, 24, {kFifty, kThree, kTwelve}}},
                        {{0, 24, std::move(content)}}, contentCrop);
}

std::vector<std::shared_ptr<media::MediaElem>> ChoiceCatalogue() {
    std::vector<std::shared_ptr<media::MediaElem>> elems = {FillerElem(101, {kExact}, 101.0)};
    auto longer = FillerElem(102, {kLonger}, 101.5);
    longer->GetMarking()->SetMarkFromStart(media::MediaElemMarkingId::StartThis, 0.5);
    elems.push_back(longer);
    // Longest first, so that the index order (by id) is not the order of length.
    for (uint32_t i = 0; i < 50; ++i)
        elems.push_back(FillerElem(250 - i, {kFifty}, 200.0 + i));
    for (uint32_t i = 0; i < 3; ++i)
        elems.push_back(FillerElem(301 + i, {kThree}, 300.0 + i));
    for (uint32_t i = 0; i < 12; ++i)
        elems.push_back(FillerElem(401 + i, {kTwelve}, 500.0 + i));
    elems.push_back(FillerElem(501, {kA}, 60));
    elems.push_back(FillerElem(502, {kB}, 60));
    elems.push_back(FillerElem(503, {kC}, 60));
    return elems;
}

// UTC seconds of the local hour of tomorrow.
int64_t TomorrowAt(uint32_t hour) {
    const DateTime::Time day = DateTime::Now().NextDayStartLocal();
    return (day.Ns() + int64_t(hour) * 3600 * DateTime::Time::kNsPerSec) / DateTime::Time::kNsPerSec;
}

// Every choice one second after the last, from a fixed seed.
std::atomic<int64_t> g_choiceClock{1700000000};
int64_t ChoiceClock() {
    return ++g_choiceClock;
}

bool StartChoice(ScheduleBrainHarness& h) {
    if (!h.Started() || !StoredTimes(1) || !ReloadEnded(h))
        return false;
    h.Brain().DoVoidFuncSync([&] {
        Filler(h)->SetChoiceSeed(7);
        Filler(h)->SetWallClock(&ChoiceClock);
    });
    return karbis_test::WaitUntil([&] { return Filler(h)->GetMediaElems(kC.id).size() == 1; });
}

std::shared_ptr<media::MediaElem> Choose(ScheduleBrainHarness& h, int64_t begin, int64_t seconds) {
    std::shared_ptr<media::MediaElem> elem;
    h.Brain().DoVoidFuncSync([&] { elem = Filler(h)->GetMediaElem(begin, begin + seconds); });
    return elem;
}

TEST(GapFillerChoice, ElementsLongerThanTheGapBySecondsAreCutWhereTheSettingsSay) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(Options(ChoiceSettings(), ChoiceCatalogue()));
    ASSERT_TRUE(StartChoice(h));
    using media::MediaElemMarkingId;
    struct Row {
        const char* name;
        uint32_t hour;
        int64_t gap;
        uint32_t elem;
        uint32_t bit;
        double duration;  // of the result
        bool cut;
    };
    const auto check = [&](const Row& row) {
        SCOPED_TRACE(row.name);
        const auto elem = Choose(h, TomorrowAt(row.hour), row.gap);
        ASSERT_NE(elem, nullptr);
        EXPECT_EQ(elem->GetDbId(), row.elem);
        EXPECT_EQ(elem->GetCmd() & ((1u << 27) | (1u << 28)), row.bit);
        const auto marking = elem->GetMarking();
        ASSERT_NE(marking, nullptr);
        EXPECT_NEAR(elem->GetRealOrPlannedDuration(), row.duration, 1e-3);
        if (row.cut) {
            const double startThis = marking->GetMarkFromStart(MediaElemMarkingId::StartThis);
            EXPECT_NEAR(marking->GetMarkFromStart(MediaElemMarkingId::RollOut) - startThis, row.gap + 0.25, 1e-3);
            EXPECT_NEAR(marking->GetFadeOut(), 0.5, 1e-3);
            EXPECT_NEAR(marking->GetMarkFromStart(MediaElemMarkingId::RollOut) -
                            marking->GetMarkFromStart(MediaElemMarkingId::StartNext),
                        0.25, 1e-3);
        }
    };
    for (const Row& row : {Row{"101.0 s for 100 s", 6, 100, 101, 1u << 28, 101.0, false},
                           Row{"101.5 s for 100 s", 18, 100, 102, 1u << 28, 100.75, true}})
        check(row);
    // The indexed element keeps its marks.
    EXPECT_NEAR(Filler(h)->GetMediaElems(kLonger.id).at(0)->GetRealOrPlannedDuration(), 101.5, 1e-3);

    // Without "ContentCrop" a long gap is filled from the gap window, and nothing is cut.
    ASSERT_TRUE(ChangeSettings(h, ChoiceSettings({kA, kB, kC}, false), 11));
    for (const Row& row : {Row{"no content filling", 18, 300, 102, 1u << 28, 101.5, false},
                           Row{"no cut", 18, 100, 102, 1u << 28, 101.5, false}})
        check(row);
}

TEST(GapFillerChoice, LeastRecentlyChosenCandidatesComeFirst) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(Options(ChoiceSettings(), ChoiceCatalogue()));
    ASSERT_TRUE(StartChoice(h));
    const auto choose = [&](const Category& category, double gap, bool trim, size_t times) {
        std::vector<uint32_t> ids;
        h.Brain().DoVoidFuncSync([&] {
            const std::vector<GapCategory> categories{GapCategory(category.id, category.name, kMusic)};
            for (size_t i = 0; i < times; ++i) {
                const auto elem = Filler(h)->GetMediaElemFromGapFiller(categories, gap, trim);
                ids.push_back(elem ? elem->GetDbId() : 0);
            }
        });
        return ids;
    };
    // 50 candidates, all longer than the gap: the five shortest (ids 250 down to 246) in turn.
    EXPECT_EQ(choose(kFifty, 100, true, 6), (std::vector<uint32_t>{250, 249, 248, 247, 246, 250}));
    // Three: always the least recent.
    EXPECT_EQ(choose(kThree, 10, true, 4), (std::vector<uint32_t>{301, 302, 303, 301}));
    // Twelve: while some were never chosen, one of those.
    const std::vector<uint32_t> twelve = choose(kTwelve, 100, false, 12);
    EXPECT_EQ(std::set<uint32_t>(twelve.begin(), twelve.end()).size(), 12u);
    EXPECT_EQ(*std::min_element(twelve.begin(), twelve.end()), 401u);
    // Candidates have a history entry (the chosen ones their time); those trimmed away none.
    VexoPlayer::GapFillerChoiceHistory history;
    h.Brain().DoVoidFuncSync([&] { history = Filler(h)->GetChoiceHistory(); });
    EXPECT_NE(history.GapFiller.GetElemPlayTime(250), 0);
    EXPECT_TRUE(history.GapFiller.IsElemExists(246));
    EXPECT_FALSE(history.GapFiller.IsElemExists(245));
}

}  // namespace gap_filler_controller_test

namespace gap_filler_controller_test {

// A content window takes its categories in turn, restarts when its list shrinks below the
// stored position, and the history is there again after a restart.
TEST(GapFillerChoice, ContentWindowTakesItsCategoriesInTurnAndTheHistorySurvivesARestart) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    const std::filesystem::path saved = MediaFolder() / "saved-gap-filler-storage";
    VexoPlayer::GapFillerChoiceHistory before;
    {
        karbis_test::ProcessLog()->Clear();
        ScheduleBrainHarness h(Options(ChoiceSettings(), ChoiceCatalogue()));
        ASSERT_TRUE(StartChoice(h));
        std::vector<uint32_t> ids;
        for (int i = 0; i < 5; ++i) {
            const auto elem = Choose(h, TomorrowAt(6), 300);
            ASSERT_NE(elem, nullptr);
            EXPECT_EQ(elem->GetCmd() & ((1u << 27) | (1u << 28)), 1u << 27);
            ids.push_back(elem->GetDbId());
        }
        EXPECT_EQ(ids, (std::vector<uint32_t>{501, 502, 503, 501, 502}));

        // The window keeps its id with A and B only: position 2 is past its end.
        ASSERT_TRUE(ChangeSettings(h, ChoiceSettings({kA, kB}), 11));
        ASSERT_TRUE(ReloadEnded(h));
        ids.clear();
        for (int i = 0; i < 3; ++i)
            ids.push_back(Choose(h, TomorrowAt(6), 300)->GetDbId());
        EXPECT_EQ(ids, (std::vector<uint32_t>{501, 502, 501}));

        h.Brain().DoVoidFuncSync([&] { before = Filler(h)->GetChoiceHistory(); });
        ASSERT_TRUE(h.Brain().SyncStorage());
        std::filesystem::remove_all(saved);
        std::filesystem::copy(h.Folder().StoragePath() / "gap_filler_elems", saved,
                              std::filesystem::copy_options::recursive);
    }
    ASSERT_EQ(before.ContentFiller.Positions.size(), 1u);
    EXPECT_EQ(before.ContentFiller.Positions.begin()->second, 1u);

    HarnessOptions options = Options(ChoiceSettings(), ChoiceCatalogue());
    options.beforeStart = [&](VexoPlayer::Brain& brain) {
        const auto target =
            std::filesystem::path(text::UTF16_UTF8(brain.GetStorageRootPath())) / "storage" / "gap_filler_elems";
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy(saved, target, std::filesystem::copy_options::recursive);
    };
    ScheduleBrainHarness again(options);
    ASSERT_TRUE(again.Started());
    VexoPlayer::GapFillerChoiceHistory after;
    again.Brain().DoVoidFuncSync([&] { after = Filler(again)->GetChoiceHistory(); });
    EXPECT_EQ(after.ContentFiller.Positions, before.ContentFiller.Positions);
    EXPECT_EQ(after.GapFiller.Times, before.GapFiller.Times);
    EXPECT_TRUE(Stored(again, 501));
}

// The playback engine's road: from its own thread it asks whether there is filler content and
// for an element, then has the schedule place it; meanwhile refreshes run.
TEST(GapFillerChoice, ElementAskedFromAnotherThreadGoesIntoTheScheduleAndToTheService) {
    MediaFiles media;
    ASSERT_TRUE(media.Ok());
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(Options(ChoiceSettings(), ChoiceCatalogue()));
    ASSERT_TRUE(StartChoice(h));
    std::atomic<bool> stop{false};
    std::atomic<size_t> available{0};
    std::thread player([&] {
        while (!stop.load())
            available += Filler(h)->IsContentAvailable() ? 1 : 0;
    });
    for (int i = 0; i < 5; ++i)
        h.Brain().FireAsyncEvent(VexoPlayer::EventIds::DbServiceUsable);

    const int64_t begin = TomorrowAt(6);
    std::shared_ptr<media::MediaElem> elem;
    std::thread preloader([&] { elem = Filler(h)->GetMediaElem(begin, begin + 100); });
    preloader.join();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return available.load() > 0; }));
    stop = true;
    player.join();
    ASSERT_NE(elem, nullptr);
    EXPECT_EQ(elem->GetDbId(), 101u);

    const VexoPlayer::GapFillerContext context{DateTime::Time(begin * DateTime::Time::kNsPerSec),
                                              DateTime::Time((begin + 100) * DateTime::Time::kNsPerSec),
                                              DateTime::Time((begin + 1800) * DateTime::Time::kNsPerSec)};
    uint64_t blockId = 0;
    h.Brain().DoVoidFuncSync([&] {
        const VexoPlayer::ScheduleIter it = h.Schedule()->AddFillerElemToScheduleMthr(elem, context);
        if (!it.IsEnd() && it.GetElem() && it.GetElem()->GetDbId() == 101)
            blockId = it.GetBlockId();
    });
    EXPECT_TRUE(VexoPlayer::ScheduleBlocksIdx::IsBlockTmpId(blockId));
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"create_schedule_block", 1));
    const JSON::Value created = h.ServerA().Messages(L"in", L"create_schedule_block").at(0);
    EXPECT_NE(created.TryGet(L"block_json", std::wstring()).find(L"AUTO BLOCK"), std::wstring::npos);
    ASSERT_TRUE(ReloadEnded(h));
}

}  // namespace gap_filler_controller_test
