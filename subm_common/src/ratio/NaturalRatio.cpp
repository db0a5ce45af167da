/*
 * Does exact integer arithmetic on 32-bit fractions and converts unit counts from one time base to
 * another. Comparisons and divisions cross-multiply in 64 or 128 bits instead of using floating
 * point, while the in-place operators keep their terms in 32 bits. A zero denominator means no
 * value, and most results then fall back to 0. ResampleCounter builds on this: it reduces the
 * combined factor, splits the count into quotient and remainder, and rounds only the remainder's
 * share.
 */
#include "ratio/NaturalRatio.h"

#include <limits>

#include "json/json_value.h"

namespace ratio {

namespace {

// Euclid's algorithm. Gcd(a, 0) is a, and a smaller first argument is merely swapped in the first
// round.
template <typename T>
T Gcd(T a, T b) {
    while (b != 0) {
        const T r = a % b;
        a = b;
        b = r;
    }
    return a;
}

constexpr uint64_t kMaxResult = uint64_t(std::numeric_limits<int64_t>::max());

int64_t WithSign(uint64_t magnitude, bool negative) {
    // magnitude is at most INT64_MAX here, so both signs are representable.
    return negative ? -int64_t(magnitude) : int64_t(magnitude);
}

}  // namespace

double NaturalRatio32::GetValue() const {
    return denominator == 0 ? 0.0 : double(numerator) / double(denominator);
}

double NaturalRatio32::GetInversionValue() const {
    return numerator == 0 ? 0.0 : double(denominator) / double(numerator);
}

// Multiplies before dividing, so x = 1001 at 30000/1001 passes through 30030000 and gives 30000.
double NaturalRatio32::GetScaledValue(double x) const {
    return denominator == 0 ? 0.0 : x * double(numerator) / double(denominator);
}

uint64_t NaturalRatio32::GetRoundedUp() const {
    if (denominator == 0) {
        return 0;
    }
    // The sum is formed in 64 bits because numerator + denominator - 1 can pass 32. For
    // 30000/1001, 31000 / 1001 gives 30, where GetRoundedDown gives 29.
    return (uint64_t(numerator) + denominator - 1) / denominator;
}

uint32_t NaturalRatio32::GetRoundedDown() const {
    return denominator == 0 ? 0 : numerator / denominator;
}

uint64_t NaturalRatio32::GetRoundedNearest() const {
    if (denominator == 0) {
        return 0;
    }
    // Adding half the denominator lifts exact halves: 5/2 becomes (5 + 1) / 2 = 3. An odd
    // denominator has no exact half, so its truncated half is enough.
    return (uint64_t(numerator) + denominator / 2) / denominator;
}

// Equal by value, not by terms: 1/2 equals 2/4. A 0/0 ratio gives 0 on both sides and so equals
// every ratio; test the denominator first where that matters.
bool NaturalRatio32::operator==(const NaturalRatio32& other) const {
    return uint64_t(numerator) * other.denominator == uint64_t(other.numerator) * denominator;
}

bool NaturalRatio32::operator<(const NaturalRatio32& other) const {
    if (denominator == other.denominator) {
        return numerator < other.numerator;
    }
    if (numerator == other.numerator) {
        return denominator > other.denominator;
    }
    // Products of two 32-bit terms fit 64 bits, so the comparison is exact: 30000/1001 against
    // 30/1 compares 30000 with 30030.
    return uint64_t(numerator) * other.denominator < uint64_t(other.numerator) * denominator;
}

bool NaturalRatio32::operator<(uint64_t v) const {
    if (denominator == 1) {
        return numerator < v;
    }
    if (v == numerator) {
        return denominator > 1;
    }
    // v * denominator can pass 64 bits for large v.
    return (unsigned __int128)numerator < (unsigned __int128)v * denominator;
}

// Inverting a ratio of 0 gives a zero denominator, that is, a ratio without value.
void NaturalRatio32::Invert() {
    const uint32_t t = numerator;
    numerator = denominator;
    denominator = t;
}

// 48000/44100 has the common divisor 300 and becomes 160/147. A ratio with a zero term is left as
// it is, and 1/1 reports no change.
bool NaturalRatio32::Reduce() {
    if (numerator == 0 || denominator == 0) {
        return false;
    }
    if (numerator == denominator) {
        const bool changed = numerator != 1;
        numerator = denominator = 1;
        return changed;
    }
    const uint32_t g = Gcd(numerator, denominator);
    if (g < 2) {
        return false;
    }
    numerator /= g;
    denominator /= g;
    return true;
}

NaturalRatio32& NaturalRatio32::operator*=(uint32_t m) {
    if (denominator == 0) {
        return *this;
    }
    if (m == 0) {
        numerator = 0;
    } else if (m == denominator) {
        denominator = 1;
    } else {
        // Common factors are cancelled first to keep the terms small: 5/6 times 4 becomes 5/3
        // times 2, so 10/3. The caller must see that the remaining product fits 32 bits.
        const uint32_t g = Gcd(m, denominator);
        if (g > 1) {
            denominator /= g;
            m /= g;
        }
        numerator *= m;
    }
    return *this;
}

NaturalRatio32& NaturalRatio32::operator/=(uint32_t m) {
    if (denominator == 0) {
        return *this;
    }
    if (m == 0) {
        // Division by zero is recorded as a ratio without value, not raised as an error.
        denominator = 0;
    } else if (numerator == 0) {
        denominator *= m;
    } else if (m == numerator) {
        numerator = 1;
    } else {
        // Mirrors operator*=: 10/3 divided by 4 cancels 2 and leaves 5/6.
        const uint32_t g = Gcd(m, numerator);
        if (g > 1) {
            numerator /= g;
            m /= g;
        }
        denominator *= m;
    }
    return *this;
}

// Unlike the integer forms, nothing is cancelled here, so both products must fit 32 bits; calling
// Reduce() on the operands first helps.
NaturalRatio32& NaturalRatio32::operator*=(const NaturalRatio32& other) {
    numerator *= other.numerator;
    denominator *= other.denominator;
    return *this;
}

NaturalRatio32& NaturalRatio32::operator/=(const NaturalRatio32& other) {
    // Read other first: it may be this object.
    const uint32_t on = other.numerator, od = other.denominator;
    numerator *= od;
    denominator *= on;
    return *this;
}

void NaturalRatio32::GetToJson(JSON::Value& value) const {
    value.Clear();
    value.SetTypeArray();
    value[0u] = numerator;
    value[1u] = denominator;
}

bool NaturalRatio32::SetFromJson(const JSON::Value& value) {
    if (value.Type() != JSON::ObjectType_Array || value.ArraySize() != 2) {
        return false;
    }
    // Both terms are checked in a local pair before a member is written, so [30000, -1] fails at
    // the second term with the ratio intact. A denominator of 0 is accepted.
    int64_t terms[2];
    for (unsigned i = 0; i < 2; ++i) {
        const JSON::Value& element = value[i];
        if (element.Type() != JSON::ObjectType_Integer) {
            return false;
        }
        terms[i] = long(element);
        // A term outside the 32-bit range would otherwise come back as a different rate.
        if (terms[i] < 0 || terms[i] > int64_t(std::numeric_limits<uint32_t>::max())) {
            return false;
        }
    }
    numerator = uint32_t(terms[0]);
    denominator = uint32_t(terms[1]);
    return true;
}

// A ratio without value loses to the other one. The result refers to one of the arguments, so it
// must not outlive a temporary passed in. For equal ratios such as 1/2 and 2/4 this returns a,
// while min returns b.
const NaturalRatio32& max(const NaturalRatio32& a, const NaturalRatio32& b) {
    if (a.denominator == 0) {
        return b;
    }
    return (b.denominator != 0 && a < b) ? b : a;
}

const NaturalRatio32& min(const NaturalRatio32& a, const NaturalRatio32& b) {
    if (a.denominator == 0) {
        return b;
    }
    return (b.denominator != 0 && !(a < b)) ? b : a;
}

uint32_t DivideAndRoundUp(const NaturalRatio32& a, const NaturalRatio32& b) {
    if (a.numerator == 0 || a.denominator == 0 || b.numerator == 0 || b.denominator == 0) {
        return 0;
    }
    const uint64_t dividend = uint64_t(a.numerator) * b.denominator;
    const uint64_t divisor = uint64_t(a.denominator) * b.numerator;
    if (dividend < divisor) {
        return 1;
    }
    // The remainder is tested separately because dividend + divisor - 1 could pass 64 bits. 5/1
    // over 2/1 gives 2 plus 1, so 3.
    const uint64_t q = dividend / divisor + (dividend % divisor != 0 ? 1 : 0);
    return q > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(q);
}

uint32_t DivideAndRoundDown(const NaturalRatio32& a, const NaturalRatio32& b) {
    if (a.numerator == 0 || a.denominator == 0 || b.numerator == 0 || b.denominator == 0) {
        return 0;
    }
    // No term is 0 at this point, so the divisor is at least 1.
    const uint64_t q = (uint64_t(a.numerator) * b.denominator) / (uint64_t(a.denominator) * b.numerator);
    return q > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(q);
}

bool ResampleCounter(int64_t x, const NaturalRatio32& F, const NaturalRatio32& T, int64_t& result,
                     Rounding rounding) {
    result = 0;
    if (F.numerator == 0 || F.denominator == 0 || T.numerator == 0 || T.denominator == 0) {
        return false;
    }
    // Checked after the ratios, so a count of 0 still fails when a ratio has no value.
    if (x == 0) {
        return true;
    }
    uint64_t num = uint64_t(F.numerator) * T.denominator;
    uint64_t den = uint64_t(F.denominator) * T.numerator;
    if (F == T || num == den) {
        result = x;
        return true;
    }
    // From F = 1/48000 to T = 1/44100 the factor 44100/48000 reduces to 147/160. Smaller terms
    // leave more room before the result saturates.
    const uint64_t g = Gcd(num, den);
    if (g != 1) {
        num /= g;
        den /= g;
    }

    const bool negative = x < 0;
    // Magnitude in unsigned arithmetic so that INT64_MIN has one too.
    const uint64_t ax = negative ? 0 - uint64_t(x) : uint64_t(x);
    // With ax = q * den + r, q * num is exact and only r needs rounding. For x = 1000 at 147/160,
    // q is 6 and r is 40, so base is 882.
    const uint64_t q = ax / den;
    const uint64_t r = ax % den;

    uint64_t lim = 0;
    if (num > den) {
        lim = kMaxResult / num;
        if (q > lim || r > lim) {
            result = int64_t(kMaxResult);
            return false;
        }
    }
    // With num <= den the magnitude only shrinks, except INT64_MIN at a ratio of exactly 1,
    // which the equality above has already returned.
    const uint64_t base = q * num;
    if (r == 0) {
        result = WithSign(base, negative);
        return true;
    }

    uint64_t adjust = 0;
    // Rounding acts on the magnitude, so up for a positive count and down for a negative one both
    // mean away from zero. In the example 40 * 147 / 160 is 36.75: truncation gives 918, and
    // RoundUp gives 919 for 1000 but -918 for -1000.
    if ((rounding == RoundUp && !negative) || (rounding == RoundDown && negative)) {
        adjust = den - 1;
    } else if (rounding == RoundNearest) {
        adjust = den / 2;
    }
    // num * r stays below num * den, which may pass 64 bits for extreme time bases.
    const uint64_t add = uint64_t(((unsigned __int128)num * r + adjust) / den);
    // Written as a subtraction so that the test itself cannot overflow; base is at most kMaxResult
    // here.
    if (add > kMaxResult - base) {
        result = int64_t(kMaxResult);
        return false;
    }
    result = WithSign(base + add, negative);
    return true;
}

}  // namespace ratio
