/*
 * Checks the integer and text conversions of cmn in their byte and wide forms, which must agree.
 * Formatters are compared with fixed strings and with snprintf; parsers run through a table that
 * gives the result and also the target's value after the call, since a refused text may still
 * change it. ExpectBothForms hands one formatter two buffers, and RunParse maps a table row to its
 * parser and brings signed and unsigned results to one 64-bit type. The random tests use fixed
 * seeds, so a failing value comes up again on the next run.
 */
#include "text/int_conv.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace int_conv_test {

namespace {

// Turns each byte into one wide character without decoding, which is right for ASCII only; the
// texts passed in here are digits, letters, signs and spaces.
std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Runs a formatter in its byte and wide form and checks both give `expected`.
template <typename Fn>
void ExpectBothForms(const std::string& expected, Fn format) {
    // The longest text expected here is "-9223372036854775808", 20 characters and a terminator, so
    // 64 leaves ample room.
    char narrow[64];
    wchar_t wide[64];
    // Filling with 'x' makes a missing terminator show: "0" without its NUL would compare as
    // "0xxx...".
    std::memset(narrow, 'x', sizeof narrow);
    std::wmemset(wide, L'x', 64);
    // Callers pass the returned pointer straight on, as the read-back test does, so it must be the
    // start of the buffer and not the place of the first digit.
    EXPECT_EQ(format(narrow), narrow) << "returns the buffer";
    EXPECT_EQ(std::string(narrow), expected);
    EXPECT_EQ(format(wide), wide);
    EXPECT_EQ(std::wstring(wide), Widen(expected));
}

// The limits of each width matter most: the smallest signed value has no positive counterpart in
// its own type, so a formatter can't simply negate it and print the digits.
TEST(IntConv, DecimalFormattersWriteWholeRange) {
    ExpectBothForms("0", [](auto* b) { return cmn::uint2ch(uint32_t(0), b); });
    ExpectBothForms("4294967295", [](auto* b) { return cmn::uint2ch(uint32_t(4294967295u), b); });
    ExpectBothForms("18446744073709551615",
                    [](auto* b) { return cmn::uint2ch(std::numeric_limits<uint64_t>::max(), b); });
    ExpectBothForms("-2147483648",
                    [](auto* b) { return cmn::int2ch(std::numeric_limits<int32_t>::min(), b); });
    ExpectBothForms("2147483647", [](auto* b) { return cmn::int2ch(int32_t(2147483647), b); });
    ExpectBothForms("-9223372036854775808",
                    [](auto* b) { return cmn::int2ch(std::numeric_limits<int64_t>::min(), b); });
    ExpectBothForms("-1", [](auto* b) { return cmn::int2ch(int64_t(-1), b); });
    // Where int64_t is long, long long is a separate type, so this call and the next check that
    // such arguments find a formatter too.
    ExpectBothForms("-42", [](auto* b) { return cmn::int2ch(-42LL, b); });
    ExpectBothForms("10", [](auto* b) { return cmn::uint2ch(10ULL, b); });
}

TEST(IntConv, DecimalFormattersAgreeWithPrintf) {
    std::mt19937_64 rng(12345);
    char got[32], want[32];
    wchar_t wide[32];
    for (int i = 0; i < 20000; ++i) {
        // Unshifted 64-bit values nearly all have 19 or 20 digits. A shift of 60, for example,
        // leaves 0 to 15, so short numbers come up as well.
        const uint64_t r = rng() >> (rng() % 64);  // spread over all digit counts
        std::snprintf(want, sizeof want, "%" PRIu64, r);
        EXPECT_STREQ(cmn::uint2ch(r, got), want);
        // The shift keeps the sign, so small negative numbers occur too; a shift by 63 leaves 0 or
        // -1.
        const auto s64 = static_cast<int64_t>(rng()) >> (rng() % 64);
        std::snprintf(want, sizeof want, "%" PRId64, s64);
        EXPECT_STREQ(cmn::int2ch(s64, got), want);
        EXPECT_EQ(std::wstring(cmn::int2ch(s64, wide)), Widen(want));
        // Keeps the low 32 bits, so the sign can differ from that of s64: 4294967295 becomes -1.
        const auto s32 = static_cast<int32_t>(s64);
        std::snprintf(want, sizeof want, "%" PRId32, s32);
        EXPECT_STREQ(cmn::int2ch(s32, got), want);
        const auto u32 = static_cast<uint32_t>(r);
        // int2hex has a fixed width, so printf needs the zero padding to eight digits to match it.
        std::snprintf(want, sizeof want, "%08" PRIX32, u32);
        EXPECT_STREQ(cmn::int2hex(u32, got), want);
    }
}

// The width follows the type and not the value: two digits for a byte, four for a short, eight for
// an int. So 15 gives "000F" as a short, and 48879 is 0xBEEF.
TEST(IntConv, FixedHexWritesLeadingZerosUpperCase) {
    ExpectBothForms("0A", [](auto* b) { return cmn::byte2hex(10, b); });
    ExpectBothForms("FF", [](auto* b) { return cmn::byte2hex(255, b); });
    ExpectBothForms("BEEF", [](auto* b) { return cmn::short2hex(48879, b); });
    ExpectBothForms("000F", [](auto* b) { return cmn::short2hex(15, b); });
    ExpectBothForms("0000001F", [](auto* b) { return cmn::int2hex(31u, b); });
    ExpectBothForms("DEADBEEF", [](auto* b) { return cmn::int2hex(0xDEADBEEFu, b); });
}

TEST(IntConv, BytesToHexCutsToBufferSize) {
    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // A bufSize of 0 means no limit. Otherwise as many whole pairs are written as fit beside the
    // terminator: size 8 leaves 7 characters, so three pairs, "DEADBE"; size 2 leaves one, which
    // holds no pair, so the text is empty.
    struct Case {
        uint32_t count;
        uint32_t bufSize;
        const char* expected;
    } cases[] = {
        {4, 0, "DEADBEEF"}, {4, 9, "DEADBEEF"}, {4, 8, "DEADBE"}, {4, 6, "DEAD"},
        {4, 2, ""},         {4, 1, ""},         {0, 0, ""},       {1, 0, "DE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " size " << c.bufSize);
        ExpectBothForms(c.expected, [&](auto* b) { return cmn::bytes2hex(bytes, c.count, b, c.bufSize); });
    }
    // With a size given, nothing is written past it (ASan checks the exact-size heap block).
    auto exact = std::make_unique<char[]>(5);
    // Two pairs and the terminator fill the five characters exactly, so one character more would
    // leave the block.
    EXPECT_STREQ(cmn::bytes2hex(bytes, 4, exact.get(), 5), "DEAD");

    // A null source leaves the buffer as it was, without even a terminator, and a null buffer
    // comes back as null.
    char untouched[4] = "abc";
    EXPECT_EQ(cmn::bytes2hex(nullptr, 4, untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc");
    EXPECT_EQ(cmn::bytes2hex(bytes, 4, static_cast<char*>(nullptr), 0), nullptr);
}

// Which parser a row of the failure-rules table runs.
enum class Op { ChUint, ChInt, HexUint, HexInt, StrUint, StrInt };

// One row of the table. Both values are 64 bits wide so that the same fields hold 4294967295 for
// the unsigned parsers and -2147483648 for the signed ones.
struct ParseCase {
    Op op;
    const char* text;
    int64_t before;  // target before the call
    bool ok;
    // On overflow the value stays as it was before the digit that didn't fit: "4294967296" stops
    // at 429496729. Hexadecimal digits are appended, so "F" on an old value of 1 gives 1 * 16 + 15
    // = 31, and "1" on 0x10000000 is refused because the top digit would be lost.
    int64_t after;  // target after the call
};

// The target rules on failure differ per parser: ch2uint clears and keeps the digits read,
// ch2int leaves the target alone, the hexadecimal forms append to the old value.
const ParseCase kParseCases[] = {
    // ch2uint
    {Op::ChUint, "", 77, true, 0},
    {Op::ChUint, "0", 77, true, 0},
    {Op::ChUint, "4294967295", 0, true, 4294967295},
    {Op::ChUint, "4294967296", 0, false, 429496729},
    {Op::ChUint, "42949672950", 0, false, 4294967295},
    {Op::ChUint, "12a", 77, false, 12},
    {Op::ChUint, "+5", 77, false, 0},
    {Op::ChUint, "-5", 77, false, 0},
    {Op::ChUint, " 1", 77, false, 0},
    {Op::ChUint, "1 ", 77, false, 1},
    {Op::ChUint, "007", 77, true, 7},
    // ch2int
    {Op::ChInt, "", 77, true, 0},
    {Op::ChInt, "-", 77, true, 0},
    {Op::ChInt, "+", 77, true, 0},
    {Op::ChInt, "+12", 77, true, 12},
    {Op::ChInt, "-2147483648", 77, true, -2147483648LL},
    {Op::ChInt, "2147483647", 77, true, 2147483647},
    {Op::ChInt, "2147483648", 77, false, 77},
    {Op::ChInt, "-2147483649", 77, false, 77},
    {Op::ChInt, "4294967296", 77, false, 77},
    {Op::ChInt, "12a", 77, false, 77},
    {Op::ChInt, " 1", 77, false, 77},
    {Op::ChInt, "--1", 77, false, 77},
    {Op::ChInt, "+-1", 77, false, 77},
    // hex2uint
    {Op::HexUint, "", 77, true, 77},
    {Op::HexUint, "ff", 0, true, 255},
    {Op::HexUint, "FFFFFFFF", 0, true, 4294967295},
    {Op::HexUint, "aBcD", 0, true, 0xABCD},
    {Op::HexUint, "100000000", 0, false, 0x10000000},
    {Op::HexUint, "F", 1, true, 31},
    {Op::HexUint, "1g", 0, false, 1},
    {Op::HexUint, "0x1", 0, false, 0},
    {Op::HexUint, "1", 0x10000000, false, 0x10000000},
    // hex2int: same bits as signed
    {Op::HexInt, "FFFFFFFF", 0, true, -1},
    {Op::HexInt, "80000000", 0, true, -2147483648LL},
    {Op::HexInt, "7fffffff", 0, true, 2147483647},
    {Op::HexInt, "-1", 0, false, 0},
    {Op::HexInt, "12z", 5, false, 0x512},
    // str2uint / str2int
    {Op::StrUint, "0x1F", 0, true, 31},
    {Op::StrUint, "0XfF", 0, true, 255},
    {Op::StrUint, "0x", 77, true, 77},
    {Op::StrUint, "010", 77, true, 10},
    {Op::StrUint, "0", 77, true, 0},
    {Op::StrUint, "", 77, true, 0},
    {Op::StrUint, "12a", 77, false, 12},
    {Op::StrUint, "0x1g", 0, false, 1},
    {Op::StrInt, "0x1F", 0, true, 31},
    {Op::StrInt, "0X", 0, true, 0},
    {Op::StrInt, "0xFFFFFFFF", 0, true, -1},
    {Op::StrInt, "-0x1F", 77, false, 77},
    {Op::StrInt, "010", 0, true, 10},
    {Op::StrInt, "-12", 0, true, -12},
    {Op::StrInt, "2147483648", 77, false, 77},
};

// Runs one parser with `value` as its target and stores the target back, also on failure, so that
// the caller can check what a refused text left behind. The character type of `text` selects the
// byte or the wide form.
template <typename C>
bool RunParse(Op op, int64_t& value, const C* text) {
    uint32_t u = static_cast<uint32_t>(value);
    int32_t s = static_cast<int32_t>(value);
    bool ok = false;
    // There is no default case, so a compiler that warns about unhandled enumerators points out a
    // new Op; without a case the result would stay false.
    switch (op) {
        case Op::ChUint:
            ok = cmn::ch2uint(u, text);
            break;
        case Op::HexUint:
            ok = cmn::hex2uint(u, text);
            break;
        case Op::StrUint:
            ok = cmn::str2uint(u, text);
            break;
        case Op::ChInt:
            ok = cmn::ch2int(s, text);
            break;
        case Op::HexInt:
            ok = cmn::hex2int(s, text);
            break;
        case Op::StrInt:
            ok = cmn::str2int(s, text);
            break;
    }
    // The same 32 bits widen differently: "FFFFFFFF" must come back as 4294967295 from hex2uint
    // and as -1 from hex2int.
    const bool isUnsigned = op == Op::ChUint || op == Op::HexUint || op == Op::StrUint;
    value = isUnsigned ? int64_t(u) : int64_t(s);
    return ok;
}

TEST(IntConv, ParsersFollowTheirTargetRulesOnFailure) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(testing::Message()
                     << "op " << int(c.op) << " text \"" << c.text << "\" before " << c.before);
        // Each form starts from its own copy of the old value. With a shared one the wide run of
        // "ff" would append to 255 and give 65535.
        int64_t narrow = c.before;
        EXPECT_EQ(RunParse(c.op, narrow, c.text), c.ok);
        EXPECT_EQ(narrow, c.after);
        const std::wstring wide = Widen(c.text);
        int64_t wideValue = c.before;
        EXPECT_EQ(RunParse(c.op, wideValue, wide.c_str()), c.ok) << "wide form";
        EXPECT_EQ(wideValue, c.after) << "wide form";
    }
}

TEST(IntConv, WideParsersRejectNonAsciiLookalikes) {
    uint32_t u = 0;
    // Fullwidth digit one and a character whose low byte is '1'.
    EXPECT_FALSE(cmn::ch2uint(u, L"\xFF11"));
    // 0x0131 cut to a byte is 0x31, the digit '1', so a parser that narrows before it checks would
    // accept it. 0x0141 below does the same with 'A'.
    EXPECT_FALSE(cmn::ch2uint(u, L"\x0131"));
    // The hexadecimal parser appends to its target, so it starts from 0 here; a refusal can then
    // come only from the character and not from an overflow.
    u = 0;
    EXPECT_FALSE(cmn::hex2uint(u, L"\x0141"));
    // hex2byte has no success flag, so a refused character shows as 0.
    EXPECT_EQ(cmn::hex2byte(L"\x0141"), 0);
}

// Null is not treated like an empty text, which the table shows as accepted and, for the decimal
// parsers, as setting the target to 0.
TEST(IntConv, NullTextIsRejectedWithoutTouchingTarget) {
    uint32_t u = 5;
    int32_t s = 6;
    EXPECT_FALSE(cmn::ch2uint(u, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(cmn::ch2int(s, static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(cmn::hex2uint(u, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(cmn::str2int(s, static_cast<const char*>(nullptr)));
    EXPECT_EQ(u, 5u);
    EXPECT_EQ(s, 6);
}

TEST(IntConv, ParsersReadBackWhatFormattersWrite) {
    std::mt19937 rng(777);
    char buf[32];
    wchar_t wbuf[32];
    for (int i = 0; i < 20000; ++i) {
        // The shift of 0 to 31 brings in short numbers as well as ten-digit ones.
        const uint32_t u = rng() >> (rng() % 32);
        const auto s = static_cast<int32_t>(rng());
        uint32_t gotU = 0;
        int32_t gotS = 0;
        ASSERT_TRUE(cmn::ch2uint(gotU, cmn::uint2ch(u, buf)));
        EXPECT_EQ(gotU, u);
        ASSERT_TRUE(cmn::ch2int(gotS, cmn::int2ch(s, wbuf)));
        EXPECT_EQ(gotS, s);
        // Needed because hex2uint appends: with the decimal result still in place, eight more
        // digits would overflow for any u other than 0.
        gotU = 0;
        ASSERT_TRUE(cmn::hex2uint(gotU, cmn::int2hex(u, buf)));
        EXPECT_EQ(gotU, u);
        gotS = 0;
        // Negative numbers travel as their unsigned bits: -1 is written as "FFFFFFFF" and must
        // read back as -1.
        ASSERT_TRUE(cmn::hex2int(gotS, cmn::int2hex(static_cast<uint32_t>(s), wbuf)));
        EXPECT_EQ(gotS, s);
    }
}

TEST(IntConv, HexToByteReadsOneOrTwoDigits) {
    // At most two digits count, so "123" gives 0x12. A single digit stands for itself when no
    // second one follows, as in "AZ", while a bad first character gives 0 whatever comes after it.
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"A", 10}, {"AZ", 10}, {"ZA", 0},   {"ff", 255},
                 {"", 0},   {"0f", 15}, {"F0", 240}, {"123", 0x12}};
    for (const auto& c : cases) {
        EXPECT_EQ(cmn::hex2byte(c.text), c.expected) << c.text;
        EXPECT_EQ(cmn::hex2byte(Widen(c.text).c_str()), c.expected) << c.text;
    }
    EXPECT_EQ(cmn::hex2byte(static_cast<const char*>(nullptr)), 0);
}

TEST(IntConv, HexToByte4PutsFirstPairLowestAndStopsAtEnd) {
    // Pair number i lands in bits 8 * i and up. A bad pair counts as 0 without moving the later
    // ones, so "11zz3344" gives 0x44330011; a lone last digit is a value of its own, so "112"
    // gives 0x0211.
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"11223344", 0x44332211u},
        {"ffFFffFF", 0xFFFFFFFFu},
        {"1122334455", 0x44332211u},
        {"112233", 0x00332211u},
        {"1", 0x1u},
        {"", 0u},
        {"11zz3344", 0x44330011u},
        {"112", 0x00000211u},
    };
    for (const auto& c : cases) {
        // Exact-size heap copies: ASan reports any read past the terminating NUL.
        const size_t n = std::strlen(c.text) + 1;
        // The block includes the terminator and nothing more, so a parser that fetches four pairs
        // without looking for the end is caught on the short texts.
        auto narrow = std::make_unique<char[]>(n);
        std::memcpy(narrow.get(), c.text, n);
        auto wide = std::make_unique<wchar_t[]>(n);
        for (size_t i = 0; i < n; ++i)
            wide[i] = static_cast<wchar_t>(c.text[i]);
        EXPECT_EQ(cmn::hex2byte4(narrow.get()), c.expected) << c.text;
        EXPECT_EQ(cmn::hex2byte4(wide.get()), c.expected) << c.text;
    }
    EXPECT_EQ(cmn::hex2byte4(static_cast<const wchar_t*>(nullptr)), 0u);
}

}  // namespace

}  // namespace int_conv_test
