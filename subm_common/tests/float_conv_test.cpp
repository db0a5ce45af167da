/*
 * Checks the text form that cmn::float2ch, float2str and float2wstr give to doubles, and the table
 * of cached powers of ten in cmn::impl. Fixed cases pin exact texts, a Python process recomputes
 * the table, and a seeded stream of random values is read back with strtod and compared bit for
 * bit. LayoutError judges a text from its characters alone, so the random test and the non-finite
 * test can share it without asking the formatter how it chose the form.
 */
#include "text/float_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace float_conv_test {

namespace {

// Widens byte by byte, which is right for ASCII only; the expected texts consist of digits, sign,
// point and 'e'.
std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Copying the bytes is the defined way to reinterpret them; reading through a cast pointer would
// break the aliasing rules.
double FromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Comparing representations tells -0.0 from 0.0, which the == operator treats as equal.
uint64_t ToBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

TEST(FloatConv, WritesExpectedTexts) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {-123.456, "-123.456"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {1e22, "1e22"},
        {123456789012345678.0, "1.2345678901234568e17"},
        {1e100, "1e100"},
        {-1.5e300, "-1.5e300"},
        {0.00001, "0.00001"},
        {0.000001, "0.000001"},
        {0.0000012345, "0.0000012345"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e-10, "1e-10"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        // Grisu2's digits are not always the shortest that read back.
        {1e23, "9.999999999999999e22"},
        // Beyond eight fractional digits the last digit is not adjusted.
        {6.737906766486423e-8, "6.737906766486424e-8"},
        {3470.2236295733287, "3470.2236295733289"},
        {3.0575629780103805e-197, "3.0575629780103807e-197"},
        // Exact integer digits stay plain even at 17 digits.
        {18014398509481984.0, "18014398509481985.0"},
    };
    for (const auto& c : cases) {
        char narrow[32];
        wchar_t wide[32];
        // Compares pointers, not texts: the function must hand back the start of the caller's
        // buffer.
        EXPECT_EQ(cmn::float2ch(c.value, narrow), narrow);
        EXPECT_STREQ(narrow, c.text);
        EXPECT_EQ(cmn::float2ch(c.value, wide), wide);
        EXPECT_EQ(std::wstring(wide), Widen(c.text));
        EXPECT_EQ(cmn::float2str(c.value), c.text);
        EXPECT_EQ(cmn::float2wstr(c.value), Widen(c.text));
    }
}

// Independent oracle for the table of cached powers: exact rational arithmetic in Python.
TEST(FloatConv, CachedPowersMatchExactPowersOfTen) {
    // Row i is 10^(-348 + 8i), from 10^-348 to 10^340, as a rounded 64-bit integer f times 2^e.
    // The first guess for e is too low on purpose and rises until v / 2^e drops below 2^64. For i
    // = 44, v is 10000, e starts at 14 - 1 - 70 = -57 and stops at -50. If rounding reaches 2^64
    // exactly, f is halved and e raised by one.
    const char* script =
        "from fractions import Fraction as F\n"
        "for i in range(87):\n"
        "    v = F(10) ** (-348 + 8 * i)\n"
        "    e = v.numerator.bit_length() - v.denominator.bit_length() - 70\n"
        "    while v / F(2) ** e >= 2 ** 64: e += 1\n"
        "    f = round(v / F(2) ** e)\n"
        "    if f == 2 ** 64: f, e = f // 2, e + 1\n"
        "    print(f, e)\n";
    const std::string command = "python3 -c '" + std::string(script) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int rows = 0;
    unsigned long long f = 0;
    int e = 0;
    while (std::fscanf(pipe, "%llu %d", &f, &e) == 2) {
        // Must be fatal and come first, since the next lines index the tables with this row.
        ASSERT_LT(rows, cmn::impl::kCachedPowersCount);
        EXPECT_EQ(cmn::impl::kCachedPowers_F[rows], f) << "entry " << rows;
        EXPECT_EQ(cmn::impl::kCachedPowers_E[rows], e) << "entry " << rows;
        // The top bit of each significand is set, so the entries use the full 64 bits of
        // precision.
        EXPECT_NE(cmn::impl::kCachedPowers_F[rows] >> 63, 0u) << "entry " << rows;
        ++rows;
    }
    // A missing interpreter or a failing script ends the loop early without an error there; the
    // exit status and the row count reveal it.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(rows, cmn::impl::kCachedPowersCount);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Checks the layout of one text on its own terms, without the formatter's digit/exponent pair:
// plain "I.F" while the first significant digit is at 10^-6 … 10^15 (or a 17-digit integer with
// ".0"), else exponent form "d[.ddd]e[-]x" without leading exponent zeros; at most 17 digits.
std::string LayoutError(const char* text, bool negative) {
    const char* p = text;
    if (negative != (*p == '-'))
        return "sign";
    if (*p == '-')
        ++p;
    const char* e = std::strchr(p, 'e');
    if (e == nullptr) {
        const char* dot = std::strchr(p, '.');
        if (dot == nullptr)
            return "plain form without point";
        const std::string ip(p, dot), fp(dot + 1);
        if (ip.empty() || fp.empty())
            return "empty part";
        for (char c : ip + fp)
            if (!IsDigit(c))
                return "non-digit";
        if (ip.size() > 1 && ip[0] == '0')
            return "leading zero";
        // Decimal exponent of the first significant digit: "123.456" gives 2, and "0.00001" has
        // four zeros after the point, so it gives -4 - 1 = -5.
        int exp10;
        std::string digits;
        if (ip != "0") {
            exp10 = int(ip.size()) - 1;
            digits = ip + fp;
        } else {
            const size_t first = fp.find_first_not_of('0');
            if (first == std::string::npos)
                return fp == "0" ? "" : "zero written as more than 0.0";
            exp10 = -int(first) - 1;
            digits = fp.substr(first);
        }
        // Trailing zeros only hold places, so "1000000000000000.0" counts as one significant
        // digit.
        digits.erase(digits.find_last_not_of('0') + 1);
        if (digits.size() > 17)
            return "more than 17 digits";
        if (exp10 < -6)
            return "plain form below 1e-6";
        if (exp10 == 16 && !(ip.size() == 17 && fp == "0"))
            return "plain form at 1e16";
        if (exp10 > 16)
            return "plain form above 1e17";
        return "";
    }
    // Exponent form.
    if (!IsDigit(p[0]) || p[0] == '0')
        return "mantissa start";
    size_t digits = 1;
    const char* q = p + 1;
    if (*q == '.') {
        ++q;
        if (q == e)
            return "empty fraction";
        for (; q < e; ++q, ++digits)
            if (!IsDigit(*q))
                return "non-digit";
    }
    // Without a point, q still stands on the second character, so a mantissa such as "12e5" is
    // caught here.
    if (q != e)
        return "junk before e";
    if (digits > 17)
        return "more than 17 digits";
    q = e + 1;
    const bool negExp = *q == '-';
    if (negExp)
        ++q;
    // Rejects a plus sign, a leading zero and a zero exponent alike.
    if (!IsDigit(*q) || *q == '0')
        return "exponent start";
    const size_t expLen = std::strlen(q);
    if (expLen > 3)
        return "exponent too long";
    for (size_t i = 0; i < expLen; ++i)
        if (!IsDigit(q[i]))
            return "non-digit exponent";
    const int exp10 = (negExp ? -1 : 1) * std::atoi(q);
    if (exp10 >= -6 && exp10 <= 15)
        return "exponent form inside the plain range";
    // "1.5e16" has two digits and passes; a 17-digit mantissa at this exponent is an integer that
    // fits the plain form with ".0".
    if (exp10 == 16 && digits == 17)
        return "17 digits at 1e16 belong in plain form";
    return "";
}

// Round trip through strtod plus the layout rules, over values drawn from several families so
// that every exponent, the plain/exponent borders and short decimals are all covered.
// 1,000,000 values; a few seconds under ASan+UBSan.
TEST(FloatConv, RandomDoublesReadBackAndFollowLayout) {
    // The fixed seed repeats the same values on each run, so a reported failure can be reproduced.
    std::mt19937_64 rng(20240611);
    constexpr int kCount = 1000000;
    char text[64];
    int failures = 0;
    // Stopping at ten failures keeps a broken formatter from flooding the log.
    for (int i = 0; i < kCount && failures < 10; ++i) {
        double v;
        switch (i % 4) {
            case 0: {  // any finite bit pattern: all exponents, subnormals included
                uint64_t bits;
                // An exponent field of all ones means infinity or NaN, so such patterns are drawn
                // again.
                do
                    bits = rng();
                while (((bits >> 52) & 0x7FF) == 0x7FF);
                v = FromBits(bits);
                break;
            }
            case 1: {  // short decimals across the plain/exponent borders
                // The mantissa may be 0, which brings zero into the test and, after the sign flip
                // below, negative zero.
                const double mantissa = double(rng() % 100000);
                const int exp10 = int(rng() % 50) - 25;
                v = mantissa * std::pow(10.0, exp10);
                break;
            }
            case 2:  // integers up to 2^63, around the 1e16/1e17 border
                // A random shift spreads the magnitudes; unshifted draws would nearly all lie
                // close to the top of the range.
                v = double(rng() >> (rng() % 64));
                break;
            default:  // neighbours of powers of ten
                v = std::pow(10.0, int(rng() % 600) - 300);
                v = (rng() & 1) ? std::nextafter(v, 0.0) : std::nextafter(v, HUGE_VAL);
                break;
        }
        if (rng() & 1)
            v = -v;
        cmn::float2ch(v, text);
        const size_t len = std::strlen(text);
        const double back = std::strtod(text, nullptr);
        const std::string layout = LayoutError(text, std::signbit(v));
        // The longest valid text is plain: sign, "0.", five zeros and 17 digits, so 1 + 2 + 5 + 17
        // = 25 characters.
        if (len > 25 || ToBits(back) != ToBits(v) || !layout.empty()) {
            ++failures;
            ADD_FAILURE() << "value bits " << std::hex << ToBits(v) << " text " << text << " read back bits "
                          << ToBits(back) << " layout: " << layout;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(FloatConv, NonFiniteValuesReadBackAsInfinity) {
    // Besides the usual values, this takes one NaN with all payload bits set and one with just the
    // lowest bit set.
    const double cases[] = {
        std::numeric_limits<double>::infinity(),  -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        FromBits(0x7FFFFFFFFFFFFFFFull),          FromBits(0x7FF0000000000001ull)};
    for (double v : cases) {
        char text[32];
        cmn::float2ch(v, text);
        SCOPED_TRACE(text);
        EXPECT_LE(std::strlen(text), 25u);
        // Passing the layout rules means the text is an ordinary decimal number, not a word such
        // as "inf"; strtod can then return infinity only because the number overflows.
        EXPECT_EQ(LayoutError(text, std::signbit(v)), "");
        const double back = std::strtod(text, nullptr);
        EXPECT_TRUE(std::isinf(back));
        EXPECT_EQ(std::signbit(back), std::signbit(v));
    }
}

}  // namespace

}  // namespace float_conv_test
