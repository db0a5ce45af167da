// 1920x1080 frames through the colour-space converter against libswscale doing the same
// conversion with the same matrix and range: BGR (4-byte pixels) to YUYV, and YUYV to RGB
// (4-byte pixels). One program, so that the ratios come from one run.
//
// Names: <direction>/<impl>, impl Ours or Swscale; counters report pixels per second.

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "image/color_space_converter.h"

namespace {

constexpr int kColourWidth = 1920, kColourHeight = 1080;
constexpr size_t kColourPixels = size_t(kColourWidth) * kColourHeight;

// Fills every byte, the fourth of each pixel included, from a fixed seed, so both converters get
// the same frame. The top byte of the state is used because the low bits of such a generator
// repeat after short periods.
std::vector<uint8_t> ColourBgr0Frame() {
    std::vector<uint8_t> frame(kColourPixels * 4);
    uint32_t state = 12345;
    for (auto& b : frame) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    return frame;
}

// BT.601, limited range, in libswscale's terms.
SwsContext* ColourSwsContext(AVPixelFormat from, AVPixelFormat to) {
    // Source and destination sizes are equal, so no picture scaling takes place. The caller owns
    // the context and releases it with sws_freeContext.
    SwsContext* ctx = sws_getContext(kColourWidth, kColourHeight, from, kColourWidth, kColourHeight, to,
                                     SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const int* coefs = sws_getCoefficients(SWS_CS_ITU601);
    const bool rgbIn = from == AV_PIX_FMT_BGR0;
    // A range flag of 1 means full and 0 limited: RGB is full range and YUV limited, so BGR0 input
    // gives 1 and 0, YUYV input 0 and 1. The last three arguments are neutral: brightness 0,
    // contrast and saturation 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(ctx, coefs, rgbIn ? 1 : 0, coefs, rgbIn ? 0 : 1, 0, 1 << 16, 1 << 16);
    return ctx;
}

void SetColourCounter(benchmark::State& state) {
    // Needs the final iteration count, so it is called after the loop. With 2,073,600 pixels a
    // frame, 2 ms per iteration reads as about 1.04e9.
    state.counters["pixels/s"] =
        benchmark::Counter(double(state.iterations()) * double(kColourPixels), benchmark::Counter::kIsRate);
}

void BgrToYuyvOurs(benchmark::State& state) {
    const std::vector<uint8_t> in = ColourBgr0Frame();
    std::vector<uint8_t> out(kColourPixels * 2);
    // 0.299 and 0.114 are the BT.601 weights of red and blue. They have to stay in step with
    // SWS_CS_ITU601 in ColourSwsContext, or the two sides would compute different conversions.
    const image::ColorSpaceConverter csc(0.299, 0.114, false);
    for (auto _ : state) {
        csc.BGR2YUYV(out.data(), in.data(), unsigned(kColourPixels), 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetColourCounter(state);
}

// One frame through libswscale per iteration: `in` of `inBytes` per pixel to `outBytes` per pixel.
void RunSwscale(benchmark::State& state, const std::vector<uint8_t>& in, AVPixelFormat inFormat, int inBytes,
                AVPixelFormat outFormat, int outBytes) {
    std::vector<uint8_t> out(kColourPixels * size_t(outBytes));
    SwsContext* ctx = ColourSwsContext(inFormat, outFormat);
    // Packed formats use plane 0 only; the other pointers and strides are zero. Rows have no
    // padding, so a 4-byte format has a stride of 7680 bytes.
    const uint8_t* src[4] = {in.data()};
    const int srcStride[4] = {kColourWidth * inBytes};
    uint8_t* dst[4] = {out.data()};
    const int dstStride[4] = {kColourWidth * outBytes};
    for (auto _ : state) {
        // The slice starts at row 0 and spans the full height, so one call converts a whole frame.
        sws_scale(ctx, src, srcStride, 0, kColourHeight, dst, dstStride);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    SetColourCounter(state);
}

void BgrToYuyvSwscale(benchmark::State& state) {
    RunSwscale(state, ColourBgr0Frame(), AV_PIX_FMT_BGR0, 4, AV_PIX_FMT_YUYV422, 2);
}

// Converts the noise frame instead of drawing random YUYV bytes, so both YUYV benchmarks read the
// same values, all of them produced from real RGB pixels.
std::vector<uint8_t> ColourYuyvFrame() {
    const std::vector<uint8_t> in = ColourBgr0Frame();
    std::vector<uint8_t> yuyv(kColourPixels * 2);
    const image::ColorSpaceConverter csc(0.299, 0.114, false);
    csc.BGR2YUYV(yuyv.data(), in.data(), unsigned(kColourPixels), 4);
    return yuyv;
}

void YuyvToRgbOurs(benchmark::State& state) {
    const std::vector<uint8_t> in = ColourYuyvFrame();
    std::vector<uint8_t> out(kColourPixels * 4);
    const image::ColorSpaceConverter csc(0.299, 0.114, false);
    for (auto _ : state) {
        // Here the 4 is the size of an output pixel; in BGR2YUYV it is that of an input pixel.
        csc.YUYV2RGB(out.data(), in.data(), unsigned(kColourPixels), 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetColourCounter(state);
}

void YuyvToRgbSwscale(benchmark::State& state) {
    RunSwscale(state, ColourYuyvFrame(), AV_PIX_FMT_YUYV422, 2, AV_PIX_FMT_RGB0, 4);
}

BENCHMARK(BgrToYuyvOurs)->Name("BgrToYuyv/Ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BgrToYuyvSwscale)->Name("BgrToYuyv/Swscale")->Unit(benchmark::kMillisecond);
BENCHMARK(YuyvToRgbOurs)->Name("YuyvToRgb/Ours")->Unit(benchmark::kMillisecond);
BENCHMARK(YuyvToRgbSwscale)->Name("YuyvToRgb/Swscale")->Unit(benchmark::kMillisecond);

}  // namespace
