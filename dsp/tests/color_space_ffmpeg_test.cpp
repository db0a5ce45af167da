/*
 * Compares the converter with the ffmpeg command-line tool on a grid of colours, skipping when the
 * tool is absent. For each space, ffmpeg turns one raw BGR file into YUYV and the converter does
 * the same in memory; then both decode ffmpeg's YUYV to RGB. Data passes to and from ffmpeg
 * through files in a scratch directory, so each command must succeed before its output is read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/color_space_converter.h"
#include "scratch_dir.h"

namespace dsp_test::csc_ffmpeg_test {
namespace {

namespace fs = std::filesystem;

// The stream is closed on return, so the bytes are flushed before ffmpeg opens the file.
void CscWriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Point sampling keeps the converter from blending neighbouring pairs into one pair's chroma;
// the accurate flags make it round per pixel as ours does.
int CscFfmpeg(const std::string& args) {
    // -y lets each space overwrite the outputs of the one before, as the file names are reused;
    // -nostdin keeps ffmpeg from waiting on the terminal.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    return std::system(command.c_str());
}

}  // namespace

// A 16-step grid of RGB colours, each as a pair of equal pixels, through ours and ffmpeg: Y'CbCr
// within one code value, and back to RGB within 4 (the two round the inverse differently).
TEST(ColorSpaceFfmpeg, GridAgreesWithFfmpeg) {
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Space {
        const char* name;
        double kr, kb;
        bool full;
        const char* matrix;
    } const spaces[] = {
        {"BT.601", 0.299, 0.114, false, "bt601"},
        {"BT.709", 0.2126, 0.0722, false, "bt709"},
        {"BT.601 full", 0.299, 0.114, true, "bt601"},
    };
    constexpr unsigned kWidth = 128, kHeight = 64;  // 64 pairs a row, 4096 colours
    std::vector<uint8_t> bgr0;
    // Steps of 17 reach both ends, as 15 * 17 = 255. Each colour fills two neighbouring pixels, so
    // averaging a pair's chroma changes nothing: 4096 * 2 = 128 * 64.
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned g = 0; g < 16; ++g)
            for (unsigned b = 0; b < 16; ++b)
                for (int twice = 0; twice < 2; ++twice)
                    bgr0.insert(bgr0.end(), {uint8_t(b * 17), uint8_t(g * 17), uint8_t(r * 17), 0});
    ASSERT_EQ(bgr0.size(), size_t(kWidth) * kHeight * 4);

    ScratchDir dir("dsp_csc");
    // With an empty path the files would land in the working directory.
    ASSERT_FALSE(dir.Path().empty());
    const fs::path in = dir.Path() / "in.bgr0", yuyv = dir.Path() / "out.yuyv", back = dir.Path() / "back.bgr0";
    CscWriteFile(in, bgr0);
    const std::string size = " -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight);
    for (const Space& s : spaces) {
        SCOPED_TRACE(s.name);
        // ffmpeg calls full range pc and limited range tv.
        const std::string range = s.full ? "pc" : "tv";
        ASSERT_EQ(CscFfmpeg("-f rawvideo -pix_fmt bgr0" + size + " -i " + in.string() +
                            " -sws_flags neighbor+accurate_rnd+full_chroma_int -vf scale=out_color_matrix=" + s.matrix +
                            ":out_range=" + range + " -f rawvideo -pix_fmt yuyv422 " + yuyv.string()),
                  0);
        const std::vector<uint8_t> theirs = ReadWholeFile(yuyv);
        // YUYV takes two bytes a pixel against four for bgr0; a short file stops here, before the
        // loop indexes it.
        ASSERT_EQ(theirs.size(), bgr0.size() / 2);

        const image::ColorSpaceConverter csc(s.kr, s.kb, s.full);
        std::vector<uint8_t> ours(theirs.size());
        ASSERT_TRUE(csc.BGR2YUYV(ours.data(), bgr0.data(), kWidth * kHeight, 4));
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
        EXPECT_LE(worst, 1);

        // Both decode ffmpeg's Y'CbCr.
        ASSERT_EQ(CscFfmpeg("-f rawvideo -pix_fmt yuyv422" + size + " -i " + yuyv.string() +
                            " -sws_flags neighbor+accurate_rnd+full_chroma_int -vf scale=in_color_matrix=" + s.matrix +
                            ":in_range=" + range + " -f rawvideo -pix_fmt rgb0 " + back.string()),
                  0);
        const std::vector<uint8_t> theirRgb = ReadWholeFile(back);
        ASSERT_EQ(theirRgb.size(), bgr0.size());
        std::vector<uint8_t> ourRgb(bgr0.size());
        // Starting from ffmpeg's bytes, not ours, keeps forward differences out of the inverse
        // comparison. The file read back is rgb0, red first, the order YUYV2RGB writes.
        ASSERT_TRUE(csc.YUYV2RGB(ourRgb.data(), theirs.data(), kWidth * kHeight, 4));
        worst = 0;
        // Every fourth byte is skipped: it is padding in rgb0 but alpha in ours.
        for (size_t i = 0; i < ourRgb.size(); ++i)
            if (i % 4 != 3)
                worst = std::max(worst, std::abs(int(ourRgb[i]) - int(theirRgb[i])));
        EXPECT_LE(worst, 4);
    }
}

}  // namespace dsp_test::csc_ffmpeg_test
