/*
 * Runs a key storage together with the filer that mirrors it into a folder, and compares what
 * lands on disk with texts serialized without the filer's help. A change reaches the filer through
 * the storage's notification and is written later by a worker, so a test that sets a value calls
 * WaitSync or RemoveKeyStorage before it looks at the files. FiledStorage gives a test its own
 * folder, storage and filer. Tests that need several registrations, or none, build the filer by
 * hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "storage/OperationInfo.h"
#include "storage_files_test_util.h"

namespace storage_filer_test {

using Storage::KeyStorageFiler;
using storage_files_test::FiledStorage;
using storage_files_test::FilesOf;
using storage_files_test::ModeOf;
using storage_files_test::ValueText;
using storage_test::MakeTestValue;
using storage_test::OtherValue;
using storage_test::RecordValue;
using storage_test::VolatileValue;

std::shared_ptr<Storage::OperationInfo> Op() {
    return Storage::OperationInfo::CreateSystem(L"FilerTest");
}

// A name is the type id, a minus, the key and ".json", with both parts escaped. For key a/b:c the
// slash becomes .S and the colon .C, giving a.Sb.Cc. The key ../up becomes ...Sup, so no separator
// is left that could lead out of the folder. A dot or minus in the key passes unchanged.
TEST(KeyStorageFiler, FileNamesEscapeThirteenCharactersAndNothingElse) {
    struct Row {
        const wchar_t* typeId;
        const wchar_t* key;
        const wchar_t* name;
    };
    // Letter case tells the codes apart: .s is the semicolon and .S the slash, .c the comma and .C
    // the colon.
    const Row rows[] = {
        {L"PlayerState", L"a/b:c", L"PlayerState-a.Sb.Cc.json"},
        {L"T", L"\"%'*,/:;?\\^`~", L"T-.q.P.a.A.c.S.C.s.Q.B.u.b.T.json"},
        {L"T", L"dots.and-minus <>| blank", L"T-dots.and-minus <>| blank.json"},
        {L"a:b", L"../up", L"a.Cb-...Sup.json"},
        {L"T", L"", L"T-.json"},
        {L"T", L"\x0416\x0436", L"T-\x0416\x0436.json"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(KeyStorageFiler::_MakeFileName(row.typeId, row.key), row.name) << row.name;
    EXPECT_EQ(KeyStorageFiler::_MakeErrFilePath(L"/s/x.json"), L"/s/x.json.err");
}

// One batch: every value file and its copy hold the value's text, the state file ends at false,
// and folders and files are private.
TEST(KeyStorageFiler, WritesValueFileAndCopyPrivatelyAndEndsTransaction) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    // Both values go through one SetValues call and so form one batch. The key a/b also shows that
    // the file on disk gets the escaped name.
    s.storage->SetValues({{L"x", MakeTestValue<RecordValue>(1, L"one")}, {L"a/b", MakeTestValue<OtherValue>(2)}}, Op());
    ASSERT_TRUE(s.filer->WaitSync());

    const std::wstring xKey = L"x";
    // The key is handed to Serialize because the file text carries it too, which lets a reader
    // restore the key without trusting the file name.
    const std::string x = MakeTestValue<RecordValue>(1, L"one")->Serialize(&xKey);
    const std::map<std::string, std::string> expected = {
        {"StorageTestRecord-x.json", x},
        {"StorageTestOther-a.Sb.json", ValueText<OtherValue>(L"a/b", 2)},
    };
    // Comparing whole maps also proves that no extra file was written. The copy subfolder does not
    // disturb this, as FilesOf skips folders.
    EXPECT_EQ(FilesOf(s.folder), expected);
    auto copies = FilesOf(s.folder + "/copy");
    // A missing state file would yield an empty string here and fail the comparison. The entry is
    // then erased so that the remaining copies can be compared with the same expected map.
    EXPECT_EQ(copies["_transaction.state"], "{ \"transaction\": false }");
    copies.erase("_transaction.state");
    EXPECT_EQ(copies, expected);

    // ModeOf gives 0xFFFF when stat fails, so a missing folder or file fails these checks as well.
    EXPECT_EQ(ModeOf(s.folder), 0700u);
    EXPECT_EQ(ModeOf(s.folder + "/copy"), 0700u);
    EXPECT_EQ(ModeOf(s.Path("StorageTestRecord-x.json")), 0600u);
    EXPECT_EQ(ModeOf(s.CopyPath("StorageTestRecord-x.json")), 0600u);
    EXPECT_EQ(ModeOf(s.CopyPath("_transaction.state")), 0600u);
}

// Changes of one key within one notification cost one file with the last value; a change then a
// deletion writes nothing and deletes the file.
TEST(KeyStorageFiler, CoalescesChangesOfOneKey) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    // The file has to exist first. Otherwise its absence at the end would not show that the
    // deletion reached the disk.
    s.storage->SetValue(L"gone", MakeTestValue<RecordValue>(1), Op());
    ASSERT_TRUE(s.filer->WaitSync());
    ASSERT_EQ(FilesOf(s.folder).count("StorageTestRecord-gone.json"), 1u);

    // Order within the list decides the outcome: k is set to 1 and then 2, so 2 is written, while
    // gone is set to 3 and then removed, so its file goes.
    s.storage->SetValues({{L"k", MakeTestValue<RecordValue>(1)},
                          {L"k", MakeTestValue<RecordValue>(2)},
                          {L"gone", MakeTestValue<RecordValue>(3)},
                          {L"gone", nullptr}},
                         Op());
    ASSERT_TRUE(s.filer->WaitSync());
    const std::map<std::string, std::string> expected = {{"StorageTestRecord-k.json", ValueText(L"k", 2)}};
    EXPECT_EQ(FilesOf(s.folder), expected);
}

TEST(KeyStorageFiler, NonPermanentAndMemoryOnlyValuesAreNeverWritten) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    FiledStorage other(dir.path() + "/other");
    // The setting belongs to one storage of one filer. The other storage keeps writing the same
    // type, which the last check confirms.
    s.filer->SetItemsMemoryOnlyByType(s.id, storage_test::StorageTestOtherTypeId);

    // A file named like a volatile value, left by someone else, is not deleted either.
    fs_test::WriteRaw(s.Path("StorageTestVolatile-v.json"), "keep");
    s.storage->SetValue(L"v", MakeTestValue<VolatileValue>(1), Op());
    s.storage->SetAnyTypeValue(L"v", nullptr, Op());
    s.storage->SetValue(L"o", MakeTestValue<OtherValue>(1), Op());
    s.storage->SetValue(L"r", MakeTestValue<RecordValue>(1), Op());
    other.storage->SetValue(L"o", MakeTestValue<OtherValue>(1), Op());
    ASSERT_TRUE(s.filer->WaitSync());
    ASSERT_TRUE(other.filer->WaitSync());

    const std::map<std::string, std::string> expected = {{"StorageTestVolatile-v.json", "keep"},
                                                         {"StorageTestRecord-r.json", ValueText(L"r", 1)}};
    EXPECT_EQ(FilesOf(s.folder), expected);
    EXPECT_EQ(FilesOf(other.folder).count("StorageTestOther-o.json"), 1u);
}

TEST(KeyStorageFiler, DeletingAValueWhoseFileIsMissingIsLoggedAndTheBatchGoesOn) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    s.storage->SetValue(L"x", MakeTestValue<RecordValue>(1), Op());
    ASSERT_TRUE(s.filer->WaitSync());
    ::unlink(s.Path("StorageTestRecord-x.json").c_str());
    // Clearing the log here makes sure that a match found below comes from the deletion in the
    // next batch.
    karbis_test::ProcessLog()->Clear();

    // The failing deletion stands before y in the batch, so y's file shows that the error did not
    // end the batch. The copy of x must still be removed.
    s.storage->SetValues({{L"x", nullptr}, {L"y", MakeTestValue<RecordValue>(2)}}, Op());
    ASSERT_TRUE(s.filer->WaitSync());
    EXPECT_EQ(FilesOf(s.folder).count("StorageTestRecord-y.json"), 1u);
    EXPECT_EQ(FilesOf(s.folder + "/copy").count("StorageTestRecord-x.json"), 0u);
    bool logged = false;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        logged |= text.find(L"Error deleting Storage item: " + FiledStorage::W(s.Path("StorageTestRecord-x.json"))) !=
                  std::wstring::npos;
    EXPECT_TRUE(logged);
}

TEST(KeyStorageFiler, InvalidArgumentsAndUnknownIds) {
    fs_test::TempDir dir;
    auto filer = std::make_shared<KeyStorageFiler>();
    EXPECT_TRUE(filer->WaitSync());  // no storages
    auto storage = Storage::CreateKeyStorage();
    const std::wstring f = FiledStorage::W(dir.path());
    // Each of these four calls spoils one argument: the storage folder, the backup folder, the
    // edit folder and the storage itself.
    EXPECT_EQ(filer->AddKeyStorage(storage, L"", f.c_str(), f.c_str(), storage), KeyStorageFiler::kInvalidStorageId);
    EXPECT_EQ(filer->AddKeyStorage(storage, f.c_str(), nullptr, f.c_str(), storage), KeyStorageFiler::kInvalidStorageId);
    EXPECT_EQ(filer->AddKeyStorage(storage, f.c_str(), f.c_str(), L"", storage), KeyStorageFiler::kInvalidStorageId);
    EXPECT_EQ(filer->AddKeyStorage(nullptr, f.c_str(), f.c_str(), f.c_str(), storage), KeyStorageFiler::kInvalidStorageId);
    // Id 0 would be the first slot handed out, so these refusals also show that the failed
    // registrations took none.
    EXPECT_FALSE(filer->WriteKeyStorage(0));
    EXPECT_FALSE(filer->ClearKeyStorage(0));
    EXPECT_FALSE(filer->ClearAndReadKeyStorage(0));
    // Neither call returns anything; the check is that an unknown id is ignored without a crash.
    filer->SetItemsMemoryOnlyByType(5, L"T");
    filer->RemoveKeyStorage(5);
}

// Slots are reused; removing the last storage ends the worker only after the queue is written.
TEST(KeyStorageFiler, RemovingTheLastStorageWritesWhatIsQueued) {
    fs_test::TempDir dir;
    auto filer = std::make_shared<KeyStorageFiler>();
    auto a = Storage::CreateKeyStorage();
    auto b = Storage::CreateKeyStorage();
    const std::wstring fa = FiledStorage::W(dir / "a");
    const std::wstring fb = FiledStorage::W(dir / "b");
    // One folder can serve as all three paths because this test sets no archiver and enables no
    // idle tasks.
    ASSERT_EQ(filer->AddKeyStorage(a, fa.c_str(), fa.c_str(), fa.c_str(), a), 0u);
    ASSERT_EQ(filer->AddKeyStorage(b, fb.c_str(), fb.c_str(), fb.c_str(), b), 1u);
    // With b still registered, freeing slot 0 must make the next registration return 0 and not 2.
    filer->RemoveKeyStorage(0);
    ASSERT_EQ(filer->AddKeyStorage(a, fa.c_str(), fa.c_str(), fa.c_str(), a), 0u);
    filer->RemoveKeyStorage(0);

    // Fifty separate notifications make it likely that work is still queued when the last storage
    // is removed.
    for (int i = 0; i < 50; ++i)
        b->SetValue(L"k" + std::to_wstring(i), MakeTestValue<RecordValue>(i), Op());
    filer->RemoveKeyStorage(1);
    EXPECT_TRUE(filer->WaitSync());
    EXPECT_EQ(FilesOf(dir / "b").size(), 50u);
    // The copy folder holds the 50 copies plus the state file, hence 51.
    EXPECT_EQ(FilesOf(dir / "b/copy").size(), 51u);
    // A later registration starts a new worker.
    ASSERT_EQ(filer->AddKeyStorage(a, fa.c_str(), fa.c_str(), fa.c_str(), a), 0u);
    a->SetValue(L"late", MakeTestValue<RecordValue>(1), Op());
    // No WaitSync is needed before the check, since removal returns only after the queue is
    // written.
    filer->RemoveKeyStorage(0);
    EXPECT_EQ(FilesOf(dir / "a").count("StorageTestRecord-late.json"), 1u);
}

// Reading a storage that still holds values again from its files: emptying it first must not
// delete the files it is about to read (many values, so the writer would be at it meanwhile).
TEST(KeyStorageFiler, ReadingAgainKeepsEveryValueAndFile) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    constexpr int kValues = 400;
    for (int i = 0; i < kValues; ++i)
        s.storage->SetValue(L"k" + std::to_wstring(i), MakeTestValue<RecordValue>(i), Op());
    ASSERT_TRUE(s.filer->WaitSync());
    ASSERT_EQ(FilesOf(s.folder).size(), static_cast<size_t>(kValues));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(s.filer->ClearAndReadKeyStorage(s.id));
        ASSERT_TRUE(s.filer->WaitSync());
        // Steps of 37 sample 11 keys, from k0 to k370; the file count below covers the rest.
        for (int i = 0; i < kValues; i += 37)
            EXPECT_TRUE(s.storage->GetAnyTypeValue(L"k" + std::to_wstring(i))) << i;
        EXPECT_EQ(FilesOf(s.folder).size(), static_cast<size_t>(kValues));
    }
}

TEST(KeyStorageFiler, WriteKeyStorageWritesStoredValuesAndClearDeletesEveryFile) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    // Without a notification the filer never hears of the value, so nothing is queued and the
    // folder stays empty until WriteKeyStorage walks the storage itself. That walk still leaves
    // out the volatile value.
    s.storage->SetAnyTypeValueWithoutNotification(L"quiet", MakeTestValue<RecordValue>(7));
    s.storage->SetAnyTypeValueWithoutNotification(L"vol", MakeTestValue<VolatileValue>(7));
    ASSERT_TRUE(s.filer->WaitSync());
    EXPECT_TRUE(FilesOf(s.folder).empty());

    EXPECT_TRUE(s.filer->WriteKeyStorage(s.id));
    ASSERT_TRUE(s.filer->WaitSync());
    const std::map<std::string, std::string> expected = {{"StorageTestRecord-quiet.json", ValueText(L"quiet", 7)}};
    EXPECT_EQ(FilesOf(s.folder), expected);

    // The storage never knew this file, so its removal shows that clearing works from the folder's
    // contents and not from the stored keys.
    fs_test::WriteRaw(s.Path("stray.json"), "{}");
    EXPECT_TRUE(s.filer->ClearKeyStorage(s.id));
    EXPECT_TRUE(s.storage->IsEmpty());
    // There is no WaitSync in between: the files must be gone by the time ClearKeyStorage returns.
    EXPECT_TRUE(FilesOf(s.folder).empty());
    auto copies = FilesOf(s.folder + "/copy");
    copies.erase("_transaction.state");
    EXPECT_TRUE(copies.empty());
}

}  // namespace storage_filer_test
