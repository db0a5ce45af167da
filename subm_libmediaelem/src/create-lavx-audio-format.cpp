/*
 * Translates FFmpeg's description of an audio stream into an AudioFormat. CreateLavxAudioFormat
 * first maps the codec id to a codec type and gives up with null if that yields Undefined; it then
 * takes over sample rate and channel count, and for compressed types attaches the record class
 * that matches the codec. Sample formats are a separate matter, mapped both ways by one table:
 * they describe samples in memory, while codec ids describe what the stream stores.
 */
#include "create-lavx-audio-format.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

#include "_libmediaelem-init.h"
#include "audio-format-lavx.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"

namespace media::lavx {

namespace {

const impl::LibraryInitTerm create_lavx_audio_format_library_holder;

// FFmpeg numbers its audio codec ids from 0x10000 to below 0x17000.
constexpr int kLavxFirstAudioCodecId = 0x10000;
constexpr int kLavxLastAudioCodecId = 0x16FFF;

struct LavxSampleFmtPair {
    AVSampleFormat lavx;
    AudioCodecType media;
};

// No value appears twice on either side, so the two lookups are exact inverses: AV_SAMPLE_FMT_FLTP
// gives PCM32FloatP and back again. A second row for the same type would make the reverse lookup
// depend on row order.
constexpr LavxSampleFmtPair kLavxSampleFmts[] = {
    {AV_SAMPLE_FMT_U8, AudioCodecType::PCM8FixedU},   {AV_SAMPLE_FMT_U8P, AudioCodecType::PCM8FixedUP},
    {AV_SAMPLE_FMT_S16, AudioCodecType::PCM16Fixed},  {AV_SAMPLE_FMT_S16P, AudioCodecType::PCM16FixedP},
    {AV_SAMPLE_FMT_S32, AudioCodecType::PCM32Fixed},  {AV_SAMPLE_FMT_S32P, AudioCodecType::PCM32FixedP},
    {AV_SAMPLE_FMT_FLT, AudioCodecType::PCM32Float},  {AV_SAMPLE_FMT_FLTP, AudioCodecType::PCM32FloatP},
    {AV_SAMPLE_FMT_DBL, AudioCodecType::PCM64Float},  {AV_SAMPLE_FMT_DBLP, AudioCodecType::PCM64FloatP},
};

// A template because the MP2 and MP3 records need the same fields filled but are returned as their
// own classes.
template <class Record>
std::unique_ptr<Record> LavxMpeg1Record(const AVCodecParameters& pars) {
    auto record = std::make_unique<Record>();
    // FFmpeg gives bits per second, so 128000 becomes 128. The division drops the remainder, and a
    // rate below 1000, including 0 for an unknown one, becomes 0.
    record->BitRate = static_cast<uint32_t>(pars.bit_rate / 1000);
    record->PaddingBytes = 0;
    record->Flags = Mpeg1AudioFmtFlag::Original;
    // The stream description does not say; the frame headers will.
    record->Version = Mpeg1AudioVersion::Undefined;
    record->Layer = Mpeg1AudioLayer::Undefined;
    record->Mode = Mpeg1AudioMode::Stereo;
    record->Emphasis = Mpeg1AudioEmphasis::None;
    return record;
}

}  // namespace

AudioCodecType MatchLavxAudioCodecType(AVCodecID codecId) {
    switch (codecId) {
    case AV_CODEC_ID_NONE: return AudioCodecType::Undefined;
    case AV_CODEC_ID_PCM_U8: return AudioCodecType::PCM8FixedU;
    // Big-endian ids go to the types marked M, planar ones to those marked P, and the big-endian
    // planar one to PM.
    case AV_CODEC_ID_PCM_S16LE: return AudioCodecType::PCM16Fixed;
    case AV_CODEC_ID_PCM_S16BE: return AudioCodecType::PCM16FixedM;
    case AV_CODEC_ID_PCM_S16LE_PLANAR: return AudioCodecType::PCM16FixedP;
    case AV_CODEC_ID_PCM_S16BE_PLANAR: return AudioCodecType::PCM16FixedPM;
    case AV_CODEC_ID_PCM_S24LE: return AudioCodecType::PCM24Fixed;
    case AV_CODEC_ID_PCM_S24BE: return AudioCodecType::PCM24FixedM;
    case AV_CODEC_ID_PCM_S24LE_PLANAR: return AudioCodecType::PCM24FixedP;
    case AV_CODEC_ID_PCM_S32LE: return AudioCodecType::PCM32Fixed;
    case AV_CODEC_ID_PCM_S32BE: return AudioCodecType::PCM32FixedM;
    case AV_CODEC_ID_PCM_S32LE_PLANAR: return AudioCodecType::PCM32FixedP;
    case AV_CODEC_ID_PCM_F32LE: return AudioCodecType::PCM32Float;
    case AV_CODEC_ID_PCM_F32BE: return AudioCodecType::PCM32FloatM;
    case AV_CODEC_ID_PCM_F64LE: return AudioCodecType::PCM64Float;
    case AV_CODEC_ID_PCM_F64BE: return AudioCodecType::PCM64FloatM;
    case AV_CODEC_ID_MP2: return AudioCodecType::MP2;
    case AV_CODEC_ID_MP3: return AudioCodecType::MP3;
    case AV_CODEC_ID_AAC: return AudioCodecType::AAC;
    case AV_CODEC_ID_AC3: return AudioCodecType::AC3;
    default: break;
    }
    // Catches the ids without a case of their own. FLAC lies in the audio range and becomes
    // AC_OTHER; H.264 lies below 0x10000 and becomes Undefined, which makes CreateLavxAudioFormat
    // return null.
    const int id = static_cast<int>(codecId);
    return id >= kLavxFirstAudioCodecId && id <= kLavxLastAudioCodecId ? AudioCodecType::AC_OTHER
                                                                       : AudioCodecType::Undefined;
}

AudioCodecType MatchLavxAudioSampleFmt(AVSampleFormat sampleFmt) {
    for (const auto& pair : kLavxSampleFmts)
        if (pair.lavx == sampleFmt)
            return pair.media;
    return AudioCodecType::Undefined;
}

AVSampleFormat GetLavxAudioSampleFmt(AudioCodecType codecType) {
    for (const auto& pair : kLavxSampleFmts)
        if (pair.media == codecType)
            return pair.lavx;
    return AV_SAMPLE_FMT_NONE;
}

std::unique_ptr<LavxAudioCodecParameters> _CreateAudioCodecParsLavxCmn(const AVCodecParameters& pars) {
    return MakeLavxCodecRecord<LavxAudioCodecParameters>(pars);
}

std::unique_ptr<Mp2AudioCodecParameters> _CreateAudioCodecParsMpeg1L2(const AVCodecParameters& pars) {
    return LavxMpeg1Record<Mp2AudioCodecParameters>(pars);
}

std::unique_ptr<Mp3AudioCodecParameters> _CreateAudioCodecParsMpeg1L3(const AVCodecParameters& pars) {
    return LavxMpeg1Record<Mp3AudioCodecParameters>(pars);
}

std::unique_ptr<AacAudioCodecParameters> _CreateAudioCodecParsMPEG2AAC(const AVCodecParameters& pars) {
    return MakeLavxCodecRecord<AacAudioCodecParameters>(pars);
}

std::unique_ptr<AC3AudioCodecParameters> _CreateAudioCodecParsDolbyAC3(const AVCodecParameters& pars) {
    return MakeLavxCodecRecord<AC3AudioCodecParameters>(pars);
}

std::shared_ptr<AudioFormat> CreateLavxAudioFormat(const AVStream& stream) {
    const AVCodecParameters* pars = stream.codecpar;
    if (!pars)
        return nullptr;
    const AudioCodecType type = MatchLavxAudioCodecType(pars->codec_id);
    if (type == AudioCodecType::Undefined)
        return nullptr;

    auto format = std::make_shared<AudioFormat>();
    // A negative count from a damaged file is no count at all.
    format->SetSampleFrequency(static_cast<uint32_t>(std::max(pars->sample_rate, 0)));
    // The clamp has to come before the cast: -1 cast directly would become 4294967295 channels.
    format->SetNumberOfChannels(static_cast<uint32_t>(std::max(pars->ch_layout.nb_channels, 0)));
    format->SetCodecType(type);
    // Uncompressed audio is described by type, rate and channel count alone, so it leaves without
    // a record.
    if (!IsCompressedAudioType(type))
        return format;

    // The record class has to follow the type, since a holder of the base pointer reaches the
    // record through the query cast of the class it expects and gets null for another one. A
    // compressed type without a case here gets the general LavxAudioCodecParameters.
    switch (type) {
    case AudioCodecType::MP2: format->SetCodecSpecificPars(_CreateAudioCodecParsMpeg1L2(*pars)); break;
    case AudioCodecType::MP3: format->SetCodecSpecificPars(_CreateAudioCodecParsMpeg1L3(*pars)); break;
    case AudioCodecType::AAC: format->SetCodecSpecificPars(_CreateAudioCodecParsMPEG2AAC(*pars)); break;
    case AudioCodecType::AC3: format->SetCodecSpecificPars(_CreateAudioCodecParsDolbyAC3(*pars)); break;
    default: format->SetCodecSpecificPars(_CreateAudioCodecParsLavxCmn(*pars)); break;
    }
    return format;
}

}  // namespace media::lavx
