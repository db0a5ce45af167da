/*
 * Keeps the settings record of packetised PCM: stores it in JSON, reads it back, compares it,
 * describes it and judges whether an audio format can carry it. The data class does the plain work
 * on the values, and the codec-parameter class adds the checks that need the class of a record or
 * the format around it. Reading takes values as they come; range and type limits are applied
 * later, in IsValid.
 */
#include "audio-format-compressed-pcm.h"

#include "audio-format.h"
#include "json/json_value.h"

namespace media {

namespace {

const impl::LibraryInitTerm compressed_pcm_library_holder;

// The object check comes first because Find throws for a value that is not an object. Whole
// numbers are accepted too, so -60 and -60.0 both set the field.
void ReadNoiseGateMember(const JSON::Value& value, const wchar_t* key, float& field) {
    const JSON::Value* member = value.Type() == JSON::ObjectType_Object ? value.Find(key) : nullptr;
    if (member && (member->Type() == JSON::ObjectType_Integer || member->Type() == JSON::ObjectType_Double))
        field = float(*member);
}

// Signed 32-bit members stored unsigned, as the writers of this record have always done.
uint32_t ReadSigned32AsUnsigned(const JSON::Value& value, const wchar_t* key, uint32_t def) {
    // The cast wraps a negative number: a stored -1 reads as 4294967295.
    int v = 0;
    return value.GetTry(v, key) ? uint32_t(v) : def;
}

bool IsPacketSampleType(AudioCodecType type) {
    return type == AudioCodecType::PCM16Fixed || type == AudioCodecType::PCM24Fixed ||
        type == AudioCodecType::PCM32Fixed || type == AudioCodecType::PCM32Float;
}

}  // namespace

void NoiseGateParams::ToJson(JSON::Value& value) const {
    value[L"ThresholdDb"] = double(ThresholdDb);
    value[L"DelayMs"] = double(DelayMs);
}

bool NoiseGateParams::FromJson(const JSON::Value& value) {
    ReadNoiseGateMember(value, L"ThresholdDb", ThresholdDb);
    ReadNoiseGateMember(value, L"DelayMs", DelayMs);
    // Since this is the result of the record's SetFromJson, that one returns true whenever it does
    // not throw.
    return true;
}

bool CompressedPcmAudioCodecParametersData::operator==(const CompressedPcmAudioCodecParametersData& other) const {
    return PcmCodecType == other.PcmCodecType && FrameLengthMs == other.FrameLengthMs &&
        MaxEncodedLength == other.MaxEncodedLength && NoiseGateParams == other.NoiseGateParams;
}

void CompressedPcmAudioCodecParametersData::GetToJson(JSON::Value& value) const {
    value[L"PcmCodecType"] = AudioCodecTypeToName(PcmCodecType);
    value[L"FrameLengthMs"] = FrameLengthMs;
    value[L"MaxEncodedLength"] = MaxEncodedLength;
    // Written even when the gate holds its defaults, because SetFromJson throws without this
    // member.
    NoiseGateParams.ToJson(value[L"NoiseGateParams"]);
}

bool CompressedPcmAudioCodecParametersData::SetFromJson(const JSON::Value& value) {
    PcmCodecType = AudioCodecNameToType(value.TryGet<std::wstring>(L"PcmCodecType", L"PCM16Fixed"));
    FrameLengthMs = ReadSigned32AsUnsigned(value, L"FrameLengthMs", 1);
    MaxEncodedLength = ReadSigned32AsUnsigned(value, L"MaxEncodedLength", 1472);
    // The const subscript throws for a missing member; the gate settings are mandatory.
    return NoiseGateParams.FromJson(value[L"NoiseGateParams"]);
}

std::wstring CompressedPcmAudioCodecParametersData::GetDecriptionString() const {
    return L"Codec=" + AudioCodecTypeToName(PcmCodecType) + L", Frame=" + std::to_wstring(FrameLengthMs) +
        L"ms, Buffer=" + std::to_wstring(MaxEncodedLength);
}

bool CompressedPcmAudioCodecParameters::IsEqualTo(const CodecParameters& other) const {
    // The base comparison has to pass first: the downcast below is valid only when the other
    // record is of this class.
    if (!CodecParameters::IsEqualTo(other))
        return false;
    // The cast to the data class selects its operator==, which compares the values alone.
    return static_cast<const CompressedPcmAudioCodecParametersData&>(
               static_cast<const CompressedPcmAudioCodecParameters&>(other)) == *this;
}

bool CompressedPcmAudioCodecParameters::IsValid(const AudioFormat& format) const {
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::CompressedPCM)
        return false;
    if (format.GetSampleFrequency() != 16000 && format.GetSampleFrequency() != 48000)
        return false;
    if (format.GetNumberOfChannels() > 255)
        return false;
    // The format's own record decides, which need not be this one.
    std::shared_ptr<CodecParameters> held = format.GetCodecSpecificParameters();
    // This goes through the virtual conversion operator of the held record, not a plain downcast,
    // and the result may be null, which is tested next.
    const CompressedPcmAudioCodecParameters* record =
        held ? static_cast<CompressedPcmAudioCodecParameters*>(*held) : nullptr;
    if (!record || !IsPacketSampleType(record->PcmCodecType))
        return false;
    // Stereo PCM16Fixed needs 2 * 2 + 2 = 6 bytes, so a MaxEncodedLength of 6 passes and 5 fails.
    return uint64_t(record->MaxEncodedLength) >=
        uint64_t(format.GetNumberOfChannels()) * GetPcmFormatInfo(record->PcmCodecType).bytesPerSample + 2;
}

std::shared_ptr<CodecParameters> CompressedPcmAudioCodecParameters::Clone() const {
    return std::make_shared<CompressedPcmAudioCodecParameters>(*this);
}

}  // namespace media
