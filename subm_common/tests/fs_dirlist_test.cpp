/*
 * Checks Dir::List, which reads a folder into a container, for the six pairings of the all-names
 * and regex filters with set, map and vector containers. The constructor does the whole listing,
 * so each test prepares a temporary folder, builds a list from path, optional mask and flags, and
 * then looks at the container, the path or the error code. Entries are full paths, the folder
 * joined to the name by one separator. A folder that cannot be read shows in the error code, while
 * a malformed mask throws.
 */
#include <filesystem>
// GCC 12 reports a false "may be used uninitialized" inside the standard regex automaton.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>

#include <gtest/gtest.h>

#include "fs/DirectoryListing.h"
#include "fs_test_util.h"
#include "text/text_conv.h"

using fs_test::TempDir;
using fs_test::W;

namespace {

using AllSet = Dir::List<Dir::AddAllNamesFilter, Dir::SetContainerWrapper>;
using AllMap = Dir::List<Dir::AddAllNamesFilter, Dir::MapContainerWrapper>;
using AllVector = Dir::List<Dir::AddAllNamesFilter, Dir::VectorContainerWrapper>;
using RegexSet = Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper>;
using RegexMap = Dir::List<Dir::AddByRegexFilter, Dir::MapContainerWrapper>;
using RegexVector = Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper>;

// Does no sorting itself: it copies in the set's own iteration order, so a comparison also checks
// that order.
std::vector<std::wstring> Sorted(const Dir::SetContainerWrapper::container_type& set) {
    return std::vector<std::wstring>(set.begin(), set.end());
}

}  // namespace

TEST(FsDirList, FlagsSelectEntryTypes) {
    TempDir dir;
    fs_test::WriteRaw(dir / "a", "1");
    fs_test::WriteRaw(dir / "b", "22");
    std::filesystem::create_directory(dir / "s");
    std::filesystem::create_directory_symlink(dir / "s", dir / "t");  // a link counts as a file
    const std::wstring x = W(dir.path());

    struct Case {
        uint32_t flags;
        std::vector<std::wstring> names;
    };
    // Bit 1 selects files, bit 2 folders and bit 4 the two dot entries, and the bits add up: 3 is
    // 1 + 2 and gives a, b, s and t. The names stand in set order, where '.' sorts before letters.
    const Case cases[] = {
        {1, {L"a", L"b", L"t"}},
        {2, {L"s"}},
        {3, {L"a", L"b", L"s", L"t"}},
        {4, {L".", L".."}},
        {7, {L".", L"..", L"a", L"b", L"s", L"t"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        // The trailing separator must vanish from GetPath and must not be doubled in the entries.
        AllSet list(x + L"/", c.flags);
        std::vector<std::wstring> expected;
        for (const auto& n : c.names)
            expected.push_back(x + L"/" + n);
        EXPECT_EQ(Sorted(*list.GetContainer()), expected) << "flags " << c.flags;
        EXPECT_EQ(list.GetErrorCode(), 0);
        EXPECT_EQ(list.GetPath(), x);
    }

    // The path is normalised before listing.
    AllSet messy((x + L"/s/../.").c_str(), 1);
    EXPECT_EQ(messy.GetPath(), x);
    // The three entries are a, b and the link t.
    EXPECT_EQ(messy.GetContainer()->size(), 3u);
}

TEST(FsDirList, ContainersKeepTheirOrderAndDescriptions) {
    TempDir dir;
    // Pairs differing only in case show that the containers do not merge such names. Each file's
    // content is its own name, which gives the sizes checked below.
    for (const char* n : {"b", "B", "a", "A", "z1", "Ж", "0"})
        fs_test::WriteRaw(dir / n, n);
    std::filesystem::create_directory(dir / "sub");
    const std::wstring x = W(dir.path());

    AllSet set(x, 3);
    // Order goes by character code: digits, capitals, small letters, then Cyrillic.
    EXPECT_EQ(Sorted(*set.GetContainer()),
              (std::vector<std::wstring>{x + L"/0", x + L"/A", x + L"/B", x + L"/a", x + L"/b", x + L"/sub",
                                         x + L"/z1", x + L"/Ж"}));

    AllMap map(x, 3);
    ASSERT_EQ(map.GetContainer()->size(), 8u);
    const auto& sub = map.GetContainer()->at(x + L"/sub");
    EXPECT_TRUE(sub.attributes & fs::kAttrDirectory);
    const auto& z1 = map.GetContainer()->at(x + L"/z1");
    EXPECT_FALSE(z1.attributes & fs::kAttrDirectory);
    EXPECT_EQ(z1.size, 2u);

    // The vector keeps the order of the directory stream, as another reader sees it.
    AllVector vec(x, 3);
    // os.listdir leaves out the dot entries, as flags 3 do, so both readers should give the same
    // sequence while the folder stays unchanged.
    std::string listed = fs_test::Run(
        "python3 -c \"import os,sys; print('\\n'.join(os.listdir(sys.argv[1])))\" '" + dir.path() + "'");
    std::vector<std::wstring> expected;
    std::istringstream in(listed);
    for (std::string line; std::getline(in, line);)
        expected.push_back(x + L"/" + text::UTF8_UTF16(line));
    EXPECT_EQ(*vec.GetContainer(), expected);
}

TEST(FsDirList, RegexFiltersMatchWholeNamesIgnoringCase) {
    TempDir dir;
    // Each name that must not match fails for its own reason: extra text in front, extra text
    // behind, or no digit.
    for (const char* n : {"Data12.JSON", "data1.json", "olddata1.json", "data1.json.bak", "dataX.json"})
        fs_test::WriteRaw(dir / n, "");
    // A folder whose name fits the mask shows that the mask and the type flags must both agree.
    std::filesystem::create_directory(dir / "data7.json");
    const std::wstring x = W(dir.path());

    RegexSet files(x, L"data[0-9]+[.]json", 1);
    EXPECT_EQ(Sorted(*files.GetContainer()),
              (std::vector<std::wstring>{x + L"/Data12.JSON", x + L"/data1.json"}));
    RegexVector folders(x.c_str(), L"DATA[0-9]+[.]json", 2);
    EXPECT_EQ(*folders.GetContainer(), std::vector<std::wstring>{x + L"/data7.json"});
    RegexMap map(x, L".*\\.bak", 3);
    EXPECT_EQ(map.GetContainer()->size(), 1u);

    // A filter without a mask accepts the empty name only; it does not mean "match everything".
    Dir::AddByRegexFilter noMask;
    EXPECT_FALSE(noMask.CheckToAddName(L"data1.json"));
    EXPECT_TRUE(noMask.CheckToAddName(L""));

    // The all-names filter ignores its mask.
    AllVector all(x, L"nothing matches this", 1);
    EXPECT_EQ(all.GetContainer()->size(), 5u);

    EXPECT_THROW(RegexSet(x, L"data[", 1), std::regex_error);
}

TEST(FsDirList, FiltersBuiltFromNamesEscapeThem) {
    TempDir dir;
    // Unescaped, the first name used as a mask would match "my.log1x", since "(1)+" would be a
    // repeated group. The name with X catches a dot left as a wildcard.
    for (const char* n : {"my.log(1)+x", "myXlog(1)+x", "my.log1x", "a[b]c^$|{2}\\"})
        fs_test::WriteRaw(dir / n, "");
    const std::wstring x = W(dir.path());

    RegexSet exact(x, Dir::EscapeRegex(L"my.log(1)+x"), 1);
    EXPECT_EQ(Sorted(*exact.GetContainer()), std::vector<std::wstring>{x + L"/my.log(1)+x"});
    RegexSet specials(x, Dir::EscapeRegex(L"a[b]c^$|{2}\\"), 1);
    EXPECT_EQ(specials.GetContainer()->size(), 1u);
    // Only the literal part is escaped, so the anchors and ".*" around it keep their meaning.
    RegexSet prefixed(x, L"^" + Dir::EscapeRegex(L"MY.LOG") + L".*$", 1);
    EXPECT_EQ(Sorted(*prefixed.GetContainer()),
              (std::vector<std::wstring>{x + L"/my.log(1)+x", x + L"/my.log1x"}));
}

TEST(FsDirList, FailuresAndSpecialFolders) {
    TempDir dir;
    AllSet missing(W(dir / "missing"), 3);
    EXPECT_TRUE(missing.GetContainer()->empty());
    // Error codes are errno values; 2 is ENOENT.
    EXPECT_EQ(missing.GetErrorCode(), 2);

    fs_test::WriteRaw(dir / "file", "");
    AllSet notFolder(W(dir / "file"), 3);
    EXPECT_EQ(notFolder.GetErrorCode(), ENOTDIR);

    // The root is listed with single separators.
    AllSet root(L"/", 2);
    EXPECT_EQ(root.GetErrorCode(), 0);
    // Joining "/" and a name without care would give "//proc" and miss this lookup.
    EXPECT_TRUE(root.GetContainer()->count(L"/proc"));

    // The container outlives the list object.
    std::shared_ptr<Dir::SetContainerWrapper::container_type> kept;
    {
        AllSet list(W(dir.path()), 4);
        // The shared pointer takes a share in the container, which keeps it alive after the list
        // is destroyed at the closing brace.
        kept = list.GetContainer();
    }
    EXPECT_EQ(kept->size(), 2u);

    // Entries whose status cannot be read (dangling links) are skipped, wherever they come in
    // the folder's order: every readable entry is still listed and the listing succeeds.
    AllVector before(W(dir.path()), 1);
    // Counted before the links exist, as the figure the second listing must reach again.
    const size_t readable = before.GetContainer()->size();
    // The stream order is up to the file system, so many links raise the chance that some come
    // before the readable file.
    for (int i = 0; i < 20; ++i)
        std::filesystem::create_symlink(dir / "nowhere", dir / ("dangling" + std::to_string(i)));
    AllVector broken(W(dir.path()), 1);
    EXPECT_EQ(broken.GetErrorCode(), 0);
    EXPECT_EQ(broken.GetContainer()->size(), readable);
}
