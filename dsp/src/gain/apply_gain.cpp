/*
 * Multiplies interleaved PCM samples by a constant gain or by a linear or geometric ramp over the
 * frames, on the whole frame or on the channels a bit mask selects. The overloads taking void*
 * turn the bit depth and float flag into a sample type through DispatchGain, which reaches the
 * typed template of the same name by way of a worker lambda. The typed templates settle empty
 * blocks, near-zero gains and nearly flat ramps first, then pass the rest to the run, frame and
 * ramp helpers, which end in GainProduct. No state survives a call, so a fade over several blocks
 * needs its start and end gains given block by block.
 */
#include "gain/apply_gain.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "convert/sample_kernels.h"
#include "convert/zero_fill.h"
#include "masks/channel_mask.h"

namespace dsp {
namespace {

using kernels::SampleTypeIndex;

// Below this magnitude a gain counts as zero. For the integer types it lies just below one least
// significant unit, so a smaller gain could not move any sample away from the zero level anyway.
template <class T>
constexpr double kZeroGainThreshold = 0.0;
// Just below 1/128 = 0.0078125, one step of an 8-bit sample around its zero level. The 16-, 24-
// and 32-bit values below sit in the same way just under 1/2^15, 1/2^23 and 1/2^31.
template <>
constexpr double kZeroGainThreshold<unsigned char> = 0.007812;
template <>
constexpr double kZeroGainThreshold<short> = 3.051e-05;
template <>
constexpr double kZeroGainThreshold<Sample24> = 1.192e-07;
template <>
constexpr double kZeroGainThreshold<int> = 4.656e-10;
// Floating-point samples have no fixed smallest step, so a gain under this limit could still give
// a nonzero product; the limit turns such a faint result into exact silence.
template <>
constexpr double kZeroGainThreshold<float> = 5.96e-08;
template <>
constexpr double kZeroGainThreshold<double> = 1.387e-17;

// Precision of the gain product. The 8- and 16-bit types multiply in float for a constant gain
// and for the geometric ramp, in double for the linear ramp; float samples always multiply in
// float; the 24- and 32-bit integer types and double always in double.
template <class T>
using ConstantPrecision = std::conditional_t<
    std::is_same_v<T, unsigned char> || std::is_same_v<T, short> || std::is_same_v<T, float>, float, double>;
template <class T>
using LinearPrecision = std::conditional_t<std::is_same_v<T, float>, float, double>;
template <class T>
using GeometricPrecision = ConstantPrecision<T>;

// Integer samples are widened to P, multiplied, then saturated and truncated back to T, so a gain
// above 1 clips instead of wrapping round. Floating-point samples are not clamped and may leave
// the nominal range. The precision aliases above pair float with float and double with double, so
// that branch never narrows its product.
template <class T, class P>
inline T GainProduct(T s, P g) {
    if constexpr (kernels::kIsIntegerSample<T>) {
        return kernels::StoreInt<T>(kernels::SaturateTruncate<T, P>(static_cast<P>(kernels::LoadInt(s)) * g));
    } else {
        return s * g;
    }
}

// Here n counts single samples, not frames; callers multiply by the channel count or pass one
// frame's worth.
template <class T, class P>
void GainRun(T* __restrict samples, std::uint64_t n, P g) {
    for (std::uint64_t i = 0; i < n; ++i) {
        samples[i] = GainProduct(samples[i], g);
    }
}

// The gain product on the selected channels of one interleaved frame.
template <class T, class P>
inline void GainFrameByMask(T* frame, std::uint32_t selectable, std::uint32_t mask, P g) {
    for (std::uint32_t k = 0; k < selectable; ++k) {
        // Bit k selects channel k. Mask bits at or above the channel count are ignored: with two
        // channels, mask 0b101 changes channel 0 only. Callers keep selectable at 32 or less,
        // because shifting a 32-bit mask by 32 or more is undefined.
        if ((mask >> k) & 1u) {
            frame[k] = GainProduct(frame[k], g);
        }
    }
}

// The __restrict qualifiers promise that dst and src do not overlap. Scaling a buffer onto itself
// belongs to GainRun.
template <class T, class P>
void GainCopyRun(T* __restrict dst, const T* __restrict src, std::uint64_t n, P g) {
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[i] = GainProduct(src[i], g);
    }
}

// The comparison is strict and ignores the sign, so a small negative gain counts as zero too,
// while a NaN gain does not and goes on to the multiplication. The fades also use it on the
// difference of their two gains, to recognise a flat ramp.
template <class T>
bool BelowThreshold(double gain) {
    return std::fabs(gain) < kZeroGainThreshold<T>;
}

template <class T>
void ConstantGain(T* samples, std::uint64_t count, double gain) {
    using P = ConstantPrecision<T>;
    GainRun(samples, count, static_cast<P>(gain));
}

template <class T>
void ConstantGainByMask(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                        double gain) {
    using P = ConstantPrecision<T>;
    // A full mask lets the block be treated as one contiguous run, without testing a bit for each
    // sample.
    if (isChannelMaskFull(channels, mask)) {
        GainRun(samples, frames * channels, static_cast<P>(gain));
        return;
    }
    const P g = static_cast<P>(gain);
    // The mask has 32 bits, so on this path channels from index 32 upward cannot be selected and
    // stay as they are.
    const std::uint32_t selectable = std::min<std::uint32_t>(channels, 32);
    for (std::uint64_t f = 0; f < frames; ++f) {
        GainFrameByMask(samples + f * channels, selectable, mask, g);
    }
}

// Ramp over frames; next(g) gives the gain of the following frame, P the product precision.
template <class P, class T, class Next>
void Ramp(T* samples, std::uint64_t frames, std::uint32_t channels, double start, Next next) {
    // The running gain stays in double and only the value handed to the product is cast to P, so
    // float rounding does not build up over a long ramp. The gain is advanced after use: the first
    // frame gets exactly the start gain and the last frame stops one step short of the end gain,
    // which is where a following block would begin.
    double g = start;
    for (std::uint64_t f = 0; f < frames; ++f) {
        GainRun(samples + f * channels, channels, static_cast<P>(g));
        g = next(g);
    }
}

template <class P, class T, class Next>
void RampByMask(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask, double start,
                Next next) {
    const std::uint32_t selectable = std::min<std::uint32_t>(channels, 32);
    double g = start;
    for (std::uint64_t f = 0; f < frames; ++f) {
        GainFrameByMask(samples + f * channels, selectable, mask, static_cast<P>(g));
        g = next(g);
    }
}

// T cannot be deduced from the arguments, so the dispatcher has to name it explicitly. The body
// does not use it: the typed pointer and the shorter argument list, without bits and isFloat,
// select the typed template instead of the void* overload. The call relies on an earlier
// declaration of that template, since its definition comes further down.
constexpr auto kGainWorker = []<class T>(auto... args) { return ApplyGain(args...); };
constexpr auto kGainByMaskWorker = []<class T>(auto... args) { return ApplyGainInterleavedByMask(args...); };
constexpr auto kLinFadeWorker = []<class T>(auto... args) { return ApplyLinGainFade(args...); };
constexpr auto kLinFadeByMaskWorker = []<class T>(auto... args) {
    return ApplyLinGainFadeInterleavedByMask(args...);
};
constexpr auto kLogFadeWorker = []<class T>(auto... args) { return ApplyLogGainFade(args...); };
constexpr auto kLogFadeByMaskWorker = []<class T>(auto... args) {
    return ApplyLogGainFadeInterleavedByMask(args...);
};

// The arguments after samples must follow the order of the typed function's parameters, because
// they are passed on by position. Frames, channels and mask are all integers, so swapping two of
// them would still compile.
template <auto kWorker, class... A>
bool DispatchGain(std::uint32_t bits, bool isFloat, void* samples, A... args) {
    return kernels::DispatchType<kWorker>(SampleTypeIndex(bits, isFloat), false, samples, args...);
}

}  // namespace

// ---- constant gain ---------------------------------------------------------------------------

bool ApplyGain(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames, std::uint32_t channels,
               double gain) {
    return DispatchGain<kGainWorker>(bits, isFloat, samples, frames, channels, gain);
}

template <PcmSample T>
void ApplyGain(T* samples, std::uint64_t frames, std::uint32_t channels, double gain) {
    if (frames == 0 || channels == 0) {
        return;
    }
    // Filling instead of multiplying makes the result independent of the old contents. A
    // floating-point sample that is NaN or infinite would otherwise give NaN even with a gain of
    // 0.
    if (BelowThreshold<T>(gain)) {
        kernels::FillZero(samples, frames * channels);
        return;
    }
    ConstantGain(samples, frames * channels, gain);
}

// Leaves dst untouched for an empty block, and does not read src when the gain counts as zero. The
// two buffers must not overlap, as GainCopyRun requires.
template <PcmSample T>
void CopyWithGain(T* dst, const T* src, std::uint64_t frames, std::uint32_t channels, double gain) {
    if (frames == 0 || channels == 0) {
        return;
    }
    if (BelowThreshold<T>(gain)) {
        kernels::FillZero(dst, frames * channels);
        return;
    }
    GainCopyRun(dst, src, frames * channels, static_cast<ConstantPrecision<T>>(gain));
}

bool ApplyGainInterleavedByMask(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                                std::uint32_t channels, std::uint32_t mask, double gain) {
    return DispatchGain<kGainByMaskWorker>(bits, isFloat, samples, frames, channels, mask, gain);
}

template <PcmSample T>
void ApplyGainInterleavedByMask(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                double gain) {
    if (frames == 0 || channels == 0 || mask == 0) {
        return;
    }
    if (BelowThreshold<T>(gain)) {
        ZeroInterleavedSamples(samples, frames, channels, mask);
        return;
    }
    ConstantGainByMask(samples, frames, channels, mask, gain);
}

// ---- linear ramp -----------------------------------------------------------------------------

bool ApplyLinGainFade(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                      std::uint32_t channels, double startGain, double endGain) {
    return DispatchGain<kLinFadeWorker>(bits, isFloat, samples, frames, channels, startGain, endGain);
}

template <PcmSample T>
void ApplyLinGainFade(T* samples, std::uint64_t frames, std::uint32_t channels, double startGain,
                      double endGain) {
    if (frames == 0 || channels == 0) {
        return;
    }
    // A change too small to matter for T becomes a constant gain: for 8-bit samples, 0.5 to 0.505
    // differs by 0.005, under 0.007812, so the block gets 0.5 throughout. ApplyGain then makes its
    // own zero test, so a fade from 0.005 to 0 is silenced at once.
    if (BelowThreshold<T>(startGain - endGain)) {
        ApplyGain(samples, frames, channels, startGain);
        return;
    }
    // Dividing by frames rather than frames - 1 leaves the end gain to the next block. From 0 to 1
    // over 4 frames the step is 0.25 and the gains are 0, 0.25, 0.5 and 0.75. The early return
    // above rules out a division by zero.
    const double step = (endGain - startGain) / static_cast<double>(frames);
    Ramp<LinearPrecision<T>>(samples, frames, channels, startGain, [step](double g) { return g + step; });
}

bool ApplyLinGainFadeInterleavedByMask(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                                       std::uint32_t channels, std::uint32_t mask, double startGain,
                                       double endGain) {
    return DispatchGain<kLinFadeByMaskWorker>(bits, isFloat, samples, frames, channels, mask, startGain,
                                              endGain);
}

template <PcmSample T>
void ApplyLinGainFadeInterleavedByMask(T* samples, std::uint64_t frames, std::uint32_t channels,
                                       std::uint32_t mask, double startGain, double endGain) {
    if (frames == 0 || channels == 0 || mask == 0) {
        return;
    }
    if (BelowThreshold<T>(startGain - endGain)) {
        ApplyGainInterleavedByMask(samples, frames, channels, mask, startGain);
        return;
    }
    // The unmasked fade repeats the checks already made here, with the same outcome, and then runs
    // over whole frames.
    if (isChannelMaskFull(channels, mask)) {
        ApplyLinGainFade(samples, frames, channels, startGain, endGain);
        return;
    }
    const double step = (endGain - startGain) / static_cast<double>(frames);
    RampByMask<LinearPrecision<T>>(samples, frames, channels, mask, startGain,
                                   [step](double g) { return g + step; });
}

// ---- geometric ramp --------------------------------------------------------------------------

bool ApplyLogGainFade(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                      std::uint32_t channels, double startGain, double endGain) {
    return DispatchGain<kLogFadeWorker>(bits, isFloat, samples, frames, channels, startGain, endGain);
}

template <PcmSample T>
void ApplyLogGainFade(T* samples, std::uint64_t frames, std::uint32_t channels, double startGain,
                      double endGain) {
    if (frames == 0 || channels == 0) {
        return;
    }
    // A geometric ramp needs two positive gains, since the logarithm of their ratio has no finite
    // value otherwise. With either gain at or below the threshold, negative ones included, the
    // samples are left unchanged, not silenced; a fade to or from zero has to use the linear ramp.
    if (startGain <= kZeroGainThreshold<T> || endGain <= kZeroGainThreshold<T>) {
        return;
    }
    // ConstantGain is called directly because the start gain is already known to lie above the
    // threshold, so the zero test in ApplyGain is not needed.
    if (BelowThreshold<T>(startGain - endGain)) {
        ConstantGain(samples, frames * channels, startGain);
        return;
    }
    // The frames-th root of endGain / startGain, taken through the logarithm. From 1 to 0.0625
    // over 4 frames the ratio is 0.5 and the gains are 1, 0.5, 0.25 and 0.125, again one step
    // short of the end.
    const double ratio = std::exp(std::log(endGain / startGain) / static_cast<double>(frames));
    Ramp<GeometricPrecision<T>>(samples, frames, channels, startGain,
                                [ratio](double g) { return g * ratio; });
}

bool ApplyLogGainFadeInterleavedByMask(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                                       std::uint32_t channels, std::uint32_t mask, double startGain,
                                       double endGain) {
    return DispatchGain<kLogFadeByMaskWorker>(bits, isFloat, samples, frames, channels, mask, startGain,
                                              endGain);
}

template <PcmSample T>
void ApplyLogGainFadeInterleavedByMask(T* samples, std::uint64_t frames, std::uint32_t channels,
                                       std::uint32_t mask, double startGain, double endGain) {
    if (frames == 0 || channels == 0 || mask == 0) {
        return;
    }
    // As in the unmasked version, a gain at or below the threshold leaves even the selected
    // channels unchanged.
    if (startGain <= kZeroGainThreshold<T> || endGain <= kZeroGainThreshold<T>) {
        return;
    }
    // Testing for a flat ramp before a full mask loses nothing, because ConstantGainByMask looks
    // for the full mask itself.
    if (BelowThreshold<T>(startGain - endGain)) {
        ConstantGainByMask(samples, frames, channels, mask, startGain);
        return;
    }
    if (isChannelMaskFull(channels, mask)) {
        ApplyLogGainFade(samples, frames, channels, startGain, endGain);
        return;
    }
    const double ratio = std::exp(std::log(endGain / startGain) / static_cast<double>(frames));
    RampByMask<GeometricPrecision<T>>(samples, frames, channels, mask, startGain,
                                      [ratio](double g) { return g * ratio; });
}

// ---- instantiations --------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                          \
    template void ApplyGain<T>(T*, std::uint64_t, std::uint32_t, double);                                 \
    template void CopyWithGain<T>(T*, const T*, std::uint64_t, std::uint32_t, double);                    \
    template void ApplyGainInterleavedByMask<T>(T*, std::uint64_t, std::uint32_t, std::uint32_t, double); \
    template void ApplyLinGainFade<T>(T*, std::uint64_t, std::uint32_t, double, double);                  \
    template void ApplyLinGainFadeInterleavedByMask<T>(T*, std::uint64_t, std::uint32_t, std::uint32_t,   \
                                                       double, double);                                   \
    template void ApplyLogGainFade<T>(T*, std::uint64_t, std::uint32_t, double, double);                  \
    template void ApplyLogGainFadeInterleavedByMask<T>(T*, std::uint64_t, std::uint32_t, std::uint32_t,   \
                                                       double, double);
// The template bodies are visible only in this source file, so other files can link only against
// the instantiations made here. A new typed function has to be added to the macro as well; the
// void* overloads are ordinary functions and need no entry.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

}  // namespace dsp
