// Both sample types of every element template are built once here, so that a fault in either
// shows when the library builds, not only where an element is first used.

#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/gain-element.h"
#include "audioprocessor/generator-element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/meter-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "audioprocessor/typical-element-bases.h"

namespace audioprocessor {

template class InputElement<float>;
template class InputElement<double>;
template class OutputElement<float>;
template class OutputElement<double>;
template class NullOutputElement<float>;
template class NullOutputElement<double>;
template class SimpleGainElement<float>;
template class SimpleGainElement<double>;
template class GainElement<float>;
template class GainElement<double>;
template class BiquadElement<float>;
template class BiquadElement<double>;
template class BiquadPareqElement<float>;
template class BiquadPareqElement<double>;
template class UniMeterElement<float>;
template class UniMeterElement<double>;
template class NullUniMeterElement<float>;
template class NullUniMeterElement<double>;
template class TestUniMeterElement<float>;
template class TestUniMeterElement<double>;
template class GeneratorElement<float>;
template class GeneratorElement<double>;

}  // namespace audioprocessor
