#pragma once

// What the audio and video positions share: a signed count in the position's own unit (a frame
// at a sample rate, a video frame period) and the exact arithmetic on it. `Self` is the
// position, `Other` the position of the other kind; `Self` tells its unit and the rounding of
// the two operations whose rounding differs between the kinds (position-math.h).
//
// Every conversion is exact integer arithmetic; conversions to milliseconds and microseconds
// round up, conversions from them and between units round down.

#include <cstdint>

namespace media::impl {

template <class Self, class Other>
class PositionArithmetic {
public:
    int64_t GetCount() const { return _count; }
    // Keeps the unit.
    void SetCount(int64_t count) { _count = count; }
    // Moves the count toward zero to a multiple of n; false (nothing changed) for n = 0.
    bool Quantify(uint32_t n);

    // Rounded up; 0 when invalid or on overflow.
    int64_t GetMillisecs() const;
    int64_t GetMicrosecs() const;
    // Truncated toward zero; false when invalid or when the count would not fit.
    bool SetSeconds(double seconds);
    // Rounded down; false (nothing changed) when invalid or on overflow.
    bool SetMillisecs(int64_t milliseconds);
    bool SetMicrosecs(int64_t microseconds);
    // Takes the other's time in this unit, rounded down; false (nothing changed) when either is
    // invalid or on overflow.
    bool Set(const Self& other);
    bool Set(const Other& other);
    // Nothing changes when invalid or when the seconds' count would not fit.
    Self& AddSeconds(double seconds);
    Self& SubtractSeconds(double seconds);

    // Compound forms change nothing when either side is invalid or the converted operand
    // overflows; + rounds the converted operand down, - rounds it up (the video position
    // takes an audio operand rounded down).
    Self& operator+=(const Self& other);
    Self& operator-=(const Self& other);
    Self& operator+=(const Other& other);
    Self& operator-=(const Other& other);
    // Value forms give the invalid position when either side is invalid or the converted operand
    // overflows, and round the converted operand down (the video position subtracts another
    // video position rounded up).
    Self operator+(const Self& other) const;
    Self operator-(const Self& other) const;
    Self operator+(const Other& other) const;
    Self operator-(const Other& other) const;

protected:
    constexpr PositionArithmetic() = default;
    constexpr explicit PositionArithmetic(int64_t count) : _count(count) {}

    int64_t _count = 0;

private:
    // The other position's count in this one's unit.
    template <class Position>
    bool OperandCount(const Position& other, bool roundUp, int64_t& count) const;
    template <class Position>
    bool SetFrom(const Position& other);
    Self& MoveBySeconds(double seconds, bool back);
    template <class Position>
    Self& AddOperand(const Position& other, bool roundUp, bool subtract);
    template <class Position>
    Self WithOperand(const Position& other, bool roundUp, bool subtract) const;
    const Self& AsSelf() const { return static_cast<const Self&>(*this); }
};

}  // namespace media::impl
