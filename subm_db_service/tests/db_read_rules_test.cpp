/*
 * Pins down what the record readers do with absent, unfitting and extreme JSON values. One table
 * runs the same values against the different kinds of member, using probes that read a single
 * member into a fresh record and return the outcome as text, so values, error texts and exceptions
 * can share one column type. The later tests cover what a record holds after a read that breaks
 * off, the names of enumerations, the edit and change records, and the date helpers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "JsonMsg/DbMediaElem.h"
#include "JsonMsg/ScheduleBlock.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

namespace dbreadrules {

// What one member of a schedule block reads as from {"<key>": <value>} (or {} for an absent
// member): the value as text, "throw" for JSON::Exception, or the error text of a failed read.
using MemberProbe = std::function<std::string(const char* value)>;

// Reads {"<key>": <value>} into a fresh Record with Deserialize, and again with
// DeserializeTaking (the reading of a tree that is dropped afterwards), which must agree.
template <class Record>
std::string ReadMember(const char* key, const char* value, const std::function<std::string(const Record&)>& show,
                       const std::function<void(Record&)>& prepare,
                       const std::function<void(const Record&, const std::string&)>& thrown = {}) {
    // The value goes in as raw JSON, so a text must bring its own quotes: key schedule_id with 7
    // gives {"schedule_id":7}, with "5" in quotes it gives a string. A null pointer gives {},
    // which differs from the JSON value null.
    const std::string json = value == nullptr ? "{}" : std::string("{\"") + key + "\":" + value + "}";
    std::string results[2];
    // Pass 0 uses Deserialize and pass 1 DeserializeTaking. Each pass gets its own record and its
    // own parsed document, since the second way may move texts out of the tree and must not affect
    // the other result.
    for (int taking = 0; taking < 2; ++taking) {
        Record record;
        // Old values are planted before the read, so a member that the reader merely skips shows
        // up as a wrong result instead of passing as a default.
        if (prepare)
            prepare(record);
        JSON::Value doc = dbtest::Doc(json);
        try {
            ErrInfo ei = taking ? record.DeserializeTaking(doc) : record.Deserialize(doc);
            results[taking] = ei.IsOk() ? show(record) : text::UTF16_UTF8(ei.Silent().GetErrorStr());
        } catch (const JSON::Exception&) {
            // The callback sees the record as the exception left it, which the returned word
            // "throw" cannot convey.
            if (thrown)
                thrown(record, json);
            results[taking] = "throw";
        }
    }
    // Only the first result is returned, so a difference between the two ways of reading has to be
    // reported here.
    EXPECT_EQ(results[1], results[0]) << json << " read taking its texts";
    return results[0];
}

std::string ReadBlockMember(const char* key, const char* value, const std::function<std::string(const ScheduleBlock&)>& show) {
    return ReadMember<ScheduleBlock>(
        key, value, show, [](ScheduleBlock& block) { block.PatternId = 99; },  // emptied by an absent or unfitting member
        [key](const ScheduleBlock& block, const std::string& json) {
            // The check is limited to pattern_id, because a throw caused by another member may
            // come before PatternId is read and leave the planted 99 in place.
            EXPECT_FALSE(block.PatternId.has_value() && std::string(key) == "pattern_id") << json;
        });
}

std::string ReadElemMember(const char* key, const char* value, const std::function<std::string(const DbMediaElem&)>& show) {
    return ReadMember<DbMediaElem>(key, value, show, [](DbMediaElem& elem) {
        // every member overwritten by its reading, also when absent or unfitting
        elem = DbMediaElem{7, 7, true, L"old"};
    });
}

// The same value is used as a whole nested record. The fixed result "Fail" beside it shows up in
// the returned text, which proves that reading went on after the block; without a value the block
// is absent and the error text comes back.
std::string ReadNestedBlock(const char* value) {
    const std::string json = value == nullptr ? "{}" : std::string(R"({"result":"Fail","block":)") + value + "}";
    BeginEditBlockResult result;
    try {
        ErrInfo ei = result.Deserialize(dbtest::Doc(json));
        if (!ei.IsOk())
            return text::UTF16_UTF8(ei.Silent().GetErrorStr());
    } catch (const JSON::Exception&) {
        return "throw";
    }
    // The block id tells an empty object, which gives block 0, from one with members, such as
    // block 4.
    return "block " + std::to_string(result.Block.BlockId) + (result.Result == BeginEditBlockState::Fail ? " Fail" : "");
}

}  // namespace dbreadrules

// One table of JSON values against the member kinds of the records: plain unsigned 32 and 64
// bits, Boolean, text, optional, enumeration and nested record.
TEST(DbReadRules, ValuesAgainstMemberKinds) {
    using dbreadrules::ReadBlockMember;
    struct Row {
        const char* value;  // null: the member is absent
        const char* u32;
        const char* u64;
        const char* flag;
        const char* text;
        const char* optional;
        const char* enumeration;
        const char* nested;
    };
    // Plain members never fail: -1 gives 0 in 32 bits but wraps to 18446744073709551615 in 64, and
    // 4294967296, one above the 32-bit range, gives 0 there. A non-zero number such as 0.5 counts
    // as true, though a text does not. An optional member is strict: absent means none, but even
    // null throws. Enumeration names match with exact case and fall back to Block, while a nested
    // record takes nothing but an object.
    const Row rows[] = {
        {nullptr, "0", "0", "false", "", "none", "Block", "Block not found"},
        {"-1", "0", "18446744073709551615", "true", "", "throw", "Block", "throw"},
        {"4294967296", "0", "4294967296", "true", "", "throw", "Block", "throw"},
        {"4294967295", "4294967295", "4294967295", "true", "", "4294967295", "Block", "throw"},
        {"7", "7", "7", "true", "", "7", "Block", "throw"},
        {"0", "0", "0", "false", "", "0", "Block", "throw"},
        {R"("5")", "0", "0", "false", "5", "throw", "Block", "throw"},
        {"0.5", "0", "0", "true", "", "throw", "Block", "throw"},
        {"null", "0", "0", "false", "", "throw", "Block", "throw"},
        {"true", "0", "0", "true", "", "throw", "Block", "throw"},
        {"false", "0", "0", "false", "", "throw", "Block", "throw"},
        {"{}", "0", "0", "false", "", "throw", "Block", "block 0 Fail"},
        {R"({"block_id":4})", "0", "0", "false", "", "throw", "Block", "block 4 Fail"},
        {"[]", "0", "0", "false", "", "throw", "Block", "throw"},
        {R"("Pattern")", "0", "0", "false", "Pattern", "throw", "Pattern", "throw"},
        {R"("Undefined")", "0", "0", "false", "Undefined", "throw", "Undefined", "throw"},
        {R"("pattern")", "0", "0", "false", "pattern", "throw", "Block", "throw"},
        {R"("PATTERN")", "0", "0", "false", "PATTERN", "throw", "Block", "throw"},
        {R"("")", "0", "0", "false", "", "throw", "Block", "throw"},
        {"2", "2", "2", "true", "", "2", "Block", "throw"},
    };
    for (const Row& row : rows) {
        const std::string at = row.value == nullptr ? "absent" : row.value;
        EXPECT_EQ(ReadBlockMember("schedule_id", row.value,
                                  [](const ScheduleBlock& b) { return std::to_string(b.ScheduleId); }),
                  row.u32)
            << at;
        EXPECT_EQ(ReadBlockMember("time_stamp", row.value,
                                  [](const ScheduleBlock& b) { return std::to_string(b.TimeStamp); }),
                  row.u64)
            << at;
        EXPECT_EQ(ReadBlockMember("deleted", row.value,
                                  [](const ScheduleBlock& b) { return std::string(b.Deleted ? "true" : "false"); }),
                  row.flag)
            << at;
        // Numbers and Booleans are not turned into text: 7 reads as an empty string, and only the
        // quoted "5" yields 5.
        EXPECT_EQ(ReadBlockMember("block_json", row.value,
                                  [](const ScheduleBlock& b) { return text::UTF16_UTF8(b.BlockJson); }),
                  row.text)
            << at;
        EXPECT_EQ(ReadBlockMember("pattern_id", row.value,
                                  [](const ScheduleBlock& b) {
                                      // An empty optional is shown as "none", so it cannot be
                                      // confused with a stored 0, which the row for 0 expects.
                                      return b.PatternId ? std::to_string(*b.PatternId) : std::string("none");
                                  }),
                  row.optional)
            << at;
        // The enumeration is compared by its written name, so this also runs the way back from
        // value to text.
        EXPECT_EQ(ReadBlockMember("plist_type", row.value,
                                  [](const ScheduleBlock& b) { return text::UTF16_UTF8(PlistBlockTypeToStr(b.PlistType)); }),
                  row.enumeration)
            << at;
        EXPECT_EQ(dbreadrules::ReadNestedBlock(row.value), row.nested) << at;
        // The media element's plain members follow the same rules.
        using dbreadrules::ReadElemMember;
        EXPECT_EQ(ReadElemMember("elem_id", row.value, [](const DbMediaElem& e) { return std::to_string(e.ElemId); }),
                  row.u32)
            << at;
        EXPECT_EQ(ReadElemMember("time_stamp", row.value, [](const DbMediaElem& e) { return std::to_string(e.TimeStamp); }),
                  row.u64)
            << at;
        EXPECT_EQ(ReadElemMember("deleted", row.value,
                                 [](const DbMediaElem& e) { return std::string(e.Deleted ? "true" : "false"); }),
                  row.flag)
            << at;
        EXPECT_EQ(ReadElemMember("elem_json", row.value, [](const DbMediaElem& e) { return text::UTF16_UTF8(e.ElemJson); }),
                  row.text)
            << at;
    }
}

// A record that throws on an optional member keeps what it read before it and its old values
// after it; reading {} resets every plain member and empties every optional one.
TEST(DbReadRules, PartialReadAndReset) {
    ScheduleBlock block;
    block.TotalElems = 3;
    block.ZyrOwner = L"old";
    block.BlockJson = L"x";
    // total_elems is read before block_type, which throws on a text, and zyr_owner comes later.
    // The three outcomes below follow from that order: 1 is stored, BlockType stays empty, and the
    // owner keeps "old". Changing the order of the reads changes what a caller finds after the
    // exception.
    EXPECT_THROW((void)block.Deserialize(dbtest::Doc(R"({"block_id":5,"total_elems":1,"block_type":"t"})")),
                 JSON::Exception);
    EXPECT_EQ(block.BlockId, 5u);
    EXPECT_EQ(block.TotalElems, 1u);
    EXPECT_FALSE(block.BlockType.has_value());
    EXPECT_EQ(block.ZyrOwner, L"old");
    EXPECT_TRUE(block.BlockJson.empty());  // read (absent) before the optional members

    ASSERT_TRUE(block.Deserialize(dbtest::Doc("{}")).IsOk());
    // Comparing with a default record covers the members that are not checked one by one,
    // including the 5 and 1 left by the broken read.
    EXPECT_EQ(block, ScheduleBlock());
    EXPECT_TRUE(block.IsEmpty());
    EXPECT_FALSE(block.ContentExists());

    // Neither the deleted flag nor an element count makes a block non-empty; adding block JSON
    // does, and it also makes the content exist.
    ScheduleBlock deletedOnly;
    deletedOnly.Deleted = true;
    deletedOnly.TotalElems = 2;
    EXPECT_TRUE(deletedOnly.IsEmpty());
    deletedOnly.BlockJson = L"x";
    EXPECT_FALSE(deletedOnly.IsEmpty());
    EXPECT_TRUE(deletedOnly.ContentExists());
}

TEST(DbReadRules, EnumerationNamesAndEditRecords) {
    // A value outside the enumeration has the empty name. Writing a block that holds one still
    // succeeds and puts "" into plist_type instead of dropping the member.
    EXPECT_EQ(PlistBlockTypeToStr(static_cast<PlistBlockType>(7)), L"");
    ScheduleBlock odd;
    odd.PlistType = static_cast<PlistBlockType>(7);
    JSON::Value written;
    ASSERT_TRUE(odd.Serialize(written).IsOk());
    EXPECT_EQ(static_cast<const std::wstring&>(written[L"plist_type"]), L"");
    // The seven plain members are written even with default values, while empty optionals such as
    // pattern_id leave no key behind.
    EXPECT_EQ(dbtest::Keys(written), (std::set<std::wstring>{L"schedule_id", L"block_date_time", L"plist_type",
                                                            L"block_json", L"block_id", L"time_stamp", L"deleted"}));

    struct EditRow {
        const char* json;
        const char* error;
        BeginEditBlockState state;
    };
    // In the first row the missing block ends the read before the result is stored, so the state
    // stays Undefined although the JSON says Success. An unknown name like Bogus is no error and
    // also leads to Undefined, so a caller needs the error text to tell the two apart.
    const EditRow editRows[] = {
        {R"({"result":"Success"})", "Block not found", BeginEditBlockState::Undefined},
        {R"({"block":{},"result":"Bogus"})", "", BeginEditBlockState::Undefined},
        {R"({"block":{},"result":"SuccessBlockWasChanged"})", "", BeginEditBlockState::SuccessBlockWasChanged},
        {R"({"block":{},"result":"Fail"})", "", BeginEditBlockState::Fail},
    };
    for (const EditRow& row : editRows) {
        BeginEditBlockResult result;
        ErrInfo ei = result.Deserialize(dbtest::Doc(row.json));
        EXPECT_EQ(text::UTF16_UTF8(ei.Silent().GetErrorStr()), row.error) << row.json;
        EXPECT_EQ(result.Result, row.state) << row.json;
    }

    struct ChangeRow {
        const char* json;
        ChangeType change;
    };
    // Change types match with exact case: "deleted" reads as Undefined, and the block beside it is
    // still read.
    for (const ChangeRow& row : {ChangeRow{R"({"block":{"block_id":9},"change_type":"Deleted"})", ChangeType::Deleted},
                                 ChangeRow{R"({"block":{"block_id":9},"change_type":"deleted"})", ChangeType::Undefined}}) {
        ChangedBlockEvent event;
        ASSERT_TRUE(event.Deserialize(dbtest::Doc(row.json)).IsOk()) << row.json;
        EXPECT_EQ(event.Block.BlockId, 9u);
        EXPECT_EQ(event.Change, row.change) << row.json;
    }
    ChangedBlockEvent noBlock;
    ErrInfo missing = noBlock.Deserialize(dbtest::Doc(R"({"subscriber_id":4})"));
    EXPECT_EQ(missing.Silent().GetErrorStr(), L"Block not found");
    // The subscriber id is stored although the read failed on the missing block.
    EXPECT_EQ(noBlock.SubscriberId, 4u);
}

TEST(DbReadRules, DateTimeHelpers) {
    struct Row {
        int64_t ms;
        const char* text;
    };
    // 86399999 is the last millisecond of a day (24 * 3600 * 1000 - 1), and one more starts the
    // next date. The value 7 needs zero padding to three digits. For -1 the split into seconds and
    // milliseconds must round down, giving 23:59:59.999 of the day before; plain integer division
    // would round towards zero.
    const Row rows[] = {
        {0, "1970-01-01 00:00:00.000"},         {86399999, "1970-01-01 23:59:59.999"},
        {86400000, "1970-01-02 00:00:00.000"},  {7, "1970-01-01 00:00:00.007"},
        {1500, "1970-01-01 00:00:01.500"},      {1718236800123, "2024-06-13 00:00:00.123"},
        {-1, "1969-12-31 23:59:59.999"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Helpers::GetDateTimeFormatWithMs(row.ms), row.text) << row.ms;
    BaseScheduleBlock block;
    block.BlockDateTime = 1500;
    EXPECT_EQ(block.GetDateTimeFormat(), "1970-01-01 00:00:01.500");

    const uint64_t now = Helpers::GetDateTimeUtcInSec();
    const uint64_t day = Helpers::GetDateUtcInSec();
    // A date in seconds is a UTC midnight, so it divides by 86400 with no remainder.
    EXPECT_EQ(day % 86400, 0u);
    EXPECT_LE(day, Helpers::GetDateTimeUtcInSec());
    EXPECT_LT(now - day, 86400u + 1);
}
