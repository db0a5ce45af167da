#include "math/table_exp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace dsp::math {

TableExp::TableExp(double largest, bool positive, unsigned int bits) : _positive(positive) {
    const size_t size = size_t(1) << std::clamp(bits, 1u, 24u);
    _table = std::make_unique<double[]>(size);
    if (!(largest > 0.0 && std::isfinite(largest))) {
        _largest = -1.0;  // no |x| is within
        return;
    }
    _largest = largest;
    // The last entry sits at |x| = largest, so the whole closed range reads from the table.
    _scale = double(size - 1) / largest;
    for (size_t k = 0; k < size; ++k) {
        const double x = double(k) / _scale;
        _table[k] = positive ? std::exp(x) : std::exp(-x);
    }
}

TableExp::~TableExp() = default;

double TableExp::operator()(double x) const {
    const double magnitude = std::fabs(x);
    if (!(magnitude <= _largest))
        return std::exp(x);
    const double entry = _table[size_t(magnitude * _scale)];
    // The entry holds e^|x| (positive) or e^-|x|.
    const bool direct = (x > 0.0) == _positive;
    return direct ? entry : 1.0 / entry;
}

}  // namespace dsp::math
