#pragma once

// Internal header of the dsp library: the per-sample conversion of every (destination, source)
// pair of sample types, the loops built on it, and the tables that pick a pair's worker once per
// call. Include it only from dsp sources: they are compiled without floating-point contraction
// and without fast-math, which the bit-exact results below depend on.
//
// The conversion rule:
//   integer -> integer   shifts only: widening puts the value in the top bits, narrowing keeps the
//                        top bits (arithmetic shift); unsigned char carries an offset of 128
//   integer -> floating  value * 2^-(bits-1); exact for double, rounded once for float
//   floating -> floating float widens exactly, double rounds to nearest
//   floating -> integer  x * 2^(bits-1), clamped to the type's range, truncated toward zero;
//                        NaN gives the type's zero level

#if !defined(KARBIS_DSP_SOURCES)
#error "sample_kernels.h is internal to the dsp library, whose sources are built without FP contraction"
#endif

#include "convert/sample_types.h"
#include "convert/simd_convert_x86.h"
#include "convert/simd_layout_x86.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dsp::kernels {

// ---------------------------------------------------------------------------------------------
// Sample types and their run-time names

inline constexpr int kTypeCount = 6;

// Table order of the sample types; SampleTraits<T>::kIndex is the position in this list.
using SampleTypeList = std::tuple<unsigned char, short, Sample24, int, float, double>;
template <std::size_t I>
using SampleTypeAt = std::tuple_element_t<I, SampleTypeList>;

template <class T>
struct SampleTraits;
template <>
struct SampleTraits<unsigned char> {
    static constexpr int kIndex = 0, kBits = 8;
    static constexpr bool kIsFloat = false;
    static constexpr unsigned char kZeroByte = 0x80;
};
template <>
struct SampleTraits<short> {
    static constexpr int kIndex = 1, kBits = 16;
    static constexpr bool kIsFloat = false;
    static constexpr unsigned char kZeroByte = 0;
};
template <>
struct SampleTraits<Sample24> {
    static constexpr int kIndex = 2, kBits = 24;
    static constexpr bool kIsFloat = false;
    static constexpr unsigned char kZeroByte = 0;
};
template <>
struct SampleTraits<int> {
    static constexpr int kIndex = 3, kBits = 32;
    static constexpr bool kIsFloat = false;
    static constexpr unsigned char kZeroByte = 0;
};
template <>
struct SampleTraits<float> {
    static constexpr int kIndex = 4, kBits = 32;
    static constexpr bool kIsFloat = true;
    static constexpr unsigned char kZeroByte = 0;
};
template <>
struct SampleTraits<double> {
    static constexpr int kIndex = 5, kBits = 64;
    static constexpr bool kIsFloat = true;
    static constexpr unsigned char kZeroByte = 0;
};

template <class T>
inline constexpr bool kIsIntegerSample = !SampleTraits<T>::kIsFloat;

// Index of the sample type that a PCM format pair names, or -1 when the pair is unsupported.
// The is-float flag is looked at first.
constexpr int SampleTypeIndex(std::uint32_t bits, bool isFloat) noexcept {
    if (isFloat) {
        return bits == 32 ? 4 : bits == 64 ? 5 : -1;
    }
    switch (bits) {
        case 8:
            return 0;
        case 16:
            return 1;
        case 24:
            return 2;
        case 32:
            return 3;
        default:
            return -1;
    }
}

constexpr std::size_t PairIndex(int dstIndex, int srcIndex) noexcept {
    return static_cast<std::size_t>(dstIndex) * kTypeCount + static_cast<std::size_t>(srcIndex);
}

// A 32-bit channel mask cut to 1 to 32 channels: the low `channels` bits, the whole mask at 32.
constexpr std::uint32_t EffectiveMask(std::uint32_t channels, std::uint32_t mask) noexcept {
    return channels >= 32 ? mask : mask & ((std::uint32_t{1} << channels) - 1);
}

// ---------------------------------------------------------------------------------------------
// Integer samples as signed 32-bit values

inline std::int32_t LoadInt(unsigned char u) {
    return static_cast<std::int32_t>(u) - 128;
}
inline std::int32_t LoadInt(short s) {
    return s;
}
inline std::int32_t LoadInt(int i) {
    return i;
}
inline std::int32_t LoadInt(Sample24 p) {
    const std::uint32_t w = static_cast<std::uint32_t>(p.bytes[0]) << 8 |
                            static_cast<std::uint32_t>(p.bytes[1]) << 16 |
                            static_cast<std::uint32_t>(p.bytes[2]) << 24;
    return static_cast<std::int32_t>(w) >> 8;
}

// v must lie in the signed range of T.
template <class T>
T StoreInt(std::int32_t v);
template <>
inline unsigned char StoreInt<unsigned char>(std::int32_t v) {
    return static_cast<unsigned char>(v + 128);
}
template <>
inline short StoreInt<short>(std::int32_t v) {
    return static_cast<short>(v);
}
template <>
inline int StoreInt<int>(std::int32_t v) {
    return v;
}
template <>
inline Sample24 StoreInt<Sample24>(std::int32_t v) {
    const auto w = static_cast<std::uint32_t>(v);
    return Sample24{{static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                     static_cast<unsigned char>(w >> 16)}};
}

// 2^k and 2^-k as constants of F.
template <class F, int K>
inline constexpr F kPow2 = static_cast<F>(static_cast<double>(1ull << K));
template <class F, int K>
inline constexpr F kInvPow2 = static_cast<F>(1.0 / static_cast<double>(1ull << K));

// A scaled floating value v to the signed range of integer type T: above the top code gives the
// top code, below the bottom code the bottom code, NaN gives 0, everything else truncates toward
// zero. The clamp comes before the conversion, so the conversion never meets a value that it
// cannot hold. Written without branches so that loops over it vectorise.
template <class T, class F>
inline std::int32_t SaturateTruncate(F v) {
    constexpr int kBits = SampleTraits<T>::kBits;
    constexpr F kLow = -kPow2<F, kBits - 1>;
    if constexpr (kBits < 32 || std::is_same_v<F, double>) {
        constexpr F kHigh = static_cast<F>((1ull << (kBits - 1)) - 1);  // exact in F
        F c = v < kLow ? kLow : v;
        c = c > kHigh ? kHigh : c;
        c = c == c ? c : F(0);
        return static_cast<std::int32_t>(c);
    } else {
        // 2147483647 is no float: every float above it is at least 2^31.
        constexpr F kTop = kPow2<F, 31>;
        F c = v < kLow ? kLow : v;
        c = c >= kTop ? F(0) : c;
        c = c == c ? c : F(0);
        const auto r = static_cast<std::int32_t>(c);
        return v >= kTop ? std::int32_t{2147483647} : r;
    }
}

// ---------------------------------------------------------------------------------------------
// One sample of S to D by the conversion rule.
//
// Two forms below compute in float where the rule says double; both give the same bits:
// integer -> float: the integer rounded to float times a power of two equals the exact double
// product rounded to float; float -> integer: x * 2^k is exact in float unless it overflows to an
// infinity, which clamps the same way as the finite double product.
template <class D, class S>
inline D ConvertOne(S s) {
    if constexpr (std::is_same_v<D, S>) {
        return s;
    } else if constexpr (kIsIntegerSample<S> && kIsIntegerSample<D>) {
        constexpr int kShift = SampleTraits<D>::kBits - SampleTraits<S>::kBits;
        std::int32_t v = LoadInt(s);
        if constexpr (kShift > 0) {
            v = v * (std::int32_t{1} << kShift);  // fits: the result has D's width
        } else {
            v = v >> -kShift;
        }
        return StoreInt<D>(v);
    } else if constexpr (kIsIntegerSample<S>) {
        constexpr int kScale = SampleTraits<S>::kBits - 1;
        return static_cast<D>(LoadInt(s)) * kInvPow2<D, kScale>;
    } else if constexpr (!kIsIntegerSample<D>) {
        return static_cast<D>(s);
    } else {
        constexpr int kScale = SampleTraits<D>::kBits - 1;
        return StoreInt<D>(SaturateTruncate<D, S>(s * kPow2<S, kScale>));
    }
}

// n samples in order; a same-type run is one block copy.
template <class D, class S>
inline void ConvertRun(D* __restrict dst, const S* __restrict src, std::uint64_t n) {
    if constexpr (std::is_same_v<D, S>) {
        if (n != 0) {
            std::memcpy(dst, src, n * sizeof(D));
        }
    } else {
        for (std::uint64_t i = simd::ConvertRunSimd(dst, src, n); i < n; ++i) {
            dst[i] = ConvertOne<D, S>(src[i]);
        }
    }
}

// n samples, source read at a stride of srcStride samples, destination written at dstStride.
template <class D, class S>
inline void ConvertStrided(D* __restrict dst, std::size_t dstStride, const S* __restrict src,
                           std::size_t srcStride, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[i * dstStride] = ConvertOne<D, S>(src[i * srcStride]);
    }
}

// Source read at a stride, destination written in order.
template <class D, class S>
inline void ConvertGather(D* __restrict dst, const S* __restrict src, std::size_t srcStride,
                          std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[i] = ConvertOne<D, S>(src[i * srcStride]);
    }
}

// Source read in order, destination written at a stride.
template <class D, class S>
inline void ConvertScatter(D* __restrict dst, std::size_t dstStride, const S* __restrict src,
                           std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[i * dstStride] = ConvertOne<D, S>(src[i]);
    }
}

// Frames are handled in blocks of this many, all channels of a block before the next block, so
// that the strided side of a layout change stays in the first-level cache.
inline constexpr std::uint64_t kLayoutBlockFrames = 512;

// Layout changes between different types go through a block of this many bytes on the stack:
// the block is converted in one contiguous run, then moved by the same-type layout form.
inline constexpr std::size_t kLayoutTempBytes = 8192;

template <class D, class S>
inline bool UseLayoutTemp(std::size_t frameStride, std::uint32_t channels) {
    constexpr bool kFusedStereo = (std::is_same_v<D, float> && std::is_same_v<S, short>) ||
                                  (std::is_same_v<D, short> && std::is_same_v<S, float>);
    if (kFusedStereo && channels == 2) {
        return false;  // one-pass forms below
    }
    return !std::is_same_v<D, S> && channels != 0 && frameStride == channels &&
           kLayoutTempBytes / sizeof(D) / channels >= 16 && simd::HasSameLayoutForm<D>(frameStride, channels);
}

// Interleaved to planar: channels 0 to channels - 1 of n frames of an interleaved source whose
// frames are srcFrameStride samples apart go to planes that are planeStride samples apart, each
// written from its start.
template <class D, class S>
inline void Deinterleave(D* __restrict dst, std::size_t planeStride, const S* __restrict src,
                         std::size_t srcFrameStride, std::uint64_t n, std::uint32_t channels) {
    if constexpr (std::is_same_v<D, S>) {
        if (simd::DeinterleaveSame(dst, planeStride, src, srcFrameStride, n, channels)) {
            return;
        }
    } else if (UseLayoutTemp<D, S>(srcFrameStride, channels)) {
        alignas(32) unsigned char temp[kLayoutTempBytes];
        D* const block = reinterpret_cast<D*>(temp);
        const std::uint64_t blockFrames = kLayoutTempBytes / sizeof(D) / channels;
        for (std::uint64_t base = 0; base < n; base += blockFrames) {
            const std::uint64_t m = n - base < blockFrames ? n - base : blockFrames;
            ConvertRun(block, src + base * channels, m * channels);
            simd::DeinterleaveSame(dst + base, planeStride, block, channels, m, channels);
        }
        return;
    }
    if (channels == 2 && srcFrameStride == 2) {
        D* __restrict d1 = dst + planeStride;
        for (std::uint64_t f = simd::DeinterleaveConvert2(dst, d1, src, n); f < n; ++f) {
            dst[f] = ConvertOne<D, S>(src[2 * f]);
            d1[f] = ConvertOne<D, S>(src[2 * f + 1]);
        }
        return;
    }
    for (std::uint64_t base = 0; base < n; base += kLayoutBlockFrames) {
        const std::uint64_t m = n - base < kLayoutBlockFrames ? n - base : kLayoutBlockFrames;
        for (std::uint32_t k = 0; k < channels; ++k) {
            ConvertGather(dst + k * planeStride + base, src + base * srcFrameStride + k, srcFrameStride, m);
        }
    }
}

// Planar to interleaved: planes 0 to channels - 1 (planeStride samples apart), n samples each from
// their start, go to channels 0 to channels - 1 of n interleaved frames dstFrameStride samples
// apart. Channels of the destination at and above channels are not written.
template <class D, class S>
inline void Interleave(D* __restrict dst, std::size_t dstFrameStride, const S* __restrict src,
                       std::size_t planeStride, std::uint64_t n, std::uint32_t channels) {
    if constexpr (std::is_same_v<D, S>) {
        if (simd::InterleaveSame(dst, dstFrameStride, src, planeStride, n, channels)) {
            return;
        }
    } else if (UseLayoutTemp<D, S>(dstFrameStride, channels)) {
        alignas(32) unsigned char temp[kLayoutTempBytes];
        D* const block = reinterpret_cast<D*>(temp);
        const std::uint64_t blockFrames = kLayoutTempBytes / sizeof(D) / channels;
        for (std::uint64_t base = 0; base < n; base += blockFrames) {
            const std::uint64_t m = n - base < blockFrames ? n - base : blockFrames;
            for (std::uint32_t k = 0; k < channels; ++k) {
                ConvertRun(block + k * m, src + k * planeStride + base, m);
            }
            simd::InterleaveSame(dst + base * channels, channels, block, m, m, channels);
        }
        return;
    }
    if (channels == 2 && dstFrameStride == 2) {
        const S* __restrict s1 = src + planeStride;
        for (std::uint64_t f = simd::InterleaveConvert2(dst, src, s1, n); f < n; ++f) {
            dst[2 * f] = ConvertOne<D, S>(src[f]);
            dst[2 * f + 1] = ConvertOne<D, S>(s1[f]);
        }
        return;
    }
    for (std::uint64_t base = 0; base < n; base += kLayoutBlockFrames) {
        const std::uint64_t m = n - base < kLayoutBlockFrames ? n - base : kLayoutBlockFrames;
        for (std::uint32_t k = 0; k < channels; ++k) {
            ConvertScatter(dst + base * dstFrameStride + k, dstFrameStride, src + k * planeStride + base, m);
        }
    }
}

// Channels 0 to channels - 1 of n interleaved frames, source frames srcFrameStride samples apart,
// destination frames dstFrameStride apart; other channels of the destination are not written.
template <class D, class S>
inline void ConvertFrames(D* __restrict dst, std::size_t dstFrameStride, const S* __restrict src,
                          std::size_t srcFrameStride, std::uint64_t n, std::uint32_t channels) {
    if (dstFrameStride == channels && srcFrameStride == channels) {
        ConvertRun(dst, src, n * channels);
        return;
    }
    for (std::uint64_t base = 0; base < n; base += kLayoutBlockFrames) {
        const std::uint64_t m = n - base < kLayoutBlockFrames ? n - base : kLayoutBlockFrames;
        for (std::uint32_t k = 0; k < channels; ++k) {
            ConvertStrided(dst + base * dstFrameStride + k, dstFrameStride, src + base * srcFrameStride + k,
                           srcFrameStride, m);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Zero level: byte 128 for unsigned char, all bytes 0 (+0.0 for the floating types) otherwise.

template <class T>
inline T ZeroSample() {
    T z;
    std::memset(&z, SampleTraits<T>::kZeroByte, sizeof z);
    return z;
}

template <class T>
inline void FillZero(T* dst, std::uint64_t n) {
    if (n != 0) {
        std::memset(dst, SampleTraits<T>::kZeroByte, n * sizeof(T));
    }
}

template <class T>
inline void FillZeroStrided(T* dst, std::size_t stride, std::uint64_t n) {
    const T z = ZeroSample<T>();
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[i * stride] = z;
    }
}

// Channels first to first + count - 1 of n interleaved frames that are frameStride samples apart.
template <class T>
inline void FillZeroChannels(T* dst, std::size_t frameStride, std::uint64_t n, std::uint32_t first,
                             std::uint32_t count) {
    const T z = ZeroSample<T>();
    for (std::uint64_t f = 0; f < n; ++f) {
        T* frame = dst + f * frameStride + first;
        for (std::uint32_t k = 0; k < count; ++k) {
            frame[k] = z;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatch tables, all built by one generator.
//
// A family states its typed work once, as a worker: a captureless lambda whose template head is
// <class D, class S> (a destination and a source sample type) or <class T> (one sample type). The
// generator makes, for every pair or type, an entry that takes the untyped arguments of a call,
// passes void* on as D* (T*), const void* as const S* (const T*) and every other argument as it
// is, and runs the worker with the pair's types. An entry of a worker that returns nothing
// returns true. The arguments' types pick the table, and a call picks its entry once, by index.

template <class D, class S, class A>
inline auto TypedArgument(A a) {
    if constexpr (std::is_same_v<A, void*>) {
        return static_cast<D*>(a);
    } else if constexpr (std::is_same_v<A, const void*>) {
        return static_cast<const S*>(a);
    } else {
        return a;
    }
}

template <auto kWorker, class... Types, class... A>
inline auto RunWorker(A... args) {
    using Result = decltype(kWorker.template operator()<Types...>(args...));
    if constexpr (std::is_void_v<Result>) {
        kWorker.template operator()<Types...>(args...);
        return true;
    } else {
        return kWorker.template operator()<Types...>(args...);
    }
}

template <auto kWorker, class D, class S, class... A>
auto PairEntry(A... args) {
    return RunWorker<kWorker, D, S>(TypedArgument<D, S>(args)...);
}

template <auto kWorker, class T, class... A>
auto TypeEntry(A... args) {
    return RunWorker<kWorker, T>(TypedArgument<T, T>(args)...);
}

// The entries of the pairs whose destination index is kFirstDst or above, in PairIndex order from
// (kFirstDst, 0). Workers are usually local to one source file, yet the compiler gives a static
// of an inline function that is specialised on a local type a global name, which then clashes
// between source files; internal linkage keeps every table local to its source file.
template <auto kWorker, int kFirstDst, class... A>
static const auto& PairTable() {
    constexpr auto make = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{&PairEntry<kWorker, SampleTypeAt<kFirstDst + I / kTypeCount>,
                                     SampleTypeAt<I % kTypeCount>, A...>...};
    };
    static constexpr auto kTable = make(std::make_index_sequence<(kTypeCount - kFirstDst) * kTypeCount>{});
    return kTable;
}

template <auto kWorker, class... A>
static const auto& TypeTable() {
    constexpr auto make = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{&TypeEntry<kWorker, SampleTypeAt<I>, A...>...};
    };
    static constexpr auto kTable = make(std::make_index_sequence<kTypeCount>{});
    return kTable;
}

// Sample pointers reach a table untyped: the index picks their type, and a typed pointer would
// pass unchanged into every entry whatever its types.
template <class... A>
inline constexpr bool kUntypedSamplePointers =
    (!(std::is_pointer_v<A> && PcmSample<std::remove_cv_t<std::remove_pointer_t<A>>>)&&...);

// What a call answers when its pair or type is unsupported: the value itself, or what a function
// returns (one that throws refuses the call).
template <class R, class U>
inline R Unsupported(U unsupported) {
    if constexpr (std::is_invocable_v<U>) {
        return unsupported();
    } else {
        return unsupported;
    }
}

// Runs the worker of the pair (destination index, source index) with args, or answers
// `unsupported` when an index is -1 or the destination lies below kFirstDst.
template <auto kWorker, int kFirstDst = 0, class U, class... A>
inline auto DispatchPair(int dstIndex, int srcIndex, U unsupported, A... args) {
    static_assert(kUntypedSamplePointers<A...>, "sample pointers go to a table as void* or const void*");
    const auto& table = PairTable<kWorker, kFirstDst, A...>();
    using R = decltype(table[0](args...));
    if (dstIndex < kFirstDst || srcIndex < 0) {
        return Unsupported<R>(unsupported);
    }
    return table[PairIndex(dstIndex - kFirstDst, srcIndex)](args...);
}

// Runs the worker of one sample type with args, or answers `unsupported` when the index is -1.
template <auto kWorker, class U, class... A>
inline auto DispatchType(int index, U unsupported, A... args) {
    static_assert(kUntypedSamplePointers<A...>, "sample pointers go to a table as void* or const void*");
    const auto& table = TypeTable<kWorker, A...>();
    using R = decltype(table[0](args...));
    if (index < 0) {
        return Unsupported<R>(unsupported);
    }
    return table[static_cast<std::size_t>(index)](args...);
}

}  // namespace dsp::kernels

// Explicit instantiation helpers for the typed levels of a family.
#define DSP_FOR_EACH_SAMPLE_TYPE(M) M(unsigned char) M(short) M(::dsp::Sample24) M(int) M(float) M(double)
#define DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, D) \
    M(D, unsigned char) M(D, short) M(D, ::dsp::Sample24) M(D, int) M(D, float) M(D, double)
#define DSP_FOR_EACH_SAMPLE_PAIR(M)                                                           \
    DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, unsigned char)                                           \
    DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, short) DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, ::dsp::Sample24) \
        DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, int) DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, float)         \
            DSP_FOR_EACH_SAMPLE_PAIR_ROW_(M, double)
