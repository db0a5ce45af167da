#pragma once

// RIFF WAVE headers: the canonical 44-byte PCM header that recorders write, and the reader of
// an existing file's header that players set their streams up from.

#include <bit>
#include <cstdint>

namespace fs {
class IFile;
}

namespace RIFF {

static_assert(std::endian::native == std::endian::little, "the header records are stored little-endian");

// The canonical 44-byte header, byte for byte as in the file.
#pragma pack(push, 1)
struct SimpleWaveFileHeaderPcmNotInit {
    char riffId[4];      // "RIFF"
    uint32_t riffSize;   // file size - 8
    char waveId[4];      // "WAVE"
    char fmtId[4];       // "fmt "
    uint32_t fmtSize;    // 16
    uint16_t formatTag;  // 1 PCM, 3 IEEE float
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t byteRate;    // sample rate * block alignment
    uint16_t blockAlign;  // channels * bytes per sample
    uint16_t bitsPerSample;
    char dataId[4];     // "data"
    uint32_t dataSize;  // file size - 44

    // frames is a count of sample frames (block-alignment units), not of bytes.
    void SetNumDataBytes(uint32_t frames);
};
#pragma pack(pop)
static_assert(sizeof(SimpleWaveFileHeaderPcmNotInit) == 44);

struct SimpleWaveFileHeaderPcm : SimpleWaveFileHeaderPcmNotInit {
    SimpleWaveFileHeaderPcm(uint32_t fileSize, uint32_t numChannels, uint32_t rate, uint32_t bytesPerSample,
                            uint32_t tag);
};
static_assert(sizeof(SimpleWaveFileHeaderPcm) == 44);

// Audio types answered by AudioFileInfo::GetAudioType.
enum : uint32_t {
    AudioTypeNone = 0,
    AudioTypePcm = 1,      // integer or float PCM
    AudioTypeMpegL12 = 2,  // MPEG layer I or II
    AudioTypeMpegL3 = 3,   // MPEG layer III
};

class AudioFileInfo {
public:
    // The first 60 bytes of the file as they are: the canonical header up to the bits per
    // sample, then the format extension.
#pragma pack(push, 1)
    struct Head {
        char riffId[4];
        uint32_t riffSize;
        char waveId[4];
        char fmtId[4];
        uint32_t fmtSize;
        uint16_t formatTag;
        uint16_t channels;
        uint32_t sampleRate;
        uint32_t byteRate;
        uint16_t blockAlign;
        uint16_t bitsPerSample;
        uint16_t extensionSize;
        uint16_t validBitsOrLayer;  // valid bits per sample, or the MPEG layer (1, 2, 4)
        uint32_t channelMask;
        uint8_t subFormat[16];  // first 4 bytes: sub-format code (1 PCM, 3 IEEE float)
    };
#pragma pack(pop)
    static_assert(sizeof(Head) == 60);

    Head head{};
    uint64_t dataOffset = 0;  // first byte of the data chunk's content; 0 until found
    uint64_t dataSize = 0;    // the data chunk's size field; 0 until found

    // Reads and checks the header of an open file and finds its data chunk.
    bool Setup(fs::IFile& file);

    uint32_t GetAudioType() const;
    bool isFixedPcm() const;
    bool isFloatPcm() const;
    uint16_t GetNumChannels() const {
        return head.channels;
    }
    uint16_t GetBitsPerSample() const {
        return head.bitsPerSample;
    }
    uint32_t GetSampleRate() const {
        return head.sampleRate;
    }
    // Bytes of one sample frame computed from the sample width, not the header's alignment.
    uint32_t GetSampleUnitAlignBytes() const;
    uint64_t GetAudioSizeInSamples() const;

private:
    uint32_t SubFormatCode() const;
};

}  // namespace RIFF
