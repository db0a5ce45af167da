#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CoreBaseBrain.h"
#include "RecordingDebugLog.h"
#include "brain_test_util.h"
#include "json/json_value.h"
#include "storage/OperationInfo.h"
#include "storage_files_test_util.h"

namespace storage_recovery_test {

using storage_files_test::FiledStorage;
using storage_files_test::FilesOf;
using storage_files_test::ValueText;
using storage_test::RecordValue;

constexpr const char* kOff = "{ \"transaction\": false }";
constexpr const char* kOn = "{ \"transaction\": true }";
constexpr const char* kBroken = "{\"key\":\"x\",\"type\":";

// File names as the filer makes them for StorageTestRecord values.
std::string X() { return "StorageTestRecord-x.json"; }
std::string Y() { return "StorageTestRecord-y.json"; }
std::string Z() { return "StorageTestRecord-z.json"; }

// One folder condition: files of the storage folder and of "copy" (state file included) before
// the read, and what the read must leave.
struct RecoveryCase {
    std::string name;
    std::map<std::string, std::string> before;  // "x.json" or "copy/x.json" -> bytes
    bool readOk;
    std::map<std::wstring, int> values;        // key -> number read
    std::map<std::string, std::string> after;  // the whole of both folders afterwards
    std::wstring logged;                       // a record that must be written, if any
};

std::vector<RecoveryCase> Cases() {
    const std::string x1 = ValueText(L"x", 1);
    const std::string x2 = ValueText(L"x", 2);
    const std::string y1 = ValueText(L"y", 1);
    const std::string z1 = ValueText(L"z", 1);
    const std::string unknown = "{\"key\":\"u\",\"type\":\"NoSuchType\",\"value\":{}}";
    return {
        {"file and equal copy",
         {{X(), x1}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}},
         true, {{L"x", 1}},
         {{X(), x1}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}}, L""},
        {"file without copy: copy written",
         {{X(), x1}, {"copy/_transaction.state", kOff}},
         true, {{L"x", 1}},
         {{X(), x1}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}}, L"open error"},
        {"copy without file, state false: copy deleted",
         {{"copy/" + Y(), y1}, {"copy/_transaction.state", kOff}},
         true, {},
         {{"copy/_transaction.state", kOff}}, L""},
        {"interrupted transaction rolled back to the copies",
         {{X(), x2}, {Z(), z1}, {"copy/" + X(), x1}, {"copy/" + Y(), y1}, {"copy/_transaction.state", kOn}},
         true, {{L"x", 1}, {L"y", 1}},
         {{X(), x1}, {Y(), y1}, {"copy/" + X(), x1}, {"copy/" + Y(), y1}, {"copy/_transaction.state", kOff}}, L""},
        {"broken file repaired from its copy and set aside",
         {{X(), kBroken}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}},
         true, {{L"x", 1}},
         {{X(), x1}, {X() + ".err", kBroken}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}},
         L"because it contains syntax errors"},
        {"file and copy broken: read fails, others still read",
         {{X(), kBroken}, {"copy/" + X(), kBroken}, {Y(), y1}, {"copy/" + Y(), y1}, {"copy/_transaction.state", kOff}},
         false, {{L"y", 1}},
         {{X(), kBroken}, {X() + ".err", kBroken}, {Y(), y1}, {"copy/" + X(), kBroken},
          {"copy/" + X() + ".err", kBroken}, {"copy/" + Y(), y1}, {"copy/_transaction.state", kOff}},
         L"Error reading Storage file and file copy. file:" + FiledStorage::W(X())},
        {"unregistered type set aside",
         {{"T-u.json", unknown}, {"copy/T-u.json", unknown}, {"copy/_transaction.state", kOff}},
         false, {},
         {{"T-u.json", unknown}, {"T-u.json.err", unknown}, {"copy/T-u.json", unknown},
          {"copy/T-u.json.err", unknown}, {"copy/_transaction.state", kOff}},
         L"Error reading Storage file and file copy. file:T-u.json"},
        {"empty file set aside and rewritten from its copy",
         {{X(), ""}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}},
         true, {{L"x", 1}},
         {{X(), x1}, {X() + ".err", ""}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}},
         L"because its empty, removing it"},
        {"missing state file: written, old-style copies removed",
         {{X(), x1}, {"copy/" + X(), x1}, {"copy/" + X() + ".copy", x1}},
         true, {{L"x", 1}},
         {{X(), x1}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}}, L""},
        {"damaged state file: files are the truth",
         {{X(), x2}, {"copy/" + X(), x1}, {"copy/_transaction.state", "{ \"transac"}},
         true, {{L"x", 2}},
         {{X(), x2}, {"copy/" + X(), x2}, {"copy/_transaction.state", kOff}}, L""},
        {"name outside the escaping rule read by its content",
         {{"whatever.json", x1}, {"copy/whatever.json", x1}, {"copy/_transaction.state", kOff}},
         true, {{L"x", 1}},
         {{"whatever.json", x1}, {"copy/whatever.json", x1}, {"copy/_transaction.state", kOff}}, L""},
        {"temporary files of cut-short writes removed",
         {{X(), x1}, {"." + X() + ".tmp-12-3", "{\"key\""}, {"copy/" + X(), x1},
          {"copy/._transaction.state.tmp-12-4", kOn}, {"copy/_transaction.state", kOff}},
         true, {{L"x", 1}},
         {{X(), x1}, {"copy/" + X(), x1}, {"copy/_transaction.state", kOff}}, L""},
    };
}

std::map<std::string, std::string> BothFolders(const std::string& folder) {
    std::map<std::string, std::string> all = FilesOf(folder);
    for (auto& [name, bytes] : FilesOf(folder + "/copy"))
        all["copy/" + name] = bytes;
    return all;
}

TEST(KeyStorageRecovery, FolderConditionsTable) {
    for (const RecoveryCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        fs_test::TempDir dir;
        FiledStorage s(dir.path());
        for (const auto& [name, bytes] : c.before)
            fs_test::WriteRaw(s.Path(name), bytes);
        karbis_test::ProcessLog()->Clear();

        EXPECT_EQ(s.filer->ClearAndReadKeyStorage(s.id), c.readOk);

        std::map<std::wstring, int> values;
        s.storage->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
            auto record = std::dynamic_pointer_cast<const RecordValue>(value);
            values[key] = record ? record->number : -1;
            return true;
        });
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(BothFolders(s.folder), c.after);
        if (!c.logged.empty()) {
            bool found = false;
            for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
                found |= text.find(c.logged) != std::wstring::npos;
            EXPECT_TRUE(found) << "missing log record: " << text::UTF16_UTF8(c.logged);
        }
        // Reading notifies nobody, so nothing is queued and written back.
        EXPECT_TRUE(s.filer->WaitSync());
        EXPECT_EQ(BothFolders(s.folder), c.after);
    }
}

// A value file whose name is not the one written for the key inside it (copied in by hand, or
// left by another naming) is read under that key only when no file of the key's own name
// exists, nor an earlier file of another name with the same key: it never replaces that value
// at start. Every such file stays as it is and is reported, named.
TEST(KeyStorageRecovery, AFileWhoseNameDisagreesWithItsKeyNeverReplacesAnother) {
    struct Row {
        const char* name;
        std::vector<std::string> files;  // each with an equal copy
        std::map<std::string, int> numbers;  // file -> the number of the x it holds
        int read;                            // the number x is read with
        std::vector<std::string> reported;   // a text naming each of these, in order
        std::vector<std::string> notRead;    // of those, the ones left unread
    };
    const Row rows[] = {
        {"own file only", {X()}, {{X(), 1}}, 1, {}, {}},
        {"other name before the own file", {"AAA.json", X()}, {{"AAA.json", 1}, {X(), 2}}, 2, {"AAA.json"}, {"AAA.json"}},
        {"other name after the own file", {X(), "zzz.json"}, {{X(), 2}, {"zzz.json", 1}}, 2, {"zzz.json"}, {"zzz.json"}},
        {"other name alone", {"whatever.json"}, {{"whatever.json", 3}}, 3, {"whatever.json"}, {}},
        {"two other names", {"a.json", "b.json"}, {{"a.json", 4}, {"b.json", 5}}, 4, {"a.json", "b.json"}, {"b.json"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs_test::TempDir dir;
        FiledStorage s(dir.path());
        std::map<std::string, std::string> before{{"copy/_transaction.state", kOff}};
        for (const std::string& file : row.files) {
            before[file] = ValueText(L"x", row.numbers.at(file));
            before["copy/" + file] = before[file];
        }
        for (const auto& [name, bytes] : before)
            fs_test::WriteRaw(s.Path(name), bytes);

        EXPECT_TRUE(s.filer->ClearAndReadKeyStorage(s.id));
        ASSERT_TRUE(s.storage->GetValue<RecordValue>(L"x"));
        EXPECT_EQ(s.storage->GetValue<RecordValue>(L"x")->number, row.read);
        EXPECT_EQ(s.storage->GetSize(), 1u);
        EXPECT_TRUE(s.filer->WaitSync());
        EXPECT_EQ(BothFolders(s.folder), before) << "both files stay as they are";

        const std::vector<std::wstring> reported = s.filer->GetReadNameMismatches(s.id);
        ASSERT_EQ(reported.size(), row.reported.size());
        for (size_t i = 0; i < reported.size(); ++i) {
            const std::string text = text::UTF16_UTF8(reported[i]);
            EXPECT_NE(text.find(row.reported[i]), std::string::npos) << text;
            EXPECT_NE(text.find(X()), std::string::npos) << "names the key's own file: " << text;
            const bool notRead =
                std::find(row.notRead.begin(), row.notRead.end(), row.reported[i]) != row.notRead.end();
            EXPECT_EQ(text.find("not read") != std::string::npos, notRead) << text;
        }
    }
}

// The brain lists such files in its error list from the start, and starts with the value of
// the key's own file.
TEST(KeyStorageRecovery, BrainListsFilesWhoseNameDisagreesWithTheirKey) {
    karbis_test::BrainTestFolder folder;
    const std::string storage = folder.StoragePath().string();
    std::filesystem::create_directories(storage);
    fs_test::WriteRaw(storage + "/" + X(), ValueText(L"x", 2));
    fs_test::WriteRaw(storage + "/zzz.json", ValueText(L"x", 1));
    Core::BaseBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    const auto listed = brain.GetErrorList();
    ASSERT_EQ(listed.count(Core::BaseBrain::kStorageFileNameErrorCode), 1u);
    EXPECT_NE(listed.at(Core::BaseBrain::kStorageFileNameErrorCode).find(L"zzz.json"), std::wstring::npos);
    EXPECT_EQ(brain.GetKeyStorage()->GetValue<RecordValue>(L"x")->number, 2);
    brain.Deinit();
}

// A missing folder reads as empty and is created private.
TEST(KeyStorageRecovery, MissingFolderReadsEmpty) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path() + "/deep/er");
    EXPECT_TRUE(s.filer->ClearAndReadKeyStorage(s.id));
    EXPECT_TRUE(s.storage->IsEmpty());
    EXPECT_EQ(storage_files_test::ModeOf(s.folder + "/copy"), 0700u);
}

// After a rollback the next write transaction starts from the rolled-back values.
TEST(KeyStorageRecovery, WritesAfterRollbackKeepFolderConsistent) {
    fs_test::TempDir dir;
    {
        FiledStorage s(dir.path());
        fs_test::WriteRaw(s.Path(X()), ValueText(L"x", 9));
        fs_test::WriteRaw(s.CopyPath(X()), ValueText(L"x", 1));
        fs_test::WriteRaw(s.CopyPath("_transaction.state"), kOn);
        ASSERT_TRUE(s.filer->ClearAndReadKeyStorage(s.id));
        s.storage->SetValue(L"y", storage_test::MakeTestValue<RecordValue>(2), Storage::OperationInfo::CreateSystem(L"T"));
    }
    FiledStorage again(dir.path());
    ASSERT_TRUE(again.filer->ClearAndReadKeyStorage(again.id));
    EXPECT_EQ(again.storage->GetValue<RecordValue>(L"x")->number, 1);
    EXPECT_EQ(again.storage->GetValue<RecordValue>(L"y")->number, 2);
}

// Texts that arrive as JSON escapes, lone surrogates among them, come back unchanged from the
// files after a restart: in the value and in the key (but for U+0000, which no file name holds).
TEST(KeyStorageRecovery, EveryEscapeClassSurvivesWriteAndRestart) {
    const char* const escapes[] = {"\\ud83d", "\\ude00", "\\ud83d\\ude00", "\\ude00\\ud83d", "\\u0000", "\\uffff"};
    std::vector<std::wstring> texts;
    for (const char* escape : escapes) {
        JSON::Value parsed;
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(std::string("\"a") + escape + "b" + escape + "\""), parsed));
        texts.push_back(static_cast<const std::wstring&>(parsed));
    }
    auto KeyOf = [&texts](size_t i) {
        return texts[i].find(L'\0') == std::wstring::npos ? std::to_wstring(i) + texts[i] : std::to_wstring(i);
    };
    fs_test::TempDir dir;
    {
        FiledStorage s(dir.path());
        for (size_t i = 0; i < texts.size(); ++i)
            s.storage->SetValue(KeyOf(i), storage_test::MakeTestValue<RecordValue>(int(i), texts[i]),
                                Storage::OperationInfo::CreateSystem(L"T"));
    }
    FiledStorage again(dir.path());
    ASSERT_TRUE(again.filer->ClearAndReadKeyStorage(again.id));
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(escapes[i]);
        auto value = again.storage->GetValue<RecordValue>(KeyOf(i));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->number, int(i));
        EXPECT_EQ(value->text, texts[i]);
    }
}

}  // namespace storage_recovery_test
