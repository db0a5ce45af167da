/*
 * Checks the audio codec type table by number: names in both directions, the class predicates, the
 * PCM layout behind each value, and the choice of a type from a RIFF header or for float
 * processing. Type makes an enum value from any integer, so the loops can cover gaps and values
 * past the end. The expected classes are worked out from the number itself, so renumbering the
 * enum breaks these tests.
 */
#include <gtest/gtest.h>

#include "audio-codec-type.h"
#include "wave/WaveHeader.h"

using media::AudioCodecType;

namespace codec_types_test {

AudioCodecType Type(uint32_t v) {
    return AudioCodecType(v);
}

}  // namespace codec_types_test

using codec_types_test::Type;

TEST(AudioCodecTypes, NamesRoundTripAndUnnamedValues) {
    for (uint32_t v = 0; v <= 29; ++v) {
        // 27 has no name and cannot make the round trip, yet the class test below still expects it
        // to count as a valid compressed type.
        if (v == 27)
            continue;
        const std::wstring& name = media::AudioCodecTypeToName(Type(v));
        EXPECT_FALSE(name.empty()) << v;
        EXPECT_EQ(media::AudioCodecNameToType(name), Type(v)) << v;
    }
    EXPECT_EQ(media::AudioCodecTypeToName(Type(27)), L"");
    EXPECT_EQ(media::AudioCodecTypeToName(Type(30)), L"");
    EXPECT_EQ(media::AudioCodecTypeToName(AudioCodecType::PCM24FixedPM), L"PCM24FixedPM");
    EXPECT_EQ(media::AudioCodecNameToType(L"pcm16fixed"), AudioCodecType::Undefined);
    EXPECT_EQ(media::AudioCodecNameToType(L""), AudioCodecType::Undefined);
    EXPECT_EQ(media::AudioCodecNameToType(L"AC_OTHER"), AudioCodecType::AC_OTHER);
}

TEST(AudioCodecTypes, ClassesMatchTheLayoutTable) {
    // Each predicate against an independent description of the value table.
    for (uint32_t v = 0; v <= 40; ++v) {
        SCOPED_TRACE(v);
        const AudioCodecType t = Type(v);
        const bool pcm = v >= 1 && v <= 22;
        // From 3 on the values run in groups of four: interleaved, interleaved MSB first, planar,
        // planar MSB first. So 5 is planar, as (5 - 3) % 4 is 2. The v >= 3 guard matters because
        // v is unsigned: for 1 the subtraction would wrap to 4294967294, whose remainder is also
        // 2.
        const bool planar = pcm && (v == 2 || (v >= 3 && ((v - 3) % 4 == 2 || (v - 3) % 4 == 3)));
        EXPECT_EQ(media::IsValidAudioType(t), v >= 1 && v <= 29);
        EXPECT_EQ(media::IsPcmAudioType(t), pcm);
        EXPECT_EQ(media::IsPcmFixedAudioType(t), v >= 1 && v <= 14);
        EXPECT_EQ(media::IsPcmFloatAudioType(t), v >= 15 && v <= 22);
        EXPECT_EQ(media::IsCompressedAudioType(t), v >= 23 && v <= 29);
        EXPECT_EQ(media::IsPcmPlanarAudioType(t), planar);
        EXPECT_EQ(media::IsPcmInterleavedAudioType(t), pcm && !planar);
        const media::PcmFormatInfo& info = media::GetPcmFormatInfo(t);
        // The width formula below holds for PCM values alone; 0 would come out as 8 bits.
        if (!pcm) {
            EXPECT_EQ(info, media::PcmFormatInfo{});
            continue;
        }
        // 32 bits spans fixed values 11 to 14 and float values 15 to 18, so the width alone does
        // not identify the sample kind.
        const uint32_t bits = v <= 2 ? 8 : v <= 6 ? 16 : v <= 10 ? 24 : v <= 18 ? 32 : 64;
        EXPECT_EQ(info.bitsPerSample, bits);
        EXPECT_EQ(info.bytesPerSample, bits / 8);
        EXPECT_EQ(info.isFloat, v >= 15);
        EXPECT_EQ(info.isPlanar, planar);
        EXPECT_EQ(info.isMsbFirst, v >= 3 && (v - 3) % 2 == 1);
        EXPECT_EQ(media::GetPcmCodecType(info), t);  // every row is distinct
    }
    EXPECT_EQ(media::GetPcmFormatInfo(Type(1000)), media::PcmFormatInfo{});
    // 16 bits stored in 3 bytes matches no row.
    EXPECT_EQ(media::GetPcmCodecType({16, 3, false, false, false}), AudioCodecType::Undefined);
}

TEST(AudioCodecTypes, RiffHeadersAndFloatProcessingTypes) {
    struct Case {
        uint16_t tag;
        uint16_t bits;
        // Matters for tag 0x50, where layer 2 selects MP2. For the PCM tags 1 and 3 the bit count
        // selects the type, and a width without a match, such as 20, gives Undefined.
        uint16_t layer;
        AudioCodecType expected;
    };
    const Case cases[] = {
        {1, 8, 0, AudioCodecType::PCM8FixedU},    {1, 16, 0, AudioCodecType::PCM16Fixed},
        {1, 24, 0, AudioCodecType::PCM24Fixed},   {1, 32, 0, AudioCodecType::PCM32Fixed},
        {3, 32, 0, AudioCodecType::PCM32Float},   {3, 64, 0, AudioCodecType::PCM64Float},
        {1, 20, 0, AudioCodecType::Undefined},    {1, 64, 0, AudioCodecType::Undefined},
        {3, 16, 0, AudioCodecType::Undefined},    {0x55, 0, 0, AudioCodecType::MP3},
        {0x50, 0, 2, AudioCodecType::MP2},        {0x7, 8, 0, AudioCodecType::Undefined},
    };
    for (const Case& c : cases) {
        RIFF::AudioFileInfo info;
        info.head.formatTag = c.tag;
        info.head.bitsPerSample = c.bits;
        info.head.validBitsOrLayer = c.layer;
        EXPECT_EQ(media::GetCodecTypeForRiff(info), c.expected) << c.tag << "/" << c.bits;
    }

    // Samples of up to 24 bits fit the significand of a 32-bit float, while 32-bit fixed ones need
    // a double. The choice goes by type and not by width alone: the MSB-first and planar 16-bit
    // types also give PCM64Float, as do Undefined and MP3.
    const std::pair<AudioCodecType, AudioCodecType> floats[] = {
        {AudioCodecType::PCM8FixedU, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM24Fixed, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM32Float, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM64Float, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM32Fixed, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM16FixedM, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM16FixedP, AudioCodecType::PCM64Float},
        {AudioCodecType::Undefined, AudioCodecType::PCM64Float},
        {AudioCodecType::MP3, AudioCodecType::PCM64Float},
    };
    for (const auto& [in, out] : floats)
        EXPECT_EQ(media::SelectPcmFloatCodecType(in), out) << uint32_t(in);
}
