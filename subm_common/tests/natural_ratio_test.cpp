/*
 * Checks a ratio of two unsigned 32-bit numbers and the functions that use it to convert counts
 * between time bases. Most tests walk through tables of cases, with extra weight on the ends of
 * the number ranges. A ratio with denominator 0 has no value; the tests pin how each operation
 * answers that, be it with 0, with false or by leaving the ratio alone. The JSON test writes
 * ratios, reads them back and lists the forms that are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "json/json_value.h"
#include "ratio/NaturalRatio.h"

using ratio::NaturalRatio32;

namespace {

// The largest count, which ResampleCounter also stores when a result does not fit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

TEST(NaturalRatio, ValuesAndRounding) {
    // A row holds the ratio, its value, the inverted value, and the three roundings to whole
    // numbers. For 7/2 that is 3.5, 2/7, 4, 3 and 4.
    struct Case {
        NaturalRatio32 r;
        double value, inversion;
        uint64_t up;
        uint32_t down;
        uint64_t nearest;
    };
    const Case cases[] = {
        {{7, 2}, 3.5, 2.0 / 7.0, 4, 3, 4},
        {{5, 2}, 2.5, 0.4, 3, 2, 3},  // halves go up
        {{0, 3}, 0.0, 0.0, 0, 0, 0},
        {{3, 0}, 0.0, 0.0, 0, 0, 0},  // no value
        {{48000, 1}, 48000.0, 1.0 / 48000.0, 48000, 48000, 48000},
        // The 64-bit sums cannot wrap at the top of the 32-bit range.
        {{0xFFFFFFFF, 0xFFFFFFFE},
         double(0xFFFFFFFFu) / double(0xFFFFFFFEu),
         double(0xFFFFFFFEu) / double(0xFFFFFFFFu),
         2,
         1,
         1},
    };
    for (const Case& c : cases) {
        // The loop shares its checks among all rows, so the trace names the failing ratio.
        SCOPED_TRACE(testing::Message() << c.r.numerator << "/" << c.r.denominator);
        EXPECT_DOUBLE_EQ(c.r.GetValue(), c.value);
        EXPECT_DOUBLE_EQ(c.r.GetInversionValue(), c.inversion);
        EXPECT_EQ(c.r.GetRoundedUp(), c.up);
        EXPECT_EQ(c.r.GetRoundedDown(), c.down);
        EXPECT_EQ(c.r.GetRoundedNearest(), c.nearest);
    }
    EXPECT_DOUBLE_EQ(NaturalRatio32(3, 4).GetScaledValue(10.0), 7.5);
    // A ratio without value scales everything to 0 instead of dividing by zero.
    EXPECT_DOUBLE_EQ(NaturalRatio32(3, 0).GetScaledValue(10.0), 0.0);
    const NaturalRatio32 inv = NaturalRatio32(3, 4).GetInversion();
    EXPECT_EQ(inv.numerator, 4u);
    EXPECT_EQ(inv.denominator, 3u);
}

TEST(NaturalRatio, Comparisons) {
    // Equality goes by value and not by terms: 48000 * 2 equals 96000 * 1.
    EXPECT_TRUE(NaturalRatio32(48000, 1) == NaturalRatio32(96000, 2));
    EXPECT_FALSE(NaturalRatio32(48000, 1) != NaturalRatio32(96000, 2));
    EXPECT_TRUE(NaturalRatio32(1, 2) != NaturalRatio32(1, 3));

    struct Less {
        NaturalRatio32 a, b;
        bool less;
    };
    const Less cases[] = {
        {{1, 2}, {1, 3}, false},  // equal numerators: the larger denominator is smaller
        {{1, 3}, {1, 2}, true},
        {{2, 3}, {3, 4}, true},
        {{3, 4}, {2, 3}, false},
        {{2, 5}, {3, 5}, true},  // equal denominators
        {{1, 2}, {2, 4}, false},
        // Products above 32 bits are exact.
        {{0xFFFFFFFF, 0xFFFFFFFE}, {0xFFFFFFFE, 0xFFFFFFFD}, true},
    };
    for (const Less& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less) << c.a.numerator << "/" << c.a.denominator << " < " << c.b.numerator
                                     << "/" << c.b.denominator;
    }

    // Against integers.
    EXPECT_TRUE(NaturalRatio32(5, 1) < 6u);
    EXPECT_FALSE(NaturalRatio32(6, 1) < 6u);
    EXPECT_TRUE(NaturalRatio32(6, 5) < 6u);  // v equals the numerator, denominator above 1
    // 13/2 is 6.5; integer division would cut it to 6, so both this case and 11/2 = 5.5 below need
    // the fraction to be respected.
    EXPECT_FALSE(NaturalRatio32(13, 2) < 6u);
    EXPECT_TRUE(NaturalRatio32(11, 2) < uint64_t(6));
    EXPECT_TRUE(NaturalRatio32(0xFFFFFFFF, 0xFFFFFFFF) < uint64_t(1) << 40);  // no 64-bit wrap
    // A ratio is at least 0 and so not less than a negative number. Converting -1 to unsigned
    // first would turn it into a huge value and give the opposite answer.
    EXPECT_FALSE(NaturalRatio32(0, 1) < -1);
    EXPECT_FALSE(NaturalRatio32(0, 1) < int64_t(-5));
    EXPECT_TRUE(NaturalRatio32(0, 1) < 1);
    EXPECT_TRUE(NaturalRatio32(1, 2) < 0.6);
    // 0.5 is exact as a float, so equality is really tested here, while 0.6 above is clearly
    // larger.
    EXPECT_FALSE(NaturalRatio32(1, 2) < 0.5f);

    // max and min: a first ratio without value gives the second; equal ratios give the first
    // from max and the second from min.
    const NaturalRatio32 half(1, 2), twoQuarters(2, 4), third(1, 3), none(5, 0);
    EXPECT_EQ(&ratio::max(half, third), &half);
    EXPECT_EQ(&ratio::max(third, half), &half);
    EXPECT_EQ(&ratio::min(half, third), &third);
    EXPECT_EQ(&ratio::max(half, twoQuarters), &half);
    EXPECT_EQ(&ratio::min(half, twoQuarters), &twoQuarters);
    EXPECT_EQ(&ratio::max(none, third), &third);
    EXPECT_EQ(&ratio::min(none, third), &third);
    // The missing value is now the second argument, and the first ratio is returned from both max
    // and min.
    EXPECT_EQ(&ratio::max(third, none), &third);
    EXPECT_EQ(&ratio::min(third, none), &third);
}

TEST(NaturalRatio, ReduceAndArithmetic) {
    struct ReduceCase {
        NaturalRatio32 in, out;
        bool changed;
    };
    // 44100/1000 shrinks by the common divisor 100 to 441/10. The flag tells whether the terms
    // changed; ratios with a zero term are left as they are.
    const ReduceCase reduce[] = {
        {{44100, 1000}, {441, 10}, true}, {{7, 7}, {1, 1}, true},  {{1, 1}, {1, 1}, false},
        {{0, 5}, {0, 5}, false},          {{5, 0}, {5, 0}, false}, {{3, 4}, {3, 4}, false},
    };
    // The row is copied because Reduce works in place.
    for (ReduceCase c : reduce) {
        const bool changed = c.in.Reduce();
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(c.in.numerator, c.out.numerator);
        EXPECT_EQ(c.in.denominator, c.out.denominator);
    }

    enum Op { MulInt, DivInt };
    struct ArithCase {
        NaturalRatio32 in;
        Op op;
        uint32_t m;
        NaturalRatio32 out;
    };
    // A factor shared by the integer and the opposite term is cancelled before multiplying. 3/4 *
    // 8 cancels 4 and gives 6/1; 3/4 / 6 cancels 3 and gives 1/8. The result is not reduced any
    // further: 6/4 / 9 becomes 2/12 and not 1/6. Dividing by 0 gives denominator 0, a ratio
    // without value, and a ratio that already lacks one stays unchanged.
    const ArithCase arith[] = {
        {{3, 4}, MulInt, 8, {6, 1}},  {{3, 4}, DivInt, 6, {1, 8}},  {{3, 0}, MulInt, 8, {3, 0}},
        {{3, 0}, DivInt, 6, {3, 0}},  {{3, 4}, MulInt, 0, {0, 4}},  {{3, 4}, MulInt, 4, {3, 1}},
        {{3, 4}, MulInt, 5, {15, 4}}, {{3, 4}, DivInt, 0, {3, 0}},  {{0, 4}, DivInt, 5, {0, 20}},
        {{3, 4}, DivInt, 3, {1, 4}},  {{3, 4}, DivInt, 5, {3, 20}}, {{6, 4}, DivInt, 9, {2, 12}},
    };
    for (ArithCase c : arith) {
        if (c.op == MulInt) {
            c.in *= c.m;
        } else {
            c.in /= c.m;
        }
        EXPECT_EQ(c.in.numerator, c.out.numerator) << (c.op == MulInt ? "*= " : "/= ") << c.m;
        EXPECT_EQ(c.in.denominator, c.out.denominator) << (c.op == MulInt ? "*= " : "/= ") << c.m;
    }

    NaturalRatio32 r(3, 4);
    // Multiplying by another ratio cancels nothing: 3 * 2 = 6 and 4 * 6 = 24.
    r *= NaturalRatio32(2, 6);
    EXPECT_EQ(r.numerator, 6u);
    EXPECT_EQ(r.denominator, 24u);
    // Dividing multiplies crosswise: 6 * 5 = 30 and 24 * 2 = 48.
    r /= NaturalRatio32(2, 5);
    EXPECT_EQ(r.numerator, 30u);
    EXPECT_EQ(r.denominator, 48u);
    // The argument is the object being changed. Both of its terms must be read before one is
    // written, otherwise the new denominator would be computed from the new numerator 1440.
    r /= r;  // reading itself
    EXPECT_EQ(r.numerator, 30u * 48u);
    EXPECT_EQ(r.denominator, 48u * 30u);
    r.Invert();
    // The terms differ, so the swap is visible.
    NaturalRatio32 s(2, 9);
    s.Invert();
    EXPECT_EQ(s.numerator, 9u);
    EXPECT_EQ(s.denominator, 2u);
}

TEST(NaturalRatio, DivideAndRound) {
    // A result of 0 has several meanings: a true zero, a ratio without value, a zero divisor, or a
    // quotient too large for 32 bits. 44100 / 1000 = 44.1 shows the normal case, 45 up and 44
    // down.
    struct Case {
        NaturalRatio32 a, b;
        uint32_t up, down;
    };
    const Case cases[] = {
        {{48000, 1}, {1000, 1}, 48, 48},
        {{44100, 1}, {1000, 1}, 45, 44},
        {{1, 3}, {1, 1}, 1, 0},  // dividend below divisor
        {{0, 3}, {1, 1}, 0, 0},  // a zero term
        {{3, 0}, {1, 1}, 0, 0},
        {{3, 1}, {0, 1}, 0, 0},
        {{3, 1}, {1, 0}, 0, 0},
        {{0xFFFFFFFF, 1}, {1, 2}, 0, 0},  // does not fit 32 bits
        {{0xFFFFFFFF, 1}, {1, 1}, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.numerator << "/" << c.a.denominator << " : " << c.b.numerator
                                        << "/" << c.b.denominator);
        EXPECT_EQ(ratio::DivideAndRoundUp(c.a, c.b), c.up);
        EXPECT_EQ(ratio::DivideAndRoundDown(c.a, c.b), c.down);
    }
}

TEST(ResampleCounter, RoundingModesAndSigns) {
    const NaturalRatio32 perSample(1, 48000), perMs(1, 1000);
    // x counts units of the time base from, and the result counts units of to, so the exact value
    // is x * from / to.
    struct Case {
        int64_t x;
        NaturalRatio32 from, to;
        // The modes are toward zero, up, down and nearest. Up and down follow the number line and
        // not the magnitude, so -20.854 gives -20 for up and -21 for down.
        int64_t expected[4];  // by rounding 0, 1, 2, 3
    };
    const Case cases[] = {
        // 1001 samples are 20.854 ms.
        {1001, perSample, perMs, {20, 21, 20, 21}},
        {-1001, perSample, perMs, {-20, -20, -21, -21}},
        // Exact results need no rounding.
        {48000, perSample, perMs, {1000, 1000, 1000, 1000}},
        {-96, perSample, perMs, {-2, -2, -2, -2}},
        // Halves: 24 samples are 0.5 ms; the nearest rounding goes away from zero.
        {24, perSample, perMs, {0, 1, 0, 1}},
        {-24, perSample, perMs, {0, 0, -1, -1}},
        // Just below a half rounds toward the nearer integer.
        {23, perSample, perMs, {0, 1, 0, 0}},
        // Growing counts: milliseconds to 44.1 kHz samples (44.1 per ms).
        {7, perMs, NaturalRatio32(1, 44100), {308, 309, 308, 309}},
        {-7, perMs, NaturalRatio32(1, 44100), {-308, -308, -309, -309}},
        // Equal time bases, written differently, keep the count.
        {-12345, NaturalRatio32(1, 48000), NaturalRatio32(2, 96000), {-12345, -12345, -12345, -12345}},
        {0, perSample, perMs, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (uint32_t mode = 0; mode < 4; ++mode) {
            // A value found in none of the rows, so a call that does not write its result is
            // noticed.
            int64_t result = -777;
            EXPECT_TRUE(ratio::ResampleCounter(c.x, c.from, c.to, result, ratio::Rounding(mode)));
            EXPECT_EQ(result, c.expected[mode]) << "x=" << c.x << " rounding " << mode;
        }
    }
}

TEST(ResampleCounter, RatiosWithoutValueFail) {
    const NaturalRatio32 good(1, 1000);
    // A zero numerator is refused like a zero denominator, since a time base of length 0 cannot be
    // converted from or to.
    const NaturalRatio32 bad[] = {{0, 1000}, {1, 0}};
    for (const NaturalRatio32& b : bad) {
        int64_t result = 5;
        EXPECT_FALSE(ratio::ResampleCounter(10, b, good, result, ratio::RoundUp));
        // The earlier 5 is overwritten with 0, so a failed call does not leave a stale count
        // behind.
        EXPECT_EQ(result, 0);
        result = 5;
        EXPECT_FALSE(ratio::ResampleCounter(10, good, b, result, ratio::RoundUp));
        EXPECT_EQ(result, 0);
    }
}

TEST(ResampleCounter, SaturatesAtTheLargestCount) {
    // Each unit becomes 1000 units: growth beyond the 64-bit range saturates with false,
    // also for negative counts.
    const NaturalRatio32 perSec(1, 1), perMs(1, 1000);
    // kMax / 1000 + 1 is the smallest positive count that overflows. The most negative count is
    // included because its magnitude does not fit a signed 64-bit number.
    for (int64_t x : {kMax, kMax / 1000 + 1, -kMax, std::numeric_limits<int64_t>::min()}) {
        for (uint32_t mode = 0; mode < 4; ++mode) {
            int64_t result = 0;
            EXPECT_FALSE(ratio::ResampleCounter(x, perSec, perMs, result, ratio::Rounding(mode))) << x;
            // The stored limit is positive even for negative counts, so a caller has to look at
            // the return value and not just at the sign or size of the result.
            EXPECT_EQ(result, kMax) << x;
        }
    }
    // The largest count that still fits.
    int64_t result = 0;
    EXPECT_TRUE(ratio::ResampleCounter(kMax / 1000, perSec, perMs, result, ratio::RoundUp));
    // The division cut off a remainder, so this is slightly below kMax; one unit more would
    // already overflow.
    EXPECT_EQ(result, (kMax / 1000) * 1000);

    // 3/2 growth (num 3, den 2): at the quotient limit the rounded remainder decides.
    const NaturalRatio32 from(3, 1), to(2, 1);
    const int64_t lim = kMax / 3;
    // The cases below rely on kMax leaving remainder 1 when divided by 3, so this is confirmed
    // first.
    ASSERT_EQ(3 * lim + 1, kMax);
    EXPECT_TRUE(ratio::ResampleCounter(2 * lim, from, to, result, ratio::RoundUp));
    // 2 * lim * 3 / 2 is exact, so the rounding mode does not matter.
    EXPECT_EQ(result, 3 * lim);
    // 2 * lim + 1 gives 3 * lim + 1.5: truncated it is exactly the largest count ...
    EXPECT_TRUE(ratio::ResampleCounter(2 * lim + 1, from, to, result, ratio::RoundTowardZero));
    EXPECT_EQ(result, kMax);
    // The exact value is -(3 * lim + 1.5). Rounding up moves it toward zero, to -kMax, which still
    // fits.
    EXPECT_TRUE(ratio::ResampleCounter(-(2 * lim + 1), from, to, result, ratio::RoundUp));
    EXPECT_EQ(result, -kMax);
    // ... rounded away from zero it no longer fits.
    for (uint32_t mode : {1u, 3u}) {
        result = 0;
        // Rounding up or to the nearest gives 3 * lim + 2, one more than kMax.
        EXPECT_FALSE(ratio::ResampleCounter(2 * lim + 1, from, to, result, ratio::Rounding(mode)));
        EXPECT_EQ(result, kMax);
    }
    // For a negative count it is rounding down that leads away from zero and past the limit.
    EXPECT_FALSE(ratio::ResampleCounter(-(2 * lim + 1), from, to, result, ratio::RoundDown));
    EXPECT_EQ(result, kMax);
    // The exact value is 3 * lim + 3, two above kMax, so even truncation cannot save it.
    EXPECT_FALSE(ratio::ResampleCounter(2 * lim + 2, from, to, result, ratio::RoundTowardZero));
    EXPECT_EQ(result, kMax);

    // Shrinking counts never saturate, even from the most negative count.
    EXPECT_TRUE(
        ratio::ResampleCounter(std::numeric_limits<int64_t>::min(), perMs, perSec, result, ratio::RoundDown));
    // The division in C++ cuts toward zero. The fraction .808 is not zero, so rounding down needs
    // one less.
    EXPECT_EQ(result, std::numeric_limits<int64_t>::min() / 1000 - 1);
}

TEST(NaturalRatio, JsonFormAndRejections) {
    JSON::Value v = JSON::Value();
    // Makes v an object first, to show that writing the ratio turns it into an array and drops the
    // old member.
    v[L"junk"] = 1;  // replaced entirely
    NaturalRatio32(44100, 1000).GetToJson(v);
    ASSERT_EQ(v.Type(), JSON::ObjectType_Array);
    ASSERT_EQ(v.ArraySize(), 2u);
    // The terms are written as they are, 44100 and 1000, without reducing them to 441/10.
    EXPECT_EQ(long(v[0]), 44100);
    EXPECT_EQ(long(v[1]), 1000);

    NaturalRatio32 back;
    ASSERT_TRUE(back.SetFromJson(v));
    EXPECT_EQ(back.numerator, 44100u);
    EXPECT_EQ(back.denominator, 1000u);

    // The full unsigned range comes back whole.
    NaturalRatio32(0xFFFFFFFF, 0).GetToJson(v);
    // 0xFFFFFFFF lies above the signed 32-bit range, and the denominator 0 is accepted: reading
    // checks the form and range of the terms, not whether the ratio has a value.
    ASSERT_TRUE(back.SetFromJson(v));
    EXPECT_EQ(back.numerator, 0xFFFFFFFFu);
    EXPECT_EQ(back.denominator, 0u);

    // The parameters are generic, so the JSON type of an element follows from the argument; this
    // is how the string and double elements below are made.
    auto pair = [](auto a, auto b) {
        JSON::Value p;
        p[0u] = a;
        p[1u] = b;
        return p;
    };
    JSON::Value one;
    one[0u] = 48000;
    JSON::Value three = pair(48000, 1);
    three[2u] = 1;
    JSON::Value object;
    object[L"num"] = 48000;
    JSON::Value integer;
    integer = 48000;
    JSON::Value emptyArray;
    // An array without elements, as opposed to the undefined value in the list below.
    emptyArray.SetTypeArray();
    JSON::Value withNull = pair(48000, 1);
    withNull[1u] = JSON::LiteralValue_Null;

    // Exactly two integer elements within the unsigned 32-bit range are accepted. Even 48000.0 is
    // refused, although it is a whole number. Cut to 32 bits, -1 would become 4294967295 and
    // 4294967296 would become 0.
    const std::pair<const char*, JSON::Value> rejected[] = {
        {"one element", one},
        {"three elements", three},
        {"empty array", emptyArray},
        {"string element", pair(L"48000", 1)},
        {"double element", pair(48000.0, 1)},
        {"null element", withNull},
        {"object", object},
        {"integer", integer},
        {"undefined", JSON::Value()},
        // Out of the 32-bit range: taken as they are they would name another rate.
        {"negative", pair(-1, 1)},
        {"above 32 bits", pair(48000, 4294967296l)},
    };
    for (const auto& [what, value] : rejected) {
        // 3/7 occurs in none of the rejected values, so a change to the target shows. Some rows
        // have a valid first element and a bad second one; both must be checked before either term
        // is stored.
        NaturalRatio32 r(3, 7);
        EXPECT_FALSE(r.SetFromJson(value)) << what;
        EXPECT_EQ(r.numerator, 3u) << what;
        EXPECT_EQ(r.denominator, 7u) << what;
    }
}
