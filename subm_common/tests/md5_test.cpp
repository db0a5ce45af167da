/*
 * Checks the MD5 functions against published vectors, precomputed values and the system's md5sum
 * tool. The same digest has to come out of the one-shot functions, the hash object and data fed in
 * pieces, for narrow text, wide text and files. File tests write their input to a temporary folder
 * that is removed afterwards. A hash object yields a digest only once completed; until then, and
 * after a failed file hash, it has an empty state that the tests check too.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "md5/md5.h"
#include "text/text_conv.h"

namespace {

// Goes through unsigned char because toupper is undefined for negative values, which a plain char
// above 0x7F can be.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// The digest that md5sum prints for a file, upper-cased.
std::string Md5sum(const std::string& path) {
    // The quotes keep spaces in the path together for the shell; the path itself must not contain
    // a single quote.
    const std::string cmd = "md5sum '" + path + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    char buf[64] = {};
    // Reads just the 32 hex digits and leaves the file name that follows them. If the tool prints
    // nothing, the result is empty and the comparison fails.
    const size_t n = fread(buf, 1, 32, pipe);
    pclose(pipe);
    return Upper(std::string(buf, n));
}

class Md5File : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it created.
        char tmpl[] = "/tmp/md5_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the full path. The stream is closed when the function ends, so the data has been
    // flushed before the caller hashes the file.
    std::string Write(const std::string& name, const std::vector<uint8_t>& data) {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return path;
    }

    std::string dir_;
};

TEST(Md5, Rfc1321Vectors) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [input, digest] : vectors) {
        EXPECT_EQ(cmn::CalculateMD5BufferHash(input.data(), input.size()), digest) << '"' << input << '"';
        cmn::MD5Hash h;
        EXPECT_TRUE(h.CalculateHash(input));
        EXPECT_EQ(h.GetHashAsString(), digest) << '"' << input << '"';
    }
}

TEST(Md5, WideTextHashesItsCodeUnits) {
    // Four little-endian bytes per character, no terminator, no UTF-8 conversion; expected
    // values from Python's hashlib over the text encoded as UTF-32LE.
    EXPECT_EQ(cmn::CalculateMD5StringHash(L"abc"), "7CDA010D05F6989C2BF3F27FA71FE33E");
    // The same three characters spelled out as bytes, which ties the wide function to the plain
    // buffer function.
    const uint8_t units[] = {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0x63, 0, 0, 0};
    EXPECT_EQ(cmn::CalculateMD5BufferHash(units, sizeof(units)), "7CDA010D05F6989C2BF3F27FA71FE33E");
    EXPECT_NE(cmn::CalculateMD5StringHash(L"abc"), cmn::CalculateMD5BufferHash("abc", 3));

    EXPECT_EQ(cmn::CalculateMD5StringHash(L"\u0416\u0451\u20AC\U0001F600a"),
              "291E5C15C4A7E29B56CF2E35F5FD728D");
    EXPECT_EQ(cmn::CalculateMD5StringHash(L""), "D41D8CD98F00B204E9800998ECF8427E");

    // Longer than the internal chunk of code units.
    const std::wstring longText(3000, L'\u0416');
    std::vector<uint8_t> bytes;
    for (wchar_t c : longText) {
        // Splits each character into four bytes, lowest first: 0x0416 gives 16 04 00 00. The 3000
        // characters make 12000 bytes.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(uint32_t(c) >> (8 * i)));
    }
    cmn::MD5Hash wide;
    wide.CalculateHash(longText);
    EXPECT_EQ(wide.GetHashAsString(), cmn::CalculateMD5BufferHash(bytes.data(), bytes.size()));

    // A null pointer must end in an exception, not in the digest of empty text.
    EXPECT_THROW(cmn::CalculateMD5StringHash(nullptr), std::logic_error);
}

TEST(Md5, PiecewiseFeedingMatchesOneShot) {
    std::vector<uint8_t> data(1000);
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto& b : data)
        b = uint8_t(rng());

    // The cuts fall around the 64-byte block and around 56, where the padding's 8-byte length no
    // longer fits in the same block. For example {63, 2} fills a block with the first byte of the
    // second piece and carries one byte over, and {128, 872} starts with two whole blocks.
    const std::vector<std::vector<size_t>> splits = {
        {63, 2},    {64, 1},       {1, 64},    {0, 65},  {55, 1, 9},
        {56, 8, 1}, {1, 1, 1, 62}, {128, 872}, {999, 1}, {333, 333, 334},
    };
    for (const auto& split : splits) {
        size_t total = 0;
        for (size_t n : split)
            total += n;
        cmn::MD5Hash pieces;
        size_t pos = 0;
        for (size_t n : split) {
            pieces.ProcessDataToHash(data.data() + pos, n);
            pos += n;
        }
        // Ends the piecewise feeding; the digest can be read only after this call, whereas
        // CalculateHash completes by itself.
        pieces.CompleteHash();
        cmn::MD5Hash whole;
        whole.CalculateHash(data.data(), total);
        EXPECT_EQ(pieces.GetHashAsString(), whole.GetHashAsString()) << "total " << total;
        EXPECT_TRUE(pieces == whole);
    }
}

TEST(Md5, CompletionStateAndComparison) {
    cmn::MD5Hash fresh, other;
    EXPECT_EQ(fresh.GetHashAsString(), "");
    EXPECT_EQ(fresh.GetHashDataPtr(), nullptr);
    EXPECT_TRUE(fresh == other);  // neither completed

    cmn::MD5Hash abc;
    abc.CalculateHash(std::string("abc"));
    ASSERT_NE(abc.GetHashDataPtr(), nullptr);
    // First and last byte of the known digest of "abc", 9001...7F72, which confirms the byte order
    // of the raw data.
    EXPECT_EQ(abc.GetHashDataPtr()[0], 0x90);
    EXPECT_EQ(abc.GetHashDataPtr()[15], 0x72);
    EXPECT_FALSE(fresh == abc);
    EXPECT_TRUE(fresh != abc);
    // An uncompleted hash sorts before a completed one, but two completed ones are never less than
    // each other. A container ordered by this operator would treat all completed digests as
    // equivalent.
    EXPECT_TRUE(fresh < abc);
    EXPECT_FALSE(abc < fresh);

    cmn::MD5Hash abd;
    abd.CalculateHash(std::string("abd"));
    EXPECT_TRUE(abc != abd);
    EXPECT_FALSE(abc < abd);  // digests are not ordered
    EXPECT_FALSE(abd < abc);

    // Resetting takes the object back to the uncompleted state, equal to one that was never used.
    abc.ResetHash();
    EXPECT_EQ(abc.GetHashDataPtr(), nullptr);
    EXPECT_TRUE(abc == fresh);
}

TEST_F(Md5File, FilesMatchMd5sum) {
    std::mt19937 rng(11);
    // Sizes around the 64-byte block and the 65536-byte read buffer.
    for (size_t size : {size_t(1), size_t(55), size_t(56), size_t(64), size_t(65535), size_t(65536),
                        size_t(65537), size_t(200003)}) {
        std::vector<uint8_t> data(size);
        for (auto& b : data)
            b = uint8_t(rng());
        const std::string path = Write(std::string("f").append(std::to_string(size)).append(".bin"), data);
        const std::string digest = cmn::CalculateMD5FileHash(text::UTF8_UTF16(path));
        // Rules out a match between two empty strings, which would otherwise pass if both sides
        // failed.
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(digest, Md5sum(path)) << "size " << size;
    }

    // A wide path with characters outside ASCII.
    const std::string named = Write("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.bin", {1, 2, 3});
    EXPECT_EQ(cmn::CalculateMD5FileHash(text::UTF8_UTF16(named)), Md5sum(named));
}

TEST_F(Md5File, NoDigestForEmptyMissingOrFolder) {
    // An empty file gives no digest, unlike an empty buffer, which hashes to D41D8CD9...; callers
    // cannot tell an empty file from a missing one by the result.
    const std::string empty = Write("empty", {});
    EXPECT_EQ(cmn::CalculateMD5FileHash(text::UTF8_UTF16(empty)), "");
    EXPECT_EQ(cmn::CalculateMD5FileHash(text::UTF8_UTF16(dir_ + "/missing")), "");
    EXPECT_EQ(cmn::CalculateMD5FileHash(text::UTF8_UTF16(dir_)), "");

    cmn::MD5Hash h;
    EXPECT_FALSE(h.CalculateFileHash(text::UTF8_UTF16(empty)));
    EXPECT_EQ(h.GetHashDataPtr(), nullptr);
}

TEST(Md5, FileShorterThanItsSizeEnds) {
    // Kernel attribute files claim a size of a page but read back only a few bytes: the read
    // comes back short, as for a file that shrinks while it is hashed. The digest is that of
    // the bytes that are there.
    const std::string path = "/sys/devices/system/cpu/online";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        GTEST_SKIP() << path << " is not available";
    }
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Makes sure that the file really delivers less than its stated size; otherwise the comparison
    // below would not exercise the short read.
    ASSERT_LT(content.size(), std::filesystem::file_size(path));
    EXPECT_EQ(cmn::CalculateMD5FileHash(text::UTF8_UTF16(path)),
              cmn::CalculateMD5BufferHash(content.data(), content.size()));
}

}  // namespace
