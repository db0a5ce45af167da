// Independent check against ffmpeg's raw PCM conversions. Integer sources and floating-to-floating
// conversions must agree bit for bit; floating-to-integer conversions may differ by one unit,
// since ffmpeg rounds to nearest where our rule truncates toward zero.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "convert/copy_convert_samples.h"
#include "sample_reference.h"
#include "scratch_dir.h"

namespace dsp_test::ffmpeg_crosscheck_test {
namespace {

namespace fs = std::filesystem;

// The same name goes after -f for the input and for the outputs. Everything wider than a byte is
// named little endian, so the files hold the samples exactly as they lie in memory on a
// little-endian host.
const char* RawFormat(Type t) {
    switch (t) {
        case Type::U8:
            return "u8";
        case Type::S16:
            return "s16le";
        case Type::S24:
            return "s24le";
        case Type::S32:
            return "s32le";
        case Type::F32:
            return "f32le";
        case Type::F64:
            return "f64le";
    }
    return "";
}


void WriteAll(const fs::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Source samples: every code of an 8-bit source, the limits and random codes of the wider integer
// types, and finite floating values in and somewhat beyond full scale (ffmpeg's handling of NaN and
// infinities is not defined, so they stay out).
std::vector<unsigned char> MakeSource(Type t, std::size_t count, std::mt19937_64& rng) {
    const std::size_t bytes = Info(t).bytes;
    std::vector<unsigned char> v(count * bytes);
    if (!Info(t).isFloat) {
        // Any bit pattern is a valid integer code, so random bytes need no further shaping.
        // Floating sources can't be made this way because some patterns are NaN or infinite.
        for (auto& b : v)
            b = static_cast<unsigned char>(rng());
        if (t == Type::U8) {
            for (std::size_t i = 0; i < 256; ++i)
                v[i] = static_cast<unsigned char>(i);
        }
        // The most negative and most positive codes, and zero.
        std::memset(v.data(), 0, bytes);
        v[2 * bytes - 1] = 0x80;
        // Samples are little endian, so the sign bit sits in the last byte. For S24, sample 2
        // becomes FF FF 7F, which is 8388607.
        std::memset(v.data() + 2 * bytes, 0xFF, bytes);
        v[3 * bytes - 1] = 0x7F;
        return v;
    }
    const double fixed[] = {0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -1.5, 0.99999, -0.99999, 1e-6, -1e-6};
    std::uniform_real_distribution<double> dist(-1.1, 1.1);
    for (std::size_t i = 0; i < count; ++i) {
        // The first 11 samples are the fixed values and the rest are drawn. Both reach past 1.0 in
        // magnitude, so conversions to integers have to saturate as well as scale.
        const double x = i < std::size(fixed) ? fixed[i] : dist(rng);
        if (t == Type::F32) {
            const float f = static_cast<float>(x);
            // Copied bytewise because the buffer is a plain byte array, not an array of floats.
            std::memcpy(v.data() + 4 * i, &f, 4);
        } else {
            std::memcpy(v.data() + 8 * i, &x, 8);
        }
    }
    return v;
}

// A double holds integers of up to 32 bits exactly, so the difference of two codes taken from this
// result has no rounding of its own.
double SampleValue(Type t, const unsigned char* p) {
    return Info(t).isFloat ? RefReadFloat(t, p) : static_cast<double>(RefReadInt(t, p));
}

TEST(FfmpegCrossCheck, RawConversionsAgreeWithFfmpeg) {
    // The shell's exit status is zero only if it finds the program. A machine without ffmpeg skips
    // the test instead of failing it.
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    ScratchDir dir("dsp_ffmpeg");
    // With an empty path, the file names below would resolve against the current directory.
    ASSERT_FALSE(dir.Path().empty());
    // The fixed seed makes a failure repeatable. One generator runs through all source types, so
    // their order also determines the data.
    std::mt19937_64 rng(77);
    constexpr std::size_t kCount = 4096;

    for (Type from : kAllTypes) {
        SCOPED_TRACE(std::string("from ") + Info(from).name);
        const auto source = MakeSource(from, kCount, rng);
        const fs::path input = dir.Path() / (std::string("in_") + Info(from).name + ".raw");
        WriteAll(input, source);

        // A raw file has no header, so format, rate and channel count must come before -i. With
        // -nostdin ffmpeg can't wait for input from a terminal.
        std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f ") +
                              RawFormat(from) + " -ar 48000 -ac 1 -i '" + input.string() + "'";
        // Options ahead of an output name apply to that output, so a single run converts the input
        // to every target type.
        for (Type to : kAllTypes) {
            command += std::string(" -f ") + RawFormat(to) + " '" +
                       (dir.Path() / (std::string("out_") + Info(from).name + "_" + Info(to).name + ".raw"))
                           .string() +
                       "'";
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        for (Type to : kAllTypes) {
            SCOPED_TRACE(std::string("to ") + Info(to).name);
            const auto theirs =
                ReadWholeFile(dir.Path() / (std::string("out_") + Info(from).name + "_" + Info(to).name + ".raw"));
            // Checked before comparing, because the loop below indexes both buffers by kCount.
            ASSERT_EQ(theirs.size(), kCount * Info(to).bytes);
            std::vector<unsigned char> ours(theirs.size());
            ASSERT_TRUE(dsp::CopyConvertSamples(ours.data(), Info(to).bits, Info(to).isFloat, source.data(),
                                                Info(from).bits, Info(from).isFloat, kCount, 1));
            // Only this direction differs by rule: a scaled value of 2.7 truncates to 2 but rounds
            // to 3.
            const bool rounds = Info(from).isFloat && !Info(to).isFloat;
            int differing = 0;
            for (std::size_t i = 0; i < kCount; ++i) {
                const unsigned char* a = ours.data() + i * Info(to).bytes;
                const unsigned char* b = theirs.data() + i * Info(to).bytes;
                // Comparing bytes also tells 0.0 from -0.0, which comparing values would not.
                if (!rounds) {
                    ASSERT_EQ(std::memcmp(a, b, Info(to).bytes), 0)
                        << "sample " << i << ": ours " << SampleValue(to, a) << ", ffmpeg "
                        << SampleValue(to, b);
                } else {
                    const double diff = SampleValue(to, a) - SampleValue(to, b);
                    ASSERT_LE(std::abs(diff), 1.0) << "sample " << i << ": ours " << SampleValue(to, a)
                                                   << ", ffmpeg " << SampleValue(to, b);
                    // The comparison adds 1 for a differing sample and 0 for an equal one.
                    differing += diff != 0.0;
                }
            }
            if (rounds) {
                // Rounding and truncation must actually disagree somewhere, or the check proves little.
                EXPECT_GT(differing, 0);
            }
        }
    }
}

}  // namespace
}  // namespace dsp_test::ffmpeg_crosscheck_test
