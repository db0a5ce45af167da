/*
 * Packs a packet kind and a PCM sample type into one byte, unpacks the type again, and keeps a
 * compressed header's channel count in step with its mask. FormatCodeOf and the table in
 * GetCodecType are inverses for the four coded types, so a change to one needs the same change to
 * the other.
 */
#include "compressed-pcm-packet-headers.h"

namespace media {

uint8_t PcmCompressedTOC::FormatCodeOf(AudioCodecType type) {
    switch (type) {
    case AudioCodecType::PCM16Fixed:
        return 1;
    case AudioCodecType::PCM24Fixed:
        return 2;
    case AudioCodecType::PCM32Fixed:
        return 3;
    case AudioCodecType::PCM32Float:
        return 4;
    default:
        return 0;
    }
}

PcmCompressedTOC::PcmCompressedTOC(AudioCodecType type) : Byte(uint8_t(FormatCodeOf(type) << 2)) {}

// Kind 2 with PCM24Fixed gives (2 << 2) | 2 = 0x0A; the mask keeps a larger kind from spilling
// into the format code.
PcmCompressedTOC::PcmCompressedTOC(PcmPacketKind kind, AudioCodecType type)
    : Byte(uint8_t((FormatCodeOf(type) << 2) | (kind & 0x03))) {}

AudioCodecType PcmCompressedTOC::GetCodecType() const {
    // Eight entries cover each value of the 3-bit code, so no byte can index past the end.
    static constexpr AudioCodecType kByCode[8] = {
        AudioCodecType::Undefined, AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
        AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Float, AudioCodecType::Undefined,
        AudioCodecType::Undefined, AudioCodecType::Undefined,
    };
    return kByCode[GetFormatCode()];
}

PcmPacketHeaderCompressed::PcmPacketHeaderCompressed(AudioCodecType type, const PcmChannelsMask& mask)
    : _toc(PcmPacketKindCompressed, type) {
    SetChannelsMask(mask);
}

PcmPacketHeaderCompressed::PcmPacketHeaderCompressed(AudioCodecType type, uint8_t channels)
    : _toc(PcmPacketKindCompressed, type), _channels(channels), _mask(channels) {}

void PcmPacketHeaderCompressed::SetChannelsMask(const PcmChannelsMask& mask) {
    _mask = mask;
    _channels = uint8_t(mask.size());
}

}  // namespace media
