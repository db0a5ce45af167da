/*
 * Exercises the system helpers: wide multiply-divide arithmetic, a growable byte buffer,
 * error-code predicates, child processes, network interface listing and detached work items. The
 * arithmetic is compared with a data file, while the process tests run real programs and judge
 * them by return value and captured output. Tests that change signal handling put it back, because
 * that state belongs to the whole test process or thread. Work finished on another thread is
 * awaited by polling with a deadline, so a lost item fails the test instead of hanging it.
 */
#include "os/system_helpers.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/MemoryBuffer.h"

namespace system_helpers_test {

namespace {

// Polls about once a millisecond until the predicate holds. The predicate is tested before the
// clock, so a condition that is already true succeeds even with a zero limit; the steady clock
// keeps the deadline unaffected by changes to the system time.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Gives a test its own directory and removes it with its contents at scope exit, which also
// happens when a fatal assertion returns early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/karbis_syshelp_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

// Reference results from Python's unbounded integers (tests/data/make_muldiv_cases.py).
TEST(MulDiv, MatchesExactReferenceResults) {
    // Each line holds a function name, three operands and the expected result, separated by
    // blanks.
    std::ifstream in(std::string(KARBIS_TEST_DATA_DIR) + "/muldiv_cases.txt");
    ASSERT_TRUE(in.is_open());
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string fn;
        ls >> fn;
        // These operands are read as unsigned because values above INT64_MAX would fail extraction
        // into int64_t. The type of a also makes this the unsigned call of MulDiv6432; the branch
        // below passes a signed one.
        if (fn == "MulDiv6432U") {
            uint64_t a, b, c, r;
            ls >> a >> b >> c >> r;
            EXPECT_EQ(MulDiv6432(a, uint32_t(b), uint32_t(c)), r) << line;
        } else {
            int64_t a, b, c, r;
            ls >> a >> b >> c >> r;
            if (fn == "MulDiv64") {
                EXPECT_EQ(MulDiv64(a, b, c), r) << line;
            } else if (fn == "MulShr64") {
                EXPECT_EQ(MulShr64(a, b, uint8_t(c)), r) << line;
            } else if (fn == "MulDiv6432S") {
                EXPECT_EQ(MulDiv6432(a, uint32_t(b), uint32_t(c)), r) << line;
            } else {
                ADD_FAILURE() << "unknown case " << line;
            }
        }
        // A line with missing or out-of-range numbers stops the test here, so it is never counted
        // as checked.
        ASSERT_FALSE(ls.fail()) << line;
        ++checked;
    }
    // Guards against an empty or truncated data file, with which the loop would pass without
    // testing much.
    EXPECT_GT(checked, 1000);
}

TEST(MemoryBuffer, GrowsToExactlyWhatIsNeededKeepingData) {
    MemoryBuffer buf;
    EXPECT_EQ(buf.EnsureFreeSpace(0), nullptr);  // no block yet
    uint8_t* p = buf.EnsureFreeSpace(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, buf.GetData());
    EXPECT_EQ(buf.GetCapacity(), 10u);
    std::memcpy(p, "abcd", 4);
    EXPECT_EQ(buf.SetDataSize(4), 4u);

    // Free space is counted after the data: 4 bytes used plus 10 requested gives a capacity of
    // exactly 14, and the returned pointer is where the next byte goes.
    uint8_t* q = buf.EnsureFreeSpace(10);
    EXPECT_EQ(buf.GetCapacity(), 14u);
    EXPECT_EQ(q, buf.GetData() + 4);
    EXPECT_EQ(std::memcmp(buf.GetData(), "abcd", 4), 0);
    EXPECT_EQ(buf.EnsureFreeSpace(10), q);  // room is there: nothing changes
    EXPECT_EQ(buf.GetCapacity(), 14u);

    // A data size above the capacity grows the block to that size and keeps the old bytes, while a
    // smaller one only lowers the size and leaves the capacity at 20.
    EXPECT_EQ(buf.SetDataSize(20), 20u);
    EXPECT_EQ(buf.GetCapacity(), 20u);
    EXPECT_EQ(std::memcmp(buf.GetData(), "abcd", 4), 0);
    EXPECT_EQ(buf.SetDataSize(2), 2u);
    EXPECT_EQ(buf.GetCapacity(), 20u);

    EXPECT_EQ(buf.Allocate(8), buf.GetData());  // fits: same block, data size 0
    EXPECT_EQ(buf.GetDataSize(), 0u);
    EXPECT_NE(buf.Allocate(100), nullptr);
    EXPECT_EQ(buf.GetCapacity(), 100u);

    buf.Free();
    EXPECT_EQ(buf.GetData(), nullptr);
    EXPECT_EQ(buf.GetCapacity(), 0u);
    EXPECT_EQ(buf.GetDataSize(), 0u);
}

TEST(MemoryBuffer, AttachedCallerBlockIsNeverFreedAndIsLeftOnGrowth) {
    uint8_t callerBlock[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        MemoryBuffer buf;
        // The arguments are block, capacity, data size and ownership. With 3 bytes in use, the
        // request for 10 more exceeds the capacity of 8, so the data moves to an owned block of 3
        // + 10 = 13 bytes.
        buf.Attach(callerBlock, sizeof(callerBlock), 3, false);
        EXPECT_EQ(buf.GetData(), callerBlock);
        EXPECT_FALSE(buf.IsOwner());
        uint8_t* p = buf.EnsureFreeSpace(10);  // copies into an owned block
        ASSERT_NE(p, nullptr);
        EXPECT_NE(buf.GetData(), callerBlock);
        EXPECT_TRUE(buf.IsOwner());
        EXPECT_EQ(buf.GetCapacity(), 13u);
        EXPECT_EQ(buf.GetData()[2], 3);

        buf.Attach(callerBlock, sizeof(callerBlock), 8, false);  // frees the owned block
        buf.Free();
    }  // ASan reports a free of the stack block if it happened
    EXPECT_EQ(callerBlock[7], 8);

    MemoryBuffer owner;
    void* heap = std::malloc(16);
    owner.Attach(heap, 16, 0, true);  // freed by the buffer (leak check otherwise)
}

TEST(MemoryBuffer, CopyFromTakesOthersDataAndSize) {
    MemoryBuffer a, b;
    std::memcpy(a.EnsureFreeSpace(5), "hello", 5);
    a.SetDataSize(5);
    EXPECT_TRUE(b.CopyFrom(a));
    EXPECT_EQ(b.GetDataSize(), 5u);
    EXPECT_EQ(b.GetCapacity(), 5u);
    EXPECT_EQ(std::memcmp(b.GetData(), "hello", 5), 0);

    MemoryBuffer empty;
    // Copying an empty buffer succeeds and drops the data size to 0, but the 5-byte block stays
    // for reuse.
    EXPECT_TRUE(b.CopyFrom(empty));
    EXPECT_EQ(b.GetDataSize(), 0u);
    EXPECT_EQ(b.GetCapacity(), 5u);
}

TEST(SysErrCodes, Predicates) {
    EXPECT_TRUE(os::isSuccess(0));
    EXPECT_FALSE(os::isSuccess(1));
    EXPECT_TRUE(os::isPathOrFileNotFound(20));
    EXPECT_FALSE(os::isPathOrFileNotFound(2));
    EXPECT_TRUE(os::isAccessDenied(13));
    EXPECT_TRUE(os::isNoMoreFiles(0));
    EXPECT_FALSE(os::isRecoverableScanDir(0));
    // The invalid marker is the positive value 2147483648, one above the largest 32-bit int, so it
    // cannot equal an errno value held in an int.
    EXPECT_EQ(os::getInvalidSysErrCode(), 0x80000000LL);
    EXPECT_TRUE(os::isInvalid(0x80000000LL));
    errno = 13;
    EXPECT_EQ(os::GetLastSysErrCode(), 13);
    EXPECT_EQ(os::SetTimerServicesResolution(1), 0u);
    EXPECT_EQ(SleepMicrosec(1500), 0);
}

TEST(ExecShellCommand, ReturnsOutputAndExitResult) {
    std::string out = "stale";
    // A non-zero exit is reported as -1, not as the exit code 3, and the output written before it
    // is still delivered in place of the old string content.
    EXPECT_EQ(os::ExecShellCommand("printf 'one\\ntwo\\n'; exit 3", out), -1);
    EXPECT_EQ(out, "one\ntwo\n");
    EXPECT_EQ(os::ExecShellCommand("true", out), 0);
    EXPECT_EQ(out, "");
    // Output longer than one read chunk arrives whole.
    EXPECT_EQ(os::ExecShellCommand("head -c 5000 /dev/zero | tr '\\0' x", out), 0);
    EXPECT_EQ(out, std::string(5000, 'x'));
}

TEST(ExecProgram, PassesArgumentsWithoutShell) {
    TempDir dir;
    const std::string marker = (dir.path / "marker").string();
    // A shell would split this string at the blanks and run touch through the semicolon or either
    // substitution, creating the marker. Passed as a single argument, it must come back from
    // printf unchanged, as must the unexpanded "*".
    const std::string hostile = "a b; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
    std::string out;
    EXPECT_EQ(os::ExecProgram("printf", {"%s|%s\n", hostile, "*"}, out), 0);
    EXPECT_EQ(out, hostile + "|*\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecProgram, ReportsExitStatusStartFailureAndEmptyInput) {
    std::string out = "stale";
    EXPECT_EQ(os::ExecProgram("sh", {"-c", "echo partial; exit 3"}, out), -1);
    EXPECT_EQ(out, "partial\n");
    EXPECT_EQ(os::ExecProgram("cat", {}, out), 0);  // stdin is /dev/null: ends at once
    EXPECT_EQ(out, "");
    // Failure to start gives the errno value, which callers can tell from the -1 of a program that
    // ran and failed. It holds for a path and for a name that has to be searched for.
    EXPECT_EQ(os::ExecProgram("/nonexistent/program", {}, out), ENOENT);
    EXPECT_EQ(os::ExecProgram("no-such-program-karbis", {}, out), ENOENT);
}

// The crash handler ignores SIGTERM and worker threads block it; a child must still be
// stoppable by it. Each case ignores or blocks SIGTERM here, then has the child send SIGTERM
// to itself: it must die before printing.
TEST(ExecProgram, ChildStartsWithDefaultSignalsAndEmptyMask) {
    struct Case {
        const char* name;
        bool ignore;
        bool block;
    };
    const Case cases[] = {{"ignored", true, false}, {"blocked", false, true}, {"both", true, true}};
    for (const Case& c : cases) {
        // Filled in only when the case ignores SIGTERM, which is why the restore at the end of the
        // loop has the same condition.
        struct sigaction previous {};
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (c.ignore) {
            ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
        }
        sigset_t term, oldMask;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // The case that only ignores the signal unblocks it explicitly, so a mask inherited from
        // the test runner cannot blur which of the two settings is being tested.
        ASSERT_EQ(pthread_sigmask(c.block ? SIG_BLOCK : SIG_UNBLOCK, &term, &oldMask), 0);

        std::string out;
        // The shell signals itself through $$. Death by signal also gives -1, so the empty output
        // is what shows that it died before reaching echo.
        EXPECT_EQ(os::ExecProgram("/bin/sh", {"-c", "kill -TERM $$; echo survived"}, out), -1) << c.name;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_EQ(os::ExecShellCommand("kill -TERM $$; echo survived", out), -1) << c.name;
        EXPECT_EQ(out, "") << c.name;

        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        if (c.ignore)
            ::sigaction(SIGTERM, &previous, nullptr);
    }
}

TEST(ExecProgram, OutputAndRunTimeAreBounded) {
    os::ExecLimits small;
    // Hitting the bound returns EMSGSIZE yet keeps the first 65536 bytes, so the output is cut at
    // the limit and not discarded.
    small.MaxOutputBytes = 65536;
    std::string out;
    // `yes` would never stop by itself: the bound must end it.
    EXPECT_EQ(os::ExecProgram("yes", {}, out, small), EMSGSIZE);
    EXPECT_EQ(out.size(), 65536u);
    EXPECT_EQ(out.substr(0, 4), "y\ny\n");
    EXPECT_EQ(os::ExecShellCommand("head -c 100000 /dev/zero", out, small), EMSGSIZE);
    EXPECT_EQ(out.size(), 65536u);

    os::ExecLimits quick;
    quick.TimeoutMs = 200;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os::ExecProgram("sleep", {"30"}, out, quick), ETIMEDOUT);
    // The shell's own child is in its process group and goes with it; otherwise it would hold
    // the pipe open.
    EXPECT_EQ(os::ExecShellCommand("sleep 30; echo late", out, quick), ETIMEDOUT);
    EXPECT_EQ(out, "");
    // Two limits of 200 ms should take well under a second; the 10-second ceiling tolerates a slow
    // machine but still catches a wait for either 30-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Within its bounds a child runs as before.
    EXPECT_EQ(os::ExecShellCommand("echo in time", out, quick), 0);
    EXPECT_EQ(out, "in time\n");
}

TEST(NetworkInterfaces, LoopbackIsListedAndVectorIsAppended) {
    // The entry placed here beforehand must still be first afterwards, which shows that results
    // are added behind existing ones.
    std::vector<os::IfAddr> list{{"keep", "1.2.3.4", "255.255.255.255"}};
    ASSERT_TRUE(os::EnumareteNetworkInterfaces(list));
    EXPECT_EQ(list.front().name, "keep");
    bool lo = false;
    for (const auto& a : list) {
        if (a.name == "lo") {
            lo = true;
            EXPECT_EQ(a.address, "127.0.0.1");
            EXPECT_EQ(a.netmask, "255.0.0.0");
        }
    }
    if (!lo) {
        GTEST_SKIP() << "no IPv4 loopback interface in this environment";
    }
}

namespace {
// Starts at -1, which is no scheduling policy, so a value that was never stored cannot pass for
// SCHED_OTHER.
std::atomic<int> g_workPolicy{-1};
void* WorkItem(void* arg) {
    // The policy is stored before the flag, so a waiter that sees the flag set also sees the
    // policy. Setting the flag must stay the last use of arg, which points to a local variable of
    // the waiting test.
    g_workPolicy.store(sched_getscheduler(0));
    static_cast<std::atomic<bool>*>(arg)->store(true);
    return nullptr;
}
}  // namespace

TEST(CThreadPool, RunsDetachedWorkItemWithOrdinaryScheduling) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(os::CThreadPool::_DoQueueUserWorkItem(&WorkItem, &done));
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_EQ(g_workPolicy.load(), SCHED_OTHER);
}

}  // namespace system_helpers_test
