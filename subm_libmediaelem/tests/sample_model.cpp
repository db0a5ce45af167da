/*
 * Converts between a double and the bytes of one PCM sample, and picks the codec type that matches
 * a sample's width and layout. Store and Load are inverses for values the sample type holds
 * exactly. Integers are low byte first, whatever the byte order of the machine.
 */
#include "sample_model.h"

#include <cmath>

namespace sample_model {

media::AudioCodecType CodecTypeOf(const SampleType& t, bool planar) {
    using T = media::AudioCodecType;
    switch (t.bits) {
    case 8:
        return planar ? T::PCM8FixedUP : T::PCM8FixedU;
    case 16:
        return planar ? T::PCM16FixedP : T::PCM16Fixed;
    case 24:
        return planar ? T::PCM24FixedP : T::PCM24Fixed;
    case 32:
        if (t.isFloat)
            return planar ? T::PCM32FloatP : T::PCM32Float;
        return planar ? T::PCM32FixedP : T::PCM32Fixed;
    default:
        return planar ? T::PCM64FloatP : T::PCM64Float;
    }
}

void Store(uint8_t* at, const SampleType& t, double v) {
    if (t.isFloat) {
        if (t.bits == 32) {
            const float f = float(v);
            std::memcpy(at, &f, 4);
        } else {
            std::memcpy(at, &v, 8);
        }
        return;
    }
    // Full scale is 2^(bits-1): 0.5 in 16 bits is 16384, stored as 00 40. A value of 1.0 would not
    // fit, so v must stay below it.
    const int64_t scaled = int64_t(std::ldexp(v, int(t.bits) - 1));
    if (t.bits == 8) {
        // 8-bit samples are unsigned around 128, so 0.5 is stored as 192.
        at[0] = uint8_t(scaled + 128);
        return;
    }
    for (uint32_t i = 0; i < t.bytes; ++i)
        at[i] = uint8_t(uint64_t(scaled) >> (8 * i));
}

double Load(const uint8_t* at, const SampleType& t) {
    if (t.isFloat) {
        if (t.bits == 32) {
            float f;
            std::memcpy(&f, at, 4);
            return f;
        }
        double d;
        std::memcpy(&d, at, 8);
        return d;
    }
    if (t.bits == 8)
        return double(int(at[0]) - 128) / 128.0;
    uint64_t raw = 0;
    for (uint32_t i = 0; i < t.bytes; ++i)
        raw |= uint64_t(at[i]) << (8 * i);
    const uint32_t shift = 64 - t.bits;
    // Moves the sample's sign bit to the top and back to extend it: 24-bit 0xC00000 becomes
    // -4194304, which is -0.5.
    const int64_t value = int64_t(raw << shift) >> shift;
    return std::ldexp(double(value), -(int(t.bits) - 1));
}

}  // namespace sample_model
