#pragma once

// 32-bit channel masks: bit k (value 2^k) stands for channel k. Before use a mask is cut to its
// low `channels` bits (the whole mask at 32 channels); channels 32 and above have no bit.

namespace dsp {

// True when channels is 1 to 32 and every one of its low channels bits is set (bits above the
// channel count are ignored; at 32 channels only the mask with all 32 bits set is full).
bool isChannelMaskFull(unsigned int channels, unsigned int mask);

// Number of set bits of the effective mask; 0 when channels is 0 or above 32. When highestBit is
// not null it receives 0 on entry, then the highest set bit of the effective mask as a one-bit
// value (mask 0x0B at 4 channels stores 8, not 3) when that mask is not 0.
unsigned int MaskToNumChannels(unsigned int channels, unsigned int mask, unsigned int* highestBit);

}  // namespace dsp
