#pragma once

// MPEG audio encoders: Layer II and Layer III, with the settings that choose legal bit rates and
// refuse combinations the layers cannot encode.
//
// Result codes of Encode, Encode2 and Flush: 3 success with the bytes produced; 0, 1 and 2 are
// library errors (nothing produced). Input forms: 16-bit samples, float and double at full
// scale ±1.0, and 24-bit samples in 32-bit integers. An encoder never allocates after creation
// and is used by one thread at a time.

#include <cstdint>
#include <string>

namespace MPEG {

namespace EncoderFlag {
inline constexpr uint32_t Copyright = 0x0001;
inline constexpr uint32_t Original = 0x0002;
inline constexpr uint32_t ErrorProtection = 0x0004;
inline constexpr uint32_t Private = 0x0008;
inline constexpr uint32_t ConstantBitRate = 0x0010;
inline constexpr uint32_t VariableBitRate = 0x0020;
inline constexpr uint32_t AverageBitRate = 0x0040;
inline constexpr uint32_t VbrMethodRh = 0x0100;
inline constexpr uint32_t NoBitReservoir = 0x0200;
inline constexpr uint32_t StrictIso = 0x0400;
inline constexpr uint32_t WriteVbrTag = 0x0800;
inline constexpr uint32_t WriteId3Tags = 0x1000;
inline constexpr uint32_t VbrHardMinimum = 0x2000;
}  // namespace EncoderFlag

// Six rows of 14 bit rates (kbit/s): Layer I, II, III, each for MPEG-1 and the lower rates.
extern const uint32_t bitrate_table[6][14];

struct EncoderSettings {
    double scale = 1.0;
    uint32_t sampleRate = 44100;
    uint32_t outputSampleRate = 0;  // 0: the input rate
    uint32_t channels = 0;          // 0: as the mode implies
    uint16_t mode = 1;              // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    uint16_t layer = 2;
    uint32_t flags = 0x14;
    uint32_t bitRate = 192;         // kbit/s; VBR minimum, ABR mean
    uint32_t topBitRate = 0;        // VBR maximum, 0: the library's
    uint32_t tuningA = 0;           // Layer II quick-mode count; Layer III quality 0 to 9
    uint32_t tuningB = 5;           // Layer II VBR level; Layer III VBR quality 0 to 9
    // The web address in the ID3v2 encoder-settings text (flag 0x1000).
    std::string id3WebAddress = "https://karbis.example/";

    // The defaults of layer 3 for 3, of Layer II for any other value.
    EncoderSettings& SetDefaults(unsigned int layer);
    // One of the nine MPEG sample rates.
    bool CheckSampleFrequency() const;
    // The first rate of the settings' row that is >= the request, else the row's highest; 0 for
    // a layer outside 1 to 3.
    uint32_t CheckSelectBitRate(unsigned int requested) const;
    // Validates and completes the settings.
    bool CheckSelectEncodingParameters();
};

class Encoder {
public:
    // Owned by the caller; null for another layer, refused settings or a failed start.
    static Encoder* Create(const EncoderSettings& settings);

    virtual ~Encoder() = default;

    // (Re)opens the library stream: 3, or 1 when the settings are refused.
    virtual int InitStream() = 0;
    virtual void CloseStream() = 0;
    // Output bytes to offer Encode for that many samples per channel.
    virtual uint32_t GetOutputBufferSize(unsigned int samples) = 0;

    virtual int Encode(const short* pcm, unsigned int samples, unsigned char* out, unsigned int capacity,
                       unsigned int& produced) = 0;
    virtual int Encode(const int* pcm, unsigned int samples, unsigned char* out, unsigned int capacity,
                       unsigned int& produced) = 0;
    virtual int Encode(const float* pcm, unsigned int samples, unsigned char* out, unsigned int capacity,
                       unsigned int& produced) = 0;
    virtual int Encode(const double* pcm, unsigned int samples, unsigned char* out, unsigned int capacity,
                       unsigned int& produced) = 0;
    virtual int Encode2(const short* left, const short* right, unsigned int samples, unsigned char* out,
                        unsigned int capacity, unsigned int& produced) = 0;
    virtual int Encode2(const int* left, const int* right, unsigned int samples, unsigned char* out,
                        unsigned int capacity, unsigned int& produced) = 0;
    virtual int Encode2(const float* left, const float* right, unsigned int samples, unsigned char* out,
                        unsigned int capacity, unsigned int& produced) = 0;
    virtual int Encode2(const double* left, const double* right, unsigned int samples, unsigned char* out,
                        unsigned int capacity, unsigned int& produced) = 0;
    virtual int Flush(unsigned char* out, unsigned int capacity, unsigned int& produced) = 0;

    // The finished VBR tag frame (Layer III with flag 0x0800, after Flush), to be written over
    // the stream's first frame; 3 with its size, else 2 with 0 bytes.
    virtual int GetVbrTagFrame(unsigned char* out, unsigned int capacity, unsigned int& produced) = 0;

    virtual const EncoderSettings& GetSettings() const = 0;
};

}  // namespace MPEG
