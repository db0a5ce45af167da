#pragma once

// Fractions of two unsigned 32-bit numbers for sample rates, frame rates and time bases, and
// the conversion of unit counts between two time bases.

#include <cstdint>

namespace JSON {
class Value;
}

namespace ratio {

enum Rounding : uint32_t {
    RoundTowardZero = 0,
    RoundUp = 1,       // toward plus infinity
    RoundDown = 2,     // toward minus infinity
    RoundNearest = 3,  // halves away from zero
};

// numerator / denominator. A denominator of 0 marks a ratio without value. Ratios are not
// reduced automatically.
class NaturalRatio32 {
public:
    uint32_t numerator = 0;
    uint32_t denominator = 0;

    constexpr NaturalRatio32() = default;
    constexpr NaturalRatio32(uint32_t num, uint32_t den) : numerator(num), denominator(den) {}

    double GetValue() const;
    double GetInversionValue() const;
    double GetScaledValue(double x) const;
    uint64_t GetRoundedUp() const;
    uint32_t GetRoundedDown() const;
    uint64_t GetRoundedNearest() const;  // halves upward
    NaturalRatio32 GetInversion() const { return NaturalRatio32(denominator, numerator); }

    bool operator==(const NaturalRatio32& other) const;
    bool operator!=(const NaturalRatio32& other) const { return !(*this == other); }
    bool operator<(const NaturalRatio32& other) const;
    bool operator<(uint64_t v) const;
    bool operator<(uint32_t v) const { return *this < uint64_t(v); }
    bool operator<(int64_t v) const { return v >= 0 && *this < uint64_t(v); }
    bool operator<(int32_t v) const { return v >= 0 && *this < uint64_t(v); }
    bool operator<(double x) const { return GetValue() < x; }
    bool operator<(float x) const { return GetValue() < double(x); }

    void Invert();
    // True when the ratio changed.
    bool Reduce();

    NaturalRatio32& operator*=(uint32_t m);
    NaturalRatio32& operator/=(uint32_t m);
    NaturalRatio32& operator*=(const NaturalRatio32& other);
    NaturalRatio32& operator/=(const NaturalRatio32& other);

    // [numerator, denominator]
    void GetToJson(JSON::Value& value) const;
    // Accepts only an array of exactly two integers in 0..4294967295; anything else returns
    // false and leaves the ratio unchanged.
    bool SetFromJson(const JSON::Value& value);
};

const NaturalRatio32& max(const NaturalRatio32& a, const NaturalRatio32& b);
const NaturalRatio32& min(const NaturalRatio32& a, const NaturalRatio32& b);

// ceil(a / b); 0 when a term is 0 or the result does not fit 32 bits.
uint32_t DivideAndRoundUp(const NaturalRatio32& a, const NaturalRatio32& b);
// floor(a / b); 0 when a term is 0 or the result does not fit 32 bits.
uint32_t DivideAndRoundDown(const NaturalRatio32& a, const NaturalRatio32& b);

// Converts x units lasting F each into units lasting T each (x * F / T). False when a ratio has
// no value (result 0) or the result saturates at INT64_MAX.
bool ResampleCounter(int64_t x, const NaturalRatio32& F, const NaturalRatio32& T, int64_t& result,
                     Rounding rounding);

}  // namespace ratio
