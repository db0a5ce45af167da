#pragma once

// The description of an audio stream: codec type, sample frequency, channel count and, for
// compressed codecs, a codec-parameter record. Formats travel between buffers and threads as
// shared pointers to constant formats and are only read once shared.

#include <cstdint>
#include <memory>
#include <string>

#include "audio-codec-type.h"
#include "media-format.h"

namespace media {

class CodecParameters;

class AudioFormat : public MediaFormat {
public:
    AudioFormat();
    // Shares the record (the caller may keep and change it).
    AudioFormat(AudioCodecType codecType, uint32_t sampleFrequency, uint32_t channels,
                std::shared_ptr<CodecParameters> codecPars = nullptr);
    // A copy gets its own clone of the record.
    AudioFormat(const AudioFormat& other);
    AudioFormat& operator=(const AudioFormat& other);
    ~AudioFormat() override;

    std::shared_ptr<AudioFormat> Clone() const;

    // Shares the record; the media type is unchanged.
    void Setup(AudioCodecType codecType, uint32_t sampleFrequency, uint32_t channels,
               std::shared_ptr<CodecParameters> codecPars = nullptr);
    void SetCodecType(AudioCodecType codecType) { _codecType = codecType; }
    void SetSampleFrequency(uint32_t sampleFrequency) { _sampleFrequency = sampleFrequency; }
    void SetNumberOfChannels(uint32_t channels) { _channels = channels; }
    void SetCodecSpecificPars(std::shared_ptr<CodecParameters> codecPars);

    AudioCodecType GetCodecType() const { return _codecType; }
    uint32_t GetSampleFrequency() const { return _sampleFrequency; }
    uint32_t GetNumberOfChannels() const { return _channels; }
    std::shared_ptr<CodecParameters> GetCodecSpecificParameters() const { return _codecPars; }

    // Records of most classes compare equal whenever they are of one class.
    bool operator==(const AudioFormat& other) const;
    bool operator!=(const AudioFormat& other) const { return !(*this == other); }

    // All false unless the media type is Audio. Inline, like the frame sizes: every node asks
    // them of every buffer it passes.
    bool IsValidAudioFormat() const {
        return _mediaType == MediaType::Audio && IsValidAudioType(_codecType) && _sampleFrequency != 0 &&
            _channels != 0;
    }
    bool IsPcmAudioFormat() const { return _mediaType == MediaType::Audio && IsPcmAudioType(_codecType); }
    bool IsPcmFixedAudioFormat() const { return _mediaType == MediaType::Audio && IsPcmFixedAudioType(_codecType); }
    bool IsPcmFloatAudioFormat() const { return _mediaType == MediaType::Audio && IsPcmFloatAudioType(_codecType); }
    bool IsPcmInterleavedAudioFormat() const {
        return _mediaType == MediaType::Audio && IsPcmInterleavedAudioType(_codecType);
    }
    bool IsPcmPlanarAudioFormat() const { return _mediaType == MediaType::Audio && IsPcmPlanarAudioType(_codecType); }
    bool IsCompressedAudioFormat() const {
        return _mediaType == MediaType::Audio && IsCompressedAudioType(_codecType);
    }

    // Bytes of one sample of every channel; 0 for non-PCM types.
    uint32_t GetPcmFrameSize() const { return GetPcmFormatInfo(_codecType).bytesPerSample * _channels; }
    // The frame size for interleaved PCM; 0 for planar and non-PCM types.
    uint32_t GetPcmFrameAlignment() const { return IsPcmInterleavedAudioType(_codecType) ? GetPcmFrameSize() : 0; }

    // A new record in its default state for the codec type, or null when the type has none.
    static std::shared_ptr<CodecParameters> CreateCodecParameters(AudioCodecType codecType);

    // "CodecType", "SampleFreq", "NumChans" and, with a record, "CodecPars".
    void GetToJson(JSON::Value& value) const override;
    // Missing or ill-typed members read as defaults; false only when the record's reader says so.
    // Throws JSON::Exception when the value is not an object or the record's reader throws.
    bool SetFromJson(const JSON::Value& value) override;
    operator AudioFormat*() override { return this; }

    // One line, such as "PCM 16bit fixed LSB-first interleaved 48000Hz stereo".
    std::wstring GetCodecDecriptionString() const;

private:
    AudioCodecType _codecType = AudioCodecType::Undefined;
    uint32_t _sampleFrequency = 0;
    uint32_t _channels = 0;
    std::shared_ptr<CodecParameters> _codecPars;
};

// Bytes of the given milliseconds of PCM (remainder dropped); 0 for non-PCM types.
uint64_t ByteSizeFromMilliseconds(const AudioFormat& format, uint64_t milliseconds);
// The remainder of the byte count over the frame size: 0 for a whole number of frames. For
// valid PCM formats only; any other format gives the byte count itself.
uint64_t CheckDataSizeForPcmFormat(const AudioFormat& format, uint64_t bytes);

}  // namespace media
