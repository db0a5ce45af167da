#pragma once

// The six PCM sample types of the sample-conversion library and the (bits, is-float) pair by
// which callers name them at run time:
//   (8, false) unsigned char, offset 128   (16, false) short   (24, false) Sample24
//   (32, false) int                          (32, true) float    (64, true) double
// Every other pair is unsupported.

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace dsp {

// Packed signed 24-bit sample, least significant byte first, no alignment requirement, so an
// array of it has a stride of 3 bytes.
struct Sample24 {
    unsigned char bytes[3];
};
static_assert(sizeof(Sample24) == 3 && alignof(Sample24) == 1, "Sample24 must be 3 packed bytes");

template <class T>
concept PcmSample = std::same_as<T, unsigned char> || std::same_as<T, short> || std::same_as<T, Sample24> ||
    std::same_as<T, int> || std::same_as<T, float> || std::same_as<T, double>;

// Layout of one side of dsp::CopyConvertAudio. Held in 32 bits; values other than these two are
// rejected by the copy.
enum class AudioChannelPlacement : std::uint32_t {
    Planar = 0,
    Interleaved = 1,
};

}  // namespace dsp
