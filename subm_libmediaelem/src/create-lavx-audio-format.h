#pragma once

// From FFmpeg's audio stream descriptions to the media library's audio formats and back: codec
// ids and sample formats to and from audio codec types, and an AVStream to an AudioFormat with
// the codec-parameter record of its codec. Used by the code that reads files through FFmpeg,
// which has FFmpeg's headers anyway; the two enumerations come from FFmpeg's small headers.

#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/samplefmt.h>
}

#include "audio-codec-type.h"

struct AVCodecParameters;
struct AVStream;

namespace media {

class AudioFormat;
class LavxAudioCodecParameters;
class Mp2AudioCodecParameters;
class Mp3AudioCodecParameters;
class AacAudioCodecParameters;
class AC3AudioCodecParameters;

namespace lavx {

// Codec ids without a type of their own in FFmpeg's audio range give AC_OTHER; ids outside it
// Undefined.
AudioCodecType MatchLavxAudioCodecType(AVCodecID codecId);
// The ten plain sample formats; any other (the 64-bit integer ones, NONE) Undefined.
AudioCodecType MatchLavxAudioSampleFmt(AVSampleFormat sampleFmt);
// The reverse for the LSB-first 8-, 16-, 32-bit integer and 32-, 64-bit float types;
// AV_SAMPLE_FMT_NONE for every other (MSB-first and 24-bit ones included).
AVSampleFormat GetLavxAudioSampleFmt(AudioCodecType codecType);

// The stream's format, with a record for compressed codecs; null without codecpar or for a
// codec id that is not audio.
std::shared_ptr<AudioFormat> CreateLavxAudioFormat(const AVStream& stream);

// Records made from a stream description: the FFmpeg-based ones hold a copy of it, the MPEG-1
// ones its bit rate in kbit/s with Layer and Version left Undefined.
std::unique_ptr<LavxAudioCodecParameters> _CreateAudioCodecParsLavxCmn(const AVCodecParameters& pars);
std::unique_ptr<Mp2AudioCodecParameters> _CreateAudioCodecParsMpeg1L2(const AVCodecParameters& pars);
std::unique_ptr<Mp3AudioCodecParameters> _CreateAudioCodecParsMpeg1L3(const AVCodecParameters& pars);
std::unique_ptr<AacAudioCodecParameters> _CreateAudioCodecParsMPEG2AAC(const AVCodecParameters& pars);
std::unique_ptr<AC3AudioCodecParameters> _CreateAudioCodecParsDolbyAC3(const AVCodecParameters& pars);

}  // namespace lavx
}  // namespace media
