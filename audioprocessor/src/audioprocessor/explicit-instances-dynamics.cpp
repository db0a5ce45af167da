// Both sample types of the dynamics elements are built once here, so that a fault in either shows
// when the library builds, not only where an element is first used.

#include "audioprocessor/limitter-element.h"

namespace audioprocessor {

template class LimitterElement<float>;
template class LimitterElement<double>;

}  // namespace audioprocessor
