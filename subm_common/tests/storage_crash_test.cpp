#include <gtest/gtest.h>

#include <signal.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "storage_files_test_util.h"
#include "../../tools/storage_crash_writer/storage_crash_record.h"

namespace storage_crash_test {

// The writer's record type, registered here too so that its files can be read back.
storage_crash_writer::CrashValue::AutoRegister StorageCrashRecordReg;

using storage_files_test::FiledStorage;
using storage_files_test::FilesOf;

// The writer's keys; "toggle" exists only in even batches.
const std::vector<std::wstring> kCrashKeys = {L"k0", L"k1", L"k2", L"k3", L"k4", L"k5", L"a/b:c", L"long"};

// A folder on the disk the build lives on: the writer flushes every file and folder it
// changes, and only a disk shows whether those flushes come in the right order; on a memory
// file system a flush proves nothing.
std::string CrashRoot() {
    std::string tmpl = std::string(KARBIS_STORAGE_CRASH_DIR) + "/karbis_crash_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return std::string();
    return tmpl;
}

bool OnMemoryFileSystem(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0)
        return true;
    return static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC || static_cast<unsigned long>(fs.f_type) == RAMFS_MAGIC;
}

// The writer helper as a child with a pipe each way.
class CrashWriter {
public:
    explicit CrashWriter(const std::string& folder) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(KARBIS_STORAGE_CRASH_WRITER, KARBIS_STORAGE_CRASH_WRITER, folder.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        _to = ::fdopen(in[1], "w");
        _from = ::fdopen(out[0], "r");
    }
    ~CrashWriter() {
        if (_to != nullptr)
            std::fclose(_to);
        if (_from != nullptr)
            std::fclose(_from);
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }
    CrashWriter(const CrashWriter&) = delete;
    CrashWriter& operator=(const CrashWriter&) = delete;

    // Lets a writer run from batch first for the given time, kills it; false when the helper
    // does not answer.
    // A negative recovery time lets the kill's leftovers stand for the test's own read.
    bool Run(long long first, long long micros, long long recoveryMicros, long long& begun, long long& committed) {
        if (_to == nullptr || _from == nullptr)
            return false;
        std::fprintf(_to, "run %lld %lld %lld\n", first, micros, recoveryMicros);
        std::fflush(_to);
        // One answer a line, read whole each time: nothing waits in the stream's buffer.
        pollfd answer{::fileno(_from), POLLIN, 0};
        if (::poll(&answer, 1, 60000) != 1)
            return false;
        char line[128];
        if (std::fgets(line, sizeof(line), _from) == nullptr)
            return false;
        return std::sscanf(line, "done %lld %lld", &begun, &committed) == 2;
    }

private:
    pid_t _pid = -1;
    FILE* _to = nullptr;
    FILE* _from = nullptr;
};

// Reads the folder back as the service would at start and checks it; returns the batch the
// folder holds (-1 for none).
long long ReadBackAndCheck(const std::string& root, bool& ok) {
    ok = false;
    FiledStorage s(root);
    const bool read = s.filer->ClearAndReadKeyStorage(s.id);
    EXPECT_TRUE(read);

    std::map<std::wstring, long long> numbers;
    s.storage->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
        JSON::Value json;
        value->GetJsonValue(json, nullptr);
        numbers[key] = static_cast<long>(json[L"value"][L"number"]);
        return true;
    });
    long long batch = -1;
    if (!numbers.empty()) {
        batch = numbers.begin()->second;
        for (const std::wstring& key : kCrashKeys)
            EXPECT_EQ(numbers.count(key) ? numbers[key] : -2, batch) << text::UTF16_UTF8(key);
        EXPECT_EQ(numbers.count(L"toggle"), batch % 2 == 0 ? 1u : 0u);
        EXPECT_EQ(numbers.size(), kCrashKeys.size() + (batch % 2 == 0 ? 1 : 0));
    }

    // No orphan: no temporary or set-aside file, every file has an equal copy, state off.
    auto files = FilesOf(s.folder);
    auto copies = FilesOf(s.folder + "/copy");
    if (!numbers.empty() || copies.count("_transaction.state")) {
        EXPECT_EQ(copies["_transaction.state"], "{ \"transaction\": false }");
    }
    copies.erase("_transaction.state");
    EXPECT_EQ(files, copies);
    EXPECT_EQ(files.size(), numbers.size());
    for (const auto& [name, bytes] : files)
        EXPECT_TRUE(name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 && name[0] != '.') << name;
    ok = read && !::testing::Test::HasFailure();
    return batch;
}

// Removes the crash folder however the test ends.
struct CrashRootRemover {
    std::string root;
    ~CrashRootRemover() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The loop of 1,000 kills runs as parts with a folder and a seed of their own, so that CTest
// runs them side by side as entries of their own (subm_common/CMakeLists.txt); the test program
// run whole runs them one after another.
constexpr int kCrashLoopParts = KARBIS_CRASH_LOOP_PARTS;
constexpr int kCrashLoopKills = 1000;
static_assert(kCrashLoopKills % kCrashLoopParts == 0);

class KeyStorageCrashLoop : public ::testing::TestWithParam<int> {};

TEST_P(KeyStorageCrashLoop, SurvivesSigkillAtRandomMomentsAndReadsLastOrPreviousBatch) {
    const std::string root = CrashRoot();
    ASSERT_FALSE(root.empty()) << "no folder under " << KARBIS_STORAGE_CRASH_DIR;
    CrashRootRemover remover{root};
    ASSERT_FALSE(OnMemoryFileSystem(root)) << root << " is on a memory file system, where a flush proves nothing";
    const std::string folder = root + "/storage";
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("part " + std::to_string(GetParam()) + " seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Batches take a few hundred microseconds each once the writer runs.
    std::uniform_int_distribution<long long> delay(0, 3000);

    constexpr int kKills = kCrashLoopKills / kCrashLoopParts;
    int rounds = 0;
    long long held = -1;  // the batch the folder holds after the last read
    {
        CrashWriter writer(folder);
        for (; rounds < kKills; ++rounds) {
            long long begun = -1;
            long long committed = -1;
            const long long first = held + 1;
            // Every fourth round a reader is also killed in the middle of repairing the folder.
            const long long recovery = rounds % 4 == 3 ? delay(random) / 2 : -1;
            ASSERT_TRUE(writer.Run(first, delay(random), recovery, begun, committed)) << "round " << rounds;
            bool ok = false;
            const long long now = ReadBackAndCheck(root, ok);
            ASSERT_TRUE(ok) << "round " << rounds << " begun " << begun << " committed " << committed;
            // The last committed batch, or the one in flight when its transaction completed.
            const long long lastCommitted = committed >= 0 ? committed : held;
            EXPECT_TRUE(now == lastCommitted || (begun >= 0 && now == begun))
                << "round " << rounds << " read " << now << " begun " << begun << " committed " << committed
                << " held " << held;
            ASSERT_FALSE(HasFailure());
            held = now;
        }
    }
    std::printf("crash loop part %d: %d kills, last batch %lld\n", GetParam(), rounds, held);
    EXPECT_EQ(rounds, kKills);
}

INSTANTIATE_TEST_SUITE_P(Parts, KeyStorageCrashLoop, ::testing::Range(0, kCrashLoopParts));

// An independent look at the order of the file operations of one transaction, and at its
// flushes: three flushes of the file system, each between two steps, whatever the batch holds.
TEST(KeyStorageCrash, StraceShowsFlushedFilesBeforeEachStateChange) {
    if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing or not permitted";
    fs_test::TempDir dir;
    const std::string folder = dir / "storage";
    const std::string trace = dir / "trace.txt";
    // The leak checker cannot work under ptrace.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=openat,rename,renameat,renameat2,fsync,fdatasync,syncfs,unlink,unlinkat -o " +
        trace + " " KARBIS_STORAGE_CRASH_WRITER " " + folder + " once >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // Events of the storage folder: a flush (fsync, fdatasync or syncfs) of a path, the creation
    // of a temporary file, a rename to a path, an unlink of a path.
    struct Event {
        char kind;  // 'f' flush, 'c' created, 'r' rename, 'u' unlink
        std::string path;
        std::string from;
    };
    std::vector<Event> events;
    std::map<std::string, std::string> fds;  // "pid fd" -> path
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        // "<pid> <call>(<arguments>) = <result>"; paths are the quoted arguments.
        std::istringstream words(line);
        std::string pid;
        words >> pid;
        const size_t open = line.find('(');
        const size_t equals = line.rfind(" = ");
        const size_t result = equals == std::string::npos ? equals : line.rfind(')', equals);
        if (open == std::string::npos || result == std::string::npos || result < open)
            continue;
        const std::string call = line.substr(pid.size(), open - pid.size());
        const std::string name = call.substr(call.find_first_not_of(' '));
        const std::string value = line.substr(equals + 3);
        std::vector<std::string> paths;
        for (size_t q = line.find('"', open); q != std::string::npos && q < result; q = line.find('"', q + 1)) {
            const size_t end = line.find('"', q + 1);
            if (end == std::string::npos)
                break;
            paths.push_back(line.substr(q + 1, end - q - 1));
            q = end;
        }
        if (name == "openat" && paths.size() == 1) {
            std::string path = paths[0];
            if (path.size() > 1 && path.back() == '/')
                path.pop_back();
            fds[pid + " " + value] = path;
            if (line.find("O_CREAT") != std::string::npos)
                events.push_back({'c', path, ""});
        } else if ((name == "fsync" || name == "fdatasync" || name == "syncfs") && value == "0") {
            const std::string fd = line.substr(open + 1, result - open - 1);
            if (fds.count(pid + " " + fd))
                events.push_back({'f', fds[pid + " " + fd], ""});
        } else if (name.rfind("rename", 0) == 0 && value == "0" && paths.size() == 2) {
            events.push_back({'r', paths[1], paths[0]});
        } else if (name.rfind("unlink", 0) == 0 && value == "0" && paths.size() == 1) {
            events.push_back({'u', paths[0], ""});
        }
    }
    const std::string state = folder + "/copy/_transaction.state";
    // The second transaction begins at the third rename of the state file.
    size_t begin = 0;
    int stateRenames = 0;
    for (size_t i = 0; i < events.size() && stateRenames < 3; ++i)
        if (events[i].kind == 'r' && events[i].path == state && ++stateRenames == 3)
            begin = i;
    ASSERT_EQ(stateRenames, 3) << "trace without two transactions";
    // Its temporary files were made just before.
    while (begin > 0 && events[begin - 1].kind == 'c')
        --begin;

    // Whether the storage folder was flushed between two events.
    const auto flushedBetween = [&](size_t from, size_t to) {
        for (size_t j = from; j < to; ++j)
            if (events[j].kind == 'f' && events[j].path.rfind(folder, 0) == 0)
                return true;
        return false;
    };
    std::vector<std::string> order;  // renames and unlinks of the second transaction, abbreviated
    size_t onAt = events.size();
    size_t offAt = events.size();
    size_t firstValue = events.size();
    size_t firstCopy = events.size();
    size_t lastCopy = 0;
    int flushes = 0;
    for (size_t i = begin; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.kind == 'f') {
            flushes += e.path.rfind(folder, 0) == 0 ? 1 : 0;
            continue;
        }
        if (e.kind == 'c')
            continue;
        std::string name = e.path.substr(folder.size() + 1);
        order.push_back((e.kind == 'r' ? "rename " : "unlink ") + name);
        const bool copy = name.rfind("copy/", 0) == 0;
        if (e.path == state) {
            (onAt == events.size() ? onAt : offAt) = i;
        } else if (copy) {
            firstCopy = std::min(firstCopy, i);
            lastCopy = i;
        } else {
            firstValue = std::min(firstValue, i);
        }
        if (e.kind == 'r' && (!copy || e.path == state) && i != onAt) {
            // A value file and "off" come from a temporary file that was on disk before.
            size_t created = i;
            for (size_t j = begin; j < i; ++j)
                if (events[j].kind == 'c' && events[j].path == e.from)
                    created = j;
            EXPECT_LT(created, i) << name << ": its temporary file is not in the trace";
            EXPECT_TRUE(flushedBetween(created, i)) << name << " renamed from a file not flushed";
        }
    }
    const std::vector<std::string> expected = {
        "rename copy/_transaction.state",
        "rename CrashRecord-k0.json",  // once, with the last of three values
        "rename CrashRecord-k1.json",
        "unlink CrashRecord-toggle.json",
        "rename copy/_transaction.state",
        "rename copy/CrashRecord-k0.json",
        "rename copy/CrashRecord-k1.json",
        "unlink copy/CrashRecord-toggle.json",
    };
    EXPECT_EQ(order, expected);
    ASSERT_LT(offAt, events.size());
    ASSERT_LT(firstCopy, events.size());
    // "on" is on disk before a value file changes, the value files and "off" before a copy
    // changes, the copies before the transaction is over; nothing else is flushed.
    EXPECT_TRUE(flushedBetween(onAt, firstValue));
    EXPECT_TRUE(flushedBetween(offAt, firstCopy));
    EXPECT_TRUE(flushedBetween(lastCopy, events.size()));
    EXPECT_EQ(flushes, 3);
}

}  // namespace storage_crash_test
