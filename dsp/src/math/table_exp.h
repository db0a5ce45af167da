#pragma once

// e^x from a table, for level conversions on the audio thread: 2^bits values over
// [0, largest], read at |x| scaled and truncated (so the result is never above e^|x| and at most
// one table step below it); x <= 0 reads the reciprocal of the entry for |x|. Outside the range
// (and for NaN) the exact e^x.
//
//     dsp::math::TableExp exp(8.0, true, 12);
//     double g = exp(-2.5);

#include <cmath>
#include <cstdint>
#include <memory>

namespace dsp::math {

class TableExp {
public:
    // `positive` stores e^(+k step) (true) or e^(-k step) (false); the other side of 0 reads
    // the entry's reciprocal (kept beside it). `bits` is limited to 1 ... 24; a largest
    // argument that is not positive and finite gives an empty range (every result exact).
    TableExp(double largest, bool positive, unsigned int bits);
    ~TableExp();
    TableExp(const TableExp&) = delete;
    TableExp& operator=(const TableExp&) = delete;

    // Inline and without a branch on the sign: the level loops call it per sample, and the sign
    // of their arguments changes at random.
    double operator()(double x) const {
        const double magnitude = std::fabs(x);
        if (!(magnitude <= _largest)) [[unlikely]]
            return std::exp(x);
        // Within the range the scaled magnitude is below 2^24: the signed conversion is exact.
        const auto k = uint64_t(int64_t(magnitude * _scale));
        return _entries[2 * k + uint64_t(x > 0.0)];
    }

private:
    // Per index, the result for x <= 0 and then the one for x > 0: the stored entry and its
    // reciprocal, side by side, so that one read serves either sign.
    std::unique_ptr<double[]> _entries;
    double _largest = 0.0;
    double _scale = 0.0;  // entries per unit of |x|
};

}  // namespace dsp::math
