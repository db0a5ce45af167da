#pragma once

// The headers that begin the packets of the system's compressed PCM stream. The first byte of
// each is the table of contents: bits 0-1 the packet kind (1 native, 2 compressed, 3 silent),
// bits 2-4 the sample format code (1 PCM16Fixed, 2 PCM24Fixed, 3 PCM32Fixed, 4 PCM32Float),
// bits 5-7 reserved (0).

#include <cstdint>

#include <boost/dynamic_bitset.hpp>

#include "audio-codec-type.h"

namespace media {

enum PcmPacketKind : uint8_t {
    PcmPacketKindNone = 0,
    PcmPacketKindNative = 1,
    PcmPacketKindCompressed = 2,
    PcmPacketKindSilent = 3,
};

using PcmChannelsMask = boost::dynamic_bitset<uint8_t>;

struct PcmCompressedTOC {
    uint8_t Byte = 0;

    PcmCompressedTOC() = default;
    // Kind 0 and the type's format code (0 for any type without one).
    explicit PcmCompressedTOC(AudioCodecType type);
    PcmCompressedTOC(PcmPacketKind kind, AudioCodecType type);

    PcmPacketKind GetPacketKind() const { return PcmPacketKind(Byte & 0x03); }
    uint8_t GetFormatCode() const { return (Byte >> 2) & 0x07; }
    // Undefined for codes 0, 5, 6 and 7.
    AudioCodecType GetCodecType() const;

    static uint8_t FormatCodeOf(AudioCodecType type);
};

// 2 bytes: table of contents, channel count.
struct PcmPacketHeaderNative {
    PcmCompressedTOC Toc{PcmPacketKindNative, AudioCodecType::Undefined};
    uint8_t Channels = 0;

    PcmPacketHeaderNative() = default;
    PcmPacketHeaderNative(AudioCodecType type, uint8_t channels) : Toc(PcmPacketKindNative, type), Channels(channels) {}
};

// 4 bytes: table of contents, channel count, a 16-bit count most significant byte first.
struct PcmPacketHeaderSilent {
    PcmCompressedTOC Toc{PcmPacketKindSilent, AudioCodecType::Undefined};
    uint8_t Channels = 0;
    uint8_t CountBytes[2] = {0, 0};

    PcmPacketHeaderSilent() = default;
    PcmPacketHeaderSilent(AudioCodecType type, uint8_t channels, uint16_t count)
        : Toc(PcmPacketKindSilent, type), Channels(channels), CountBytes{uint8_t(count >> 8), uint8_t(count)} {}

    uint16_t GetCount() const { return uint16_t((CountBytes[0] << 8) | CountBytes[1]); }
};

static_assert(sizeof(PcmPacketHeaderNative) == 2 && sizeof(PcmPacketHeaderSilent) == 4);

// Table of contents, channel count, then the channel mask; the count always equals the number of
// bits in the mask, cut to 8 bits.
class PcmPacketHeaderCompressed {
public:
    PcmPacketHeaderCompressed() = default;
    PcmPacketHeaderCompressed(AudioCodecType type, const PcmChannelsMask& mask);
    // A mask of that many bits, all clear.
    PcmPacketHeaderCompressed(AudioCodecType type, uint8_t channels);

    void SetChannelsMask(const PcmChannelsMask& mask);
    const PcmChannelsMask& GetChannelsMask() const { return _mask; }
    PcmCompressedTOC GetToc() const { return _toc; }
    uint8_t GetChannels() const { return _channels; }
    // 2 + one byte per started group of 8 channels.
    uint64_t GetBinarySize() const { return 2 + (uint64_t(_channels) + 7) / 8; }

private:
    PcmCompressedTOC _toc{PcmPacketKindCompressed, AudioCodecType::Undefined};
    uint8_t _channels = 0;
    PcmChannelsMask _mask;
};

}  // namespace media
