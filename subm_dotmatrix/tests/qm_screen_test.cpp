// The one-bit screen: rectangles, redraw requests, the panel's byte packing, text with glyph
// sheets made by Python's imaging library (1-bit and 24-bit BMP files), rectangle sides and
// fills, and the frame written as BMP and read back by that library.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "child_program.h"
#include "graphics/QmScreen.h"
#include "screen_png.h"
#include "text/text_conv.h"

namespace qm_screen_test {

namespace stdfs = std::filesystem;
using namespace DotMatrix::Graphics;
using screen_test_support::ExpectScreen;
using screen_test_support::ScreenText;

// Checks the one-bit screen from its rectangles up to whole frames in files. Folder gives a test a
// temporary directory that goes away with the object; MakeSheet has Python write glyph sheets
// there, and the QmScreenText fixture loads them as fonts. Text is then checked by single pixels,
// by screen text, or by GlyphCode, which reads a character's code back out of the drawn glyph.
// Most checks also look at the pending redraw requests, which stay on the screen until they are
// fetched or cleared.
class Folder {
public:
    Folder() {
        // mkdtemp writes the final name over the X characters, so it needs a string it may change.
        // The path is set only on success, so the destructor never gets the unfilled pattern.
        std::string pattern = (stdfs::temp_directory_path() / "karbis-screen-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        // The error_code form reports a failed removal through ec, where the plain form would
        // throw out of a destructor.
        stdfs::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return (path / name).string(); }
    stdfs::path path;
};

// A glyph sheet of 256 cells written by Python's imaging library. "bar": every glyph lights its
// cell's left column and top row. "code": the top row, and the bottom row holds the cell's code
// in 8 bits, most significant left.
std::string MakeSheet(const Folder& folder, const std::string& name, const char* mode, int gw, int gh, int cs,
                      const char* kind) {
    const std::string path = folder.File(name);
    // Only pure black and white are used, so the conversion to 1 bit has nothing to dither and
    // both modes hold the same picture. For code 0x41 the bottom row lights offsets 1 and 7.
    const std::string program =
        "import sys\n"
        "from PIL import Image\n"
        "path, mode, gw, gh, cs, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), "
        "int(sys.argv[5]), sys.argv[6]\n"
        "img = Image.new('RGB', (256 * cs, gh), (0, 0, 0))\n"
        "px = img.load()\n"
        "for c in range(256):\n"
        "    x0 = c * cs\n"
        "    for i in range(gw): px[x0 + i, 0] = (255, 255, 255)\n"
        "    if kind == 'code':\n"
        "        for b in range(8):\n"
        "            if c & (0x80 >> b): px[x0 + b, gh - 1] = (255, 255, 255)\n"
        "    else:\n"
        "        for y in range(gh): px[x0, y] = (255, 255, 255)\n"
        "(img.convert('1') if mode == '1' else img).save(path, 'BMP')\n";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // Python opens the script.
    std::ofstream(folder.File("sheet.py")) << program;
    const karbis_test::CommandResult r = karbis_test::RunCapturing(
        "/usr/bin/python3 '" + folder.File("sheet.py") + "' '" + path + "' " + mode + " " + std::to_string(gw) + " " +
        std::to_string(gh) + " " + std::to_string(cs) + " " + kind);
    // A failure here is recorded but does not stop the test, and the path is returned all the
    // same.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return path;
}

// The code of the code-sheet glyph drawn with its top-left corner at (x, y).
int GlyphCode(const QmScreen& screen, int x, int y, int gh) {
    // Bits are read from the glyph's last row, leftmost first: lit pixels at offsets 0, 1, 5 and 6
    // give 11000110, or 0xC6. This works only for glyphs of the "code" sheet drawn at least 8
    // pixels wide.
    int code = 0;
    for (int b = 0; b < 8; ++b)
        code = (code << 1) | (screen.GetPixel(x + b, y + gh - 1) ? 1 : 0);
    return code;
}

TEST(Rectangle, Operations) {
    // A width of 0 alone does not make a rectangle empty, so code that needs an area can't rely on
    // Empty for it.
    EXPECT_FALSE(Rectangle(0, 0, 0, 5).Empty());
    EXPECT_TRUE(Rectangle().Empty());
    EXPECT_FALSE(Rectangle(0, 0, 4, 4).Intersects(Rectangle(4, 0, 4, 4)));  // touching
    EXPECT_TRUE(Rectangle(0, 0, 5, 4).Intersects(Rectangle(4, 0, 4, 4)));
    // Right and bottom edges are exclusive: columns 0 to 4 and 3 to 12 share 3 and 4, hence a
    // width of 2.
    EXPECT_EQ(Rectangle(0, 0, 5, 5).Intersect(Rectangle(3, 2, 10, 10)), Rectangle(3, 2, 2, 3));
    EXPECT_EQ(Rectangle(0, 0, 4, 4).Intersect(Rectangle(4, 0, 4, 4)), Rectangle());
    EXPECT_TRUE(Rectangle(0, 0, 8, 8).Contains(Rectangle(0, 0, 8, 8)));
    EXPECT_FALSE(Rectangle(0, 0, 8, 8).Contains(Rectangle(1, 1, 8, 1)));
    // The start is rounded down and the end up: columns 3 to 13 become 0 to 16, rows 5 to 9 become
    // 0 to 16.
    EXPECT_EQ(Rectangle(3, 5, 10, 4).GetRoundRect(), Rectangle(0, 0, 16, 16));
    EXPECT_EQ(Rectangle(8, 8, 8, 8).GetRoundRect(), Rectangle(8, 8, 8, 8));
}

TEST(QmScreen, RedrawRequestsAreRoundedMergedAndKeptOnTheScreen) {
    // Order is part of the result. A new request removes the older ones it covers, and this wins
    // over being covered itself; that is why an equal one ends up last. The request at (120, 60)
    // rounds to start at row 56 and is then cut at the screen's edges.
    struct Case {
        const char* name;
        std::vector<Rectangle> adds;
        std::vector<Rectangle> pending;
    } cases[] = {
        {"rounded", {{3, 5, 10, 4}}, {{0, 0, 16, 16}}},
        {"a contained request adds nothing", {{0, 0, 32, 16}, {8, 8, 8, 8}}, {{0, 0, 32, 16}}},
        {"an equal one moves to the end", {{0, 0, 8, 8}, {16, 0, 8, 8}, {0, 0, 8, 8}}, {{16, 0, 8, 8}, {0, 0, 8, 8}}},
        {"the full screen swallows all", {{0, 0, 8, 8}, {64, 32, 8, 8}, {0, 0, 128, 64}}, {{0, 0, 128, 64}}},
        {"partly overlapping requests are both kept", {{0, 0, 16, 8}, {8, 0, 16, 8}}, {{0, 0, 16, 8}, {8, 0, 16, 8}}},
        {"past the edge is kept inside", {{120, 60, 20, 20}}, {{120, 56, 8, 8}}},
        {"off the screen adds nothing", {{200, 0, 8, 8}}, {}},
    };
    for (const Case& c : cases) {
        QmScreen screen(128, 64);
        EXPECT_TRUE(screen.PendingRequests().empty());
        for (const Rectangle& r : c.adds)
            screen.AddRedrawRequest(r);
        EXPECT_EQ(screen.PendingRequests(), c.pending) << c.name;
    }
    QmScreen screen(128, 64);
    screen.AddRedrawRequest({0, 0, 8, 8});
    screen.CreateRedrawRequestFullScreen();
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 128, 64)});
    // The size is counted in pixels, while the data below holds one byte for 8 of them: 8192 / 8 =
    // 1024.
    EXPECT_EQ(screen.GetRedrawRequestsSize(), 128u * 64u);
    // Fetching the requests also takes them off the screen, so a second call would not return the
    // same ones.
    const auto requests = screen.GetRedrawRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->data.size(), 1024u);
    EXPECT_TRUE(screen.PendingRequests().empty());

    // A disabled screen neither draws nor records; pending requests stay.
    screen.AddRedrawRequest({0, 0, 8, 8});
    screen.SetEnabled(false);
    screen.DrawRect({16, 16, 8, 8}, Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    screen.Clear();
    EXPECT_FALSE(screen.GetPixel(16, 16));
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 8, 8)});
}

TEST(QmScreen, RegionDataIsThePanelsBytePacking) {
    // A 1 × 1 rectangle is all outline, so one pixel is lit without any fill.
    auto lit = [](std::initializer_list<std::pair<int, int>> pixels) {
        auto screen = std::make_unique<QmScreen>(128, 64);
        for (auto [x, y] : pixels)
            screen->DrawRect(Rectangle(x, y, 1, 1), Color::White, Color::White, LineStyle::Solid, FillStyle::None);
        return screen;
    };
    // The two sevens are there to show that a refused region neither clears nor resizes the
    // caller's vector.
    std::vector<uint8_t> bytes{7, 7};
    lit({{0, 0}})->GetRegionData(bytes, Rectangle(0, 4, 8, 8));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 7}));  // off the 8-row grid: untouched
    // One byte covers 8 rows of a single column, with the top row in the lowest bit. Rows 3 and 4
    // of column 7 give 0x08 + 0x10 = 0x18 in byte 7.
    struct Case {
        std::initializer_list<std::pair<int, int>> pixels;
        std::vector<uint8_t> expected;
    } cases[] = {
        {{{0, 0}}, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {{{0, 7}}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {{{1, 0}}, {0, 0x01, 0, 0, 0, 0, 0, 0}},
        {{{7, 3}, {7, 4}}, {0, 0, 0, 0, 0, 0, 0, 0x18}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        lit(c.pixels)->GetRegionData(out, Rectangle(0, 0, 8, 8));
        EXPECT_EQ(out, c.expected);
    }
    // Rows 8–15 in bytes 0–15, rows 16–23 in bytes 16–31.
    std::vector<uint8_t> out;
    // The region's own top row counts as row 0, so pixel (2, 8) lands in bit 0 of byte 2. Pixel
    // (15, 23) is the last row of the second band: bit 7 of byte 16 + 15.
    lit({{2, 8}, {3, 16}, {15, 23}})->GetRegionData(out, Rectangle(0, 8, 16, 16));
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[2], 0x01);
    EXPECT_EQ(out[16 + 3], 0x01);
    EXPECT_EQ(out[16 + 15], 0x80);
}

TEST(QmScreen, RectangleSidesDotsAndFills) {
    QmScreen screen(128, 64);
    // The rectangle covers columns 1 to 5, and the dotted line lights 2 and 4 of them.
    screen.DrawRectSide({1, 0, 5, 1}, {RectSide::Top}, Color::White, Color::White, LineStyle::Dotted, FillStyle::None);
    ExpectScreen(screen, 0, 0, 7, 1, "..#.#..\n", "dotted-top");
    QmScreen fill(128, 64);
    // Even with no side drawn, the fill keeps off the one-pixel ring where the sides would be, so
    // 6 × 4 fills only 4 × 2.
    fill.DrawRectSide({0, 0, 6, 4}, {}, Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    ExpectScreen(fill, 0, 0, 6, 4, "......\n.####.\n.####.\n......\n", "fill-inside-the-ring");
    QmScreen box(128, 64);
    box.DrawRect({0, 0, 5, 3}, Color::White, Color::Black, LineStyle::Solid, FillStyle::Solid);
    ExpectScreen(box, 0, 0, 5, 3, "#####\n#...#\n#####\n", "box");
    EXPECT_EQ(box.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 8, 8)});
}

// GoogleTest makes a new fixture object for each test, so every test writes its own sheets and
// gets its own fonts. The small font's glyphs are 6 pixels wide in cells of 8, which shows whether
// the text advances by the glyph or by the cell.
class QmScreenText : public ::testing::Test {
protected:
    void SetUp() override {
        small = FontFactory::CreateFont_(L"small", text::UTF8_UTF16(MakeSheet(folder, "bar.bmp", "1", 6, 8, 8, "bar")),
                                         6, 8, 8, FontEncoding::Windows1251);
        code = FontFactory::CreateFont_(L"code", text::UTF8_UTF16(MakeSheet(folder, "code.bmp", "RGB", 8, 8, 8, "code")),
                                        8, 8, 8, FontEncoding::Windows1251);
    }
    // Declared before the fonts, so it is destroyed after them and the sheet files outlast both.
    Folder folder;
    std::shared_ptr<Font> small;
    std::shared_ptr<Font> code;
};

TEST_F(QmScreenText, SingleLinePlacementAndFit) {
    QmScreen screen(128, 64);
    screen.DrawText(L"AB", {0, 0, 128, 8}, small, Color::White, Alignment::Center, Alignment::Begin,
                    TextLineSplit::None, 0, false);
    // Two glyphs of 6 pixels take 12, so the text starts at (128 - 12) / 2 = 58. Row 5 is below
    // the lit top row, so only the left columns show.
    for (int x = 0; x < 128; ++x)
        EXPECT_EQ(screen.GetPixel(x, 5), x == 58 || x == 64) << x;  // the glyphs' left columns
    // Unsplit text asks for its whole rectangle, not just for the 12 columns it uses.
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 128, 8)});

    // Ends at the last glyph that fits whole.
    QmScreen narrow(128, 64);
    narrow.DrawText(L"ABCD", {0, 0, 20, 8}, small, Color::White, Alignment::Begin, Alignment::Begin,
                    TextLineSplit::None, 0, false);
    // The fourth glyph would need columns 18 to 23 of a 20-pixel rectangle.
    ExpectScreen(narrow, 0, 4, 21, 1, "#.....#.....#........\n", "fit");

    // Black text on a lit area clears only the ink.
    QmScreen inverse(128, 64);
    inverse.DrawRect({0, 0, 16, 8}, Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    inverse.DrawText(L"A", {0, 0, 16, 8}, small, Color::Black, Alignment::Begin, Alignment::Begin,
                     TextLineSplit::None, 0, false);
    ExpectScreen(inverse, 0, 0, 8, 3, "......##\n.#######\n.#######\n", "black-on-white");

    // Cyrillic picks the upper cells of the 1251 table.
    QmScreen cyrillic(128, 64);
    cyrillic.DrawText(L"\u0416\u044f", {0, 0, 128, 8}, code, Color::White, Alignment::Begin, Alignment::Begin,
                      TextLineSplit::None, 0, false);
    EXPECT_EQ(GlyphCode(cyrillic, 0, 0, 8), 0xC6);
    EXPECT_EQ(GlyphCode(cyrillic, 8, 0, 8), 0xFF);
}

TEST_F(QmScreenText, LinesCutByLength) {
    QmScreen screen(128, 64);
    screen.ClearRedrawRequests();
    screen.DrawText(L"Hello   big world", {0, 0, 128, 64}, code, Color::White, Alignment::Begin, Alignment::Begin,
                    TextLineSplit::ByLength, 5, false);
    // Spaces at the start of a line are dropped, so the second line begins at "big", but a space
    // inside a line counts as one of its 5 characters.
    const char* lines[] = {"Hello", "big w", "orld"};
    for (int i = 0; i < 3; ++i) {
        std::string got;
        // Every glyph of this sheet has a lit top row, the space included, so the first dark
        // corner marks the end of the line.
        for (int k = 0; k < 5 && screen.GetPixel(k * 8, i * 8); ++k)
            got.push_back(static_cast<char>(GlyphCode(screen, k * 8, i * 8, 8)));
        EXPECT_EQ(got, lines[i]) << i;
    }
    EXPECT_FALSE(screen.GetPixel(0, 24));
    // Split text asks only for what it covers: 5 glyphs by 3 lines of 8 pixels, or 40 × 24.
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 40, 24)});

    // Nothing drawn and nothing recorded.
    struct Nothing {
        // A drawn glyph would light its top left pixel, so looking at (0, 0) is enough. The spaces
        // case shows that a text which is all skipped leaves no request either.
        const char* name;
        std::wstring text;
        Rectangle rect;
        TextLineSplit split;
        uint32_t count;
    } nothing[] = {
        {"split 2", L"abc", {0, 0, 128, 8}, static_cast<TextLineSplit>(2), 5},
        {"empty text", L"", {0, 0, 128, 8}, TextLineSplit::None, 0},
        {"width 0", L"abc", {0, 0, 0, 8}, TextLineSplit::None, 0},
        {"split count 0", L"abc", {0, 0, 128, 8}, TextLineSplit::ByLength, 0},
        {"only spaces", L"     ", {0, 0, 128, 8}, TextLineSplit::ByLength, 2},
    };
    for (const Nothing& n : nothing) {
        QmScreen empty(128, 64);
        empty.DrawText(n.text, n.rect, code, Color::White, Alignment::Begin, Alignment::Begin, n.split, n.count, false);
        EXPECT_TRUE(empty.PendingRequests().empty()) << n.name;
        EXPECT_FALSE(empty.GetPixel(0, 0)) << n.name;
    }
}

TEST_F(QmScreenText, SheetsAndFramesAsBmpFiles) {
    // A 1-bit and a 24-bit sheet of the same glyphs read alike.
    Bitmap one;
    Bitmap rgb;
    ASSERT_TRUE(one.ReadFromFile(MakeSheet(folder, "a1.bmp", "1", 8, 8, 8, "code")).IsOk());
    ASSERT_TRUE(rgb.ReadFromFile(MakeSheet(folder, "a24.bmp", "RGB", 8, 8, 8, "code")).IsOk());
    ASSERT_EQ(one.Width(), 2048u);
    ASSERT_EQ(rgb.Width(), 2048u);
    size_t litPixels = 0;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 2048; ++x) {
            ASSERT_EQ(one.GetPixel(x, y), rgb.GetPixel(x, y)) << x << "," << y;
            litPixels += one.GetPixel(x, y) ? 1 : 0;
        }
    // Each of the 8 code bits is set in half of the 256 codes, which gives 8 × 128 = 1024. The
    // code row is row 7, apart from the top row, so no pixel is counted twice.
    EXPECT_EQ(litPixels, 256u * 8 + 1024u);  // top rows, and 8 × 128 code bits

    // The frame written and read back by the imaging library.
    QmScreen screen(128, 64);
    screen.DrawText(L"Karbis", {3, 10, 100, 8}, small, Color::White, Alignment::Begin, Alignment::Begin,
                    TextLineSplit::None, 0, false);
    screen.DrawRect({100, 40, 20, 10}, Color::White, Color::Black, LineStyle::Dotted, FillStyle::None);
    const std::string bmp = folder.File("frame.bmp");
    ASSERT_TRUE(screen.DumpToFile(text::UTF8_UTF16(bmp)));
    // The line breaks in the C++ string are real ones for Python, while the doubled backslash
    // reaches it as an escape in its own string. print adds the last line break, which matches the
    // one ScreenText puts after its final row.
    const karbis_test::CommandResult r = karbis_test::RunCapturing(
        "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('L')\n"
        "print('\\n'.join(''.join('#' if im.getpixel((x, y)) else '.' for x in range(im.width)) "
        "for y in range(im.height)))\" '" + bmp + "'");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, ScreenText(screen, 0, 0, 128, 64));

    // A picture for people: 4 × 4 dots.
    const std::string png = folder.File("frame.png");
    ASSERT_TRUE(screen_test_support::DumpScreenPng(screen, png));
    const karbis_test::CommandResult size = karbis_test::RunCapturing(
        "/usr/bin/python3 '" + std::string(KARBIS_SOURCE_DIR) + "/tools/png_size.py' '" + png + "'");
    EXPECT_EQ(size.output, "512 256\n");

    // A sheet that cannot be read: blank glyphs, requests as usual, one log record naming it.
    karbis_test::ProcessLog()->Clear();
    auto missing = FontFactory::CreateFont_(L"gone", L"/nonexistent/font-small.bmp", 6, 8, 8, FontEncoding::Windows1251);
    size_t records = 0;
    // Only records naming the file are counted, so other log output does not disturb the test. The
    // count is taken before any drawing, so the record must come from creating the font.
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts())
        records += t.find(L"/nonexistent/font-small.bmp") != std::wstring::npos ? 1 : 0;
    EXPECT_EQ(records, 1u);
    QmScreen blank(128, 64);
    blank.DrawText(L"AB", {0, 0, 128, 8}, missing, Color::White, Alignment::Begin, Alignment::Begin,
                   TextLineSplit::None, 0, false);
    EXPECT_EQ(blank.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 128, 8)});
    EXPECT_EQ(ScreenText(blank, 0, 0, 16, 8).find('#'), std::string::npos);
}

TEST(Bitmap, RefusesWhatIsNoBmpItReads) {
    Folder folder;
    struct Case {
        const char* name;
        // The last case is 54 bytes, the length of the usual BMP headers, with the right signature
        // but zeros in every other field.
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not BM", std::string(60, 'x')},
        {"header only", "BM" + std::string(52, '\0')},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, and the stream is closed by the end of the
        // statement, before the bitmap reads it.
        std::ofstream(folder.File("bad.bmp"), std::ios::binary) << c.bytes;
        Bitmap bitmap;
        ErrInfo err = bitmap.ReadFromFile(folder.File("bad.bmp"));
        EXPECT_FALSE(err.IsOk()) << c.name;
        err.Silent();
    }
}

}  // namespace qm_screen_test
