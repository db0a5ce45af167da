/*
 * Checks the path helpers in two groups: pure text functions, driven mostly by tables of input and
 * expected output, and functions that look at or change the disk, which work inside a temporary
 * folder. Many cases run on narrow and wide text alike, because both forms have to agree. The
 * tables fix the treatment of odd input such as empty strings, doubled slashes and surplus "..",
 * so a changed row means changed behaviour for callers.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fs/path_helpers.h"
#include "fs_test_util.h"

using fs_test::TempDir;
using fs_test::W;

TEST(FsPath, TrailingSlashRules) {
    struct Case {
        std::string in, withSlash, withoutSlash;
    };
    // One trailing slash is added or removed, never more, so "a//" loses one and becomes "a/". A
    // trailing NUL is dropped first; a string that is just a NUL ends up empty in both columns,
    // although an empty string gets a slash. The explicit lengths keep the NUL, which a plain
    // literal would cut off.
    const Case cases[] = {
        {"", "/", ""},
        {"a", "a/", "a"},
        {"a/", "a/", "a"},
        {"/", "/", ""},
        {"a//", "a//", "a/"},
        {std::string("a\0", 2), "a/", "a"},
        {std::string("\0", 1), "", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        // A named string is passed here and a temporary on the next line, so both kinds of
        // argument are compiled and compared.
        EXPECT_EQ(fs::EnsureTrailingSlash(s), c.withSlash) << "[" << c.in << "]";
        EXPECT_EQ(fs::EnsureTrailingSlash(std::string(c.in)), c.withSlash);
        EXPECT_EQ(fs::EnsureNoTrailingSlash(std::string(c.in)), c.withoutSlash) << "[" << c.in << "]";
        std::wstring w = W(c.in);
        EXPECT_EQ(fs::EnsureNoTrailingSlash(w), W(c.withoutSlash));
    }
}

TEST(FsPath, ParentLastNameSplitAndJoin) {
    EXPECT_EQ(fs::GetLastName(std::string_view("/a/b")), "b");
    EXPECT_EQ(fs::GetLastName(std::string_view("/a/b/")), "b");
    // A name with no slash before it yields an empty result, not the name itself; a trailing slash
    // does not change that.
    EXPECT_EQ(fs::GetLastName(std::string_view("b")), "");
    EXPECT_EQ(fs::GetLastName(std::string_view("b/")), "");
    EXPECT_EQ(fs::GetLastName(std::wstring_view(L"/дир/файл.txt")), L"файл.txt");

    EXPECT_EQ(fs::GetFileParentPathW(L"a"), L"");
    EXPECT_EQ(fs::GetFileParentPathW(L"/a/b"), L"/a");
    EXPECT_EQ(fs::GetFileParentPathW(L"/a"), L"");
    // The parent is whatever precedes the last slash, so a trailing slash is all that gets cut
    // here and "/a" above gives an empty parent.
    EXPECT_EQ(fs::GetFileParentPathW(L"a/b/"), L"a/b");
    EXPECT_EQ(fs::GetFileParentPath("/д/е"), "/д");

    // Leading and doubled slashes produce empty parts, but a trailing one adds none.
    EXPECT_EQ(fs::SplitPath(std::string("/a//b/"), '/'), (std::vector<std::string>{"", "a", "", "b"}));
    EXPECT_TRUE(fs::SplitPath(std::string(), '/').empty());
    EXPECT_EQ(fs::SplitPath(std::wstring(L"x;y"), L';'), (std::vector<std::wstring>{L"x", L"y"}));

    EXPECT_EQ(fs::JoinPaths(std::string("a"), "b", std::string("c")), "a/b/c");
    // The slash ending the left part serves as the separator and the one ending the result is
    // removed. A slash that starts the right part is kept, which gives "a//b" in the next check.
    EXPECT_EQ(fs::JoinPaths(std::string("a/"), "b/"), "a/b");
    EXPECT_EQ(fs::JoinPaths(std::string("a/"), "/b"), "a//b");
    // An empty first part still gets its separator, so the result turns into a rooted path.
    EXPECT_EQ(fs::JoinPaths(std::wstring(), L"b"), L"/b");
    EXPECT_EQ(fs::JoinPaths(L"/x", std::wstring(L"y.json")), L"/x/y.json");
}

TEST(FsPath, NormalisationTable) {
    // A ".." removes the component before it: "x/y/z/../../w" drops z, then y, and leaves "x/w".
    // With nothing left to remove, a rooted path keeps the ".." ("/a/../.." gives "/.."), while
    // "a/../../b" loses it and gives "b"; a ".." at the very start of a relative path stays. An
    // empty component counts as one, so "a//../b" gives "a/b".
    const std::pair<const char*, const char*> cases[] = {
        {"a\\b\\c", "a/b/c"},
        {"/a/b/../c", "/a/c"},
        {"/a/./b", "/a/b"},
        {"/a/.", "/a"},
        {"/.", "/"},
        {"/a/..", "/"},
        {"/..", "/.."},
        {"/a/../..", "/.."},
        {"a/..", ""},
        {"a/../b", "b"},
        {"../a", "../a"},
        {"./a", "a"},
        {".", ""},
        {"a//b", "a//b"},
        {"a//../b", "a/b"},
        {"a/b/../", "a/"},
        {"x/y/z/../../w", "x/w"},
        {"//srv/share/x/../y", "//srv/share/y"},
        {"//srv/share", "//srv/share"},
        {"//srv/share/", "//srv/share/"},
        {"C:", "C:"},
        {"C:/a/../b", "C:/b"},
        {"a/../../b", "b"},
        {"/a/../../b", "/../b"},
        {"/", "/"},
        {"", ""},
        {"a/./b/../..", ""},
    };
    for (const auto& [in, expected] : cases) {
        std::string narrow = in;
        EXPECT_EQ(fs::EnsureNormalizedFilePath(narrow), expected) << "input: " << in;
        std::wstring wide = W(in);
        EXPECT_EQ(fs::EnsureNormalizedFilePath(wide), W(expected)) << "input: " << in;
    }
    // Non-ASCII components survive the narrow form's round trip through wide text.
    std::string cyr = "/данные/./ключи/../файл.json";
    EXPECT_EQ(fs::EnsureNormalizedFilePath(cyr), "/данные/файл.json");
}

TEST(FsPath, ExistenceTestsFollowLinks) {
    TempDir dir;
    fs_test::WriteRaw(dir / "f", "x");
    std::filesystem::create_directory(dir / "d");
    std::filesystem::create_directory_symlink(dir / "d", dir / "link_to_d");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");

    EXPECT_TRUE(fs::IsFileSystemPathExists(std::string_view(dir / "f")));
    EXPECT_FALSE(fs::IsFileSystemPathIsDirectory(std::string_view(dir / "f")));
    EXPECT_TRUE(fs::IsFileSystemPathIsDirectory(std::wstring_view(W(dir / "link_to_d"))));
    // The link itself is on disk, but the test follows it to a target that is missing.
    EXPECT_FALSE(fs::IsFileSystemPathExists(std::string_view(dir / "dangling")));
    // Looking below a plain file fails in the system with a "not a directory" error, which must
    // come out as a plain false.
    EXPECT_FALSE(fs::exists(dir / "f/below_a_file"));
    EXPECT_TRUE(fs::exists(W(dir / "d")));
}

TEST(FsPath, CreateFoldersForPath) {
    TempDir dir;
    const std::string deep = dir / "x/y/z/";
    EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view(deep)));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
    EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view(deep)));  // already there

    EXPECT_TRUE(fs::CreateFoldersForPath(std::wstring_view(W(dir.path()) + L"/папка/вложенная")));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "папка/вложенная"));

    fs_test::WriteRaw(dir / "plain", "data");
    // A plain file stands where a folder is needed, so creation has to fail at the first level
    // and, in the next check, at a deeper one too.
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view(dir / "plain/sub")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view(dir / "plain/sub/deeper")));

    // Paths that name no folder to create, such as an empty string, a bare root or a share root,
    // report failure and not success.
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("/")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("//")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("//srv/share")));
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("//srv/share/")));
    // Below a share only the folders under it would be made; the share itself never is, so
    // the attempt fails before anything is created.
    EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view("//srv/share/sub")));
}

TEST(FsPath, RunningModuleName) {
    struct Case {
        const char* exe;
        bool full, keepExt;
        const char* expected;
    };
    // Dropping the extension removes the text from the last dot of the last component:
    // "tool.v2.bin" keeps ".v2", and the dot in the folder "app.d" is left alone. The last row
    // also shows that the path is normalised first.
    const Case cases[] = {
        {"/opt/app/bin/tool.bin", true, false, "/opt/app/bin/tool"},
        {"/opt/app/bin/tool.bin", true, true, "/opt/app/bin/tool.bin"},
        {"/opt/app/bin/tool.bin", false, false, "tool"},
        {"/opt/app/bin/tool.bin", false, true, "tool.bin"},
        {"/opt/app.d/tool", false, false, "tool"},
        {"/opt/app.d/tool", true, false, "/opt/app.d/tool"},
        {"/opt/./x/../tool.v2.bin", true, false, "/opt/tool.v2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::detail::ModuleNameFromPath(c.exe, c.full, c.keepExt), c.expected) << c.exe;

    const std::string self = fs_test::SelfExe();
    // The expected value is read from the /proc/self/exe link by the test helper, so it does not
    // depend on the function being checked.
    EXPECT_EQ(fs::GetRunningModuleName(true, true, 0), self);
    EXPECT_EQ(fs::GetRunningModuleNameW(false, true, 0), std::filesystem::path(self).filename().wstring());
}
