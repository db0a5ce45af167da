/*
 * Checks the printf-style formatters for narrow and wide text: what they write, where long results
 * end, and which calls the compiler must reject. The first tests call the formatters directly. The
 * last one writes small sources to a temporary folder and runs g++ on them, because a call that
 * must not compile cannot stand in this file; it is skipped where g++ is missing.
 */
#include "text/string_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

TEST(StringFormat, FormatsLikeTheCLibrary) {
    const std::wstring name = L"pool";
    EXPECT_EQ(wstring_format(L"%ls: Thread %02u: Started", name.c_str(), 3u), L"pool: Thread 03: Started");
    EXPECT_EQ(wstring_format(L"DURATION: %d ms : %ls", -12, L"Ёж"), L"DURATION: -12 ms : Ёж");
    // The cast is there because int64_t may be long, which %lld does not accept. 3.14159 in %5.2f
    // becomes " 3.14", so two spaces follow "SUB_ID=b".
    EXPECT_EQ(string_format("ID=%s SUB_ID=%s %5.2f|%-3d|%lld|%zu|%X|%c|%%", "a", "b", 3.14159, 7,
                            static_cast<long long>(INT64_MIN), sizeof(int32_t), 255u, 'z'),
              "ID=a SUB_ID=b  3.14|7  |-9223372036854775808|4|FF|z|%");
    enum Small { kTwo = 2 };
    enum class Big : int64_t { kBig = 1LL << 40 };
    // Enums are accepted as integers of their size, scoped ones included: 1 << 40 gives
    // 1099511627776. The star takes 4 as the width for the 1.
    EXPECT_EQ(string_format("%d %lld %*d", kTwo, Big::kBig, 4, 1), "2 1099511627776    1");
}

TEST(StringFormat, SizeLimits) {
    // Wide: 2046 characters fit, one more makes the result empty.
    EXPECT_EQ(wstring_format(L"%ls", std::wstring(2046, L'ж').c_str()), std::wstring(2046, L'ж'));
    // The two forms differ past the limit: wide text is dropped whole, narrow text keeps its
    // start.
    EXPECT_EQ(wstring_format(L"%ls", std::wstring(2047, L'x').c_str()), L"");
    EXPECT_EQ(wstring_format(L"%ls", std::wstring(5000, L'x').c_str()), L"");
    // Narrow: cut to the first 2046 bytes.
    std::string big;
    // The running alphabet makes a shifted or wrongly cut result differ in content, not just in
    // length.
    for (int i = 0; i < 3000; ++i) {
        big += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(string_format("%s", big.c_str()), big.substr(0, 2046));
    EXPECT_EQ(string_format("%s", big.substr(0, 2046).c_str()), big.substr(0, 2046));
    EXPECT_EQ(string_format("%s", big.substr(0, 2047).c_str()), big.substr(0, 2046));
    // No characters: empty in both forms.
    EXPECT_EQ(wstring_format(L""), L"");
    EXPECT_EQ(string_format(""), "");
    EXPECT_EQ(string_format("%s", ""), "");
}

TEST(StringFormat, TextEndsAtTheFirstNul) {
    // %c with 0 puts a NUL after "ab", and the "de" behind it is lost.
    EXPECT_EQ(string_format("ab%cde", 0), "ab");
    EXPECT_EQ(wstring_format(L"ab%lcde", 0), L"ab");
}

namespace {

// Compiles a snippet that calls the formatters and returns the compiler's exit status.
int CompileSnippet(const std::string& body) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("fmt_check_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path src = dir / "snippet.cpp";
    // The unnamed stream closes at the end of this statement, so the source is complete on disk
    // before g++ reads it.
    std::ofstream(src) << "#include \"text/string_format.h\"\n#include <string>\nvoid f() {\n"
                       << body << "\n}\n";
    const std::string cmd = "g++ -std=c++20 -fsyntax-only -I'" + std::string(KARBIS_SOURCE_DIR) +
                            "/subm_common/src' '" + src.string() + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    fs::remove_all(dir);
    return rc;
}

}  // namespace

TEST(StringFormat, FormatIsCheckedAgainstArgumentsWhenBuilding) {
    if (std::system("g++ --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "g++ not available";
    }
    // A correct snippet has to compile first; otherwise a wrong include path would make every
    // rejection below pass for the wrong reason.
    ASSERT_EQ(CompileSnippet("wstring_format(L\"%ls: %02u %s\", L\"a\", 1u, \"b\"); string_format(\"%zu\", "
                             "sizeof(int));"),
              0);
    struct Case {
        const char* what;
        const char* body;
    } rejected[] = {
        {"format from a run-time string", "std::string s = \"%d\"; string_format(s.c_str(), 1);"},
        {"64-bit value for %d", "string_format(\"%d\", 1LL);"},
        {"int for %ld", "string_format(\"%ld\", 1);"},
        {"too few arguments", "string_format(\"%d %d\", 1);"},
        {"too many arguments", "wstring_format(L\"%d\", 1, 2);"},
        {"wide text for a narrow %s", "wstring_format(L\"%s\", L\"x\");"},
        {"std::wstring instead of a pointer", "wstring_format(L\"%ls\", std::wstring(L\"x\"));"},
        {"%n", "int n; string_format(\"%n\", &n);"},
        {"double for %d", "string_format(\"%d\", 1.0);"},
    };
    for (const Case& c : rejected) {
        EXPECT_NE(CompileSnippet(c.body), 0) << c.what;
    }
}
