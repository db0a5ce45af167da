#pragma once

// Time constants of one-pole smoothers: the per-sample factor of a time constant, and the number
// of steps a smoother with that factor needs to come within a fraction of its target.
//
//     double k = dsp::SampleStepFactorByTimeConst(10.0, 48000);      // 0.0020811647
//     int64_t n = dsp::NumExponentialSampleSteps(k, 1.1920928955078125e-06);  // 6547

#include <cstdint>

namespace dsp {

// Ten times the double epsilon: the smallest time constant, factor and fraction taken at face value.
inline constexpr double kTimeConstEps = 2.220446049250313e-15;
// The largest factor below 1.
inline constexpr double kTimeConstOneMinusEps = 0.9999999999999978;

// The factor k of y += k (x - y) for a time constant of `ms` at `rate` samples a second: 1 (jump at
// once) for a time constant at or below kTimeConstEps (or NaN) or a rate of 0.
double SampleStepFactorByTimeConst(double ms, unsigned int rate);

// Steps of a smoother with `factor` until the distance to the target has shrunk to `remaining`
// of the jump, truncated, and at least 1 (a smoother given 0 steps would never land); 1 when the
// factor lies outside kTimeConstEps ... kTimeConstOneMinusEps or the fraction outside
// kTimeConstEps ... 0.5 (NaN included).
int64_t NumExponentialSampleSteps(double factor, double remaining);

}  // namespace dsp
