/*
 * Checks the scrambling code from small parts to large: hex number texts, then the byte cipher,
 * then the stored form of a password. The cipher and the password form are tested by going there
 * and back, and the password form also by input it has to refuse. The password test takes its key
 * from one fixed helper, but the encoded text may still differ from call to call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Auth/Scrambler.h"

using namespace MelvarDbServiceCommon;

namespace {

// Key bytes wrap at 8 bits: i = 7 gives 270, stored as 14. IsSet must be true, since a key without
// it encodes and decodes to an empty string.
PasswordCodeKey ScrTestKey() {
    PasswordCodeKey key;
    for (int i = 0; i < 32; ++i)
        key.Key.push_back(static_cast<uint8_t>(i * 37 + 11));
    key.Mask = 0x5a;
    key.IsSet = true;
    return key;
}

}  // namespace

TEST(DbScrambler, NumberTextsAndHexTest) {
    // Texts are padded to two digits but longer ones are not cut: 5 gives "05", while 300 = 1*256
    // + 2*16 + 12 gives "12c".
    const struct {
        long value;
        bool hex;
        const char* text;
    } rows[] = {{5, false, "05"}, {0, false, "00"}, {10, true, "0a"}, {255, true, "ff"},
                {300, true, "12c"}, {4096, true, "1000"}, {123, false, "123"}};
    for (const auto& row : rows)
        EXPECT_EQ(CodeLongToString(row.value, row.hex), row.text) << row.value;
    EXPECT_EQ(CodeStringToLong("ff"), 255);
    // The leading space is skipped and reading ends at the first non-hex character: 1*16 + 10 =
    // 26.
    EXPECT_EQ(CodeStringToLong(" 1Az"), 26);
    EXPECT_EQ(CodeStringToLong("zz"), 0);
    for (unsigned char c : std::string("09AFaf"))
        EXPECT_TRUE(IsHex(c));
    // These are neighbours of the valid ranges, such as '/' before '0' and ':' after '9', so a
    // bound that is off by one fails here.
    for (unsigned char c : std::string("gG /:@`"))
        EXPECT_FALSE(IsHex(c));
}

TEST(DbScrambler, DecodingUndoesEncodingAndStreamsSplitFreely) {
    const std::vector<std::vector<uint8_t>> keys = {{1, 2, 3, 4}, {9, 8, 7, 6, 5}, std::vector<uint8_t>(64, 0x42)};
    std::vector<uint8_t> input;
    for (int i = 0; i < 200; ++i)
        input.push_back(static_cast<uint8_t>(i * 7 + 3));
    for (const auto& key : keys) {
        std::vector<uint8_t> whole = input;
        CYPHER one;
        one.SetKey(key.data(), static_cast<int>(key.size()));
        one.Scramble(whole.data(), static_cast<int>(whole.size()), true);
        EXPECT_NE(whole, input);

        // The pieces of 3, 50 and 147 bytes go through one object, which has to carry its place in
        // the key stream from call to call.
        std::vector<uint8_t> split = input;
        CYPHER parts;
        parts.SetKey(key.data(), static_cast<int>(key.size()));
        parts.Scramble(split.data(), 3, true);
        parts.Scramble(split.data() + 3, 50, true);
        parts.Scramble(split.data() + 53, static_cast<int>(split.size()) - 53, true);
        EXPECT_EQ(split, whole);

        // Decoding needs a fresh object with the same key, because the encoding one has already
        // moved on by 200 bytes.
        CYPHER back;
        back.SetKey(key.data(), static_cast<int>(key.size()));
        back.Scramble(whole.data(), static_cast<int>(whole.size()), false);
        EXPECT_EQ(whole, input);
    }
    // An empty key leaves the data as it is.
    std::vector<uint8_t> data = input;
    CYPHER empty;
    empty.SetKey(nullptr, 0);
    empty.Scramble(data.data(), static_cast<int>(data.size()), true);
    EXPECT_EQ(data, input);
}

TEST(DbScrambler, StoredPasswordFormRoundTripsAndRejectsOthers) {
    const PasswordCodeKey key = ScrTestKey();
    std::string password;
    // The stored form is 60 hex digits, so 30 bytes, at each length tried. Only the first 27 bytes
    // of the password come back, which lengths 28 to 30 show.
    for (int n = 1; n <= 30; ++n) {
        password += static_cast<char>('a' + n % 26);
        const std::string stored = EncodePwd(password, key);
        ASSERT_EQ(stored.size(), 60u) << n;
        for (char c : stored)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << stored;
        EXPECT_EQ(DecodePwd(stored, key), password.substr(0, 27)) << n;
        std::string lower = stored;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(DecodePwd(lower, key), password.substr(0, 27)) << n;
    }
    // UTF-8 passes as bytes; two encodings of one password differ but decode alike.
    const std::string utf8 = "p\xC3\xA9rim\xC3\xA8tre";
    const std::string first = EncodePwd(utf8, key);
    std::string second = EncodePwd(utf8, key);
    // Two encodings may be equal by chance, so a few more tries are allowed before the difference
    // is required.
    for (int i = 0; i < 20 && second == first; ++i)
        second = EncodePwd(utf8, key);
    EXPECT_NE(first, second);
    EXPECT_EQ(DecodePwd(first, key), utf8);
    EXPECT_EQ(DecodePwd(second, key), utf8);

    EXPECT_EQ(EncodePwd("", key), "");
    // The length stays 60 here, so only the check of the digits can refuse this text.
    std::string g = first;
    g[10] = 'G';
    for (const std::string& bad : {std::string(), first.substr(0, 59), first + "0", g})
        EXPECT_EQ(DecodePwd(bad, key), "") << bad;
    // Another key or mask, or none at all, does not read it.
    PasswordCodeKey other = key;
    other.Key[0] ^= 1;
    EXPECT_NE(DecodePwd(first, other), utf8);
    PasswordCodeKey unset;
    EXPECT_EQ(EncodePwd(utf8, unset), "");
    EXPECT_EQ(DecodePwd(first, unset), "");
}
