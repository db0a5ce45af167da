/*
 * Builds an AudioFormat from a stream description. Compressed codecs first get a parameter record,
 * whose defaults are set before the stream's bit rate; the record is then handed to the format
 * together with codec, rate and channels.
 */
#include "audiodevs/common-audio-format-helpers.h"

#include "audio-format-lavx.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "audiodevs/stream-audio-format.h"
#include "codec-parameters.h"

namespace media {

namespace {

void SetupStreamMpeg1Parameters(Mpeg1AudioCodecParameters& pars, uint32_t bitrate) {
    // The defaults clear the layer too; the record keeps its own, so that it still reads back the
    // JSON it writes.
    const Mpeg1AudioLayer layer = pars.Layer;
    // Must come before the assignments below, which put back the saved layer and replace the
    // default bit rate.
    pars.DefaultSetup();
    pars.Layer = layer;
    pars.BitRate = bitrate;
}

template <class LavxRecord>
void SetupStreamLavxParameters(LavxRecord& pars, uint32_t bitrate) {
    pars.DefaultSetup();
    pars.SetBitRate(bitrate);
}

}  // namespace

std::shared_ptr<AudioFormat> GetAudioFormatPtrFromCommonStreamAudioFormat(const StreamAudioFormat& info) {
    auto format = std::make_shared<AudioFormat>();
    std::shared_ptr<CodecParameters> pars;
    // For uncompressed types pars stays null, as it does when no record could be created, and
    // Setup receives that null.
    if (IsCompressedAudioType(info.AudioCodecType)) {
        pars = AudioFormat::CreateCodecParameters(info.AudioCodecType);
        if (pars) {
            CodecParameters& record = *pars;
            // Each conversion gives a pointer that is tested for null, so the first matching
            // record type selects the setup.
            if (Mp2AudioCodecParameters* mp2 = record)
                SetupStreamMpeg1Parameters(*mp2, info.Bitrate);
            else if (Mp3AudioCodecParameters* mp3 = record)
                SetupStreamMpeg1Parameters(*mp3, info.Bitrate);
            else if (AacAudioCodecParameters* aac = record)
                SetupStreamLavxParameters(*aac, info.Bitrate);
            else if (AC3AudioCodecParameters* ac3 = record)
                SetupStreamLavxParameters(*ac3, info.Bitrate);
            // Any other record stays as created.
        }
    }
    format->Setup(info.AudioCodecType, info.SampleRate, info.Channels, pars);
    return format;
}

}  // namespace media
