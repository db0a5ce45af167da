// Each vector form of the packed 24-bit conversions and of the planar to interleaved moves, chosen
// by lowering the widest form the kernels may use: the narrower forms run here even on a processor
// that has the wider ones, and each gives the scalar reference's bits, edge values included, for
// runs of every length.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "convert/copy_convert_samples.h"
#include "convert/layout_convert.h"
#include "convert/simd_convert_x86.h"
#include "sample_reference.h"

namespace dsp_test::conversion_simd_levels_test {
namespace {

using dsp::kernels::simd::SimdLevel;

struct LevelCase {
    SimdLevel level;
    const char* name;
};
const LevelCase kSimdLevels[] = {{SimdLevel::Sse2, "sse2"}, {SimdLevel::Avx2, "avx2"}, {SimdLevel::Avx512, "avx512"}};

// Holds the kernels to a level for one scope.
class SimdLevelScope {
public:
    explicit SimdLevelScope(SimdLevel level) { dsp::kernels::simd::SetSimdLevelCap(level); }
    ~SimdLevelScope() { dsp::kernels::simd::SetSimdLevelCap(SimdLevel::Avx512); }
    SimdLevelScope(const SimdLevelScope&) = delete;
    SimdLevelScope& operator=(const SimdLevelScope&) = delete;
};

// Full scale, one code either side of it and of zero, beyond full scale, infinities, NaN of both
// signs, denormals and signed zeros.
std::vector<double> EdgeValues() {
    const double lsb = std::ldexp(1.0, -23);
    return {1.0,
            -1.0,
            1.0 - lsb,
            -1.0 + lsb,
            1.0 - lsb / 2,
            -1.0 + lsb / 2,
            std::nextafter(1.0f, 2.0f),
            std::nextafter(-1.0f, -2.0f),
            1.5,
            -1.5,
            1e30,
            -1e30,
            std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            static_cast<double>(std::numeric_limits<float>::denorm_min()),
            -1e-40,
            1e-40,
            0.0,
            -0.0,
            lsb,
            -lsb,
            lsb * 0.999,
            -lsb * 0.999,
            lsb * 1.5,
            -lsb * 1.5};
}

// A run of n samples: random values inside full scale with the edge values spread through it.
std::vector<double> EdgeRun(std::size_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> inside(-1.0, 1.0);
    const std::vector<double> edges = EdgeValues();
    std::vector<double> run(n);
    for (std::size_t i = 0; i < n; ++i) {
        run[i] = rng() % 3 == 0 ? edges[rng() % edges.size()] : inside(rng);
    }
    return run;
}

// Run lengths through every loop of every form and its tail: all up to 140, then longer ones.
std::vector<std::size_t> RunLengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 140; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n : {191, 192, 193, 255, 256, 257, 1000, 4099}) {
        lengths.push_back(n);
    }
    return lengths;
}

constexpr std::size_t kGuardBytes = 32;

// Converts `count` samples of `from` (bytes at src) to `to` and compares every byte with the
// reference, and the guard bytes on both sides with their fill.
void ExpectConversionMatchesReference(Type to, Type from, const std::vector<unsigned char>& src, std::size_t count) {
    const std::size_t outBytes = count * Info(to).bytes;
    std::vector<unsigned char> out(outBytes + 2 * kGuardBytes, 0xEE);
    ASSERT_TRUE(dsp::CopyConvertSamples(out.data() + kGuardBytes, Info(to).bits, Info(to).isFloat, src.data(),
                                        Info(from).bits, Info(from).isFloat, count, 1));
    std::vector<unsigned char> want(Info(to).bytes);
    for (std::size_t i = 0; i < count; ++i) {
        RefConvert(to, want.data(), from, src.data() + i * Info(from).bytes);
        ASSERT_EQ(std::memcmp(out.data() + kGuardBytes + i * want.size(), want.data(), want.size()), 0)
            << "sample " << i << " of " << count;
    }
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        ASSERT_EQ(out[i], 0xEE) << "guard byte before, " << i;
        ASSERT_EQ(out[kGuardBytes + outBytes + i], 0xEE) << "guard byte after, " << i;
    }
}

TEST(ConversionSimdLevels, FloatingToPacked24MatchesTheReferenceAtEveryLevel) {
    std::mt19937_64 rng(24);
    for (const LevelCase& level : kSimdLevels) {
        SimdLevelScope scope(level.level);
        for (Type from : {Type::F32, Type::F64}) {
            for (std::size_t n : RunLengths()) {
                SCOPED_TRACE(std::string(level.name) + " " + Info(from).name + " n=" + std::to_string(n));
                const std::vector<double> values = EdgeRun(n, rng);
                std::vector<unsigned char> src(n * Info(from).bytes);
                for (std::size_t i = 0; i < n; ++i) {
                    if (from == Type::F32) {
                        const float f = static_cast<float>(values[i]);
                        std::memcpy(src.data() + 4 * i, &f, 4);
                    } else {
                        std::memcpy(src.data() + 8 * i, &values[i], 8);
                    }
                }
                ExpectConversionMatchesReference(Type::S24, from, src, n);
            }
        }
    }
}

// Float runs that are inside full scale but for at most one edge value: the forms that convert
// whole blocks without the clamps when a block holds no edge value must see the one that does,
// wherever it lies (first or last sample of a block, the run's last sample), and leave the blocks
// beside it as they are.
TEST(ConversionSimdLevels, FloatToPacked24FindsASingleEdgeValueInARunInsideFullScale) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<float> inside(-0.999999f, 0.999999f);
    const std::vector<double> values = EdgeValues();
    std::vector<std::optional<double>> edges(values.begin(), values.end());
    edges.push_back(std::nullopt);  // no edge value: the run stays inside full scale
    for (const LevelCase& level : kSimdLevels) {
        SimdLevelScope scope(level.level);
        for (std::size_t n : {128, 131, 256, 259, 4099}) {
            for (const std::optional<double>& edge : edges) {
                for (std::size_t at : {std::size_t{0}, std::size_t{127}, std::size_t{128}, n - 1, rng() % n}) {
                    SCOPED_TRACE(std::string(level.name) + " n=" + std::to_string(n) + " at " + std::to_string(at) +
                                 (edge ? " edge " + std::to_string(*edge) : " no edge"));
                    std::vector<unsigned char> src(4 * n);
                    for (std::size_t i = 0; i < n; ++i) {
                        const float f = edge && i == at ? static_cast<float>(*edge) : inside(rng);
                        std::memcpy(src.data() + 4 * i, &f, 4);
                    }
                    ExpectConversionMatchesReference(Type::S24, Type::F32, src, n);
                }
            }
        }
    }
}

TEST(ConversionSimdLevels, Packed24ToFloatingMatchesTheReferenceAtEveryLevel) {
    std::mt19937_64 rng(42);
    const std::int32_t kEdgeCodes[] = {-8388608, 8388607, 0, -1, 1, -8388607, 4194304, -4194304};
    for (const LevelCase& level : kSimdLevels) {
        SimdLevelScope scope(level.level);
        for (Type to : {Type::F32, Type::F64}) {
            for (std::size_t n : RunLengths()) {
                SCOPED_TRACE(std::string(level.name) + " " + Info(to).name + " n=" + std::to_string(n));
                std::vector<unsigned char> src(3 * n);
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int32_t code = rng() % 4 == 0 ? kEdgeCodes[rng() % std::size(kEdgeCodes)]
                                                             : static_cast<std::int32_t>(rng() % 16777216) - 8388608;
                    for (int b = 0; b < 3; ++b) {
                        src[3 * i + b] = static_cast<unsigned char>(static_cast<std::uint32_t>(code) >> (8 * b));
                    }
                }
                ExpectConversionMatchesReference(to, Type::S24, src, n);
            }
        }
    }
}

// Planes to interleaved frames for channel counts that the eight-plane transpose takes (8, 16,
// 24), next to counts it leaves to the four-plane form (4, 12), same type and with a type change
// (which goes through a converted block of planes first); frame counts around its step of eight.
TEST(ConversionSimdLevels, PlanarToInterleavedMatchesTheReferenceAtEveryLevel) {
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<float> inside(-1.0f, 1.0f);
    std::vector<std::size_t> frameCounts;
    for (std::size_t n = 0; n <= 41; ++n) {
        frameCounts.push_back(n);
    }
    for (std::size_t n : {63, 64, 65, 1000, 4099}) {
        frameCounts.push_back(n);
    }
    for (const LevelCase& level : kSimdLevels) {
        SimdLevelScope scope(level.level);
        for (Type from : {Type::F32, Type::S32}) {
            for (std::uint32_t channels : {4u, 8u, 12u, 16u, 24u}) {
                for (std::size_t frames : frameCounts) {
                    SCOPED_TRACE(std::string(level.name) + " " + Info(from).name + " channels=" +
                                 std::to_string(channels) + " frames=" + std::to_string(frames));
                    const std::size_t samples = frames * channels;
                    std::vector<unsigned char> src(4 * samples);
                    for (std::size_t i = 0; i < samples; ++i) {
                        const float f = inside(rng);
                        const std::uint32_t bits = from == Type::F32 ? 0 : static_cast<std::uint32_t>(rng());
                        std::memcpy(src.data() + 4 * i, from == Type::F32 ? static_cast<const void*>(&f) : &bits, 4);
                    }
                    std::vector<unsigned char> out(4 * samples + 2 * kGuardBytes, 0xEE);
                    ASSERT_TRUE(dsp::CopyConvertPlanarToInterleaved(out.data() + kGuardBytes, 32, true, src.data(),
                                                                    frames, channels, 32, from == Type::F32));
                    unsigned char want[4];
                    for (std::size_t f = 0; f < frames; ++f) {
                        for (std::uint32_t k = 0; k < channels; ++k) {
                            RefConvert(Type::F32, want, from, src.data() + 4 * (k * frames + f));
                            ASSERT_EQ(std::memcmp(out.data() + kGuardBytes + 4 * (f * channels + k), want, 4), 0)
                                << "frame " << f << ", channel " << k;
                        }
                    }
                    for (std::size_t i = 0; i < kGuardBytes; ++i) {
                        ASSERT_EQ(out[i], 0xEE) << "guard byte before, " << i;
                        ASSERT_EQ(out[kGuardBytes + 4 * samples + i], 0xEE) << "guard byte after, " << i;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace dsp_test::conversion_simd_levels_test
