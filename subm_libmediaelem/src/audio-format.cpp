/*
 * Implements the value behaviour of an audio format: copying, comparing, JSON, the text
 * description and two PCM size calculations. The codec type steers most of it, since it decides
 * which class of codec-parameter record belongs to the format and whether sizes in bytes can be
 * computed at all. Construction and Setup share the record they are given, while copying clones
 * it, so a copied format can be changed without touching its source.
 */
#include "audio-format.h"

#include "audio-format-compressed-pcm.h"
#include "audio-format-lavx.h"
#include "audio-format-mpeg1.h"
#include "codec-parameters.h"
#include "json/json_value.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_format_library_holder;

// The default of 0 for a frequency or channel count makes IsValidAudioFormat answer false.
uint32_t ReadUnsignedMember(const JSON::Value& value, const wchar_t* key) {
    return value.TryGet<unsigned int>(key, 0u);
}

}  // namespace

// Only the media type is set. The format stays invalid until a codec type, frequency and channel
// count are given.
AudioFormat::AudioFormat() : MediaFormat(MediaType::Audio) {}

AudioFormat::AudioFormat(AudioCodecType codecType, uint32_t sampleFrequency, uint32_t channels,
                         std::shared_ptr<CodecParameters> codecPars)
    : MediaFormat(MediaType::Audio),
      _codecType(codecType),
      _sampleFrequency(sampleFrequency),
      _channels(channels),
      _codecPars(std::move(codecPars)) {}

AudioFormat::AudioFormat(const AudioFormat& other)
    : MediaFormat(other),
      _codecType(other._codecType),
      _sampleFrequency(other._sampleFrequency),
      _channels(other._channels),
      _codecPars(other._codecPars ? other._codecPars->Clone() : nullptr) {}

AudioFormat& AudioFormat::operator=(const AudioFormat& other) {
    if (this == &other)
        return *this;
    // Clone first: a failing clone leaves this format as it was.
    std::shared_ptr<CodecParameters> pars = other._codecPars ? other._codecPars->Clone() : nullptr;
    MediaFormat::operator=(other);
    _codecType = other._codecType;
    _sampleFrequency = other._sampleFrequency;
    _channels = other._channels;
    // Nothing is left to clone at this point, so the record changes together with the other
    // values.
    _codecPars = std::move(pars);
    return *this;
}

AudioFormat::~AudioFormat() = default;

// Goes through the copy constructor, so the record is cloned as well. The result is not constant,
// which makes this the way to derive a changed format from a shared one.
std::shared_ptr<AudioFormat> AudioFormat::Clone() const {
    return std::make_shared<AudioFormat>(*this);
}

void AudioFormat::Setup(AudioCodecType codecType, uint32_t sampleFrequency, uint32_t channels,
                        std::shared_ptr<CodecParameters> codecPars) {
    _codecType = codecType;
    _sampleFrequency = sampleFrequency;
    _channels = channels;
    // Replaces the old record even when the argument was omitted: the default null drops it.
    _codecPars = std::move(codecPars);
}

void AudioFormat::SetCodecSpecificPars(std::shared_ptr<CodecParameters> codecPars) {
    _codecPars = std::move(codecPars);
}

bool AudioFormat::operator==(const AudioFormat& other) const {
    if (!MediaFormat::operator==(other) || _codecType != other._codecType ||
        _sampleFrequency != other._sampleFrequency || _channels != other._channels)
        return false;
    // Two formats without a record are equal here; one with and one without are not. Past this
    // test both pointers can be dereferenced.
    if (!_codecPars || !other._codecPars)
        return !_codecPars && !other._codecPars;
    return _codecPars->IsEqualTo(*other._codecPars);
}

// SetFromJson relies on this to pick the class that can read "CodecPars". A codec type with a
// record class of its own needs a case here, or its stored parameters are ignored on reading.
std::shared_ptr<CodecParameters> AudioFormat::CreateCodecParameters(AudioCodecType codecType) {
    switch (codecType) {
    case AudioCodecType::MP2:
        return std::make_shared<Mp2AudioCodecParameters>();
    case AudioCodecType::MP3:
        return std::make_shared<Mp3AudioCodecParameters>();
    case AudioCodecType::AAC:
        return std::make_shared<AacAudioCodecParameters>();
    case AudioCodecType::AC3:
        return std::make_shared<AC3AudioCodecParameters>();
    case AudioCodecType::CompressedPCM:
        return std::make_shared<CompressedPcmAudioCodecParameters>();
    default:
        return nullptr;
    }
}

void AudioFormat::GetToJson(JSON::Value& value) const {
    value[L"CodecType"] = AudioCodecTypeToName(_codecType);
    value[L"SampleFreq"] = _sampleFrequency;
    value[L"NumChans"] = _channels;
    if (_codecPars)
        _codecPars->GetToJson(value[L"CodecPars"]);
}

bool AudioFormat::SetFromJson(const JSON::Value& value) {
    // Read first, because the type selects the record class further down.
    _codecType = AudioCodecNameToType(value.TryGet<std::wstring>(L"CodecType", L"Undefined"));
    _sampleFrequency = ReadUnsignedMember(value, L"SampleFreq");
    _channels = ReadUnsignedMember(value, L"NumChans");
    // Dropped before the lookup, so no return path leaves a record of the former codec type
    // behind.
    _codecPars.reset();
    const JSON::Value* pars = value.Find(L"CodecPars");  // throws for a non-object
    if (!pars)
        return true;
    std::shared_ptr<CodecParameters> record = CreateCodecParameters(_codecType);
    // Parameters stored for a type without a record class are skipped and do not count as an
    // error.
    if (!record)
        return true;
    // Attached before it is read: if the reader returns false or throws, the format keeps the
    // record with whatever was read until then.
    _codecPars = record;
    return record->SetFromJson(*pars);
}

std::wstring AudioFormat::GetCodecDecriptionString() const {
    // Only the codec type is tested, so a format with frequency or channel count 0 still gets a
    // description.
    if (!IsValidAudioType(_codecType))
        return {};
    std::wstring text;
    if (IsPcmAudioType(_codecType)) {
        const PcmFormatInfo& info = GetPcmFormatInfo(_codecType);
        text = L"PCM " + std::to_wstring(info.bitsPerSample) + L"bit ";
        text += info.isFloat ? L"float " : L"fixed ";
        text += info.isMsbFirst ? L"MSB-first " : L"LSB-first ";
        text += info.isPlanar ? L"planar" : L"interleaved";
    } else {
        text = AudioCodecTypeToName(_codecType) + L" ";
    }
    text += L" " + std::to_wstring(_sampleFrequency) + L"Hz ";
    if (_channels == 1)
        text += L"mono";
    else if (_channels == 2)
        text += L"stereo";
    else
        text += std::to_wstring(_channels) + L" chans";
    if (_codecPars) {
        const std::wstring pars = _codecPars->GetCodecParamsDecriptionString();
        if (!pars.empty())
            text += L": " + pars;
    }
    return text;
}

uint64_t ByteSizeFromMilliseconds(const AudioFormat& format, uint64_t milliseconds) {
    if (!IsPcmAudioType(format.GetCodecType()))
        return 0;
    // The first factor is widened so the product is computed in 64 bits, and the division comes
    // last to keep fractions until the end: 44100 Hz stereo 16-bit for 10 ms gives 1764000 / 1000
    // = 1764. The result need not be whole frames: 11025 Hz mono 16-bit for 30 ms gives 661 bytes.
    return uint64_t(format.GetSampleFrequency()) * format.GetNumberOfChannels() * milliseconds *
        GetPcmFormatInfo(format.GetCodecType()).bytesPerSample / 1000;
}

uint64_t CheckDataSizeForPcmFormat(const AudioFormat& format, uint64_t bytes) {
    const uint64_t frameSize = format.GetPcmFrameSize();
    // The test also prevents a division by zero. With stereo 16-bit the frame size is 4, so 4098
    // bytes leave 2.
    return frameSize == 0 ? bytes : bytes % frameSize;
}

}  // namespace media
