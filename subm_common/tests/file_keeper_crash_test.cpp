// A keeper copying large files is killed with SIGKILL at random moments, 50 times. After each
// kill its index still parses and every file under a local name is the whole of its source;
// the next start takes up what was left, and a last run completes every copy.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_keeper_test_util.h"
#include "fs_test_util.h"
#include "md5/md5.h"
#include "text/text_conv.h"

namespace file_keeper_crash_test {

using fs_test::W;

// The copier as a child whose output lines are read with a deadline.
class Copier {
public:
    Copier(const std::string& cache, const std::vector<std::string>& sources) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        std::vector<std::string> args = {KARBIS_FILEKEEPER_CRASH_COPIER, cache};
        args.insert(args.end(), sources.begin(), sources.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        _from = out[0];
    }
    ~Copier() {
        Kill();
        if (_from >= 0)
            ::close(_from);
    }
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // True once the child wrote the line, within 60 s.
    bool WaitFor(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (_buffer.find(line + "\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (_from < 0 || left.count() <= 0)
                return false;
            pollfd p{_from, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            char chunk[256];
            const ssize_t n = ::read(_from, chunk, sizeof(chunk));
            if (n <= 0)
                return false;
            _buffer.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }
    void Kill() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _from = -1;
    std::string _buffer;
};

// What a start after the kill would find: the index parses (once it was written), and every
// file under a local name, captured in the index or not, is its whole source. A captured item
// may lack its file only when the test took the file away (lost) and no copy came since.
void CheckAfterKill(const std::wstring& cache, const std::vector<std::string>& sources,
                    const std::vector<std::string>& sourceMd5, std::vector<bool>& lost, bool& indexSeen) {
    const std::wstring path = cache + L"/description_keeper.json";
    if (std::filesystem::exists(text::UTF16_UTF8(path)) || indexSeen) {
        const JSON::Value index = file_keeper_test_util::ReadDescription(cache);
        ASSERT_EQ(index.Type(), JSON::ObjectType_Object) << "the index does not parse";
        indexSeen = true;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::wstring local = cache + text::ToLower(W(sources[i]));
        const JSON::Value item = file_keeper_test_util::ItemOf(cache, W(sources[i]));
        const bool captured = item.Type() == JSON::ObjectType_Object && item.TryGet<bool>(L"Captured", false);
        if (std::filesystem::exists(text::UTF16_UTF8(local))) {
            EXPECT_EQ(cmn::CalculateMD5FileHash(local), sourceMd5[i]) << sources[i];
            lost[i] = false;
        } else {
            EXPECT_TRUE(!captured || lost[i]) << sources[i] << " captured without its file";
        }
    }
}

TEST(FileKeeperCrash, KilledCopierLeavesWholeFilesAndAReadableIndex) {
    fs_test::TempDir dir;
    const std::string cache = dir / "cache";
    std::vector<std::string> sources;
    std::vector<std::string> sourceMd5;
    std::mt19937 random(20261219);
    // Four sources of 4 MiB each: 16 MiB of copies at most in flight.
    for (int i = 0; i < 4; ++i) {
        std::string bytes(4u << 20, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        sources.push_back(dir / ("Src/f" + std::to_string(i) + ".bin"));
        std::filesystem::create_directories(dir / "Src");
        fs_test::WriteRaw(sources.back(), bytes);
        sourceMd5.push_back(cmn::CalculateMD5FileHash(W(sources.back())));
    }
    bool indexSeen = false;
    std::vector<bool> lost(sources.size(), false);
    std::uniform_int_distribution<int> killAfterMs(0, 120);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        {
            Copier copier(cache, sources);
            ASSERT_TRUE(copier.WaitFor("ready"));
            // The kill moment is what this test varies.
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
            copier.Kill();
        }
        CheckAfterKill(W(cache), sources, sourceMd5, lost, indexSeen);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
        // Copies lost while the service was down: the next start fetches them again.
        for (size_t i = 0; i < sources.size(); ++i)
            if (random() % 2 == 0)
                lost[i] = std::filesystem::remove(text::UTF16_UTF8(W(cache) + text::ToLower(W(sources[i])))) || lost[i];
    }
    Copier last(cache, sources);
    ASSERT_TRUE(last.WaitFor("captured"));
    last.Kill();
    CheckAfterKill(W(cache), sources, sourceMd5, lost, indexSeen);
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(cmn::CalculateMD5FileHash(W(cache) + text::ToLower(W(sources[i]))), sourceMd5[i]);
}

}  // namespace file_keeper_crash_test
