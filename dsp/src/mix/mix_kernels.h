#pragma once

// Internal header of the dsp library: the arithmetic shared by the mixing families and the table
// that picks their worker for a (floating destination, source) pair once per call. Include it
// only from dsp sources, which are compiled without floating-point contraction: the stored values
// depend on every product being rounded on its own.

#include "convert/sample_kernels.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace dsp::kernels {

// Table index of a floating destination PCM format pair: 4 float, 5 double; -1 for the integer
// pairs and every unsupported pair.
constexpr int MixDestinationIndex(std::uint32_t bits, bool isFloat) noexcept {
    const int i = SampleTypeIndex(bits, isFloat);
    return i >= SampleTraits<float>::kIndex ? i : -1;
}

// The value that one source sample stands for in a weighted add or a fade, in double: integers
// scaled exactly by 2^-(bits-1), float widened. A double entering a float destination passes
// through float first, so that the add sees the value the destination type can hold.
template <class D, class S>
inline double MixValue(S s) {
    if constexpr (kIsIntegerSample<S>) {
        return static_cast<double>(LoadInt(s)) * kInvPow2<double, SampleTraits<S>::kBits - 1>;
    } else if constexpr (std::is_same_v<D, float> && std::is_same_v<S, double>) {
        return static_cast<double>(static_cast<float>(s));
    } else {
        return static_cast<double>(s);
    }
}

// d * dstWeight + v * srcWeight in double, two separately rounded products, one rounding at the
// store (the dsp target is built with -ffp-contract=off, so no fused multiply-add forms here).
template <class D, class S>
inline D MixOne(D d, S s, double dstWeight, double srcWeight) {
    return static_cast<D>(static_cast<double>(d) * dstWeight + MixValue<D, S>(s) * srcWeight);
}

// The numeric value of a sample before scaling, in the destination type: integers as their
// signed value (rounded to float for an int into float), floating samples converted by value.
template <class D, class S>
inline D RawValue(S s) {
    if constexpr (kIsIntegerSample<S>) {
        return static_cast<D>(LoadInt(s));
    } else {
        return static_cast<D>(s);
    }
}

// Scale that turns a raw value into a normalised one: 2^-(bits-1) for integers, 1 for floating.
template <class D, class S>
inline constexpr D kRawScale = [] {
    if constexpr (kIsIntegerSample<S>) {
        return kInvPow2<D, SampleTraits<S>::kBits - 1>;
    } else {
        return D(1);
    }
}();

// The mixing families take a float or double destination: their tables hold the twelve pairs from
// this destination index up (DispatchPair<worker, kFirstMixDestination>).
inline constexpr int kFirstMixDestination = SampleTraits<float>::kIndex;

}  // namespace dsp::kernels

// Explicit instantiation helper for the twelve (floating destination, source) pairs.
#define DSP_FOR_EACH_MIX_PAIR_ROW_(M, D) \
    M(D, unsigned char) M(D, short) M(D, ::dsp::Sample24) M(D, int) M(D, float) M(D, double)
#define DSP_FOR_EACH_MIX_PAIR(M) DSP_FOR_EACH_MIX_PAIR_ROW_(M, float) DSP_FOR_EACH_MIX_PAIR_ROW_(M, double)
