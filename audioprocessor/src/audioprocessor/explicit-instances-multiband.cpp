// Both sample types of the crossover and dynamics elements are built once here, so that a fault
// in either shows when the library builds, not only where an element is first used.

#include "audioprocessor/crossover-elements.h"
#include "audioprocessor/drproc1-element.h"
#include "audioprocessor/linkwitz-riley-element.h"

namespace audioprocessor {

template class LinkwitzRileyElement<float>;
template class LinkwitzRileyElement<double>;
template class XoverLRElement<float, 4>;
template class XoverLRElement<double, 4>;
template class XoverLRElement<float, 6>;
template class XoverLRElement<double, 6>;
template class Xover4LRElement<float>;
template class Xover4LRElement<double>;
template class Xover6LRElement<float>;
template class Xover6LRElement<double>;
template class DRProc1Element<float>;
template class DRProc1Element<double>;

}  // namespace audioprocessor
