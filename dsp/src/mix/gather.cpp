/*
 * Copies one buffer per channel into a single interleaved or planar block, converting the sample
 * type on the way. Four workers in the unnamed namespace do this: interleaved or planar, each with
 * offsets or with a channel mask. The public overloads differ in how much of the type pair is
 * known at compile time. A side given as bits and a float flag becomes a table index, and
 * DispatchPair picks the worker; with both types known the worker is called directly. Every
 * overload of a family ends in the same worker, so that is where the guards belong.
 */
#include "mix/gather.h"

#include "convert/sample_kernels.h"
#include "mix/channel_kernels.h"

namespace dsp {
namespace {

using kernels::SampleTraits;
using kernels::SampleTypeIndex;
using kernels::SourceArray;

// ---- the work of one pair -----------------------------------------------------------------------

template <class D, class S>
void GatherInterleave(D* dst, std::uint64_t dstOffset, SourceArray planes, std::uint64_t srcOffset,
                      std::uint64_t frames, std::uint32_t channels) {
    // The worker returns void, so a caller cannot tell an early exit here from a finished copy.
    // There is no upper limit on channels, unlike in the masked worker, because no fixed array is
    // filled.
    if (dst == nullptr || planes.IsNull() || frames == 0 || channels == 0) {
        return;
    }
    // dstOffset counts frames and so is multiplied by the channel count: with dstOffset 10 and 2
    // channels, writing starts at sample 20. srcOffset needs no such factor because each buffer
    // holds a single channel. The null stands where the masked worker passes its channel list.
    kernels::InterleaveChannels<D, S>(dst + dstOffset * channels, channels, frames, channels,
                                      kernels::SourceRefs<S>{planes, nullptr, srcOffset});
}

// Buffers are numbered by their place among the selected channels, not by channel number. With 4
// channels and mask 0b1010, buffer 0 fills channel 1 and buffer 1 fills channel 3, so the array
// needs just two entries.
template <class D, class S>
void GatherInterleaveIns(D* dst, SourceArray planes, std::uint64_t frames, std::uint32_t channels,
                         std::uint32_t mask) {
    // More than 32 channels are refused because the mask has 32 bits and the index array below has
    // 32 entries.
    if (dst == nullptr || planes.IsNull() || frames == 0 || channels == 0 || channels > 32) {
        return;
    }
    std::uint32_t selected[32];
    // The mask is cut before it is expanded, so that no bit can name a channel outside the frame:
    // with 4 channels, 0b11010 counts as 0b01010 and gives the indices 1 and 3 with n = 2. Only
    // the first n entries may be read, since the array is not initialised.
    const std::uint32_t n = kernels::MaskBits(kernels::EffectiveMask(channels, mask), selected);
    // Reached when no mask bit lies below the channel count, such as 0b10000 with 4 channels; the
    // destination then stays as it was.
    if (n == 0) {
        return;
    }
    // A full mask takes the same path: entry j then serves channel j.
    kernels::InterleaveChannels<D, S>(dst, channels, frames, n, kernels::SourceRefs<S>{planes, selected, 0});
}

// dstOffset shifts the whole block and is not a position inside each plane, because the planes are
// spaced by `frames`: with frames 100 and dstOffset 10, plane 0 starts at sample 10 and plane 1 at
// sample 110.
template <class D, class S>
void GatherPlanar(D* dst, std::uint64_t dstOffset, SourceArray planes, std::uint64_t srcOffset,
                  std::uint64_t frames, std::uint32_t channels) {
    if (dst == nullptr || planes.IsNull() || frames == 0 || channels == 0) {
        return;
    }
    // A channel is one contiguous run on both sides, so a whole plane is converted per call
    // instead of going frame by frame.
    for (std::uint32_t k = 0; k < channels; ++k) {
        // The pointer is tested before srcOffset is added to it. Since k advances either way, a
        // missing buffer leaves its plane's old samples in place and the later planes do not move
        // up.
        if (const S* p = planes.At<const S>(k); p != nullptr) {
            // frames is 64 bits wide, so k * frames is computed in 64 bits even though k has only
            // 32.
            kernels::ConvertRun(dst + dstOffset + k * frames, p + srcOffset, frames);
        }
    }
}

// Two indices are at work: j walks the source array without gaps, while selected[j] names the
// plane to fill. With 4 channels, mask 0b1010 and frames 100, buffer 0 goes to samples 100 to 199
// and buffer 1 to samples 300 to 399.
template <class D, class S>
void GatherPlanarIns(D* dst, SourceArray planes, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
    if (dst == nullptr || planes.IsNull() || frames == 0 || channels == 0 || channels > 32) {
        return;
    }
    std::uint32_t selected[32];
    // After the cut each index is below channels, so the writes stay within the first channels *
    // frames samples. An empty selection needs no test here, as the loop then runs zero times.
    const std::uint32_t n = kernels::MaskBits(kernels::EffectiveMask(channels, mask), selected);
    for (std::uint32_t j = 0; j < n; ++j) {
        // A null buffer still uses up its selected channel: with indices 1 and 3 and buffer 0
        // null, buffer 1 still goes to plane 3.
        if (const S* p = planes.At<const S>(j); p != nullptr) {
            kernels::ConvertRun(dst + selected[j] * frames, p, frames);
        }
    }
}

// ---- dispatch -----------------------------------------------------------------------------------

constexpr auto kGatherInterleaveWorker = []<class D, class S>(auto... args) {
    // A function template cannot be passed as a template value, but a captureless lambda can,
    // which lets DispatchPair instantiate the worker for a type pair. D and S are named because S
    // cannot be deduced: SourceArray carries no element type.
    return GatherInterleave<D, S>(args...);
};

// Arguments are passed on in the order given. The trailing frames, channels and mask are all
// integers that convert silently, so an entry that swapped them would still compile.
constexpr auto kGatherInterleaveInsWorker = []<class D, class S>(auto... args) {
    return GatherInterleaveIns<D, S>(args...);
};

// Takes the same argument list as the interleaving worker with offsets, so the entries of these
// two families differ only in the worker they name.
constexpr auto kGatherPlanarWorker = []<class D, class S>(auto... args) {
    return GatherPlanar<D, S>(args...);
};

constexpr auto kGatherPlanarInsWorker = []<class D, class S>(auto... args) {
    return GatherPlanarIns<D, S>(args...);
};

}  // namespace

// ---- ConvertGatherChannelsToInterleave ----------------------------------------------------------

bool ConvertGatherChannelsToInterleave(void* dst, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const void* const* srcPlanes,
                                       std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels) {
    // Both formats are run-time values here, so each is turned into a table index, once per call
    // and not per sample. The chosen worker reads the wrapped array back as pointers to const S.
    return kernels::DispatchPair<kGatherInterleaveWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false, dst, dstOffset,
        SourceArray{srcPlanes}, srcOffset, frames, channels);
}

// D is deduced from dst and its index is a constant, so only the source format can turn out to be
// unsupported.
template <PcmSample D>
bool ConvertGatherChannelsToInterleave(D* dst, std::uint64_t dstOffset, const void* const* srcPlanes,
                                       std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels) {
    // The cast to void* gives this call the same argument types as the fully untyped entry; the
    // type travels in the index instead.
    return kernels::DispatchPair<kGatherInterleaveWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst),
        dstOffset, SourceArray{srcPlanes}, srcOffset, frames, channels);
}

// The counterpart with a typed source: S comes from the pointer array, and only the destination
// format is looked up.
template <PcmSample S>
bool ConvertGatherChannelsToInterleave(void* dst, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const S* const* srcPlanes,
                                       std::uint64_t srcOffset, std::uint64_t frames,
                                       std::uint32_t channels) {
    // A const S* const* does not convert implicitly to const void* const*, so TypedSources does
    // the wrapping here in place of the plain braces used for untyped arrays.
    return kernels::DispatchPair<kGatherInterleaveWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst, dstOffset,
        kernels::TypedSources(srcPlanes), srcOffset, frames, channels);
}

// Returns void because both types are fixed at compile time and no format lookup can fail.
template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToInterleave(D* dst, std::uint64_t dstOffset, const S* const* srcPlanes,
                                       std::uint64_t srcOffset, std::uint64_t frames,
                                       std::uint32_t channels) {
    GatherInterleave<D, S>(dst, dstOffset, kernels::TypedSources(srcPlanes), srcOffset, frames, channels);
}

// ---- ConvertGatherChannelsToInterleaveIns -------------------------------------------------------

bool ConvertGatherChannelsToInterleaveIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    // The result speaks for the two formats only. An empty mask or a count of 33 channels makes
    // the void worker return early, and that is not reported.
    return kernels::DispatchPair<kGatherInterleaveInsWorker>(SampleTypeIndex(dstBits, dstFloat),
                                                             SampleTypeIndex(srcBits, srcFloat), false, dst,
                                                             SourceArray{srcPlanes}, frames, channels, mask);
}

// The parameter order differs from the untyped entry: frames and channels come before srcBits and
// srcFloat, and mask stays last.
template <PcmSample D>
bool ConvertGatherChannelsToInterleaveIns(D* dst, const void* const* srcPlanes, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                          std::uint32_t mask) {
    return kernels::DispatchPair<kGatherInterleaveInsWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst),
        SourceArray{srcPlanes}, frames, channels, mask);
}

// Here the destination format keeps its place right after dst, and the source needs no format
// arguments because S supplies them.
template <PcmSample S>
bool ConvertGatherChannelsToInterleaveIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          const S* const* srcPlanes, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t mask) {
    return kernels::DispatchPair<kGatherInterleaveInsWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst,
        kernels::TypedSources(srcPlanes), frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToInterleaveIns(D* dst, const S* const* srcPlanes, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t mask) {
    // Skips the table and goes straight to the worker that the table would pick for this pair, so
    // the mask and null rules are the same.
    GatherInterleaveIns<D, S>(dst, kernels::TypedSources(srcPlanes), frames, channels, mask);
}

// ---- ConvertGatherChannelsToPlanar --------------------------------------------------------------

bool ConvertGatherChannelsToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                   const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                   std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels) {
    // Same arguments as for the interleaved form, yet dstOffset now counts samples, not frames, so
    // a caller switching layouts must recompute it.
    return kernels::DispatchPair<kGatherPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false, dst, dstOffset,
        SourceArray{srcPlanes}, srcOffset, frames, channels);
}

template <PcmSample D>
bool ConvertGatherChannelsToPlanar(D* dst, std::uint64_t dstOffset, const void* const* srcPlanes,
                                   std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                   std::uint64_t frames, std::uint32_t channels) {
    return kernels::DispatchPair<kGatherPlanarWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst),
        dstOffset, SourceArray{srcPlanes}, srcOffset, frames, channels);
}

// When srcPlanes is typed, srcBits and srcFloat drop out and srcOffset follows the array directly.
template <PcmSample S>
bool ConvertGatherChannelsToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                   const S* const* srcPlanes, std::uint64_t srcOffset, std::uint64_t frames,
                                   std::uint32_t channels) {
    return kernels::DispatchPair<kGatherPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst, dstOffset,
        kernels::TypedSources(srcPlanes), srcOffset, frames, channels);
}

template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToPlanar(D* dst, std::uint64_t dstOffset, const S* const* srcPlanes,
                                   std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels) {
    GatherPlanar<D, S>(dst, dstOffset, kernels::TypedSources(srcPlanes), srcOffset, frames, channels);
}

// ---- ConvertGatherChannelsToPlanarIns -----------------------------------------------------------

bool ConvertGatherChannelsToPlanarIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                      const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                      std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    // There are no offsets in the masked form; a caller who wants a later start has to advance dst
    // and the buffer pointers beforehand.
    return kernels::DispatchPair<kGatherPlanarInsWorker>(SampleTypeIndex(dstBits, dstFloat),
                                                         SampleTypeIndex(srcBits, srcFloat), false, dst,
                                                         SourceArray{srcPlanes}, frames, channels, mask);
}

template <PcmSample D>
bool ConvertGatherChannelsToPlanarIns(D* dst, const void* const* srcPlanes, std::uint64_t frames,
                                      std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                      std::uint32_t mask) {
    // The arguments are put back into the worker's order, with the source format moved into the
    // index.
    return kernels::DispatchPair<kGatherPlanarInsWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst),
        SourceArray{srcPlanes}, frames, channels, mask);
}

template <PcmSample S>
bool ConvertGatherChannelsToPlanarIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                      const S* const* srcPlanes, std::uint64_t frames, std::uint32_t channels,
                                      std::uint32_t mask) {
    return kernels::DispatchPair<kGatherPlanarInsWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst,
        kernels::TypedSources(srcPlanes), frames, channels, mask);
}

// S has to match the real element type of the buffers, because the worker steps through them in
// units of S.
template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToPlanarIns(D* dst, const S* const* srcPlanes, std::uint64_t frames,
                                      std::uint32_t channels, std::uint32_t mask) {
    GatherPlanarIns<D, S>(dst, kernels::TypedSources(srcPlanes), frames, channels, mask);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template bool ConvertGatherChannelsToInterleave<T>(T*, std::uint64_t, const void* const*, std::uint32_t, \
                                                       bool, std::uint64_t, std::uint64_t, std::uint32_t);   \
    template bool ConvertGatherChannelsToInterleave<T>(void*, std::uint32_t, bool, std::uint64_t,            \
                                                       const T* const*, std::uint64_t, std::uint64_t,        \
                                                       std::uint32_t);                                       \
    template bool ConvertGatherChannelsToInterleaveIns<T>(                                                   \
        T*, const void* const*, std::uint64_t, std::uint32_t, std::uint32_t, bool, std::uint32_t);           \
    template bool ConvertGatherChannelsToInterleaveIns<T>(void*, std::uint32_t, bool, const T* const*,       \
                                                          std::uint64_t, std::uint32_t, std::uint32_t);      \
    template bool ConvertGatherChannelsToPlanar<T>(T*, std::uint64_t, const void* const*, std::uint32_t,     \
                                                   bool, std::uint64_t, std::uint64_t, std::uint32_t);       \
    template bool ConvertGatherChannelsToPlanar<T>(void*, std::uint32_t, bool, std::uint64_t,                \
                                                   const T* const*, std::uint64_t, std::uint64_t,            \
                                                   std::uint32_t);                                           \
    template bool ConvertGatherChannelsToPlanarIns<T>(T*, const void* const*, std::uint64_t, std::uint32_t,  \
                                                      std::uint32_t, bool, std::uint32_t);                   \
    template bool ConvertGatherChannelsToPlanarIns<T>(void*, std::uint32_t, bool, const T* const*,           \
                                                      std::uint64_t, std::uint32_t, std::uint32_t);
// The templates are defined in this source file while the header only declares them, so each type
// a caller may use has to be instantiated here or the link fails. One T serves both the
// destination-typed and the source-typed overloads, which the parameter lists tell apart. The
// untyped entries are ordinary functions and need no such line.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                         \
    template void ConvertGatherChannelsToInterleave<D, S>(D*, std::uint64_t, const S* const*, std::uint64_t, \
                                                          std::uint64_t, std::uint32_t);                     \
    template void ConvertGatherChannelsToInterleaveIns<D, S>(D*, const S* const*, std::uint64_t,             \
                                                             std::uint32_t, std::uint32_t);                  \
    template void ConvertGatherChannelsToPlanar<D, S>(D*, std::uint64_t, const S* const*, std::uint64_t,     \
                                                      std::uint64_t, std::uint32_t);                         \
    template void ConvertGatherChannelsToPlanarIns<D, S>(D*, const S* const*, std::uint64_t, std::uint32_t,  \
                                                         std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
