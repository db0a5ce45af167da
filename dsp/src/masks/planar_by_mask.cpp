#include "masks/planar_by_mask.h"

#include "convert/copy_convert_samples.h"
#include "masks/by_mask_kernels.h"
#include "masks/channel_mask.h"

namespace dsp {
namespace {

// What the typed entries decide before they look at the other side's format pair.
enum class PlanarStep {
    Done,    // nothing to move: true
    Whole,   // every plane picked: one run over the whole block
    Planes,  // the picked planes, one run of planes at a time
};

PlanarStep FirstStep(const void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
    if (dst == nullptr || src == nullptr || frames == 0 || mask == 0 || channels == 0 || channels > 32) {
        return PlanarStep::Done;
    }
    if (isChannelMaskFull(channels, mask)) {
        return PlanarStep::Whole;
    }
    return masks::EffectiveMask(channels, mask) == 0 ? PlanarStep::Done : PlanarStep::Planes;
}

// Adjacent picked planes are adjacent on both sides, so a run of them converts as one block.
template <class D, class S>
void SelectPlanes(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    masks::MaskPlan plan;
    if (masks::PlanByMask(dst, src, frames, channels, mask, plan) != masks::MaskPath::Picks) {
        return;  // the entries take every other path before they get here
    }
    for (std::uint32_t r = 0; r < plan.runCount; ++r) {
        const masks::ChannelRun& run = plan.runs[r];
        kernels::ConvertRun(dst + run.packed * frames, src + run.wide * frames, run.length * frames);
    }
}

template <class D, class S>
void InsertPlanes(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    masks::MaskPlan plan;
    if (masks::PlanByMask(dst, src, frames, channels, mask, plan) != masks::MaskPath::Picks) {
        return;
    }
    for (std::uint32_t r = 0; r < plan.runCount; ++r) {
        const masks::ChannelRun& run = plan.runs[r];
        kernels::ConvertRun(dst + run.wide * frames, src + run.packed * frames, run.length * frames);
    }
}

template <class D, class S>
struct SelectThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        SelectPlanes(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

template <class D, class S>
struct InsertThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        InsertPlanes(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

// The destination-typed entries of one destination type, reached from the untyped entries.
template <class D>
struct SelectEntryThunk {
    static bool Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
        return CopyConvertPlanarChannelsSelByMask<D>(static_cast<D*>(dst), src, frames, channels, mask,
                                                     srcBits, srcFloat);
    }
};

template <class D>
struct InsertEntryThunk {
    static bool Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
        return CopyConvertPlanarChannelsInsByMask<D>(static_cast<D*>(dst), src, frames, channels, mask,
                                                     srcBits, srcFloat);
    }
};

// Both pairs are tested first, so that a call with an unsupported pair is refused whatever its
// sizes; a supported call returns the destination-typed entry's result.
template <template <class> class EntryThunk>
bool RunUntyped(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src, std::uint64_t frames,
                std::uint32_t channels, std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
    const int dstIndex = kernels::SampleTypeIndex(dstBits, dstFloat);
    if (dstIndex < 0 || kernels::SampleTypeIndex(srcBits, srcFloat) < 0) {
        return false;
    }
    return kernels::TypeTable<EntryThunk>()[static_cast<std::size_t>(dstIndex)](dst, src, frames, channels,
                                                                                mask, srcBits, srcFloat);
}

}  // namespace

// ---- select -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                        std::uint32_t srcBits, bool srcFloat) {
    return RunUntyped<SelectEntryThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                        srcFloat);
}

template <PcmSample D>
bool CopyConvertPlanarChannelsSelByMask(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                        std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
    switch (FirstStep(dst, src, frames, channels, mask)) {
        case PlanarStep::Done:
            return true;
        case PlanarStep::Whole:
            return CopyConvertSamples<D>(dst, src, frames, channels, srcBits, srcFloat);
        case PlanarStep::Planes:
            break;
    }
    return masks::DestinationTypedEntry<SelectThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertPlanarChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    switch (FirstStep(dst, src, frames, channels, mask)) {
        case PlanarStep::Done:
            return true;
        case PlanarStep::Whole:
            return CopyConvertSamples<S>(dst, dstBits, dstFloat, src, frames, channels);
        case PlanarStep::Planes:
            break;
    }
    return masks::SourceTypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                        std::uint32_t srcBits, bool srcFloat) {
    return RunUntyped<InsertEntryThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                        srcFloat);
}

template <PcmSample D>
bool CopyConvertPlanarChannelsInsByMask(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                        std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
    switch (FirstStep(dst, src, frames, channels, mask)) {
        case PlanarStep::Done:
            return true;
        case PlanarStep::Whole:
            return CopyConvertSamples<D>(dst, src, frames, channels, srcBits, srcFloat);
        case PlanarStep::Planes:
            break;
    }
    return masks::DestinationTypedEntry<InsertThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertPlanarChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    switch (FirstStep(dst, src, frames, channels, mask)) {
        case PlanarStep::Done:
            return true;
        case PlanarStep::Whole:
            return CopyConvertSamples<S>(dst, dstBits, dstFloat, src, frames, channels);
        case PlanarStep::Planes:
            break;
    }
    return masks::SourceTypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// ---- instantiations ---------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template bool CopyConvertPlanarChannelsSelByMask<T>(T*, const void*, std::uint64_t, std::uint32_t,       \
                                                        std::uint32_t, std::uint32_t, bool);                 \
    template bool CopyConvertPlanarChannelsSelByMask<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, \
                                                        std::uint32_t, std::uint32_t);                       \
    template bool CopyConvertPlanarChannelsInsByMask<T>(T*, const void*, std::uint64_t, std::uint32_t,       \
                                                        std::uint32_t, std::uint32_t, bool);                 \
    template bool CopyConvertPlanarChannelsInsByMask<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, \
                                                        std::uint32_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

}  // namespace dsp
