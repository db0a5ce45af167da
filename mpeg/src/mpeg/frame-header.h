#pragma once

// MPEG audio frame headers, Layer III side information and the VBR (Xing/Info) tag, read with
// the tables of ISO/IEC 11172-3 and 13818-3 (and the MPEG-2.5 extension). Everything here is a
// pure function of the bytes given; the decoder builds its frame scanner on it.

#include <cstddef>
#include <cstdint>

namespace MPEG {

// The frame rates of the decoder's index order: 44100, 48000, 32000 (MPEG-1), 22050, 24000,
// 16000 (MPEG-2), 11025, 12000, 8000 (MPEG-2.5).
inline constexpr uint32_t kSampleRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

struct FrameHeader {
    uint32_t raw = 0;
    uint16_t version = 0;  // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
    uint16_t layer = 0;    // 1 to 3
    bool crc = false;
    uint32_t bitRateIndex = 0;
    uint32_t bitRate = 0;  // kbit/s, 0 for free format
    uint32_t sampleRateIndex = 0;  // index into kSampleRates
    uint32_t sampleRate = 0;
    uint32_t padding = 0;  // header bit
    uint32_t privateBit = 0;
    uint16_t mode = 0;
    uint16_t modeExtension = 0;
    bool copyright = false;
    bool original = false;
    uint16_t emphasis = 0;

    uint32_t Channels() const { return mode == 3 ? 1 : 2; }
    // Samples per channel: 384, 1152, or 576 for Layer III outside MPEG-1.
    uint32_t FrameSamples() const;
    // Padding in bytes: 0 or 1, or 0 or 4 for Layer I.
    uint32_t PaddingBytes() const { return padding ? (layer == 1 ? 4 : 1) : 0; }
    // Whole frame, header included, for a frame with a bit rate; 0 for free format.
    uint32_t FrameBytes() const;
    // Layer III side information: 17 or 32 bytes for MPEG-1, 9 or 17 for the lower rates.
    uint32_t SideInfoBytes() const;
    // Header bits that stay fixed through a stream: sync, version, layer, sample rate.
    static constexpr uint32_t kStreamMask = 0xFFFE0C00u;
};

// False when the four bytes are no valid header (no sync, reserved version, layer, bit-rate or
// sample-rate index).
bool ParseFrameHeader(const uint8_t* bytes, FrameHeader& header);

// Whether `next` can be the header of the frame after `first` in one stream: the same version,
// layer, sample rate and channel mode (stereo and joint stereo alike), and both free-format or
// neither. Audio data holds
// patterns that parse as headers; only a header that a second one agrees with, where the
// first one's length puts it, starts a stream.
bool HeadersAgree(const FrameHeader& first, const FrameHeader& next);

// The bit rate of a version, layer and index, kbit/s; 0 for free format and invalid fields.
uint32_t BitRateKbps(uint16_t version, uint16_t layer, uint32_t index);

// What the Layer III side information of a frame says about its main data.
struct Layer3SideInfo {
    uint32_t mainDataBegin = 0;  // bytes of main data in earlier frames
    uint32_t mainDataBytes = 0;  // main-data bytes this frame carries itself
    uint32_t part23Bits = 0;     // bits of main data the frame's granules use
    bool consistent = false;     // fields within their ranges and the main data fits
};

// Reads the side information of a complete Layer III frame of `size` bytes.
Layer3SideInfo ReadLayer3SideInfo(const FrameHeader& header, const uint8_t* frame, size_t size);

// Whether a complete Layer I frame holds only allowed bit allocations and scale factors (15
// and 63 are forbidden): audio data that only looks like a Layer I header rarely does.
bool Layer1FramePlausible(const FrameHeader& header, const uint8_t* frame, size_t size);

// The record of a VBR tag frame.
struct VbrTagData {
    bool valid = false;
    bool info = false;  // "Info" (constant bit rate) rather than "Xing"
    uint32_t flags = 0;
    int64_t frames = 0;
    int64_t bytes = 0;
    bool hasToc = false;
    uint8_t toc[100] = {};
    int32_t quality = -1;
    bool hasEncoderTag = false;
    char encoder[10] = {};  // the 9-character encoder version text
    int32_t encoderDelay = 0;
    int32_t encoderPadding = 0;
    uint32_t tagOffset = 0;  // of "Xing"/"Info" in the frame
    uint32_t encoderTagOffset = 0;  // of the encoder text in the frame, 0 when none
};

// Reads the tag of a complete frame; false (and `tag` cleared) when the frame carries none.
bool ReadVbrTag(const FrameHeader& header, const uint8_t* frame, size_t size, VbrTagData& tag);

// CRC-16 of the encoder tag (polynomial 0x8005, reflected, initial 0), over `length` bytes.
uint16_t EncoderTagCrc16(const uint8_t* data, size_t length);

}  // namespace MPEG
