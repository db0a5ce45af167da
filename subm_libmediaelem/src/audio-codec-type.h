#pragma once

// The label of every piece of audio: which PCM sample layout its bytes have, or which compressed
// codec produced them; the layout table of the PCM values and the classification predicates.
// The predicates and the table lookups are constant-time and allocate nothing (audio path).

#include <cstdint>
#include <string>

namespace RIFF {
class AudioFileInfo;
}

namespace media {

enum class AudioCodecType : uint32_t {
    Undefined = 0,
    PCM8FixedU = 1,
    PCM8FixedUP = 2,
    PCM16Fixed = 3,
    PCM16FixedM = 4,
    PCM16FixedP = 5,
    PCM16FixedPM = 6,
    PCM24Fixed = 7,
    PCM24FixedM = 8,
    PCM24FixedP = 9,
    PCM24FixedPM = 10,
    PCM32Fixed = 11,
    PCM32FixedM = 12,
    PCM32FixedP = 13,
    PCM32FixedPM = 14,
    PCM32Float = 15,
    PCM32FloatM = 16,
    PCM32FloatP = 17,
    PCM32FloatPM = 18,
    PCM64Float = 19,
    PCM64FloatM = 20,
    PCM64FloatP = 21,
    PCM64FloatPM = 22,
    MP2 = 23,
    MP3 = 24,
    AAC = 25,
    AC3 = 26,
    Unnamed27 = 27,  // valid and compressed, without a name
    CompressedPCM = 28,
    AC_OTHER = 29,
};

// Layout of one PCM value.
struct PcmFormatInfo {
    uint32_t bitsPerSample = 0;
    uint32_t bytesPerSample = 0;
    bool isFloat = false;
    bool isPlanar = false;
    bool isMsbFirst = false;

    bool operator==(const PcmFormatInfo&) const = default;
};

inline constexpr uint32_t kPcmFormatCount = 23;
// Indexed by the codec type 0 to 22; row 0 is all zero. Filled by the library initialisation.
extern PcmFormatInfo pcm_format_data[kPcmFormatCount];

// "Undefined" for every value while the library is not initialised; the empty text for a value
// without a name.
const std::wstring& AudioCodecTypeToName(AudioCodecType type);
// Exact, case-sensitive; Undefined for any other text.
AudioCodecType AudioCodecNameToType(const std::wstring& name);

// The predicates and the table row are asked many times per buffer on every render pull, so
// they are inline rather than calls into another translation unit.
namespace codec_type_bits {
constexpr uint32_t Bit(AudioCodecType t) {
    return uint32_t(1) << uint32_t(t);
}
constexpr uint32_t TypeBit(AudioCodecType t) {
    return uint32_t(t) < 32 ? Bit(t) : 0;
}
constexpr uint32_t kPlanarMask = Bit(AudioCodecType::PCM8FixedUP) | Bit(AudioCodecType::PCM16FixedP) |
    Bit(AudioCodecType::PCM16FixedPM) | Bit(AudioCodecType::PCM24FixedP) | Bit(AudioCodecType::PCM24FixedPM) |
    Bit(AudioCodecType::PCM32FixedP) | Bit(AudioCodecType::PCM32FixedPM) | Bit(AudioCodecType::PCM32FloatP) |
    Bit(AudioCodecType::PCM32FloatPM) | Bit(AudioCodecType::PCM64FloatP) | Bit(AudioCodecType::PCM64FloatPM);
constexpr uint32_t kMsbFirstMask = Bit(AudioCodecType::PCM16FixedM) | Bit(AudioCodecType::PCM16FixedPM) |
    Bit(AudioCodecType::PCM24FixedM) | Bit(AudioCodecType::PCM24FixedPM) | Bit(AudioCodecType::PCM32FixedM) |
    Bit(AudioCodecType::PCM32FixedPM) | Bit(AudioCodecType::PCM32FloatM) | Bit(AudioCodecType::PCM32FloatPM) |
    Bit(AudioCodecType::PCM64FloatM) | Bit(AudioCodecType::PCM64FloatPM);
constexpr uint32_t kPcmMask = 0x7FFFFEu;  // 1..22
constexpr uint32_t kPcmInterleavedMask = kPcmMask & ~kPlanarMask;
}  // namespace codec_type_bits

inline bool IsValidAudioType(AudioCodecType type) {
    return uint32_t(type) >= 1 && uint32_t(type) <= 29;
}
inline bool IsPcmAudioType(AudioCodecType type) {
    return (codec_type_bits::TypeBit(type) & codec_type_bits::kPcmMask) != 0;
}
inline bool IsPcmFixedAudioType(AudioCodecType type) {
    return uint32_t(type) >= 1 && uint32_t(type) <= 14;
}
inline bool IsPcmFloatAudioType(AudioCodecType type) {
    return uint32_t(type) >= 15 && uint32_t(type) <= 22;
}
inline bool IsPcmPlanarAudioType(AudioCodecType type) {
    return (codec_type_bits::TypeBit(type) & codec_type_bits::kPlanarMask) != 0;
}
inline bool IsPcmInterleavedAudioType(AudioCodecType type) {
    return (codec_type_bits::TypeBit(type) & codec_type_bits::kPcmInterleavedMask) != 0;
}
inline bool IsCompressedAudioType(AudioCodecType type) {
    return uint32_t(type) >= 23 && uint32_t(type) <= 29;
}

// The table row; row 0 (all sizes 0) for every value above 22.
inline const PcmFormatInfo& GetPcmFormatInfo(AudioCodecType type) {
    return uint32_t(type) < kPcmFormatCount ? pcm_format_data[uint32_t(type)] : pcm_format_data[0];
}
// The first PCM value whose row equals the layout; Undefined when none does.
AudioCodecType GetPcmCodecType(const PcmFormatInfo& info);
// The value for a parsed WAVE header: MP2, MP3, the interleaved LSB-first PCM value of its bits
// and float flag, or Undefined.
AudioCodecType GetCodecTypeForRiff(const RIFF::AudioFileInfo& info);
// The floating-point layout in which audio of the type is processed.
AudioCodecType SelectPcmFloatCodecType(AudioCodecType type);

}  // namespace media
