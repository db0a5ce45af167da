#include "math/table_exp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace dsp::math {

TableExp::TableExp(double largest, bool positive, unsigned int bits) {
    const size_t size = size_t(1) << std::clamp(bits, 1u, 24u);
    _positiveSide = std::make_unique<double[]>(size);
    _negativeSide = std::make_unique<double[]>(size);
    if (!(largest > 0.0 && std::isfinite(largest))) {
        _largest = -1.0;  // no |x| is within
        return;
    }
    _largest = largest;
    // The last entry sits at |x| = largest, so the whole closed range reads from the table.
    _scale = double(size - 1) / largest;
    for (size_t k = 0; k < size; ++k) {
        const double x = double(k) / _scale;
        const double entry = positive ? std::exp(x) : std::exp(-x);
        (positive ? _positiveSide : _negativeSide)[k] = entry;
        (positive ? _negativeSide : _positiveSide)[k] = 1.0 / entry;
    }
}

TableExp::~TableExp() = default;

double TableExp::operator()(double x) const {
    const double magnitude = std::fabs(x);
    if (!(magnitude <= _largest))
        return std::exp(x);
    const size_t k = size_t(magnitude * _scale);
    return x > 0.0 ? _positiveSide[k] : _negativeSide[k];
}

}  // namespace dsp::math
