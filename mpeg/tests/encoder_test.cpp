// The encoder settings' choices and refusals, and tones encoded per layer, mode and rate, checked
// with Debian's ffprobe and ffmpeg.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/encoder.h"
#include "mpeg/frame-header.h"
#include "mpeg_test_tools.h"

namespace {

using mpegtest::TempFolder;

// SetDefaults takes the layer as an argument and treats only 3 specially. A caller that wants any
// other layer than 2 or 3 has to set the layer field itself afterwards, as the parameter table
// below does for layer 1.
TEST(MpegEncoderSettings, DefaultsPerLayer) {
    MPEG::EncoderSettings s;
    s.SetDefaults(3);
    EXPECT_EQ(s.scale, 1.0);
    EXPECT_EQ(s.sampleRate, 44100u);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.layer, 3);
    EXPECT_EQ(s.flags, 0x14u);
    EXPECT_EQ(s.bitRate, 192u);
    EXPECT_EQ(s.tuningA, 3u);
    EXPECT_EQ(s.tuningB, 4u);
    for (const unsigned other : {0u, 1u, 2u, 7u}) {
        s.SetDefaults(other);
        EXPECT_EQ(s.layer, 2);
        EXPECT_EQ(s.tuningA, 0u);
        EXPECT_EQ(s.tuningB, 5u);
    }
}

// The chosen rate is the lowest legal one not below the request, held to the top of the table:
// Layer III at 44100 Hz has no 100, so 112 is taken, 500 comes down to 320 and 0 goes up to 32. A
// layer outside 1 to 3 gives 0. The legal rates depend on the sample rate too: a request of 500 in
// Layer II at 24000 Hz ends at 160.
TEST(MpegEncoderSettings, BitRateChoice) {
    struct Case {
        uint16_t layer;
        uint32_t rate, outputRate, requested, chosen;
    } cases[] = {
        {3, 44100, 0, 100, 112}, {3, 22050, 0, 100, 112}, {3, 44100, 0, 500, 320}, {3, 44100, 0, 0, 32},
        {3, 44100, 22050, 150, 160}, {2, 48000, 0, 200, 224}, {2, 24000, 0, 500, 160}, {1, 44100, 0, 400, 416},
        {0, 44100, 0, 128, 0},   {4, 44100, 0, 128, 0},
    };
    for (const Case& c : cases) {
        MPEG::EncoderSettings s;
        s.layer = c.layer;
        s.sampleRate = c.rate;
        s.outputSampleRate = c.outputRate;
        EXPECT_EQ(s.CheckSelectBitRate(c.requested), c.chosen) << c.layer << " " << c.rate << " " << c.requested;
    }
}

// Each row is one combination of layer, mode, rate, channels, flags and bit rate. The check both
// judges and corrects: an unlisted bit rate is rounded up, bit rate 0 becomes 192 or, below 30
// kHz, 160, and the flags of the other layer are cleared. In the row with flags 0x3F03, bits
// 0x3F00 go, 0x03 stays and 0x10 is added because no mode bit was set, which gives 0x13.
TEST(MpegEncoderSettings, CheckSelectEncodingParameters) {
    struct Case {
        const char* name;
        uint16_t layer, mode;
        uint32_t rate, channels, flags, bitRate;
        bool accepted;
        uint32_t bitRateAfter, flagsAfter;
    } cases[] = {
        {"II mono 48k 256", 2, 3, 48000, 1, 0x10, 256, false, 0, 0},
        {"II stereo 48k 56", 2, 0, 48000, 2, 0x10, 56, false, 0, 0},
        {"II stereo 24k 56", 2, 0, 24000, 2, 0x10, 56, true, 56, 0x10},
        {"II VBR", 2, 1, 44100, 2, 0x20, 192, false, 0, 0},
        {"II ABR", 2, 1, 44100, 2, 0x40, 192, false, 0, 0},
        {"II no mode bits, III bits cleared", 2, 1, 44100, 2, 0x3F03, 100, true, 112, 0x13},
        {"II bit rate 0", 2, 1, 44100, 2, 0x10, 0, true, 192, 0x10},
        {"II bit rate 0 below 30 kHz: the highest legal", 2, 1, 24000, 2, 0x10, 0, true, 160, 0x10},
        {"III bit rate 0 below 30 kHz: the highest legal", 3, 1, 22050, 2, 0x10, 0, true, 160, 0x10},
        {"III bit rate 0", 3, 1, 48000, 2, 0x10, 0, true, 192, 0x10},
        {"II 96 kHz", 2, 1, 96000, 2, 0x10, 192, false, 0, 0},
        {"III 1 channel joint", 3, 1, 44100, 1, 0x10, 128, false, 0, 0},
        {"III 2 channels dual", 3, 2, 44100, 2, 0x10, 128, false, 0, 0},
        {"III mono", 3, 3, 44100, 1, 0x10, 100, true, 112, 0x10},
        {"III 3 channels", 3, 1, 44100, 3, 0x10, 128, false, 0, 0},
        {"layer 1", 1, 1, 44100, 2, 0x10, 128, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MPEG::EncoderSettings s;
        s.SetDefaults(c.layer);
        // SetDefaults turns layer 1 into 2, so the layer is written again, or the layer 1 row
        // would test Layer II.
        s.layer = c.layer;
        s.mode = c.mode;
        s.sampleRate = c.rate;
        s.channels = c.channels;
        s.flags = c.flags;
        s.bitRate = c.bitRate;
        EXPECT_EQ(s.CheckSelectEncodingParameters(), c.accepted);
        // Refused rows carry zeros in their last two columns; these are not compared.
        if (c.accepted) {
            EXPECT_EQ(s.bitRate, c.bitRateAfter);
            EXPECT_EQ(s.flags, c.flagsAfter);
        }
    }
    // Values out of range are corrected here, not refused: both tunings come down to 9, and a top
    // bit rate of 300 goes up to the legal 320. The VBR flag 0x20 is needed because a top bit rate
    // belongs to VBR.
    MPEG::EncoderSettings s;
    s.SetDefaults(3);
    s.tuningA = 12;
    s.tuningB = 40;
    s.flags = 0x20;
    s.topBitRate = 300;
    ASSERT_TRUE(s.CheckSelectEncodingParameters());
    EXPECT_EQ(s.tuningA, 9u);
    EXPECT_EQ(s.tuningB, 9u);
    EXPECT_EQ(s.topBitRate, 320u);
    // The same settings have just been accepted, so the zero scale alone causes the refusal.
    s.scale = 0;
    EXPECT_FALSE(s.CheckSelectEncodingParameters());
}

TEST(MpegEncoderSettings, CreateAndOutputSizes) {
    MPEG::EncoderSettings s;
    s.SetDefaults(2);
    s.sampleRate = 11025;
    EXPECT_EQ(MPEG::Encoder::Create(s), nullptr);
    s.SetDefaults(3);
    s.sampleRate = 11025;
    // The default of 192 kbit/s is above the highest rate legal below 30 kHz, so it is lowered
    // before Create.
    s.bitRate = 64;
    std::unique_ptr<MPEG::Encoder> l3(MPEG::Encoder::Create(s));
    ASSERT_TRUE(l3);
    s.SetDefaults(3);
    s.bitRate = 128;
    l3.reset(MPEG::Encoder::Create(s));
    ASSERT_TRUE(l3);
    // The answer grows with the input by the bytes it encodes to: 1152 samples at 128 kbit/s and
    // 44100 Hz are 144 * 128000 / 44100 = 417 bytes, on top of the 7200 reserved even for no
    // input.
    EXPECT_EQ(l3->GetOutputBufferSize(1152), 7617u);
    EXPECT_EQ(l3->GetOutputBufferSize(0), 7200u);
    s.layer = 5;
    EXPECT_EQ(MPEG::Encoder::Create(s), nullptr);
    // Settings the stream start refuses.
    s.SetDefaults(3);
    s.topBitRate = 256;  // without VBR
    EXPECT_EQ(MPEG::Encoder::Create(s), nullptr);
    s.SetDefaults(2);
    std::unique_ptr<MPEG::Encoder> l2(MPEG::Encoder::Create(s));
    ASSERT_TRUE(l2);
    EXPECT_EQ(l2->GetOutputBufferSize(1152), 5u * 626);  // 192 kbit/s at 44100 Hz: 626-byte frames
    EXPECT_EQ(l2->InitStream(), 3);
}

// A 1 kHz tone at half scale in the input form T.
template <typename T>
std::vector<T> EncoderTone(unsigned rate, unsigned channels, unsigned frames) {
    // The samples are interleaved, with the same value in every channel.
    std::vector<T> out(size_t(frames) * channels);
    for (unsigned i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * 1000.0 * i / rate);
        for (unsigned c = 0; c < channels; ++c) {
            if constexpr (std::is_same_v<T, short>) {
                // The peak of 0.5 becomes about 16384, half of the 16-bit range.
                out[size_t(i) * channels + c] = static_cast<short>(std::lround(v * 32767));
            } else if constexpr (std::is_same_v<T, int>) {
                // Integer input is scaled to 24 bits, not to the full 32: the peak is about
                // 4194304. A different scale would shift the level that the tone test compares
                // across the forms.
                out[size_t(i) * channels + c] = static_cast<int>(std::lround(v * 8388607));
            } else {
                out[size_t(i) * channels + c] = static_cast<T>(v);
            }
        }
    }
    return out;
}

// Runs one whole stream through the encoder and returns its bytes. The input goes in blocks of
// 1152 samples per channel, the last one shorter: 22050 samples make 19 full blocks and one of
// 162. The encoder must be fresh, since the stream is ended here.
template <typename T>
std::vector<uint8_t> EncodeWhole(MPEG::Encoder& encoder, const std::vector<T>& pcm, unsigned channels) {
    std::vector<uint8_t> out;
    const unsigned frames = unsigned(pcm.size() / channels);
    std::vector<uint8_t> block(encoder.GetOutputBufferSize(1152));
    for (unsigned at = 0; at < frames; at += 1152) {
        const unsigned n = std::min(1152u, frames - at);
        unsigned produced = 0;
        // The count passed is per channel, while the pointer moves by interleaved values, hence
        // the factor on the offset alone.
        EXPECT_EQ(encoder.Encode(pcm.data() + size_t(at) * channels, n, block.data(), unsigned(block.size()), produced), 3);
        // Only the produced bytes are taken; the rest of the block may still hold output of an
        // earlier call.
        out.insert(out.end(), block.begin(), block.begin() + produced);
    }
    unsigned produced = 0;
    // Without the flush, audio the encoder still holds back would be missing from the end.
    EXPECT_EQ(encoder.Flush(block.data(), unsigned(block.size()), produced), 3);
    out.insert(out.end(), block.begin(), block.begin() + produced);
    return out;
}

// Level (dB) of a frequency in a signal by the Goertzel filter, normalised to the length.
double EncoderToneLevel(const std::vector<float>& pcm, unsigned channels, unsigned rate, double frequency) {
    // Only the first channel is measured. The signal must not be empty, because the result is
    // divided by its length.
    const size_t frames = pcm.size() / channels;
    const double w = 2 * M_PI * frequency / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double s0 = pcm[i * channels] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // A sine of amplitude A gives A * A / 4 after the division, so the half-scale tone reads about
    // -12 dB. The tiny addend keeps the logarithm finite on silence, at -300 dB.
    return 10 * std::log10(power / double(frames) / double(frames) + 1e-30);
}

// Rates are in Hz and bit rates in kbit/s. The codec serves both as the file extension and as the
// name ffprobe must report.
struct EncoderToneCase {
    uint16_t layer, mode;
    unsigned rate, bitRate;
    const char* codec;
};

class MpegEncoderTone : public ::testing::TestWithParam<EncoderToneCase> {};

TEST_P(MpegEncoderTone, FfprobeSeesTheStreamAndFfmpegHearsTheToneAlikeFromEveryForm) {
    TempFolder folder;
    const EncoderToneCase& c = GetParam();
    {
        SCOPED_TRACE(std::string(c.codec) + " mode " + std::to_string(c.mode) + " @" + std::to_string(c.rate));
        MPEG::EncoderSettings s;
        s.SetDefaults(c.layer);
        s.sampleRate = c.rate;
        s.mode = c.mode;
        s.bitRate = c.bitRate;
        // Mode 3 is mono and needs exactly one channel; the parameter check refuses a mismatch.
        s.channels = c.mode == 3 ? 1 : 2;
        ASSERT_TRUE(s.CheckSelectEncodingParameters());
        const unsigned ch = s.channels;
        std::vector<double> levels;
        for (int form = 0; form < 4; ++form) {
            // Each form gets its own encoder, as the flush has ended the stream of the one before.
            std::unique_ptr<MPEG::Encoder> encoder(MPEG::Encoder::Create(s));
            ASSERT_TRUE(encoder);
            std::vector<uint8_t> bytes;
            switch (form) {
            case 0: bytes = EncodeWhole(*encoder, EncoderTone<short>(c.rate, ch, c.rate / 2), ch); break;
            case 1: bytes = EncodeWhole(*encoder, EncoderTone<int>(c.rate, ch, c.rate / 2), ch); break;
            case 2: bytes = EncodeWhole(*encoder, EncoderTone<float>(c.rate, ch, c.rate / 2), ch); break;
            default: bytes = EncodeWhole(*encoder, EncoderTone<double>(c.rate, ch, c.rate / 2), ch); break;
            }
            // Half a second at the lowest rate here, 32 kbit/s, is 2000 bytes, so 1000 leaves room
            // while proving there is data for the header parser.
            ASSERT_GT(bytes.size(), 1000u);
            MPEG::FrameHeader header;
            ASSERT_TRUE(MPEG::ParseFrameHeader(bytes.data(), header));
            EXPECT_EQ(header.layer, c.layer);
            EXPECT_EQ(header.mode, c.mode);
            const auto path = folder.Path(std::string("tone.") + c.codec);
            mpegtest::WriteFileBytes(path, bytes);
            // The stream properties do not depend on the sample form, so ffprobe is asked once.
            if (form == 0) {
                EXPECT_EQ(mpegtest::FfprobeStreamField(path, "codec_name"), c.codec);
                EXPECT_EQ(mpegtest::FfprobeStreamField(path, "sample_rate"), std::to_string(c.rate));
                EXPECT_EQ(mpegtest::FfprobeStreamField(path, "channels"), std::to_string(ch));
                EXPECT_EQ(mpegtest::FfprobeStreamField(path, "bit_rate"), std::to_string(c.bitRate * 1000));
            }
            const auto decoded = mpegtest::FfmpegDecode(path, int(ch));
            ASSERT_GT(decoded.size(), size_t(c.rate / 4) * ch);
            const double at1k = EncoderToneLevel(decoded, ch, c.rate, 1000);
            for (const double other : {500.0, 1500.0, 3000.0}) {
                // 30 dB is a factor of 1000 in power, so distortion at the third harmonic or noise
                // beside the tone fails the case.
                EXPECT_GT(at1k, EncoderToneLevel(decoded, ch, c.rate, other) + 30) << other;
            }
            levels.push_back(at1k);
        }
        for (const double level : levels) {
            // A form scaled wrongly by a factor of two would be off by 6 dB.
            EXPECT_NEAR(level, levels[0], 0.1);
        }
    }
}

// The rates cover MPEG-1 (32000 to 48000 Hz), MPEG-2 (22050 and 24000 Hz) and MPEG-2.5 (11025 Hz).
INSTANTIATE_TEST_SUITE_P(LayersModesRates, MpegEncoderTone,
                         ::testing::Values(EncoderToneCase{2, 0, 48000, 256, "mp2"}, EncoderToneCase{2, 1, 44100, 192, "mp2"},
                                           EncoderToneCase{2, 3, 32000, 96, "mp2"}, EncoderToneCase{2, 2, 24000, 96, "mp2"},
                                           EncoderToneCase{3, 1, 44100, 128, "mp3"}, EncoderToneCase{3, 0, 48000, 320, "mp3"},
                                           EncoderToneCase{3, 3, 22050, 64, "mp3"}, EncoderToneCase{3, 1, 11025, 32, "mp3"}));

TEST(MpegEncoder, VbrTagAndEncoderSettingsTextCarryTheSystemsName) {
    TempFolder folder;
    MPEG::EncoderSettings s;
    s.SetDefaults(3);
    s.flags = 0x20 | 0x0800 | 0x1000;
    s.id3WebAddress = "https://example.org/encoder";
    ASSERT_TRUE(s.CheckSelectEncodingParameters());
    std::unique_ptr<MPEG::Encoder> encoder(MPEG::Encoder::Create(s));
    ASSERT_TRUE(encoder);
    auto bytes = EncodeWhole(*encoder, EncoderTone<short>(44100, 2, 44100), 2);
    std::vector<uint8_t> tagFrame(4096);
    unsigned tagBytes = 0;
    // The tag frame is fetched after the whole stream is encoded and flushed, since it carries the
    // final frame count.
    ASSERT_EQ(encoder->GetVbrTagFrame(tagFrame.data(), unsigned(tagFrame.size()), tagBytes), 3);
    tagFrame.resize(tagBytes);

    // The stream begins with the ID3v2 tag, then a placeholder frame that the finished tag frame
    // replaces.
    ASSERT_GE(bytes.size(), 10u);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
    // The ID3v2 size is stored in four bytes of seven bits each and leaves out the 10-byte header.
    // Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the first frame would begin at byte 267.
    const size_t id3 = 10 + ((size_t(bytes[6]) << 21) | (size_t(bytes[7]) << 14) | (size_t(bytes[8]) << 7) | bytes[9]);
    ASSERT_LE(id3 + tagFrame.size(), bytes.size());
    MPEG::FrameHeader placeholder;
    ASSERT_TRUE(MPEG::ParseFrameHeader(bytes.data() + id3, placeholder));
    // The lengths must match exactly, or the copy would run into the next frame or leave old bytes
    // behind.
    ASSERT_EQ(placeholder.FrameBytes(), tagFrame.size());
    std::copy(tagFrame.begin(), tagFrame.end(), bytes.begin() + long(id3));
    const uint8_t* frame = bytes.data() + id3;
    MPEG::FrameHeader header;
    MPEG::VbrTagData tag;
    ASSERT_TRUE(MPEG::ParseFrameHeader(frame, header));
    ASSERT_TRUE(MPEG::ReadVbrTag(header, frame, header.FrameBytes(), tag));
    ASSERT_TRUE(tag.hasEncoderTag);
    EXPECT_EQ(std::string(tag.encoder), "BRAMO_2.0");
    // The checksum covers the frame from its first byte up to the checksum itself, which is stored
    // high byte first.
    const uint16_t crc = MPEG::EncoderTagCrc16(frame, tag.encoderTagOffset + 34);
    EXPECT_EQ(frame[tag.encoderTagOffset + 34], crc >> 8);
    EXPECT_EQ(frame[tag.encoderTagOffset + 35], crc & 0xFF);
    // 44100 / 1152 is 38 in whole numbers with 324 samples left over, so 40 frames are expected.
    EXPECT_EQ(tag.frames, int64_t(44100 / 1152 + 2)) << "frames counted by the encoder";
    const auto path = folder.Path("tagged.mp3");
    mpegtest::WriteFileBytes(path, bytes);
    std::string encoderText;
    mpegtest::RunCommand("ffprobe -v error -show_entries format_tags=encoder -of csv=p=0 '" + path.string() + "'",
                         &encoderText);
    // A search from position 0 that returns 0 means the text starts with this; what follows the
    // name is left open.
    EXPECT_EQ(encoderText.rfind("Bramo MPEG audio encoder ", 0), 0u) << encoderText;
    EXPECT_NE(encoderText.find("(https://example.org/encoder)"), std::string::npos) << encoderText;
}

TEST(MpegEncoder, LibraryErrorsAreCodesWithNothingProduced) {
    MPEG::EncoderSettings s;
    s.SetDefaults(3);
    std::unique_ptr<MPEG::Encoder> encoder(MPEG::Encoder::Create(s));
    ASSERT_TRUE(encoder);
    const auto pcm = EncoderTone<short>(44100, 2, 44100);
    std::vector<uint8_t> tiny(8);
    // Starts at a value other than 0, so the last check proves that the encoder itself wrote the
    // zero.
    unsigned produced = 99;
    int code = 3;
    // The first calls may succeed while the encoder is only collecting input, so it is fed until a
    // call reports something other than 3.
    for (unsigned at = 0; at < 44100 && code == 3; at += 1152) {
        code = encoder->Encode(pcm.data() + size_t(at) * 2, 1152, tiny.data(), unsigned(tiny.size()), produced);
    }
    EXPECT_EQ(code, 2);  // the output buffer was too small
    EXPECT_EQ(produced, 0u);
}

}  // namespace
