// The panel screen's work per update: packing the whole screen, drawing one label, and a meter
// strip (a small rectangle and its region), with libpng's encode of the same screen as 8-bit
// grey and a memcpy of 1024 bytes as anchors.

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "graphics/QmScreen.h"

namespace {

using namespace DotMatrix::Graphics;

// A glyph sheet of 256 cells of 6 × 8 with some ink in each, written once.
std::shared_ptr<Font> BenchFont() {
    // The lambda runs on the first call only. Later calls return the same shared font, so no
    // benchmark pays for building the sheet again.
    static std::shared_ptr<Font> font = [] {
        // Cells sit 8 pixels apart while ink goes into columns 0 to 5, so two blank columns part
        // the glyphs. Because x * 3 never changes the remainder by 3, a glyph's row is either
        // fully inked or empty: cell 0 has rows 0, 3 and 6, cell 1 has rows 1, 4 and 7.
        Bitmap sheet(256 * 8, 8);
        for (uint32_t c = 0; c < 256; ++c)
            for (uint32_t y = 0; y < 8; ++y)
                for (uint32_t x = 0; x < 6; ++x)
                    if (((c + x * 3 + y * 5) % 3) == 0)
                        sheet.SetPixel(c * 8 + x, y, true);
        const std::string path = (std::filesystem::temp_directory_path() / "karbis-bench-font.bmp").string();
        (void)sheet.WriteToFile(path).Silent();
        auto made = FontFactory::CreateFont_(L"small", std::wstring(path.begin(), path.end()), 6, 8, 8,
                                             FontEncoding::Windows1251);
        // Has to stay after CreateFont_, which is given this path.
        std::filesystem::remove(path);
        return made;
    }();
    return font;
}

std::unique_ptr<QmScreen> BusyScreen() {
    auto screen = std::make_unique<QmScreen>(128, 64);
    // Eight lines, each 8 pixels high, cover all 64 rows.
    for (int i = 0; i < 8; ++i)
        screen->DrawText(L"Karbis 87.50 MHz", Rectangle(0, i * 8, 128, 8), BenchFont(), Color::White,
                         Alignment::Begin, Alignment::Begin, TextLineSplit::None, 0, false);
    // Drops the requests left by this setup, so they don't carry over into the timed loop.
    screen->ClearRedrawRequests();
    return screen;
}

void BM_FullScreenPacking(benchmark::State& state) {
    auto screen = BusyScreen();
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        // clear() keeps the capacity, so later passes can reuse the storage of the first.
        bytes.clear();
        screen->GetRegionData(bytes, Rectangle(0, 0, 128, 64));
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_FullScreenPacking);

void BM_LabelDrawText(benchmark::State& state) {
    auto screen = BusyScreen();
    const auto font = BenchFont();
    for (auto _ : state) {
        // Blacks out the label's rectangle first; without it each pass would draw over the text of
        // the last one. The erase is part of the measured time.
        screen->DrawRect(Rectangle(12, 24, 104, 8), Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid);
        screen->DrawText(L"Frequency 87.5", Rectangle(12, 24, 104, 8), font, Color::White, Alignment::Center,
                         Alignment::Center, TextLineSplit::None, 0, false);
        screen->ClearRedrawRequests();
    }
}
BENCHMARK(BM_LabelDrawText);

void BM_MeterStrip(benchmark::State& state) {
    auto screen = BusyScreen();
    std::vector<uint8_t> bytes;
    int level = 0;
    for (auto _ : state) {
        // Runs 1, 2, up to 19, then 0, so the passes cover different bar widths, an empty bar
        // included.
        level = (level + 1) % 20;
        // Repainting the whole strip removes the previous bar, which would otherwise stay visible
        // when the level falls from 19 to 0.
        screen->DrawRect(Rectangle(2, 50, 20, 4), Color::White, Color::Black, LineStyle::Solid, FillStyle::Solid);
        screen->DrawRect(Rectangle(3, 51, level, 2), Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
        bytes.clear();
        // The region encloses the strip, which spans columns 2 to 21 and rows 50 to 53, and starts
        // and ends on multiples of 8.
        screen->GetRegionData(bytes, Rectangle(0, 48, 24, 8));
        screen->ClearRedrawRequests();
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_MeterStrip);

void BM_PngEncodeAnchor(benchmark::State& state) {
    auto screen = BusyScreen();
    std::vector<uint8_t> grey(128 * 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x)
            grey[static_cast<size_t>(y) * 128 + x] = screen->GetPixel(x, y) ? 255 : 0;
    std::vector<uint8_t> out(64 * 1024);
    for (auto _ : state) {
        png_image image;
        // libpng's simplified API wants the struct zeroed, with its opaque pointer null, and the
        // version set before use.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        image.width = 128;
        image.height = 64;
        image.format = PNG_FORMAT_GRAY;
        // Holds the capacity going in and the encoded length coming out, so it must be reset on
        // each pass.
        png_alloc_size_t size = out.size();
        png_image_write_to_memory(&image, out.data(), &size, 0, grey.data(), 0, nullptr);
        png_image_free(&image);
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_PngEncodeAnchor);

void BM_Memcpy1024Anchor(benchmark::State& state) {
    // 1024 bytes is the whole screen at one bit per pixel: 128 * 64 / 8.
    std::vector<uint8_t> from(1024, 7), to(1024);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), 1024);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy1024Anchor);

}  // namespace
