/*
 * Checks how the short stream settings (codec, sample rate, channels, bit rate) become a full
 * audio format. PCM gets no codec parameters, while MP3, MP2, AAC and AC3 get a record of their
 * own kind that carries the bit rate. The compressed formats are also written to JSON and read
 * back, since the record has to survive that trip along with the format.
 */
#include <gtest/gtest.h>

#include <memory>

#include "audio-format-lavx.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "audiodevs/stream-audio-format.h"
#include "codec-parameters.h"
#include "json/json_value.h"

using media::AudioCodecType;
using media::StreamAudioFormat;

TEST(StreamAudioFormat, PcmBecomesAFormatWithoutParameters) {
    // The bit rate of 128 has nowhere to go here: a PCM format carries no parameter record, which
    // the null check below confirms.
    const auto format = media::GetAudioFormatPtrFromCommonStreamAudioFormat({AudioCodecType::PCM16Fixed, 44100, 2, 128});
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->GetCodecType(), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(format->GetSampleFrequency(), 44100u);
    EXPECT_EQ(format->GetNumberOfChannels(), 2u);
    EXPECT_TRUE(format->IsPcmAudioFormat());
    EXPECT_EQ(format->GetCodecSpecificParameters(), nullptr);

    // Nothing is validated: the format itself says it is unusable.
    const auto undefined = media::GetAudioFormatPtrFromCommonStreamAudioFormat({});
    ASSERT_NE(undefined, nullptr);
    EXPECT_FALSE(undefined->IsValidAudioFormat());
    EXPECT_EQ(undefined->GetCodecSpecificParameters(), nullptr);
}

TEST(StreamAudioFormat, MpegAudioGetsDefaultParametersWithTheBitRate) {
    struct Case {
        AudioCodecType codec;
        media::Mpeg1AudioLayer layer;
    };
    // Both codecs share one base record, so the layer is what tells them apart.
    for (const Case c : {Case{AudioCodecType::MP3, media::Mpeg1AudioLayer::MP3},
                         Case{AudioCodecType::MP2, media::Mpeg1AudioLayer::MP2}}) {
        SCOPED_TRACE(int(c.codec));
        const StreamAudioFormat info{c.codec, 48000, 2, 128};
        const auto format = media::GetAudioFormatPtrFromCommonStreamAudioFormat(info);
        EXPECT_EQ(format->GetCodecType(), c.codec);
        EXPECT_EQ(format->GetSampleFrequency(), 48000u);
        EXPECT_EQ(format->GetNumberOfChannels(), 2u);
        const auto pars = format->GetCodecSpecificParameters();
        ASSERT_NE(pars, nullptr);
        media::Mpeg1AudioCodecParameters* mpeg = nullptr;
        // The cast goes through the record's conversion to a typed pointer, which gives null when
        // the record is of another kind. It must name the exact type before the result is held as
        // the common base pointer.
        if (c.codec == AudioCodecType::MP3)
            mpeg = static_cast<media::Mp3AudioCodecParameters*>(*pars);
        else
            mpeg = static_cast<media::Mp2AudioCodecParameters*>(*pars);
        ASSERT_NE(mpeg, nullptr);
        // Starts from a default record and sets just the layer and bit rate, so the comparisons
        // below also show that version, mode and flags were left at their defaults.
        media::Mpeg1AudioCodecParameters expected;
        expected.Layer = c.layer;
        expected.BitRate = 128;
        EXPECT_EQ(mpeg->BitRate, expected.BitRate);
        EXPECT_EQ(mpeg->Layer, expected.Layer);
        EXPECT_EQ(mpeg->Version, expected.Version);
        EXPECT_EQ(mpeg->Mode, expected.Mode);
        EXPECT_EQ(mpeg->Flags, expected.Flags);

        // The format reads back what it writes (the record kept its own layer).
        JSON::Value v;
        format->GetToJson(v);
        media::AudioFormat back;
        EXPECT_TRUE(back.SetFromJson(v)) << v.GetString();
        EXPECT_EQ(back, *format);

        // Two calls, two formats and two records.
        const auto again = media::GetAudioFormatPtrFromCommonStreamAudioFormat(info);
        // Each call must build its own objects; with a shared record, changing the parameters of
        // one format would change the other.
        EXPECT_NE(again.get(), format.get());
        EXPECT_NE(again->GetCodecSpecificParameters().get(), pars.get());
    }
}

// The number is passed on as it stands: 128 must arrive as 128, not as 128000. Code that needs
// bits per second has to convert it itself.
TEST(StreamAudioFormat, AacAndAc3RecordsCarryTheBitRateUnchanged) {
    // Stream settings count kbit/s; the value reaches the record without a change of unit.
    const auto aac = media::GetAudioFormatPtrFromCommonStreamAudioFormat({AudioCodecType::AAC, 44100, 2, 128});
    ASSERT_NE(aac->GetCodecSpecificParameters(), nullptr);
    auto* aacPars = static_cast<media::AacAudioCodecParameters*>(*aac->GetCodecSpecificParameters());
    ASSERT_NE(aacPars, nullptr);
    EXPECT_EQ(aacPars->GetBitRate(), 128u);
    // No library parameters are attached to the AAC record; it holds the bit rate alone as far as
    // this conversion is concerned.
    EXPECT_EQ(aacPars->GetAvCodecParameters(), nullptr);

    const auto ac3 = media::GetAudioFormatPtrFromCommonStreamAudioFormat({AudioCodecType::AC3, 48000, 6, 448});
    ASSERT_NE(ac3->GetCodecSpecificParameters(), nullptr);
    auto* ac3Pars = static_cast<media::AC3AudioCodecParameters*>(*ac3->GetCodecSpecificParameters());
    ASSERT_NE(ac3Pars, nullptr);
    EXPECT_EQ(ac3Pars->GetBitRate(), 448u);
    EXPECT_EQ(ac3->GetCodecType(), AudioCodecType::AC3);
    EXPECT_EQ(ac3->GetNumberOfChannels(), 6u);
    // Asking an AC3 record for the AAC type gives null instead of a wrongly typed pointer. The
    // loop below relies on this to find out which record it has.
    EXPECT_EQ(static_cast<media::AacAudioCodecParameters*>(*ac3->GetCodecSpecificParameters()), nullptr);

    // Both bit rates survive the JSON form of their formats.
    for (const auto& format : {aac, ac3}) {
        JSON::Value v;
        format->GetToJson(v);
        JSON::Value reparsed;
        // Goes through the text form as well, so a value that is right in memory but lost in
        // printing or parsing would show up.
        ASSERT_TRUE(JSON::Value::Parse(v.GetString(), reparsed));
        media::AudioFormat back;
        ASSERT_TRUE(back.SetFromJson(reparsed)) << v.GetString();
        ASSERT_NE(back.GetCodecSpecificParameters(), nullptr);
        // Stays 0 if the record read back is neither AAC nor AC3, so the comparison at the end
        // fails for an unexpected kind.
        uint64_t rate = 0;
        if (auto* a = static_cast<media::AacAudioCodecParameters*>(*back.GetCodecSpecificParameters()))
            rate = a->GetBitRate();
        else if (auto* c = static_cast<media::AC3AudioCodecParameters*>(*back.GetCodecSpecificParameters()))
            rate = c->GetBitRate();
        // Compares pointers, not contents: the list in the loop holds copies that point to the
        // same formats.
        EXPECT_EQ(rate, format == aac ? 128u : 448u) << v.GetString();
    }
}
