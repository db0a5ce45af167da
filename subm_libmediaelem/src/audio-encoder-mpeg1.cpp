/*
 * Turns PCM into MPEG frames for the pull loop of the encoder base class. Setup translates the
 * graph's audio format into encoder settings and must succeed before samples are taken. After that
 * the base alternates between adding up to one frame of samples and collecting the output, which
 * gathers in _pending. Encoded bytes may lag behind the input, so an empty _pending is kept for
 * the next call instead of being handed out.
 */
#include "audio-encoder-mpeg1.h"

#include <algorithm>

#include "_libmediaelem-init.h"
#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "mpeg/encoder.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_encoder_mpeg1_library_holder;

const AudioCodecType kMpeg1EncoderInputTypes[] = {AudioCodecType::PCM64Float, AudioCodecType::PCM16Fixed,
                                                  AudioCodecType::Undefined};
}  // namespace

AudioEncoderMpeg1::AudioEncoderMpeg1() = default;

AudioEncoderMpeg1::~AudioEncoderMpeg1() = default;

// The pointer refers to the encoder's own settings, so do not keep it across a setup, state reset
// or cleanup, which replace or destroy the encoder.
const MPEG::EncoderSettings* AudioEncoderMpeg1::GetEncoderSettings() const {
    return _encoder ? &_encoder->GetSettings() : nullptr;
}

void AudioEncoderMpeg1::_CleanupEncoder() {
    _encoder.reset();
    _frameSize = 0;
}

bool AudioEncoderMpeg1::_SetupEncoder(const AudioFormat& format) {
    // Cleaning up first means that each failure below leaves the node without an encoder and with
    // a frame size of 0.
    _CleanupEncoder();
    MPEG::EncoderSettings settings;
    settings.SetDefaults(2);
    settings.sampleRate = settings.outputSampleRate = format.GetSampleFrequency();
    if (!settings.CheckSampleFrequency()) {
        return false;
    }
    settings.channels = format.GetNumberOfChannels();
    const Mpeg1AudioCodecParameters* pars = nullptr;
    const auto codecPars = format.GetCodecSpecificParameters();
    Mpeg1AudioLayer layer = Mpeg1AudioLayer::Undefined;
    // The codec type selects the layer and also the parameter class to convert to, so the two must
    // stay paired in each case.
    switch (format.GetCodecType()) {
    case AudioCodecType::MP2:
        settings.layer = 2;
        layer = Mpeg1AudioLayer::MP2;
        if (codecPars) {
            pars = static_cast<Mp2AudioCodecParameters*>(*codecPars);
        }
        break;
    case AudioCodecType::MP3:
        settings.layer = 3;
        layer = Mpeg1AudioLayer::MP3;
        if (codecPars) {
            pars = static_cast<Mp3AudioCodecParameters*>(*codecPars);
        }
        break;
    default:
        return false;
    }
    const uint32_t requested = pars ? pars->BitRate : 192;
    const uint32_t headerFlags = Mpeg1AudioFmtFlag::Copyright | Mpeg1AudioFmtFlag::Original |
                                 Mpeg1AudioFmtFlag::CrcProtected | Mpeg1AudioFmtFlag::Private;
    // The format's flags are masked to the four header bits, so its other flags do not reach the
    // encoder; constant bit rate is added in all cases.
    settings.flags = (pars ? (pars->Flags & headerFlags) : 0u) | MPEG::EncoderFlag::ConstantBitRate;
    const Mpeg1AudioMode mode = pars ? pars->Mode : Mpeg1AudioMode::JointStereo;
    settings.bitRate = settings.CheckSelectBitRate(requested);
    settings.topBitRate = 0;
    // One channel forces mode 3 whatever the parameters ask for. With more channels, a mode that
    // is neither dual channel nor plain stereo becomes joint stereo, 1.
    if (format.GetNumberOfChannels() == 1) {
        settings.mode = 3;
    } else if (mode == Mpeg1AudioMode::DualChannel) {
        settings.mode = 2;
    } else if (mode == Mpeg1AudioMode::Stereo) {
        settings.mode = 0;
    } else {
        settings.mode = 1;
    }
    if (!settings.CheckSelectEncodingParameters()) {
        return false;
    }
    _encoder.reset(MPEG::Encoder::Create(settings));
    if (!_encoder) {
        return false;
    }
    // Depends on the rate as well as the layer: Layer III has 1152 samples per frame at 44100 Hz
    // but 576 at 22050 Hz.
    _frameSize = GetMpeg1AudioFrameSize(layer, settings.sampleRate);
    return true;
}

// Drops the encoder's internal state by building a new one from a copy of the same settings.
// _frameSize stays valid because layer and rate do not change.
void AudioEncoderMpeg1::_ResetEncoderState() {
    if (_encoder) {
        const MPEG::EncoderSettings settings = _encoder->GetSettings();
        std::unique_ptr<MPEG::Encoder> fresh(MPEG::Encoder::Create(settings));
        _encoder = std::move(fresh);
    }
}

const AudioCodecType* AudioEncoderMpeg1::_GetSupportedSampleFormatList() const {
    return kMpeg1EncoderInputTypes;
}

// Returns the frames the caller should count as consumed, not those encoded: on failure that is
// the whole rest, so the caller's loop moves on to the next buffer instead of retrying.
SampleCounter AudioEncoderMpeg1::_AddSamplesToEncoder(const AudioBuffer& pcm, SampleCounter offset) {
    const int64_t total = pcm.GetNumPcmSamples().value;
    const int64_t rest = total - offset.value;
    if (!_encoder || _frameSize == 0 || offset.value >= total) {
        return rest;
    }
    // With a frame size of 1152, an input of 4608 frames takes four calls, and one of 1000 frames
    // is passed on as it is.
    const int64_t k = std::min(rest, _frameSize);
    uint64_t used = 0;
    if (!_pending) {
        _pending = _CreateOutputAudioBuffer(_encoder->GetOutputBufferSize(static_cast<unsigned int>(_frameSize)));
        if (!_pending) {
            return rest;
        }
        _pending->SetDataBufferSize(0, false);
    } else {
        used = _pending->GetDataSize();
    }
    const auto memory = _pending->GetBufferPtr();
    // The data size is raised to the full memory so that the encoder can use all the room after
    // the bytes already collected. It has to be lowered again once the written length is known, or
    // unwritten bytes would count as output.
    if (!memory || !_pending->SetDataBufferSize(memory->GetMemorySize(), false)) {
        _pending = AudioBufferPtr();
        return rest;
    }
    const uint64_t free = _pending->GetDataSize() - used;
    unsigned char* out = _pending->GetMemoryPtr() + used;
    const uint8_t* samples = pcm.GetSampleMemoryPtrByOffset(offset);
    unsigned int written = 0;
    int status = 0;
    switch (pcm.GetAudioCodecType()) {
    case AudioCodecType::PCM16Fixed:
        status = _encoder->Encode(reinterpret_cast<const short*>(samples), static_cast<unsigned int>(k), out,
                                  static_cast<unsigned int>(free), written);
        break;
    case AudioCodecType::PCM64Float:
        status = _encoder->Encode(reinterpret_cast<const double*>(samples), static_cast<unsigned int>(k), out,
                                  static_cast<unsigned int>(free), written);
        break;
    default:
        _pending->SetDataBufferSize(used, false);
        return total;
    }
    if (status == 3) {
        // With nothing collected before and 417 bytes written, the size becomes 417; with 0
        // written it stays 0, and the buffer waits for the next call.
        _pending->SetDataBufferSize(used + written, false);
        return k;
    }
    // A status other than 3 discards the collected output along with the rest of this input.
    _pending = AudioBufferPtr();
    return rest;
}

AudioBufferPtr AudioEncoderMpeg1::_GetDataFromEncoder() {
    // A data size of 0 means the encoder has not produced bytes yet. Returning null ends the
    // caller's drain loop while the buffer stays in place.
    if (_pending && _pending->GetDataSize() == 0) {
        return AudioBufferPtr();
    }
    AudioBufferPtr out = std::move(_pending);
    _pending = AudioBufferPtr();
    if (out) {
        // Output buffers get their position when they are created, so advancing here gives the
        // next one its start: 0, then 1152, then 2304 for a frame size of 1152.
        _SetOutputPosition(_GetOutputPosition() + _frameSize);
    }
    return out;
}

}  // namespace media
