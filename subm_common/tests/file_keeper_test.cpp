// The file keeper on real folders: local names, notifications and queries, the start-up
// reconciliation of the index with the disk, the checker's captures, retries, deletions and
// index writes, the disk clean-up, and queries from several threads while a media probe runs.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "file_keeper_test_util.h"
#include "filekeeper/FileKeeper.h"
#include "fs/FileSystem.h"
#include "fs_test_util.h"
#include "json/json_value.h"
#include "text/EnumConvert.h"
#include "wait_until.h"

namespace file_keeper_test {

using file_keeper_test_util::ItemOf;
using file_keeper_test_util::GatedDownloader;
using file_keeper_test_util::TestClock;
using fs_test::W;

// Two days in seconds, 2 * 24 * 3600. The tests expect the keeper to add this margin to the time a
// notifier gives, so a record made with t is stored as t + 172800.
constexpr int64_t kTwoDays = 172800;

// A source folder and a cache folder inside one temporary folder.
struct KeeperFolders {
    // Must stay the first member: members are initialised in declaration order, and src and cache
    // build their paths from dir.
    fs_test::TempDir dir;
    std::string src = dir / "Src";
    // The constructor creates src but not this folder. Tests that need an index or copies in place
    // before the keeper starts create it themselves.
    std::string cache = dir / "cache";
    KeeperFolders() { std::filesystem::create_directories(src); }

    // A source file of `bytes` bytes; its path as the schedule would name it.
    std::wstring Source(const std::string& name, size_t bytes = 1000, char fill = 'x') const {
        const std::string path = src + "/" + name;
        // The name may hold subfolders, so the parent is created before the write.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        fs_test::WriteRaw(path, std::string(bytes, fill));
        return W(path);
    }
    // Where the default behaviour keeps an absolute original.
    std::wstring Local(const std::wstring& orig) const { return W(cache) + text::ToLower(orig); }
};

// The clock goes in as a function holding a pointer to the TestClock, so the clock must outlive
// the keeper. The tests keep to this by declaring the clock before the keeper.
std::shared_ptr<IFileKeeper> MakeKeeper(const KeeperFolders& f, std::shared_ptr<IFileDownloader> downloader,
                                        TestClock& clock) {
    return CreateFileKeeper(W(f.cache), std::move(downloader), CreateDefaultFileKeeperBehavior(), clock.Clock());
}

// Searches the log of the whole process, which also holds records of earlier tests and steps. Call
// Clear() before the action under test, or an old record can satisfy the search.
bool HasRecordContaining(const std::wstring& part) {
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            return true;
    return false;
}

// Each original goes through the behaviour directly and then through a running keeper, so the name
// mapping and the refusal are checked at both levels.
TEST(FileKeeper, LocalNamesStayBelowTheCacheFolderAndUnsafeOriginalsAreRefused) {
    const auto behavior = CreateDefaultFileKeeperBehavior();
    struct Case {
        std::wstring orig;
        std::wstring local;  // below the folder; empty: refused
    };
    // A drive colon becomes an underscore, both slash kinds count as separators, and the name is
    // lowered. "a/../../x" is accepted as /x below the folder, while a leading ".." is refused.
    // The explicit length 12 keeps the embedded null in the string; without it the literal would
    // end at "/mnt/a" and test nothing. The last case would land on the keeper's own index file.
    const Case cases[] = {
        {L"C:/Music/A.mp3", L"/c_/music/a.mp3"},
        {L"C:\\Music\\A.mp3", L"/c_/music/a.mp3"},
        {L"//Server/Share/a.wav", L"/server/share/a.wav"},
        {L"/mnt/Disk/a.mp3", L"/mnt/disk/a.mp3"},
        {L"music/a.mp3", L"/music/a.mp3"},
        {L"a/../../x", L"/x"},
        {L"../x", L""},
        {std::wstring(L"/mnt/a\0b.mp3", 12), L""},
        {L"/mnt/a\nb.mp3", L""},
        {L"description_keeper.json", L""},
    };
    KeeperFolders f;
    TestClock clock;
    auto downloader = std::make_shared<GatedDownloader>();
    // With downloads off no accepted original can become captured or failed, so the Downloading
    // state expected below does not depend on timing.
    downloader->enabled = false;
    auto keeper = MakeKeeper(f, downloader, clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.orig));
        if (!c.local.empty()) {
            EXPECT_EQ(behavior->LocalFileNameFromOrig(W(f.cache), c.orig, {}), W(f.cache) + c.local);
        }
        // Cleared for each case, so that a refusal logged for an earlier original is not taken for
        // this one.
        karbis_test::ProcessLog()->Clear();
        keeper->NotifyAboutFile(c.orig, static_cast<long>(clock.now.load()));
        EXPECT_EQ(keeper->GetFileState(c.orig), c.local.empty() ? SingleFileState::NotFound : SingleFileState::Downloading);
        // Holds for refused and pending originals alike: without a local copy the caller gets back
        // the path it asked for.
        EXPECT_EQ(keeper->GetFilePathByOrigPath(c.orig), c.orig);
        EXPECT_EQ(HasRecordContaining(L"Refused file path"), c.local.empty());
    }
    // Originals that differ only in case share one record; a one-character path is ignored.
    keeper->NotifyAboutFile(L"/MNT/DISK/A.MP3", 1);
    keeper->NotifyAboutFile(L"x", 1);
    // Six of the cases are accepted, but the first two share the local name /c_/music/a.mp3, which
    // leaves five records. The upper-case repeat of /mnt/Disk/a.mp3 adds none.
    EXPECT_EQ(keeper->GetState().DownloadingFilesCount, 5u);
}

// Reading a name is case-sensitive: "captured" falls back to NotFound. A value outside the enum
// gives an empty name instead of failing.
TEST(FileKeeper, NamesOfTheStatesReadBothWays) {
    EXPECT_EQ(SingleFileStateEnumToName(SingleFileState::CapturedAndInvalid), L"CapturedAndInvalid");
    EXPECT_EQ(SingleFileStateToEnum(L"DownloadingError"), SingleFileState::DownloadingError);
    EXPECT_EQ(SingleFileStateToEnum(L"captured"), SingleFileState::NotFound);
    EXPECT_EQ(SingleFileStateEnumToName(static_cast<SingleFileState>(9)), L"");
    // Four different numbers, so that two counters swapped in the JSON would show. The expected
    // text lists the keys alphabetically, not in the order of these initialisers.
    FileKeeperState state{1, 2, 3, 4};
    JSON::Value json;
    state.GetToJson(json);
    EXPECT_EQ(json.GetString(),
              L"{\"BadDownloadingFilesCount\":4,\"CapturedFilesCount\":1,\"DownloadingFilesCount\":3,"
              L"\"InvalidFilesCount\":2}");
}

// Follows two records, one whose source exists and one whose source appears later, through
// pending, failed and captured, checking the queries at each stage.
TEST(FileKeeper, NotificationsAndQueriesFollowTheRecord) {
    KeeperFolders f;
    TestClock clock;
    auto downloader = std::make_shared<GatedDownloader>();
    downloader->enabled = false;
    auto keeper = MakeKeeper(f, downloader, clock);
    const std::wstring a = f.Source("a.wav");
    const std::wstring missing = W(f.src + "/later.wav");
    const long t = static_cast<long>(clock.now.load()) + 1000;

    // The larger keep-until wins, plus two days.
    keeper->NotifyAboutFile(a, t);
    // An earlier time must not shorten the first one. The index is expected to hold t + 172800,
    // not t - 500 + 172800.
    keeper->NotifyAboutFile(a, t - 500);
    keeper->NotifyAboutFile(missing, t);
    keeper->CheckFiles();
    // Polls the index file on disk, because the test does not count on the write being finished
    // when CheckFiles returns.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        return ItemOf(W(f.cache), a).TryGet<uint64_t>(L"KeepUntilUtc", 0) == static_cast<uint64_t>(t + kTwoDays);
    }));
    // Still downloading: the original path itself.
    EXPECT_EQ(keeper->GetFileState(a), SingleFileState::Downloading);
    EXPECT_EQ(keeper->GetFilePathByOrigPath(a), a);
    EXPECT_FALSE(keeper->HasLocalCopy(a));
    // A file that is still pending counts as valid; it turns invalid only in the tests where the
    // index says so.
    EXPECT_TRUE(keeper->IsValid(a));

    downloader->enabled = true;
    keeper->CheckFiles();
    // One pass has to give both results: the missing source must fail without keeping the existing
    // one from being captured.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        return keeper->HasLocalCopy(a) && keeper->GetFileState(missing) == SingleFileState::DownloadingError;
    }));
    EXPECT_EQ(keeper->GetFilePathByOrigPath(a), f.Local(a));
    EXPECT_EQ(fs_test::ReadRaw(text::UTF16_UTF8(f.Local(a))), std::string(1000, 'x'));

    // A success after a failure: captured, and still counted as a bad download.
    f.Source("later.wav");
    // Moves the clock over the 600 s wait after a failure; without this step the pass below would
    // leave the failed file alone.
    clock.now += 600;
    keeper->CheckFiles();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetFileState(missing) == SingleFileState::Captured; }));
    const FileKeeperState state = keeper->GetState();
    EXPECT_EQ(state.CapturedFilesCount, 2u);
    EXPECT_EQ(state.DownloadingFilesCount, 0u);
    EXPECT_EQ(state.BadDownloadingFilesCount, 1u);
    EXPECT_EQ(keeper->GetFileState(W(f.src + "/unknown.wav")), SingleFileState::NotFound);
}

// Builds an index and a cache folder that disagree in several ways, starts a keeper on them, and
// then checks what it decides at the start, what its first pass deletes and what it fetches again.
TEST(FileKeeper, StartReconcilesTheIndexWithTheDisk) {
    KeeperFolders f;
    TestClock clock;
    const long until = static_cast<long>(clock.now.load()) + 100000;
    const std::wstring kept = f.Source("kept.wav");
    const std::wstring vanished = f.Source("vanished.wav");
    const std::wstring found = f.Source("found.wav");
    const std::wstring noValid = f.Source("novalid.wav");
    const std::wstring noKeep = f.Source("nokeep.wav");
    {
        JSON::Value json;
        JSON::Value& items = json[L"KeeperDescriptions"];
        items.SetTypeArray();
        // Appends an item by indexing one past the end of the array. A false withKeep or withValid
        // leaves the key out altogether, which is a different case from a stored value; IsValid is
        // false wherever it is written.
        const auto add = [&](const std::wstring& orig, bool captured, bool withKeep, bool withValid) {
            JSON::Value& item = items[static_cast<unsigned long>(items.ArraySize())];
            item[L"OrigFileName"] = orig;
            item[L"Captured"] = captured;
            if (withKeep)
                item[L"KeepUntilUtc"] = static_cast<unsigned long>(until + kTwoDays);
            if (withValid)
                item[L"IsValid"] = false;
        };
        // In turn: an item that agrees with the disk, one whose copy is gone, one not marked
        // captured although its copy exists, one without IsValid, one without KeepUntilUtc, and
        // one whose path leads out of the cache folder.
        add(kept, true, true, true);
        add(vanished, true, true, true);
        add(found, false, true, true);
        add(noValid, true, true, false);
        add(noKeep, true, false, true);
        add(L"../../outside.wav", true, true, true);
        std::filesystem::create_directories(f.cache);
        fs_test::WriteRaw(f.cache + "/description_keeper.json", json.GetStringUtf8());
    }
    // Local copies as the last run left them, and files nobody knows.
    for (const std::wstring* orig : {&kept, &found, &noValid, &noKeep}) {
        const std::string local = text::UTF16_UTF8(f.Local(*orig));
        std::filesystem::create_directories(std::filesystem::path(local).parent_path());
        // The content differs from the 1000-byte sources, yet the kept item below still counts as
        // captured: the start goes by the presence of the copy, not by comparing it with its
        // source.
        fs_test::WriteRaw(local, "copy");
    }
    const std::string unknown = f.cache + "/other/unknown.mp3";
    // Local names are lower case, so a file with a capital letter cannot belong to a record even
    // though its name looks ordinary.
    const std::string upper = f.cache + "/other/Upper.mp3";
    std::filesystem::create_directories(f.cache + "/other");
    for (const std::string& path : {unknown, unknown + ".tmp", unknown + ".json", upper})
        fs_test::WriteRaw(path, "stray");

    auto downloader = std::make_shared<GatedDownloader>();
    // Keeps the vanished file in Downloading, so the states found at the start can be read before
    // a fetch changes them.
    downloader->enabled = false;
    // The start logs its findings while the keeper is being created, so the log has to be cleared
    // before that.
    karbis_test::ProcessLog()->Clear();
    auto keeper = MakeKeeper(f, downloader, clock);
    EXPECT_TRUE(HasRecordContaining(L"Dropped description item"));
    // Six items less the one outside the folder give 5. The 8 files are the four local copies and
    // the four strays, with the index file left out. The one to download is the vanished file.
    EXPECT_TRUE(HasRecordContaining(L" Decsriptions=5 FilesInStorage=8 FilesMarkedToDownload=1 FilesMarkedToDelete=4"));
    EXPECT_EQ(keeper->GetFileState(kept), SingleFileState::CapturedAndInvalid);
    EXPECT_EQ(keeper->GetFileState(vanished), SingleFileState::Downloading);
    // The index said not captured, but the copy is on disk, so it is taken as captured; the stored
    // IsValid of false still applies.
    EXPECT_EQ(keeper->GetFileState(found), SingleFileState::CapturedAndInvalid);
    // A missing IsValid reads as valid, otherwise this would be CapturedAndInvalid like the kept
    // item.
    EXPECT_EQ(keeper->GetFileState(noValid), SingleFileState::Captured);

    // The first pass deletes the strangers with their siblings and the item without keep-until.
    keeper->CheckFiles();
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        return !std::filesystem::exists(unknown) && !std::filesystem::exists(upper) &&
               keeper->GetFileState(noKeep) == SingleFileState::NotFound;
    }));
    // Checked without a wait of their own: the siblings and the expired copy have to be gone by
    // the time the wait above sees the main files and the record gone.
    EXPECT_FALSE(std::filesystem::exists(unknown + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(unknown + ".json"));
    EXPECT_FALSE(std::filesystem::exists(text::UTF16_UTF8(f.Local(noKeep))));
    EXPECT_TRUE(std::filesystem::exists(text::UTF16_UTF8(f.Local(kept))));

    // The vanished file is fetched again once downloads are possible.
    downloader->enabled = true;
    keeper->CheckFiles();
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return keeper->HasLocalCopy(vanished); }));
}

// The index breaks off inside its array. The keeper must still start, with no records, and log the
// path of the file it could not parse.
TEST(FileKeeper, UnreadableIndexStartsEmptyAndSaysSo) {
    KeeperFolders f;
    TestClock clock;
    std::filesystem::create_directories(f.cache);
    fs_test::WriteRaw(f.cache + "/description_keeper.json", "{\"KeeperDescriptions\": [");
    karbis_test::ProcessLog()->Clear();
    auto keeper = MakeKeeper(f, std::make_shared<GatedDownloader>(), clock);
    EXPECT_TRUE(HasRecordContaining(L"Can`t parse json file: " + W(f.cache) + L"/description_keeper.json"));
    EXPECT_EQ(keeper->GetState().DownloadingFilesCount, 0u);
}

// Original paths a capture fails on the first time, then is retried no sooner than 600 s; a
// probe notified with each check shows that the pass ran.
TEST(FileKeeper, FailedCaptureWaitsTenMinutesAndExpiredFilesGo) {
    KeeperFolders f;
    TestClock clock;
    auto downloader = std::make_shared<GatedDownloader>();
    auto keeper = MakeKeeper(f, downloader, clock);
    const long until = static_cast<long>(clock.now.load()) + 3600;
    const std::wstring late = W(f.src + "/late.wav");
    // No CheckFiles here: the notification alone has to bring about the attempt that fails.
    keeper->NotifyAboutFile(late, until);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetFileState(late) == SingleFileState::DownloadingError; }));
    // Taken as a baseline, so the later comparison does not depend on how many downloads came
    // before it.
    const int tries = downloader->downloads;
    // From here on the source exists, so what holds the late file back is the wait and no longer
    // the missing source.
    f.Source("late.wav");

    const int64_t failedAt = clock.now;
    // Both ends of the waiting time: the moment of the failure and one second before the retry is
    // due. Each round uses a new probe, because a probe captured earlier would not show that
    // another pass ran.
    for (int64_t after : {0, 599}) {
        clock.now = failedAt + after;
        const std::wstring probe = f.Source("probe" + std::to_string(after) + ".wav");
        keeper->NotifyAboutFile(probe, until);
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->HasLocalCopy(probe); }));
        EXPECT_EQ(keeper->GetFileState(late), SingleFileState::DownloadingError) << after;
    }
    // The two extra downloads are the two probes. A retry of the late file would make it three or
    // more, even if its state still read DownloadingError.
    EXPECT_EQ(downloader->downloads, tries + 2);
    // Exactly 600 s is enough; the limit itself belongs to the time when a retry is allowed.
    clock.now = failedAt + 600;
    keeper->CheckFiles();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetFileState(late) == SingleFileState::Captured; }));

    // Past the keep-until and its two days: the copy, its siblings and the record go.
    const std::string local = text::UTF16_UTF8(f.Local(late));
    // The pass that removes an expired copy must also take the files named after it with .tmp and
    // .json added, so both are planted here.
    fs_test::WriteRaw(local + ".tmp", "t");
    fs_test::WriteRaw(local + ".json", "j");
    // One second past the stored limit of until + 172800.
    clock.now = until + kTwoDays + 1;
    keeper->CheckFiles();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetFileState(late) == SingleFileState::NotFound; }));
    // The record is seen gone first and the files are checked at once, so the files must not
    // outlive the record.
    EXPECT_FALSE(std::filesystem::exists(local));
    EXPECT_FALSE(std::filesystem::exists(local + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(local + ".json"));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return ItemOf(W(f.cache), late).Type() == JSON::ObjectType_Undefined; }));
}

// Counts the index file put in place (each write ends with a rename onto its name).
class IndexWrites {
public:
    explicit IndexWrites(const std::string& folder) {
        // Non-blocking, so that a read on an empty queue returns -1 and Count() ends instead of
        // hanging until the next event.
        _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_fd >= 0)
            ::inotify_add_watch(_fd, folder.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE);
    }
    ~IndexWrites() {
        if (_fd >= 0)
            ::close(_fd);
    }
    IndexWrites(const IndexWrites&) = delete;
    IndexWrites& operator=(const IndexWrites&) = delete;
    bool Valid() const { return _fd >= 0; }
    // Drains the events queued since the last call and adds them to a running total, so it can be
    // polled repeatedly and returns the writes since construction.
    int Count() {
        // Aligned for inotify_event, because the bytes are read in place through a pointer to that
        // type.
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(_fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // The other watched events are read and skipped. An event with len 0 carries no
                // name, so len is checked before the name is used.
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
                    std::string(event->name) == "description_keeper.json")
                    ++_count;
                // Events vary in size: a fixed header followed by len bytes of name, padding
                // included. Stepping by the header alone would land inside the name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return _count;
    }

private:
    int _fd = -1;
    int _count = 0;
};

// Pins how often the index is written: captures are grouped instead of costing a write apiece, and
// a pass without changes writes nothing.
TEST(FileKeeper, TwentyFiveCapturesWriteTheIndexThreeTimes) {
    KeeperFolders f;
    TestClock clock;
    auto downloader = std::make_shared<GatedDownloader>();
    // Holds the captures back until all 25 records are in the index and the watch is set.
    downloader->enabled = false;
    auto keeper = MakeKeeper(f, downloader, clock);
    std::vector<std::wstring> files;
    for (int i = 0; i < 25; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        name += ".wav";
        files.push_back(f.Source(name));
        keeper->NotifyAboutFile(files.back(), static_cast<long>(clock.now.load()) + 3600);
    }
    // The records are in the index file before the pass that captures them.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return ItemOf(W(f.cache), files.back()).Type() == JSON::ObjectType_Object; }));
    // Set up after the last record has reached the index, so the writes caused by the
    // notifications are not counted. The watch needs the cache folder, which exists by then.
    IndexWrites writes(f.cache);
    ASSERT_TRUE(writes.Valid());
    downloader->enabled = true;
    keeper->CheckFiles();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetState().CapturedFilesCount == 25; }));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return writes.Count() >= 3; })) << writes.Count();
    // The last write is the one after the pass and holds every capture.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        return ItemOf(W(f.cache), files.back()).TryGet<bool>(L"Captured", false);
    }));
    // Nothing has changed since the last write, so this pass must not add one; an extra write
    // would push the total past 5.
    keeper->CheckFiles();
    const std::wstring probe = f.Source("probe.wav");
    keeper->NotifyAboutFile(probe, static_cast<long>(clock.now.load()) + 3600);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->HasLocalCopy(probe); }));
    // The probe's record, then its capture: two more.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return writes.Count() >= 5; }));
    // Three writes for the 25 captures, none for the idle pass and two for the probe. The wait
    // above accepts more than five, so the exact count is checked here.
    EXPECT_EQ(writes.Count(), 5);
}

// A refused index write leaves the change pending: the next pass writes it, with no new change.
TEST(FileKeeper, IndexWriteThatFailsIsWrittenAtTheNextPass) {
    KeeperFolders f;
    TestClock clock;
    auto downloader = std::make_shared<GatedDownloader>();
    downloader->enabled = false;
    auto keeper = MakeKeeper(f, downloader, clock);
    // Atomic because the hook may run on the keeper's thread while the test polls the value.
    std::atomic<int> refused{0};
    fs::SetFsFaultHook([&](fs::FsOperation operation, const char* path) {
        // Fails just the rename that puts the index in place; other operations get 0 and go ahead.
        if (operation == fs::FsOperation::Rename && std::string(path).find("description_keeper.json") != std::string::npos) {
            ++refused;
            return ENOSPC;
        }
        return 0;
    });
    const std::wstring a = f.Source("a.wav");
    keeper->NotifyAboutFile(a, static_cast<long>(clock.now.load()) + 3600);
    // Kept in a variable so that the hook is removed before anything is asserted. A failing ASSERT
    // returns from the test, and a hook left behind would refer to a local that no longer exists.
    const bool wasRefused = karbis_test::WaitUntil([&] { return refused > 0; });
    fs::SetFsFaultHook({});
    ASSERT_TRUE(wasRefused);
    // The refused rename must not have put the record in the index, or the check after the next
    // pass would prove nothing.
    EXPECT_EQ(ItemOf(W(f.cache), a).Type(), JSON::ObjectType_Undefined);
    keeper->CheckFiles();
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return ItemOf(W(f.cache), a).Type() == JSON::ObjectType_Object; }));
}

TEST(FileKeeper, CleanupDropsTheOldestCapturesUntilTheBytesAreFound) {
    KeeperFolders f;
    TestClock clock;
    auto keeper = MakeKeeper(f, std::make_shared<GatedDownloader>(), clock);
    // The given times lie in the past, but the two-day margin keeps the records alive: now - 9000
    // + 172800 is still 163800 s ahead. So what disappears later goes because of the clean-up and
    // not through expiry.
    const long now = static_cast<long>(clock.now.load());
    struct File {
        std::string name;
        long given;  // the keep-until the notifier gave
        bool goes;
    };
    // Two files share the oldest time: both are candidates. The newest is within the last hour.
    const File files[] = {
        {"old1.wav", now - 9000, true},
        {"old2.wav", now - 9000, true},
        {"mid.wav", now - 8000, true},
        {"newer.wav", now - 7000, false},
        {"recent.wav", now - 1800, false},
    };
    std::vector<std::wstring> origs;
    for (const File& file : files) {
        origs.push_back(f.Source(file.name, 4096));
        keeper->NotifyAboutFile(origs.back(), file.given);
    }
    // The clean-up picks among captured files, so all five have to be captured before it is asked
    // for.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetState().CapturedFilesCount == 5; }));

    karbis_test::ProcessLog()->Clear();
    // Asks for 12188 bytes. The two oldest files give 8192, which is too little; the third brings
    // 12288 and ends the search, so newer.wav stays although it is old enough to go.
    keeper->PrepareFilesToCleanupDisk(3 * 4096 - 100);
    EXPECT_TRUE(HasRecordContaining(L"FileKeeperCleanupDisk start"));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetState().CapturedFilesCount == 2; }));
    for (size_t i = 0; i < origs.size(); ++i)
        EXPECT_EQ(keeper->GetFileState(origs[i]), files[i].goes ? SingleFileState::NotFound : SingleFileState::Captured)
            << files[i].name;
    EXPECT_FALSE(std::filesystem::exists(text::UTF16_UTF8(f.Local(origs[0]))));
}

// Queries from four threads never wait for the media probe of a capture, nor for a pass.
TEST(FileKeeper, QueriesFromFourThreadsDoNotWaitForTheValidCallback) {
    KeeperFolders f;
    TestClock clock;
    auto keeper = MakeKeeper(f, std::make_shared<GatedDownloader>(), clock);
    std::mutex mutex;
    std::condition_variable cv;
    bool probing = false;
    bool release = false;
    std::atomic<int> probes{0};
    // The probe reports that it has started and then holds the capture. Once release is set, the
    // wait returns at once, so the probes of the remaining files are not delayed.
    keeper->SetFileValidCallback([&](const std::wstring&) {
        ++probes;
        std::unique_lock<std::mutex> lock(mutex);
        probing = true;
        cv.notify_all();
        // The slow probe: held until the queries are through, at most 30 s.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        return true;
    });
    std::atomic<int> captured{0};
    keeper->SetFileCapturedCallback([&](const std::wstring&, SingleFileState) { ++captured; });

    const long until = static_cast<long>(clock.now.load()) + 3600;
    std::vector<std::wstring> origs;
    for (int i = 0; i < 20; ++i) {
        std::string name = "q";
        name += std::to_string(i);
        name += ".wav";
        origs.push_back(f.Source(name, 100));
    }
    // A single notification is enough to bring the checker into the probe; the other files are
    // notified by the first query thread.
    keeper->NotifyAboutFile(origs[0], until);
    {
        // The query threads must start after the probe has begun, otherwise they could finish
        // before there is anything to wait for.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return probing; }));
    }
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, because the loop changes it while the threads already run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The offset by t lets the threads work on different originals at the same step.
                // With 200 steps over 20 files, each thread goes through the whole list ten times.
                const std::wstring& orig = origs[static_cast<size_t>((i + t) % 20)];
                // One thread also notifies, so notifications too are shown not to wait for the
                // probe. It covers all 20 originals, which the final count of captures relies on.
                if (t == 0)
                    keeper->NotifyAboutFile(orig, until + i);
                (void)keeper->GetFileState(orig);
                (void)keeper->GetFilePathByOrigPath(orig);
                (void)keeper->HasLocalCopy(orig);
                (void)keeper->IsValid(orig);
                (void)keeper->GetState();
            }
            ++done;
        });
    }
    // Every query thread finishes while the probe is still held.
    const bool finished = karbis_test::WaitUntil([&] { return done == 4; });
    {
        // Set under the mutex, so the probe cannot check the flag, miss the notification and sleep
        // on to its 30 s limit.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(finished);
    // Expects one report for each original, although the ten rounds of notifications raised the
    // keep-until times again and again.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return captured == 20; }));
    EXPECT_EQ(keeper->GetState().CapturedFilesCount, 20u);
    // The callbacks hold this test's locals: the checker ends before they do.
    keeper.reset();
}

}  // namespace file_keeper_test
