// The file-keeper controller inside a running player brain: captures of real media files and
// their events, the mixed-down copy of a zpa file, the minute disk check against the test's own
// file system, and the database-service downloader without a client.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CoreBaseBrain.h"
#include "DiskSpaceParameters.h"
#include "RecordingDebugLog.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "json/json_value.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleController.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace file_keeper_controller_test {

using VexoPlayer::FileKeeperController;

std::shared_ptr<VexoPlayer::PlayerInternalParametersValue> InternalParameters(bool useLocalNetwork,
                                                                              const std::wstring& disk,
                                                                              uint64_t limitMiB) {
    auto value = std::make_shared<VexoPlayer::PlayerInternalParametersValue>();
    value->Advanced.ScheduleParameters.UseLocalNetwork = useLocalNetwork;
    value->Advanced.DiskSpaceParameters.DiskAnalyzeName = disk;
    value->Advanced.DiskSpaceParameters.FreeSpaceAvailable = limitMiB;
    return value;
}

// A started player brain in test mode over a temporary root, with the given internal parameters
// and an empty service state.
struct RunningPlayer {
    karbis_test::BrainTestFolder folder;
    std::unique_ptr<VexoPlayer::Brain> brain;
    FileKeeperController* controller = nullptr;
    bool started = false;
    std::mutex mutex;
    std::vector<std::pair<std::wstring, SingleFileState>> captured;

    explicit RunningPlayer(std::shared_ptr<VexoPlayer::PlayerInternalParametersValue> parameters) {
        VexoPlayer::BrainInfo info;
        static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
        info.TestMode = true;
        info.ProcessorMode = true;
        info.AdminHashIterations = 1000;  // the local administrator's hash at full strength costs seconds a start
        info.DefaultValues.push_back({VexoPlayer::PlayerInternalParametersTypeId, std::move(parameters)});
        info.DefaultValues.push_back(
            {VexoPlayer::ServiceStateTypeId, std::make_shared<VexoPlayer::ServiceStateValue>()});
        brain = std::make_unique<VexoPlayer::Brain>(info);
        if (!brain->Init().IsOk())
            return;
        controller = brain->FindController<FileKeeperController>(9);
        brain->AddEventHandler(VexoPlayer::EventIds::FileKeeperCapturedNewFile, [this](const Sync::Event& event) {
            const auto& e = static_cast<const VexoPlayer::FileKeeperCapturedNewFileEvent&>(event);
            std::lock_guard<std::mutex> lock(mutex);
            captured.emplace_back(e.OrigPath, e.State);
        });
        started = brain->Start().IsOk();
    }
    ~RunningPlayer() {
        if (brain) {
            brain->Stop();
            brain->Deinit();
        }
    }
    std::vector<std::pair<std::wstring, SingleFileState>> Captured() {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    std::wstring Media() const { return folder.Root() + L"/media-src"; }
    std::wstring LastCleanup() const {
        const auto state = std::dynamic_pointer_cast<const VexoPlayer::ServiceStateValue>(
            brain->GetKeyStorage()->GetAnyTypeValue(VexoPlayer::ServiceStateTypeId));
        return state ? state->LastCleanupDiskTime : L"?";
    }
};

bool RunTool(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool HasRecord(const std::wstring& part) {
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            return true;
    return false;
}

TEST(FileKeeperController, CapturesRealMediaAndReportsEachOnTheBrain) {
    RunningPlayer player(InternalParameters(true, L"", 1024));
    ASSERT_NE(player.controller, nullptr);
    ASSERT_TRUE(player.started);
    EXPECT_EQ(player.controller->GetCacheFolder(), player.folder.Root() + L"/storage/media");
    std::filesystem::create_directories(text::UTF16_UTF8(player.Media()));
    const std::string media = text::UTF16_UTF8(player.Media());
    ASSERT_TRUE(RunTool("sox -n -r 44100 -c 2 -b 16 " + media + "/Tone.wav synth 0.3 sine 440"));
    ASSERT_TRUE(RunTool("ffmpeg -y -loglevel error -f lavfi -i testsrc=duration=1:size=64x64:rate=5 -an -c:v mpeg4 " +
                    media + "/Picture.mp4"));
    // The mixed-down copy that lies beside a zpa file; the zpa file itself is never fetched.
    ASSERT_TRUE(RunTool("sox -n -r 44100 -c 2 -b 16 " + media + "/Show.ZPA.mix.wav synth 0.3 sine 220"));

    const long until = static_cast<long>(std::time(nullptr)) + 3600;
    const std::wstring tone = player.Media() + L"/Tone.wav";
    const std::wstring picture = player.Media() + L"/Picture.mp4";
    const std::wstring show = player.Media() + L"/Show.ZPA";
    for (const std::wstring* orig : {&tone, &picture, &show})
        player.controller->NotifyAboutFile(*orig, until);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return player.Captured().size() == 3; }));
    auto captured = player.Captured();
    std::sort(captured.begin(), captured.end());
    const std::vector<std::pair<std::wstring, SingleFileState>> expected = {
        {picture, SingleFileState::CapturedAndInvalid},
        {show + L".mix.wav", SingleFileState::Captured},
        {tone, SingleFileState::Captured},
    };
    EXPECT_EQ(captured, expected);

    IFileKeeper* keeper = player.controller->GetFileKeeper();
    EXPECT_EQ(keeper->GetFileState(picture), SingleFileState::CapturedAndInvalid);
    // The zpa original finds the lower-case mixed-down copy.
    const std::wstring showLocal = player.controller->GetCacheFolder() + text::ToLower(show) + L".mix.wav";
    EXPECT_EQ(player.controller->GetFilePathByOrigPath(show), showLocal);
    EXPECT_TRUE(player.controller->HasLocalCopy(show));
    EXPECT_TRUE(std::filesystem::exists(text::UTF16_UTF8(showLocal)));
    EXPECT_FALSE(std::filesystem::exists(text::UTF16_UTF8(player.controller->GetCacheFolder() + text::ToLower(show))));
}

// The device whose file system holds the path: the mount point that is its longest prefix.
std::string DeviceOf(const std::string& path) {
    std::ifstream mounts("/proc/mounts");
    std::string line;
    std::string device;
    size_t best = 0;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string dev;
        std::string point;
        fields >> dev >> point;
        const bool prefix = path.compare(0, point.size(), point) == 0 &&
                            (point == "/" || path.size() == point.size() || path[point.size()] == '/');
        if (prefix && point.size() >= best) {
            best = point.size();
            device = dev;
        }
    }
    return device;
}

// A file system of the test's own, which no other program writes to: a small tmpfs mounted
// under the test's folder, named uniquely in the mount table. Mounting needs the right to;
// without it the test falls back to the shared disk of its folder, with looser bounds.
class PrivateDisk {
public:
    PrivateDisk(const std::filesystem::path& point, const char* size) : _point(point) {
        static std::atomic<int> counter{0};
        _name = "karbis-disk-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        std::filesystem::create_directories(_point);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount(_name.c_str(), _point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0)
            _mounted = true;
        else
            _error = std::strerror(errno);
    }
    ~PrivateDisk() {
        if (_mounted)
            ::umount2(_point.c_str(), MNT_DETACH);
    }
    PrivateDisk(const PrivateDisk&) = delete;
    PrivateDisk& operator=(const PrivateDisk&) = delete;

    bool Mounted() const { return _mounted; }
    const std::string& Error() const { return _error; }
    // The device name the mount table lists it under.
    const std::string& Name() const { return _name; }

private:
    const std::filesystem::path _point;
    std::string _name;
    std::string _error;
    bool _mounted = false;
};

time_t ParseUtc(const std::wstring& text) {
    std::tm parts{};
    if (::strptime(text::UTF16_UTF8(text).c_str(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr)
        return 0;
    return ::timegm(&parts);
}

TEST(FileKeeperController, MinuteDiskCheckAsksForTheMissingBytes) {
    RunningPlayer player(InternalParameters(true, L"", 1024));
    ASSERT_NE(player.controller, nullptr);
    ASSERT_TRUE(player.started);
    const std::string media = text::UTF16_UTF8(player.Media());
    std::filesystem::create_directories(media);
    // Twelve captures of 256 KiB, all old enough to go.
    constexpr size_t kFileBytes = 256 * 1024;
    const long given = static_cast<long>(std::time(nullptr)) - 7200;
    std::vector<std::wstring> origs;
    for (int i = 0; i < 12; ++i) {
        const std::string path = media + "/f" + std::to_string(i) + ".wav";
        std::ofstream(path, std::ios::binary) << std::string(kFileBytes, static_cast<char>('a' + i));
        origs.push_back(text::UTF8_UTF16(path));
        player.controller->NotifyAboutFile(origs.back(), given + i);
    }
    IFileKeeper* keeper = player.controller->GetFileKeeper();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return keeper->GetState().CapturedFilesCount == 12; }));

    // No disk named: the minute does nothing at all.
    karbis_test::ProcessLog()->Clear();
    player.brain->FireSyncEvent(Sync::EventIds::NewMinute);
    EXPECT_FALSE(HasRecord(L"FileKeeperCleanupDisk start"));
    EXPECT_EQ(player.LastCleanup(), L"");

    // A disk nobody else writes to, 4 MiB less one page free: the limit of 6 MiB misses 2 MiB
    // and one page, exactly, from the next minute on. Where no file system can be mounted, the
    // disk of the test's own folder stands in, with the limit just above its free space.
    const PrivateDisk disk(player.folder.Path() / "disk", "4092k");
    const bool exact = disk.Mounted();
    const std::string device =
        exact ? disk.Name() : DeviceOf(text::UTF16_UTF8(player.controller->GetCacheFolder()));
    ASSERT_FALSE(device.empty()) << disk.Error();
    const uint64_t free = Core::DiskSpaceParameters::GetDiskFreeSpaceValue(device);
    if (exact) {
        ASSERT_EQ(free, 4092u * 1024u);
    }
    const uint64_t limitMiB = exact ? 6 : free / 1048576 + 2;
    const int64_t missing = static_cast<int64_t>(limitMiB * 1048576 - free);
    player.brain->GetKeyStorage()->SetAnyTypeValue(VexoPlayer::PlayerInternalParametersTypeId,
                                                   InternalParameters(true, text::UTF8_UTF16(device), limitMiB),
                                                   Storage::OperationInfo::CreateSystem(L"Test"));
    player.brain->FireSyncEvent(Sync::EventIds::NewMinute);
    EXPECT_TRUE(HasRecord(L"FileKeeperCleanupDisk start"));
    const time_t cleanup = ParseUtc(player.LastCleanup());
    EXPECT_LE(std::abs(static_cast<long>(cleanup - std::time(nullptr))), 120L) << text::UTF16_UTF8(player.LastCleanup());

    int64_t asked = -1;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
        const std::wstring head = L"Free disk space below the limit by ";
        if (const size_t at = text.find(head); at != std::wstring::npos)
            asked = std::stoll(text.substr(at + head.size()));
    }
    const auto goneCount = [&] {
        size_t count = 0;
        for (const std::wstring& orig : origs)
            count += keeper->GetFileState(orig) == SingleFileState::NotFound ? 1 : 0;
        return count;
    };
    if (!exact) {
        // Other programs change a shared disk's free space between this test's reading and the
        // controller's: the bytes asked must be near ours, and the oldest files go until their
        // bytes cover them, at most one file more.
        ASSERT_GT(asked, 0);
        EXPECT_LE(std::abs(asked - missing), 64 * 1048576) << "asked " << asked << " missing " << missing;
        const int64_t wanted = std::min<int64_t>(asked, 12 * kFileBytes);
        const auto gone = [&] { return static_cast<int64_t>(goneCount() * kFileBytes); };
        EXPECT_TRUE(karbis_test::WaitUntil([&] { return gone() >= wanted; })) << "freed " << gone() << " asked " << asked;
        EXPECT_LT(gone() - asked, static_cast<int64_t>(kFileBytes)) << "freed " << gone() << " asked " << asked;
        EXPECT_EQ(keeper->GetFileState(origs[0]), SingleFileState::NotFound);
        EXPECT_TRUE(keeper->HasLocalCopy(origs[11]));
        return;
    }
    EXPECT_EQ(asked, missing);

    // The oldest files go until their bytes cover what was asked: eight files fall one page
    // short, so the ninth goes too, and the three newest stay. The checker deletes them one by
    // one, so the test waits for the whole amount.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return goneCount() >= 9; })) << "gone " << goneCount();
    for (size_t i = 0; i < origs.size(); ++i) {
        if (i < 9)
            EXPECT_EQ(keeper->GetFileState(origs[i]), SingleFileState::NotFound) << i;
        else
            EXPECT_TRUE(keeper->HasLocalCopy(origs[i])) << i;
    }
}

TEST(FileKeeperController, DatabaseDownloaderWithoutClientFetchesNothing) {
    RunningPlayer player(InternalParameters(false, L"", 1024));
    ASSERT_NE(player.controller, nullptr);
    ASSERT_TRUE(player.started);
    const std::string media = text::UTF16_UTF8(player.Media());
    std::filesystem::create_directories(media);
    std::ofstream(media + "/a.wav", std::ios::binary) << "audio";
    karbis_test::ProcessLog()->Clear();
    // In processor mode the schedule controller makes no client, so the downloader gets none.
    const auto* schedule = player.brain->FindController<VexoPlayer::ScheduleController>(4);
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(schedule->GetDbServiceClient(), nullptr);
    player.brain->FireSyncEvent(VexoPlayer::EventIds::DbServiceUsable);
    EXPECT_FALSE(HasRecord(L"Can`t find ScheduleController"));

    const long until = static_cast<long>(std::time(nullptr)) + 3600;
    const std::wstring a = player.Media() + L"/a.wav";
    player.controller->NotifyAboutFile(a, until);
    player.controller->GetFileKeeper()->CheckFiles();
    // A second notification shows in the index only after the pass that had the first one.
    const std::wstring description = player.controller->GetCacheFolder() + L"/description_keeper.json";
    const auto indexHolds = [&](const std::wstring& orig) {
        JSON::Value json;
        try {
            if (!JSON::Value::ParseFile(description, json) || json.Type() != JSON::ObjectType_Object)
                return false;
        } catch (const std::exception&) {
            return false;
        }
        const JSON::Value* items = json.Find(L"KeeperDescriptions");
        for (size_t i = 0; items != nullptr && i < items->ArraySize(); ++i)
            if ((*items)[static_cast<unsigned long>(i)].TryGet<std::wstring>(L"OrigFileName", L"") == orig)
                return true;
        return false;
    };
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return indexHolds(a); }));
    const std::wstring b = player.Media() + L"/b.wav";
    player.controller->NotifyAboutFile(b, until);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return indexHolds(b); }));
    EXPECT_EQ(player.controller->GetFileKeeper()->GetFileState(a), SingleFileState::Downloading);
    EXPECT_FALSE(player.controller->HasLocalCopy(a));
    EXPECT_TRUE(player.Captured().empty());
}

}  // namespace file_keeper_controller_test
