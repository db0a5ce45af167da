#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreBaseBrain.h"
#include "RecordingDebugLog.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "fs/FileSystem.h"
#include "storage/OperationInfo.h"
#include "storage_files_test_util.h"

namespace storage_write_failure_test {

using storage_files_test::FiledStorage;
using storage_files_test::FilesOf;
using storage_test::MakeTestValue;
using storage_test::RecordValue;

std::shared_ptr<Storage::OperationInfo> Op() {
    return Storage::OperationInfo::CreateSystem(L"WriteFailureTest");
}

// Removes the file layer's fault hook however the test ends.
struct FaultHookRemover {
    ~FaultHookRemover() { fs::SetFsFaultHook(nullptr); }
};

// The numbers stored under each key, read back as the service does at start.
std::map<std::wstring, int> ReadBack(const std::string& root) {
    FiledStorage s(root);
    EXPECT_TRUE(s.filer->ClearAndReadKeyStorage(s.id));
    std::map<std::wstring, int> numbers;
    s.storage->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
        if (auto record = std::dynamic_pointer_cast<const RecordValue>(value))
            numbers[key] = record->number;
        return true;
    });
    return numbers;
}

// After a read the folder is consistent: every file has an equal copy and the state is off.
void ExpectConsistentFolder(const std::string& folder) {
    auto copies = FilesOf(folder + "/copy");
    EXPECT_EQ(copies["_transaction.state"], "{ \"transaction\": false }");
    copies.erase("_transaction.state");
    EXPECT_EQ(FilesOf(folder), copies);
}

bool LogHas(const std::wstring& a, const std::wstring& b) {
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(a) != std::wstring::npos && text.find(b) != std::wstring::npos)
            return true;
    return false;
}

// Writes that the file layer refuses, step by step of the transaction. A batch that is not
// wholly on disk is never confirmed; whatever is confirmed survives a restart, and nothing
// confirmed earlier is rolled back.
TEST(KeyStorageWriteFailure, RefusedStepsAreRetriedAndNeverLoseAConfirmedValue) {
    struct Row {
        const char* name;
        const char* target;  // renamed-to file, relative to the storage folder
        int first;           // the first refused rename to it (1-based), then every step-th
        int step;
        int times;  // 0: every one from then on
        bool confirmed;
    };
    const Row rows[] = {
        {"state on, always", "copy/_transaction.state", 1, 2, 0, false},
        {"value file, always", "StorageTestRecord-y.json", 1, 1, 0, false},
        {"state off, always", "copy/_transaction.state", 2, 2, 0, false},
        {"state off, once", "copy/_transaction.state", 2, 2, 1, true},
        {"copy, once", "copy/StorageTestRecord-y.json", 1, 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs_test::TempDir dir;
        FaultHookRemover remover;
        {
            FiledStorage s(dir.path());
            s.storage->SetValue(L"x", MakeTestValue<RecordValue>(1), Op());
            ASSERT_TRUE(s.filer->WaitSync());

            const std::string target = s.folder + "/" + row.target;
            auto mutex = std::make_shared<std::mutex>();
            auto count = std::make_shared<int>(0);
            fs::SetFsFaultHook([=](fs::FsOperation op, const char* path) {
                if (op != fs::FsOperation::Rename || target != path)
                    return 0;
                std::lock_guard<std::mutex> lock(*mutex);
                const int n = ++*count;
                const bool refused =
                    n >= row.first && (n - row.first) % row.step == 0 && (row.times == 0 || (n - row.first) / row.step < row.times);
                return refused ? EIO : 0;
            });
            karbis_test::ProcessLog()->Clear();
            s.storage->SetValues({{L"x", MakeTestValue<RecordValue>(2)}, {L"y", MakeTestValue<RecordValue>(5)}}, Op());
            // The first look may come before or after the refused attempt; a few more decide.
            bool confirmed = false;
            for (int i = 0; i < 4 && !confirmed; ++i)
                confirmed = s.filer->WaitSync();
            EXPECT_EQ(confirmed, row.confirmed);
            EXPECT_TRUE(LogHas(FiledStorage::W(target), FiledStorage::W(std::strerror(EIO))))
                << "no record names the file and the error";
            // The service goes on with the values in memory.
            ASSERT_TRUE(s.storage->GetValue<RecordValue>(L"y"));
            EXPECT_EQ(s.storage->GetValue<RecordValue>(L"x")->number, 2);
        }  // the filer stops: a batch still refused stays unwritten, as after a crash
        fs::SetFsFaultHook(nullptr);

        const auto numbers = ReadBack(dir.path());
        const std::map<std::wstring, int> expected =
            row.confirmed ? std::map<std::wstring, int>{{L"x", 2}, {L"y", 5}} : std::map<std::wstring, int>{{L"x", 1}};
        EXPECT_EQ(numbers, expected);
        ExpectConsistentFolder(dir / "storage");
    }
}

// A refusal that ends is retried without any further change, on the back-off alone.
TEST(KeyStorageWriteFailure, RetriesOnItsOwnOnceTheFaultIsGone) {
    fs_test::TempDir dir;
    FaultHookRemover remover;
    FiledStorage s(dir.path());
    const std::string folder = s.folder;
    fs::SetFsFaultHook([folder](fs::FsOperation op, const char* path) {
        return op == fs::FsOperation::Rename && std::string(path).rfind(folder, 0) == 0 ? ENOSPC : 0;
    });
    s.storage->SetValue(L"x", MakeTestValue<RecordValue>(7), Op());
    EXPECT_FALSE(s.filer->WaitSync());
    EXPECT_FALSE(s.filer->WaitSync()) << "a failure is reported for as long as it lasts";
    // The bounded wait says why, within its bound.
    const auto asked = std::chrono::steady_clock::now();
    const ErrInfo failed = s.filer->WaitSyncFor(std::chrono::seconds(20));
    EXPECT_FALSE(failed.IsOk());
    EXPECT_NE(failed.GetErrorStr().find(FiledStorage::W(std::strerror(ENOSPC))), std::wstring::npos)
        << text::UTF16_UTF8(failed.GetErrorStr());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
    fs::SetFsFaultHook(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FilesOf(folder).count("StorageTestRecord-x.json") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(FilesOf(folder)["StorageTestRecord-x.json"], storage_files_test::ValueText(L"x", 7));
    EXPECT_TRUE(s.filer->WaitSync());
    s.storage->SetValue(L"x", MakeTestValue<RecordValue>(8), Op());
    EXPECT_TRUE(s.filer->WaitSyncFor(std::chrono::seconds(20)).IsOk());
    EXPECT_EQ(FilesOf(folder)["StorageTestRecord-x.json"], storage_files_test::ValueText(L"x", 8));
}

class StorageErrorBrain : public Core::BaseBrain {
public:
    explicit StorageErrorBrain(const Core::BaseBrainInfo& info) : Core::BaseBrain(info) {}
};

// The brain lists the storage error while its values cannot be written and unlists it once
// they are on disk; its storage keeps working meanwhile.
TEST(KeyStorageWriteFailure, BrainListsTheErrorWhileValuesAreNotOnDisk) {
    karbis_test::BrainTestFolder folder;
    FaultHookRemover remover;
    StorageErrorBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    const std::string storage = folder.StoragePath().string();
    fs::SetFsFaultHook([storage](fs::FsOperation op, const char* path) {
        return op == fs::FsOperation::OpenForWrite && std::string(path).rfind(storage, 0) == 0 ? EROFS : 0;
    });
    brain.GetKeyStorage()->SetValue(L"k", MakeTestValue<RecordValue>(3), Op());
    EXPECT_FALSE(brain.SyncStorage());
    const auto listed = brain.GetErrorList();
    ASSERT_EQ(listed.count(Core::BaseBrain::kStorageWriteErrorCode), 1u);
    const std::wstring& text = listed.at(Core::BaseBrain::kStorageWriteErrorCode);
    EXPECT_NE(text.find(FiledStorage::W(storage)), std::wstring::npos) << text::UTF16_UTF8(text);
    EXPECT_NE(text.find(FiledStorage::W(std::strerror(EROFS))), std::wstring::npos) << text::UTF16_UTF8(text);
    EXPECT_EQ(brain.GetKeyStorage()->GetValue<RecordValue>(L"k")->number, 3);

    fs::SetFsFaultHook(nullptr);
    EXPECT_TRUE(brain.SyncStorage());
    EXPECT_EQ(brain.GetErrorList().count(Core::BaseBrain::kStorageWriteErrorCode), 0u);
    EXPECT_EQ(FilesOf(storage)["StorageTestRecord-k.json"], storage_files_test::ValueText(L"k", 3));
    brain.Deinit();
}

// ---------------------------------------------------------------- a real small file system

constexpr const char* kNamespaceChildVariable = "KARBIS_STORAGE_NS_CHILD";

bool InNamespaceChild() {
    return std::getenv(kNamespaceChildVariable) != nullptr;
}

std::string SelfExe() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Fills the file system under folder until it refuses, then gives back `pages` pages.
bool FillLeaving(const std::string& filler, size_t pages) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const std::string block(4096, 'f');
    off_t size = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        size += n;
    }
    const bool full = errno == ENOSPC;
    const off_t keep = size - static_cast<off_t>(pages * 4096);
    const bool cut = ::ftruncate(fd, keep > 0 ? keep : 0) == 0;
    ::close(fd);
    return full && cut;
}

// Runs inside `unshare -rm`: a 256 KiB memory file system per case, made unwritable in one way
// each; a batch waits while it is, lands once space returns, and survives a restart.
TEST(KeyStorageFullDisk, NamespaceChild) {
    if (!InNamespaceChild())
        GTEST_SKIP() << "runs as a child process only";
    enum class Fault { Full, OnePageLeft, ReadOnly, NoInodes };
    struct Row {
        const char* name;
        Fault fault;
        int error;
    };
    const Row rows[] = {
        {"full", Fault::Full, ENOSPC},
        {"one page left", Fault::OnePageLeft, ENOSPC},
        {"read-only", Fault::ReadOnly, EROFS},
        {"out of inodes", Fault::NoInodes, ENOSPC},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs_test::TempDir dir;
        const std::string mnt = dir / "mnt";
        std::filesystem::create_directories(mnt);
        const std::string options = std::string("size=256k,mode=0700") + (row.fault == Fault::NoInodes ? ",nr_inodes=48" : "");
        ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
        const std::string root = mnt + "/root";
        std::filesystem::create_directories(root);
        {
            FiledStorage s(root);
            s.storage->SetValues({{L"x", MakeTestValue<RecordValue>(1)}, {L"z", MakeTestValue<RecordValue>(9)}}, Op());
            ASSERT_TRUE(s.filer->WaitSync());

            std::vector<std::string> fillers;
            switch (row.fault) {
                case Fault::Full:
                    fillers.push_back(mnt + "/filler");
                    ASSERT_TRUE(FillLeaving(fillers.back(), 0));
                    break;
                case Fault::OnePageLeft:
                    fillers.push_back(mnt + "/filler");
                    ASSERT_TRUE(FillLeaving(fillers.back(), 1));
                    break;
                case Fault::ReadOnly:
                    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options.c_str()), 0)
                        << std::strerror(errno);
                    break;
                case Fault::NoInodes:
                    for (int i = 0; i < 100; ++i) {
                        const std::string name = mnt + "/inode" + std::to_string(i);
                        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0600);
                        if (fd < 0) {
                            ASSERT_EQ(errno, ENOSPC);
                            break;
                        }
                        ::close(fd);
                        fillers.push_back(name);
                    }
                    break;
            }

            karbis_test::ProcessLog()->Clear();
            // A changed value and a new one (a new file needs the last page; the state file's
            // closing write then finds none).
            s.storage->SetValues({{L"x", MakeTestValue<RecordValue>(2)}, {L"y", MakeTestValue<RecordValue>(5)}}, Op());
            EXPECT_FALSE(s.filer->WaitSync());
            EXPECT_TRUE(LogHas(FiledStorage::W(s.folder), FiledStorage::W(std::strerror(row.error))))
                << "no record names the file and the error";
            EXPECT_EQ(s.storage->GetValue<RecordValue>(L"x")->number, 2);
            // Later changes are kept too while the disk refuses.
            s.storage->SetValue(L"z", MakeTestValue<RecordValue>(10), Op());
            EXPECT_FALSE(s.filer->WaitSync());

            if (row.fault == Fault::ReadOnly) {
                ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, options.c_str()), 0) << std::strerror(errno);
            }
            for (const std::string& filler : fillers)
                ASSERT_EQ(::unlink(filler.c_str()), 0);
            EXPECT_TRUE(s.filer->WaitSync());
        }
        const std::map<std::wstring, int> expected = {{L"x", 2}, {L"y", 5}, {L"z", 10}};
        EXPECT_EQ(ReadBack(root), expected);
        ExpectConsistentFolder(root + "/storage");
        ASSERT_EQ(::umount(mnt.c_str()), 0) << std::strerror(errno);
    }
}

TEST(KeyStorageFullDisk, BatchWaitsWhileTheDiskRefusesAndLandsWhenSpaceReturns) {
    if (InNamespaceChild())
        GTEST_SKIP();
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -rm (a private mount namespace) is not permitted here";
    const std::string cmd = karbis_test::UnsetShardCommand() + kNamespaceChildVariable + "=1 timeout 120 unshare -rm '" +
                            SelfExe() + "' --gtest_filter=KeyStorageFullDisk.NamespaceChild --gtest_color=no";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the child's output above tells what failed";
}

}  // namespace storage_write_failure_test
