#include "filters/pink_filter.h"

namespace dsp {

PinkFilter::PinkFilter(double scale) {
    // Six section weights, the delayed direct term, the direct term.
    constexpr double kWeights[8] = {0.0555179, 0.0750759, 0.153852, 0.3104856,
                                    0.5329522, -0.016898, 0.115926, 0.5362};
    const double factor = 0.4216965 * scale;
    for (int i = 0; i < 8; ++i)
        _w[i] = kWeights[i] * factor;
}

}  // namespace dsp
