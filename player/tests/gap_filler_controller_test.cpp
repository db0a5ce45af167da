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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreEvents.h"
#include "GapFillerController.h"
#include "PlayerEvents.h"
#include "json/json_value.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-metadata.h"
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
    return h.ServerA().Control(command.GetStringUtf8());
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
    static std::atomic<int64_t> clock{0};
    clock = 4000000000;  // beyond any real tick the brain made meanwhile
    h.Brain().DoVoidFuncSync([&] { Filler(h)->SetWallClock([] { return clock.load(); }); });
    const auto asked = [&] { return h.ServerA().Messages(L"in", L"select_db_modify_dates_by_categories").size(); };
    struct Row {
        int64_t after;
        bool reloads;
    };
    for (const Row& row : {Row{0, true}, Row{599, false}, Row{600, true}, Row{1199, false}}) {
        SCOPED_TRACE(row.after);
        const size_t before = asked();
        clock = 4000000000 + row.after;
        h.Brain().FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
        bool started = false;
        h.Brain().DoVoidFuncSync([&] { started = Filler(h)->IsReloadRunning(); });
        if (row.reloads) {
            ASSERT_TRUE(karbis_test::WaitUntil([&] { return asked() == before + 1; }));
        } else {
            EXPECT_FALSE(started);
        }
        ASSERT_TRUE(ReloadEnded(h));
        EXPECT_EQ(asked(), before + (row.reloads ? 1 : 0));
    }
}

}  // namespace gap_filler_controller_test
