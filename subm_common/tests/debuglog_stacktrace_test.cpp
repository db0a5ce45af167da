// Fatal-signal stack traces: the handler writes the signal record and the numbered frames into
// the process log's file and ends the process by SIGABRT. The crashes happen in a child: this
// test program started again with a filter that runs only the crashing case.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "child_program.h"
#include "debuglog/DebugLog.h"
#include "debuglog/StackTraceLogger.h"
#include "debuglog_test_util.h"
#include "text/text_conv.h"

namespace debuglog_stacktrace_test {

using namespace dbglog_test;

namespace {

// Volatile forces a fresh read in each call of Recurse, so the compiler cannot treat the recursion
// as endless by design. Nothing here changes the value from 1.
volatile int g_keepRecursing = 1;
// Address 16 lies in the first page, which Linux normally leaves unmapped, so the write raises
// SIGSEGV. Volatile hides the constant from the optimizer, which therefore emits a plain store.
volatile uintptr_t g_badAddress = 16;

// Uses up the stack: each call holds at least the 512 bytes of pad, and the addition after the
// inner call keeps it from becoming a tail call that would reuse the frame.
[[gnu::noinline]] int Recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (g_keepRecursing == 0)
        return pad[0];
    return Recurse(depth + 1) + pad[0];
}

// Takes the backtrace under depth + 1 frames of its own. Reading keep after the inner call returns
// prevents a tail call; as depth is above 0 there, the added string is empty and the dump comes
// back unchanged.
[[gnu::noinline]] std::string DumpAtDepth(int depth) {
    volatile int keep = depth;
    if (depth > 0)
        return DumpAtDepth(depth - 1) + std::string(keep < 0 ? "x" : "");
    ProcessDumper_LINUX dumper;
    return dumper.Backtrace();
}

void SegmentationFault() {
    *reinterpret_cast<volatile int*>(g_badAddress) = 1;
}

void StackOverflow() {
    Recurse(0);
}

// Runs in the child: a process log in the folder, the handlers, then the crash.
void CrashWithLog(const std::string& folder, void (*crash)()) {
    // The settings must be on disk before the log is constructed; they put its files under this
    // folder, where ReadCrash looks for them.
    WriteFile(folder + "/crash.log_settings.json", "{\"LogFolderPath\":\"" + folder + "\"}");
    auto log = std::make_shared<CDebugLog>(L"crash", text::UTF8_UTF16(folder).c_str());
    log->LogRecord(L"before the crash");
    // Waits until the first record has reached the file, so that the log file exists and is in use
    // when the signal arrives.
    WaitFor([&] {
        const std::vector<std::string> files = ListFiles(folder + "/crash.logs");
        return !files.empty() && ReadFile(files[0]).find("before the crash") != std::string::npos;
    });
    // Stays in scope while crash() runs, so the handlers are still backed by a living object when
    // the signal comes.
    StackTraceLogger logger;
    logger.Init();
    crash();
}

constexpr const char* kFolderVariable = "KARBIS_DBGLOG_CRASH_FOLDER";
constexpr const char* kKindVariable = "KARBIS_DBGLOG_CRASH_KIND";

// Starts this program as a child that runs DebugLogFatalSignalChild.Crash with the folder and
// the kind of crash; returns its wait status.
int RunCrashChild(const std::string& folder, const std::string& kind) {
    // Inherited crash variables are dropped so that the two added below are the only ones of their
    // name. Shard variables go too, because sharding could assign the child's single test to
    // another shard and leave it unrun.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "KARBIS_DBGLOG_CRASH_", 20) != 0 && !karbis_test::IsShardVariable(*e))
            env.emplace_back(*e);
    env.push_back(std::string(kFolderVariable) + "=" + folder);
    env.push_back(std::string(kKindVariable) + "=" + kind);
    // Filled only once env is complete: growing env moves its strings, and pointers to short
    // strings, stored inside the string object, would dangle.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The link resolves to the running executable, whatever path or working directory the tests
    // were started with. Both strings are non-const because argv needs char*.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=DebugLogFatalSignalChild.Crash";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's own test output is discarded, so it does not mix with the parent's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // As a wait status, -1 reads as neither exited nor killed by a signal, so a failed start fails
    // the expectations of the callers.
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal delivered to the parent may interrupt the wait; only that error is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool KilledBySigabrt(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

// Both members stay empty when their record is not found, which the callers' checks then report as
// a failure.
struct CrashRecords {
    std::string signalLine;           // the whole line of the signal record
    std::vector<std::string> frames;  // the stack record split at "\n"
};

// The signal record and the stack record that follows it.
CrashRecords ReadCrash(const TempDir& dir) {
    CrashRecords out;
    const std::vector<std::string> files = ListFiles(dir / "crash.logs");
    if (files.empty())
        return out;
    const std::string text = ReadFile(files[0]);
    const size_t at = text.find("Have been received terminating SIGNAL:");
    // The match is in the record's body, so its 37-character prefix must fit in front of it.
    if (at == std::string::npos || at < 37)
        return out;
    const size_t end = text.find("\r\n", at);
    out.signalLine = text.substr(at - 37, end - (at - 37));
    const size_t stackStart = end + 2;
    // The stack text ends in "\n" and the record in "\r\n", so the three characters together mark
    // the end. Stopping before the first "\n" leaves no empty last frame.
    const size_t stackEnd = text.find("\n\r\n", stackStart);
    if (stackEnd == std::string::npos || stackEnd < stackStart + 37)
        return out;
    const std::string stack = text.substr(stackStart + 37, stackEnd - stackStart - 37);
    size_t pos = 0;
    while (pos <= stack.size()) {
        const size_t nl = stack.find('\n', pos);
        out.frames.push_back(stack.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    // A wrong prefix means the offsets did not hit a record, so the frames are dropped and the
    // callers' size checks fail.
    if (!HasShape<char>(std::string_view(text).substr(stackStart, 37), kUpperPrefixShape))
        out.frames.clear();
    return out;
}

// "N   " then the address right-aligned in 18 columns and a blank.
bool IsFrameLine(const std::string& line, int number) {
    // Padding keeps the address at column 4 for numbers up to 999: 1 gives "1   " and 127 gives
    // "127 ".
    std::string head = std::to_string(number);
    head.resize(3, ' ');
    head += ' ';
    if (line.rfind(head, 0) != 0 || line.size() < 4 + 18 + 1 || line[4 + 18] != ' ')
        return false;
    const std::string address = line.substr(4, 18);
    // Only blanks may come before "0x", which is what right alignment means here.
    const size_t x = address.find("0x");
    return x != std::string::npos && address.find_first_not_of(' ') == x;
}

void ExpectSignalRecord(const std::string& line, const char* name) {
    ASSERT_FALSE(line.empty()) << "no signal record";
    EXPECT_TRUE(HasShape<char>(std::string_view(line).substr(0, 37), kUpperPrefixShape)) << line;
    const std::string body = line.substr(37);
    EXPECT_EQ(body.rfind(std::string("Have been received terminating SIGNAL:") + name + ", PID:", 0), 0u)
        << body;
    // Each search starts at the previous match, so the fields must appear in this order.
    size_t at = 0;
    for (const char* field : {", SELF PID:", ", UID:", ", ERROR:", ", CODE:", ", on thread:"}) {
        const size_t next = body.find(field, at);
        EXPECT_NE(next, std::string::npos) << field << " in " << body;
        at = next;
    }
    // 12 is the length of ", on thread:". The id here is lower-case hexadecimal without leading
    // zeros, unlike the eight upper-case digits in the prefix.
    const std::string thread = body.substr(body.find(", on thread:") + 12);
    EXPECT_FALSE(thread.empty());
    EXPECT_EQ(thread.find_first_not_of("0123456789abcdef"), std::string::npos) << thread;
    EXPECT_NE(thread[0], '0');
}

}  // namespace

// The child side; skipped unless started by the tests below.
TEST(DebugLogFatalSignalChild, Crash) {
    const char* folder = std::getenv(kFolderVariable);
    const char* kind = std::getenv(kKindVariable);
    if (folder == nullptr || kind == nullptr)
        GTEST_SKIP() << "started by the DebugLogFatalSignal tests";
    const std::string k = kind;
    if (k == "segv")
        CrashWithLog(folder, &SegmentationFault);
    else if (k == "overflow")
        CrashWithLog(folder, &StackOverflow);
    else if (k == "abort")
        CrashWithLog(folder, [] { std::abort(); });
    else if (k == "ignored") {
        StackTraceLogger logger;
        logger.Init();
        for (int signal : {SIGPIPE, SIGHUP, SIGALRM, SIGINT, SIGTERM})
            ::raise(signal);
        // Reached only if none of the raised signals ended the process. 7 differs from the 0 of a
        // skipped or passed run and from the 99 below.
        std::_Exit(7);
    }
    // Reached when the crash function returned or the kind is unknown; the status is then a normal
    // exit, which KilledBySigabrt rejects.
    std::_Exit(99);
}

TEST(DebugLogFatalSignal, SegmentationFaultWritesSignalAndStackRecordsThenAborts) {
    TempDir dir;
    const int status = RunCrashChild(dir.Path(), "segv");
    EXPECT_TRUE(KilledBySigabrt(status)) << status;
    const CrashRecords crash = ReadCrash(dir);
    ExpectSignalRecord(crash.signalLine, "SIGSEGV");
    ASSERT_GE(crash.frames.size(), 3u);
    for (size_t i = 0; i < crash.frames.size(); ++i)
        EXPECT_TRUE(IsFrameLine(crash.frames[i], static_cast<int>(i + 1))) << crash.frames[i];
}

// With the normal stack used up, a handler can run only on a stack of its own, so finding the
// record at all shows that one was set up.
TEST(DebugLogFatalSignal, StackOverflowIsReportedFromTheAlternateStack) {
    TempDir dir;
    const int status = RunCrashChild(dir.Path(), "overflow");
    EXPECT_TRUE(KilledBySigabrt(status)) << status;
    const CrashRecords crash = ReadCrash(dir);
    ExpectSignalRecord(crash.signalLine, "SIGSEGV");
    // The stack is deeper than the frames kept: 127 lines, then the mark.
    ASSERT_EQ(crash.frames.size(), 128u);
    EXPECT_TRUE(IsFrameLine(crash.frames[0], 1)) << crash.frames[0];
    // Frame numbers start at 1 and indexes at 0: index 126 holds frame 127, the last one kept.
    EXPECT_TRUE(IsFrameLine(crash.frames[126], 127)) << crash.frames[126];
    EXPECT_EQ(crash.frames[127], "[truncated]");
}

TEST(DebugLogFatalSignal, AbortIsReportedAsSigabrt) {
    TempDir dir;
    EXPECT_TRUE(KilledBySigabrt(RunCrashChild(dir.Path(), "abort")));
    ExpectSignalRecord(ReadCrash(dir).signalLine, "SIGABRT");
}

TEST(DebugLogFatalSignal, IgnoredSignalsDoNotEndTheProcessAfterInit) {
    TempDir dir;
    const int status = RunCrashChild(dir.Path(), "ignored");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(StackTraceLogger, DumperNumbersFramesFromOne) {
    // Depth 3 puts four DumpAtDepth calls on the stack (3, 2, 1, 0), hence at least four lines
    // below.
    const std::string text = DumpAtDepth(3);
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', pos)) {
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // pos stands just past the last "\n", so it equals the size only if no unfinished text
    // follows.
    EXPECT_EQ(pos, text.size());  // every line ends in "\n"
    ASSERT_GE(lines.size(), 4u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(IsFrameLine(lines[i], static_cast<int>(i + 1))) << lines[i];
        EXPECT_NE(lines[i].find(" + "), std::string::npos) << lines[i];
    }
}

TEST(StackTraceLogger, DumperMarksAStackDeeperThanItKeeps) {
    const std::string text = DumpAtDepth(200);
    // "[truncated]" and its "\n" make 12 characters; a shorter text would make the subtraction
    // below wrap around.
    ASSERT_GE(text.size(), 12u);
    EXPECT_EQ(text.substr(text.size() - 12), "[truncated]\n");
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 128u);  // 127 frames and the mark
}

TEST(StackTraceLogger, BacktraceGoesToTheEnvironmentLogAsOneDirectRecord) {
    auto log = karbis_test::ProcessLog();
    // The process log may hold records of earlier tests, and the exact count below needs an empty
    // start.
    log->Clear();
    StackTraceLogger logger;
    logger.Backtrace();
    const std::vector<std::wstring> texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(L"1   ", 0), 0u);
    EXPECT_EQ(texts[0].back(), L'\n');
}

}  // namespace debuglog_stacktrace_test
