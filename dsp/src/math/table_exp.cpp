#include "math/table_exp.h"

#include <algorithm>
#include <cstddef>

namespace dsp::math {

TableExp::TableExp(double largest, bool positive, unsigned int bits) {
    const size_t size = size_t(1) << std::clamp(bits, 1u, 24u);
    _entries = std::make_unique<double[]>(2 * size);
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
        _entries[2 * k + (positive ? 1 : 0)] = entry;
        _entries[2 * k + (positive ? 0 : 1)] = 1.0 / entry;
    }
}

TableExp::~TableExp() = default;

}  // namespace dsp::math
