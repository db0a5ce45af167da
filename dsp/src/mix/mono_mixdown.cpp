/*
 * Reduces several channels to one floating-point run, in two ways that differ in scale. Average
 * reads interleaved frames and stores their mean, while Sum reads one buffer per channel and adds
 * without dividing. The public overloads turn an untyped side into a table index and let
 * DispatchPair select the worker, or call it directly when both types are known. The order of
 * operations in both workers is part of the result, since floating-point rounding depends on it.
 */
#include "mix/mono_mixdown.h"

#include "mix/channel_kernels.h"
#include "mix/mix_kernels.h"

namespace dsp {
namespace {

using kernels::MixDestinationIndex;
using kernels::SampleTraits;
using kernels::SampleTypeIndex;
using kernels::SourceArray;

// Adds unscaled sample values and applies scale and division together in one multiplication. For
// the 16-bit samples 16384 and 8192 the sum is 24576, the factor is 2^-15 / 2 = 2^-16, and the
// result is 0.375. __restrict promises that dst and src do not overlap, so this cannot run in
// place.
template <class D, class S>
void Average(D* __restrict dst, const S* __restrict src, std::uint64_t frames, std::uint32_t channels) {
    // Without this exit the factor below would divide by zero.
    if (channels == 0) {
        return;
    }
    if (channels == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
    // The factor multiplies the sum; dividing each sum by the count would round differently.
    const D factor = kernels::kRawScale<D, S> / static_cast<D>(channels);
    // Stereo avoids the inner loop but adds in the same order as the general path, left sample
    // first.
    if (channels == 2) {
        for (std::uint64_t f = 0; f < frames; ++f) {
            const D sum = kernels::RawValue<D, S>(src[2 * f]) + kernels::RawValue<D, S>(src[2 * f + 1]);
            dst[f] = sum * factor;
        }
        return;
    }
    for (std::uint64_t f = 0; f < frames; ++f) {
        const S* frame = src + f * channels;
        // Starts from channel 0 and goes upwards. In float, integers beyond 2^24 are no longer all
        // representable, so changing the order could alter the low bits for wide samples.
        D sum = kernels::RawValue<D, S>(frame[0]);
        for (std::uint32_t c = 1; c < channels; ++c) {
            sum += kernels::RawValue<D, S>(frame[c]);
        }
        dst[f] = sum * factor;
    }
}

// Nothing is divided or limited: three float channels at 0.5 give 1.5. Each buffer must hold at
// least `frames` samples.
template <class D, class S>
void Sum(D* __restrict dst, SourceArray planes, std::uint64_t frames, std::uint32_t channels) {
    // The test for zero channels also protects the loop start, where channels - 1 would wrap to
    // 4294967295.
    if (channels == 0 || frames == 0) {
        return;
    }
    // Channel 0 is stored, not added, so dst needs no clearing first. This has to come before the
    // loop, which only adds.
    kernels::ConvertRun(dst, planes.At<const S>(0), frames);
    // Channel 0, then the others from the last one down: callers rely on this order of additions.
    for (std::uint32_t c = channels - 1; c >= 1; --c) {
        // With 4 channels the order is 0, 3, 2, 1. With one channel the loop does not run.
        const S* __restrict p = planes.At<const S>(c);
        for (std::uint64_t i = 0; i < frames; ++i) {
            dst[i] += kernels::ConvertOne<D, S>(p[i]);
        }
    }
}

constexpr auto kAverageWorker = []<class D, class S>(auto... args) { return Average(args...); };

// S is named because it cannot be deduced from a SourceArray.
constexpr auto kSumWorker = []<class D, class S>(auto... args) { return Sum<D, S>(args...); };

}  // namespace

// ---- MixConvertSamples --------------------------------------------------------------------------

bool MixConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                       std::uint32_t srcBits, bool srcFloat, std::uint64_t frames, std::uint32_t channels) {
    // MixDestinationIndex gives -1 for integer destinations, so only float and double reach a
    // worker.
    return kernels::DispatchPair<kAverageWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false, dst, src, frames,
        channels);
}

// FloatSample rules out an integer D at compile time, which leaves only the source format to look
// up.
template <FloatSample D>
bool MixConvertSamples(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                       std::uint32_t srcBits, bool srcFloat) {
    return kernels::DispatchPair<kAverageWorker, kernels::kFirstMixDestination>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst), src,
        frames, channels);
}

template <PcmSample S>
bool MixConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src, std::uint64_t frames,
                       std::uint32_t channels) {
    return kernels::DispatchPair<kAverageWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst,
        static_cast<const void*>(src), frames, channels);
}

template <FloatSample D, PcmSample S>
void MixConvertSamples(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels) {
    Average(dst, src, frames, channels);
}

// ---- ConvertMixScatteredChannels ----------------------------------------------------------------

bool ConvertMixScatteredChannels(void* dst, std::uint32_t dstBits, bool dstFloat,
                                 const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                 std::uint64_t frames, std::uint32_t channels) {
    // Takes an array of channel pointers where MixConvertSamples takes one interleaved block.
    return kernels::DispatchPair<kSumWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false, dst,
        SourceArray{srcPlanes}, frames, channels);
}

template <FloatSample D>
bool ConvertMixScatteredChannels(D* dst, const void* const* srcPlanes, std::uint64_t frames,
                                 std::uint32_t channels, std::uint32_t srcBits, bool srcFloat) {
    return kernels::DispatchPair<kSumWorker, kernels::kFirstMixDestination>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst),
        SourceArray{srcPlanes}, frames, channels);
}

template <PcmSample S>
bool ConvertMixScatteredChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const S* const* srcPlanes,
                                 std::uint64_t frames, std::uint32_t channels) {
    return kernels::DispatchPair<kSumWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst,
        kernels::TypedSources(srcPlanes), frames, channels);
}

// No lookup can fail with both types fixed, hence the void return.
template <FloatSample D, PcmSample S>
void ConvertMixScatteredChannels(D* dst, const S* const* srcPlanes, std::uint64_t frames,
                                 std::uint32_t channels) {
    Sum<D, S>(dst, kernels::TypedSources(srcPlanes), frames, channels);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_DESTINATION(D)                                                                      \
    template bool MixConvertSamples<D>(D*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, bool); \
    template bool ConvertMixScatteredChannels<D>(D*, const void* const*, std::uint64_t, std::uint32_t,      \
                                                 std::uint32_t, bool);
// float and double also occur as source types, so the same <float> names a different overload in
// each list; the parameters decide which one is meant.
DSP_INSTANTIATE_DESTINATION(float)
DSP_INSTANTIATE_DESTINATION(double)
#undef DSP_INSTANTIATE_DESTINATION

#define DSP_INSTANTIATE_SOURCE(S)                                                                            \
    template bool MixConvertSamples<S>(void*, std::uint32_t, bool, const S*, std::uint64_t, std::uint32_t);  \
    template bool ConvertMixScatteredChannels<S>(void*, std::uint32_t, bool, const S* const*, std::uint64_t, \
                                                 std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_SOURCE)
#undef DSP_INSTANTIATE_SOURCE

#define DSP_INSTANTIATE_WORKER(D, S)                                                   \
    template void MixConvertSamples<D, S>(D*, const S*, std::uint64_t, std::uint32_t); \
    template void ConvertMixScatteredChannels<D, S>(D*, const S* const*, std::uint64_t, std::uint32_t);
DSP_FOR_EACH_MIX_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
