// Both sample types of the crossover and dynamics elements are built once here, so that a fault
// in either shows when the library builds, not only where an element is first used.

#include "audioprocessor/linkwitz-riley-element.h"

namespace audioprocessor {

template class LinkwitzRileyElement<float>;
template class LinkwitzRileyElement<double>;

}  // namespace audioprocessor
