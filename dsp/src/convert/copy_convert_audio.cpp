/*
 * Carries out a windowed copy by reducing four overloads to one typed worker. The overloads with
 * an untyped side turn bit depth and float flag into a type index and go through
 * kernels::DispatchPair, which comes back to the worker with both pointers typed. The worker
 * checks offsets and placements, then picks a helper for the placement pair. An interleaved side
 * is handed over as a pointer already moved to its window, a planar side as base pointer, offset
 * and capacity, because the capacity is also the distance between planes.
 */
#include "convert/copy_convert_audio.h"

#include <algorithm>

#include "convert/interleaved_shape_copy.h"
#include "convert/planar_shape_copy.h"
#include "convert/sample_kernels.h"

namespace dsp {
namespace {

using kernels::SampleTraits;
using kernels::SampleTypeIndex;

// D and S are not used in the body: overload resolution goes by the argument list. The typed
// worker is the only overload with eleven parameters, the others having thirteen or fifteen, so a
// change to its parameter list has to be matched in the three dispatching calls below.
constexpr auto kCopyAudioWorker = []<class D, class S>(auto... args) { return CopyConvertAudio(args...); };

}  // namespace

std::uint64_t CopyConvertAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                               std::uint64_t dstCapacity, std::uint32_t dstChannels,
                               AudioChannelPlacement dstPlacement, const void* src, std::uint32_t srcBits,
                               bool srcFloat, std::uint64_t srcOffset, std::uint64_t srcCapacity,
                               std::uint32_t srcChannels, AudioChannelPlacement srcPlacement,
                               std::uint64_t frames) {
    // The third argument, a 64-bit zero, is the result for a type pair that cannot be dispatched;
    // its type matches the worker's return type.
    return kernels::DispatchPair<kCopyAudioWorker>(SampleTypeIndex(dstBits, dstFloat),
                                                   SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
                                                   dstOffset, dstCapacity, dstChannels, dstPlacement, src,
                                                   srcOffset, srcCapacity, srcChannels, srcPlacement, frames);
}

// The destination index is a compile-time constant of D, so only the source description can be
// unsupported. The pointer's type is erased for the call and restored by the dispatch through that
// index.
template <PcmSample D>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                               std::uint32_t dstChannels, AudioChannelPlacement dstPlacement, const void* src,
                               std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                               std::uint64_t srcCapacity, std::uint32_t srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t frames) {
    return kernels::DispatchPair<kCopyAudioWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstOffset, dstCapacity, dstChannels, dstPlacement, src, srcOffset,
        srcCapacity, srcChannels, srcPlacement, frames);
}

// Mirror of the destination-typed entry: S fixes the source index, and the bit depth and float
// flag of the destination are looked up at run time.
template <PcmSample S>
std::uint64_t CopyConvertAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                               std::uint64_t dstCapacity, std::uint32_t dstChannels,
                               AudioChannelPlacement dstPlacement, const S* src, std::uint64_t srcOffset,
                               std::uint64_t srcCapacity, std::uint32_t srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t frames) {
    return kernels::DispatchPair<kCopyAudioWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, std::uint64_t{0}, dst, dstOffset,
        dstCapacity, dstChannels, dstPlacement, static_cast<const void*>(src), srcOffset, srcCapacity,
        srcChannels, srcPlacement, frames);
}

template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                               std::uint32_t dstChannels, AudioChannelPlacement dstPlacement, const S* src,
                               std::uint64_t srcOffset, std::uint64_t srcCapacity, std::uint32_t srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t frames) {
    // Has to come before the subtractions below: they are unsigned, so capacity 100 with offset
    // 120 would wrap to a huge frame count. A zero capacity is caught here too, as no offset is
    // below it.
    if (dstOffset >= dstCapacity || srcOffset >= srcCapacity) {
        return 0;
    }
    const bool dstPlanar = dstPlacement == AudioChannelPlacement::Planar;
    const bool srcPlanar = srcPlacement == AudioChannelPlacement::Planar;
    // An enum can hold a value outside its named ones. Without this test such a value would make
    // both flags false and be handled as interleaved.
    if ((!dstPlanar && dstPlacement != AudioChannelPlacement::Interleaved) ||
        (!srcPlanar && srcPlacement != AudioChannelPlacement::Interleaved)) {
        return 0;
    }
    // Each frame count below is the smallest of its terms; no offset is ever added to a count.
    if (dstPlanar && srcPlanar) {
        return CopyConvertPlanarAudio(dst, dstOffset, dstCapacity, dstChannels, src, srcOffset, srcCapacity,
                                      srcChannels, frames);
    }
    if (dstPlanar) {
        // The request limit travels in the source length: srcOffset 10, srcCapacity 50, two
        // channels and frames 100 give a pointer 20 samples in and min(40, 100) = 40 frames. The
        // destination keeps its offset and capacity for the helper to apply.
        return CopyConvertInterleavedToPlanarAudio(dst, dstOffset, dstCapacity, dstChannels,
                                                   src + srcOffset * srcChannels,
                                                   std::min(srcCapacity - srcOffset, frames), srcChannels);
    }
    D* const dstWindow = dst + dstOffset * dstChannels;
    // The request is folded into the destination length, so the helpers below need no separate
    // frames argument: frames 100, capacity 64 and offset 16 leave 48. They lower it further to
    // what the source holds.
    const std::uint64_t dstFrames = std::min(frames, dstCapacity - dstOffset);
    if (srcPlanar) {
        // src stays at the start of plane 0; the helper adds the offset and steps from plane to
        // plane by srcCapacity.
        return CopyConvertPlanarToInterleavedAudio(dstWindow, dstFrames, dstChannels, src, srcOffset,
                                                   srcCapacity, srcChannels);
    }
    return CopyConvertInterleavedAudio(dstWindow, dstFrames, dstChannels, src + srcOffset * srcChannels,
                                       srcCapacity - srcOffset, srcChannels);
}

// The template bodies live in this source file, so other translation units can link only to what
// is instantiated here. Each sample type gets the destination-typed and the source-typed entry;
// the worker follows for each type pair.
#define DSP_INSTANTIATE_TYPED(T)                                                                            \
    template std::uint64_t CopyConvertAudio<T>(                                                             \
        T*, std::uint64_t, std::uint64_t, std::uint32_t, AudioChannelPlacement, const void*, std::uint32_t, \
        bool, std::uint64_t, std::uint64_t, std::uint32_t, AudioChannelPlacement, std::uint64_t);           \
    template std::uint64_t CopyConvertAudio<T>(                                                             \
        void*, std::uint32_t, bool, std::uint64_t, std::uint64_t, std::uint32_t, AudioChannelPlacement,     \
        const T*, std::uint64_t, std::uint64_t, std::uint32_t, AudioChannelPlacement, std::uint64_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                     \
    template std::uint64_t CopyConvertAudio<D, S>(                                                       \
        D*, std::uint64_t, std::uint64_t, std::uint32_t, AudioChannelPlacement, const S*, std::uint64_t, \
        std::uint64_t, std::uint32_t, AudioChannelPlacement, std::uint64_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
