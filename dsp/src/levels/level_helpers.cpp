/*
 * Reads single PCM samples in several number formats, converts between linear values and decibels,
 * and measures the peak of each channel of an interleaved block. The readers and the peak search
 * turn the (bits, isFloat) pair into a type index and switch on it to reach code written for one
 * sample type. In the peak search each channel is scanned for its largest magnitude, and only that
 * one value goes through the logarithm. Nothing is kept between calls; peaks held over several
 * blocks live in the caller's vector.
 */
#include "levels/level_helpers.h"

#include <cmath>
#include <cstring>

#include "convert/sample_kernels.h"

namespace dsp {
namespace {

using kernels::LoadInt;

template <class T>
T ReadSample(const void* p) {
    // Copying the bytes lets p have any alignment, as a sample inside a packed buffer may.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// v truncated toward zero into [low, high]; NaN gives 0.
template <class F>
int SaturateTruncate(F v, F low, F high) {
    // NaN fails both comparisons and passes through the clamps, so the self-comparison below has
    // to catch it. All three steps come before the cast, because converting NaN or an out-of-range
    // value to int is undefined.
    F c = v < low ? low : v;
    c = c > high ? high : c;
    c = c == c ? c : F(0);
    return static_cast<int>(c);
}

template <class T>
double SampleToDouble(const void* p) {
    return kernels::ConvertOne<double, T>(ReadSample<T>(p));
}

template <class T>
float SampleToFloat(const void* p) {
    return kernels::ConvertOne<float, T>(ReadSample<T>(p));
}

// Largest magnitude of one channel: every stride-th sample of n.
template <class T>
auto ChannelPeak(const T* s, std::size_t stride, std::uint64_t n) {
    if constexpr (kernels::kIsIntegerSample<T>) {
        std::uint32_t m = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int32_t v = LoadInt(s[i * stride]);
            std::uint32_t a;
            if constexpr (std::is_same_v<T, Sample24>) {
                // Negative values fold onto the non-negative range: -8388608 gives 8388607, and -1
                // gives 0.
                a = static_cast<std::uint32_t>(v >= 0 ? v : -v - 1);
            } else {
                // Negating in unsigned arithmetic keeps the lowest int defined: -2147483648 gives
                // 2147483648, which int cannot hold.
                a = v >= 0 ? static_cast<std::uint32_t>(v) : 0u - static_cast<std::uint32_t>(v);
            }
            m = a > m ? a : m;
        }
        return m;
    } else {
        T m = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            const T a = std::fabs(s[i * stride]);
            m = a > m ? a : m;  // a NaN sample is passed over
        }
        return m;
    }
}

template <class T>
double PeakLevel(const T* s, std::size_t stride, std::uint64_t n) {
    const auto m = ChannelPeak(s, stride, n);
    // Silence and an empty block both arrive as 0, whose logarithm would be minus infinity.
    if (!(m > 0)) {
        return min_Db_value;
    }
    if constexpr (kernels::kIsIntegerSample<T>) {
        // The integer peak is first scaled to full scale 1: a short peak of 16384 becomes 0.5,
        // about -6.02 dB, and -32768 gives exactly 0 dB.
        return 20.0 * std::log10(static_cast<double>(m) *
                                 kernels::kInvPow2<double, kernels::SampleTraits<T>::kBits - 1>);
    } else {
        // Floating samples already have full scale 1, so a peak of 2.0 reads about +6.02 dB.
        return 20.0 * std::log10(static_cast<double>(m));
    }
}

// Channel k starts at sample k and advances by the channel count. Samples are read in place
// through a T pointer, so the block must be aligned for T, and levels must already hold an entry
// per channel. With no frames, entries fall to min_Db_value unless keepMaximum is set.
template <class T>
void PeakSearch(std::vector<double>& levels, const void* samples, std::uint32_t frames,
                std::uint32_t channels, bool keepMaximum) {
    const T* s = static_cast<const T*>(samples);
    for (std::uint32_t k = 0; k < channels; ++k) {
        const double level = PeakLevel(s + k, channels, frames);
        if (!keepMaximum || level > levels[k]) {
            levels[k] = level;
        }
    }
}

}  // namespace

short GetSampleAsShort(const void* sample, std::uint32_t bits, bool isFloat) {
    // Indices 0 to 3 are the 8, 16, 24 and 32-bit integers, 4 is float and 5 is double; every
    // switch here relies on this numbering.
    switch (kernels::SampleTypeIndex(bits, isFloat)) {
        case 0:
            return static_cast<short>(LoadInt(ReadSample<unsigned char>(sample)) * 256);
        case 1:
            return ReadSample<short>(sample);
        case 2:
            return static_cast<short>(LoadInt(ReadSample<Sample24>(sample)) >> 8);
        case 3:
            return static_cast<short>(ReadSample<int>(sample) >> 16);
        case 4:
            // 1.0 gives 32767 and -1.0 gives -32767; -32768 is reached only from about -1.00003
            // down.
            return static_cast<short>(SaturateTruncate(
                static_cast<double>(ReadSample<float>(sample)) * 32767.0, -32768.0, 32767.0));
        case 5:
            return static_cast<short>(
                SaturateTruncate(ReadSample<double>(sample) * 32767.0, -32768.0, 32767.0));
        default:
            return 0;
    }
}

int GetSampleAs_20_12(const void* sample, std::uint32_t bits, bool isFloat) {
    switch (kernels::SampleTypeIndex(bits, isFloat)) {
        case 0:
            return LoadInt(ReadSample<unsigned char>(sample)) * 4096;
        case 1:
            // A short has 15 bits below its sign and the result 19, hence the factor 16: -32768
            // becomes -524288 and 32767 becomes 524272.
            return ReadSample<short>(sample) * 16;
        case 2:
            return LoadInt(ReadSample<Sample24>(sample)) >> 4;
        case 3:
            return ReadSample<int>(sample) >> 12;
        case 4:
            // Scaling by a power of two is exact in float, so no widening to double is needed.
            return SaturateTruncate(ReadSample<float>(sample) * 524288.0f, -524288.0f, 524288.0f);
        case 5:
            return SaturateTruncate(ReadSample<double>(sample) * 524288.0, -524288.0, 524288.0);
        default:
            return 0;
    }
}

float GetSampleAsFloat(const void* sample, std::uint32_t bits, bool isFloat) {
    switch (kernels::SampleTypeIndex(bits, isFloat)) {
        case 0:
            return SampleToFloat<unsigned char>(sample);
        case 1:
            return SampleToFloat<short>(sample);
        case 2:
            return SampleToFloat<Sample24>(sample);
        case 3:
            return SampleToFloat<int>(sample);
        case 4:
            return SampleToFloat<float>(sample);
        case 5:
            return SampleToFloat<double>(sample);
        default:
            return 0.0f;
    }
}

double GetSampleAsDouble(const void* sample, std::uint32_t bits, bool isFloat) {
    switch (kernels::SampleTypeIndex(bits, isFloat)) {
        case 0:
            return SampleToDouble<unsigned char>(sample);
        case 1:
            return SampleToDouble<short>(sample);
        case 2:
            return SampleToDouble<Sample24>(sample);
        case 3:
            return SampleToDouble<int>(sample);
        case 4:
            return SampleToDouble<float>(sample);
        case 5:
            return SampleToDouble<double>(sample);
        default:
            return 0.0;
    }
}

float ValueToDb(float value) {
    // NaN is not caught here and comes out as NaN.
    if (value <= 0.0f) {
        return -740.0f;
    }
    return static_cast<float>(20.0 * std::log10(static_cast<double>(value)));
}

double ValueToDb(double value) {
    if (value <= 0.0) {
        return min_Db_value;
    }
    return 20.0 * std::log10(value);
}

float DbToValue(float db) {
    const float exponent = db * 0.05f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

// The floor does not map back to zero: -6140 dB gives about 1e-307.
double DbToValue(double db) {
    return std::pow(10.0, 0.05 * db);
}

bool PlainPeakSearch(std::vector<double>& levels, const void* samples, std::uint32_t frames,
                     std::uint32_t channels, std::uint32_t bits, bool isFloat, bool keepMaximum) {
    // Resizing keeps the entries already there, which lets keepMaximum carry peaks from one block
    // to the next.
    levels.resize(channels, min_Db_value);
    switch (kernels::SampleTypeIndex(bits, isFloat)) {
        case 0:
            PeakSearch<unsigned char>(levels, samples, frames, channels, keepMaximum);
            return true;
        case 1:
            PeakSearch<short>(levels, samples, frames, channels, keepMaximum);
            return true;
        case 2:
            PeakSearch<Sample24>(levels, samples, frames, channels, keepMaximum);
            return true;
        case 3:
            PeakSearch<int>(levels, samples, frames, channels, keepMaximum);
            return true;
        case 4:
            PeakSearch<float>(levels, samples, frames, channels, keepMaximum);
            return true;
        case 5:
            PeakSearch<double>(levels, samples, frames, channels, keepMaximum);
            return true;
        default:
            return false;
    }
}

}  // namespace dsp
