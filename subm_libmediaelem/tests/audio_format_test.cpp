/*
 * These tests pin how an audio format computes PCM sizes, compares, copies, describes itself and
 * passes through JSON. A format is a codec type, a sample rate and a channel count, plus an
 * optional codec record held by shared pointer, and much of the checking concerns who owns that
 * record and when it counts. The JSON tests go through two small helpers that turn text into a
 * value and a format into text. The last test covers the base class reader and the casts from a
 * base reference to a concrete format.
 */
#include <gtest/gtest.h>

#include <memory>

#include "audio-format-compressed-pcm.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "json/json_value.h"

using media::AudioCodecType;
using media::AudioFormat;

namespace audio_format_test {

// A parse failure is recorded without stopping the test, and the text is added to the failure
// message.
JSON::Value ParseJson(const wchar_t* text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), v)) << text;
    return v;
}

// The format is written into a fresh object, so the text holds that format's members and nothing
// else.
std::wstring ToText(const AudioFormat& f) {
    JSON::Value v;
    v.SetTypeObject();
    f.GetToJson(v);
    return v.GetString();
}

}  // namespace audio_format_test

using audio_format_test::ParseJson;
using audio_format_test::ToText;

// A format is valid only with its fields filled in: a default one fails, and so does a known PCM
// type with zero channels.
TEST(AudioFormat, ValidityAndSizes) {
    EXPECT_FALSE(AudioFormat().IsValidAudioFormat());
    EXPECT_FALSE(AudioFormat(AudioCodecType::PCM16Fixed, 48000, 0).IsValidAudioFormat());
    EXPECT_TRUE(AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2).IsValidAudioFormat());
    EXPECT_EQ(AudioFormat().GetMediaType(), media::MediaType::Audio);

    const AudioFormat planar6(AudioCodecType::PCM64FloatP, 48000, 6);
    // Six channels of 8 bytes each make 48. A planar format keeps its channels apart, so its frame
    // still has a size while its alignment is 0.
    EXPECT_EQ(planar6.GetPcmFrameSize(), 48u);
    EXPECT_EQ(planar6.GetPcmFrameAlignment(), 0u);
    // Interleaved 24-bit samples are packed in 3 bytes, so two channels give 6.
    EXPECT_EQ(AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2).GetPcmFrameAlignment(), 6u);
    EXPECT_EQ(AudioFormat(AudioCodecType::MP3, 44100, 2).GetPcmFrameSize(), 0u);

    // At 48000 Hz, 10 ms are 480 frames, and 480 times 6 bytes is 2880. A compressed type has no
    // PCM frame size, so its result is 0.
    EXPECT_EQ(media::ByteSizeFromMilliseconds(AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2), 10), 2880u);
    EXPECT_EQ(media::ByteSizeFromMilliseconds(AudioFormat(AudioCodecType::MP3, 48000, 2), 10), 0u);
    // One millisecond at 44100 Hz is 44.1 frames. The fraction is dropped, leaving 44 frames of 2
    // bytes, or 88.
    EXPECT_EQ(media::ByteSizeFromMilliseconds(AudioFormat(AudioCodecType::PCM16Fixed, 44100, 1), 1), 88u);
    // The result is the number of bytes beyond the last whole frame: 12 bytes are two frames of 6,
    // and 13 leave one over.
    EXPECT_EQ(media::CheckDataSizeForPcmFormat(AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2), 12), 0u);
    EXPECT_EQ(media::CheckDataSizeForPcmFormat(AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2), 13), 1u);
}

// The value constructor keeps the caller's pointer, so later changes to that record show in the
// format. Copy construction, assignment and Clone each make a record of their own.
TEST(AudioFormat, CopiesOwnTheirRecordWhileTheValueConstructorShares) {
    auto record = std::make_shared<media::Mp2AudioCodecParameters>();
    record->BitRate = 128;
    AudioFormat shared(AudioCodecType::MP2, 48000, 2, record);
    AudioFormat copy(shared);
    AudioFormat assigned;
    assigned = shared;
    record->BitRate = 256;  // visible through the sharing format only

    auto bitRate = [](const AudioFormat& f) {
        // The pointer is dereferenced without a check, so the format passed in must carry an MP2
        // record.
        return static_cast<media::Mp2AudioCodecParameters*>(*f.GetCodecSpecificParameters())->BitRate;
    };
    EXPECT_EQ(bitRate(shared), 256u);
    EXPECT_EQ(bitRate(copy), 128u);
    EXPECT_EQ(bitRate(assigned), 128u);
    // The clone is taken after the change and so holds 256, yet the next check shows that its
    // record is a separate object.
    EXPECT_EQ(bitRate(*shared.Clone()), 256u);
    EXPECT_NE(shared.Clone()->GetCodecSpecificParameters(), record);
}

// For MPEG records, equality looks at whether a record is present and at its class, not at its bit
// rate: 128 and 320 compare equal. Compressed PCM records are compared by their values.
TEST(AudioFormat, EqualityComparesRecordClassesAndCompressedPcmValues) {
    auto mp3a = std::make_shared<media::Mp3AudioCodecParameters>();
    auto mp3b = std::make_shared<media::Mp3AudioCodecParameters>();
    mp3a->BitRate = 128;
    mp3b->BitRate = 320;
    EXPECT_EQ(AudioFormat(AudioCodecType::MP3, 44100, 2, mp3a), AudioFormat(AudioCodecType::MP3, 44100, 2, mp3b));
    EXPECT_NE(AudioFormat(AudioCodecType::MP3, 44100, 2, mp3a), AudioFormat(AudioCodecType::MP3, 44100, 2));
    EXPECT_NE(AudioFormat(AudioCodecType::MP3, 44100, 2, mp3a),
              AudioFormat(AudioCodecType::MP3, 44100, 2, std::make_shared<media::Mp2AudioCodecParameters>()));

    auto pcmA = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    auto pcmB = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    EXPECT_EQ(AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, pcmA),
              AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, pcmB));
    pcmB->FrameLengthMs = 20;
    EXPECT_NE(AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, pcmA),
              AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, pcmB));
    // This puts back the default frame length, so the noise gate delay is the only difference left
    // and must be enough by itself.
    pcmB->FrameLengthMs = 1;
    pcmB->NoiseGateParams.DelayMs = 10.0f;
    EXPECT_FALSE(pcmA->IsEqualTo(*pcmB));
}

TEST(AudioFormat, JsonRoundTripAndLenientReading) {
    const AudioFormat pcm(AudioCodecType::PCM24FixedP, 96000, 6);
    // A format without a record writes no CodecPars member.
    EXPECT_EQ(ToText(pcm), L"{\"CodecType\":\"PCM24FixedP\",\"NumChans\":6,\"SampleFreq\":96000}");
    AudioFormat back;
    EXPECT_TRUE(back.SetFromJson(ParseJson(ToText(pcm).c_str())));
    EXPECT_EQ(back, pcm);

    auto mp3 = std::make_shared<media::Mp3AudioCodecParameters>();
    mp3->BitRate = 192;
    mp3->Version = media::Mpeg1AudioVersion::V1;
    const AudioFormat withRecord(AudioCodecType::MP3, 44100, 2, mp3);
    AudioFormat back3;
    EXPECT_TRUE(back3.SetFromJson(ParseJson(ToText(withRecord).c_str())));
    EXPECT_EQ(back3, withRecord);
    // Equality ignores the MP3 bit rate, so the check above would pass even if the rate were lost.
    // It has to be read back separately.
    EXPECT_EQ(static_cast<media::Mp3AudioCodecParameters*>(*back3.GetCodecSpecificParameters())->BitRate, 192u);

    // A type without a record class ignores "CodecPars".
    AudioFormat other;
    EXPECT_TRUE(other.SetFromJson(ParseJson(L"{\"CodecType\":\"AC_OTHER\",\"SampleFreq\":48000,\"NumChans\":2,"
                                             L"\"CodecPars\":{\"x\":1}}")));
    EXPECT_EQ(other.GetCodecSpecificParameters(), nullptr);

    struct Case {
        const wchar_t* json;
        AudioCodecType type;
        uint32_t freq, chans;
    };
    // Each field falls back alone. A number counts only if it is a whole value that fits 32
    // unsigned bits, so 44100.5, -1 and 4294967296 (one past the maximum) all read as 0, as does
    // the string "2". Codec names are case-sensitive, and an unknown or non-text one gives
    // Undefined while the other fields are still read.
    const Case cases[] = {
        {L"{\"CodecType\":\"MP3\"}", AudioCodecType::MP3, 0, 0},
        {L"{\"CodecType\":\"PCM16Fixed\",\"SampleFreq\":44100.5,\"NumChans\":2}", AudioCodecType::PCM16Fixed, 0, 2},
        {L"{\"CodecType\":\"PCM16Fixed\",\"SampleFreq\":-1,\"NumChans\":2}", AudioCodecType::PCM16Fixed, 0, 2},
        {L"{\"CodecType\":\"PCM16Fixed\",\"SampleFreq\":4294967296,\"NumChans\":1}", AudioCodecType::PCM16Fixed, 0, 1},
        {L"{\"CodecType\":\"pcm16fixed\",\"SampleFreq\":48000,\"NumChans\":2}", AudioCodecType::Undefined, 48000, 2},
        {L"{\"CodecType\":5,\"SampleFreq\":48000,\"NumChans\":\"2\"}", AudioCodecType::Undefined, 48000, 0},
    };
    for (const Case& c : cases) {
        // The format starts with non-zero fields and a record, so the zeros and the null record
        // below prove a reset rather than a lucky start.
        AudioFormat f(AudioCodecType::PCM64Float, 1, 1, std::make_shared<media::Mp2AudioCodecParameters>());
        EXPECT_TRUE(f.SetFromJson(ParseJson(c.json))) << c.json;
        EXPECT_EQ(f.GetCodecType(), c.type) << c.json;
        EXPECT_EQ(f.GetSampleFrequency(), c.freq) << c.json;
        EXPECT_EQ(f.GetNumberOfChannels(), c.chans) << c.json;
        EXPECT_EQ(f.GetCodecSpecificParameters(), nullptr) << c.json;
    }

    // Not an object: the fields are reset, then the reader throws.
    AudioFormat f(AudioCodecType::PCM16Fixed, 48000, 2);
    EXPECT_THROW(f.SetFromJson(ParseJson(L"[1,2]")), JSON::Exception);
    EXPECT_EQ(f.GetCodecType(), AudioCodecType::Undefined);
    // A record reader's own failure is the result.
    AudioFormat mp2;
    EXPECT_FALSE(mp2.SetFromJson(ParseJson(L"{\"CodecType\":\"MP2\",\"CodecPars\":{\"Layer\":\"MP3\"}}")));
    // A false result does not undo the read: the record created for MP2 stays attached.
    EXPECT_NE(mp2.GetCodecSpecificParameters(), nullptr);
}

TEST(AudioFormat, DescriptionTexts) {
    struct Case {
        AudioFormat format;
        const wchar_t* text;
    };
    auto mpeg = std::make_shared<media::Mp3AudioCodecParameters>();
    mpeg->Version = media::Mpeg1AudioVersion::V1;
    mpeg->BitRate = 256;
    // One and two channels have names of their own, and other counts are printed as a number. The
    // part for the PCM layout is empty for other codecs but keeps its separator, hence the double
    // space after MP3. Type 27 has no name yet still prints its rate and channels, while type 30
    // gives no text at all.
    const Case cases[] = {
        {AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2), L"PCM 16bit fixed LSB-first interleaved 48000Hz stereo"},
        {AudioFormat(AudioCodecType::PCM32FloatP, 44100, 6), L"PCM 32bit float LSB-first planar 44100Hz 6 chans"},
        {AudioFormat(AudioCodecType::PCM24FixedM, 8000, 1), L"PCM 24bit fixed MSB-first interleaved 8000Hz mono"},
        {AudioFormat(AudioCodecType::MP3, 44100, 2, mpeg),
         L"MP3  44100Hz stereo: MPEG V1 Layer3 256Kbps Stereo no padding no emphasis"},
        {AudioFormat(AudioCodecType(27), 32000, 2), L"  32000Hz stereo"},
        {AudioFormat(AudioCodecType(30), 32000, 2), L""},
        {AudioFormat(AudioCodecType::CompressedPCM, 48000, 2,
                     std::make_shared<media::CompressedPcmAudioCodecParameters>()),
         L"CompressedPCM  48000Hz stereo: Codec=PCM16Fixed, Frame=1ms, Buffer=1432"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.format.GetCodecDecriptionString(), c.text);
}

TEST(MediaFormat, TypeNamesAndBaseJson) {
    EXPECT_EQ(media::MediaTypeToName(media::MediaType::Video), L"Video");
    EXPECT_EQ(media::MediaTypeToName(media::MediaType(3)), L"");
    EXPECT_EQ(media::MediaTypeByName(L"audio"), media::MediaType::Undefined);
    AudioFormat f;
    media::MediaFormat& base = f;
    // The qualified call runs the base reader itself and bypasses any override. It accepts only
    // the media type the object already has, so Video is refused by an audio format.
    EXPECT_TRUE(base.MediaFormat::SetFromJson(ParseJson(L"{\"MediaType\":\"Audio\"}")));
    EXPECT_FALSE(base.MediaFormat::SetFromJson(ParseJson(L"{\"MediaType\":\"Video\"}")));
    EXPECT_FALSE(base.MediaFormat::SetFromJson(ParseJson(L"{}")));
    // A value that is not an object gives false here, whereas the AudioFormat reader throws for
    // one.
    EXPECT_FALSE(base.MediaFormat::SetFromJson(ParseJson(L"7")));
    // The cast gives the same object when the kind matches and null when it does not.
    EXPECT_EQ(static_cast<AudioFormat*>(base), &f);
    EXPECT_EQ(static_cast<media::VideoFormat*>(base), nullptr);
    // Plain PCM has no record class, so a null result here is normal and callers have to expect
    // it.
    EXPECT_EQ(AudioFormat::CreateCodecParameters(AudioCodecType::PCM16Fixed), nullptr);
    EXPECT_NE(AudioFormat::CreateCodecParameters(AudioCodecType::CompressedPCM), nullptr);
}
