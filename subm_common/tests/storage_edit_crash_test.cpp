#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "child_program.h"
#include "env/Environment.h"
#include "storage_files_test_util.h"

namespace storage_edit_crash_test {

using storage_files_test::FiledStorage;
using storage_files_test::ValueText;
using storage_test::RecordValue;

constexpr const char* kRootVariable = "KARBIS_EDIT_CRASH_ROOT";
constexpr const char* kFdsVariable = "KARBIS_EDIT_CRASH_FDS";
constexpr int kEditFiles = 6;
// The threads of a process that may fork: its own, and ThreadSanitizer's background thread,
// which that sanitizer stops around a fork.
#if defined(__SANITIZE_THREAD__)
constexpr long kOwnThreads = 2;
#else
constexpr long kOwnThreads = 1;
#endif

std::string EditKey(int i) {
    return std::string("e").append(std::to_string(i));
}

std::string EditPath(const std::string& root, int i) {
    return root + "/storage-edit/" + EditKey(i) + ".json";
}

bool WriteLine(int fd, const std::string& line) {
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// One line from fd, at most 60 s; empty on failure.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1 || ::read(fd, &c, 1) != 1)
            return std::string();
        if (c == '\n')
            return line;
        line += c;
    }
}

// An environment without debug log, stack traces or usage counters, so without threads.
class EditCrashQuietEnvironment : public IEnvironment {
public:
    std::shared_ptr<IDebugLog> DebugLog() override { return nullptr; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return nullptr; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return nullptr; }
    const std::wstring& GetWorkingPath() const override { return _path; }

private:
    std::wstring _path = L"/tmp";
};

// The child: a process that forks one applier for each "run" it is sent. It must stay
// single-threaded, so that forking is safe; each applier reads the storage back as at start,
// says "ready <pid>", then applies the edit folder as the worker's idle task does until nothing
// is left. The child answers "done <status>" when the applier has ended.
TEST(KeyStorageEditCrash, Child) {
    const char* root = std::getenv(kRootVariable);
    const char* fds = std::getenv(kFdsVariable);
    if (root == nullptr || fds == nullptr)
        GTEST_SKIP() << "runs as a child process only";
    int commands = -1;
    int answers = -1;
    ASSERT_EQ(std::sscanf(fds, "%d,%d", &commands, &answers), 2);
    // The test program's environment runs a thread; the appliers do with one without services.
    ::Environment::Finalize();
    ASSERT_TRUE(::Environment::InitWithEnvironment(std::make_unique<EditCrashQuietEnvironment>()));
    auto countTasks = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
    };
    for (int i = 0; i < 2000 && countTasks() != kOwnThreads; ++i)
        ::usleep(1000);
    const auto tasks = countTasks();
    if (tasks != kOwnThreads) {
        std::string names;
        for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
            names += " " + fs_test::ReadRaw(t.path().string() + "/comm");
        WriteLine(answers, "threads " + std::to_string(tasks) + names + "\n");
        FAIL() << "the child has " << tasks << " threads and cannot fork safely";
    }
    const std::string folder(root);
    while (ReadLine(commands) == "run") {
        const pid_t applier = ::fork();
        ASSERT_GE(applier, 0);
        if (applier == 0) {
            int code = 0;
            {
                FiledStorage s(folder);
                if (!s.filer->ClearAndReadKeyStorage(s.id))
                    ::_exit(4);
                WriteLine(answers, "ready " + std::to_string(::getpid()) + "\n");
                while (s.filer->_EditKeyStorage(s.id) == 0) {
                }
                code = s.filer->WaitSync() ? 0 : 5;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(applier, &status, 0);
        ASSERT_TRUE(WriteLine(answers, "done " + std::to_string(status) + "\n"));
    }
}

// The child process and the pipes to it.
class EditChild {
public:
    explicit EditChild(const std::string& root) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        int toChild[2];
        int fromChild[2];
        if (n <= 0 || ::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        // Everything the child needs is made before fork: between fork and exec only
        // async-signal-safe calls.
        const std::string exe(self, static_cast<size_t>(n));
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (!karbis_test::IsShardVariable(*e))
                env.emplace_back(*e);
        env.push_back(std::string(kRootVariable) + "=" + root);
        env.push_back(std::string(kFdsVariable) + "=" + std::to_string(toChild[0]) + "," + std::to_string(fromChild[1]));
        std::vector<std::string> args = {exe, "--gtest_filter=KeyStorageEditCrash.Child", "--gtest_color=no"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        _pid = ::fork();
        if (_pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            if (devNull >= 0)
                ::dup2(devNull, 1);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (devNull >= 0)
            ::close(devNull);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        _commands = toChild[1];
        _answers = fromChild[0];
    }
    ~EditChild() {
        if (_commands >= 0)
            ::close(_commands);  // the child's loop ends
        if (_pid > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (::waitpid(_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline)
                    ::kill(_pid, SIGKILL);
                ::usleep(1000);
            }
        }
        if (_answers >= 0)
            ::close(_answers);
    }
    EditChild(const EditChild&) = delete;
    EditChild& operator=(const EditChild&) = delete;

    // Starts an applier; its pid once it has read the storage and begins applying, -1 when it
    // does not get there (what the child said instead goes to `said`).
    pid_t Run(std::string& said) {
        if (_commands < 0 || !WriteLine(_commands, "run\n"))
            return -1;
        said = ReadLine(_answers);
        long pid = -1;
        return std::sscanf(said.c_str(), "ready %ld", &pid) == 1 ? static_cast<pid_t>(pid) : -1;
    }
    // The applier's wait status once it has ended, -1 when the child does not say.
    int Done() {
        const std::string line = ReadLine(_answers);
        int status = -1;
        return std::sscanf(line.c_str(), "done %d", &status) == 1 ? status : -1;
    }

private:
    pid_t _pid = -1;
    int _commands = -1;
    int _answers = -1;
};

// Every edit file holds the round's number for its key.
void DropEdits(const std::string& root, int round) {
    for (int i = 0; i < kEditFiles; ++i) {
        const std::string path = EditPath(root, i);
        fs_test::WriteRaw(path, ValueText(FiledStorage::W(EditKey(i)), round));
        ::chmod(path.c_str(), 0600);
    }
}

// A child is killed at a random moment while it applies the edit folder, over and over: each
// edit is then either applied and on disk, or its file is still there to be applied; never
// neither.
TEST(KeyStorageEditCrash, EachEditIsOnDiskOrStillInTheFolderAfterSigkill) {
    if (std::getenv(kRootVariable) != nullptr)
        GTEST_SKIP();
    fs_test::TempDir dir;
    const std::string root = dir.path();
    std::filesystem::create_directories(root + "/storage-edit");
    ::chmod((root + "/storage-edit").c_str(), 0700);
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    EditChild child(root);
    std::string said;
    // Round 0 runs to its end: how long applying takes, from the applier's word until the last
    // edit file is gone.
    DropEdits(root, 0);
    long long spanMicros = 0;
    {
        ASSERT_GT(child.Run(said), 0) << said;
        const auto begun = std::chrono::steady_clock::now();
        const auto limit = begun + std::chrono::seconds(60);
        auto anyLeft = [&] {
            for (int i = 0; i < kEditFiles; ++i)
                if (std::filesystem::exists(EditPath(root, i)))
                    return true;
            return false;
        };
        while (anyLeft() && std::chrono::steady_clock::now() < limit)
            ::usleep(200);
        spanMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count();
        const int status = child.Done();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_FALSE(anyLeft());
    }
    std::uniform_int_distribution<long long> delay(0, spanMicros);

    constexpr int kKills = 50;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int rounds = 0;
    int cutShort = 0;  // kills that left some edits in the folder
    for (int round = 1; round <= kKills && std::chrono::steady_clock::now() < deadline; ++round, ++rounds) {
        DropEdits(root, round);
        const pid_t applier = child.Run(said);
        ASSERT_GT(applier, 0) << "round " << round << ": " << said;
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(applier, SIGKILL);
        ASSERT_NE(child.Done(), -1) << "round " << round;
        std::map<std::wstring, int> numbers;
        {
            FiledStorage s(root);
            ASSERT_TRUE(s.filer->ClearAndReadKeyStorage(s.id)) << "round " << round;
            s.storage->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
                if (auto record = std::dynamic_pointer_cast<const RecordValue>(value))
                    numbers[key] = record->number;
                return true;
            });
        }
        int left = 0;
        for (int i = 0; i < kEditFiles; ++i) {
            const std::wstring key = FiledStorage::W(EditKey(i));
            const bool onDisk = numbers.count(key) != 0 && numbers[key] == round;
            const bool waiting = fs_test::ReadRaw(EditPath(root, i)) == ValueText(key, round);
            left += waiting ? 1 : 0;
            EXPECT_TRUE(onDisk || waiting) << "round " << round << ": edit " << EditKey(i) << " lost";
        }
        cutShort += left > 0 ? 1 : 0;
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
    std::printf("edit crash loop: %d kills, %d with edits left to apply, span %lld us\n", rounds, cutShort, spanMicros);
    EXPECT_GE(rounds, 20) << "the deadline ended the loop after " << rounds << " kills";
}

}  // namespace storage_edit_crash_test
