/*
 * Checks that paths on network shares are turned into local paths through a mount table. Tables
 * come from literal text, from a temporary file or from the running system, and the checks cover
 * which lines count as shares, how a path picks its share and how a line is split. The last two
 * tests go through the handle type, whose table is shared by the process, so the one that gives
 * the process handle back does it in a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fs/MountTable.h"
#include "fs_test_util.h"

namespace {

// GetLocalPath rewrites its argument in place, so the path is taken by value and a literal from
// the case table can be passed.
std::string Local(fs::ProcMounts& table, std::string path) {
    table.GetLocalPath(path);
    return path;
}

}  // namespace

TEST(FsMounts, ShareTranslationTable) {
    auto table = fs::ProcMounts::FromText(
        "/dev/sda1 / ext4 rw 0 0\n"
        "//nas/media /mnt/media cifs rw 0 0\n"
        "//nas/media/deep /mnt/deep cifs rw 0 0\n"
        "//NAS/Upper /mnt/upper cifs rw 0 0\n"
        "//srv/dup /mnt/a cifs rw 0 0\n"
        "//srv/dup /mnt/b cifs rw 0 0\n"
        "/single/slash /mnt/no cifs rw 0 0\n"
        "//x\n"
        "//y \n"
        "//z /mnt/z\n");
    ASSERT_TRUE(table->MountsExists());
    // Ten lines leave four shares: the two //srv/dup lines fold into one entry, and the lines
    // without a leading // or without a second space are dropped.
    EXPECT_EQ(table->Shares().size(), 4u);

    // A share matches in either letter case but needs a slash after it, so "//nas/media" stays as
    // it is while "//nas/media/" becomes "/mnt/media/". For a share mounted twice the later line
    // wins, hence /mnt/b. Paths that match no share are still normalised.
    const std::pair<const char*, const char*> cases[] = {
        {"//nas/media/music/a.mp3", "/mnt/media/music/a.mp3"},
        {"//NAS/Media/x", "/mnt/media/x"},
        {"//nas/media/", "/mnt/media/"},
        {"//nas/media", "//nas/media"},
        {"//nas/other/x", "//nas/other/x"},
        {"//nas/upper/x", "/mnt/upper/x"},
        {"//srv/dup/f", "/mnt/b/f"},
        {"//nas/media/deep/f", "/mnt/deep/f"},            // the longest share wins
        {"//nas/media/Deeper/F", "/mnt/media/Deeper/F"},  // own letter case kept
        {"//nas/media/a/../b", "/mnt/media/b"},
        {"/local/./file", "/local/file"},
        {"relative/x", "relative/x"},
        {"//z/x", "//z/x"},
    };
    for (const auto& [in, expected] : cases)
        EXPECT_EQ(Local(*table, in), expected) << in;
}

TEST(FsMounts, SplitLine) {
    auto table = fs::ProcMounts::FromText("");
    fs::ProcMounts& t = *table;
    EXPECT_FALSE(t.MountsExists());
    EXPECT_EQ(t.GetSplitPath("//a/b /m cifs rw"), (std::vector<std::string>{"//a/b", "/m"}));
    EXPECT_EQ(t.GetSplitPath("//a/b /m"), std::vector<std::string>{});  // no second space
    EXPECT_EQ(t.GetSplitPath("//a/b "), std::vector<std::string>{});
    EXPECT_EQ(t.GetSplitPath(""), std::vector<std::string>{});
    // Two adjacent spaces enclose an empty second field, which is returned as "" and not skipped.
    EXPECT_EQ(t.GetSplitPath("a  b"), (std::vector<std::string>{"a", ""}));
}

TEST(FsMounts, ReadsGivenFileAndKeepsEscapes) {
    fs_test::TempDir dir;
    fs_test::WriteRaw(dir / "mounts",
                      "proc /proc proc rw 0 0\n"
                      "//server/My\\040Share /mnt/my\\040share cifs rw 0 0\n"
                      "//Server/Music /media/music cifs rw 0 0\n");
    fs::ProcMounts table(dir / "mounts");
    ASSERT_TRUE(table.MountsExists());
    // Keys are stored in lower case, so "//Server/Music" is found as "//server/music"; the mount
    // point keeps its own case.
    EXPECT_EQ(table.Shares().at("//server/music"), "/media/music");
    // Escapes stay undecoded; as in any path, the backslash of the share becomes "/".
    EXPECT_EQ(table.Shares().at("//server/my/040share"), "/mnt/my\\040share");

    fs::ProcMounts missing(dir / "no_such_file");
    EXPECT_FALSE(missing.MountsExists());
}

TEST(FsMounts, SystemTableMatchesProcMounts) {
    // Independent count of the network shares the system lists.
    std::string listed = fs_test::ReadRaw("/proc/mounts");
    size_t shares = 0;
    std::istringstream in(listed);
    std::string line;
    // A line without a space is not counted: the inner find gives npos, adding 1 wraps to 0, and
    // the outer find again finds nothing. Repeated shares are counted twice here, so the checks
    // below compare with zero and not with the number of shares.
    while (std::getline(in, line))
        if (line.rfind("//", 0) == 0 && line.find(' ', line.find(' ') + 1) != std::string::npos)
            ++shares;
    fs::ProcMounts table;
    EXPECT_EQ(table.MountsExists(), shares > 0);

    fs::IProcMountsPtr handle;
    EXPECT_EQ(handle->MountsExists(), shares > 0);
    std::string local = "/tmp/./x";
    EXPECT_EQ(handle->GetLocalPath(local), "/tmp/x");
}

// Handles made and dropped on four threads while the process handle is given back: the table is
// made and destroyed over and over, and no handle may ever reach a table another one deletes
// (ASan turns that into an abort). In a child: the process handle stays given back there.
TEST(FsMountsDeathTest, HandlesComingAndGoingOnFourThreadsNeverReachADeletedTable) {
    // This style starts the test program afresh for the child instead of continuing in a bare
    // fork, which matters because the statement starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fs::static_ptr_to_my_singleton_IProcMounts.Finalize();
            std::vector<std::thread> threads;
            std::atomic<int> wrong{0};
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&wrong] {
                    for (int i = 0; i < 3000; ++i) {
                        fs::IProcMountsPtr handle;
                        std::string path = "/tmp/./mounts";
                        if (handle->GetLocalPath(path) != "/tmp/mounts")
                            ++wrong;
                        // A third of the rounds, 1000 per thread, also copy the handle and
                        // finalize the copy twice, so a second release that dropped another count
                        // would free the table under a live handle.
                        if (i % 3 == 0) {
                            fs::IProcMountsPtr copy(handle);
                            copy.Finalize();
                            copy.Finalize();  // once only
                        }
                    }
                });
            }
            for (auto& thread : threads)
                thread.join();
            std::exit(wrong.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
