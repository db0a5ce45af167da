#pragma once

// e^x from a table, for level conversions on the audio thread: 2^bits values over
// [0, largest], read at |x| scaled and truncated (so the result is never above e^|x| and at most
// one table step below it); x <= 0 reads the reciprocal of the entry for |x|. Outside the range
// (and for NaN) the exact e^x.
//
//     dsp::math::TableExp exp(8.0, true, 12);
//     double g = exp(-2.5);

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

    double operator()(double x) const;

private:
    // The results for x > 0 and for x <= 0 at each index: the stored entry and its reciprocal.
    std::unique_ptr<double[]> _positiveSide;
    std::unique_ptr<double[]> _negativeSide;
    double _largest = 0.0;
    double _scale = 0.0;  // entries per unit of |x|
};

}  // namespace dsp::math
