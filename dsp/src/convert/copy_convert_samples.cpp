/*
 * Converts a run of samples without looking at the layout. The three entries that return bool find
 * a type index for each side and meet in DispatchCopySamples, which turns the block shape into one
 * sample count and dispatches to the typed worker, a plain call of kernels::ConvertRun.
 */
#include "convert/copy_convert_samples.h"

#include "convert/sample_kernels.h"

namespace dsp {
namespace {

// Resolves to the typed worker because that is the only overload with three parameters: two
// pointers and a count.
constexpr auto kCopySamplesWorker = []<class D, class S>(auto... args) {
    return CopyConvertSamples(args...);
};

bool DispatchCopySamples(int dstIndex, void* dst, int srcIndex, const void* src, std::uint64_t frames,
                         std::uint32_t channels) {
    // From here on the shape is gone: 480 frames of 2 channels become 960 samples. The product is
    // formed in 64 bits and has to fit there. The false is the result for a type pair that cannot
    // be dispatched.
    return kernels::DispatchPair<kCopySamplesWorker>(dstIndex, srcIndex, false, dst, src,
                                                     frames * static_cast<std::uint64_t>(channels));
}

}  // namespace

bool CopyConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                        std::uint32_t srcBits, bool srcFloat, std::uint64_t frames, std::uint32_t channels) {
    return DispatchCopySamples(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                               kernels::SampleTypeIndex(srcBits, srcFloat), src, frames, channels);
}

template <PcmSample T>
bool CopyConvertSamples(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                        std::uint32_t srcBits, bool srcFloat) {
    return DispatchCopySamples(kernels::SampleTraits<T>::kIndex, dst,
                               kernels::SampleTypeIndex(srcBits, srcFloat), src, frames, channels);
}

template <PcmSample T>
bool CopyConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src, std::uint64_t frames,
                        std::uint32_t channels) {
    return DispatchCopySamples(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                               kernels::SampleTraits<T>::kIndex, src, frames, channels);
}

// Returns nothing, so a count of zero is no failure for the callers above.
template <PcmSample D, PcmSample S>
void CopyConvertSamples(D* dst, const S* src, std::uint64_t count) {
    kernels::ConvertRun(dst, src, count);
}

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template bool CopyConvertSamples<T>(T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertSamples<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S) template void CopyConvertSamples<D, S>(D*, const S*, std::uint64_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
