#pragma once

// The MPEG audio frame-header values that an MP2 or MP3 format carries: version, layer, channel
// mode, bit rate, emphasis, padding and the header's flag bits, with their names, JSON form and
// one-line description.

#include <cstdint>
#include <string>

#include "codec-parameters.h"

namespace media {

enum class Mpeg1AudioVersion : uint8_t { Undefined = 0, V1 = 1, V2 = 2, V25 = 3 };
enum class Mpeg1AudioLayer : uint8_t { Undefined = 0, MP1 = 1, MP2 = 2, MP3 = 3 };
enum class Mpeg1AudioMode : uint8_t { Stereo = 0, JointStereo = 1, DualChannel = 2, SingleChannel = 3 };
enum class Mpeg1AudioEmphasis : uint8_t { None = 0, Ms50_15 = 1, Reserved2 = 2, CcittJ17 = 3 };

// The named bits of the format flags.
namespace Mpeg1AudioFmtFlag {
inline constexpr uint16_t Copyright = 1;
inline constexpr uint16_t Original = 2;
inline constexpr uint16_t CrcProtected = 4;
inline constexpr uint16_t Private = 8;
}  // namespace Mpeg1AudioFmtFlag

// Names; the empty text for a value without one. Outside the library's lifetime the first four
// give the name of their value 0 and the flag function the empty text.
const std::wstring& Mpeg1AudioVersionToName(Mpeg1AudioVersion value);
const std::wstring& Mpeg1AudioLayerToName(Mpeg1AudioLayer value);
const std::wstring& Mpeg1AudioModeToName(Mpeg1AudioMode value);
const std::wstring& Mpeg1AudioEmphasisToName(Mpeg1AudioEmphasis value);
const std::wstring& Mpeg1AudioFmtFlagToName(uint16_t flag);
// Exact, case-sensitive; 0 for any other text.
Mpeg1AudioVersion Mpeg1AudioVersionNameToValue(const std::wstring& name);
Mpeg1AudioLayer Mpeg1AudioLayerNameToValue(const std::wstring& name);
Mpeg1AudioMode Mpeg1AudioModeNameToValue(const std::wstring& name);
Mpeg1AudioEmphasis Mpeg1AudioEmphasisNameToValue(const std::wstring& name);
uint16_t Mpeg1AudioFmtFlagNameToValue(const std::wstring& name);

// Samples per frame and channel: 384, 1152, 576 for Layer III below 32000 Hz; 0 for no layer.
uint32_t GetMpeg1AudioFrameSize(Mpeg1AudioLayer layer, uint32_t sampleFrequency);

// The values of the record.
class Mpeg1AudioCodecParameters {
public:
    uint32_t BitRate = 0;  // kbit/s
    uint16_t PaddingBytes = 0;
    uint16_t Flags = 0;
    Mpeg1AudioVersion Version = Mpeg1AudioVersion::Undefined;
    Mpeg1AudioLayer Layer = Mpeg1AudioLayer::Undefined;
    Mpeg1AudioMode Mode = Mpeg1AudioMode::Stereo;
    Mpeg1AudioEmphasis Emphasis = Mpeg1AudioEmphasis::None;

    void DefaultSetup() { *this = Mpeg1AudioCodecParameters{}; }
    void GetToJson(JSON::Value& value) const;
    // False for a "Layer" other than the record's own (which reading never changes), a "Flags"
    // that is not an array, or an unknown flag name; the other members read as 0 when missing.
    // Throws JSON::Exception when the value is not an object or a flag is not a string.
    bool SetFromJson(const JSON::Value& value);
    // Such as "MPEG V1 Layer2 256Kbps Stereo no padding no emphasis flags[ Original ]".
    std::wstring GetDecriptionString() const;
};

namespace impl {
// What the MP2 and MP3 records share: the values and the forwarding of the record operations.
class Mpeg1AudioCodecRecord : public CodecParameters, public Mpeg1AudioCodecParameters {
public:
    void GetToJson(JSON::Value& value) const override { Mpeg1AudioCodecParameters::GetToJson(value); }
    bool SetFromJson(const JSON::Value& value) override { return Mpeg1AudioCodecParameters::SetFromJson(value); }
    std::wstring GetCodecParamsDecriptionString() const override { return GetDecriptionString(); }

protected:
    explicit Mpeg1AudioCodecRecord(Mpeg1AudioLayer layer) { Layer = layer; }
};
}  // namespace impl

class Mp2AudioCodecParameters : public impl::Mpeg1AudioCodecRecord {
public:
    Mp2AudioCodecParameters() : Mpeg1AudioCodecRecord(Mpeg1AudioLayer::MP2) {}
    std::shared_ptr<CodecParameters> Clone() const override;
    operator Mp2AudioCodecParameters*() override { return this; }
};

class Mp3AudioCodecParameters : public impl::Mpeg1AudioCodecRecord {
public:
    Mp3AudioCodecParameters() : Mpeg1AudioCodecRecord(Mpeg1AudioLayer::MP3) {}
    std::shared_ptr<CodecParameters> Clone() const override;
    operator Mp3AudioCodecParameters*() override { return this; }
};

}  // namespace media
