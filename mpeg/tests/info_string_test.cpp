/*
 * Checks the text that MPEG::Info2String builds from a StreamInfo. The loop copies each row's five
 * numbers into a fresh info and compares the result with the row's string. The last two rows pin
 * that unknown version and layer codes still return true and print X.X and Unknown.
 */
#include <gtest/gtest.h>

#include "mpeg/decoder.h"

namespace {

TEST(MpegInfoString, DescribesFramesAndUnknownFields) {
    struct Case {
        uint16_t version, layer, mode;
        uint32_t rate, bitRate;
        const char* text;
    } cases[] = {
        {1, 3, 1, 44100, 128, "MPEG 1.0 layer III 44100Hz joint-stereo 128Kbps"},
        {2, 2, 3, 24000, 64, "MPEG 2.0 layer II 24000Hz mono 64Kbps"},
        {3, 1, 2, 8000, 32, "MPEG 2.5 layer I 8000Hz dual-channel 32Kbps"},
        {0, 0, 0, 0, 0, "MPEG X.X layer Unknown 0Hz stereo 0Kbps"},
        {4, 7, 0, 48000, 320, "MPEG X.X layer Unknown 48000Hz stereo 320Kbps"},
    };
    for (const Case& c : cases) {
        MPEG::StreamInfo info;
        info.version = c.version;
        info.layer = c.layer;
        info.mode = c.mode;
        info.sampleRate = c.rate;
        info.bitRate = c.bitRate;
        std::string text;
        EXPECT_TRUE(MPEG::Info2String(info, text));
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
