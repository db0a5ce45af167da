/*
 * Checks that the schedule service's JSON messages survive being written and read back. A table
 * pairs a kind name with its expected class, its use of the client id and a function that fills in
 * sample values. The first test drives every row through the factory, text, the parser and two
 * ways of reading, then compares the resulting texts, so a field that is written but not read
 * shows up as a difference. The second test covers the file range messages on packets, including
 * binary bytes and badly typed input. The sample builders hold no shared state, so rows can be
 * added or reordered freely as long as the expected row count is kept in step.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgDownloadFile.h"
#include "JsonMsg/JsonMsgFactory.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/JsonMsgSchedulePattern.h"
#include "JsonMsg/JsonMsgSchedules.h"
#include "db_test_util.h"
#include "network/INet.h"

using namespace MelvarDbServiceCommon;
using Network::JsonMsgBase;

namespace dbschedrt {

// Mixes characters that JSON must escape (quote, backslash, tab, newline, control 0x01) with a
// slash, two-byte and three-script text and one character above U+FFFF. Put into a text field, it
// reveals a writer or reader that mishandles any of these.
const std::wstring kAwkward = L"q\"uote \\ slash/ tab\t nl\n ctl\x01 \u00e9\u0434 \U0001F3B5 end";

// The id goes into both BlockId and the JSON text, so blocks in one list can be told apart. The
// numbers sit at the edges of their types: ScheduleId is the largest 32-bit value and TimeStamp
// the largest 64-bit one. A path through double would turn 18446744073709551615 into
// 18446744073709551616 and lose the match.
ScheduleBlock FilledBlock(uint32_t id) {
    ScheduleBlock block;
    block.ScheduleId = 4294967295u;
    // A negative time, so the sign has to survive the trip.
    block.BlockDateTime = -86400000;
    block.PlistType = PlistBlockType::Pattern;
    // JSON held inside a string field, so its quotes must be escaped once more when the block is
    // written. For id 4 the text is {"root":{"name":"4"}}.
    block.BlockJson = L"{\"root\":{\"name\":\"" + std::to_wstring(id) + L"\"}}";
    block.PatternId = 0;
    block.BlockId = id;
    block.TimeStamp = 18446744073709551615ull;
    block.Deleted = true;
    block.TotalElems = 200;
    block.BlockType = 3;
    block.ZyrOwner = kAwkward;
    block.ZyrId = 9;
    // 2 to the power 40, which a 32-bit read would cut to 0.
    block.ZyrTimeStamp = 1ull << 40;
    return block;
}

// The two ends of the time range are 86400000 apart and both need more than 32 bits. Several
// message kinds share this filter, so a change here alters the sample of all of them.
BlockFilter FilledFilter() {
    BlockFilter filter;
    filter.ScheduleId = 2;
    filter.PlistType = PlistBlockType::Undefined;
    filter.DateTimeFrom = 1718236800000;
    filter.DateTimeTo = 1718323200000;
    filter.TimeStampFrom = 77;
    return filter;
}

// The time range runs from -5 to 5, so it holds a negative start as well as a positive end.
BlockZyrFilter FilledZyrFilter() {
    BlockZyrFilter filter;
    filter.ScheduleId = 1;
    filter.ZyrId = 2;
    filter.ZyrOwner = kAwkward;
    filter.ScheduleName = L"Main";
    filter.ScheduleByDefault = false;
    filter.DateTimeFrom = -5;
    filter.DateTimeTo = 5;
    filter.TimeStampFrom = 6;
    return filter;
}

ElemPlayLogInfo FilledPlayLog(uint32_t id) {
    ElemPlayLogInfo info;
    info.Id = id;
    info.PhId = 7;
    // PlayTime and PlayFinished are given in units a million times finer than ElemPlanStartTime:
    // 1718236800250000000 divided by 1000000 is 1718236800250, which is 250 above the planned
    // start. That remainder shows whether the fraction is kept.
    info.PlayTime = DateTime::Time(1718236800250000000);
    info.PlayFinished = DateTime::Time(1718237000000000000);
    info.ElemPlanStartTime = 1718236800000;
    info.ScheduleId = 3;
    info.BlockDbId = 1ull << 33;
    info.MediaplanPosId = 4;
    info.MagPaketId = 5;
    info.BookingId = 6;
    info.BlockTime = 1718236800000;
    info.RasGuid = kAwkward;
    info.RasBlockPos = 8;
    info.RasPosInBlock = 9;
    info.PlaySize = 180000;
    info.BlockId = L"";
    info.ElemInBlockId = 11;
    info.PlayerId = 12;
    info.PlayBlockId = 13;
    info.IsBackgroundVideo = true;
    return info;
}

// EndDate is left at its default here. The update row sets it afterwards, so the table covers a
// pattern both with and without an explicit end.
SchedulePattern FilledPattern() {
    SchedulePattern pattern;
    pattern.Id = 1;
    pattern.ScheduleId = 3;
    pattern.Name = kAwkward;
    pattern.StartDate = 1700000000;
    pattern.MonthNum = 12;
    pattern.WeekNum = 52;
    pattern.WeekDay = 6;
    pattern.DayOrMonthNum = 31;
    pattern.TimeStamp = 99;
    return pattern;
}

// Turns a filler for one message class into a function on the common base, which lets rows for
// different classes share one table type. The filler is captured by value because the returned
// function outlives this call.
template <class T>
std::function<void(JsonMsgBase&)> Fill(std::function<void(T&)> fill) {
    return [fill](JsonMsgBase& msg) {
        // A row that passes {} as its filler arrives here as an empty std::function, and calling
        // that would throw std::bad_function_call. The cast below is to a reference, so a message
        // of the wrong class throws std::bad_cast instead of being filled wrongly.
        if (fill)
            fill(dynamic_cast<T&>(msg));
    };
}

// One line of the test table. The class is kept as std::type_index because std::type_info itself
// cannot be copied into a row.
struct KindRow {
    const wchar_t* kind;
    std::type_index type;
    JsonMsgBase::ClientIdUse clientId;
    std::function<void(JsonMsgBase&)> fill;
};

// T must be named by the caller, since a lambda gives nothing to deduce it from. Converting the
// filler to std::function<void(T&)> is also what fixes the type of "auto& m" in the table. With no
// further arguments a row fills nothing and expects the client id to be both written and read.
template <class T>
KindRow Row(const wchar_t* kind, std::function<void(T&)> fill = [](T&) {},
            JsonMsgBase::ClientIdUse use = JsonMsgBase::ClientIdUse::WrittenAndRead) {
    return KindRow{kind, std::type_index(typeid(T)), use, Fill<T>(std::move(fill))};
}

// Marks rows whose kind carries no client id. The test also compares against it to decide whether
// the "client_id" key should be present.
constexpr auto kNoClientId = JsonMsgBase::ClientIdUse::None;

// A row added or removed here needs the same change to the count in the test. Many samples hold a
// default-built record next to a filled one, so unset fields make the trip too.
std::vector<KindRow> ScheduleKindRows() {
    using namespace Network;
    return {
        Row<JsonMsgSelectNetworks>(L"select_networks", {}, kNoClientId),
        Row<JsonMsgNetworksSelectResult>(
            L"select_networks_result", [](auto& m) { m.Records = {{1, kAwkward, 2}, {}}; }, kNoClientId),
        Row<JsonMsgSelectSchedules>(L"select_schedules", [](auto& m) { m.NetworkId = 9; }, kNoClientId),
        Row<JsonMsgSchedulesSelectResult>(
            L"select_schedules_result", [](auto& m) { m.Records = {{7, L"Main", kAwkward, 2, 5}}; }, kNoClientId),
        Row<JsonMsgScheduleBlockCreate>(L"create_schedule_block", [](auto& m) { m.Record = FilledBlock(1); }),
        Row<JsonMsgScheduleBlockCreateResult>(
            L"create_schedule_block_result",
            [](auto& m) {
                m.BlockId = 3;
                // 2 to the power 50, well past 32 bits.
                m.TimeStamp = 1ull << 50;
            },
            kNoClientId),
        Row<JsonMsgScheduleBlocksCreate>(
            L"create_schedule_blocks", [](auto& m) { m.Blocks = {FilledBlock(1), BaseScheduleBlock()}; }, kNoClientId),
        Row<JsonMsgScheduleBlockBeginEditRequest>(L"can_edit_schedule_block_request",
                                                  [](auto& m) {
                                                      // The key repeats a number held in the entry: 5 goes
                                                      // with {1, 5, 10} and 2 with {1, 2, 11}. Keys are
                                                      // added in descending order, so nothing depends on
                                                      // them arriving sorted.
                                                      m.Records[5] = {1, 5, 10};
                                                      m.Records[2] = {1, 2, 11};
                                                  }),
        Row<JsonMsgScheduleBlockBeginEditResult>(L"can_edit_schedule_block_result",
                                                 [](auto& m) {
                                                     m.Records[8] = {FilledBlock(8), BeginEditBlockState::Fail};
                                                 }),
        Row<JsonMsgScheduleBlockEndEditRequest>(L"end_edit_schedule_block_request",
                                                [](auto& m) {
                                                    // As with the edit requests, the key equals the
                                                    // BlockId of the block stored under it.
                                                    m.Records[4] = FilledBlock(4);
                                                    m.Records[3] = FilledBlock(3);
                                                }),
        Row<JsonMsgScheduleBlockEndEditResult>(L"end_edit_schedule_block_result",
                                               [](auto& m) { m.Records[6] = {6, 12, true}; }),
        Row<JsonMsgScheduleBlockCancelEditRequest>(L"cancel_edit_schedule_block_request",
                                                   [](auto& m) { m.BlockId = 6; }),
        Row<JsonMsgSelectScheduleBlocks>(L"select_schedule_blocks", [](auto& m) { m.Record = FilledFilter(); }),
        Row<JsonMsgSelectScheduleBlockByIds>(L"select_schedule_blocks_by_ids",
                                             [](auto& m) {
                                                 m.ScheduleId = 1;
                                                 // Unsorted, with 5 twice. If the first text carries
                                                 // 5, 3, 5, a reader that sorts or merges ids makes
                                                 // the second text differ.
                                                 m.BlockIds = {5, 3, 5};
                                             }),
        Row<JsonMsgScheduleBlockSelectResult>(L"select_schedule_block_result",
                                              [](auto& m) { m.Blocks = {FilledBlock(2), FilledBlock(2), ScheduleBlock()}; }),
        Row<JsonMsgSelectScheduleBlocksInfo>(L"select_schedule_blocks_info", [](auto& m) { m.Record = FilledFilter(); }),
        Row<JsonMsgSelectScheduleBlocksInfoResult>(L"select_schedule_blocks_info_result",
                                                   [](auto& m) { m.Blocks = {FilledBlock(1)}; }),
        Row<JsonMsgScheduleBlockDelete>(L"delete_schedule_block",
                                        [](auto& m) {
                                            m.ScheduleId = 2;
                                            // The largest and the smallest 32-bit id, so a signed
                                            // read of the first would be noticed.
                                            m.BlockIds = {4294967295u, 0};
                                        }),
        Row<JsonMsgSubscribe>(L"subscribe_request", [](auto& m) { m.Record = FilledFilter(); }),
        Row<JsonMsgSubscribeResult>(L"subscribe_result", [](auto& m) { m.HandleId = 1ull << 60; }),
        Row<JsonMsgUnSubscribe>(L"unsubscribe_request", [](auto& m) { m.HandleId = 0; }),
        Row<JsonMsgBlockChange>(L"block_change_event",
                                [](auto& m) {
                                    m.Record.SubscriberId = 4;
                                    m.Record.Block = FilledBlock(4);
                                    m.Record.Change = ChangeType::Deleted;
                                }),
        Row<JsonMsgSelectUniqueScheduleElems>(L"select_unique_schedule_elems",
                                              [](auto& m) { m.Record = {-1, 1}; }),
        Row<JsonMsgSelectUniqueScheduleElemsResult>(L"select_unique_schedule_elems_result",
                                                    [](auto& m) { m.UniqueElems = {L"b", kAwkward}; }),
        Row<JsonMsgSelectScheduleZyrBlock>(L"select_schedule_zyr_block", [](auto& m) { m.Record = FilledZyrFilter(); }),
        Row<JsonMsgSelectScheduleZyrBlockResult>(L"select_schedule_zyr_block_result",
                                                 [](auto& m) { m.Record = FilledBlock(9); }),
        Row<JsonMsgSelectScheduleZyrBlocks>(L"select_schedule_zyr_blocks",
                                            [](auto& m) { m.Record.ZyrOwner = L"A"; }),
        Row<JsonMsgSelectScheduleZyrBlocksResult>(L"select_schedule_zyr_blocks_result",
                                                  [](auto& m) {
                                                      m.Record.ZyrOwner = kAwkward;
                                                      // Two equal blocks in one list: neither may be
                                                      // dropped as a duplicate.
                                                      m.Record.Blocks = {FilledBlock(1), FilledBlock(1)};
                                                  }),
        Row<JsonMsgSelectZyrBlockStamps>(L"select_zyr_block_stamps", [](auto& m) { m.Record.ScheduleId = 0; }),
        Row<JsonMsgSelectZyrBlockStampsResult>(L"select_zyr_block_stamps_result",
                                               [](auto& m) {
                                                   m.Record.ScheduleId = 3;
                                                   m.Record.ZyrOwner = L"Z";
                                                   m.Record.BlockStamps = {{1, 2, kAwkward, 3, 4, true}, {}};
                                               }),
        Row<JsonMsgSelectZyrMediaElemStamps>(L"select_zyr_media_elem_stamps",
                                             [](auto& m) { m.Record.TimeStampFrom = 5; }),
        Row<JsonMsgSelectZyrMediaElemStampsResult>(L"select_zyr_media_elem_stamps_result",
                                                   [](auto& m) {
                                                       m.Record.ZyrOwner = L"o";
                                                       m.Record.ElemStamps = {{1, 2, kAwkward, 3, 4}};
                                                   }),
        Row<JsonMsgDbModifyElemsOverZyr>(L"select_db_modify_elems_over_zyr", [](auto& m) { m.TimeStampFrom = 8; }),
        Row<JsonMsgDbModifyElemsOverZyrResult>(L"select_db_modify_elems_over_zyr_result",
                                               [](auto& m) {
                                                   m.Record.ZyrOwner = L"o";
                                                   // The two entries have opposite flags, so swapping
                                                   // the two booleans while reading changes the text.
                                                   m.Record.MediaElemStamps = {{9, {1, true, false}}, {2, {3, false, true}}};
                                               }),
        Row<JsonMsgSchedulePatternCreate>(L"create_schedule_pattern", [](auto& m) { m.Record = FilledPattern(); }),
        Row<JsonMsgSchedulePatternCreateResult>(
            L"create_schedule_pattern_result",
            [](auto& m) {
                m.PatternId = 12;
                m.TimeStamp = 99;
            },
            kNoClientId),
        Row<JsonMsgSchedulePatternUpdate>(L"update_schedule_pattern",
                                          [](auto& m) {
                                              m.Record = FilledPattern();
                                              // Set after the whole record is assigned, since the
                                              // assignment would overwrite it.
                                              m.Record.EndDate = 1800000000;
                                          }),
        Row<JsonMsgSchedulePatternUpdateResult>(
            L"update_schedule_pattern_result", [](auto& m) { m.TimeStamp = 100; }, kNoClientId),
        Row<JsonMsgSchedulePatternDelete>(L"delete_schedule_pattern", [](auto& m) { m.PatternId = 12; }),
        Row<JsonMsgSelectSchedulePatterns>(L"select_schedule_patterns", [](auto& m) { m.ScheduleId = 3; }),
        Row<JsonMsgSchedulePatternSelectResult>(L"select_schedule_patterns_result",
                                                [](auto& m) { m.Patterns = {FilledPattern(), SchedulePattern()}; }),
        Row<JsonMsgElemPlayInfoMsg>(L"elem_play_log_msg", [](auto& m) { m.Record = FilledPlayLog(1); }),
        Row<JsonMsgMultElemPlayInfoMsg>(L"mult_elem_play_log_msg",
                                        [](auto& m) { m.Items = {FilledPlayLog(1), ElemPlayLogInfo(), FilledPlayLog(1)}; }),
        Row<JsonMsgSubscribeElemPlayInfo>(L"subscribe_elem_play_info_request"),
        Row<JsonMsgSubscribeElemPlayInfoResult>(L"subscribe_elem_play_info_result", [](auto& m) { m.HandleId = 3; }),
        Row<JsonMsgUnSubscribeElemPlayInfo>(L"unsubscribe_elem_play_info_request", [](auto& m) { m.HandleId = 3; }),
        Row<JsonMsgElemPlayInfoEvent>(L"elem_play_info_event",
                                      [](auto& m) {
                                          m.Record.SubscriberId = 5;
                                          m.Record.Info = FilledPlayLog(2);
                                      }),
        Row<JsonMsgDownloadFileRange>(
            L"download_file_range",
            [](auto& m) {
                m.FilePath = kAwkward;
                // The start is twice the size, 2 * 102400, so the two numbers differ and cannot be
                // swapped unnoticed.
                m.PositionFrom = 204800;
                m.Size = 102400;
            },
            kNoClientId),
        Row<JsonMsgDownloadFileRangeResult>(
            L"download_file_range_result",
            [](auto& m) {
                m.ReadState = true;
                // Larger than 2147483647, so a signed 32-bit read would give -1294967296.
                m.TotalFileSize = 3000000000ull;
            },
            kNoClientId),
        Row<JsonMsgDbElemsFromCategory>(L"select_db_elems_from_category",
                                        [](auto& m) {
                                            m.CategoryType = 2;
                                            m.CategoryName = kAwkward;
                                        }),
        Row<JsonMsgDbElemsFromCategories>(L"select_db_elems_from_categories",
                                          [](auto& m) {
                                              m.Categories = {{5, kAwkward, 1}, {2, L"b", 0}};
                                              m.ElemMaxStamp = 1ull << 45;
                                          }),
        Row<JsonMsgDbElemsFromCategoryResult>(L"select_db_elems_result",
                                              [](auto& m) { m.DbElems = {{1, 2, true, L"{\"a\":1}"}, {1, 2, true, kAwkward}}; }),
        Row<JsonMsgDbModifyElemsByCategories>(L"select_db_modify_elems_by_categories",
                                              [](auto& m) { m.Ids = {7, 7, 1}; }),
        Row<JsonMsgDbModifyElemsByCategoriesResult>(L"select_db_modify_elems_by_categories_result",
                                                    [](auto& m) { m.ElemStamps = {{4, {9, false, true}}, {2, {0, true, false}}}; }),
        Row<JsonMsgDbModifyDatesByCategories>(L"select_db_modify_dates_by_categories",
                                              [](auto& m) { m.ModifyDates = {{3, 10}, {1, 0}}; }),
        Row<JsonMsgDbModifyDatesByCategoriesResult>(L"select_db_modify_dates_by_categories_result",
                                                    [](auto& m) { m.ModifyDates = {{3, 12}}; }),
        Row<JsonMsgDbElemsByIds>(L"select_db_elems_by_ids", [](auto& m) { m.Ids = {5, 3, 5}; }),
        Row<JsonMsgDbElemsByIdsResult>(L"select_db_elems_by_ids_result", [](auto& m) { m.DbElems = {{}}; }),
        Row<JsonMsgDbElemsFromCategoriesByIds>(L"select_db_elems_from_category_by_cat_ids",
                                               [](auto& m) { m.Ids = {4294967295u}; }),
        Row<JsonMsgDbElemsFromCategoriesByIdsResult>(L"select_db_elems_from_category_by_cat_ids_result",
                                                     [](auto& m) { m.DbElems = {{3, 4, false, L""}}; }),
    };
}

// The document as a kind that reads with DeserializeTaking leaves it: the texts that kind moves
// out empty, everything else as it was. Other kinds leave it untouched.
JSON::Value AfterTakingRead(const std::wstring& kind, const JSON::Value& doc) {
    // Names a message kind, the key of its list, and the key of the text that is moved out of the
    // list's elements.
    struct Taken {
        const wchar_t* kind;
        const wchar_t* list;
        const wchar_t* text;
    };
    // Kinds missing from this table are expected to leave the tree unchanged. A kind that starts
    // or stops taking its texts needs its row here changed, or the comparison in the test fails.
    static const Taken kTaken[] = {
        {L"select_db_elems_result", L"db_elems", L"elem_json"},
        {L"select_db_elems_by_ids_result", L"db_elems", L"elem_json"},
        {L"select_db_elems_from_category_by_cat_ids_result", L"db_elems", L"elem_json"},
        {L"select_schedule_block_result", L"blocks", L"block_json"},
        {L"select_schedule_blocks_info_result", L"blocks", L"block_json"},
    };
    // Works on a copy, because the caller's document is the reference that the expected tree is
    // built from.
    JSON::Value after = doc;
    for (const Taken& t : kTaken) {
        if (kind != t.kind)
            continue;
        // A reference, so the edits land in the copy that is returned. For
        // "select_db_elems_result" with two elements, both "elem_json" texts become empty while
        // ids and flags stay; an empty list is left as it is.
        JSON::Value& list = after[t.list];
        for (size_t i = 0; i < list.ArraySize(); ++i)
            list[i][t.text] = L"";
    }
    return after;
}

}  // namespace dbschedrt

// Every kind: made by the factory as its class, filled, written, received through the envelope
// and the factory, and written again gives the same text ("unique_elems" aside, which comes
// back quoted); "client_id" is carried exactly by the kinds that carry it; every text is JSON
// to Python's reader.
TEST(DbScheduleRoundTrip, EveryKindWritesReadsAndWritesTheSameText) {
    // Collects the text of each kind under its name; the verdict on all of them is asked for once,
    // after the loop.
    dbtest::JsonToolCheck jsonTool;
    const std::vector<dbschedrt::KindRow> rows = dbschedrt::ScheduleKindRows();
    // Catches a row lost from or added to the table without a deliberate change here.
    EXPECT_EQ(rows.size(), 60u);
    for (const dbschedrt::KindRow& row : rows) {
        const std::string name = text::UTF16_UTF8(row.kind);
        std::unique_ptr<Network::JsonMsg> made(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(row.kind));
        // ASSERT leaves the whole test, so the kinds after a failing one are not run. It is needed
        // here because the next lines dereference the pointer.
        ASSERT_NE(made, nullptr) << name;
        // typeid on the object gives its actual class, so a class merely derived from the expected
        // one fails too, which a dynamic_cast would let through.
        EXPECT_EQ(std::type_index(typeid(*made)), row.type) << name;
        EXPECT_EQ(made->Msg, row.kind);
        auto* sent = dynamic_cast<JsonMsgBase*>(made.get());
        ASSERT_NE(sent, nullptr) << name;
        EXPECT_EQ(sent->GetClientIdUse(), row.clientId) << name;
        row.fill(*sent);
        // Set on all kinds, including those that carry no client id: for these, the checks below
        // prove that it is left out of the text and comes back empty. The quotes in it need
        // escaping as well.
        sent->ClientId = L"player \"7\"";
        sent->AckMsgId = 12;

        std::wstring first;
        ASSERT_TRUE(sent->ToString(first).IsOk()) << name;
        jsonTool.Add(name, text::UTF16_UTF8(first));
        JSON::Value doc;
        ASSERT_TRUE(JSON::Value::Parse(first, doc)) << name;
        // Compares two booleans, so it fails both when the key is missing and when it is there but
        // should not be.
        EXPECT_EQ(doc.Find(L"client_id") != nullptr, row.clientId != dbschedrt::kNoClientId) << name;

        std::unique_ptr<Network::JsonMsg> received(
            Network::JsonMsg::Create(doc, Network::GetJsonBlockMsgFactory(), nullptr));
        ASSERT_NE(received, nullptr) << name;
        EXPECT_EQ(dynamic_cast<JsonMsgBase&>(*received).ClientId,
                  row.clientId == dbschedrt::kNoClientId ? L"" : L"player \"7\"")
            << name;
        std::wstring second;
        ASSERT_TRUE(received->ToString(second).IsOk()) << name;

        // Read again as the receiving link reads, from a tree it drops afterwards: the same
        // message, and a whole tree in which at most the long texts are emptied.
        JSON::Value dropped = doc;
        // Reads from a copy because this call may empty texts in the tree it is given, while doc
        // is still needed to compute the expected result.
        std::unique_ptr<Network::JsonMsg> taking(
            Network::JsonMsg::CreateTaking(dropped, Network::GetJsonBlockMsgFactory(), nullptr));
        ASSERT_NE(taking, nullptr) << name;
        std::wstring third;
        ASSERT_TRUE(taking->ToString(third).IsOk()) << name;
        // Compared with the second text, not the first: for "select_unique_schedule_elems_result"
        // the first differs by design, but both ways of reading must still agree.
        EXPECT_EQ(text::UTF16_UTF8(third), text::UTF16_UTF8(second)) << name;
        // Compares the whole remaining tree as text, so a key removed or a value changed beyond
        // the listed texts is caught.
        EXPECT_EQ(text::UTF16_UTF8(dropped.GetString()),
                  text::UTF16_UTF8(dbschedrt::AfterTakingRead(row.kind, doc).GetString()))
            << name;
        if (name == "select_unique_schedule_elems_result") {
            auto& unique = dynamic_cast<Network::JsonMsgSelectUniqueScheduleElemsResult&>(*received);
            // The parser keeps a character above U+FFFF as a surrogate pair: compare with the
            // text of the string as parsed.
            JSON::Value awkward;
            awkward = dbschedrt::kAwkward;
            // GetString gives the JSON form of a value, quotes included. The string is therefore
            // written, parsed and written again, which yields the same quoted form that the
            // message holds after reading.
            const JSON::Value parsed = dbtest::Doc(text::UTF16_UTF8(awkward.GetString()));
            EXPECT_EQ(unique.UniqueElems, (std::set<std::wstring>{L"\"b\"", parsed.GetString()})) << name;
            // The elements now include their quotes, so b was sent and "b" came back; writing that
            // again escapes the added quotes and gives a longer text.
            EXPECT_NE(first, second);
        } else {
            EXPECT_EQ(text::UTF16_UTF8(first), text::UTF16_UTF8(second)) << name;
        }
    }
    EXPECT_TRUE(jsonTool.AllAccepted());
}

// A file range travels with its bytes as the envelope's attachment; a total size beyond 32
// bits is read in full; a reply without attachment has an empty range.
TEST(DbScheduleRoundTrip, FileRangeReplyOnTheWire) {
    Network::JsonMsgDownloadFileRange request;
    request.FilePath = L"media/a.mp3";
    request.PositionFrom = 204800;
    request.Size = 102400;
    // This kind carries no client id, so the key set checked below must not contain "client_id"
    // although one is set here.
    request.ClientId = L"karbis";
    Network::Packet requestPacket;
    ASSERT_TRUE(request.ToPacket(requestPacket, true, 0).IsOk());
    JSON::Value requestJson;
    // The view is built from the pointer without a length, so it ends at the first zero byte. That
    // suits this request, which has no binary attachment.
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(requestPacket.GetDataPtr()), requestJson));
    // Equality of sets: an extra key fails just as a missing one does, while the order of keys
    // does not matter.
    EXPECT_EQ(dbtest::Keys(requestJson), (std::set<std::wstring>{L"msg", L"msg_id", L"req", L"file_path",
                                                                L"position_from", L"size"}));

    Network::JsonMsgDownloadFileRangeResult reply;
    reply.ReadState = true;
    reply.TotalFileSize = 3000000000ull;
    // Zero bytes at both ends and 0xFF in between: handling the range as zero-terminated text
    // would lose all of it.
    reply.Attachment = {0x00, 0xFF, 0x10, 0x00};
    // Must follow the assignment above, since it takes the byte count, here 4, from the
    // attachment.
    reply.Att = reply.Attachment.size();
    Network::Packet packet;
    ASSERT_TRUE(reply.ToPacket(packet, false, 0).IsOk());
    std::unique_ptr<Network::JsonMsg> back(Network::JsonMsg::Create(packet, Network::GetJsonBlockMsgFactory(), nullptr));
    // A dynamic_cast of a null pointer gives null, so the one check below covers both a failed
    // read and a wrong class.
    auto* received = dynamic_cast<Network::JsonMsgDownloadFileRangeResult*>(back.get());
    ASSERT_NE(received, nullptr);
    EXPECT_TRUE(received->ReadState);
    EXPECT_EQ(received->TotalFileSize, 3000000000ull);
    EXPECT_EQ(received->Attachment, reply.Attachment);

    struct Row {
        const char* json;
        bool readState;
        uint64_t total;
    };
    // The second row has a text where a boolean belongs and no size, and reads as false and 0. In
    // the third, the number 1 counts as true and -1 wraps to 18446744073709551615, the largest
    // 64-bit value. None of these inputs makes the message be refused.
    const Row rows[] = {
        {R"({"msg":"download_file_range_result","msg_id":1,"read_state":true,"total_file_size":3000000000})", true, 3000000000ull},
        {R"({"msg":"download_file_range_result","msg_id":1,"read_state":"yes"})", false, 0},
        {R"({"msg":"download_file_range_result","msg_id":1,"read_state":1,"total_file_size":-1})", true,
         18446744073709551615ull},
    };
    for (const Row& row : rows) {
        std::unique_ptr<Network::JsonMsg> msg(
            Network::JsonMsg::Create(dbtest::Doc(row.json), Network::GetJsonBlockMsgFactory(), nullptr));
        auto* result = dynamic_cast<Network::JsonMsgDownloadFileRangeResult*>(msg.get());
        ASSERT_NE(result, nullptr) << row.json;
        EXPECT_EQ(result->ReadState, row.readState) << row.json;
        EXPECT_EQ(result->TotalFileSize, row.total) << row.json;
        // The rows are parsed from bare JSON with no packet around it, so there are no bytes to
        // attach.
        EXPECT_TRUE(result->Attachment.empty()) << row.json;
    }
}
