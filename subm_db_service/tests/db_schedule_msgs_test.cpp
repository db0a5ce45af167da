/*
 * Checks the schedule, media element and play log messages as the receiving side sees them: the
 * factory creates a message from its kind, and the message then reads the members. ReadKind does
 * both steps and reduces the outcome to a text, so tables can cover many kinds; on request it also
 * hands over the message, and As gives access to its concrete type. The tables separate missing
 * members, which give an error text, from malformed ones, which throw. The remaining tests look at
 * how collections treat order and duplicates, at filters with nothing set, and at events sent as
 * messages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JsonMsg/JsonMsgDbMediaElem.h"
#include "JsonMsg/JsonMsgDownloadFile.h"
#include "JsonMsg/JsonMsgFactory.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/JsonMsgSchedulePattern.h"
#include "JsonMsg/JsonMsgSchedules.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

namespace dbschedmsgs {

// A received message of the kind, read from the members given (the envelope added): "<ok>",
// the error text, or "throw" for JSON::Exception.
std::string ReadKind(const wchar_t* kind, const std::string& members, std::unique_ptr<Network::JsonMsg>* keep = nullptr) {
    // The factory returns a raw pointer and the unique_ptr takes ownership of it. The null check
    // turns a kind the factory does not know into a readable mismatch in the table instead of a
    // crash.
    std::unique_ptr<Network::JsonMsg> msg(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(kind));
    if (msg == nullptr)
        return "no such kind";
    // The members are pasted in as raw JSON text and the comma is added only when there are some.
    // With "block_ids":[3] the document becomes {"msg":"<kind>","msg_id":5,"block_ids":[3]}.
    std::string json = "{\"msg\":\"" + text::UTF16_UTF8(kind) + "\",\"msg_id\":5";
    if (!members.empty())
        json += "," + members;
    json += "}";
    std::string result;
    try {
        ErrInfo ei = msg->Deserialize(dbtest::Doc(json));
        result = ei.IsOk() ? "<ok>" : text::UTF16_UTF8(ei.Silent().GetErrorStr());
    } catch (const JSON::Exception&) {
        result = "throw";
    }
    // The message is handed over after an error or an exception too, so a test can look at what
    // was read before the failure. For an unknown kind the function has already returned and the
    // caller's pointer keeps its old message.
    if (keep != nullptr)
        *keep = std::move(msg);
    return result;
}

template <class T>
T& As(std::unique_ptr<Network::JsonMsg>& msg) {
    // The cast to a reference throws std::bad_cast if the factory made another type. The result
    // refers into the message, so it becomes invalid as soon as a later ReadKind call refills the
    // same pointer.
    return dynamic_cast<T&>(*msg);
}

}  // namespace dbschedmsgs

using dbschedmsgs::ReadKind;

// Every kind with a required member, read without it, fails with the service's own text.
TEST(DbScheduleMsgs, MissingMemberTexts) {
    struct Row {
        const wchar_t* kind;
        const char* members;  // present members other than the required one
        const char* error;
    };
    // Some kinds appear twice because two levels can lack a member:
    // select_schedule_zyr_blocks_result reports "ZYR Blocks not found" without its record, and
    // "Blocks not found" when the record is there but has no list. In the delete row the unfitting
    // schedule_id is read leniently, so the missing id list is still what gets reported. The texts
    // must match letter for letter, including their uneven capitals.
    const Row rows[] = {
        {L"create_schedule_blocks", "", "Deleted blocks not found"},
        {L"can_edit_schedule_block_request", "", "Blocks for edit not found"},
        {L"can_edit_schedule_block_result", "", "Blocks for edit not found"},
        {L"end_edit_schedule_block_request", "", "Blocks for edit not found"},
        {L"end_edit_schedule_block_result", "", "Blocks for edit not found"},
        {L"delete_schedule_block", R"("schedule_id":"x")", "Deleted blocks not found"},
        {L"select_schedule_blocks_by_ids", R"("schedule_id":3)", "Selected blocks not found"},
        {L"select_schedule_block_result", "", "Selected blocks not found"},
        {L"select_schedule_blocks_info_result", "", "Selected blocks not found"},
        {L"block_change_event", R"("change_type":"Created")", "Block not found"},
        {L"select_unique_schedule_elems_result", "", "Elems not found"},
        {L"select_schedule_zyr_block", "", "filter not found"},
        {L"select_schedule_zyr_blocks", "", "filter not found"},
        {L"select_zyr_block_stamps", "", "filter not found"},
        {L"select_schedule_zyr_block_result", "", "Block not found"},
        {L"select_schedule_zyr_blocks_result", "", "ZYR Blocks not found"},
        {L"select_schedule_zyr_blocks_result", R"("zyr_blocks":{"zyr_owner":"A"})", "Blocks not found"},
        {L"select_zyr_block_stamps_result", "", "ZYR Block stamps not found"},
        {L"select_zyr_block_stamps_result", R"("zyr_block_stamps":{})", "BlockStamps not found"},
        {L"select_db_elems_from_category", "", "Category type not found"},
        {L"select_db_elems_from_categories", "", "Categories type not found"},
        {L"select_db_elems_result", "", "Db elems not found"},
        {L"select_db_modify_elems_by_categories", "", "Categories type not found"},
        {L"select_db_modify_elems_by_categories_result", "", "Stamps type not found"},
        {L"select_db_modify_dates_by_categories", "", "Categories type not found"},
        {L"select_db_modify_dates_by_categories_result", "", "Modify dates type not found"},
        {L"select_db_elems_by_ids", "", "Elem ids type not found"},
        {L"select_db_elems_by_ids_result", "", "Db elems not found"},
        {L"select_db_elems_from_category_by_cat_ids", "", "Category ids type not found"},
        {L"select_db_elems_from_category_by_cat_ids_result", "", "Db elems not found"},
        {L"select_zyr_media_elem_stamps", "", "filter not found"},
        {L"select_zyr_media_elem_stamps_result", "", "ZYR Elem stamps not found"},
        {L"select_zyr_media_elem_stamps_result", R"("zyr_media_elem_stamps":{"zyr_owner":"A"})", "ElemStamps not found"},
        {L"select_db_modify_elems_over_zyr", "", "filter not found"},
        {L"select_db_modify_elems_over_zyr_result", "", "DB Elem stamps not found"},
        {L"select_db_modify_elems_over_zyr_result", R"("db_media_elem_stamps":{})", "Stamps type not found"},
        {L"select_networks_result", "", "Networks not found"},
        {L"select_schedules_result", "", "Schedules not found"},
        {L"select_schedule_patterns_result", "", "Selected patterns not found"},
        {L"mult_elem_play_log_msg", "", "Play log items not found"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ReadKind(row.kind, row.members), row.error) << text::UTF16_UTF8(row.kind) << " " << row.members;

    // Kinds whose members are all lenient read an envelope alone.
    for (const wchar_t* kind :
         {L"create_schedule_block", L"create_schedule_block_result", L"cancel_edit_schedule_block_request",
          L"select_schedule_blocks", L"select_schedule_blocks_info", L"subscribe_request", L"subscribe_result",
          L"unsubscribe_request", L"select_unique_schedule_elems", L"select_networks", L"select_schedules",
          L"download_file_range", L"download_file_range_result", L"create_schedule_pattern",
          L"create_schedule_pattern_result", L"update_schedule_pattern", L"update_schedule_pattern_result",
          L"delete_schedule_pattern", L"select_schedule_patterns", L"elem_play_log_msg",
          L"subscribe_elem_play_info_request", L"subscribe_elem_play_info_result",
          L"unsubscribe_elem_play_info_request", L"elem_play_info_event"})
        EXPECT_EQ(ReadKind(kind, ""), "<ok>") << text::UTF16_UTF8(kind);
}

// Array members that are not arrays, unfitting optional members and unfitting strict ids
// raise the JSON exception; the receiving link drops such a message.
TEST(DbScheduleMsgs, MalformedArraysAndOptionalsThrow) {
    struct Row {
        const wchar_t* kind;
        const char* members;
    };
    // The rows break a message at different depths: the member itself is no array, an entry is no
    // object, or a member inside an entry does not fit. Id arrays are strict, unlike plain id
    // members: "3", -1, 1.0 and 4294967296, one above the 32-bit range, all throw instead of
    // reading as 0. Exceptions from nested filters and records pass through to the message's
    // caller unchanged.
    const Row rows[] = {
        {L"select_schedule_block_result", R"("blocks":{})"},
        {L"select_schedule_block_result", R"("blocks":[{"pattern_id":"7"}])"},
        {L"select_schedule_block_result", R"("blocks":[5])"},
        {L"delete_schedule_block", R"("block_ids":["3"])"},
        {L"delete_schedule_block", R"("block_ids":[-1])"},
        {L"select_schedule_blocks_by_ids", R"("block_ids":[1.0])"},
        {L"create_schedule_block", R"("zyr_time_stamp":"9")"},
        {L"select_schedule_blocks", R"("time_stamp_from":-0.5)"},
        {L"select_schedule_zyr_block", R"("block_filter":{"schedule_by_default":"yes"})"},
        {L"select_schedule_zyr_blocks_result", R"("zyr_blocks":{"blocks":{}})"},
        {L"can_edit_schedule_block_request", R"("blocks_info":5)"},
        {L"select_unique_schedule_elems_result", R"("unique_elems":"a")"},
        {L"select_db_elems_by_ids", R"("elem_ids":[1,"2"])"},
        {L"select_db_modify_elems_by_categories", R"("category_ids":[4294967296])"},
        {L"select_db_elems_result", R"("db_elems":{})"},
        {L"select_db_modify_elems_over_zyr", R"("filter":{"time_stamp_from":"5"})"},
        {L"select_db_modify_elems_over_zyr", R"("filter":3)"},
        {L"select_zyr_media_elem_stamps", R"("media_elem_filter":{"time_stamp_from":"5"})"},
        {L"select_zyr_media_elem_stamps_result", R"("zyr_media_elem_stamps":{"elem_stamps":{}})"},
        {L"select_networks_result", R"("networks":{})"},
        {L"create_schedule_pattern", R"("start_date":"2024")"},
        {L"select_schedule_patterns_result", R"("patterns":[7])"},
        {L"elem_play_log_msg", R"("ph_id":"7")"},
        {L"mult_elem_play_log_msg", R"("play_log_info_items":{})"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ReadKind(row.kind, row.members), "throw") << text::UTF16_UTF8(row.kind) << " " << row.members;

    // The envelope hands the exception to the receiving side, which drops the message.
    EXPECT_THROW(delete Network::JsonMsg::Create(dbtest::Doc(R"({"msg":"delete_schedule_block","msg_id":3,"block_ids":["3"]})"),
                                                 Network::GetJsonBlockMsgFactory(), nullptr),
                 JSON::Exception);
}

// Maps by block id keep the first of equal ids and write ascending; lists keep order and
// duplicates; id arrays keep order and duplicates.
TEST(DbScheduleMsgs, MapsListsAndIdArrays) {
    std::unique_ptr<Network::JsonMsg> msg;
    ASSERT_EQ(ReadKind(L"can_edit_schedule_block_request",
                       R"("blocks_info":[{"block_id":9,"time_stamp":1},{"block_id":7,"time_stamp":2},)"
                       R"({"block_id":7,"time_stamp":3}])",
                       &msg),
              "<ok>");
    // Three records arrive but two remain: the second record for block 7, with stamp 3, is dropped
    // in favour of the first, with stamp 2.
    auto& begin = dbschedmsgs::As<Network::JsonMsgScheduleBlockBeginEditRequest>(msg);
    ASSERT_EQ(begin.Records.size(), 2u);
    EXPECT_EQ(begin.Records.at(7).TimeStamp, 2u);
    JSON::Value written;
    // Block 9 arrived first but is written last, because the map is ordered by id. The schedule id
    // was not in the input and is written as 0.
    ASSERT_TRUE(begin.Serialize(written).IsOk());
    EXPECT_EQ(dbtest::Text(written[L"blocks_info"]),
              R"([{"block_id":7,"schedule_id":0,"time_stamp":2},{"block_id":9,"schedule_id":0,"time_stamp":1}])");

    // A failing record ends the reading; the map keeps the records before it.
    ASSERT_EQ(ReadKind(L"can_edit_schedule_block_result",
                       R"("block_results":[{"block":{"block_id":2},"result":"Success"},{"result":"Fail"}])", &msg),
              "Block not found");
    // The message is available although the read failed. The second record has no block, which
    // ended the read after block 2 had been stored.
    auto& results = dbschedmsgs::As<Network::JsonMsgScheduleBlockBeginEditResult>(msg);
    ASSERT_EQ(results.Records.size(), 1u);
    EXPECT_EQ(results.Records.at(2).Result, BeginEditBlockState::Success);

    ASSERT_EQ(ReadKind(L"select_schedule_block_result", R"("blocks":[{"block_id":1},{"block_id":1},{"block_id":0}])", &msg),
              "<ok>");
    // These blocks are held in a list, so both records with id 1 stay, and an id of 0 is accepted
    // like the others.
    auto& selected = dbschedmsgs::As<Network::JsonMsgScheduleBlockSelectResult>(msg);
    ASSERT_EQ(selected.Blocks.size(), 3u);
    EXPECT_EQ(selected.Blocks[1].BlockId, 1u);
    // An empty array counts as present, so it does not give "Selected blocks not found". This call
    // also replaces the message, and the reference taken above must not be used after it.
    EXPECT_EQ(ReadKind(L"select_schedule_block_result", R"("blocks":[])", &msg), "<ok>");
    EXPECT_TRUE(dbschedmsgs::As<Network::JsonMsgScheduleBlockSelectResult>(msg).Blocks.empty());

    // One message mixes both ways of reading: the text "x" becomes schedule id 0, while the ids in
    // the array would throw if they did not fit.
    ASSERT_EQ(ReadKind(L"delete_schedule_block", R"("schedule_id":"x","block_ids":[3,3,1])", &msg), "<ok>");
    auto& deleted = dbschedmsgs::As<Network::JsonMsgScheduleBlockDelete>(msg);
    EXPECT_EQ(deleted.ScheduleId, 0u);
    EXPECT_EQ(deleted.BlockIds, (std::vector<uint32_t>{3, 3, 1}));

    ASSERT_EQ(ReadKind(L"select_db_elems_by_ids", R"("elem_ids":[5,3,5])", &msg), "<ok>");
    EXPECT_EQ(dbschedmsgs::As<Network::JsonMsgDbElemsByIds>(msg).Ids, (std::vector<uint32_t>{5, 3, 5}));
    // An empty id list is a valid request; only an absent one gives the error text.
    ASSERT_EQ(ReadKind(L"select_db_elems_by_ids", R"("elem_ids":[])", &msg), "<ok>");

    ASSERT_EQ(ReadKind(L"select_db_elems_result", R"("db_elems":[{"elem_id":1,"elem_json":"{}"},7])", &msg), "<ok>");
    auto& elems = dbschedmsgs::As<Network::JsonMsgDbElemsFromCategoryResult>(msg);
    ASSERT_EQ(elems.DbElems.size(), 2u);
    EXPECT_EQ(elems.DbElems[0].ElemJson, L"{}");
    // The entry 7 is not an object, and here it becomes a default element instead of throwing, so
    // the list stays as long as the array. An entry of the schedule block list that is no object
    // throws instead.
    EXPECT_EQ(elems.DbElems[1], DbMediaElem());

    ASSERT_EQ(ReadKind(L"select_db_modify_elems_by_categories_result",
                       R"("elem_stamps":[{"Id":4,"Stamp":9},{"Id":2,"Deleted":true},{"id":5,"stamp":1}])", &msg),
              "<ok>");
    auto& stamps = dbschedmsgs::As<Network::JsonMsgDbModifyElemsByCategoriesResult>(msg);
    ASSERT_EQ(stamps.ElemStamps.size(), 3u);
    // This reply uses the keys Id and Stamp with capitals. The third entry has neither, so both
    // read as 0 and it lands under id 0 as a default stamp.
    EXPECT_EQ(stamps.ElemStamps.at(0), DbMediaElemStamp());  // the lower-case keys are not this reply's
    EXPECT_TRUE(stamps.ElemStamps.at(2).Deleted);
    // A fresh value is assigned so that members written for the earlier message cannot remain in
    // the tree.
    written = JSON::Value();
    ASSERT_TRUE(stamps.Serialize(written).IsOk());
    EXPECT_EQ(dbtest::Text(written[L"elem_stamps"]),
              R"([{"Archive":false,"Deleted":false,"Id":0,"Stamp":0},{"Archive":false,"Deleted":true,"Id":2,"Stamp":0},)"
              R"({"Archive":false,"Deleted":false,"Id":4,"Stamp":9}])");

    ASSERT_EQ(ReadKind(L"select_db_modify_elems_over_zyr_result",
                       R"("db_media_elem_stamps":{"media_elem_stamps":[{"id":7,"stamp":1},{"id":7,"stamp":2,"archive":true}]})",
                       &msg),
              "<ok>");
    // The reply over zyr uses lower-case keys, in contrast to the one above.
    const auto& overZyr = dbschedmsgs::As<Network::JsonMsgDbModifyElemsOverZyrResult>(msg).Record.MediaElemStamps;
    ASSERT_EQ(overZyr.size(), 1u);
    // The second entry for id 7 is the one that stays, with stamp 2 and the archive flag. That is
    // the opposite of the maps by block id, where the first one is kept.
    EXPECT_EQ(overZyr.at(7), (DbMediaElemStamp{2, false, true}));

    ASSERT_EQ(ReadKind(L"select_db_modify_dates_by_categories",
                       R"("category_ids":[{"attr_val_id":3,"max_id":10},{"attr_val_id":3,"max_id":12}])", &msg),
              "<ok>");
    // Here too the later entry replaces the earlier one, so attribute value 3 ends with 12 and not
    // 10.
    EXPECT_EQ(dbschedmsgs::As<Network::JsonMsgDbModifyDatesByCategories>(msg).ModifyDates,
              (std::map<uint32_t, uint32_t>{{3, 12}}));

    ASSERT_EQ(ReadKind(L"select_db_elems_from_categories",
                       R"("categories":[{"Id":5,"Name":"a"},{"Id":5,"Name":"b"},{"Id":1}],"elem_max_stamp":"x")", &msg),
              "<ok>");
    auto& categories = dbschedmsgs::As<Network::JsonMsgDbElemsFromCategories>(msg);
    ASSERT_EQ(categories.Categories.size(), 2u);
    // The categories are ordered by id, so rbegin is the one with id 5. Its name is "a", which
    // shows that the first of two equal ids was kept.
    EXPECT_EQ(categories.Categories.rbegin()->Name, L"a");
    EXPECT_EQ(categories.ElemMaxStamp, 0u);

    // The member is present, so no error is reported, but a bare number does not fit and the type
    // reads as 0.
    ASSERT_EQ(ReadKind(L"select_db_elems_from_category", R"("category_type":5)", &msg), "<ok>");
    EXPECT_EQ(dbschedmsgs::As<Network::JsonMsgDbElemsFromCategory>(msg).CategoryType, 0u);

    ASSERT_EQ(ReadKind(L"select_networks_result", R"("networks":[{"id":4},9])", &msg), "<ok>");
    auto& networks = dbschedmsgs::As<Network::JsonMsgNetworksSelectResult>(msg);
    ASSERT_EQ(networks.Records.size(), 2u);
    EXPECT_EQ(networks.Records[0].Id, 4u);
    // As with media elements, an entry that is not an object yields a default network and the
    // reply stays readable.
    EXPECT_EQ(networks.Records[1], ScheduleNetwork());
    // Reading into a reply that holds records replaces them.
    ASSERT_TRUE(networks.Deserialize(dbtest::Doc(R"({"msg_id":1,"networks":[{"id":8}]})")).IsOk());
    ASSERT_EQ(networks.Records.size(), 1u);
    EXPECT_EQ(networks.Records[0].Id, 8u);

    // A text in place of the network id is lenient and gives 0, although it looks like a number.
    ASSERT_EQ(ReadKind(L"select_schedules", R"("network_id":"3")", &msg), "<ok>");
    EXPECT_EQ(dbschedmsgs::As<Network::JsonMsgSelectSchedules>(msg).NetworkId, 0u);
}

// "unique_elems" keeps each element's JSON text: strings with their quotes.
TEST(DbScheduleMsgs, UniqueElemsKeepQuotedTexts) {
    std::unique_ptr<Network::JsonMsg> msg;
    ASSERT_EQ(ReadKind(L"select_unique_schedule_elems_result", R"("unique_elems":["b","a","a",5,{"k":[1]}])", &msg),
              "<ok>");
    auto& result = dbschedmsgs::As<Network::JsonMsgSelectUniqueScheduleElemsResult>(msg);
    // The set drops the second "a" and sorts by text: the quote character comes before the digit
    // 5, and the brace comes last. The number and the object are kept as their JSON text, so only
    // strings carry quotes.
    EXPECT_EQ(result.UniqueElems, (std::set<std::wstring>{L"\"a\"", L"\"b\"", L"5", L"{\"k\":[1]}"}));
    JSON::Value written;
    ASSERT_TRUE(result.Serialize(written).IsOk());
    // Writing puts the stored texts out as JSON strings, so the quotes are escaped and the number
    // 5 leaves as the string "5". The written array is therefore not the one that was read.
    EXPECT_EQ(dbtest::Text(written[L"unique_elems"]), R"(["\"a\"","\"b\"","5","{\"k\":[1]}"])");
}

TEST(DbScheduleMsgs, ZyrRepliesAndEmptyFilters) {
    std::unique_ptr<Network::JsonMsg> msg;
    ASSERT_EQ(ReadKind(L"select_schedule_zyr_block_result", R"("block":{"block_id":4})", &msg), "<ok>");
    EXPECT_EQ(dbschedmsgs::As<Network::JsonMsgSelectScheduleZyrBlockResult>(msg).Record.BlockId, 4u);

    ASSERT_EQ(ReadKind(L"select_schedule_zyr_blocks_result",
                       R"("zyr_blocks":{"zyr_owner":5,"blocks":[{"block_id":1},{"block_id":1}]})", &msg),
              "<ok>");
    // The owner is lenient, so the number 5 leaves it empty without an error, while the block list
    // keeps both records with the same id.
    const ZyrBlocks& blocks = dbschedmsgs::As<Network::JsonMsgSelectScheduleZyrBlocksResult>(msg).Record;
    EXPECT_TRUE(blocks.ZyrOwner.empty());
    EXPECT_EQ(blocks.Blocks.size(), 2u);

    ZyrBlockStamps stamps;
    ASSERT_TRUE(stamps.Deserialize(dbtest::Doc(
                                       R"({"block_stamps":[{"timestamp":5,"zyr_timestamp":6,"deleted":true},)"
                                       R"({"time_stamp":5}]})"))
                    .IsOk());
    ASSERT_EQ(stamps.BlockStamps.size(), 2u);
    // The stamp's key is "timestamp", without an underscore. The second entry uses "time_stamp",
    // which is not recognised here, so its stamp stays 0. The members that are absent from the
    // first entry keep their defaults.
    EXPECT_EQ(stamps.BlockStamps[0], (ZyrBlockStamp{0, 5, L"", 0, 6, true}));
    EXPECT_EQ(stamps.BlockStamps[1].TimeStamp, 0u);

    ZyrBlocks owned;
    // Two old blocks are planted to show that the failing read empties the list. The owner has
    // been read by then, so the record ends up with a new owner and no blocks.
    owned.Blocks.resize(2);
    EXPECT_EQ(owned.Deserialize(dbtest::Doc(R"({"zyr_owner":"A"})")).Silent().GetErrorStr(), L"Blocks not found");
    EXPECT_EQ(owned.ZyrOwner, L"A");
    EXPECT_TRUE(owned.Blocks.empty());
    JSON::Value emptyList;
    owned.ZyrOwner.clear();
    ASSERT_TRUE(owned.Serialize(emptyList).IsOk());
    // Unlike a filter, this record writes its empty list and empty owner, so the required "blocks"
    // member is present when the other side reads it.
    EXPECT_EQ(dbtest::Text(emptyList), R"({"blocks":[],"zyr_owner":""})");

    BlockZyrFilter filter;
    filter.ScheduleId = 3;
    // Reading an empty object clears the schedule id set before, so a reused filter keeps no old
    // condition.
    ASSERT_TRUE(filter.Deserialize(dbtest::Doc("{}")).IsOk());
    EXPECT_EQ(filter, BlockZyrFilter());
    // The number 1 is accepted as true for this optional flag, whereas the text "yes" throws, as
    // the table of malformed members shows.
    ASSERT_TRUE(filter.Deserialize(dbtest::Doc(R"({"schedule_by_default":1})")).IsOk());
    EXPECT_EQ(filter.ScheduleByDefault, true);
    filter = BlockZyrFilter();
    filter.ZyrOwner = L"A";
    JSON::Value onlyOwner;
    ASSERT_TRUE(filter.Serialize(onlyOwner).IsOk());
    // Only conditions that are set are written. A filter with none set adds no member at all,
    // which leads to the failure checked next.
    EXPECT_EQ(dbtest::Text(onlyOwner), R"({"zyr_owner":"A"})");

    // A request whose filter holds nothing cannot be turned into text: nothing goes out.
    Network::JsonMsgSelectScheduleZyrBlocks zyrRequest;
    std::wstring zyrText;
    // Serializing the empty filter leaves an undefined JSON value in the message, and the text
    // writer refuses it. A caller must set at least one condition before sending this request, and
    // must check the returned error.
    EXPECT_FALSE(zyrRequest.ToString(zyrText).Silent().IsOk());
    Network::JsonMsgSelectZyrMediaElemStamps elemRequest;
    std::wstring elemText;
    ErrInfo unsendable = elemRequest.ToString(elemText);
    // The element request fails in the same way, and the exact text shows that the error comes
    // from the JSON writer and not from a check of the filter.
    EXPECT_EQ(unsendable.Silent().GetErrorStr(), L"JSON value undefined: cannot generate text representation");
    // "select_db_modify_elems_over_zyr" always has its filter object.
    Network::JsonMsgDbModifyElemsOverZyr overZyr;
    JSON::Value overZyrJson;
    ASSERT_TRUE(overZyr.Serialize(overZyrJson).IsOk());
    // The object is written even with no condition set, so this request can be sent empty and the
    // receiver finds the member it requires.
    EXPECT_EQ(dbtest::Text(overZyrJson[L"filter"]), "{}");
    ASSERT_EQ(ReadKind(L"select_db_modify_elems_over_zyr", R"("filter":{})", &msg), "<ok>");
    // The empty filter object leaves the stamp unset, which stays distinct from a stamp of 0.
    EXPECT_FALSE(dbschedmsgs::As<Network::JsonMsgDbModifyElemsOverZyr>(msg).TimeStampFrom.has_value());

    ElemZyrFilter elemFilter;
    // A filter with one condition leaves the others unset, so they do not turn into empty texts or
    // zeros that could be taken for conditions.
    ASSERT_TRUE(elemFilter.Deserialize(dbtest::Doc(R"({"category_name":"Jazz"})")).IsOk());
    EXPECT_EQ(elemFilter.CategoryName, L"Jazz");
    EXPECT_FALSE(elemFilter.ZyrOwner.has_value());
    EXPECT_FALSE(elemFilter.TimeStampFrom.has_value());
}

// A change event turned into its message and read back equals the event.
TEST(DbScheduleMsgs, BlockChangeEventMessage) {
    ChangedBlockEvent event;
    event.SubscriberId = 77;
    event.Block.BlockId = 12;
    event.Block.BlockJson = L"{\"root\":{}}";
    event.Block.ZyrOwner = L"Z";
    event.Change = ChangeType::Changed;
    std::shared_ptr<Network::JsonMsg> msg = event.GetJsonMsg(true);
    // The event chooses the message kind itself. This is asserted before the cast below, which
    // would throw if the object had another type.
    ASSERT_EQ(msg->Msg, L"block_change_event");
    auto& change = dynamic_cast<Network::JsonMsgBlockChange&>(*msg);
    // The event fills in the record but no client, so the client id of a new message is empty.
    EXPECT_TRUE(change.ClientId.empty());
    JSON::Value json;
    ASSERT_TRUE(msg->Serialize(json).IsOk());
    Network::JsonMsgBlockChange back;
    ASSERT_TRUE(back.Deserialize(json).IsOk());
    // The block JSON contains quotes and the owner is an optional member, so the comparison covers
    // nested text and a set optional as well as the ids and the change type.
    EXPECT_EQ(back.Record, event);

    // The "_info" selection writes the same members as the plain one, under its own kind.
    Network::JsonMsgSelectScheduleBlocks plain;
    Network::JsonMsgSelectScheduleBlocksInfo info;
    // Both requests hold the same filter type, so one loop gives them identical conditions and any
    // difference in the output must come from the message classes.
    for (BlockFilter* filter : {&plain.Record, &info.Record}) {
        filter->ScheduleId = 4;
        filter->DateTimeFrom = 1000;
        filter->DateTimeTo = 2000;
    }
    JSON::Value plainJson, infoJson;
    ASSERT_TRUE(plain.Serialize(plainJson).IsOk());
    ASSERT_TRUE(info.Serialize(infoJson).IsOk());
    EXPECT_EQ(static_cast<const std::wstring&>(infoJson[L"msg"]), L"select_schedule_blocks_info");
    for (JSON::Value* json : {&plainJson, &infoJson}) {
        // The kind differs by design and the message id belongs to the envelope, so both are
        // removed before the remaining members are compared as text.
        json->Delete(L"msg");
        json->Delete(L"msg_id");
    }
    EXPECT_EQ(dbtest::Text(plainJson), dbtest::Text(infoJson));
}
