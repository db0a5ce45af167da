#pragma once

// Test support: a scalar model of PCM samples. Test signals use multiples of 1/64 in [-1, 1),
// which every one of the six sample types holds exactly, so any conversion between two types
// must reproduce the value itself.

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio-codec-type.h"

namespace sample_model {

struct SampleType {
    uint32_t bits;
    bool isFloat;
    uint32_t bytes;
};

inline const SampleType kSampleTypes[] = {
    {8, false, 1}, {16, false, 2}, {24, false, 3}, {32, false, 4}, {32, true, 4}, {64, true, 8},
};

// The interleaved or planar codec type of a sample type.
media::AudioCodecType CodecTypeOf(const SampleType& t, bool planar);

void Store(uint8_t* at, const SampleType& t, double v);
double Load(const uint8_t* at, const SampleType& t);

// A distinct exact value for channel c, frame f.
inline double Signal(uint32_t c, uint32_t f) {
    return double(int(c * 7 + f * 3) % 61 - 30) / 64.0;
}

// Samples in memory: one block in either layout.
struct Block {
    SampleType type;
    bool planar;
    uint32_t channels;
    uint32_t frames;
    std::vector<uint8_t> bytes;

    Block(SampleType t, bool p, uint32_t ch, uint32_t fr)
        : type(t), planar(p), channels(ch), frames(fr), bytes(size_t(ch) * fr * t.bytes + 16, 0xA5) {}
    size_t Index(uint32_t c, uint32_t f) const { return planar ? size_t(c) * frames + f : size_t(f) * channels + c; }
    void Set(uint32_t c, uint32_t f, double v) { Store(bytes.data() + Index(c, f) * type.bytes, type, v); }
    double Get(uint32_t c, uint32_t f) const { return Load(bytes.data() + Index(c, f) * type.bytes, type); }
};

}  // namespace sample_model
