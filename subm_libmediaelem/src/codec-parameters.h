#pragma once

// Base of the codec-parameter records that audio and video formats carry. A holder of a base
// pointer reaches the concrete record through the query cast of the class it expects, which is
// null for a record of any other class.

#include <memory>
#include <string>

namespace JSON {
class Value;
}

namespace media {

class AudioFormat;
class Mp2AudioCodecParameters;
class Mp3AudioCodecParameters;
class LavxAudioCodecParameters;
class AacAudioCodecParameters;
class AC3AudioCodecParameters;
class CompressedPcmAudioCodecParameters;
class LavxVideoCodecParameters;
class Mpeg2VideoCodecParameters;
class Mpeg4VideoCodecParameters;
class H264VideoCodecParameters;
class H265VideoCodecParameters;

class CodecParameters {
public:
    virtual ~CodecParameters() = default;

    // Default: both records are of the same class; the contents are not compared.
    virtual bool IsEqualTo(const CodecParameters& other) const;
    // Whether the record fits the format. Default: true.
    virtual bool IsValid(const AudioFormat& format) const;
    virtual std::shared_ptr<CodecParameters> Clone() const = 0;
    // Default: writes nothing.
    virtual void GetToJson(JSON::Value& value) const;
    // Default: reads nothing, true.
    virtual bool SetFromJson(const JSON::Value& value);
    // Default: the empty text.
    virtual std::wstring GetCodecParamsDecriptionString() const;

    virtual operator Mp2AudioCodecParameters*() { return nullptr; }
    virtual operator Mp3AudioCodecParameters*() { return nullptr; }
    virtual operator LavxAudioCodecParameters*() { return nullptr; }
    virtual operator AacAudioCodecParameters*() { return nullptr; }
    virtual operator AC3AudioCodecParameters*() { return nullptr; }
    virtual operator CompressedPcmAudioCodecParameters*() { return nullptr; }
    virtual operator LavxVideoCodecParameters*() { return nullptr; }
    virtual operator Mpeg2VideoCodecParameters*() { return nullptr; }
    virtual operator Mpeg4VideoCodecParameters*() { return nullptr; }
    virtual operator H264VideoCodecParameters*() { return nullptr; }
    virtual operator H265VideoCodecParameters*() { return nullptr; }

protected:
    CodecParameters() = default;
    CodecParameters(const CodecParameters&) = default;
    CodecParameters& operator=(const CodecParameters&) = default;
};

}  // namespace media
