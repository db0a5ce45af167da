/*
 * Checks reading and writing of whole files: modes, text conversion, error details, and that
 * replacing a file never leaves it half written. The replacement tests start this same program
 * again as a child with one FsWholeFileChild test selected and the folder passed in an environment
 * variable. The parent prepares the target, lets the child write it, sometimes under strace, then
 * inspects the target, any left-over names and the system call trace. Run without that variable,
 * the child tests skip themselves.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "child_program.h"
#include "fs/binary_files.h"
#include "fs/textfiles.h"
#include "fs_test_util.h"
#include "os/MemoryBuffer.h"

using fs_test::TempDir;
using fs_test::W;

namespace {

// Names in the folder other than the ones given (left-over temporary files).
std::vector<std::string> Others(const std::string& folder, std::set<std::string> known) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (!known.count(e.path().filename().string()))
            out.push_back(e.path().filename().string());
    return out;
}

// Besides type, code and message, this checks that the full error text names the method that
// failed, so callers pass the inner function that reports the error and not the wrapper they
// called.
void ExpectError(const ErrInfo& err, uint32_t code, const std::wstring& text, const char* method) {
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorType(), 1u);
    EXPECT_EQ(err.GetErrorCode(), code);
    EXPECT_EQ(err.GetErrorStr(), text);
    EXPECT_NE(err.GetErrorText().find(std::wstring(L"Method=") + W(method)), std::wstring::npos);
    err.Silent();
}

// Runs one child-mode test of this program with the folder in KARBIS_FS_CHILD_DIR, optionally
// under a command prefix; returns the wait status.
int RunChild(const std::string& test, const std::string& folder, const std::string& prefix = "",
             std::string* output = nullptr) {
    // The variables are set ahead of the prefix, so strace inherits them and passes them on to the
    // test program. Leak detection is turned off because LeakSanitizer cannot work in a traced
    // process. Error output is merged into standard output so that a failing child's messages
    // reach the parent.
    int status = 0;
    std::string out = fs_test::Run(karbis_test::UnsetShardCommand() + "KARBIS_FS_CHILD_DIR='" + folder +
                                       "' ASAN_OPTIONS=detect_leaks=0 " + prefix + " '" + fs_test::SelfExe() +
                                       "' --gtest_filter='FsWholeFileChild." + test + "' 2>&1",
                                   &status);
    if (output != nullptr)
        *output = out;
    return status;
}

// One successful "openat(AT_FDCWD, "<path>", <flags...>) = <fd>" call of an strace output:
// where it starts, its path, what stands between the path and the closing parenthesis, and the
// descriptor it returned. (Read by hand: <regex> was 40% of this file's generated code.)
struct WholeFileTracedOpen {
    size_t at = std::string::npos;
    std::string path;
    std::string flags;
    // Kept as text because it is pasted into searches such as "fsync(5)".
    std::string fd;
};

// The first such call in `trace` that `accept` takes; `at` is npos when there is none.
template <class Accept>
WholeFileTracedOpen WholeFileFindOpen(const std::string& trace, Accept accept) {
    const std::string head = "openat(AT_FDCWD, \"";
    // Continuing from at + 1 means that a malformed, failed or rejected call does not end the
    // search.
    for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
        const size_t pathAt = at + head.size();
        const size_t pathEnd = trace.find('"', pathAt);
        // The npos test has to come first, since compare throws when its start lies beyond the end
        // of the string.
        if (pathEnd == std::string::npos || trace.compare(pathEnd, 3, "\", ") != 0)
            continue;
        const size_t close = trace.find(')', pathEnd + 3);
        if (close == std::string::npos || trace.compare(close, 4, ") = ") != 0)
            continue;
        size_t end = close + 4;
        while (end < trace.size() && trace[end] >= '0' && trace[end] <= '9')
            ++end;
        // No digit follows ") = " when the call failed, as in "= -1 ENOENT", so failed opens are
        // passed over here.
        if (end == close + 4)
            continue;
        // For openat(AT_FDCWD, "/t/a", O_RDONLY) = 3 this gives the path /t/a, the flags O_RDONLY
        // and the descriptor 3.
        WholeFileTracedOpen open{at, trace.substr(pathAt, pathEnd - pathAt),
                                 trace.substr(pathEnd + 3, close - pathEnd - 3),
                                 trace.substr(close + 4, end - close - 4)};
        if (accept(open))
            return open;
    }
    return {};
}

// ".target.tmp-<digits>-<digits>", the replacing write's temporary name.
bool WholeFileIsTempName(const std::string& name) {
    const std::string head = ".target.tmp-";
    if (name.compare(0, head.size(), head) != 0)
        return false;
    const std::string rest = name.substr(head.size());
    const size_t dash = rest.find('-');
    auto digits = [](const std::string& part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    // For ".target.tmp-12-3" the rest is "12-3" and both halves are digits. "12-" fails on its
    // empty half and "1-2-3" on the dash inside its second half.
    return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// strace needs the tool and the right to trace a child.
bool StraceWorks() {
    if (!fs_test::HaveTool("strace"))
        return false;
    int status = 0;
    // An installed strace may still be denied tracing, for instance in a container, so a trivial
    // command is really traced.
    fs_test::Run("strace -qq -o /dev/null true >/dev/null 2>&1", &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Null in an ordinary run, which is how the child tests know to skip.
const char* ChildDir() {
    return std::getenv("KARBIS_FS_CHILD_DIR");
}

std::string OldContent() {
    // 4118 bytes with a distinct ending, so a truncated or partly overwritten file cannot compare
    // equal.
    return std::string(4096, 'o') + "end of the old content";
}
std::string NewContent() {
    return std::string(100000, 'n');
}

}  // namespace

TEST(FsWholeFile, WriteModes) {
    TempDir dir;
    const std::wstring path = W(dir / "f");

    // The fourth argument chooses between replacing the content (true) and appending to it
    // (false); in both cases a missing file is created. The fifth is varied too, with no
    // difference in the content seen here.
    ASSERT_TRUE(fs::WriteToFile(path.c_str(), "", 0, true, true).IsOk());  // creates empty
    EXPECT_TRUE(std::filesystem::exists(dir / "f"));
    EXPECT_EQ(fs_test::ReadRaw(dir / "f"), "");

    ASSERT_TRUE(fs::WriteToFile(W(dir / "g").c_str(), "ab", 2, false, false).IsOk());  // creates
    ASSERT_TRUE(fs::WriteToFile(W(dir / "g").c_str(), "cd", 2, false, true).IsOk());   // appends
    EXPECT_EQ(fs_test::ReadRaw(dir / "g"), "abcd");

    fs_test::WriteRaw(dir / "f", "something long");
    ASSERT_TRUE(fs::WriteWholeFile(path.c_str(), "xy", 2).IsOk());
    // The new content is shorter than the old, so an overwrite without truncation would leave a
    // tail behind.
    EXPECT_EQ(fs_test::ReadRaw(dir / "f"), "xy");
    ASSERT_TRUE(fs::WriteToFile(path.c_str(), "", 0, true, false).IsOk());  // empties it
    EXPECT_EQ(fs_test::ReadRaw(dir / "f"), "");
    EXPECT_TRUE(Others(dir.path(), {"f", "g"}).empty());
}

TEST(FsWholeFile, StringForms) {
    TempDir dir;
    const std::string p = dir / "s";
    const std::wstring wp = W(p);
    struct Case {
        // Held as a callable so that a write happens inside the loop, just before its result is
        // read; all cases share one file.
        std::function<ErrInfo()> write;
        std::string expected;
    };
    // The length is given because construction from a bare literal would stop at the embedded NUL.
    const std::wstring withNul(L"ab\0cd", 5);
    const std::string bytesWithNul("ab\0cd", 5);
    // Wide text is written as UTF-8 and ends at the first NUL, so L"ab\0cd" leaves "ab". Narrow
    // strings are written byte for byte, and all five bytes arrive.
    const Case cases[] = {
        {[&] { return fs::WriteStringToFile(wp.c_str(), "narrow"); }, "narrow"},
        {[&] { return fs::WriteStringToFile(wp.c_str(), L"шир"); }, "\xd1\x88\xd0\xb8\xd1\x80"},
        {[&] { return fs::WriteStringToFile(wp.c_str(), withNul); }, "ab"},
        {[&] { return fs::WriteStringToFile(wp.c_str(), bytesWithNul); }, bytesWithNul},
        {[&] { return fs::WriteStringToFile(p.c_str(), "n2"); }, "n2"},
        {[&] { return fs::WriteStringToFile(p.c_str(), L"w\U0001F600"); }, "w\xf0\x9f\x98\x80"},
        {[&] { return fs::WriteStringToFile(p.c_str(), withNul); }, "ab"},
        {[&] { return fs::WriteStringToFile(p.c_str(), bytesWithNul); }, bytesWithNul},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.write().IsOk());
        EXPECT_EQ(fs_test::ReadRaw(p), c.expected);
    }
    EXPECT_TRUE(Others(dir.path(), {"s"}).empty());
}

TEST(FsWholeFile, Reading) {
    TempDir dir;
    // The literal is split because "A" is a hex digit and would otherwise be read as part of the
    // \xBF escape.
    fs_test::WriteRaw(dir / "bom",
                      "\xEF\xBB\xBF"
                      "A");
    fs_test::WriteRaw(dir / "empty", "");
    std::string big(300000, '\0');
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, including NUL
    // and line ends, so any text translation or early stop would show.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    fs_test::WriteRaw(dir / "big", big);

    // The stale start value shows that a read replaces the previous content and does not append to
    // it.
    std::wstring text = L"stale";
    ASSERT_TRUE(fs::ReadStringFromFile(W(dir / "bom").c_str(), text).IsOk());
    // The byte order mark is not stripped; it arrives as the first character.
    EXPECT_EQ(text, std::wstring(L"\uFEFF") + L"A");
    ASSERT_TRUE(fs::ReadStringFromFile((dir / "empty").c_str(), text).IsOk());
    EXPECT_EQ(text, L"");

    std::string bytes = "stale";
    ASSERT_TRUE(fs::ReadWholeFile((dir / "big").c_str(), bytes).IsOk());
    EXPECT_EQ(bytes, big);
    ASSERT_TRUE(fs::ReadStringFromFile(W(dir / "empty").c_str(), bytes).IsOk());
    EXPECT_EQ(bytes, "");

    MemoryBuffer buf;
    ASSERT_TRUE(fs::ReadWholeFile(W(dir / "big").c_str(), buf).IsOk());
    ASSERT_EQ(buf.GetDataSize(), big.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.GetData()), buf.GetDataSize()), big);
    // The buffer still holds the big file, so reading an empty one must also bring its reported
    // size down to zero.
    ASSERT_TRUE(fs::ReadWholeFile(W(dir / "empty").c_str(), buf).IsOk());
    EXPECT_EQ(buf.GetDataSize(), 0u);
}

TEST(FsWholeFile, ErrorsAndTheirTexts) {
    TempDir dir;
    const std::wstring missing = W(dir / "no/such/file");

    ExpectError(fs::WriteWholeFile(missing.c_str(), "x", 1), ENOENT, L"open error: file \"" + missing + L"\"",
                "WriteToFile");
    ExpectError(fs::WriteToFile(missing.c_str(), "x", 1, false, false), ENOENT,
                L"open error: file \"" + missing + L"\"", "WriteToFile");
    // A folder cannot be opened for writing, so this fails in the open step; reading a folder, at
    // the end of this test, opens it and fails in the read step.
    ExpectError(fs::WriteStringToFile(W(dir.path()).c_str(), "x"), EISDIR,
                L"open error: file \"" + W(dir.path()) + L"\"", "WriteToFile");
    // 0x100000000 is one more than 32 bits can hold. The source is a one-character literal, so the
    // size has to be refused before any data is touched, and the next check shows that no file is
    // made either.
    ExpectError(fs::WriteToFile(W(dir / "big").c_str(), "x", 0x100000000ull, true, true), EFBIG,
                L"write error: file \"" + W(dir / "big") + L"\"", "WriteToFile");
    EXPECT_FALSE(std::filesystem::exists(dir / "big"));

    std::string bytes = "stale";
    ExpectError(fs::ReadWholeFile(missing.c_str(), bytes), ENOENT, L"open error: file \"" + missing + L"\"",
                "ReadWholeFile");
    // A failed read leaves the output empty and not with its earlier content, so a caller that
    // ignores the error sees no old data.
    EXPECT_EQ(bytes, "");
    std::wstring text = L"stale";
    ExpectError(fs::ReadStringFromFile(missing.c_str(), text), ENOENT,
                L"open error: file \"" + missing + L"\"", "ReadWholeFile");
    EXPECT_EQ(text, L"");
    MemoryBuffer buf;
    // /dev/null opens without trouble but is no regular file, so the failure belongs to the size
    // step.
    ExpectError(fs::ReadWholeFile(L"/dev/null", buf), EINVAL, L"getsize error: file \"/dev/null\"",
                "ReadWholeFile");
    ExpectError(fs::ReadWholeFile(W(dir.path()).c_str(), bytes), EISDIR,
                L"read error: file \"" + W(dir.path()) + L"\"", "ReadWholeFile");
}

TEST(FsWholeFile, ReplacingKeepsPermissionsLinksAndNoTemporaries) {
    TempDir dir;
    fs_test::WriteRaw(dir / "conf", "old");
    ::chmod((dir / "conf").c_str(), 0640);
    // The link target is relative and resolves against the folder of the link.
    std::filesystem::create_symlink("conf", dir / "link");

    ASSERT_TRUE(fs::WriteStringToFile((dir / "link").c_str(), std::string("via link")).IsOk());
    // Renaming a temporary file over the link's own name would have turned the link into a plain
    // file and left conf unchanged, so the write must resolve the link first.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(fs_test::ReadRaw(dir / "conf"), "via link");
    EXPECT_EQ(fs_test::ModeOf(dir / "conf"), 0640u);

    ::chmod((dir / "conf").c_str(), 0604);  // bits the creation mask would have removed
    ASSERT_TRUE(fs::WriteStringToFile((dir / "conf").c_str(), std::string("direct")).IsOk());
    EXPECT_EQ(fs_test::ModeOf(dir / "conf"), 0604u);
    EXPECT_EQ(fs_test::ReadRaw(dir / "conf"), "direct");

    // A new file gets the ordinary creation permissions.
    ASSERT_TRUE(fs::WriteStringToFile((dir / "new").c_str(), std::string("n")).IsOk());
    // With a mask of 022 this is 0644, with 077 it is 0600.
    EXPECT_EQ(fs_test::ModeOf(dir / "new"), 0644u & ~fs_test::CurrentUmask());

    // Relative path: the temporary file goes beside it in the working folder.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ErrInfo rel = fs::WriteStringToFile("rel", std::string("r"));
    // The working folder belongs to the whole process, so it is restored before the result is
    // asserted; a failing ASSERT returns at once and would leave later tests in a folder that is
    // about to be deleted.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(rel.IsOk());
    EXPECT_EQ(fs_test::ReadRaw(dir / "rel"), "r");

    EXPECT_TRUE(Others(dir.path(), {"conf", "link", "new", "rel"}).empty());
}

TEST(FsWholeFile, ReplacingWriteSyncsAndRenames) {
    if (!StraceWorks())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    TempDir dir;
    fs_test::WriteRaw(dir / "target", OldContent());
    std::string trace;
    // The trace is limited to the calls whose order matters and goes to its own file, apart from
    // the child's output.
    int status = RunChild("ReplaceTarget", dir.path(),
                          "strace -f -qq -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 -o '" +
                              (dir / "trace.txt") + "'");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fs_test::ReadRaw(dir / "target"), NewContent());
    trace = fs_test::ReadRaw(dir / "trace.txt");

    // The temporary file is made exclusively beside the target, synced, renamed over it, and
    // the folder is synced after the rename.
    const std::string folder = dir.path() + "/";
    const WholeFileTracedOpen openTemp = WholeFileFindOpen(trace, [&](const WholeFileTracedOpen& open) {
        // The prefix test guards the substr after it, which would throw for a path shorter than
        // the folder name.
        return open.path.compare(0, folder.size(), folder) == 0 &&
               WholeFileIsTempName(open.path.substr(folder.size())) &&
               open.flags.find("O_CREAT|O_EXCL") != std::string::npos;
    });
    ASSERT_NE(openTemp.at, std::string::npos) << trace;
    const std::string tempName = openTemp.path.substr(folder.size());
    const std::string tempFd = openTemp.fd;
    const size_t openAt = openTemp.at;
    // Descriptor numbers are reused, so the search starts at the open that returned this one; an
    // earlier fsync of the same number says nothing about the temporary file.
    const size_t syncAt = trace.find("fsync(" + tempFd + ")", openAt);
    // The name followed by a quote and a comma also occurs in the openat line. Starting after the
    // sync skips that one and lands on the first argument of the rename, which also proves the
    // order of sync before rename.
    const size_t renameAt = trace.find(tempName + "\", ", syncAt == std::string::npos ? 0 : syncAt);
    ASSERT_NE(syncAt, std::string::npos) << trace;
    ASSERT_NE(renameAt, std::string::npos) << trace;
    EXPECT_NE(trace.rfind("rename", renameAt), std::string::npos);
    // Cutting the trace here means that a folder opened or synced before the rename cannot satisfy
    // the checks below.
    std::string afterRename = trace.substr(renameAt);
    const WholeFileTracedOpen openDir = WholeFileFindOpen(afterRename, [&](const WholeFileTracedOpen& open) {
        return open.path == folder && open.flags.compare(0, 8, "O_RDONLY") == 0;
    });
    ASSERT_NE(openDir.at, std::string::npos) << trace;
    EXPECT_NE(afterRename.find("fsync(" + openDir.fd + ")"), std::string::npos) << trace;
}

TEST(FsWholeFile, KilledBeforeRenameLeavesOldFileWhole) {
    if (!StraceWorks())
        GTEST_SKIP() << "strace is not installed or may not trace here";
    TempDir dir;
    fs_test::WriteRaw(dir / "target", OldContent());
    // The kernel kills the writer when it reaches the rename: the new data is written and
    // flushed to the temporary file, the replacement never happens.
    int status = RunChild("ReplaceTarget", dir.path(),
                          "strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 "
                          "-e inject=rename,renameat,renameat2:signal=KILL");
    // Just the lack of success is checked, because strace and the shell stand between the killed
    // writer and this status and decide how the kill is reported.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fs_test::ReadRaw(dir / "target"), OldContent());
    auto leftovers = Others(dir.path(), {"target"});
    // A killed process cannot clean up, so its temporary file has to remain, and there must be
    // exactly one.
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(fs_test::ReadRaw(dir / leftovers[0]), NewContent());  // it really got that far
}

TEST(FsWholeFile, FailedWriteLeavesOldFileWhole) {
    TempDir dir;
    fs_test::WriteRaw(dir / "target", OldContent());
    std::string output;
    int status = RunChild("ReplaceTargetOverSizeLimit", dir.path(), "", &output);
    // Success here means that the child got the error it expected, not that its write worked.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(fs_test::ReadRaw(dir / "target"), OldContent());
    // Unlike the killed writer, one that gets an error back is still running and has to remove its
    // temporary file.
    EXPECT_TRUE(Others(dir.path(), {"target"}).empty());
}

// Child-mode tests: run only inside a child started by the tests above.
TEST(FsWholeFileChild, ReplaceTarget) {
    if (ChildDir() == nullptr)
        GTEST_SKIP() << "runs as a child process only";
    const std::string target = std::string(ChildDir()) + "/target";
    ASSERT_TRUE(fs::WriteStringToFile(target.c_str(), NewContent()).IsOk());
}

TEST(FsWholeFileChild, ReplaceTargetOverSizeLimit) {
    if (ChildDir() == nullptr)
        GTEST_SKIP() << "runs as a child process only";
    // By default this signal ends the process at the limit; when it is ignored, the write fails
    // with EFBIG and the error path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    // The 100000 bytes of new content run into this limit partway through the temporary file. The
    // hard limit is lowered too and an ordinary process cannot raise it again, so this belongs in
    // a child. The output of the child goes to a pipe, which the limit does not affect.
    struct rlimit limit = {1000, 1000};  // bytes any one file may grow to
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string target = std::string(ChildDir()) + "/target";
    ErrInfo err = fs::WriteStringToFile(target.c_str(), NewContent());
    ExpectError(err, EFBIG, L"write error: file \"" + W(target) + L"\"", "WriteToFile");
}
