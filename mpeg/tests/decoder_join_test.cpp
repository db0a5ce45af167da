// A stream joined at any byte, as a listener of a streaming server joins it: the decoder must
// find the real frames behind audio data that only looks like headers, and hand on a clean
// programme, never anything beyond full scale.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "decoder_test_tools.h"
#include "mpeg/decoder.h"
#include "mpeg_test_tools.h"
#include "tone_fit.h"

namespace decoder_join_test {

using mpegtest::TempFolder;

struct JoinStreamCase {
    const char* name;
    const char* args;
    const char* ext;
    int rate;
};

class MpegJoin : public ::testing::TestWithParam<JoinStreamCase> {};

// Joined at every byte of the first two frames, fed in chunks of a table of sizes (every size
// where the join lands on bytes that begin like a header): every whole frame after the join
// decoded, a clean tone once the frames' bit reservoir has filled (three frames), and no
// sample beyond full scale.
TEST_P(MpegJoin, EveryByteOfTheFirstTwoFramesGivesACleanTone) {
    const JoinStreamCase& c = GetParam();
    TempFolder folder;
    const auto path = folder.Path(std::string("tone.") + c.ext);
    const std::string extra = std::string(c.ext) == "mp3" ? " -id3v2_version 0 -write_xing 0" : "";
    ASSERT_TRUE(mpegtest::MakeToneFile(path, c.rate, 2, 1.0, c.args + extra, 1000.0));
    const auto bytes = mpegtest::ReadFileBytes(path);
    const std::vector<int> sizes = mpegtest::FfprobePacketSizes(path);
    ASSERT_GT(sizes.size(), 20u);
    std::vector<size_t> starts{0};
    for (int size : sizes) {
        starts.push_back(starts.back() + size_t(size));
    }
    constexpr unsigned kChannels = 2;
    constexpr size_t kFrameSamples = 1152;
    constexpr size_t kFedFrames = 12;
    const size_t chunks[] = {1, 13, 417, 1500, 4096};
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    ASSERT_TRUE(decoder);
    size_t lookAlikes = 0;
    for (size_t offset = 0; offset < starts[2]; ++offset) {
        const bool headerLike = bytes[offset] == 0xFF && (bytes[offset + 1] & 0xE0) == 0xE0;
        lookAlikes += headerLike && offset != starts[0] && offset != starts[1] ? 1 : 0;
        for (size_t k = 0; k < std::size(chunks); ++k) {
            if (!headerLike && k != offset % std::size(chunks)) {
                continue;
            }
            SCOPED_TRACE("joined at byte " + std::to_string(offset) + ", chunks of " + std::to_string(chunks[k]));
            // The first whole frame after the join, and the frames fed behind it.
            const size_t first = size_t(std::lower_bound(starts.begin(), starts.end(), offset) - starts.begin());
            const std::vector<uint8_t> joined(bytes.begin() + long(offset), bytes.begin() + long(starts[first + kFedFrames]));
            decoder->ResetDecoder(false);
            int code = -1;
            const std::vector<float> pcm = mpegtest::DecodeStream<float>(*decoder, joined, chunks[k], 4608, false, &code);
            ASSERT_NE(code, 0);
            float peak = 0;
            for (float s : pcm) {
                peak = std::max(peak, std::fabs(s));
            }
            ASSERT_LE(peak, 1.0f);
            // Every whole frame after the join stands in the output (the last one may wait for
            // the header after it).
            ASSERT_GE(pcm.size() / kChannels, (kFedFrames - 1) * kFrameSamples);
            ASSERT_LE(pcm.size() / kChannels, kFedFrames * kFrameSamples);
            ASSERT_LT(karbis_test::ToneResidualShare(pcm, kChannels, 3 * kFrameSamples, 1000.0, c.rate), 0.01);
            ASSERT_EQ(decoder->GetDamagedFrames(), 0u);
        }
    }
    // The stream carries the look-alikes this test is about.
    EXPECT_GT(lookAlikes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Mp3AndMp2, MpegJoin,
                         ::testing::Values(JoinStreamCase{"mp3_44k", "-c:a libmp3lame -b:a 128k", "mp3", 44100},
                                           JoinStreamCase{"mp3_48k", "-c:a libmp3lame -b:a 128k", "mp3", 48000},
                                           JoinStreamCase{"mp2_48k", "-c:a libtwolame -b:a 192k", "mp2", 48000}),
                         [](const ::testing::TestParamInfo<JoinStreamCase>& info) { return std::string(info.param.name); });

}  // namespace decoder_join_test
