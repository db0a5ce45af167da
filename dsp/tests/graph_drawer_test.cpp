/*
 * Checks the graph functions from two sides: the y range arithmetic is compared with numbers
 * worked by hand, while the pictures are written to a temporary folder and measured by a separate
 * Python script. ResponseRecord supplies a consistent record that the tests then change, so a
 * refusal or a size can be traced to that change. DrawGraph and DrawGraph2 are judged only by the
 * files they leave behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filter_test_tools.h"
#include "graphs/graph_drawer.h"

namespace dsp_test {
namespace {

// "<width> <height>" of the file as an independent reader sees it.
std::string PngSize(const std::filesystem::path& file) {
    // The quotes keep a path with spaces in one argument. Whatever the script prints becomes the
    // answer, error text included, so a failed run shows up as a wrong size.
    const auto result = filter_test_tools::RunTool(std::string("/usr/bin/python3 '") + KARBIS_SOURCE_DIR +
                                                   "/tools/png_size.py' '" + file.string() + "'");
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The five x values match the five values in each of the three series, which DrawGraph3 insists
// on.
dsp::DrawGraphData ResponseRecord(const std::string& folder, const std::string& name) {
    dsp::DrawGraphData g;
    g.xValues = {10, 100, 1000, 10000, 22000};
    g.series = {{-1, 0, 0, -0.5, -3}, {-0.9, 0.1, 0.1, -0.4, -2.9}, {2, 3, 3, 2.5, -1}};
    g.xMin = 10;
    g.xMax = 22000;
    g.yIncludeLow = -20;
    g.yIncludeHigh = 1;
    g.yFloor = -120;
    g.yCeiling = 30;
    g.xLabel = "Herz";
    g.yLabel = "dB";
    g.name = name;
    g.folder = folder;
    g.logX = true;
    g.width = 640;
    g.height = 200;
    return g;
}

TEST(GraphDrawer, YRangeRule) {
    dsp::DrawGraphData g;
    g.series = {{-3, 0.5, -19}, {-1, -2}};
    g.yIncludeLow = -20;
    g.yIncludeHigh = 1;
    g.yFloor = -120;
    g.yCeiling = 30;
    // The data spans -19 to 0.5, the include values widen that to -20 to 1, and 3 % of the span of
    // 21, which is 0.63, is added at both ends.
    dsp::GraphYRange y = dsp::DrawGraph3YRange(g);
    EXPECT_NEAR(y.low, -20.63, 1e-12);
    EXPECT_NEAR(y.high, 1.63, 1e-12);

    // Below the floor: the axis ends at the floor minus the margin; the line leaves the picture.
    g.series[1][0] = -200;
    y = dsp::DrawGraph3YRange(g);
    EXPECT_NEAR(y.low, -120 - 121 * 0.03, 1e-9);
    EXPECT_NEAR(y.high, 1 + 121 * 0.03, 1e-9);
    // Above the ceiling likewise.
    g.series[1][0] = 500;
    // The low end is back at -20, so the span is 50 and the top becomes 31.5.
    y = dsp::DrawGraph3YRange(g);
    EXPECT_NEAR(y.high, 30 + 50 * 0.03, 1e-9);

    const double plain[] = {2, -4, 6};
    // Without include values the data alone counts: -4 to 6 is a span of 10, hence a margin of
    // 0.3.
    y = dsp::PlainGraphYRange(plain, 3);
    EXPECT_NEAR(y.low, -4.3, 1e-12);
    EXPECT_NEAR(y.high, 6.3, 1e-12);
}

TEST(GraphDrawer, DrawGraph3RefusesInconsistentRecordsAndWritesNothing) {
    const filter_test_tools::TempFolder folder("graph-refusals");
    const std::string dir = folder.File("");
    struct Case {
        const char* what;
        void (*spoil)(dsp::DrawGraphData&);
    };
    const Case cases[] = {
        {"no series", [](dsp::DrawGraphData& g) { g.series.clear(); }},
        {"first series empty", [](dsp::DrawGraphData& g) { g.series[0].clear(); }},
        {"one x value too many", [](dsp::DrawGraphData& g) { g.xValues.push_back(30000); }},
        {"series of another length", [](dsp::DrawGraphData& g) { g.series[2].pop_back(); }},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps one spoiled field from hiding the effect of the next.
        dsp::DrawGraphData g = ResponseRecord(dir, "refused");
        c.spoil(g);
        EXPECT_FALSE(dsp::DrawGraph3(g)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir + "refused.png")) << c.what;
    }
}

// Each picture takes seconds (its fine grid above all), so the cases share few pictures.
TEST(GraphDrawer, PicturesHaveTheirSizes) {
    const filter_test_tools::TempFolder folder("graph-sizes");
    const std::string dir = folder.File("");

    // Nine series (the ninth drawn red again) over a log x axis.
    dsp::DrawGraphData g = ResponseRecord(dir, "AFR_response");
    for (int j = 0; j < 6; ++j)
        g.series.push_back({double(j), 1, 2, 3, double(-j)});
    ASSERT_TRUE(dsp::DrawGraph3(g));
    EXPECT_EQ(PngSize(dir + "AFR_response.png"), "640 200");

    // A single point without x values sits at xMin.
    dsp::DrawGraphData single = ResponseRecord(dir, "single");
    // An empty x list is accepted, unlike one whose length differs from the series.
    single.xValues.clear();
    single.series = {{-1.0}};
    single.logX = false;
    single.width = 300;
    single.height = 300;
    ASSERT_TRUE(dsp::DrawGraph3(single));
    EXPECT_EQ(PngSize(dir + "single.png"), "300 300");

    const double values[] = {1, 3, 2, 5};
    dsp::DrawGraph(values, 4, 0, 3, "dB", "plain", dir);
    EXPECT_EQ(PngSize(dir + "plain.png"), "3840 1080");
    dsp::DrawGraph2(values, 4, 1, 1000, "dB", "plain2", dir, true, false);
    EXPECT_EQ(PngSize(dir + "plain2.png"), "3840 1080");
    // Fewer than two values draw nothing.
    dsp::DrawGraph(values, 1, 0, 3, "dB", "one", dir);
    dsp::DrawGraph2(values, 0, 0, 3, "dB", "none", dir, false, false);
    EXPECT_FALSE(std::filesystem::exists(dir + "one.png"));
    EXPECT_FALSE(std::filesystem::exists(dir + "none.png"));
    // A match at position 0 means the answer starts with the error text, so a missing file cannot
    // pass for a picture with a size.
    EXPECT_EQ(PngSize(dir + "none.png").rfind("error:", 0), 0u);
}

}  // namespace
}  // namespace dsp_test
