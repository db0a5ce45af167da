#pragma once

// ln(x) from a table, for level conversions on the audio thread: 2^bits values, entry k holding
// ln((k + 1) / 2^bits), read at the index x * 2^bits / largest rounded to nearest (halves up), plus
// ln(largest). A small argument is first multiplied by 10 (at most five times) while it stays
// within the range, and the result corrected by as many ln 10.
//
//     dsp::math::TableLn ln(100.0, 12);
//     double y = ln(0.25);

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>

namespace dsp::math {

class TableLn {
public:
    // ln of the smallest normal double: the result for arguments too small to read.
    static constexpr double kFloor = -708.3964185322641;

    // `bits` is limited to 1 ... 24; a largest argument that is not positive and finite is taken
    // as 1.
    TableLn(double largest, unsigned int bits);
    ~TableLn();
    TableLn(const TableLn&) = delete;
    TableLn& operator=(const TableLn&) = delete;

    // ln(largest) above the range; kFloor at or below the smallest normal double, for an argument
    // that still rounds to index 0, and for NaN. Inline, and the steps of ten are compares
    // against precomputed limits rather than a chain of products: the level loops call it per
    // sample.
    double operator()(double x) const {
        if (!(x > DBL_MIN)) [[unlikely]]
            return kFloor;
        if (x > _largest) [[unlikely]]
            return _lnLargest;
        const int tens = int(x <= _tenLimit[0]) + int(x <= _tenLimit[1]) + int(x <= _tenLimit[2]) +
                         int(x <= _tenLimit[3]) + int(x <= _tenLimit[4]);
        // Rounded to nearest (halves up); at most 2^bits, which the signed conversion holds.
        const auto index = uint64_t(int64_t(x * _indexScale[tens] + 0.5));
        const double y = (_table[index] + _lnLargest) - double(tens) * std::numbers::ln10;
        return index == 0 ? kFloor : y;
    }

    // The same for `count` arguments (out may be x), four at a time on processors with AVX2;
    // every result is the single form's, bit for bit.
    void operator()(const double* x, double* out, size_t count) const;

private:
    // Entry 0 is a placeholder for index 0 (which answers kFloor); entry k + 1 holds
    // ln((k + 1) / 2^bits).
    std::unique_ptr<double[]> _table;
    double _largest = 1.0;
    double _lnLargest = 0.0;
    // _tenLimit[k - 1]: the largest argument that k steps of ten leave within the range.
    double _tenLimit[5] = {};
    // 10^tens * 2^bits / largest, per number of steps.
    double _indexScale[6] = {};
};

}  // namespace dsp::math
