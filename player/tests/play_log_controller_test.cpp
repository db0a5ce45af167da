/*
 * Runs the play-log controller inside a whole brain, most tests through a harness with two test
 * servers, A and B. Helpers build player elements or ready-made items, put them into the
 * controller's storage and fire the brain events that make it collect, prune or upload. Storage is
 * shared with the brain thread, so the helpers reach it through synchronous calls. A test then
 * polls until storage or the log shows the expected state, and compares what the servers received.
 * Storing alone sends nothing: an event has to follow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CoreEvents.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "PlayerElement.h"
#include "base/PlayerEvents.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "media-metadata.h"
#include "playlog/PlayLogController.h"
#include "playlog/TimeHelp.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleElemPtr.h"
#include "schedule_brain_harness.h"
#include "storage/IKeyStorage.h"
#include "wait_until.h"

namespace play_log_controller_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;
using VexoPlayer::PlayLogItem;
using VexoPlayer::PlayLogItemValue;

constexpr int64_t kSec = DateTime::Time::kNsPerSec;
// Above the 32-bit range, so it cannot equal an id that went through a cast to uint32_t, as the
// block ids in Make do.
constexpr uint64_t kTmpBlockId = 4294967296ULL + 17;

// Player elements as the player makes them: from the schedule (valid element pointer) or not.
class Elements {
public:
    // Builds an element of 60 s in a music block with two empty elements behind it, plus its play
    // record. A playedSec of 0 leaves PlayFinished unset, which the controller takes as a play
    // without a finish. The flag fromSchedule decides whether the element gets a filled schedule
    // pointer or a default one.
    std::shared_ptr<VexoPlayer::PlayerElement> Make(bool fromSchedule, uint64_t blockId, DateTime::Time played,
                                                    int64_t playedSec) {
        auto elem = std::make_shared<media::MediaElem>();
        elem->SetElemType(media::MediaElemType::Phono);
        // The id grows with the blocks made so far: 900 for the first element, 901 for the second.
        elem->SetDbId(900 + static_cast<uint32_t>(_blocks.size()));
        elem->SetSize(60000);
        auto metadata = media::CreateMediaMetadataObject();
        metadata->SetName(L"Song");
        elem->SetMetadata(metadata);
        auto block = std::make_shared<media::MediaElemsBlock>();
        block->SetDbId(static_cast<uint32_t>(blockId));
        block->SetBlockType(media::MediaElemBlockType::Music);
        block->AddMediaElem(elem);
        block->AddMediaElem(std::make_shared<media::MediaElem>());
        block->AddMediaElem(std::make_shared<media::MediaElem>());
        _blocks.push_back(block);
        auto record = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
        record->PlayTime = played;
        if (playedSec > 0)
            record->PlayFinished = DateTime::Time(played.Ns() + playedSec * kSec);
        // Nanoseconds divided by 1000000, so BlockTime is in milliseconds while PlayTime stays a
        // DateTime.
        record->BlockTime = played.Ns() / 1000000;
        record->ElemPlanStartTime = 0;
        record->BlockId = L"B" + std::to_wstring(blockId);
        record->BlockDbId = blockId;
        // The block starts 10 s before the element plays, so block time and play time differ and a
        // test can tell which of the two was used.
        const DateTime::Time blockTime(played.Ns() - 10 * kSec);
        VexoPlayer::ScheduleElemPtr pointer;
        if (fromSchedule)
            pointer = VexoPlayer::ScheduleElemPtr(&_index, blockTime, blockId, block, elem);
        return std::make_shared<VexoPlayer::PlayerElement>(pointer, block, elem, blockTime, record);
    }

private:
    // Schedule pointers are given the address of this index, so an Elements object has to outlive
    // the elements it made from the schedule. Elements made with fromSchedule false do not refer
    // to it.
    VexoPlayer::ScheduleBlocksIdx _index;
    // Holds the blocks for the life of the object, and its size supplies the next element id.
    std::vector<std::shared_ptr<media::MediaElemsBlock>> _blocks;
};

// The 5 is the schedule id that the items below carry in ScheduleId and that shows up in the
// expected keys, such as schedule\5\.
VexoPlayer::PlayLogController* PlayLog(ScheduleBrainHarness& h) {
    return h.Brain().FindController<VexoPlayer::PlayLogController>(5);
}

// The stored items, read on the brain thread.
std::vector<PlayLogItem> StoredItems(ScheduleBrainHarness& h) {
    std::vector<PlayLogItem> items;
    auto* playLog = PlayLog(h);
    // The call returns after the lambda has run, so capturing locals by reference is sound and the
    // vector is complete afterwards.
    h.Brain().DoVoidFuncSync([&] {
        playLog->GetPlayLogStorage()->EnumerateValues<PlayLogItemValue>(
            [&](const std::wstring&, PlayLogItemValue::ConstPtr value) {
                // Copies the value, so a test can go on looking at an item after the controller
                // has removed it from storage.
                items.push_back(*value);
                return true;
            });
    });
    return items;
}

// Stores items without collecting them, as an earlier run would have left them.
void StoreItems(ScheduleBrainHarness& h, const std::vector<std::shared_ptr<PlayLogItemValue>>& items) {
    // Writes straight into storage under the item's own id and bypasses the controller's events.
    // The items stay there until some later event starts a collection.
    auto* playLog = PlayLog(h);
    h.Brain().DoVoidFuncSync([&] {
        for (const auto& item : items)
            playLog->GetPlayLogStorage()->SetAnyTypeValue(item->GetPlayLogId(), item, nullptr);
    });
}

// Makes a finished record of one second. The id takes no part in storing; tests set it to
// recognise records and their order in the messages.
std::shared_ptr<PlayLogItemValue> PlayLogRecordItem(DateTime::Time played, uint32_t id = 0) {
    auto record = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    record->Id = id;
    record->PlayTime = played;
    record->PlayFinished = DateTime::Time(played.Ns() + kSec);
    record->BlockDbId = 4711;
    auto item = std::make_shared<PlayLogItemValue>();
    // The type handed to Init decides the kind of item: a play record here, an edit log or a
    // start-time fix in the next two helpers.
    item->Init(record);
    return item;
}

std::shared_ptr<PlayLogItemValue> EditLogItem(DateTime::Time at, std::wstring text, uint64_t blockId = 4711) {
    auto edit = std::make_shared<VexoPlayer::EditLogInfo>();
    edit->ScheduleId = 5;
    // The date is the local midnight of the event. The upload key's date part is checked against
    // it, while EventTime keeps the exact moment.
    edit->Date = at.DayStartLocal();
    edit->EventTime = at;
    edit->Text = std::move(text);
    edit->BlockId = blockId;
    auto item = std::make_shared<PlayLogItemValue>();
    item->Init(edit);
    return item;
}

// The element's number in the block and the block id both end up in the binary data of the upload,
// so tests that check the bytes pass them explicitly.
std::shared_ptr<PlayLogItemValue> FixItem(DateTime::Time at, uint32_t inBlockId = 3, uint64_t blockId = 4711) {
    auto fix = std::make_shared<VexoPlayer::StartTimeFixInfo>();
    fix->ScheduleId = 5;
    fix->Date = at.DayStartLocal();
    fix->StartTime = at;
    fix->BlockId = blockId;
    fix->ElemInBlockId = inBlockId;
    auto item = std::make_shared<PlayLogItemValue>();
    item->Init(fix);
    return item;
}

// A play-log record of the block made locally under kTmpBlockId, and the event that gives that
// block the server's id 99 (which also makes the controller collect what is stored).
std::shared_ptr<PlayLogItemValue> TmpBlockItem(DateTime::Time played, uint32_t id) {
    auto item = PlayLogRecordItem(played, id);
    // The item shares the record with its maker, so a block id changed after Init is still the one
    // GetBlockId returns.
    item->GetElemPlayLogInfoPtr()->BlockDbId = kTmpBlockId;
    return item;
}

void FireTmpBlockCreated(ScheduleBrainHarness& h) {
    auto map = std::make_shared<VexoPlayer::NewBlockCreatedOnServerEvent::BlockMap>();
    auto block = std::make_shared<media::MediaElemsBlock>();
    // The key of the map is the local id and the block under it carries the server's id, so the
    // event translates 4294967313 to 99.
    block->SetDbId(99);
    (*map)[kTmpBlockId] = block;
    h.Brain().FireSyncEvent(std::make_shared<VexoPlayer::NewBlockCreatedOnServerEvent>(map));
}

// Messages of a kind that either server received, in arrival order per server (A first).
std::vector<JSON::Value> Received(ScheduleBrainHarness& h, const std::wstring& kind) {
    // All of A's messages come before all of B's, so the order across servers says nothing about
    // time. Tests that index into the result first wait for Connected, after which the requests go
    // to A.
    std::vector<JSON::Value> all = h.ServerA().Messages(L"in", kind);
    for (JSON::Value& msg : h.ServerB().Messages(L"in", kind))
        all.push_back(std::move(msg));
    return all;
}

// A message without the list counts as 0 instead of failing.
size_t Count(const JSON::Value& msg, const wchar_t* list) {
    const JSON::Value* items = msg.Find(list);
    return items ? items->ArraySize() : 0;
}

// Both servers known as active, so that every request goes to server A.
bool Connected(ScheduleBrainHarness& h) {
    // The client may not exist yet just after the start, so the pointer is tested on each poll
    // before it is used.
    return karbis_test::WaitUntil([&] {
        const auto client = h.Schedule()->GetDbServiceClient();
        return client && client->IsActive(Redundancy::RedundancyRole::A) && client->IsActive(Redundancy::RedundancyRole::B);
    });
}

DateTime::Time Minutes(int64_t minutesAgo) {
    return DateTime::Time(DateTime::Now().Ns() - minutesAgo * 60 * kSec);
}

// The event is fired synchronously, so a test may read the storage right after this call without
// polling.
void FireStarted(ScheduleBrainHarness& h, std::shared_ptr<VexoPlayer::PlayerElement> element) {
    h.Brain().FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(std::move(element)));
}

void FireFinished(ScheduleBrainHarness& h, std::shared_ptr<VexoPlayer::PlayerElement> element) {
    h.Brain().FireSyncEvent(std::make_shared<VexoPlayer::PlayingFinishedElemPlayerEvent>(std::move(element)));
}

// Follows one element through start and finish, with variants that lack the schedule pointer or
// the finish time, and checks which of them leave items and which leave lines in the day's file.
TEST(PlayLogController, ElementEventsMakeTheirItemsAndFileLines) {
    HarnessOptions options;
    options.processorMode = true;  // nothing is sent: the items stay to be looked at
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    Elements elements;
    const DateTime::Time played = Minutes(5);

    const auto scheduled = elements.Make(true, 4711, played, 30);
    FireStarted(h, scheduled);
    auto items = StoredItems(h);
    ASSERT_EQ(items.size(), 2u);
    // Both items carry the same event time, so they are found by kind and not by position.
    const auto edit = std::find_if(items.begin(), items.end(), [](const PlayLogItem& i) { return i.GetEditLogInfoPtr() != nullptr; });
    const auto fix = std::find_if(items.begin(), items.end(), [](const PlayLogItem& i) { return i.GetStartTimeFixInfoPtr() != nullptr; });
    ASSERT_NE(edit, items.end());
    ASSERT_NE(fix, items.end());
    EXPECT_EQ(edit->GetEventTime(), played);
    EXPECT_EQ(fix->GetEventTime(), played);
    EXPECT_EQ(fix->GetStartTimeFixInfoPtr()->ElemInBlockId, scheduled->GetElem()->GetInBlockId());
    EXPECT_EQ(fix->GetBlockId(), 4711u);
    // The day comes from the block, not from the play time. An element played at 00:00:05 in a
    // block that began at 23:59:55 belongs to the day before.
    EXPECT_EQ(edit->GetEditLogInfoPtr()->Date, scheduled->GetBlockTime().DayStartLocal());
    const std::wstring& text = edit->GetEditLogInfoPtr()->Text;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(text.rfind(L"\r\n------------------- PLAY ELEMENT ----------------\r\nTime=", 0), 0u) << text;
    EXPECT_NE(text.find(L"Operation=Set fixed time mark\r\nReason=System\r\nComment=\r\nElement: Name = Song, dbID = "),
              std::wstring::npos);
    // The stored text keeps the placeholder. The block's id is put in when the item is uploaded,
    // because a local block may not have its final id yet.
    EXPECT_NE(text.find(L" Type = Music dbID = {block_db_id}\r\n"), std::wstring::npos) << text;

    // A started element from outside the schedule gives nothing.
    FireStarted(h, elements.Make(false, 4711, played, 30));
    EXPECT_EQ(StoredItems(h).size(), 2u);

    const auto logFolder = h.Folder().StoragePath() / "playback_log";
    // The file is named after the current local day, not after the day of the play.
    const auto todayFile =
        logFolder / (text::UTF16_UTF8(VexoPlayer::TimeHelp::FormatTimeLocal(DateTime::Now().UtcTimeT(), L"%Y-%m-%d")) + ".log");
    // Finished: the record (shared) and a line; without "play_finished" only the line.
    FireFinished(h, scheduled);
    FireFinished(h, elements.Make(true, 4711, played, 0));
    FireFinished(h, elements.Make(false, 4711, played, 30));  // an item, no line
    items = StoredItems(h);
    // Two items from the start, one from the finished schedule element and one from the finished
    // element outside the schedule. The element without a finish time adds none.
    EXPECT_EQ(items.size(), 4u);
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [&](const PlayLogItem& i) { return i.GetElemPlayLogInfoPtr() == scheduled->GetElemPlayLogInfo(); }),
              1);
    std::ifstream in(todayFile);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_EQ(lines, 3u);  // header and two schedule elements
}

// The age limit is 48 hours and is applied on the hour event.
TEST(PlayLogController, OldItemsArePrunedAtTheHour) {
    HarnessOptions options;
    options.processorMode = true;
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    // 47 hours old, inside the limit; the next item is 48 hours and one second old, just past it.
    const auto young = PlayLogRecordItem(Minutes(47 * 60));
    const auto old = PlayLogRecordItem(DateTime::Time(DateTime::Now().Ns() - (48 * 3600 + 1) * kSec));
    StoreItems(h, {young, old});
    h.Brain().FireSyncEvent(std::make_shared<Sync::NewHourEvent>(3));
    const auto items = StoredItems(h);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].GetPlayLogId(), young->GetPlayLogId());
}

// Two brains run one after the other on the same folder. The first stores an item and shuts down,
// the second has to find it.
TEST(PlayLogController, ItemsOutliveARestart) {
    karbis_test::BrainTestFolder folder;
    VexoPlayer::BrainInfo info;
    // Assigns just the base part of the info from the folder; the player's own members are set
    // below.
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    // Processor mode keeps the item from being sent, so it is still in storage when the first
    // brain stops.
    info.ProcessorMode = true;
    info.AdminHashIterations = 1000;  // the local administrator's hash at full strength costs seconds a start
    Elements elements;
    std::wstring id;
    {
        VexoPlayer::Brain brain(info);
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        const auto element = elements.Make(false, 4711, Minutes(3), 10);
        brain.FireSyncEvent(std::make_shared<VexoPlayer::PlayingFinishedElemPlayerEvent>(element));
        // Asks for the storage to be written out before the stop, so the second brain does not
        // depend on what the shutdown saves.
        ASSERT_TRUE(brain.SyncStorage());
        brain.Stop();
        brain.Deinit();
    }
    // Initialised but not started: loading the storage takes no more than Init. That is also why
    // the items are read directly here, without going through the brain thread.
    VexoPlayer::Brain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    auto* playLog = brain.FindController<VexoPlayer::PlayLogController>(5);
    ASSERT_NE(playLog, nullptr);
    std::vector<PlayLogItem> items;
    playLog->GetPlayLogStorage()->EnumerateValues<PlayLogItemValue>([&](const std::wstring&, PlayLogItemValue::ConstPtr v) {
        items.push_back(*v);
        return true;
    });
    ASSERT_EQ(items.size(), 1u);
    ASSERT_NE(items[0].GetElemPlayLogInfoPtr(), nullptr);
    EXPECT_EQ(items[0].GetElemPlayLogInfoPtr()->BlockDbId, 4711u);
    brain.Deinit();
}

// Plays through three uploads on one brain: records in batches, edit logs and fixes together in
// one message, and last the item that had to wait for its block.
TEST(PlayLogUpload, BatchesOfTenAndOneSettingsMessage) {
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    Elements elements;
    // 24 stored by an earlier run, the 25th finishes now: all go in one run.
    std::vector<std::shared_ptr<PlayLogItemValue>> stored;
    // The first is 100 minutes old with id 1 and the last 77 minutes old with id 24, so ascending
    // ids mean oldest first.
    for (int i = 0; i < 24; ++i)
        stored.push_back(PlayLogRecordItem(Minutes(100 - i), static_cast<uint32_t>(i + 1)));
    // At 200 minutes this is the oldest item of all, so it also shows that a waiting item does not
    // hold up the younger ones.
    stored.push_back(TmpBlockItem(Minutes(200), 77));  // waits for its block
    StoreItems(h, stored);
    FireFinished(h, elements.Make(false, 4711, Minutes(30), 20));
    // One item left means that the run has sent and removed the other 25.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredItems(h).size() == 1; }));
    const auto messages = Received(h, L"mult_elem_play_log_msg");
    ASSERT_EQ(messages.size(), 3u) << "the waiting item must not be sent";
    EXPECT_EQ(StoredItems(h)[0].GetBlockId(), kTmpBlockId);
    EXPECT_EQ(Count(messages[0], L"play_log_info_items"), 10u);
    EXPECT_EQ(Count(messages[1], L"play_log_info_items"), 10u);
    EXPECT_EQ(Count(messages[2], L"play_log_info_items"), 5u);
    // Oldest first.
    EXPECT_EQ(messages[0][L"play_log_info_items"][0u].TryGet(L"id", 0u), 1u);
    // With ten to a batch, the last place of the second batch is the 20th record, which has id 20.
    EXPECT_EQ(messages[1][L"play_log_info_items"][9u].TryGet(L"id", 0u), 20u);

    // Two edit logs and two fixes stored, one more start: one settings message of six.
    StoreItems(h, {EditLogItem(Minutes(9), L"a"), FixItem(Minutes(9)), EditLogItem(Minutes(8), L"b"), FixItem(Minutes(8))});
    // A start adds an edit log and a fix, which makes six with the four stored. It also triggers
    // the run that sends them.
    FireStarted(h, elements.Make(true, 4711, Minutes(7), 0));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredItems(h).size() == 1; }));
    const auto settings = Received(h, L"append_logs_msg");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(Count(settings[0], L"setting_items"), 6u);

    // Once its block exists on the server, the waiting item goes with the server's id.
    FireTmpBlockCreated(h);
    // The event both resolves the local id and starts a run, so nothing else has to be fired to
    // empty the storage.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredItems(h).empty(); }));
    const auto last = Received(h, L"mult_elem_play_log_msg");
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last[3][L"play_log_info_items"][0u].TryGet(L"block_db_id", uint64_t(0)), 99u);
}


// Records and edit logs alternate in time, and the newest item is the record that completes a
// batch of ten. The full batch and the end of the list therefore meet at the same index.
TEST(PlayLogUpload, MixedItemsGoAtTheLastIndexInTheirOrder) {
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    std::vector<std::shared_ptr<PlayLogItemValue>> stored;
    // Records lie 60, 58 down to 44 minutes back and edit logs 59, 57 down to 43, so sorting by
    // time interleaves the two kinds.
    for (int i = 0; i < 9; ++i) {
        stored.push_back(PlayLogRecordItem(Minutes(60 - 2 * i), static_cast<uint32_t>(i + 1)));
        stored.push_back(EditLogItem(Minutes(59 - 2 * i), L"text " + std::to_wstring(i)));
    }
    stored.push_back(TmpBlockItem(Minutes(1), 10));  // the newest
    StoreItems(h, stored);
    FireTmpBlockCreated(h);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredItems(h).empty(); }));

    std::vector<std::wstring> kinds;
    // The transcript keeps the order across message kinds, which Received loses because it filters
    // by one kind.
    for (const JSON::Value& line : h.ServerA().Transcript()) {
        const JSON::Value* msg = line.Find(L"msg");
        const std::wstring kind = msg ? msg->TryGet(L"msg", std::wstring()) : L"";
        if (line.TryGet(L"dir", std::wstring()) == L"in" && (kind == L"mult_elem_play_log_msg" || kind == L"append_logs_msg"))
            kinds.push_back(kind);
    }
    EXPECT_EQ(kinds, (std::vector<std::wstring>{L"mult_elem_play_log_msg", L"append_logs_msg"}));
    const auto logs = Received(h, L"mult_elem_play_log_msg");
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(Count(logs[0], L"play_log_info_items"), 10u);
    // Ids 1 to 9 are the stored records and 10 is the one whose block has just got its server id.
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(logs[0][L"play_log_info_items"][i].TryGet(L"id", 0u), i + 1);
    EXPECT_EQ(logs[0][L"play_log_info_items"][9u].TryGet(L"block_db_id", uint64_t(0)), 99u);
    const auto settings = Received(h, L"append_logs_msg");
    ASSERT_EQ(settings.size(), 1u);
    ASSERT_EQ(Count(settings[0], L"setting_items"), 9u);
    for (unsigned i = 0; i < 9; ++i)
        EXPECT_EQ(settings[0][L"setting_items"][i].TryGet(L"text_data", std::wstring()), L"text " + std::to_wstring(i));
}

// Checks the uploaded form of a fix and of an edit log: their keys, the 16 bytes of the fix and
// the replaced block ids in the text.
TEST(PlayLogUpload, FixBytesKeysAndBlockIdsInTheText) {
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    const DateTime::Time at = Minutes(3);
    const auto fix = FixItem(at, 3, 4711);
    // The placeholder occurs twice, so replacing just the first one would fail the test.
    StoreItems(h, {fix, EditLogItem(at, L"first {block_db_id}, second {block_db_id}."), TmpBlockItem(at, 1)});
    FireTmpBlockCreated(h);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredItems(h).empty(); }));
    const auto settings = Received(h, L"append_logs_msg");
    ASSERT_EQ(settings.size(), 1u);
    const JSON::Value& items = settings[0][L"setting_items"];
    ASSERT_EQ(items.ArraySize(), 2u);
    const std::wstring date = VexoPlayer::TimeHelp::FormatTimeLocal(at.DayStartLocal().UtcTimeT(), L"%Y-%m-%d");
    const JSON::Value* binary = nullptr;
    const JSON::Value* text = nullptr;
    // Both items have the same time, so their order is left open and they are told apart by the
    // presence of binary_data.
    for (size_t i = 0; i < items.ArraySize(); ++i)
        (items[i].Find(L"binary_data") ? binary : text) = &items[i];
    ASSERT_NE(binary, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(binary->TryGet(L"key", std::wstring()), L"schedule\\5\\" + date + L"\\start_time.fix");
    EXPECT_EQ(text->TryGet(L"key", std::wstring()), L"schedule\\5\\" + date + L"\\EDIT_LOG.txt");
    EXPECT_EQ(text->TryGet(L"text_data", std::wstring()), L"first 4711, second 4711.");
    const JSON::Value& bytes = (*binary)[L"binary_data"];
    // Four bytes for the element's number in the block, four for the block id and eight for the
    // start time.
    ASSERT_EQ(bytes.ArraySize(), 16u);
    // Low byte first: 3 gives 03 00 00 00, and 4711 is 0x1267, which gives 67 12 00 00.
    const unsigned head[8] = {0x03, 0, 0, 0, 0x67, 0x12, 0, 0};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(static_cast<unsigned>(bytes[i]), head[i]) << i;
    // Puts the last eight bytes together from the lowest up, independent of the byte order of the
    // machine. The value is the start as a local file time.
    uint64_t fileTime = 0;
    for (unsigned i = 0; i < 8; ++i)
        fileTime |= static_cast<uint64_t>(static_cast<unsigned>(bytes[8 + i])) << (8 * i);
    EXPECT_EQ(static_cast<int64_t>(fileTime), at.LocalFileTime());
    EXPECT_EQ(binary->TryGet(L"type", std::wstring()), L"BinarySettings");
    EXPECT_EQ(binary->TryGet(L"storage_type", std::wstring()), L"DiskStorage");
}

// Starts and finishes arrive while earlier items may still be on their way to the server. A run
// that overlaps another must neither send an item twice nor leave one behind.
TEST(PlayLogUpload, BackToBackStartAndFinishSendEveryRecordOnce) {
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    Elements elements;
    for (int i = 0; i < 6; ++i) {
        const auto element = elements.Make(true, 4711, Minutes(20 - i), 10);
        // Fired asynchronously, so the loop does not wait for the controller between events.
        h.Brain().FireAsyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(element));
        h.Brain().FireAsyncEvent(std::make_shared<VexoPlayer::PlayingFinishedElemPlayerEvent>(element));
    }
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredItems(h).empty(); }));
    // How the items spread over messages depends on timing, so the entries are summed instead of
    // counting messages: six finishes give 6 records, six starts give 2 entries each, 12 in all.
    size_t records = 0, settings = 0;
    for (const JSON::Value& msg : Received(h, L"mult_elem_play_log_msg"))
        records += Count(msg, L"play_log_info_items");
    for (const JSON::Value& msg : Received(h, L"append_logs_msg"))
        settings += Count(msg, L"setting_items");
    EXPECT_EQ(records, 6u);
    EXPECT_EQ(settings, 12u);
}

// An item may leave the storage only after the server has accepted it. The first half has the
// server refuse the batch, the second cuts the connections.
TEST(PlayLogUpload, RefusedOrUnconnectedBatchesStayStored) {
    HarnessOptions options;
    // Both servers get the same scenario, so the refusal does not depend on which of them is
    // asked.
    options.scenarioA = options.scenarioB =
        R"({"redundancy_mode":"Active","db_connected":true,"replies":{"mult_elem_play_log_msg":{"fault":"error","txt":"no"}}})";
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    // Empties the log first, so that the wait below can match only a failure from this test.
    karbis_test::ProcessLog()->Clear();
    // The temporary Elements is gone after this statement. That works because the element is not
    // from the schedule and so has no pointer into its index.
    FireFinished(h, Elements().Make(false, 4711, Minutes(2), 10));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !ScheduleBrainHarness::Records(L"SendElemPlayLog Failed").empty(); }));
    EXPECT_EQ(StoredItems(h).size(), 1u);

    // Both links gone: the run ends at once with nothing sent.
    ASSERT_TRUE(h.ServerA().Control(R"({"replies":{"mult_elem_play_log_msg":null}})"));
    ASSERT_TRUE(h.ServerB().Control(R"({"replies":{"mult_elem_play_log_msg":null}})"));
    // The refused request was received and counts too, so the comparison at the end is with this
    // number and not with zero.
    const size_t sentBefore = Received(h, L"mult_elem_play_log_msg").size();
    h.ServerA().Kill();
    h.ServerB().Kill();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !h.Schedule()->GetDbServiceClient()->IsAtLeastOneConnection(); }));
    FireFinished(h, Elements().Make(false, 4711, Minutes(1), 10));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !ScheduleBrainHarness::Records(L"No connection").empty(); }));
    // The refused item and the new one.
    EXPECT_EQ(StoredItems(h).size(), 2u);
    EXPECT_EQ(Received(h, L"mult_elem_play_log_msg").size(), sentBefore);
}

// On the hour event the files in the playback log folder are sent as settings records, and a file
// is deleted once the reply says it was stored. Today's file is sent but kept, since lines are
// still added to it.
TEST(PlaybackLogUpload, HourlySendKeepsTodayAndDeletesWhatTheServiceStored) {
    HarnessOptions options;
    options.scenarioA = options.scenarioB =
        R"({"redundancy_mode":"Active","db_connected":true,"replies":{"insert_or_update_settings_msg":{"members":{"result":true}}}})";
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    const auto folder = h.Folder().StoragePath() / "playback_log";
    const std::string today =
        text::UTF16_UTF8(VexoPlayer::TimeHelp::FormatTimeLocal(DateTime::Now().UtcTimeT(), L"%Y-%m-%d"));
    // Opening a file for writing does not create folders, so this relies on the start having made
    // the log folder. The third name has no date and shows that the name does not decide whether a
    // file is sent.
    for (const std::string& name : {std::string("2001-02-03.log"), today + ".log", std::string("notes.txt")})
        std::ofstream(folder / name) << "content of " << name << "\n";
    h.Brain().FireSyncEvent(std::make_shared<Sync::NewHourEvent>(5));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return Received(h, L"insert_or_update_settings_msg").size() == 3; }));
    // A file goes away after the reply to its message, so having received three messages is not
    // enough and the deletion needs its own wait.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !std::filesystem::exists(folder / "notes.txt"); }));
    EXPECT_FALSE(std::filesystem::exists(folder / "2001-02-03.log"));
    EXPECT_TRUE(std::filesystem::exists(folder / (today + ".log")));
    // A set, because the order in which the files are sent is not part of the test.
    std::set<std::wstring> keys;
    for (const JSON::Value& msg : Received(h, L"insert_or_update_settings_msg")) {
        const JSON::Value* settings = &msg;  // the record's members are the message's
        keys.insert(settings->TryGet(L"key", std::wstring()));
        if (settings->TryGet(L"key", std::wstring()) == L"playback_logs\\5\\notes.txt") {
            EXPECT_EQ(settings->TryGet(L"text_data", std::wstring()), L"content of notes.txt\n");
        }
    }
    EXPECT_EQ(keys, (std::set<std::wstring>{L"playback_logs\\5\\2001-02-03.log",
                                            L"playback_logs\\5\\" + text::UTF8_UTF16(today) + L".log",
                                            L"playback_logs\\5\\notes.txt"}));

    // Refused: the file stays for the next hour.
    ASSERT_TRUE(h.ServerA().Control(R"({"replies":{"insert_or_update_settings_msg":{"members":{"result":false}}}})"));
    // From here on the servers answer but report the record as not stored, which has to count as a
    // failure just like an error.
    ASSERT_TRUE(h.ServerB().Control(R"({"replies":{"insert_or_update_settings_msg":{"members":{"result":false}}}})"));
    std::ofstream(folder / "2001-02-04.log") << "x\n";
    h.Brain().FireSyncEvent(std::make_shared<Sync::NewHourEvent>(6));
    // The log entry marks a refusal that has been handled. Checking the file before that would
    // pass even if it were deleted later.
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] { return !ScheduleBrainHarness::Records(L"Can`t send playback log on server. Playback log name: ").empty(); }));
    EXPECT_TRUE(std::filesystem::exists(folder / "2001-02-04.log"));
}

}  // namespace play_log_controller_test
