#pragma once

// Driving a decoder through a whole stream in chunks, for the decoder tests.

#include <cstdint>
#include <vector>

#include "mpeg/decoder.h"

namespace mpegtest {

// Decodes `bytes` fed in chunks of `chunk` into interleaved values, `capacity` values per call.
// `pairs` uses Decode2. Stops at the first code 0 (returned in `lastCode`).
template <typename T>
std::vector<T> DecodeStream(MPEG::Decoder& decoder, const std::vector<uint8_t>& bytes, size_t chunk,
                            unsigned capacity, bool pairs, int* lastCode = nullptr, unsigned* clippedTotal = nullptr) {
    std::vector<T> out;
    std::vector<T> block(size_t(capacity) * 2);
    int code = 3;
    unsigned clipped = 0;
    auto call = [&](const void* data, unsigned size) {
        unsigned produced = 0;
        unsigned k = 0;
        if constexpr (std::is_same_v<T, short> || std::is_same_v<T, int>) {
            code = pairs ? decoder.Decode2(data, size, block.data(), capacity, produced, k)
                         : decoder.Decode(data, size, block.data(), capacity, produced, k);
        } else {
            code = pairs ? decoder.Decode2(data, size, block.data(), capacity, produced)
                         : decoder.Decode(data, size, block.data(), capacity, produced);
        }
        clipped += k;
        out.insert(out.end(), block.begin(), block.begin() + produced * (pairs ? 2 : 1));
        return produced;
    };
    for (size_t at = 0; at < bytes.size() && code != 0; at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        unsigned produced = call(bytes.data() + at, static_cast<unsigned>(n));
        while (code == 3 && produced == capacity) {
            produced = call(nullptr, 0);
        }
    }
    if (lastCode != nullptr) {
        *lastCode = code;
    }
    if (clippedTotal != nullptr) {
        *clippedTotal = clipped;
    }
    return out;
}

// The lag of `ours` against `reference` (ours[i + lag] ~ reference[i]) within ±maxLag frames,
// found on one channel by the smallest mean absolute difference.
long FindLag(const std::vector<double>& ours, const std::vector<double>& reference, unsigned channels, long maxLag);

}  // namespace mpegtest
