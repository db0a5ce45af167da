#include "masks/channel_mask.h"

#include <bit>

namespace dsp {
namespace {

// The mask cut to the low channels bits; channels must be 1 to 32.
unsigned int EffectiveMask(unsigned int channels, unsigned int mask) {
    return channels >= 32 ? mask : mask & ((1u << channels) - 1u);
}

}  // namespace

bool isChannelMaskFull(unsigned int channels, unsigned int mask) {
    if (channels == 0 || channels > 32) {
        return false;
    }
    const unsigned int all = channels == 32 ? ~0u : (1u << channels) - 1u;
    return (mask & all) == all;
}

unsigned int MaskToNumChannels(unsigned int channels, unsigned int mask, unsigned int* highestBit) {
    if (highestBit != nullptr) {
        *highestBit = 0;
    }
    if (channels == 0 || channels > 32) {
        return 0;
    }
    const unsigned int effective = EffectiveMask(channels, mask);
    if (effective == 0) {
        return 0;
    }
    const auto count = static_cast<unsigned int>(std::popcount(effective));
    if (highestBit != nullptr) {
        *highestBit = std::bit_floor(effective);
    }
    return count;
}

}  // namespace dsp
