/*
 * Tests whether a channel mask covers a whole layout and counts the channels it picks; both
 * functions turn away 0 or more than 32 channels before they shift or cut anything.
 */
#include "masks/channel_mask.h"

#include <bit>

#include "convert/sample_kernels.h"

namespace dsp {

bool isChannelMaskFull(unsigned int channels, unsigned int mask) {
    if (channels == 0 || channels > 32) {
        return false;
    }
    // Shifting a 32-bit value by 32 is undefined, so 32 channels take ~0u directly; 3 channels
    // give (1 << 3) - 1 = 7.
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
    const unsigned int effective = kernels::EffectiveMask(channels, mask);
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
