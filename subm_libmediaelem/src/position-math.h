#pragma once

// Internal: the exact arithmetic shared by the audio and video positions, and the definitions
// of their common base.

#include <cstdint>

#include "position-arithmetic.h"
#include "ratio/NaturalRatio.h"

namespace media::impl {

// A time as count x unit seconds.
struct ExactTime {
    int64_t count;
    ratio::NaturalRatio32 unit;
};

// Converts a count between units; false on overflow or a unit without value.
bool ConvertCount(int64_t count, const ratio::NaturalRatio32& from, const ratio::NaturalRatio32& to,
                  ratio::Rounding rounding, int64_t& result);
// The same, storing into target only on success.
bool ConvertCountInto(int64_t count, const ratio::NaturalRatio32& from, const ratio::NaturalRatio32& to,
                      ratio::Rounding rounding, int64_t& target);
// Exact equality of two valid times.
bool ExactTimesEqual(const ExactTime& a, const ExactTime& b);
// The count, scaled by a factor in extended precision and truncated toward zero with a
// millionth of a unit of slack for the error of a double (so 35379.9999999 counts as 35380);
// false when it does not fit a signed 64-bit count.
bool ScaledCount(long double value, int64_t& count);

}  // namespace media::impl

// ---- the arithmetic both positions share (position-arithmetic.h) ----
// `Self` gives, to its PositionArithmetic base:
//     ratio::NaturalRatio32 Unit() const;           // seconds per count
//     static constexpr bool kCompoundMinusOtherRoundsUp;
//     static constexpr bool kValueMinusSelfRoundsUp;
// The two position files instantiate it for their own kind.

namespace media::impl {

inline constexpr ratio::NaturalRatio32 kMillisecondUnit{1, 1000};
inline constexpr ratio::NaturalRatio32 kMicrosecondUnit{1, 1000000};

// Seconds x denominator / numerator in extended precision: dividing by the unit's value as a
// double would land whole counts just below themselves (2 s at 1/25 as 49.999...).
inline long double CountsInSeconds(double seconds, const ratio::NaturalRatio32& unit) {
    return (long double)seconds * unit.denominator / unit.numerator;
}

inline ratio::Rounding RoundingOf(bool up) {
    return up ? ratio::RoundUp : ratio::RoundDown;
}

template <class Self, class Other>
bool PositionArithmetic<Self, Other>::Quantify(uint32_t n) {
    if (n == 0)
        return false;
    _count -= _count % int64_t(n);
    return true;
}

template <class Self, class Other>
int64_t PositionArithmetic<Self, Other>::GetMillisecs() const {
    int64_t r = 0;
    return AsSelf().IsValid() && ConvertCount(_count, AsSelf().Unit(), kMillisecondUnit, ratio::RoundUp, r) ? r : 0;
}

template <class Self, class Other>
int64_t PositionArithmetic<Self, Other>::GetMicrosecs() const {
    int64_t r = 0;
    return AsSelf().IsValid() && ConvertCount(_count, AsSelf().Unit(), kMicrosecondUnit, ratio::RoundUp, r) ? r : 0;
}

template <class Self, class Other>
bool PositionArithmetic<Self, Other>::SetSeconds(double seconds) {
    return AsSelf().IsValid() && ScaledCount(CountsInSeconds(seconds, AsSelf().Unit()), _count);
}

template <class Self, class Other>
bool PositionArithmetic<Self, Other>::SetMillisecs(int64_t milliseconds) {
    return AsSelf().IsValid() &&
           ConvertCountInto(milliseconds, kMillisecondUnit, AsSelf().Unit(), ratio::RoundDown, _count);
}

template <class Self, class Other>
bool PositionArithmetic<Self, Other>::SetMicrosecs(int64_t microseconds) {
    return AsSelf().IsValid() &&
           ConvertCountInto(microseconds, kMicrosecondUnit, AsSelf().Unit(), ratio::RoundDown, _count);
}

template <class Self, class Other>
template <class Position>
bool PositionArithmetic<Self, Other>::OperandCount(const Position& other, bool roundUp, int64_t& count) const {
    if (!AsSelf().IsValid() || !other.IsValid())
        return false;
    // Equal units and a zero count convert exactly (ResampleCounter takes them as they are).
    return ConvertCount(other.GetCount(), other.Unit(), AsSelf().Unit(), RoundingOf(roundUp), count);
}

template <class Self, class Other>
template <class Position>
bool PositionArithmetic<Self, Other>::SetFrom(const Position& other) {
    int64_t n = 0;
    if (!OperandCount(other, false, n))
        return false;
    _count = n;
    return true;
}

template <class Self, class Other>
bool PositionArithmetic<Self, Other>::Set(const Self& other) {
    return SetFrom(other);
}

template <class Self, class Other>
bool PositionArithmetic<Self, Other>::Set(const Other& other) {
    return SetFrom(other);
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::MoveBySeconds(double seconds, bool back) {
    int64_t delta = 0;
    if (AsSelf().IsValid() && ScaledCount(CountsInSeconds(seconds, AsSelf().Unit()), delta))
        _count = back ? _count - delta : _count + delta;
    return static_cast<Self&>(*this);
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::AddSeconds(double seconds) {
    return MoveBySeconds(seconds, false);
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::SubtractSeconds(double seconds) {
    return MoveBySeconds(seconds, true);
}

template <class Self, class Other>
template <class Position>
Self& PositionArithmetic<Self, Other>::AddOperand(const Position& other, bool roundUp, bool subtract) {
    int64_t n = 0;
    if (OperandCount(other, roundUp, n))
        _count = subtract ? _count - n : _count + n;
    return static_cast<Self&>(*this);
}

template <class Self, class Other>
template <class Position>
Self PositionArithmetic<Self, Other>::WithOperand(const Position& other, bool roundUp, bool subtract) const {
    int64_t n = 0;
    if (!OperandCount(other, roundUp, n))
        return Self();
    Self result = AsSelf();
    result._count = subtract ? _count - n : _count + n;
    return result;
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::operator+=(const Self& other) {
    return AddOperand(other, false, false);
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::operator-=(const Self& other) {
    return AddOperand(other, true, true);
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::operator+=(const Other& other) {
    return AddOperand(other, false, false);
}

template <class Self, class Other>
Self& PositionArithmetic<Self, Other>::operator-=(const Other& other) {
    return AddOperand(other, Self::kCompoundMinusOtherRoundsUp, true);
}

template <class Self, class Other>
Self PositionArithmetic<Self, Other>::operator+(const Self& other) const {
    return WithOperand(other, false, false);
}

template <class Self, class Other>
Self PositionArithmetic<Self, Other>::operator-(const Self& other) const {
    return WithOperand(other, Self::kValueMinusSelfRoundsUp, true);
}

template <class Self, class Other>
Self PositionArithmetic<Self, Other>::operator+(const Other& other) const {
    return WithOperand(other, false, false);
}

template <class Self, class Other>
Self PositionArithmetic<Self, Other>::operator-(const Other& other) const {
    return WithOperand(other, false, true);
}

}  // namespace media::impl
