// A byte stream decodes to the same samples however it is split into reads, also when it holds
// free-format look-alikes (four bytes that parse as a Layer I free-format header) far apart: a
// look-alike without a successor within the longest possible frame is no frame, and no read
// sequence leaves the decoder waiting on it with its input buffer full.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decoder_test_tools.h"
#include "mpeg/decoder.h"
#include "mpeg/frame-header.h"
#include "mpeg_test_tools.h"

namespace decoder_split_test {

using mpegtest::TempFolder;

// MPEG-1 Layer I, no CRC, free format, 44100 Hz, no padding, stereo.
const std::vector<uint8_t> kLookAlike = {0xFF, 0xFF, 0x00, 0x00};

// The first `bytes` of 128 kbit/s MP3 frames of a tone (no ID3 tag, no VBR tag frame).
std::vector<uint8_t> Mp3Frames(const TempFolder& folder, double seconds) {
    const auto path = folder.Path("tone.mp3");
    EXPECT_TRUE(mpegtest::MakeToneFile(path, 44100, 2, seconds,
                                       "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0"));
    return mpegtest::ReadFileBytes(path);
}

// Where the frame that holds byte `at` of a stream of frames ends.
size_t NextFrameStart(const std::vector<uint8_t>& frames, size_t at) {
    size_t p = 0;
    while (p < at && p + 4 <= frames.size()) {
        MPEG::FrameHeader header;
        if (!MPEG::ParseFrameHeader(frames.data() + p, header) || header.FrameBytes() == 0) {
            ADD_FAILURE() << "no frame header at " << p;
            return at;
        }
        p += header.FrameBytes();
    }
    return p;
}

struct Decoded {
    std::vector<float> values;
    int lastCode = 0;
    bool takesInputAfterwards = false;
};

// Fed in reads of `chunk` bytes, each followed by decoding until the decoder asks for more.
// At most kMaxPendingInput bytes make one read.
Decoded DecodeInReads(const std::vector<uint8_t>& bytes, size_t chunk) {
    chunk = std::min<size_t>(chunk, MPEG::Decoder::kMaxPendingInput);
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    Decoded out;
    if (!decoder) {
        ADD_FAILURE() << "no decoder";
        return out;
    }
    out.values = mpegtest::DecodeStream<float>(*decoder, bytes, chunk, 4608, false, &out.lastCode);
    // Whatever the reads left waiting, a full-sized read is taken again.
    std::vector<uint8_t> silence(MPEG::Decoder::kMaxPendingInput, 0x00);
    out.takesInputAfterwards = decoder->Append(silence.data(), unsigned(silence.size())) == 3;
    return out;
}

struct SplitCase {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t cleanValues;  // what the frames alone decode to in one read
    bool byteByByte;     // small enough to be fed one byte at a time
};

TEST(MpegSplit, FreeFormatLookAlikesFarApartDecodeAlikeInEveryReadSize) {
    TempFolder folder;
    const std::vector<uint8_t> tone = Mp3Frames(folder, 90.0);
    ASSERT_GT(tone.size(), 1400000u);
    std::vector<SplitCase> cases;
    {
        // 00 | look-alike | 9,000 bytes of frames | look-alike | 60 × 00
        const std::vector<uint8_t> frames(tone.begin(), tone.begin() + 9000);
        SplitCase c{"PairAroundNineKilobytes", {0x00}, 0, true};
        c.bytes.insert(c.bytes.end(), kLookAlike.begin(), kLookAlike.end());
        c.bytes.insert(c.bytes.end(), frames.begin(), frames.end());
        c.bytes.insert(c.bytes.end(), kLookAlike.begin(), kLookAlike.end());
        c.bytes.insert(c.bytes.end(), 60, 0x00);
        c.cleanValues = DecodeInReads(frames, frames.size()).values.size();
        cases.push_back(std::move(c));
    }
    // Look-alikes at 0 and at the frame boundary from `second` on, in `total` bytes of frames.
    const auto pairIn = [&](const char* name, size_t total, size_t second, bool byteByByte) {
        const std::vector<uint8_t> frames(tone.begin(), tone.begin() + NextFrameStart(tone, total));
        const size_t boundary = NextFrameStart(frames, second);
        SplitCase c{name, kLookAlike, 0, byteByByte};
        c.bytes.insert(c.bytes.end(), frames.begin(), frames.begin() + boundary);
        c.bytes.insert(c.bytes.end(), kLookAlike.begin(), kLookAlike.end());
        c.bytes.insert(c.bytes.end(), frames.begin() + boundary, frames.end());
        c.cleanValues = DecodeInReads(frames, frames.size()).values.size();
        cases.push_back(std::move(c));
    };
    pairIn("PairAt0And600KilobytesIn1400", 1400000, 600 * 1024, false);
    pairIn("PairAt0And40KilobytesIn100", 100000, 40 * 1024, true);

    constexpr size_t kFrameValues = 1152 * 2;
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.cleanValues, 0u);
        const Decoded whole = DecodeInReads(c.bytes, c.bytes.size());  // one read, or reads of 1 MiB
        EXPECT_NE(whole.lastCode, 0);
        EXPECT_TRUE(whole.takesInputAfterwards);
        // Each look-alike may cost the frame after it (the decoder locks on anew, without the
        // bit reservoir of the frames before it), nothing more.
        EXPECT_GE(whole.values.size() + 3 * kFrameValues, c.cleanValues);
        std::vector<size_t> chunks = {4096, 16384, 700000};
        if (c.byteByByte) {
            chunks.push_back(1);
        }
        for (size_t chunk : chunks) {
            SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
            const Decoded split = DecodeInReads(c.bytes, chunk);
            EXPECT_NE(split.lastCode, 0);
            EXPECT_TRUE(split.takesInputAfterwards);
            EXPECT_EQ(split.values.size(), whole.values.size());
            EXPECT_TRUE(split.values == whole.values);
        }
    }
}

}  // namespace decoder_split_test
