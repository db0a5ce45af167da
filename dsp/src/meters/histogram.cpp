/*
 * Counts values into equal-width bins and walks those counts to find a value of a given rank.
 * Whether the bin array exists is the active state that the other methods test, so Setup has to
 * succeed before samples are taken. Values outside the bounds get no bin but still count towards
 * the ranks.
 */
#include "meters/histogram.h"

#include <bit>
#include <cstring>

namespace statistic {

void Histogram::Cleanup() {
    _bins.reset();
}

void Histogram::Setup(double minimum, double maximum, std::uint32_t binCount) {
    _bins.reset();
    _binCount = binCount;
    if (binCount == 0 || !(minimum < maximum)) {
        return;
    }
    _minimum = minimum;
    _maximum = maximum;
    _width = (maximum - minimum) / binCount;
    _bins.reset(new std::uint32_t[binCount]());
    _underflow = 0;
    _overflow = 0;
    _inRange = 0;
    // Lowest above highest marks the used span as empty, so the first binned value pulls both ends
    // to its own index.
    _lowestUsed = binCount - 1;
    _highestUsed = 0;
}

void Histogram::Reset() {
    if (!_bins) {
        return;
    }
    std::memset(_bins.get(), 0, sizeof(std::uint32_t) * _binCount);
    _underflow = 0;
    _overflow = 0;
    _inRange = 0;
    _lowestUsed = _binCount - 1;
    _highestUsed = 0;
}

bool Histogram::SieveNextSample(double value) {
    if (!_bins) {
        return false;
    }
    if (!(value >= _minimum)) {  // NaN included: it has no bin
        ++_underflow;
        return false;
    }
    const double position = (value - _minimum) / _width;
    // The test is made on the computed position, the number that becomes the index, so rounding in
    // the division cannot lead past the last bin.
    if (!(position < static_cast<double>(_binCount))) {
        ++_overflow;
        return false;
    }
    const auto index = static_cast<std::uint32_t>(position);
    ++_bins[index];
    ++_inRange;
    _lowestUsed = index < _lowestUsed ? index : _lowestUsed;
    _highestUsed = index > _highestUsed ? index : _highestUsed;
    return true;
}

double Histogram::GetQuantile(double q) const {
    const std::uint64_t total = std::uint64_t{_underflow} + _overflow + _inRange;
    if (!_bins || total == 0) {
        return std::bit_cast<double>(std::uint64_t{0x7FF4000000000000});
    }
    // A negative or NaN fraction counts as rank 0; a rank beyond the counts ends at the maximum.
    const double rank = static_cast<double>(total) * q;
    const std::uint64_t k = !(rank >= 0) ? 0 : rank > static_cast<double>(total) ? total + 1 : static_cast<std::uint64_t>(rank);
    if (k < _underflow) {
        return _minimum;
    }
    std::uint64_t r = k - _underflow;
    if (r > _inRange) {
        return _maximum;
    }
    // The walk starts from whichever end of the used span is nearer in counts.
    if (r < _inRange / 2) {
        for (std::uint32_t j = _lowestUsed; j <= _highestUsed; ++j) {
            if (r < _bins[j]) {
                return _minimum + (j + 0.5) * _width;
            }
            r -= _bins[j];
        }
        return _minimum + (_highestUsed + 1.0) * _width;
    }
    // From the top, t is how many binned values have rank r or higher. With counts 1, 2, 1 and q =
    // 0.5, r is 2 and t is 2; the top bin takes 1, and the middle bin covers the remaining 1.
    std::uint64_t t = _inRange - r;
    for (std::uint32_t i = _highestUsed + 1; i-- > _lowestUsed;) {
        if (_bins[i] >= t) {
            return _minimum + (i + 0.5) * _width;
        }
        t -= _bins[i];
    }
    return _minimum + _lowestUsed * _width;
}

}  // namespace statistic
