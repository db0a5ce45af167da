// Decoding MP2 and MP3 against ffmpeg's own decoder, the output forms, the overflow of a small
// destination, form switches, the input limit and the single-user guard.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder_test_tools.h"
#include "mpeg/decoder.h"
#include "mpeg_test_tools.h"

namespace {

using mpegtest::TempFolder;

// Decodes a whole stream with a new decoder and brings any sample form to a full scale of 1.0, so
// that forms can be compared directly. The 16-bit value -32768 and the 32-bit minimum both become
// -1.0. The result stays interleaved.
template <typename T>
std::vector<double> DecodeToScale(const std::vector<uint8_t>& bytes, bool pairs, unsigned capacity = 4608,
                                  size_t chunk = 3000) {
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    int code = -1;
    const auto values = mpegtest::DecodeStream<T>(*decoder, bytes, chunk, capacity, pairs, &code);
    // The decoder answers 0 when it refuses a call, as the form-switch and input-limit tests below
    // show, so that code fails the caller's test.
    EXPECT_NE(code, 0);
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_same_v<T, short>) {
            out[i] = values[i] / 32768.0;
        } else if constexpr (std::is_same_v<T, int>) {
            out[i] = values[i] / 2147483648.0;
        } else {
            out[i] = double(values[i]);
        }
    }
    return out;
}

// Compares four streams, MPEG-1 and MPEG-2, Layers II and III, mono and stereo, with the
// reference, then holds the other output forms to the double output.
TEST(MpegDecode, MatchesFfmpegWithinOneStepInEveryForm) {
    TempFolder folder;
    struct Case {
        const char* args;
        const char* ext;
        int rate, channels;
    } cases[] = {
        {"-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0", "mp3", 44100, 2},
        {"-c:a libmp3lame -b:a 64k -id3v2_version 0 -write_xing 0", "mp3", 22050, 1},
        {"-c:a libtwolame -b:a 192k", "mp2", 48000, 2},
        {"-c:a mp2 -b:a 96k", "mp2", 32000, 1},
    };
    // One step of a 16-bit sample.
    constexpr double kStep = 1.0 / 32768.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto path = folder.Path(std::string("tone.") + c.ext);
        ASSERT_TRUE(mpegtest::MakeToneFile(path, c.rate, c.channels, 1.0, c.args, 440.0));
        const auto bytes = mpegtest::ReadFileBytes(path);
        // ffmpeg's floating-point decoders, so that its side is not rounded to 16 bits.
        const auto reference32 = mpegtest::FfmpegDecode(path, c.channels, std::string(c.ext) + "float");
        const std::vector<double> reference(reference32.begin(), reference32.end());
        // Guards against an empty or cut reference, with which the comparison would prove little.
        ASSERT_GT(reference.size(), size_t(c.rate / 2));

        const std::vector<double> ours = DecodeToScale<double>(bytes, false);
        const unsigned ch = unsigned(c.channels);
        // The two decoders may start at different samples, so position i of the reference is
        // compared with i + lag of ours.
        const long lag = mpegtest::FindLag(ours, reference, ch, 2000);
        double worst = 0;
        size_t compared = 0;
        for (size_t i = 0; i < reference.size() / ch; ++i) {
            const long j = long(i) + lag;
            // Positions without a counterpart are left out here; the check on `compared` below
            // limits them to fewer than 2500, so a wrong lag cannot pass by leaving almost nothing
            // to compare.
            if (j < 0 || size_t(j) >= ours.size() / ch) {
                continue;
            }
            for (unsigned k = 0; k < ch; ++k) {
                worst = std::max(worst, std::abs(ours[size_t(j) * ch + k] - reference[i * ch + k]));
            }
            ++compared;
        }
        EXPECT_GT(compared, reference.size() / ch - 2500);
        EXPECT_LE(worst, kStep);

        // The other forms give the same samples at their own resolution, and Decode2 doubles mono.
        const std::vector<double> asFloat = DecodeToScale<float>(bytes, false);
        const std::vector<double> asInt = DecodeToScale<int>(bytes, false);
        const std::vector<double> asShort = DecodeToScale<short>(bytes, false);
        const std::vector<double> pairs = DecodeToScale<short>(bytes, true);
        // The sizes are asserted, not just expected, because the loops below index all the vectors
        // alike.
        ASSERT_EQ(asFloat.size(), ours.size());
        ASSERT_EQ(asInt.size(), ours.size());
        ASSERT_EQ(asShort.size(), ours.size());
        ASSERT_EQ(pairs.size(), ours.size() / ch * 2);
        for (size_t i = 0; i < ours.size(); ++i) {
            ASSERT_NEAR(asFloat[i], ours[i], 1e-7);
            ASSERT_NEAR(asInt[i], ours[i], 1.0 / 2147483648.0);
            // Half a step is what rounding to the nearest value allows; plain truncation could be
            // off by almost a whole one.
            ASSERT_NEAR(asShort[i], ours[i], kStep / 2 + 1e-9);
        }
        for (size_t f = 0; f < ours.size() / ch; ++f) {
            ASSERT_EQ(pairs[2 * f], asShort[f * ch]);
            // For mono, ch - 1 is 0 and both halves of the pair must be the one sample; for stereo
            // this is the second channel.
            ASSERT_EQ(pairs[2 * f + 1], asShort[f * ch + ch - 1]);
        }
    }
}

TEST(MpegDecode, SmallDestinationsTakeTheRestOfAFrameFirst) {
    TempFolder folder;
    const auto path = folder.Path("tone.mp3");
    ASSERT_TRUE(mpegtest::MakeToneFile(path, 44100, 2, 0.5, "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0"));
    const auto bytes = mpegtest::ReadFileBytes(path);
    const auto whole = DecodeToScale<float>(bytes, false, 4608, bytes.size());
    // Capacities 1 and 7 split a stereo pair, and 2303 is one value short of a frame of 2 * 1152.
    // Each must give exactly the samples of the decode with a large destination, with nothing lost
    // between calls.
    for (const unsigned capacity : {1u, 7u, 1000u, 2303u}) {
        SCOPED_TRACE(capacity);
        const auto small = DecodeToScale<float>(bytes, false, capacity, 417);
        ASSERT_EQ(small.size(), whole.size());
        EXPECT_EQ(small, whole);
    }
}

TEST(MpegDecode, NothingBufferedAndFormSwitches) {
    TempFolder folder;
    const auto path = folder.Path("tone.mp2");
    ASSERT_TRUE(mpegtest::MakeToneFile(path, 48000, 2, 0.2, "-c:a libtwolame -b:a 192k"));
    const auto bytes = mpegtest::ReadFileBytes(path);
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    std::vector<short> s(4608);
    std::vector<float> f(4608);
    // Starting at 7 shows that the call itself sets `produced` to 0.
    unsigned produced = 7, clipped = 7;
    EXPECT_EQ(decoder->Decode(nullptr, 0, s.data(), 4608, produced, clipped), 2);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(decoder->Decode(bytes.data(), unsigned(bytes.size()), s.data(), 4608, produced, clipped), 3);
    // Two stereo frames of 1152 samples fill the destination exactly.
    EXPECT_EQ(produced, 4608u);
    // Another form without a reset decodes nothing.
    EXPECT_EQ(decoder->Decode(nullptr, 0, f.data(), 4608, produced), 0);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(decoder->Decode2(nullptr, 0, s.data(), 2304, produced, clipped), 0);
    decoder->ResetDecoder(false);
    // After a full reset the same decoder accepts the new form, with the stream given again from
    // its start.
    EXPECT_EQ(decoder->Decode(bytes.data(), unsigned(bytes.size()), f.data(), 4608, produced), 3);
    EXPECT_EQ(produced, 4608u);
    // Keeping the format: frames follow without a first-frame report.
    decoder->ResetDecoder(true);
    EXPECT_EQ(decoder->GetInfo().sampleRate, 48000u);
    // One byte in, the first header is broken, so the decoder has to find the next frame by
    // itself. It must answer 3, not the 5 that a first frame gets after a full reset.
    EXPECT_EQ(decoder->SkipFrame(bytes.data() + 1, unsigned(bytes.size() - 1)), 3);
}

TEST(MpegDecode, IntegerFormsClipAndCountWhereFloatPassesOvershoots) {
    TempFolder folder;
    const auto path = folder.Path("loud.mp3");
    // A full-scale square wave: the coded signal overshoots full scale at every edge.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                            "'aevalsrc=if(lt(mod(t*441\\,1)\\,0.5)\\,1\\,-1):s=44100:d=0.5' -ac 1 "
                            "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0 '" + path.string() + "'";
    ASSERT_EQ(mpegtest::RunCommand(cmd), 0);
    const auto bytes = mpegtest::ReadFileBytes(path);
    // One decoder per form, since changing the form without a reset is refused.
    std::unique_ptr<MPEG::Decoder> dF(MPEG::Decoder::Create(nullptr));
    std::unique_ptr<MPEG::Decoder> dI(MPEG::Decoder::Create(nullptr));
    std::unique_ptr<MPEG::Decoder> dS(MPEG::Decoder::Create(nullptr));
    unsigned clippedInt = 0, clippedShort = 0;
    const auto f = mpegtest::DecodeStream<float>(*dF, bytes, bytes.size(), 4608, false);
    const auto i = mpegtest::DecodeStream<int>(*dI, bytes, bytes.size(), 4608, false, nullptr, &clippedInt);
    const auto s = mpegtest::DecodeStream<short>(*dS, bytes, bytes.size(), 4608, false, nullptr, &clippedShort);
    ASSERT_EQ(f.size(), i.size());
    ASSERT_EQ(f.size(), s.size());
    unsigned over = 0;
    for (size_t k = 0; k < f.size(); ++k) {
        const double scaled = double(f[k]) * 32768.0;
        // One 32-bit step is 1/65536 of a 16-bit step, so this limit lies a little over one such
        // step below full scale. Everything above it must come out as the largest integer.
        if (scaled > 32767.99998) {
            ++over;
            EXPECT_EQ(i[k], 0x7FFFFFFF);
            EXPECT_EQ(s[k], 32767);
        } else if (scaled < -32767.99998) {
            ++over;
            EXPECT_EQ(i[k], int(0x80000000u));
        }
    }
    // Without real overshoots the checks in the loop would never have run.
    EXPECT_GT(over, 10u);
    EXPECT_EQ(clippedInt, over);
    // The 16-bit form may count more, as rounding already passes 32767 from 32767.5 up; it may
    // count at most one fewer.
    EXPECT_GE(clippedShort, over - 1);
}

TEST(MpegDecode, AFrameWithGarbledSideInformationBecomesSilenceOfItsLength) {
    TempFolder dir;
    const auto path = dir.Path("damaged.mp3");
    ASSERT_TRUE(mpegtest::MakeToneFile(path, 44100, 2, 3, "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0"));
    const std::vector<uint8_t> intact = mpegtest::ReadFileBytes(path);
    // The frame starts, walked by their headers.
    std::vector<size_t> starts;
    for (size_t at = 0; at + 4 <= intact.size();) {
        MPEG::FrameHeader header;
        // A length of 0 has to end the walk too, or `at` would never move on.
        if (!MPEG::ParseFrameHeader(intact.data() + at, header) || header.FrameBytes() == 0)
            break;
        starts.push_back(at);
        at += header.FrameBytes();
    }
    ASSERT_GT(starts.size(), 60u);
    // A frame in the middle has intact neighbours on both sides.
    const size_t k = starts.size() / 2;
    std::vector<uint8_t> damaged = intact;
    // Overwrites just the 32 bytes of stereo side information behind the four-byte header. The
    // header still gives the frame's length, while the big-values fields now read 511, beyond the
    // 288 that ReadLayer3SideInfo allows.
    std::fill_n(damaged.begin() + static_cast<long>(starts[k]) + 4, 32, uint8_t(0xFF));
    const std::vector<double> good = DecodeToScale<float>(intact, false);
    const std::vector<double> got = DecodeToScale<float>(damaged, false);
    ASSERT_EQ(got.size(), good.size()) << "every frame keeps its length";
    // Interleaved values of one stereo frame.
    const size_t frame = 2 * 1152;
    for (size_t f = 0; f * frame < got.size(); ++f) {
        double worst = 0, tail = 0;
        for (size_t i = f * frame; i < std::min(got.size(), (f + 1) * frame); ++i) {
            worst = std::max(worst, std::fabs(got[i] - good[i]));
            // The last 256 frames, past what the frame before still rings into.
            if (i >= (f + 1) * frame - 2 * 256)
                tail = std::max(tail, std::fabs(got[i]));
        }
        if (f == k) {
            // The start of the frame is not held to silence, because Layer III overlaps each frame
            // with the one before. For the same reason frame k + 1 is exempt below; all others
            // must match the intact decode.
            EXPECT_LT(tail, 1e-3) << "the damaged frame ends in silence";
        } else if (f != k + 1) {
            EXPECT_LE(worst, 1e-6) << "frame " << f;
        }
    }
}

TEST(MpegDecode, InputBeyondOneMebibyteIsRefused) {
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    std::vector<uint8_t> junk(600 * 1024, 0x00);
    // 614,400 bytes fit below the limit of 1,048,576, but a second block would make 1,228,800.
    // Zero bytes hold no sync pattern, so no frame can be found in them.
    EXPECT_EQ(decoder->Append(junk.data(), unsigned(junk.size())), 3);
    EXPECT_EQ(decoder->Append(junk.data(), unsigned(junk.size())), 0);
    // A null pointer with a length is no error, even right after a refusal.
    EXPECT_EQ(decoder->Append(nullptr, 5), 3);
    // Scanning the junk away makes room again.
    EXPECT_EQ(decoder->SkipFrame(nullptr, 0), 2);
    EXPECT_EQ(decoder->Append(junk.data(), unsigned(junk.size())), 3);
}

TEST(MpegDecodeDeathTest, TwoThreadsInsideOneDecoderEndTheProcess) {
    // In this style the child process runs the test binary anew instead of going on from a fork,
    // so the tone file is made again there before the statement is reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder;
    const auto path = folder.Path("tone.mp2");
    ASSERT_TRUE(mpegtest::MakeToneFile(path, 48000, 2, 1.0, "-c:a libtwolame -b:a 192k"));
    const auto bytes = mpegtest::ReadFileBytes(path);
    // The decoder and both threads live inside the statement and so only in the child. The child
    // must die and its error output must contain the text given last.
    EXPECT_DEATH(
        {
            std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
            auto hammer = [&] {
                // Nothing synchronizes the two threads; the many rounds make it very likely that
                // their calls overlap.
                for (int round = 0; round < 20000; ++round) {
                    unsigned offset = 0;
                    decoder->DetectFrame(bytes.data(), unsigned(bytes.size()), offset, 3);
                }
            };
            std::thread other(hammer);
            hammer();
            other.join();
        },
        "second caller");
}

}  // namespace
