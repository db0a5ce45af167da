/*
 * Pins how codec parameter records for MPEG-1 audio and compressed PCM are written to JSON, read
 * back, compared, cloned, described and checked against an audio format, and how compressed PCM
 * packet headers are laid out in bytes. Json turns a literal into a parsed value and Written turns
 * a record into text, so a write is checked as one whole string. Reading is checked field by
 * field, after failed reads as well, because SetFromJson stores values before it reports a
 * failure.
 */
#include <gtest/gtest.h>

#include "audio-format-compressed-pcm.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "compressed-pcm-packet-headers.h"
#include "json/json_value.h"

using media::AudioCodecType;

namespace codec_parameters_test {

// A parse error is recorded without ending the test: EXPECT_TRUE is used because the ASSERT form
// needs a function returning void. The caller then goes on with whatever Parse left in the value.
JSON::Value Json(const wchar_t* text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(std::wstring_view(text), v)) << text;
    return v;
}

std::wstring Written(const media::CodecParameters& record) {
    JSON::Value v;
    v.SetTypeObject();
    record.GetToJson(v);
    return v.GetString();
}

}  // namespace codec_parameters_test

using codec_parameters_test::Json;
using codec_parameters_test::Written;

TEST(Mpeg1CodecParameters, DefaultRecordJsonAndQueryCasts) {
    media::Mp3AudioCodecParameters mp3;
    // Members come out in alphabetical order, and Flags is left out altogether while no flag is
    // set.
    EXPECT_EQ(Written(mp3), L"{\"BitRate\":0,\"Emphasis\":\"None\",\"Layer\":\"MP3\",\"Mode\":\"Stereo\","
                            L"\"PaddingBytes\":0,\"Version\":\"Undefined\"}");
    media::CodecParameters& base = mp3;
    // These casts call the record's own conversion to a pointer, which answers null when the
    // record is of another kind. They are queries on a reference, not plain downcasts.
    EXPECT_EQ(static_cast<media::Mp3AudioCodecParameters*>(base), &mp3);
    EXPECT_EQ(static_cast<media::Mp2AudioCodecParameters*>(base), nullptr);
    EXPECT_EQ(static_cast<media::AC3AudioCodecParameters*>(base), nullptr);
    media::Mp2AudioCodecParameters a, b;
    a.BitRate = 128;
    b.BitRate = 384;
    // Equality does not look at the bit rate: 128 and 384 still compare equal, while an MP2 record
    // never equals this MP3 one.
    EXPECT_TRUE(a.IsEqualTo(b));
    EXPECT_FALSE(a.IsEqualTo(mp3));
    EXPECT_TRUE(a.IsValid(media::AudioFormat()));

    // 0x40 has no name, so the text below lists just Original and Private.
    mp3.Flags = media::Mpeg1AudioFmtFlag::Original | media::Mpeg1AudioFmtFlag::Private | 0x40;
    mp3.BitRate = 320;
    mp3.PaddingBytes = 1;
    mp3.Emphasis = media::Mpeg1AudioEmphasis::Ms50_15;
    // The slash of 50/15_ms is escaped in the written JSON, hence the backslash in front of it.
    EXPECT_EQ(Written(mp3), L"{\"BitRate\":320,\"Emphasis\":\"50\\/15_ms\",\"Flags\":[\"Original\",\"Private\"],"
                            L"\"Layer\":\"MP3\",\"Mode\":\"Stereo\",\"PaddingBytes\":1,\"Version\":\"Undefined\"}");
    auto clone = mp3.Clone();
    // Comparing the text covers the bit rate, which IsEqualTo ignores. The unnamed 0x40 bit is in
    // neither string, so its copying is not checked here.
    EXPECT_EQ(Written(*clone), Written(mp3));
    EXPECT_NE(static_cast<media::Mp3AudioCodecParameters*>(*clone), nullptr);
}

TEST(Mpeg1CodecParameters, Reading) {
    struct Case {
        // Chooses the record type that reads the text; the layer named in the text has to match it
        // for the read to succeed.
        bool mp3Record;
        const wchar_t* json;
        // A false result does not mean an untouched record. MP3 text read into an MP2 record fails
        // yet leaves 320 and both flags behind, and an unknown flag name fails yet keeps Original,
        // which came before it.
        bool result;
        uint32_t bitRate;
        uint16_t padding, flags;
        // Mode names are case-sensitive. An unknown one such as "jointstereo" falls back to Stereo
        // without failing the read.
        media::Mpeg1AudioMode mode;
    };
    using M = media::Mpeg1AudioMode;
    const Case cases[] = {
        {true, L"{\"Layer\":\"MP3\",\"BitRate\":320,\"Flags\":[\"Copyright\",\"CrcProtected\"]}", true, 320, 0, 5,
         M::Stereo},
        {false, L"{\"Layer\":\"MP3\",\"BitRate\":320,\"Flags\":[\"Copyright\",\"CrcProtected\"]}", false, 320, 0, 5,
         M::Stereo},
        {true, L"{\"Layer\":\"MP3\",\"Flags\":[\"Original\",\"Nope\"]}", false, 0, 0, 2, M::Stereo},
        {true, L"{\"Layer\":\"MP3\",\"Flags\":\"Original\"}", false, 0, 0, 0, M::Stereo},
        {true, L"{\"Layer\":\"MP3\",\"Mode\":\"jointstereo\"}", true, 0, 0, 0, M::Stereo},
        {true, L"{\"Layer\":\"MP3\",\"Mode\":\"JointStereo\",\"PaddingBytes\":65537}", true, 0, 1, 0, M::JointStereo},
        {true, L"{\"Layer\":\"MP3\",\"BitRate\":-5,\"PaddingBytes\":4294967296}", true, 0, 0, 0, M::Stereo},
        {true, L"{}", false, 0, 0, 0, M::Stereo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.json << (c.mp3Record ? " into MP3" : " into MP2"));
        media::Mp3AudioCodecParameters mp3;
        media::Mp2AudioCodecParameters mp2;
        // Both branches are cast to the shared base because the conditional operator needs one
        // common type, and the two record classes are siblings.
        media::Mpeg1AudioCodecParameters& values = c.mp3Record ? static_cast<media::Mpeg1AudioCodecParameters&>(mp3)
                                                               : static_cast<media::Mpeg1AudioCodecParameters&>(mp2);
        values.Flags = 0x80;  // cleared by every read
        // Rows without a BitRate expect 0, so this 99 shows that a missing member is reset instead
        // of keeping its old value.
        values.BitRate = 99;
        EXPECT_EQ(values.SetFromJson(Json(c.json)), c.result);
        EXPECT_EQ(values.BitRate, c.bitRate);
        EXPECT_EQ(values.PaddingBytes, c.padding);
        EXPECT_EQ(values.Flags, c.flags);
        EXPECT_EQ(values.Mode, c.mode);
        // The layer belongs to the record type and stays as it was even when the text names
        // another one.
        EXPECT_EQ(values.Layer, c.mp3Record ? media::Mpeg1AudioLayer::MP3 : media::Mpeg1AudioLayer::MP2);
    }
    media::Mp3AudioCodecParameters mp3;
    // A flag that is not a string throws, whereas an unknown name or a Flags member that is not an
    // array just returns false. A top-level value that is not an object throws too.
    EXPECT_THROW(mp3.SetFromJson(Json(L"{\"Layer\":\"MP3\",\"Flags\":[1]}")), JSON::Exception);
    EXPECT_THROW(mp3.SetFromJson(Json(L"[]")), JSON::Exception);
}

TEST(Mpeg1CodecParameters, DescriptionAndFrameSizes) {
    media::Mp2AudioCodecParameters p;
    p.Version = media::Mpeg1AudioVersion::V1;
    p.BitRate = 256;
    p.Flags = media::Mpeg1AudioFmtFlag::Original;
    EXPECT_EQ(p.GetCodecParamsDecriptionString(),
              L"MPEG V1 Layer2 256Kbps Stereo no padding no emphasis flags[ Original ]");
    p.PaddingBytes = 1;
    p.Emphasis = media::Mpeg1AudioEmphasis::Ms50_15;
    p.Flags = 0x11;  // Copyright and a bit without a name
    // The bit without a name still adds an empty entry, which is why two spaces stand before the
    // closing bracket.
    EXPECT_EQ(p.GetCodecParamsDecriptionString(),
              L"MPEG V1 Layer2 256Kbps Stereo padding 1 emphasis 50/15_ms flags[ Copyright  ]");

    using L = media::Mpeg1AudioLayer;
    // For MP3 the size depends on the rate, 576 samples at 24000 and 1152 at 32000, while MP2
    // keeps 1152 even at 16000.
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(L::MP3, 24000), 576u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(L::MP3, 32000), 1152u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(L::MP2, 16000), 1152u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(L::MP1, 48000), 384u);
    EXPECT_EQ(media::GetMpeg1AudioFrameSize(L::Undefined, 48000), 0u);
    EXPECT_EQ(media::Mpeg1AudioFmtFlagToName(3), L"");
    EXPECT_EQ(media::Mpeg1AudioEmphasisNameToValue(L"CCITT_J.17"), media::Mpeg1AudioEmphasis::CcittJ17);
    EXPECT_EQ(media::Mpeg1AudioVersionToName(media::Mpeg1AudioVersion(4)), L"");
}

TEST(CompressedPcmCodecParameters, JsonDefaultsAndReading) {
    media::CompressedPcmAudioCodecParameters record;
    EXPECT_EQ(Written(record), L"{\"FrameLengthMs\":1,\"MaxEncodedLength\":1432,\"NoiseGateParams\":"
                               L"{\"DelayMs\":2000.0,\"ThresholdDb\":-60.0},\"PcmCodecType\":\"PCM16Fixed\"}");

    // Values other than the defaults, so the read below can show that an empty NoiseGateParams
    // object keeps them while the absent members around it are reset.
    record.NoiseGateParams = {-40.0f, 500.0f};
    record.PcmCodecType = AudioCodecType::PCM24Fixed;
    EXPECT_TRUE(record.SetFromJson(Json(L"{\"NoiseGateParams\":{}}")));
    EXPECT_EQ(record.PcmCodecType, AudioCodecType::PCM16Fixed);
    EXPECT_EQ(record.FrameLengthMs, 1u);
    // A read without this member gives 1472, but a newly constructed record holds 1432, so the two
    // defaults are not interchangeable.
    EXPECT_EQ(record.MaxEncodedLength, 1472u);
    EXPECT_EQ(record.NoiseGateParams, (media::NoiseGateParams{-40.0f, 500.0f}));

    // Bad values do not fail the read. -5 wraps to 4294967291 (2^32 - 5), 20.0 is not taken as an
    // integer and gives the default, an unknown codec name gives Undefined, and the text in
    // DelayMs leaves the earlier 500 in place.
    EXPECT_TRUE(record.SetFromJson(Json(L"{\"FrameLengthMs\":-5,\"MaxEncodedLength\":20.0,\"PcmCodecType\":\"x\","
                                        L"\"NoiseGateParams\":{\"ThresholdDb\":-30,\"DelayMs\":\"no\"}}")));
    EXPECT_EQ(record.FrameLengthMs, 4294967291u);
    EXPECT_EQ(record.MaxEncodedLength, 1472u);
    EXPECT_EQ(record.PcmCodecType, AudioCodecType::Undefined);
    EXPECT_EQ(record.NoiseGateParams, (media::NoiseGateParams{-30.0f, 500.0f}));

    media::CompressedPcmAudioCodecParameters fresh;
    fresh.FrameLengthMs = 9;
    // NoiseGateParams has to be present, even if empty as in the first read. After the exception
    // the record is already partly overwritten.
    EXPECT_THROW(fresh.SetFromJson(Json(L"{\"FrameLengthMs\":20}")), JSON::Exception);
    EXPECT_EQ(fresh.FrameLengthMs, 20u);  // stored before the missing gate settings were noticed
    EXPECT_EQ(fresh.MaxEncodedLength, 1472u);

    auto clone = record.Clone();
    EXPECT_TRUE(clone->IsEqualTo(record));
}

TEST(CompressedPcmCodecParameters, ValidityAgainstFormats) {
    struct Case {
        uint32_t freq, chans;
        AudioCodecType sampleType;
        uint32_t maxEncoded;
        bool valid;
    };
    // The length limits fit two bytes plus one sample per channel: 2 + 2 * 3 = 8 passes and 7
    // fails, and 2 + 255 * 2 = 512 passes. 44100 is refused though 8 bytes would do; the default 1
    // ms frame would hold 44.1 samples. 256 channels and the PCM16FixedM sample type are refused
    // however large the limit.
    const Case cases[] = {
        {48000, 2, AudioCodecType::PCM24Fixed, 8, true},   {48000, 2, AudioCodecType::PCM24Fixed, 7, false},
        {44100, 2, AudioCodecType::PCM24Fixed, 8, false},  {16000, 1, AudioCodecType::PCM32Float, 6, true},
        {48000, 2, AudioCodecType::PCM16FixedM, 100, false}, {48000, 256, AudioCodecType::PCM16Fixed, 1000, false},
        {48000, 255, AudioCodecType::PCM16Fixed, 512, true},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<media::CompressedPcmAudioCodecParameters>();
        record->PcmCodecType = c.sampleType;
        record->MaxEncodedLength = c.maxEncoded;
        const media::AudioFormat format(AudioCodecType::CompressedPCM, c.freq, c.chans, record);
        EXPECT_EQ(record->IsValid(format), c.valid) << c.freq << " " << c.chans << " " << c.maxEncoded;
    }
    // The format's own record decides.
    media::CompressedPcmAudioCodecParameters unrelated;
    // Neither format was given a record, so the default one asked here cannot make them valid.
    EXPECT_FALSE(unrelated.IsValid(media::AudioFormat(AudioCodecType::CompressedPCM, 48000, 2)));
    EXPECT_FALSE(unrelated.IsValid(media::AudioFormat(AudioCodecType::MP3, 48000, 2)));
}

TEST(CompressedPcmPacketHeaders, Layouts) {
    media::PcmChannelsMask mask(10);
    mask.set(3);
    const media::PcmPacketHeaderCompressed fromMask(AudioCodecType::PCM24Fixed, mask);
    EXPECT_EQ(fromMask.GetChannels(), 10);
    // Two fixed bytes plus a channel mask rounded up to whole bytes: 10 channels need 2 more. The
    // default header has no channels and stays at 2.
    EXPECT_EQ(fromMask.GetBinarySize(), 4u);
    EXPECT_TRUE(fromMask.GetChannelsMask().test(3));
    EXPECT_EQ(fromMask.GetToc().Byte, 0x0A);  // kind 2, code 2
    // The cast selects the constructor taking a channel count, which builds a mask of that size
    // with no bit set.
    const media::PcmPacketHeaderCompressed fromCount(AudioCodecType::PCM16Fixed, uint8_t(10));
    EXPECT_EQ(fromCount.GetChannelsMask().size(), 10u);
    EXPECT_TRUE(fromCount.GetChannelsMask().none());
    EXPECT_EQ(media::PcmPacketHeaderCompressed().GetBinarySize(), 2u);

    const media::PcmPacketHeaderSilent silent(AudioCodecType::PCM32Float, 2, 0x1234);
    // The low two bits hold the kind and the format code sits above them: code 4 and kind 3 give 4
    // * 4 + 3 = 0x13. The native header's 0x0D below is code 3 and kind 1.
    EXPECT_EQ(silent.Toc.Byte, 0x13);
    // The raw bytes are read because the order in memory matters: the count is stored high byte
    // first, while GetCount returns it in host order.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&silent);
    EXPECT_EQ(bytes[1], 2);
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(bytes[3], 0x34);
    EXPECT_EQ(silent.GetCount(), 0x1234);
    const media::PcmPacketHeaderNative native(AudioCodecType::PCM32Fixed, 6);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&native)[0], 0x0D);

    // A planar type has no format code, so it becomes 0 and cannot be recovered; the four types in
    // the loop below do survive the round trip.
    EXPECT_EQ(media::PcmCompressedTOC(AudioCodecType::PCM16FixedP).GetFormatCode(), 0);
    EXPECT_EQ(media::PcmCompressedTOC(AudioCodecType::PCM16FixedP).GetCodecType(), AudioCodecType::Undefined);
    for (AudioCodecType t : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed, AudioCodecType::PCM32Fixed,
                             AudioCodecType::PCM32Float})
        EXPECT_EQ(media::PcmCompressedTOC(t).GetCodecType(), t);
}
