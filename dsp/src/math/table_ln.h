#pragma once

// ln(x) from a table, for level conversions on the audio thread: 2^bits values, entry k holding
// ln((k + 1) / 2^bits), read at the index x * 2^bits / largest rounded to nearest (halves up), plus
// ln(largest). A small argument is first multiplied by 10 (at most five times) while it stays
// within the range, and the result corrected by as many ln 10.
//
//     dsp::math::TableLn ln(100.0, 12);
//     double y = ln(0.25);

#include <memory>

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
    // that still rounds to index 0, and for NaN.
    double operator()(double x) const;

private:
    std::unique_ptr<double[]> _table;
    double _largest = 1.0;
    double _lnLargest = 0.0;
    double _scale = 0.0;  // 2^bits / largest
};

}  // namespace dsp::math
