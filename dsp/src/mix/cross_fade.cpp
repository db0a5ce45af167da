/*
 * Fades a float or double buffer into a source of another format, then copies the source once the
 * weight has run out. The entries with an untyped side go through DispatchFade, and the fully
 * typed one calls Fade directly. Fade works in chunks: it first fills a small table of weights,
 * then hands the table to FadeChunk, and at the first spent weight converts all remaining frames
 * with ConvertRun. The only state that outlives a call is the returned weight, which the caller
 * passes to the next one.
 */
#include "mix/cross_fade.h"

#include "mix/mix_kernels.h"

#include <exception>

namespace dsp {
namespace {

using kernels::MixDestinationIndex;
using kernels::SampleTraits;
using kernels::SampleTypeIndex;

// Frames whose weights are worked out ahead of the fade loop, so that the loop itself has no
// branch and no dependency from frame to frame.
constexpr std::uint64_t kChunkFrames = 256;

// Fades n frames, frame j with weight w[j]. kChannels is the channel count when known at compile
// time (the stereo and mono loops then vectorise), 0 otherwise.
template <class D, class S, std::uint32_t kChannels>
void FadeChunk(D* __restrict dst, const S* __restrict src, const double* __restrict w, std::uint64_t n,
               std::uint32_t channels) {
    // With a nonzero kChannels this is a constant and the inner loop has a fixed length; the
    // channels argument then has no effect.
    const std::uint32_t c = kChannels != 0 ? kChannels : channels;
    for (std::uint64_t f = 0; f < n; ++f) {
        // The weight belongs to the destination and its complement to the source. At w = 0.75, a
        // destination of 0.5 and a source of 1.0 give 0.375 + 0.25 = 0.625.
        const double keep = 1.0 - w[f];
        for (std::uint32_t k = 0; k < c; ++k) {
            dst[f * c + k] = kernels::MixOne<D, S>(dst[f * c + k], src[f * c + k], w[f], keep);
        }
    }
}

// Returns the weight for the frame that follows the block. Weights are derived from the start
// weight and a running frame count instead of by repeated subtraction, so rounding errors do not
// build up over a long fade.
template <class D, class S>
double Fade(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, double weight,
            double weightStep) {
    if (frames == 0 || channels == 0) {
        return weight;
    }
    double w = weight;
    double faded = 0;  // frames faded so far, kept as a double like the weight it scales
    double weights[kChunkFrames];
    for (std::uint64_t base = 0; base < frames; base += kChunkFrames) {
        // The last chunk may be short: 600 frames are split into 256, 256 and 88. m never exceeds
        // the size of the weights table.
        const std::uint64_t m = frames - base < kChunkFrames ? frames - base : kChunkFrames;
        // The weight is tested at the start of each frame; the first that is not above 0 ends the
        // fade, and the rest of the block is copied.
        std::uint64_t fading = 0;
        // Weight 1.0 with step 0.25 stores 1.0, 0.75, 0.5 and 0.25, then stops at 0 with fading =
        // 4. Written as !(w <= 0), the test lets a NaN weight keep fading, which w > 0 would not.
        while (fading < m && !(w <= 0)) {
            weights[fading++] = w;
            faded += 1;
            w = weight - weightStep * faded;
        }
        D* d = dst + base * channels;
        const S* s = src + base * channels;
        // Every case runs the same code; only the compile-time channel count differs. fading may
        // be 0 here, in which case FadeChunk does nothing.
        switch (channels) {
            case 1:
                FadeChunk<D, S, 1>(d, s, weights, fading, 1);
                break;
            case 2:
                FadeChunk<D, S, 2>(d, s, weights, fading, 2);
                break;
            default:
                FadeChunk<D, S, 0>(d, s, weights, fading, channels);
                break;
        }
        // The copy covers the rest of the whole call, not just this chunk, hence the return right
        // after it. With 1000 frames, base 256 and fading 44, it converts 700 frames from frame
        // 300 on.
        if (fading < m) {
            kernels::ConvertRun(d + fading * channels, s + fading * channels,
                                (frames - base - fading) * channels);
            return 0.0;
        }
    }
    // Reached when every frame was faded. The value can be 0 or negative: weight 1.0 and step 0.3
    // over 4 frames return about -0.2, and a next call started with that copies from its first
    // frame.
    return w;
}

// Hands Fade's return value back through the dispatch, unlike the add workers, which return
// nothing.
constexpr auto kFadeWorker = []<class D, class S>(auto... args) { return Fade(args...); };

// An unsupported pair throws before anything is done.
double RefuseFade() {
    throw std::exception();
}

// The one place where the untyped entries meet. RefuseFade takes the position that holds false in
// the weighted add, so a bad format ends in an exception and cannot be mistaken for a weight.
double DispatchFade(int dstIndex, int srcIndex, void* dst, const void* src, std::uint64_t frames,
                    std::uint32_t channels, double weight, double weightStep) {
    return kernels::DispatchPair<kFadeWorker, kernels::kFirstMixDestination>(
        dstIndex, srcIndex, RefuseFade, dst, src, frames, channels, weight, weightStep);
}

}  // namespace

double XFadeInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                std::uint32_t srcBits, bool srcFloat, std::uint64_t frames,
                                std::uint32_t channels, double weight, double weightStep) {
    return DispatchFade(MixDestinationIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), dst, src,
                        frames, channels, weight, weightStep);
}

template <FloatSample D>
double XFadeInterleavedChannels(D* dst, const void* src, std::uint32_t srcBits, bool srcFloat,
                                std::uint64_t frames, std::uint32_t channels, double weight,
                                double weightStep) {
    return DispatchFade(SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), dst, src, frames,
                        channels, weight, weightStep);
}

template <PcmSample S>
double XFadeInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                std::uint64_t frames, std::uint32_t channels, double weight,
                                double weightStep) {
    return DispatchFade(MixDestinationIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, dst, src, frames,
                        channels, weight, weightStep);
}

template <FloatSample D, PcmSample S>
double XFadeInterleavedChannels(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                                double weight, double weightStep) {
    // No format index is looked up here, so RefuseFade cannot be reached from this overload.
    return Fade(dst, src, frames, channels, weight, weightStep);
}

#define DSP_INSTANTIATE_DESTINATION(D)                                                               \
    template double XFadeInterleavedChannels<D>(D*, const void*, std::uint32_t, bool, std::uint64_t, \
                                                std::uint32_t, double, double);
// Makes the templates above linkable from other translation units, for these destinations and,
// below, for each source type and pair.
DSP_INSTANTIATE_DESTINATION(float)
DSP_INSTANTIATE_DESTINATION(double)
#undef DSP_INSTANTIATE_DESTINATION

#define DSP_INSTANTIATE_SOURCE(S)                                                                    \
    template double XFadeInterleavedChannels<S>(void*, std::uint32_t, bool, const S*, std::uint64_t, \
                                                std::uint32_t, double, double);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_SOURCE)
#undef DSP_INSTANTIATE_SOURCE

#define DSP_INSTANTIATE_WORKER(D, S)                                                                   \
    template double XFadeInterleavedChannels<D, S>(D*, const S*, std::uint64_t, std::uint32_t, double, \
                                                   double);
DSP_FOR_EACH_MIX_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
