#pragma once

// Level helpers for meters and gain settings: single-sample readers, decibel conversions and the
// plain peak search.

#include <cmath>
#include <cstdint>
#include <vector>

namespace dsp {

// The level that stands for no signal in the double decibel conversion and in the peak search.
inline constexpr double min_Db_value = -6140.0;

// x itself, or 0 for NaN and the infinities: what may enter a filter's or a detector's state,
// which one such sample would otherwise leave not a number for good.
template <class T>
inline T FiniteOrZero(T x) {
    return std::isfinite(x) ? x : T(0);
}

// One sample of any PCM format pair (bits, is-float), as a short (full scale 32767 for floating
// samples), float, double, or a 32-bit value with full scale 2^19 (20 bits of range, 12 bits of
// headroom). Shifts round toward minus infinity; nothing rounds to nearest. A floating sample
// beyond full scale saturates (short: to -32768 / 32767; 20.12: to -2^19 / 2^19) and NaN reads as 0.
// An unsupported pair reads as 0.
short GetSampleAsShort(const void* sample, std::uint32_t bits, bool isFloat);
float GetSampleAsFloat(const void* sample, std::uint32_t bits, bool isFloat);
double GetSampleAsDouble(const void* sample, std::uint32_t bits, bool isFloat);
int GetSampleAs_20_12(const void* sample, std::uint32_t bits, bool isFloat);

// 20 log10(x); x at or below 0 gives min_Db_value (double) or -740 (float).
float ValueToDb(float value);
double ValueToDb(double value);

// 10^(dB / 20); the float form scales by 0.05 in float before the power.
float DbToValue(float db);
double DbToValue(double db);

// Sample peak of every channel of an interleaved block, in dB relative to full scale, into
// levels[k] (the vector is resized to channels first; new entries get min_Db_value). With
// keepMaximum an entry is replaced only by a greater level. False for an unsupported PCM format
// pair, after the resize.
bool PlainPeakSearch(std::vector<double>& levels, const void* samples, std::uint32_t frames,
                     std::uint32_t channels, std::uint32_t bits, bool isFloat, bool keepMaximum);

}  // namespace dsp
