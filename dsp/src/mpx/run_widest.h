#pragma once

// The multiplex encoder's loops in the widest vectors the processor has: RunWidest(f) calls
// f(std::true_type{}) inlined, with all it calls, into a function made for AVX2 when the
// processor has it (and the test's SIMD cap allows it), else f(std::false_type{}). Both widths do
// the same operations in the same order and without fused multiply-adds, so that a loop that
// only widens gives the same output to the bit; f may also choose a different arrangement of its
// lanes at the wider width.

#include <type_traits>

#include "convert/simd_convert_x86.h"

namespace mpx {

#if defined(DSP_HAVE_AVX2_KERNELS)
template <class F>
__attribute__((target("avx2"), flatten)) void RunAvx2(F& f) {
    f(std::true_type{});
}
#endif

template <class F>
void RunWidest(F&& f) {
#if defined(DSP_HAVE_AVX2_KERNELS)
    if (dsp::kernels::simd::HasAvx2()) {
        RunAvx2(f);
        return;
    }
#endif
    f(std::false_type{});
}

}  // namespace mpx
