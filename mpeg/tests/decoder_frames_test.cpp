// Finding and measuring frames: the header table against files made and measured by Debian's
// ffmpeg/ffprobe, handmade Layer I and free-format streams, and the run search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/decoder.h"
#include "mpeg_test_tools.h"

namespace {

using mpegtest::TempFolder;

// Every frame of a stream, by SkipFrame over chunks as the stream parser feeds it.
std::vector<MPEG::StreamInfo> FramesScanSkipAll(MPEG::Decoder& decoder, const std::vector<uint8_t>& bytes,
                                                size_t chunk, int* tags = nullptr) {
    std::vector<MPEG::StreamInfo> frames;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const size_t n = std::min(chunk, bytes.size() - at);
        int code = decoder.SkipFrame(bytes.data() + at, static_cast<unsigned>(n));
        for (int guard = 0; code != 2 && guard < 100000; ++guard) {
            EXPECT_NE(code, 0);
            EXPECT_NE(code, 1);
            if (code == 0 || code == 1) {
                return frames;
            }
            if (code == 3) {
                frames.push_back(decoder.GetInfo());
            }
            if (code == 4 && tags != nullptr) {
                ++*tags;
            }
            code = decoder.SkipFrame(nullptr, 0);
        }
    }
    return frames;
}

struct FramesHeaderCase {
        const char* args;
        const char* ext;
        int rate, channels;
        uint16_t version, layer;
        uint32_t bitRate;
        uint32_t flags;
    };

class MpegFrameHeaderTable : public ::testing::TestWithParam<FramesHeaderCase> {};

TEST_P(MpegFrameHeaderTable, MatchesFfprobePacketSizes) {
    TempFolder folder;
    const FramesHeaderCase& c = GetParam();
    {
        SCOPED_TRACE(c.args + std::string(" @") + std::to_string(c.rate));
        const auto path = folder.Path("tone." + std::string(c.ext));
        const std::string extra = std::string(c.ext) == "mp3" ? " -id3v2_version 0 -write_xing 0" : "";
        ASSERT_TRUE(mpegtest::MakeToneFile(path, c.rate, c.channels, 0.5, c.args + extra));
        const std::vector<int> sizes = mpegtest::FfprobePacketSizes(path);
        ASSERT_FALSE(sizes.empty());
        std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
        ASSERT_TRUE(decoder);
        const auto frames = FramesScanSkipAll(*decoder, mpegtest::ReadFileBytes(path), 4096);
        ASSERT_EQ(frames.size(), sizes.size());
        int64_t position = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const MPEG::StreamInfo& f = frames[i];
            EXPECT_EQ(int(f.frameBytes), sizes[i]) << "frame " << i;
            EXPECT_EQ(f.framePosition, position);
            position += f.frameBytes;
            EXPECT_EQ(f.sampleRate, uint32_t(c.rate));
            EXPECT_EQ(f.channels, uint32_t(c.channels));
            EXPECT_EQ(f.version, c.version);
            EXPECT_EQ(f.layer, c.layer);
            EXPECT_EQ(f.bitRate, c.bitRate);
            EXPECT_EQ(f.flags & 4u, c.flags);
            EXPECT_EQ(f.frameSamples, c.layer == 2 || c.version == 1 ? 1152u : 576u);
            EXPECT_EQ(f.sampleRate, MPEG::kSampleRates[f.sampleRateIndex]);
        }
        EXPECT_EQ(frames.front().firstFramePosition, 0);
        EXPECT_EQ(std::to_string(frames.front().sampleRate), mpegtest::FfprobeStreamField(path, "sample_rate"));
    }
}

INSTANTIATE_TEST_SUITE_P(VersionsLayersRates, MpegFrameHeaderTable,
                         ::testing::Values(FramesHeaderCase{"-c:a libmp3lame -b:a 128k", "mp3", 44100, 2, 1, 3, 128, 0},
                                           FramesHeaderCase{"-c:a libmp3lame -b:a 320k", "mp3", 48000, 1, 1, 3, 320, 0},
                                           FramesHeaderCase{"-c:a libmp3lame -b:a 40k", "mp3", 32000, 2, 1, 3, 40, 0},
                                           FramesHeaderCase{"-c:a libmp3lame -b:a 64k", "mp3", 22050, 2, 2, 3, 64, 0},
                                           FramesHeaderCase{"-c:a libmp3lame -b:a 24k", "mp3", 16000, 1, 2, 3, 24, 0},
                                           FramesHeaderCase{"-c:a libmp3lame -b:a 32k", "mp3", 11025, 1, 3, 3, 32, 0},
                                           FramesHeaderCase{"-c:a libmp3lame -b:a 8k", "mp3", 8000, 1, 3, 3, 8, 0},
                                           FramesHeaderCase{"-c:a libtwolame -b:a 192k", "mp2", 48000, 2, 1, 2, 192, 0},
                                           FramesHeaderCase{"-c:a libtwolame -b:a 192k -error_protection 1", "mp2", 44100, 2, 1, 2, 192, 4},
                                           FramesHeaderCase{"-c:a libtwolame -b:a 64k", "mp2", 24000, 1, 2, 2, 64, 0},
                                           FramesHeaderCase{"-c:a mp2 -b:a 256k", "mp2", 44100, 2, 1, 2, 256, 0},
                                           FramesHeaderCase{"-c:a mp2 -b:a 32k", "mp2", 16000, 1, 2, 2, 32, 0}));

// Layer I frames built by hand: header and an all-zero body (no sub-band allocated: silence).
std::vector<uint8_t> FramesLayer1Stream(unsigned frames, uint32_t bitRateIndex, bool padding, unsigned freeBytes = 0) {
    std::vector<uint8_t> bytes;
    for (unsigned i = 0; i < frames; ++i) {
        // MPEG-1, Layer I, no CRC, 44100 Hz, stereo.
        const uint8_t header[4] = {0xFF, 0xFF, uint8_t((bitRateIndex << 4) | (padding ? 2 : 0)), 0x00};
        const unsigned size = bitRateIndex == 0 ? freeBytes + (padding ? 4 : 0)
                                                : (12 * MPEG::BitRateKbps(1, 1, bitRateIndex) * 1000 / 44100 + (padding ? 1 : 0)) * 4;
        bytes.insert(bytes.end(), header, header + 4);
        bytes.resize(bytes.size() + size - 4, 0);
    }
    return bytes;
}

TEST(MpegFrameScan, HandmadeLayer1AndFreeFormatStreams) {
    struct Case {
        uint32_t index;
        bool padding;
        unsigned freeBytes;
        uint32_t frameBytes;
        uint32_t bitRate;
    } cases[] = {
        {12, false, 0, 416, 384},  // (12 * 384000 / 44100) * 4
        {12, true, 0, 420, 384},
        {1, false, 0, 32, 32},
        {0, false, 400, 400, 0},    // free format: measured by the distance to the next header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
        const auto bytes = FramesLayer1Stream(5, c.index, c.padding, c.freeBytes);
        const auto frames = FramesScanSkipAll(*decoder, bytes, bytes.size());
        ASSERT_GE(frames.size(), 4u);
        EXPECT_EQ(frames[0].layer, 1);
        EXPECT_EQ(frames[0].frameSamples, 384u);
        EXPECT_EQ(frames[0].frameBytes, c.frameBytes);
        EXPECT_EQ(frames[0].bitRate, c.bitRate);
        EXPECT_EQ(frames[0].paddingBytes, c.padding ? 4 : 0);
    }
    // Layer I decodes to silence, 384 samples per channel and frame, free format too.
    for (const unsigned freeBytes : {0u, 400u}) {
        SCOPED_TRACE(freeBytes);
        std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
        const auto bytes = FramesLayer1Stream(4, freeBytes == 0 ? 12 : 0, false, freeBytes);
        std::vector<short> pcm(384 * 2 * 4, 1);
        unsigned produced = 0, clipped = 0;
        EXPECT_EQ(decoder->Decode(bytes.data(), unsigned(bytes.size()), pcm.data(), unsigned(pcm.size()), produced, clipped), 3);
        EXPECT_EQ(produced, 384u * 2 * 4);
        for (short s : pcm) {
            ASSERT_EQ(s, 0);
        }
    }
}

class MpegFrameSearch : public ::testing::Test {
protected:
    void SetUp() override {
        const auto path = folder.Path("search.mp3");
        ASSERT_TRUE(mpegtest::MakeToneFile(path, 44100, 2, 0.5, "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_xing 0"));
        stream = mpegtest::ReadFileBytes(path);
        std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
        for (const auto& f : FramesScanSkipAll(*decoder, stream, stream.size())) {
            starts.push_back(uint32_t(f.framePosition));
            sizes.push_back(f.frameBytes);
        }
        ASSERT_GT(starts.size(), 10u);
    }
    TempFolder folder;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> starts, sizes;
};

TEST_F(MpegFrameSearch, FindsRunsAfterJunkAndInsideFrames) {
    // Junk without sync patterns, then the stream.
    // (Copied into place: an insert at the end draws a false -Warray-bounds from g++ 12 at -O3.)
    std::vector<uint8_t> junkFirst(777 + stream.size(), 0x55);
    std::copy(stream.begin(), stream.end(), junkFirst.begin() + 777);
    // Starting in the middle of the third frame.
    const uint32_t inside = starts[2] + sizes[2] / 2;
    std::vector<uint8_t> insideFrame(stream.begin() + inside, stream.end());
    // Two good frames, then junk.
    std::vector<uint8_t> twoThenJunk(stream.begin() + starts[3], stream.begin() + starts[5]);
    twoThenJunk.resize(twoThenJunk.size() + 3000, 0x00);
    // Audio data that looks like the header of a free-format frame (MPEG-2 Layer I, no bit
    // rate), ten bytes into the search: no header of its kind follows to measure it by. Once in
    // about 250 seeks into encoded noise such bytes lie between a seek offset and the next frame.
    std::vector<uint8_t> freeLookAlike = insideFrame;
    const uint8_t freeHeader[] = {0xFF, 0xF7, 0x00, 0x00};
    std::copy(std::begin(freeHeader), std::end(freeHeader), freeLookAlike.begin() + 10);
    // The same bytes, then two frames and junk: still no run of three.
    std::vector<uint8_t> freeThenTwo(freeLookAlike.begin(), freeLookAlike.begin() + (starts[3] - inside));
    freeThenTwo.insert(freeThenTwo.end(), twoThenJunk.begin(), twoThenJunk.end());

    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        unsigned count;
        int code;
        unsigned offset;
    } cases[] = {
        {"junk first", &junkFirst, 3, 3, 777},
        {"inside a frame", &insideFrame, 3, 3, starts[3] - inside},
        {"two good frames, then junk", &twoThenJunk, 3, 2, 0},
        {"two good frames, run of two", &twoThenJunk, 2, 3, 0},
        {"long run", &stream, 10, 3, 0},
        {"free-format look-alike before the frames", &freeLookAlike, 3, 3, starts[3] - inside},
        {"free-format look-alike, then two frames", &freeThenTwo, 3, 2, 0},
    };
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned offset = 12345;
        EXPECT_EQ(decoder->DetectFrame(c.bytes->data(), unsigned(c.bytes->size()), offset, c.count), c.code);
        EXPECT_EQ(offset, c.offset);
    }
    unsigned offset = 1;
    EXPECT_EQ(decoder->DetectFrame(nullptr, 0, offset, 3), 2);
    EXPECT_EQ(offset, 0u);
}

TEST_F(MpegFrameSearch, SkipsJunkAndCountsItsBytes) {
    std::vector<uint8_t> bytes(100 + stream.size(), 0x11);
    std::copy(stream.begin(), stream.end(), bytes.begin() + 100);
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    EXPECT_EQ(decoder->SkipFrame(bytes.data(), 50), 2);
    EXPECT_EQ(decoder->SkipFrame(bytes.data() + 50, unsigned(bytes.size() - 50)), 5);
    EXPECT_EQ(decoder->GetInfo().firstFramePosition, 100);
    EXPECT_EQ(decoder->SkipFrame(nullptr, 0), 3);
    EXPECT_EQ(decoder->GetInfo().framePosition, 100);
    EXPECT_EQ(decoder->SkipFrame(nullptr, 0), 3);
    EXPECT_EQ(decoder->GetInfo().framePosition, 100 + int64_t(sizes[0]));
    EXPECT_EQ(decoder->AudioPrecedesFrames() >= 0, true);
    // A reset forgets the stream: the next frame is a first frame again.
    decoder->ResetDecoder(false);
    EXPECT_EQ(decoder->GetInfo().sampleRate, 0u);
    EXPECT_EQ(decoder->SkipFrame(stream.data(), unsigned(stream.size())), 5);
}

TEST(MpegFrameScan, VbrTagFrameIsReportedWithItsCounts) {
    TempFolder folder;
    const auto path = folder.Path("tagged.mp3");
    ASSERT_TRUE(mpegtest::MakeToneFile(path, 44100, 2, 1.0, "-c:a libmp3lame -q:a 4 -id3v2_version 0"));
    const auto bytes = mpegtest::ReadFileBytes(path);
    const auto packets = mpegtest::FfprobePacketSizes(path);
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    EXPECT_EQ(decoder->SkipFrame(bytes.data(), unsigned(bytes.size())), 5);
    EXPECT_EQ(decoder->SkipFrame(nullptr, 0), 4);
    const MPEG::StreamInfo& info = decoder->GetInfo();
    const MPEG::VbrTagData& tag = decoder->GetVbrTagData();
    EXPECT_TRUE(tag.valid);
    EXPECT_EQ(info.vbrFrames, int64_t(packets.size()));
    EXPECT_EQ(tag.frames, int64_t(packets.size()));
    // The encoder writes its own delay of 576 samples; the padding fills the last frame.
    EXPECT_EQ(info.vbrEncoderDelay, 576);
    EXPECT_EQ((44100 + 576 + info.vbrEncoderPadding) % 1152, 0);
    EXPECT_EQ(info.layer, 3);
    // The checksum of the encoder's tag, as this library computes it for its own tags.
    ASSERT_TRUE(tag.hasEncoderTag);
    const uint16_t crc = MPEG::EncoderTagCrc16(bytes.data(), tag.encoderTagOffset + 34);
    EXPECT_EQ(bytes[tag.encoderTagOffset + 34], crc >> 8);
    EXPECT_EQ(bytes[tag.encoderTagOffset + 35], crc & 0xFF);
    EXPECT_EQ(decoder->SkipFrame(nullptr, 0), 3);
    EXPECT_EQ(decoder->GetInfo().frameBytes, uint32_t(packets[0]));

    // The same frame found by DetectFrame is not counted as a frame of the run.
    unsigned offset = 0;
    EXPECT_EQ(decoder->DetectFrame(bytes.data(), unsigned(bytes.size()), offset, 3), 3);
    EXPECT_GT(offset, 0u);
}

}  // namespace
