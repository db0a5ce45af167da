/*
 * Tests settings records on their way through JSON, files, filters and messages. Records are made
 * by type, filled from JSON or a file, and compared field by field after the trip back. Much of
 * the checking concerns the difference between content that is absent and content that is empty,
 * which the forms treat differently. Errors come back in an ErrInfo, whose text is compared with
 * the expected words, while a wrong JSON type throws. The file tests work in a directory of their
 * own that is removed afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "JsonMsg/JsonMsgFactory.h"
#include "Settings/JsonMsgSettings.h"
#include "Settings/SettingsRecords.h"
#include "json/json_exception.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

namespace {
inline std::string SetText(const JSON::Value& v) {
    return text::UTF16_UTF8(static_cast<const std::wstring&>(v));
}
}  // namespace

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string SetReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The directory name joins the process id and the test name, so tests running at the same time do
// not touch each other's files.
class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = std::filesystem::temp_directory_path() /
               ("karbis-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(_dir);
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }
    std::filesystem::path _dir;
};

TEST(DbSettingsRecords, TypesNamesAndJsonForms) {
    EXPECT_EQ(CreateSettingsByType(SettingTypes::Undefined), nullptr);
    // A number outside the known types gives null, just like Undefined, so callers have to test
    // the result.
    EXPECT_EQ(CreateSettingsByType(static_cast<SettingTypes>(7)), nullptr);
    auto common = CreateSettingsByType(SettingTypes::CmnSettings);
    ASSERT_NE(dynamic_cast<CommonSettings*>(common.get()), nullptr);
    ASSERT_NE(dynamic_cast<DecroSettings*>(CreateSettingsByType(SettingTypes::DecroSettings).get()), nullptr);
    JSON::Value json;
    ASSERT_TRUE(common->Serialize(json).IsOk());
    EXPECT_EQ(SetText(json[L"type"]), "CmnSettings");
    EXPECT_EQ(SetText(json[L"storage_type"]), "DbStorage");
    // The whole set of keys is compared, so an extra field fails as well as a lost one. A record
    // without content writes no content field.
    EXPECT_EQ(dbtest::Keys(json),
              (std::set<std::wstring>{L"type", L"storage_type", L"key", L"time_stamp", L"fail_if_exists"}));
    EXPECT_EQ(SettingTypesToStr(static_cast<SettingTypes>(9)), L"");
    // Type names are compared with case, and an unknown one becomes Undefined.
    EXPECT_EQ(StrToSettingTypes(L"binarysettings"), SettingTypes::Undefined);
    // An unknown storage name is no error: it falls back to DbStorage.
    EXPECT_EQ(StrToSettingStorageTypes(L"Disk"), SettingStorageTypes::DbStorage);

    // Binary content: written as numbers, read by low 8 bits; [] keeps what was there.
    BinarySettings binary;
    binary.BinaryData = std::vector<uint8_t>{1, 2, 255};
    JSON::Value bj;
    ASSERT_TRUE(binary.Serialize(bj).IsOk());
    EXPECT_EQ(bj[L"binary_data"].GetString(), L"[1,2,255]");
    // 256 is 0x100, whose low byte is 0, and -1 has the low byte 255.
    ASSERT_TRUE(binary.Deserialize(dbtest::Doc(R"({"binary_data":[256,-1]})")).IsOk());
    EXPECT_EQ(*binary.BinaryData, (std::vector<uint8_t>{0, 255}));
    binary.BinaryData = std::vector<uint8_t>{7, 8};
    ASSERT_TRUE(binary.Deserialize(dbtest::Doc(R"({"binary_data":[]})")).IsOk());
    EXPECT_EQ(*binary.BinaryData, (std::vector<uint8_t>{7, 8}));
    // With nothing there before, an empty array leaves the content absent, and writing the record
    // then omits the field altogether.
    BinarySettings none;
    ASSERT_TRUE(none.Deserialize(dbtest::Doc(R"({"binary_data":[]})")).IsOk());
    EXPECT_FALSE(none.BinaryData.has_value());
    JSON::Value nj;
    ASSERT_TRUE(none.Serialize(nj).IsOk());
    EXPECT_EQ(nj.Find(L"binary_data"), nullptr);
    // A value that is not an array is reported by an exception, not by the returned ErrInfo, so
    // callers need to handle both.
    EXPECT_THROW((void)none.Deserialize(dbtest::Doc(R"({"binary_data":"x"})")), JSON::Exception);

    TextSettings textRecord;
    textRecord.TextData = L"old";
    // Text behaves unlike the binary array above: a document without text_data clears the old text
    // instead of keeping it.
    ASSERT_TRUE(textRecord.Deserialize(dbtest::Doc(R"({"key":"k","storage_type":"DiskStorage"})")).IsOk());
    EXPECT_FALSE(textRecord.TextData.has_value());
    EXPECT_EQ(textRecord.StorageType, SettingStorageTypes::DiskStorage);
}

TEST_F(SettingsFiles, SaveAppendReadWithFailIfExistsAndNoData) {
    const std::wstring path = (_dir / "log.txt").wstring();
    TextSettings text;
    // One character outside ASCII shows the file encoding: U+00E9 is stored as the two UTF-8 bytes
    // C3 A9.
    text.TextData = L"\u00e9";
    ASSERT_TRUE(text.SaveToFile(path).IsOk());
    EXPECT_EQ(SetReadFile(path), "\xC3\xA9");
    TextSettings back;
    ASSERT_TRUE(back.ReadFromFile(path).IsOk());
    EXPECT_EQ(back.TextData, std::wstring(L"\u00e9"));

    // The flag stops a save over an existing file and leaves its content alone. Appending ignores
    // the flag, so "new" lands after the first two bytes.
    text.FailIfExists = true;
    text.TextData = L"new";
    ErrInfo exists = text.SaveToFile(path);
    EXPECT_NE(exists.GetErrorText().find(L"FailIfExists"), std::wstring::npos);
    exists.Silent();
    EXPECT_EQ(SetReadFile(path), "\xC3\xA9");
    ASSERT_TRUE(text.AppendToFile(path).IsOk());
    EXPECT_EQ(SetReadFile(path), "\xC3\xA9new");

    // A record without content is refused before the file is touched, so neither call leaves an
    // empty file behind.
    BinarySettings empty;
    const std::wstring other = (_dir / "none.bin").wstring();
    ErrInfo save = empty.SaveToFile(other);
    ErrInfo append = empty.AppendToFile(other);
    EXPECT_NE(save.GetErrorText().find(L"No data to save"), std::wstring::npos);
    EXPECT_NE(append.GetErrorText().find(L"No data to append"), std::wstring::npos);
    save.Silent();
    append.Silent();
    EXPECT_FALSE(std::filesystem::exists(other));

    // Binary: an empty file reads as present, empty content; a missing one leaves it unchanged.
    BinarySettings bin;
    bin.BinaryData = std::vector<uint8_t>{0, 1, 0xff};
    ASSERT_TRUE(bin.SaveToFile(other).IsOk());
    // The length 3 is given because the first byte is zero and would end a plain C string at once.
    EXPECT_EQ(SetReadFile(other), std::string("\x00\x01\xff", 3));
    // Opening and closing the stream is enough to create a file of zero bytes.
    std::ofstream(_dir / "empty.bin").close();
    ASSERT_TRUE(bin.ReadFromFile((_dir / "empty.bin").wstring()).IsOk());
    EXPECT_TRUE(bin.BinaryData.has_value() && bin.BinaryData->empty());
    // A known value is set first, to show that the failed read does not clear it.
    bin.BinaryData = std::vector<uint8_t>{4};
    ErrInfo missing = bin.ReadFromFile((_dir / "missing.bin").wstring());
    EXPECT_FALSE(missing.IsOk());
    missing.Silent();
    EXPECT_EQ(*bin.BinaryData, std::vector<uint8_t>{4});
    // No temporary file is left behind by the replacing write.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(_dir)) {
        (void)entry;
        ++files;
    }
    // The three are log.txt, none.bin and empty.bin; the failed read must not have created
    // missing.bin.
    EXPECT_EQ(files, 3u);
}

TEST(DbSettingsFilters, PlainRegexEmptyAndBadExpression) {
    // Plain filters compare the whole key with case. An expression must also cover the whole key,
    // so "a.*" takes "abc" but not "xabc". An empty filter matches nothing, not even an empty key,
    // in either mode.
    const struct {
        const wchar_t* str;
        bool regex;
        const wchar_t* key;
        bool match;
    } rows[] = {
        {L"abc", false, L"abc", true}, {L"abc", false, L"ABC", false}, {L"abc", false, L"abcd", false},
        {L"a.*", true, L"abc", true},  {L"a.*", true, L"xabc", false}, {L"", false, L"", false},
        {L"", true, L"", false},
    };
    for (const auto& row : rows) {
        SettingsFilter filter;
        filter.Str = row.str;
        filter.IsRegExpStr = row.regex;
        ErrInfo err(ERR_LOCATION);
        EXPECT_EQ(filter.Check(row.key, err), row.match) << text::UTF16_UTF8(row.str) << " / "
                                                         << text::UTF16_UTF8(row.key);
        // A key that does not match is a normal result and must not be reported as an error.
        EXPECT_TRUE(err.IsOk());
    }

    SettingsFilters filters;
    SettingsFilter bad;
    bad.Str = L"(";
    bad.IsRegExpStr = true;
    SettingsFilter plain;
    plain.Str = L"key1";
    plain.WithData = true;
    // The broken expression goes first, so the search has to get past it to reach the plain
    // filter. The caller then gets both a match and an error, and must not take the error to mean
    // that nothing was found.
    filters.Add(bad);
    filters.Add(plain);
    ErrInfo err(ERR_LOCATION);
    const SettingsFilter* found = filters.Find(L"key1", err);
    ASSERT_NE(found, nullptr);
    // Only the plain filter has WithData set, so this tells which of the two was returned.
    EXPECT_TRUE(found->WithData);
    EXPECT_NE(err.GetErrorText().find(L"Regexp exception. Expr: ( for text: key1"), std::wstring::npos)
        << text::UTF16_UTF8(err.GetErrorText());
    err.Silent();

    JSON::Value json;
    json.SetTypeObject();
    // An empty list writes no field at all, not an empty array.
    ASSERT_TRUE(SettingsFilters().Serialize(json).IsOk());
    EXPECT_EQ(json.Find(L"filters"), nullptr);
    ASSERT_TRUE(filters.Serialize(json).IsOk());
    SettingsFilters back;
    ASSERT_TRUE(back.Deserialize(json).IsOk());
    ASSERT_EQ(back.Items().size(), 2u);
    EXPECT_TRUE(back.Items()[0].IsRegExpStr);
    // Reading replaces the list: a document without the field empties the two items read just
    // before.
    ASSERT_TRUE(back.Deserialize(dbtest::Doc("{}")).IsOk());
    EXPECT_TRUE(back.IsEmpty());
}

TEST(DbSettingsMessages, AttachmentCarriesBinaryContentOfOneRecord) {
    auto record = std::make_shared<BinarySettings>();
    record->Key = L"k";
    record->StorageType = SettingStorageTypes::DiskStorage;
    record->BinaryData = std::vector<uint8_t>{1, 2, 3};
    Network::JsonMsgAppendSettings sent;
    // The content moves out of the record into the attachment, and Att takes its size. The record
    // is shared, so the caller's own copy of the pointer sees the content gone too.
    sent.SetSettings(record);
    EXPECT_FALSE(record->BinaryData.has_value());
    EXPECT_EQ(sent.Att, 3u);
    EXPECT_EQ(sent.Attachment, (std::vector<uint8_t>{1, 2, 3}));
    JSON::Value json;
    ASSERT_TRUE(sent.Serialize(json).IsOk());
    // The JSON part carries only the size, 3; the bytes travel beside it, not as a number array.
    EXPECT_EQ(json.Find(L"binary_data"), nullptr);
    EXPECT_EQ(SetText(json[L"type"]), "BinarySettings");
    EXPECT_EQ(SetText(json[L"storage_type"]), "DiskStorage");
    EXPECT_EQ(static_cast<unsigned long>(json[L"att"]), 3ul);

    // Through the wire form and the factory: the bytes come back as the record's content.
    Network::Packet packet;
    ASSERT_TRUE(sent.ToPacket(packet, true, 1 << 16).IsOk());
    std::unique_ptr<Network::JsonMsg> received(
        Network::JsonMsg::Create(packet, Network::GetJsonBlockMsgFactory(), nullptr));
    auto* asAppend = dynamic_cast<Network::JsonMsgAppendSettings*>(received.get());
    ASSERT_NE(asAppend, nullptr);
    // The receiving message has put the attachment back into the record, so its readers need not
    // know how the bytes travelled.
    auto got = asAppend->GetSettings();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Key, L"k");
    EXPECT_EQ(*got->BinaryData, (std::vector<uint8_t>{1, 2, 3}));

    // Present but empty content travels as nothing.
    auto emptyRecord = std::make_shared<BinarySettings>();
    // Zero bytes make no attachment, so the far side cannot tell empty content from absent
    // content.
    emptyRecord->BinaryData = std::vector<uint8_t>{};
    Network::JsonMsgUpdateSettings update;
    update.SetSettings(emptyRecord);
    EXPECT_EQ(update.Att, 0u);
    EXPECT_FALSE(update.GetSettings()->BinaryData.has_value());
    // No record: an error, not a message without one.
    Network::JsonMsgUpdateSettings bare;
    JSON::Value bareJson;
    ErrInfo bareErr = bare.Serialize(bareJson);
    EXPECT_FALSE(bareErr.IsOk());
    bareErr.Silent();

    // Reading: select result with or without a type; a write message with Undefined.
    Network::JsonMsgSelectSettingsByKeyResult select;
    ASSERT_TRUE(select.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":2,"type":"TextSettings","text_data":"t"})"))
                    .IsOk());
    ASSERT_NE(dynamic_cast<TextSettings*>(select.GetSettings().get()), nullptr);
    EXPECT_EQ(select.GetSettings()->TextData, std::wstring(L"t"));
    // The same object is read again on purpose: Undefined must drop the record from the read
    // before, and here it is a valid answer meaning no record.
    ASSERT_TRUE(select.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":2,"type":"Undefined"})")).IsOk());
    EXPECT_EQ(select.GetSettings(), nullptr);
    // For a message that writes, a record is required, so the same Undefined type is an error.
    Network::JsonMsgUpdateSettings undefinedType;
    ErrInfo undefinedErr = undefinedType.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":2,"type":"Undefined"})"));
    EXPECT_NE(undefinedErr.GetErrorText().find(L"Can`t create settings by type"), std::wstring::npos);
    undefinedErr.Silent();
}

TEST(DbSettingsMessages, AppendLogsRequestsAndEvent) {
    // This message holds a list of records, so binary content stays inside each item as a number
    // array and no attachment is used.
    auto binary = std::make_shared<BinarySettings>();
    binary->BinaryData = std::vector<uint8_t>{1, 2, 3};
    Network::JsonMsgAppendLogsHandle logs;
    logs.Settings.push_back(binary);
    JSON::Value json;
    ASSERT_TRUE(logs.Serialize(json).IsOk());
    EXPECT_EQ(json[L"setting_items"][0][L"binary_data"].GetString(), L"[1,2,3]");
    EXPECT_EQ(logs.Att, 0u);

    // The second item has no type, which ends the reading: the first record is kept and the third
    // is not added. A caller that sees the error may therefore still hold part of the list.
    Network::JsonMsgAppendLogsHandle partly;
    ErrInfo err = partly.Deserialize(dbtest::Doc(
        R"({"msg":"append_logs_msg","msg_id":3,"setting_items":[{"type":"TextSettings","text_data":"a"},)"
        R"({"key":"no type"},{"type":"BinarySettings","binary_data":[9]}]})"));
    EXPECT_NE(err.GetErrorText().find(L"Can`t create settings by type"), std::wstring::npos);
    err.Silent();
    ASSERT_EQ(partly.Settings.size(), 1u);
    EXPECT_EQ(partly.Settings[0]->TextData, std::wstring(L"a"));
    // With no list at all the read fails, and the record left from the read before is cleared.
    ErrInfo none = partly.Deserialize(dbtest::Doc(R"({"msg":"append_logs_msg","msg_id":3})"));
    EXPECT_NE(none.GetErrorText().find(L"Settings not found"), std::wstring::npos);
    none.Silent();
    EXPECT_TRUE(partly.Settings.empty());

    Network::JsonMsgSelectSettingsByKey select;
    // A missing text flag reads as true, and the storage name in the wrong case falls back to
    // DbStorage, not to the disk.
    ASSERT_TRUE(select.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"storage_type":"diskstorage"})")).IsOk());
    EXPECT_TRUE(select.IsTextData);
    EXPECT_EQ(select.StorageType, SettingStorageTypes::DbStorage);
    Network::JsonMsgIsSyncMaster master;
    // Only the key is given, so Force must take its default, false.
    ASSERT_TRUE(master.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"Key":"r"})")).IsOk());
    EXPECT_FALSE(master.Force);
    Network::JsonMsgIsSyncMasterResult owner;
    // A reply that does not mention ownership must never be read as granting it.
    ASSERT_TRUE(owner.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1})")).IsOk());
    EXPECT_FALSE(owner.IsResourceOwner);
    Network::JsonMsgSettingsSubscribe subscribe;
    JSON::Value sj;
    // A subscription without filters leaves the field out, as the empty list does on its own.
    ASSERT_TRUE(subscribe.Serialize(sj).IsOk());
    EXPECT_EQ(sj.Find(L"filters"), nullptr);
    Network::JsonMsgGetTimeModifyResult modify;
    ASSERT_TRUE(modify.Deserialize(dbtest::Doc(R"({"msg":"x","msg_id":1,"TimeStamp":77})")).IsOk());
    EXPECT_EQ(modify.Value, 77u);

    SettingsEvent event;
    event.SubscriberId = 4;
    event.Key = L"k";
    event.TextData = L"content";
    event.TimeStamp = 5;
    // Both messages come from one event. Building the one without data first shows that this does
    // not take the text away from the event.
    for (bool withData : {false, true}) {
        auto msg = event.GetJsonMsg(withData);
        JSON::Value ej;
        ASSERT_TRUE(msg->Serialize(ej).IsOk());
        EXPECT_EQ(SetText(ej[L"msg"]), "settings_changed_event");
        EXPECT_EQ(static_cast<unsigned long>(ej[L"subscriber_id"]), 4ul);
        EXPECT_EQ(ej.Find(L"text_data") != nullptr, withData);
    }
}
