#pragma once

// The element types of the audio processor; the structure and settings JSON carry them by name.

#include <cstdint>

namespace audioprocessor {

enum class ElementType : uint32_t {
    Undefined = 0,
    Input = 1,
    Output = 2,
    UniMeter = 3,
    SimpleGain = 4,
    Gain = 5,
    Biquad = 6,
    BiquadPareq = 7,
    NoiseGate = 8,
    DRProc1 = 9,
    Limitter = 10,
    Leveller = 11,
    StereoBase = 12,
    LinkwitzRiley = 13,
    Xover4LR = 14,
    Xover6LR = 15,
    MixerNx1 = 16,
    Generator = 17,
    NullUniMeter = 18,
    TestUniMeter = 19,
};

}  // namespace audioprocessor
