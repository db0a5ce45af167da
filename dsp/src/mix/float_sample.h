#pragma once

// The two sample types that the mixing families (weighted add, masked add, cross-fade, mono
// mix-downs) write: they accumulate into floating-point samples only.

#include <concepts>

namespace dsp {

template <class T>
concept FloatSample = std::same_as<T, float> || std::same_as<T, double>;

}  // namespace dsp
