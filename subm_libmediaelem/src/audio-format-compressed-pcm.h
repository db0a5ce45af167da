#pragma once

// Parameters of the system's own packetised PCM (codec type CompressedPCM): the PCM layout of the
// samples inside the packets, the frame length, the largest encoded packet and the noise gate.
// The packet headers are in compressed-pcm-packet-headers.h.

#include <cstdint>
#include <string>

#include "audio-codec-type.h"
#include "codec-parameters.h"

namespace media {

struct NoiseGateParams {
    float ThresholdDb = -60.0f;
    float DelayMs = 2000.0f;

    bool operator==(const NoiseGateParams& other) const {
        return ThresholdDb == other.ThresholdDb && DelayMs == other.DelayMs;
    }
    // "ThresholdDb" and "DelayMs" as reals.
    void ToJson(JSON::Value& value) const;
    // A member that is missing or not a number keeps its field. Always true.
    bool FromJson(const JSON::Value& value);
};

class CompressedPcmAudioCodecParametersData {
public:
    CompressedPcmAudioCodecParametersData() = default;
    CompressedPcmAudioCodecParametersData(const CompressedPcmAudioCodecParametersData&) = default;
    CompressedPcmAudioCodecParametersData& operator=(const CompressedPcmAudioCodecParametersData&) = default;
    virtual ~CompressedPcmAudioCodecParametersData() = default;

    AudioCodecType PcmCodecType = AudioCodecType::PCM16Fixed;
    uint32_t FrameLengthMs = 1;
    uint32_t MaxEncodedLength = 1432;
    media::NoiseGateParams NoiseGateParams;

    bool operator==(const CompressedPcmAudioCodecParametersData& other) const;
    void GetToJson(JSON::Value& value) const;
    // A missing "MaxEncodedLength" reads as 1472. Throws JSON::Exception when "NoiseGateParams"
    // is missing (or the value is not an object), after the other members have been stored.
    bool SetFromJson(const JSON::Value& value);
    // "Codec=PCM16Fixed, Frame=1ms, Buffer=1432"
    std::wstring GetDecriptionString() const;
};

class CompressedPcmAudioCodecParameters : public CodecParameters, public CompressedPcmAudioCodecParametersData {
public:
    // Same class and all five values equal.
    bool IsEqualTo(const CodecParameters& other) const override;
    // A valid CompressedPCM format at 16000 or 48000 Hz with at most 255 channels, holding a
    // compressed-PCM record whose sample type is one of the four packet types and whose largest
    // packet takes one sample of every channel plus the two-byte header.
    bool IsValid(const AudioFormat& format) const override;
    std::shared_ptr<CodecParameters> Clone() const override;
    void GetToJson(JSON::Value& value) const override { CompressedPcmAudioCodecParametersData::GetToJson(value); }
    bool SetFromJson(const JSON::Value& value) override {
        return CompressedPcmAudioCodecParametersData::SetFromJson(value);
    }
    std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }
    operator CompressedPcmAudioCodecParameters*() override { return this; }
};

}  // namespace media
