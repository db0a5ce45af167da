#pragma once

// Equal-width bins between a lower and an upper bound, answering quantile queries from the bin
// counts with the resolution of one bin. The loudness meter's range uses it (0.1 LU bins); it is
// a plain value object, unrelated to the run-time statistics histogram of the debug log.
//
//     statistic::Histogram h;
//     h.Setup(-70.0, 7.0, 770);              // allocates: not on an audio thread
//     h.SieveNextSample(-23.4);
//     double q95 = h.GetQuantile(0.95);      // NaN (0x7FF4000000000000) when empty

#include <cstdint>
#include <memory>

namespace statistic {

class Histogram {
public:
    Histogram() = default;
    ~Histogram() = default;
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    // Frees the bins; the histogram becomes inactive.
    void Cleanup();
    // Frees any bins, stores the bin count and, when it is above 0 and minimum < maximum, becomes
    // active with fresh bins. Otherwise it stays inactive (bounds and width keep their values).
    void Setup(double minimum, double maximum, std::uint32_t binCount);
    // Empties an active histogram, keeping its bins.
    void Reset();
    // True when the value went into a bin; values below the minimum count as underflow, values
    // at or above the last bin's end as overflow.
    bool SieveNextSample(double value);
    // The centre of the bin that holds the value of rank floor(N q) (N counting underflow and
    // overflow too); the minimum or the maximum when that rank is an underflow or an overflow.
    // The signalling NaN 0x7FF4000000000000 when nothing was counted or the histogram is
    // inactive.
    double GetQuantile(double q) const;

    bool IsActive() const { return _bins != nullptr; }
    std::uint32_t BinCount() const { return _binCount; }
    std::uint32_t UnderflowCount() const { return _underflow; }
    std::uint32_t OverflowCount() const { return _overflow; }
    std::uint32_t InRangeCount() const { return _inRange; }

private:
    std::uint32_t _binCount = 0;
    double _minimum = 0;
    double _maximum = 0;
    double _width = 0;
    std::uint32_t _underflow = 0;
    std::uint32_t _overflow = 0;
    std::uint32_t _inRange = 0;
    std::uint32_t _lowestUsed = 0;
    std::uint32_t _highestUsed = 0;
    std::unique_ptr<std::uint32_t[]> _bins;
};

}  // namespace statistic
