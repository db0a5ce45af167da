// The REST bodies of the schedule synchronisation: reading defaults, full-width stamps, the
// block JSON held whole, the ordered block set, and sources that are no object.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/json_exception.h"
#include "rest/replies/RestApiFillerCategories.h"
#include "rest/replies/RestApiMediaplan.h"
#include "rest/replies/RestApiScheduleSync.h"
#include "rest_api_test_util.h"

namespace rest_api_schedule_sync_test {

using namespace RestApi;
using karbis_rest_api_test::Canonical;
using karbis_rest_api_test::ExpectReadRows;
using karbis_rest_api_test::Parse;
using karbis_rest_api_test::ReadCase;
using karbis_rest_api_test::Written;

// Reads small JSON bodies into schedule records that already hold other values, writes the records
// back and compares the texts, so one comparison covers reading and writing at once. Scalars fall
// back to defaults when a member is absent or mistyped, while lists and the block JSON keep what
// the record held. The records then carry stamps past the signed 64-bit range through text, and
// finally meet sources that are no object. This value is such a stamp: odd and above 2^63, it
// would change on its way through a double.
constexpr uint64_t kWideStamp = 9223372036854775809ull;  // 2^63 + 1

ScheduleItem MakeItem(int32_t id, uint64_t stamp, ScheduleItemMode mode, const wchar_t* block) {
    ScheduleItem item;
    item.DbId = id;
    item.TimeStamp = stamp;
    item.Mode = mode;
    item.BLK = Parse(block);
    return item;
}

TEST(RestApiScheduleSync, MissingOrMistypedMembersReadAsDefaults) {
    // The start values differ from the defaults, so a member that was merely left alone would
    // show. Nothing is converted: "5", 1.5 and true read as 0, and so does 3000000000, which is
    // above the int32 maximum of 2147483647.
    BaseScheduleItem base;
    base.DbId = 5;
    base.TimeStamp = 6;
    const ReadCase baseRows[] = {
        {L"{}", L"{\"DbId\":0,\"TimeStamp\":0}"},
        {L"{\"DbId\":-7,\"TimeStamp\":8}", L"{\"DbId\":-7,\"TimeStamp\":8}"},
        {L"{\"DbId\":\"5\",\"TimeStamp\":1.5}", L"{\"DbId\":0,\"TimeStamp\":0}"},
        {L"{\"DbId\":3000000000,\"TimeStamp\":true}", L"{\"DbId\":0,\"TimeStamp\":0}"},
        // No list member: a source that is no object reads the defaults.
        {L"[1]", L"{\"DbId\":0,\"TimeStamp\":0}"},
    };
    ExpectReadRows(base, baseRows);

    // An empty body treats the two members differently: Mode falls back to Changed, BLK keeps
    // {"Held":1}. An explicit null does replace the block. Mode names are matched by case, so
    // "removed" reads as Changed, as does the number 1.
    const ScheduleItem item = MakeItem(5, 6, ScheduleItemMode::Removed, L"{\"Held\":1}");
    const ReadCase itemRows[] = {
        {L"{}", L"{\"DbId\":0,\"TimeStamp\":0,\"Mode\":\"Changed\",\"BLK\":{\"Held\":1}}"},
        {L"{\"Mode\":\"Removed\",\"BLK\":[1,{\"a\":2}]}",
         L"{\"DbId\":0,\"TimeStamp\":0,\"Mode\":\"Removed\",\"BLK\":[1,{\"a\":2}]}"},
        {L"{\"Mode\":\"removed\",\"BLK\":null}",
         L"{\"DbId\":0,\"TimeStamp\":0,\"Mode\":\"Changed\",\"BLK\":null}"},
        {L"{\"Mode\":1,\"DbId\":2}",
         L"{\"DbId\":2,\"TimeStamp\":0,\"Mode\":\"Changed\",\"BLK\":{\"Held\":1}}"},
    };
    ExpectReadRows(item, itemRows);

    // Blocks given as an object instead of an array leaves the held list alone. An array is
    // appended to it: the held item 1 stays in front and item 8 follows, its missing TimeStamp
    // read as 0.
    ScheduleOld old;
    old.ScheduleId = 3;
    old.TimeStamp = 4;
    old.ScheduleDate = L"2026-12-18";
    old.Blocks = {MakeItem(1, 1, ScheduleItemMode::Changed, L"{}")};
    const std::wstring held = L"{\"DbId\":1,\"TimeStamp\":1,\"Mode\":\"Changed\",\"BLK\":{}}";
    const std::wstring oldRow1 =
        L"{\"ScheduleId\":0,\"TimeStamp\":0,\"ScheduleDate\":\"\",\"Blocks\":[" + held + L"]}";
    const std::wstring oldRow2 =
        L"{\"ScheduleId\":2,\"TimeStamp\":9,\"ScheduleDate\":\"2026-12-19\",\"Blocks\":[" + held +
        L",{\"DbId\":8,\"TimeStamp\":0,\"Mode\":\"Removed\",\"BLK\":{\"Id\":8}}]}";
    const ReadCase oldRows[] = {
        {L"{\"Blocks\":{\"DbId\":8}}", oldRow1.c_str()},
        {L"{\"ScheduleId\":\"2\",\"ScheduleDate\":7}", oldRow1.c_str()},
        {L"{\"ScheduleId\":2,\"TimeStamp\":9,\"ScheduleDate\":\"2026-12-19\","
         L"\"Blocks\":[{\"DbId\":8,\"Mode\":\"Removed\",\"BLK\":{\"Id\":8}}]}",
         oldRow2.c_str()},
    };
    ExpectReadRows(old, oldRows);

    SimpleScheduleBlock block{4, 5};
    const ReadCase blockRows[] = {
        {L"{}", L"{\"BlockId\":0,\"TimeStamp\":0}"},
        {L"{\"BlockId\":-3,\"TimeStamp\":\"1\"}", L"{\"BlockId\":-3,\"TimeStamp\":0}"},
    };
    ExpectReadRows(block, blockRows);

    // The held entry wins over an incoming one with the same id: BlockId 1 keeps stamp 1 although
    // the body brings 9. The new id -2 is added and written first, because the set is ordered by
    // id.
    SimpleScheduleBlocks blocks;
    blocks.MaxTimeStamp = 5;
    blocks.Blocks = {{1, 1}};
    const ReadCase blocksRows[] = {
        {L"{}", L"{\"MaxTimeStamp\":0,\"Blocks\":[{\"BlockId\":1,\"TimeStamp\":1}]}"},
        {L"{\"MaxTimeStamp\":-1.0,\"Blocks\":\"1\"}",
         L"{\"MaxTimeStamp\":0,\"Blocks\":[{\"BlockId\":1,\"TimeStamp\":1}]}"},
        {L"{\"MaxTimeStamp\":6,\"Blocks\":[{\"BlockId\":1,\"TimeStamp\":9},{\"BlockId\":-2}]}",
         L"{\"MaxTimeStamp\":6,\"Blocks\":[{\"BlockId\":-2,\"TimeStamp\":0},{\"BlockId\":1,\"TimeStamp\":1}]"
         L"}"},
    };
    ExpectReadRows(blocks, blocksRows);

    FileInfo file{1, 2};
    const ReadCase fileRows[] = {
        {L"{}", L"{\"ModifyDT\":0,\"FileSize\":0}"},
        {L"{\"ModifyDT\":1766131200,\"FileSize\":null}", L"{\"ModifyDT\":1766131200,\"FileSize\":0}"},
    };
    ExpectReadRows(file, fileRows);
}

TEST(RestApiScheduleSync, FileInfoIsValidOnlyWithTimeAndSize) {
    // The extra parentheses are needed, since the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    EXPECT_TRUE((FileInfo{1, 1}.IsValid()));
    EXPECT_FALSE((FileInfo{0, 1}.IsValid()));
    EXPECT_FALSE((FileInfo{1, 0}.IsValid()));
}

// Written, parsed back from the text and read into a fresh record: the same body, with the
// stamp's digits in it.
template <class Record>
void ExpectTextTripKeepsStamps(const Record& record) {
    const std::wstring first = Written(record);
    // Comparing the two texts is not enough: a write that rounded the stamp to 9223372036854775808
    // would be read and written again the same way. The digits are therefore looked for in the
    // first text.
    EXPECT_NE(first.find(L"9223372036854775809"), std::wstring::npos) << text::UTF16_UTF8(first);
    Record again;
    EXPECT_TRUE(again.SetFromJson(Parse(first)));
    EXPECT_EQ(Written(again), first);
}

TEST(RestApiScheduleSync, StampsAboveTheSignedRangeSurviveAWriteAndARead) {
    BaseScheduleItem base;
    base.TimeStamp = kWideStamp;
    ExpectTextTripKeepsStamps(base);
    // The block holds 2^64 - 1, the largest unsigned 64-bit value, so a number nested in the
    // free-form JSON takes the same trip as the typed stamp.
    const ScheduleItem item =
        MakeItem(-1, kWideStamp, ScheduleItemMode::Removed, L"{\"Stamp\":18446744073709551615}");
    ExpectTextTripKeepsStamps(item);
    ScheduleOld old;
    old.TimeStamp = kWideStamp;
    old.Blocks = {item};
    ExpectTextTripKeepsStamps(old);
    ExpectTextTripKeepsStamps(SimpleScheduleBlock{2, kWideStamp});
    SimpleScheduleBlocks blocks;
    blocks.MaxTimeStamp = kWideStamp;
    ExpectTextTripKeepsStamps(blocks);
    ExpectTextTripKeepsStamps(FileInfo{kWideStamp, kWideStamp});
    Mediaplan plan;
    plan.TimeStamp = kWideStamp;
    ExpectTextTripKeepsStamps(plan);

    ScheduleItem read;
    read.SetFromJson(Parse(Written(item)));
    EXPECT_EQ(read.TimeStamp, kWideStamp);
    SimpleScheduleBlocks readBlocks;
    readBlocks.SetFromJson(Parse(Written(blocks)));
    EXPECT_EQ(readBlocks.MaxTimeStamp, kWideStamp);
}

TEST(RestApiScheduleSync, RepeatedBlockIdsKeepTheFirstAndWriteInAscendingOrder) {
    SimpleScheduleBlocks blocks;
    // Id 7 comes twice, with stamps 1 and 2; the later one is dropped without making the read
    // fail. Id 3 arrives after 7 but is written before it.
    EXPECT_TRUE(blocks.SetFromJson(
        Parse(L"{\"MaxTimeStamp\":3,\"Blocks\":[{\"BlockId\":7,\"TimeStamp\":1},{\"BlockId\":3},"
              L"{\"BlockId\":7,\"TimeStamp\":2}]}")));
    ASSERT_EQ(blocks.Blocks.size(), 2u);
    EXPECT_EQ(Written(blocks), Canonical(L"{\"MaxTimeStamp\":3,\"Blocks\":[{\"BlockId\":3,\"TimeStamp\":0},"
                                         L"{\"BlockId\":7,\"TimeStamp\":1}]}"));
}

TEST(RestApiScheduleSync, ScheduleItemKeepsItsBlockWholeThroughTheBase) {
    ScheduleItem item;
    // The calls below go through the base reference, so Mode and BLK are read and written only if
    // they dispatch to the derived record.
    BaseScheduleItem& base = item;
    const std::wstring body =
        L"{\"DbId\":4,\"TimeStamp\":11,\"Mode\":\"Removed\","
        L"\"BLK\":{\"Name\":\"Вечер\",\"Elems\":[{\"Id\":1,\"Marks\":[0.5,null,true]}],\"Flags\":64}}";
    EXPECT_TRUE(base.SetFromJson(Parse(body)));
    // The target already holds a member, and the write must replace it: a leftover "Stale" would
    // spoil the comparison.
    JSON::Value out = Parse(L"{\"Stale\":1}");
    base.GetToJson(out);
    EXPECT_EQ(out.GetString(), Canonical(body));

    // A copy owns its block: changing it leaves the original as read.
    ScheduleItem copy = item;
    copy.BLK[L"Flags"] = 0;
    EXPECT_EQ(Written(item), Canonical(body));

    ScheduleOld old;
    old.Blocks = {item};
    EXPECT_EQ(
        Written(old),
        Canonical(L"{\"ScheduleId\":0,\"TimeStamp\":0,\"ScheduleDate\":\"\",\"Blocks\":[" + body + L"]}"));
}

TEST(RestApiScheduleSync, RecordsWithListsRaiseOnASourceThatIsNoObjectAfterResettingTheirScalars) {
    // The records are of different types, so each row wraps its read and its check in
    // std::function. The lambdas capture the records by reference, which is why those are declared
    // before the table and outlive it.
    struct Case {
        const char* record;
        const wchar_t* source;
        std::function<void(const JSON::Value&)> read;
        std::function<void()> expectScalarsReset;
    };
    ScheduleItem item = MakeItem(5, 6, ScheduleItemMode::Removed, L"{}");
    ScheduleOld old;
    old.ScheduleId = 3;
    SimpleScheduleBlocks blocks;
    blocks.MaxTimeStamp = 4;
    Mediaplan plan;
    plan.MediaplanId = 2;
    plan.MpPositions.resize(1);
    CatFillerParam param;
    param.CategoryId = 9;
    CatFillerParams params;
    params.Items.resize(1);
    const Case cases[] = {
        {"ScheduleItem", L"[1]", [&](const JSON::Value& j) { item.SetFromJson(j); },
         [&] {
             EXPECT_EQ(item.DbId, 0);
             EXPECT_EQ(item.Mode, ScheduleItemMode::Changed);
         }},
        {"ScheduleOld", L"\"text\"", [&](const JSON::Value& j) { old.SetFromJson(j); },
         [&] { EXPECT_EQ(old.ScheduleId, 0); }},
        {"SimpleScheduleBlocks", L"5", [&](const JSON::Value& j) { blocks.SetFromJson(j); },
         [&] { EXPECT_EQ(blocks.MaxTimeStamp, 0u); }},
        {"Mediaplan", L"[]", [&](const JSON::Value& j) { plan.SetFromJson(j); },
         [&] {
             EXPECT_EQ(plan.MediaplanId, 0);
             EXPECT_TRUE(plan.MpPositions.empty());
         }},
        {"CatFillerParam", L"null", [&](const JSON::Value& j) { param.SetFromJson(j); },
         [&] { EXPECT_EQ(param.CategoryId, 0); }},
        {"CatFillerParams", L"[{}]", [&](const JSON::Value& j) { params.SetFromJson(j); },
         [&] { EXPECT_TRUE(params.Items.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // Parsing happens outside EXPECT_THROW, so only the read itself can supply the expected
        // exception.
        const JSON::Value source = Parse(c.source);
        EXPECT_THROW(c.read(source), JSON::Exception);
        // Checks the same record after the throw: its defaults must have been set before the
        // source was found to be no object.
        c.expectScalarsReset();
    }
}

}  // namespace rest_api_schedule_sync_test
