/*
 * Fills the layout table of the PCM codec types and translates between codec types, their names,
 * layouts and WAVE header data. The init function builds the name converter and then derives each
 * table row from the numeric order of the enum, so renumbering a value changes its layout. Layout
 * searches scan that table and so depend on it having been filled, while the name functions fall
 * back to Undefined as long as the converter is null.
 */
#include "audio-codec-type.h"

#include <iterator>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "text/EnumConvert.h"
#include "wave/WaveHeader.h"

namespace media {

PcmFormatInfo pcm_format_data[kPcmFormatCount];

namespace {

const impl::LibraryInitTerm audio_codec_type_library_holder;

cmn::EnumConvert* AudioCodecTypeConvertor = nullptr;

// The position is the enum value. The null entry at 27 keeps CompressedPCM at 28 and is left out
// of the name map.
const wchar_t* const kCodecNames[] = {
    L"Undefined",    L"PCM8FixedU",   L"PCM8FixedUP",  L"PCM16Fixed",   L"PCM16FixedM", L"PCM16FixedP",
    L"PCM16FixedPM", L"PCM24Fixed",   L"PCM24FixedM",  L"PCM24FixedP",  L"PCM24FixedPM", L"PCM32Fixed",
    L"PCM32FixedM",  L"PCM32FixedP",  L"PCM32FixedPM", L"PCM32Float",   L"PCM32FloatM", L"PCM32FloatP",
    L"PCM32FloatPM", L"PCM64Float",   L"PCM64FloatM",  L"PCM64FloatP",  L"PCM64FloatPM", L"MP2",
    L"MP3",          L"AAC",          L"AC3",          nullptr,         L"CompressedPCM", L"AC_OTHER",
};

void FillPcmFormatTable() {
    for (PcmFormatInfo& row : pcm_format_data)
        row = PcmFormatInfo{};
    // Row 0 stays all zero for Undefined. Value 17 (PCM32FloatP), for example, gets 32 bits, 4
    // bytes, float and planar, with the MSB-first flag clear.
    for (uint32_t t = 1; t < kPcmFormatCount; ++t) {
        PcmFormatInfo& row = pcm_format_data[t];
        if (t <= 2)
            row.bitsPerSample = 8;
        else if (t <= 6)
            row.bitsPerSample = 16;
        else if (t <= 10)
            row.bitsPerSample = 24;
        else if (t <= 18)
            row.bitsPerSample = 32;
        else
            row.bitsPerSample = 64;
        row.bytesPerSample = row.bitsPerSample / 8;
        row.isFloat = t >= 15;
        row.isPlanar = (codec_type_bits::kPlanarMask >> t) & 1;
        row.isMsbFirst = (codec_type_bits::kMsbFirstMask >> t) & 1;
    }
}

}  // namespace

namespace impl {

void init_module_audio_format() {
    cmn::EnumConvert::NameMap names;
    for (uint32_t t = 0; t < std::size(kCodecNames); ++t)
        if (kCodecNames[t])
            names.emplace(t, kCodecNames[t]);
    AudioCodecTypeConvertor = new cmn::EnumConvert(std::move(names));
    FillPcmFormatTable();
}

// Nulling the pointer returns the name functions to their fallback; the layout table stays filled.
void term_module_audio_format() {
    delete AudioCodecTypeConvertor;
    AudioCodecTypeConvertor = nullptr;
}

}  // namespace impl

const std::wstring& AudioCodecTypeToName(AudioCodecType type) {
    static const std::wstring undefined = L"Undefined";
    if (!AudioCodecTypeConvertor)
        return undefined;
    return AudioCodecTypeConvertor->ToName(type);
}

AudioCodecType AudioCodecNameToType(const std::wstring& name) {
    if (!AudioCodecTypeConvertor)
        return AudioCodecType::Undefined;
    return AudioCodecTypeConvertor->ToValue(name, AudioCodecType::Undefined);
}

// Every field takes part in the comparison, so 16 bits with a byte count other than 2 gives
// Undefined. The filled rows all differ, hence at most one matches.
AudioCodecType GetPcmCodecType(const PcmFormatInfo& info) {
    for (uint32_t t = 1; t < kPcmFormatCount; ++t)
        if (pcm_format_data[t] == info)
            return AudioCodecType(t);
    return AudioCodecType::Undefined;
}

AudioCodecType GetCodecTypeForRiff(const RIFF::AudioFileInfo& info) {
    switch (info.GetAudioType()) {
    case 2:
        return AudioCodecType::MP2;
    case 3:
        return AudioCodecType::MP3;
    case 1: {
        const uint32_t bits = info.GetBitsPerSample();
        const bool isFloat = info.isFloatPcm();
        // 16-bit integer samples stop at row 3 (PCM16Fixed); 32-bit float passes the integer rows
        // 11 to 14 and stops at 15. A depth without a row, such as 12, ends as Undefined.
        for (uint32_t t = 1; t < kPcmFormatCount; ++t) {
            const PcmFormatInfo& row = pcm_format_data[t];
            if (row.bitsPerSample == bits && row.isFloat == isFloat && !row.isPlanar && !row.isMsbFirst)
                return AudioCodecType(t);
        }
        return AudioCodecType::Undefined;
    }
    default:
        return AudioCodecType::Undefined;
    }
}

// Integers up to 24 bits fit exactly into a float's 24-bit significand. Undefined and compressed
// types also take the default branch.
AudioCodecType SelectPcmFloatCodecType(AudioCodecType type) {
    switch (type) {
    case AudioCodecType::PCM8FixedU:
    case AudioCodecType::PCM16Fixed:
    case AudioCodecType::PCM24Fixed:
    case AudioCodecType::PCM32Float:
        return AudioCodecType::PCM32Float;
    default:
        // 32-bit integers need the precision of doubles; every unusual layout goes there too.
        return AudioCodecType::PCM64Float;
    }
}

}  // namespace media
