/*
 * Sets samples to the zero level of their type, either whole channels picked by a bit mask or a
 * window of frames across all channels, for interleaved and planar blocks. The run-time forms look
 * up the sample type and dispatch through a worker lambda to the typed templates, which do the
 * clearing in place. Where the selected samples are contiguous, one fill covers them.
 */
#include "convert/zero_fill.h"

#include <algorithm>

#include "convert/sample_kernels.h"
#include "masks/channel_mask.h"

namespace dsp {
namespace {

using kernels::SampleTypeIndex;

// Four arguments select the typed overload; the run-time one takes six.
constexpr auto kInterleavedMaskWorker = []<class T>(auto... args) { return ZeroInterleavedSamples(args...); };

constexpr auto kPlanarMaskWorker = []<class T>(auto... args) { return ZeroPlanarSamples(args...); };

// Here five arguments select the typed overload, against seven for the run-time one.
constexpr auto kInterleavedWindowWorker = []<class T>(auto... args) {
    return ZeroInterleavedSamplesWithOffset(args...);
};

constexpr auto kPlanarWindowWorker = []<class T>(auto... args) {
    return ZeroPlanarSamplesWithOffset(args...);
};

// Channels below 32 whose bit is set; channels 32 and above have no bit.
std::uint32_t SelectableChannels(std::uint32_t channels) {
    // An upper bound for the channel index, taken from the channel count alone: 6 gives 6, 40
    // gives 32. Callers test the mask bits themselves, and the bound keeps mask >> k defined, as a
    // 32-bit value may not be shifted by 32.
    return std::min<std::uint32_t>(channels, 32);
}

}  // namespace

bool ZeroInterleavedSamples(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                            std::uint32_t channels, std::uint32_t mask) {
    // The typed function returns nothing; the false passed here is the result for an unsupported
    // format.
    return kernels::DispatchType<kInterleavedMaskWorker>(SampleTypeIndex(bits, isFloat), false, samples,
                                                         frames, channels, mask);
}

bool ZeroPlanarSamples(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                       std::uint32_t channels, std::uint32_t mask) {
    return kernels::DispatchType<kPlanarMaskWorker>(SampleTypeIndex(bits, isFloat), false, samples, frames,
                                                    channels, mask);
}

template <PcmSample T>
void ZeroInterleavedSamples(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    if (frames == 0 || channels == 0 || mask == 0) {
        return;
    }
    if (isChannelMaskFull(channels, mask)) {
        kernels::FillZero(samples, frames * channels);
        return;
    }
    // Not a literal 0, because the zero level of unsigned char is 128.
    const T zero = kernels::ZeroSample<T>();
    const std::uint32_t selectable = SelectableChannels(channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        T* frame = samples + f * channels;
        for (std::uint32_t k = 0; k < selectable; ++k) {
            // With mask 5 and 3 channels, samples 0 and 2 of each frame are cleared, so frame 2
            // loses samples 6 and 8. Mask bits at or above the channel count are not looked at.
            if ((mask >> k) & 1u) {
                frame[k] = zero;
            }
        }
    }
}

template <PcmSample T>
void ZeroPlanarSamples(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    if (frames == 0 || channels == 0 || mask == 0) {
        return;
    }
    if (isChannelMaskFull(channels, mask)) {
        // The plane stride is frames, so the planes abut and a single fill covers them all.
        kernels::FillZero(samples, frames * channels);
        return;
    }
    const std::uint32_t selectable = SelectableChannels(channels);
    for (std::uint32_t k = 0; k < selectable; ++k) {
        if ((mask >> k) & 1u) {
            // With 480 frames, channel 2 starts at sample 960.
            kernels::FillZero(samples + k * frames, frames);
        }
    }
}

void ZeroInterleavedSamplesWithOffset(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t offset,
                                      std::uint64_t count, std::uint64_t capacity, std::uint32_t channels) {
    // The dispatcher's result is dropped, so the caller gets no sign of an unsupported format.
    kernels::DispatchType<kInterleavedWindowWorker>(SampleTypeIndex(bits, isFloat), false, samples, offset,
                                                    count, capacity, channels);
}

void ZeroPlanarSamplesWithOffset(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t offset,
                                 std::uint64_t count, std::uint64_t capacity, std::uint32_t channels) {
    kernels::DispatchType<kPlanarWindowWorker>(SampleTypeIndex(bits, isFloat), false, samples, offset, count,
                                               capacity, channels);
}

template <PcmSample T>
void ZeroInterleavedSamplesWithOffset(T* samples, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t capacity, std::uint32_t channels) {
    if (offset >= capacity || channels == 0) {
        return;
    }
    // Comparing count with the room left avoids offset + count, which could overflow; a huge count
    // simply clears to the end.
    const std::uint64_t n = std::min(count, capacity - offset);
    // A window of interleaved frames is contiguous across channels. In stereo, offset 10 and n 5
    // clear samples 20 to 29.
    kernels::FillZero(samples + offset * channels, n * channels);
}

template <PcmSample T>
void ZeroPlanarSamplesWithOffset(T* samples, std::uint64_t offset, std::uint64_t count,
                                 std::uint64_t capacity, std::uint32_t channels) {
    if (offset >= capacity || channels == 0) {
        return;
    }
    const std::uint64_t n = std::min(count, capacity - offset);
    // Only a window over the full capacity leaves no gaps between planes; a shorter one needs a
    // fill per plane.
    if (offset == 0 && n == capacity) {
        kernels::FillZero(samples, capacity * channels);
        return;
    }
    for (std::uint32_t k = 0; k < channels; ++k) {
        // The step is capacity, not n: with capacity 480 and offset 100, channel 1 is cleared from
        // sample 580.
        kernels::FillZero(samples + k * capacity + offset, n);
    }
}

#define DSP_INSTANTIATE_TYPED(T)                                                                       \
    template void ZeroInterleavedSamples<T>(T*, std::uint64_t, std::uint32_t, std::uint32_t);          \
    template void ZeroPlanarSamples<T>(T*, std::uint64_t, std::uint32_t, std::uint32_t);               \
    template void ZeroInterleavedSamplesWithOffset<T>(T*, std::uint64_t, std::uint64_t, std::uint64_t, \
                                                      std::uint32_t);                                  \
    template void ZeroPlanarSamplesWithOffset<T>(T*, std::uint64_t, std::uint64_t, std::uint64_t,      \
                                                 std::uint32_t);
// Makes the typed templates, which the header only declares, available to other source files at
// link time.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

}  // namespace dsp
