#include "math/table_ln.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace dsp::math {

TableLn::TableLn(double largest, unsigned int bits) {
    const size_t size = size_t(1) << std::clamp(bits, 1u, 24u);
    if (largest > 0.0 && std::isfinite(largest))
        _largest = largest;
    _lnLargest = std::log(_largest);
    _scale = double(size) / _largest;
    _table = std::make_unique<double[]>(size);
    for (size_t k = 0; k < size; ++k)
        _table[k] = std::log(double(k + 1) / double(size));
}

TableLn::~TableLn() = default;

double TableLn::operator()(double x) const {
    if (!(x > DBL_MIN))
        return kFloor;
    if (x > _largest)
        return _lnLargest;
    // Up to five steps of ten while the argument stays within the range, without branches: the
    // products grow, so the count of those within the range is the number of steps.
    double scaled[6];
    scaled[0] = x;
    int tens = 0;
    for (int k = 1; k < 6; ++k) {
        scaled[k] = scaled[k - 1] * 10.0;
        tens += scaled[k] <= _largest;
    }
    // Rounded to nearest (halves up).
    const auto index = size_t(scaled[tens] * _scale + 0.5);
    if (index == 0)
        return kFloor;
    return _table[index - 1] + _lnLargest - double(tens) * std::numbers::ln10;
}

}  // namespace dsp::math
