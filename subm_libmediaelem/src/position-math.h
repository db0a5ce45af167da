#pragma once

// Internal: the exact arithmetic shared by the audio and video positions.

#include <cstdint>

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
