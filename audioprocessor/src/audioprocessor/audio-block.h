#pragma once

// The unit that travels between elements in one cycle: a pointer to the cycle's interleaved
// samples and a gain that the consumer still has to apply, so that a pure gain stage never
// touches a sample.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "convert/copy_convert_samples.h"
#include "gain/apply_gain.h"

namespace audioprocessor {

// Copies frames x channels samples, converting the type, then multiplies the copies by the gain.
// Same-type copies take one pass, with ApplyGain's rules, instead of a copy and a second pass.
template <class Dst, class Src>
void CopySamplesWithGain(Dst* dst, const Src* src, Src gain, size_t frames, uint32_t channels) {
    if constexpr (std::is_same_v<Dst, Src>) {
        dsp::CopyWithGain<Dst>(dst, src, frames, channels, static_cast<double>(gain));
    } else {
        dsp::CopyConvertSamples<Dst, Src>(dst, src, static_cast<std::uint64_t>(frames) * channels);
        dsp::ApplyGain<Dst>(dst, frames, channels, static_cast<double>(gain));
    }
}

template <class T>
struct AudioBlock {
    // One cycle of samples (cycle frames x channels), or null when there is no block. Blocks are
    // read by their consumers, never written: the memory belongs to the producer.
    const T* data = nullptr;
    // A factor still to be applied to every sample; 1 means none.
    T gain = T(1);

    explicit operator bool() const { return data != nullptr; }
    void Clear() { data = nullptr; }

    // A block with gain 1: the input's own samples when their gain is exactly 1, otherwise
    // `buffer` after the samples were copied into it with the gain applied.
    static AudioBlock MakeOutAudioBlock(const AudioBlock& block, T* buffer, size_t frames, uint32_t channels) {
        if (block.gain == T(1))
            return AudioBlock{block.data, T(1)};
        CopySamplesWithGain<T, T>(buffer, block.data, block.gain, frames, channels);
        return AudioBlock{buffer, T(1)};
    }
};

}  // namespace audioprocessor
