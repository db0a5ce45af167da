#include "dynamics/time_constants.h"

#include <cmath>

namespace dsp {

double SampleStepFactorByTimeConst(double ms, unsigned int rate) {
    if (!(ms > kTimeConstEps) || rate == 0)
        return 1.0;
    const double e = std::exp(-1.0 / (ms * 0.001 * double(rate)));
    return e < kTimeConstEps ? kTimeConstOneMinusEps : 1.0 - e;
}

int64_t NumExponentialSampleSteps(double factor, double remaining) {
    if (!(factor >= kTimeConstEps && factor <= kTimeConstOneMinusEps) ||
        !(remaining >= kTimeConstEps && remaining <= 0.5))
        return 1;
    // A factor close to 1 covers the fraction in less than one step.
    const int64_t steps = int64_t(std::log10(remaining) / std::log10(1.0 - factor));
    return steps < 1 ? 1 : steps;
}

}  // namespace dsp
