#pragma once

// Internal: seconds of an element's marks and envelope points as whole sample counts. Marks
// travel as sample counts and are held as seconds, so a count read as count / rate must come back
// as the same count: the conversion truncates toward zero, but forgives the binary floating-point
// error of that round trip (15 / 44100 * 44100 is 14.999999999999998).

#include <cstdint>

namespace media::impl {

// rate x seconds truncated toward zero, where a product within 1e-6 below a whole count (away
// from zero) counts as that count; clamped to the signed 64-bit range, 0 for a value that is not
// a number.
int64_t MarkSecondsToSamples(double seconds, double rate);

}  // namespace media::impl
