#pragma once

// The per-frame factor of the exponential glides that smooth parameters, and the landing
// tolerance of each sample type: a glide ends after the number of steps that leaves less than
// the tolerance of the jump, and its last step lands on the target exactly.
//
//     dsp::ExpPullFactor<double> pull(1.5, 48000);   // 1 - e^(-1/72)
//     pull.tolerance = dsp::kGlideTolerance<float>;  // a double glide as long as a float one

#include <cstdint>
#include <limits>
#include <type_traits>

#include "dynamics/time_constants.h"

namespace dsp {

// Ten times the machine epsilon of T: 1.1920928955078125e-06 (float), 2.220446049250313e-15 (double).
template <class T>
inline constexpr double kGlideTolerance = 10.0 * double(std::numeric_limits<T>::epsilon());

template <class T>
struct ExpPullFactor {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

    T value = T(1);  // 1: every change lands at once
    // The share of a jump left when a glide lands; an element whose double form glides as long
    // as its float form sets the float tolerance here.
    double tolerance = kGlideTolerance<T>;

    ExpPullFactor() = default;
    explicit ExpPullFactor(T factor) : value(factor) {}
    // From a smoothing time in milliseconds at a sample rate.
    ExpPullFactor(double ms, unsigned int rate) : value(T(SampleStepFactorByTimeConst(ms, rate))) {}

    // Steps of a full glide with this factor: at least 1, at most 2^32 - 1.
    uint32_t GlideSteps() const {
        const int64_t n = NumExponentialSampleSteps(double(value), tolerance);
        return n > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(n);
    }
};

}  // namespace dsp
