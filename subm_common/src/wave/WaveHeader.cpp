/*
 * Builds 44-byte WAVE headers and examines existing RIFF files to find their sample data. Setup
 * must succeed first: it reads the head, compares the RIFF size with the file size, checks the
 * format block against its tag and walks the chunks up to "data". The query methods then work from
 * the head and data size it stored, without touching the file again.
 */
#include "wave/WaveHeader.h"

#include <cstring>

#include "fs/FileSystem.h"

namespace RIFF {

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagMpeg = 80;
constexpr uint16_t kTagMpegL3 = 85;
constexpr uint16_t kTagExtensible = 0xFFFE;

constexpr uint16_t kMpegLayer3 = 4;

// Bytes 4 to 15 shared by the standard sub-format identifiers.
constexpr uint8_t kSubFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Chunk ids are four characters without a terminating zero, so a string compare would run on into
// the next field.
bool IsId(const char* field, const char* id) {
    return std::memcmp(field, id, 4) == 0;
}

}  // namespace

void SimpleWaveFileHeaderPcmNotInit::SetNumDataBytes(uint32_t frames) {
    dataSize = frames * blockAlign;
    // The RIFF size leaves out its own id and size field, so 36 of the 44 header bytes count. With
    // a blockAlign of 4, 100 frames give 400 and 436.
    riffSize = dataSize + 36;
}

// fileSize includes the header and must be at least 44, or the unsigned subtractions wrap. 1044
// gives a riffSize of 1036 and a dataSize of 1000.
SimpleWaveFileHeaderPcm::SimpleWaveFileHeaderPcm(uint32_t fileSize, uint32_t numChannels, uint32_t rate,
                                                 uint32_t bytesPerSample, uint32_t tag) {
    std::memcpy(riffId, "RIFF", 4);
    riffSize = fileSize - 8;
    std::memcpy(waveId, "WAVE", 4);
    std::memcpy(fmtId, "fmt ", 4);
    fmtSize = 16;
    formatTag = uint16_t(tag);
    channels = uint16_t(numChannels);
    sampleRate = rate;
    blockAlign = uint16_t(numChannels * bytesPerSample);
    byteRate = rate * blockAlign;
    bitsPerSample = uint16_t(bytesPerSample * 8);
    std::memcpy(dataId, "data", 4);
    dataSize = fileSize - 44;
}

bool AudioFileInfo::Setup(fs::IFile& file) {
    // Cleared first so that a failed call does not leave the offset and size of an earlier file.
    dataOffset = 0;
    dataSize = 0;
    head = Head{};

    uint64_t fileSize = 0;
    if (!file.GetSize(fileSize) || fileSize == 0) {
        return false;
    }
    if (!file.SetPointer(0, 0)) {
        return false;
    }
    uint32_t n = 0;
    if (!file.Read(&head, sizeof(head), n)) {
        return false;
    }

    // A short file can fill only part of the head, so n is checked before the fields are used; 12
    // bytes reach to the end of the WAVE id.
    if (n < 12 || !IsId(head.riffId, "RIFF") || !IsId(head.waveId, "WAVE")) {
        return false;
    }

    // Writers pad an odd RIFF chunk without counting the pad byte; some files also carry a few
    // bytes of trailing junk after the chunk.
    uint64_t riffSize = head.riffSize;
    if ((riffSize & 1) != 0 && (fileSize & 1) == 0) {
        ++riffSize;
    }
    const uint64_t afterHeader = fileSize - 8;
    // Up to 16 bytes may follow the chunk: in a 1044-byte file a riffSize from 1020 to 1036
    // passes.
    if (afterHeader < riffSize || afterHeader > riffSize + 16) {
        return false;
    }

    if (n < 36 || !IsId(head.fmtId, "fmt ")) {
        return false;
    }

    const uint32_t s = head.fmtSize;
    switch (head.formatTag) {
        case kTagPcm:
        case kTagFloat:
            if (!(s == 16 || (s == 18 && head.extensionSize == 0))) {
                return false;
            }
            break;
        case kTagMpeg:
        case kTagExtensible:
            // The format block starts at byte 20, so 60 bytes read mean that all 40 of its bytes
            // are present. The 50 below is 20 + 30 in the same way.
            if (s != 40 || n < 60) {
                return false;
            }
            break;
        case kTagMpegL3:
            if (n < 50 || s != 30) {
                return false;
            }
            break;
        default:
            return false;
    }

    // Each step moves at least 8 bytes forward, and a header read past the end of the file
    // fails, so the walk ends.
    uint64_t pos = uint64_t(s) + 20;
    // pos starts right behind the format block, at 36 for a 16-byte one. Chunks other than "data"
    // are skipped by their size.
    for (;;) {
        if ((pos & 1) != 0) {
            ++pos;  // chunks start on even positions; an odd chunk is followed by a pad byte
        }
        if (!file.SetPointer(pos, 0)) {
            return false;
        }
        struct {
            char id[4];
            uint32_t size;
        } chunk;
        static_assert(sizeof(chunk) == 8);
        uint32_t got = 0;
        if (!file.Read(&chunk, sizeof(chunk), got) || got < sizeof(chunk)) {
            return false;
        }
        if (IsId(chunk.id, "data")) {
            // The samples follow the 8-byte chunk header, which puts them at 44 when "data" comes
            // directly after a 16-byte format block.
            dataOffset = pos + 8;
            dataSize = chunk.size;
            return true;
        }
        // The size is widened before adding, so a value near 4 GiB cannot wrap and send the walk
        // backwards.
        pos += 8 + uint64_t(chunk.size);
    }
}

uint32_t AudioFileInfo::SubFormatCode() const {
    uint32_t code;
    std::memcpy(&code, head.subFormat, 4);
    return code;
}

uint32_t AudioFileInfo::GetAudioType() const {
    switch (head.formatTag) {
        case kTagPcm:
        case kTagFloat:
            return AudioTypePcm;
        case kTagMpeg:
            // Under this tag the shared field holds the MPEG layer, not a count of valid bits.
            return head.validBitsOrLayer == kMpegLayer3 ? AudioTypeMpegL3 : AudioTypeMpegL12;
        case kTagMpegL3:
            return AudioTypeMpegL3;
        case kTagExtensible: {
            const uint32_t code = SubFormatCode();
            // The first four bytes stand for a format tag only when the other twelve match the
            // standard tail, so both parts are compared.
            const bool standard =
                std::memcmp(head.subFormat + 4, kSubFormatTail, sizeof(kSubFormatTail)) == 0;
            return (standard && (code == kTagPcm || code == kTagFloat)) ? AudioTypePcm : AudioTypeNone;
        }
        default:
            return AudioTypeNone;
    }
}

bool AudioFileInfo::isFixedPcm() const {
    return head.formatTag == kTagPcm || (head.formatTag == kTagExtensible && SubFormatCode() == kTagPcm);
}

bool AudioFileInfo::isFloatPcm() const {
    return head.formatTag == kTagFloat || (head.formatTag == kTagExtensible && SubFormatCode() == kTagFloat);
}

uint32_t AudioFileInfo::GetSampleUnitAlignBytes() const {
    // Bits are rounded up to whole bytes: 20-bit samples take 3 bytes, and a stereo frame 6.
    return ((uint32_t(head.bitsPerSample) + 7) / 8) * head.channels;
}

uint64_t AudioFileInfo::GetAudioSizeInSamples() const {
    const bool pcmLayout =
        head.formatTag == kTagPcm || head.formatTag == kTagFloat ||
        (head.formatTag == kTagExtensible && (SubFormatCode() == kTagPcm || SubFormatCode() == kTagFloat));
    if (!pcmLayout) {
        return 0;
    }
    const uint32_t unit = GetSampleUnitAlignBytes();
    // A partial last frame is not counted: 1000 bytes in units of 6 give 166. A header with 0
    // channels or 0 bits gives 0 instead of a division by zero.
    return unit == 0 ? 0 : dataSize / unit;
}

}  // namespace RIFF
