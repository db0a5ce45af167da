#include "mpeg/frame-header.h"

#include <cstring>

namespace MPEG {

namespace {

// kbit/s by table row and index 0 to 14: MPEG-1 Layers I, II, III, then the lower sampling
// frequencies' Layer I and Layers II/III.
constexpr uint16_t kFrameHeaderBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Reads bits from the top of each byte down. Beyond the end it supplies zero bits and still
// advances, so it never touches memory outside the given bytes: over the single byte 0xA0,
// Read(12) gives 0xA00.
class FrameHeaderBitReader {
public:
    FrameHeaderBitReader(const uint8_t* data, size_t bytes) : _data(data), _bits(bytes * 8) {}
    uint32_t Read(unsigned count) {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            value <<= 1;
            if (_pos < _bits) {
                value |= (_data[_pos >> 3] >> (7 - (_pos & 7))) & 1u;
            }
            ++_pos;
        }
        return value;
    }

private:
    const uint8_t* _data;
    size_t _bits;
    size_t _pos = 0;
};

// The bytes are widened before the shift because a plain int would overflow for a first byte of
// 0x80 or more. Four bytes must be readable.
uint32_t ReadBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

uint32_t BitRateKbps(uint16_t version, uint16_t layer, uint32_t index) {
    // Index 15 would run past the row, and version and layer choose the row, so all three are
    // checked before the lookup.
    if (index >= 15 || layer < 1 || layer > 3 || version < 1 || version > 3) {
        return 0;
    }
    // MPEG-2 and MPEG-2.5 share the last two rows. Version 2, layer 3, index 8 takes row 4 and
    // gives 64 kbit/s.
    const int row = version == 1 ? layer - 1 : (layer == 1 ? 3 : 4);
    return kFrameHeaderBitRates[row][index];
}

uint32_t FrameHeader::FrameSamples() const {
    switch (layer) {
    case 1: return 384;
    case 2: return 1152;
    case 3: return version == 1 ? 1152 : 576;
    default: return 0;
    }
}

uint32_t FrameHeader::FrameBytes() const {
    if (bitRate == 0 || sampleRate == 0) {
        return 0;
    }
    const uint32_t bps = bitRate * 1000;
    switch (layer) {
    case 1: return (12 * bps / sampleRate + padding) * 4;
    // 144 is 1152 samples divided by 8 bits. 128 kbit/s at 44100 Hz gives 417 bytes, or 418 with
    // padding.
    case 2: return 144 * bps / sampleRate + padding;
    case 3: return (version == 1 ? 144 : 72) * bps / sampleRate + padding;
    default: return 0;
    }
}

uint32_t FrameHeader::SideInfoBytes() const {
    if (layer != 3) {
        return 0;
    }
    if (version == 1) {
        return mode == 3 ? 17 : 32;
    }
    return mode == 3 ? 9 : 17;
}

bool HeadersAgree(const FrameHeader& first, const FrameHeader& next) {
    // Stereo and joint stereo are one channel mode here: an encoder's VBR tag frame says
    // stereo before frames in joint stereo.
    const auto modeClass = [](uint16_t mode) { return mode == 1 ? 0 : mode; };
    // The bit rate itself may change between frames: 128 then 160 kbit/s agree, while free format
    // then 128 do not.
    return first.version == next.version && first.layer == next.layer &&
           first.sampleRateIndex == next.sampleRateIndex && modeClass(first.mode) == modeClass(next.mode) &&
           (first.bitRate == 0) == (next.bitRate == 0);
}

// Reads four bytes without a length check, so the caller must have them. The fields are gathered
// in a local, which leaves `header` untouched on failure.
bool ParseFrameHeader(const uint8_t* bytes, FrameHeader& header) {
    const uint32_t raw = ReadBigEndian32(bytes);
    // Only eleven sync bits are tested, since the twelfth belongs to the version and is 0 for
    // MPEG-2.5.
    if ((raw & 0xFFE00000u) != 0xFFE00000u) {
        return false;
    }
    const uint32_t versionBits = (raw >> 19) & 3;
    const uint32_t layerBits = (raw >> 17) & 3;
    const uint32_t bitRateIndex = (raw >> 12) & 15;
    const uint32_t rateBits = (raw >> 10) & 3;
    // These checks also protect the lookups below: rate bits of 3 would reach the next version's
    // rates or run off kSampleRates, and bit-rate index 15 would come back as 0 and pass for free
    // format.
    if (versionBits == 1 || layerBits == 0 || bitRateIndex == 15 || rateBits == 3) {
        return false;
    }
    FrameHeader h;
    h.raw = raw;
    h.version = versionBits == 3 ? 1 : (versionBits == 2 ? 2 : 3);
    // The layer is coded backwards: 3 stands for Layer I, 1 for Layer III.
    h.layer = static_cast<uint16_t>(4 - layerBits);
    // The bit is inverted: 0 means that a two-byte CRC follows the header.
    h.crc = ((raw >> 16) & 1) == 0;
    h.bitRateIndex = bitRateIndex;
    h.bitRate = BitRateKbps(h.version, h.layer, bitRateIndex);
    // Three rates per version: MPEG-2 with rate bits 1 gives index 4, 24000 Hz.
    h.sampleRateIndex = (h.version - 1) * 3 + rateBits;
    h.sampleRate = kSampleRates[h.sampleRateIndex];
    h.padding = (raw >> 9) & 1;
    h.privateBit = (raw >> 8) & 1;
    h.mode = static_cast<uint16_t>((raw >> 6) & 3);
    h.modeExtension = static_cast<uint16_t>((raw >> 4) & 3);
    h.copyright = ((raw >> 3) & 1) != 0;
    h.original = ((raw >> 2) & 1) != 0;
    h.emphasis = static_cast<uint16_t>(raw & 3);
    header = h;
    return true;
}

bool Layer1FramePlausible(const FrameHeader& header, const uint8_t* frame, size_t size) {
    if (header.layer != 1) {
        return false;
    }
    size_t bit = (4 + (header.crc ? 2 : 0)) * 8;
    const auto read = [&](unsigned count) -> int {
        // Checked before any bit is taken, so a field is read whole or not at all.
        if (bit + count > size * 8) {
            return -1;
        }
        unsigned value = 0;
        for (unsigned i = 0; i < count; ++i, ++bit) {
            value = (value << 1) | ((frame[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return int(value);
    };
    const unsigned channels = header.Channels();
    // In joint stereo the extension 0 to 3 sets the bound to 4, 8, 12 or 16. Sub-bands from there
    // up carry one allocation for both channels.
    const unsigned bound = header.mode == 1 ? (header.modeExtension + 1) * 4 : 32;
    uint8_t allocation[32][2] = {};
    for (unsigned sb = 0; sb < 32; ++sb) {
        for (unsigned ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
            const int a = read(4);
            if (a < 0) {
                return true;  // a frame too short for its fields is the library's to judge
            }
            if (a == 15) {  // forbidden
                return false;
            }
            allocation[sb][ch] = uint8_t(a);
        }
        if (sb >= bound && channels == 2) {
            // Copied because the channels still have a scale factor each, which the next loop must
            // step over.
            allocation[sb][1] = allocation[sb][0];
        }
    }
    for (unsigned sb = 0; sb < 32; ++sb) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            // An unallocated sub-band has no scale factor in the data, so reading one would shift
            // all later fields.
            if (allocation[sb][ch] != 0) {
                const int scale = read(6);
                if (scale < 0) {
                    return true;
                }
                if (scale == 63) {  // forbidden
                    return false;
                }
            }
        }
    }
    return true;
}

Layer3SideInfo ReadLayer3SideInfo(const FrameHeader& header, const uint8_t* frame, size_t size) {
    Layer3SideInfo info;
    const uint32_t start = 4 + (header.crc ? 2 : 0);
    const uint32_t sideBytes = header.SideInfoBytes();
    // The size test also keeps the subtraction for mainDataBytes from wrapping. The result
    // returned here has `consistent` false.
    if (header.layer != 3 || size < start + sideBytes) {
        return info;
    }
    const bool lsf = header.version != 1;
    const uint32_t channels = header.Channels();
    const uint32_t granules = lsf ? 1 : 2;
    // The reads below use up the side information exactly. For MPEG-1 stereo that is 9 + 3 + 8
    // bits and four times 59, together 256 bits or 32 bytes.
    FrameHeaderBitReader bits(frame + start, sideBytes);
    info.mainDataBegin = bits.Read(lsf ? 8 : 9);
    bits.Read(lsf ? (channels == 1 ? 1 : 2) : (channels == 1 ? 5 : 3));
    if (!lsf) {
        bits.Read(4 * channels);  // scale-factor selection
    }
    bool fieldsValid = true;
    for (uint32_t gr = 0; gr < granules; ++gr) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            info.part23Bits += bits.Read(12);
            const uint32_t bigValues = bits.Read(9);
            // Big values are counted in pairs, and a granule has 576 lines.
            if (bigValues > 288) {
                fieldsValid = false;
            }
            bits.Read(8);              // global gain
            bits.Read(lsf ? 9 : 4);    // scale-factor compression
            if (bits.Read(1) != 0) {   // window switching
                const uint32_t blockType = bits.Read(2);
                if (blockType == 0) {
                    fieldsValid = false;
                }
                // Both branches take 22 bits in all, counting the block type, so the position
                // stays right either way.
                bits.Read(1 + 2 * 5 + 3 * 3);
            } else {
                bits.Read(3 * 5 + 4 + 3);
            }
            bits.Read(lsf ? 2 : 3);
        }
    }
    info.mainDataBytes = static_cast<uint32_t>(size) - start - sideBytes;
    // Granules may draw on earlier frames' bytes as well. A 417-byte MPEG-1 stereo frame without
    // CRC carries 381 bytes; with 100 from before, up to 3848 bits fit.
    info.consistent = fieldsValid && uint64_t(info.part23Bits) <= 8ull * (info.mainDataBegin + info.mainDataBytes);
    return info;
}

bool ReadVbrTag(const FrameHeader& header, const uint8_t* frame, size_t size, VbrTagData& tag) {
    tag = VbrTagData{};
    if (header.layer != 3) {
        return false;
    }
    // Encoders place the tag right behind the side information; some count a CRC word first.
    const uint32_t candidates[2] = {4 + header.SideInfoBytes(), 6 + header.SideInfoBytes()};
    for (const uint32_t offset : candidates) {
        if (size < offset + 8) {
            continue;
        }
        const uint8_t* p = frame + offset;
        const bool xing = std::memcmp(p, "Xing", 4) == 0;
        const bool info = std::memcmp(p, "Info", 4) == 0;
        if (!xing && !info) {
            continue;
        }
        VbrTagData t;
        t.info = info;
        t.tagOffset = offset;
        t.flags = ReadBigEndian32(p + 4);
        size_t pos = offset + 8;
        // A flagged field that does not fit rejects the whole tag, and `tag` stays cleared because
        // `t` is only copied at the end. The fields have no offsets of their own, so their order
        // here must stay.
        auto need = [&](size_t n) { return pos + n <= size; };
        if (t.flags & 1) {
            if (!need(4)) return false;
            t.frames = ReadBigEndian32(frame + pos);
            pos += 4;
        }
        if (t.flags & 2) {
            if (!need(4)) return false;
            t.bytes = ReadBigEndian32(frame + pos);
            pos += 4;
        }
        if (t.flags & 4) {
            if (!need(100)) return false;
            t.hasToc = true;
            std::memcpy(t.toc, frame + pos, 100);
            pos += 100;
        }
        if (t.flags & 8) {
            if (!need(4)) return false;
            t.quality = static_cast<int32_t>(ReadBigEndian32(frame + pos));
            pos += 4;
        }
        // The encoder's extension: 9 characters of version text, then the delay and padding
        // as two 12-bit numbers at offset 21.
        if (need(36)) {
            bool printable = true;
            for (int i = 0; i < 4; ++i) {
                const uint8_t c = frame[pos + i];
                printable = printable && c >= 0x20 && c < 0x7F;
            }
            if (printable) {
                t.hasEncoderTag = true;
                t.encoderTagOffset = static_cast<uint32_t>(pos);
                std::memcpy(t.encoder, frame + pos, 9);
                const uint8_t* d = frame + pos + 21;
                // The two numbers share the middle byte: 0x24 0x04 0x80 gives a delay of 0x240,
                // 576, and a padding of 0x480, 1152.
                t.encoderDelay = static_cast<int32_t>((uint32_t(d[0]) << 4) | (d[1] >> 4));
                t.encoderPadding = static_cast<int32_t>((uint32_t(d[1] & 15) << 8) | d[2]);
            }
        }
        t.valid = true;
        tag = t;
        return true;
    }
    return false;
}

uint16_t EncoderTagCrc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) {
            // 0xA001 is 0x8005 with its bits reversed, which matches taking the low bit first.
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

}  // namespace MPEG
