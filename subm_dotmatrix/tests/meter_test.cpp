// The level meter's geometry, value mapping and drawing (compared as text screens with the
// redraw requests they leave), and the fall-down smoother on a clock the test moves.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MeterFallDownCalc.h"
#include "graphics/Meter.h"
#include "graphics/QmScreen.h"
#include "screen_png.h"

namespace meter_test {

using namespace DotMatrix::Graphics;
using screen_test_support::ExpectScreen;
using screen_test_support::ScreenText;

// Checks a level meter by its numbers and its pixels, then the smoother that lets a reading rise
// at once and sink slowly. The meter tests build a style through Style, set a value and compare
// either the dark length, counted from the bar's right end, or the screen after drawing. Redraw
// requests pile up on the QmScreen, so the drawing steps clear them before each value. The
// smoother takes its time from a lambda over a local variable, so falls can be checked without
// waiting.
const std::vector<float> kScale = {12, -40, -30, -20, -12, -6, 0, 6};  // sorted by the meter

MeterStyle Style(const Rectangle& rect, std::vector<float> scale = kScale) {
    return MeterStyle{rect, std::move(scale), Color::White, LineStyle::Solid};
}

TEST(Meter, GeometryFromTheRectangle) {
    QmScreen screen(128, 64);
    // The third rectangle ends at column 132 of a 128-pixel screen and comes back uncut: the
    // geometry follows the given rectangle, not the screen. Its bar is inset 2 pixels at each
    // side, against 1 for the 56-pixel meters.
    struct Case {
        Rectangle rect;
        Rectangle meter, bar, scale;
    } cases[] = {
        {{0, 0, 56, 5}, {0, 0, 56, 8}, {1, 2, 54, 3}, {1, 7, 54, 1}},  // raised to 8 pixels
        {{0, 0, 56, 12}, {0, 0, 56, 12}, {1, 3, 54, 4}, {1, 9, 54, 2}},
        {{4, 20, 128, 16}, {4, 20, 128, 16}, {6, 24, 124, 6}, {6, 32, 124, 3}},
    };
    for (const Case& c : cases) {
        Meter meter(screen, Style(c.rect));
        EXPECT_EQ(meter.GetRect(), c.meter);
        EXPECT_EQ(meter.GetBarRect(), c.bar);
        EXPECT_EQ(meter.GetScaleRect(), c.scale);
        EXPECT_EQ(meter.GetDarkLength(), c.bar.width);  // empty at first
    }
}

TEST(Meter, ValuesMapToTheDarkLengthOfTheBar) {
    QmScreen screen(128, 64);
    // The dark length is the distance from the top of the scale, cut to whole pixels. For 0 on a
    // 54-pixel bar it is 12 / 52 * 54 = 12.46, so 12. Values beyond either end of the scale,
    // infinity included, stop at an empty or a full bar.
    struct Case {
        int width;
        float value;
        int32_t dark;
    } cases[] = {
        {56, 12, 0}, {56, 40, 0},  {56, -40, 54}, {56, -100, 54},  {56, -INFINITY, 54},
        {56, 0, 12}, {128, 0, 28}, {128, 12, 0},  {128, -40, 124}, {128, -6, 42},
    };
    for (const Case& c : cases) {
        Meter meter(screen, Style({0, 0, c.width, 12}));
        meter.SetValue(c.value);
        EXPECT_EQ(meter.GetDarkLength(), c.dark) << c.width << " " << c.value;
    }
    Meter meter(screen, Style({0, 0, 56, 12}));
    EXPECT_TRUE(meter.SetValue(0));
    // SetValue reports whether the dark length changed, not the value: 11.95 / 52 * 54 = 12.41
    // still gives 12.
    EXPECT_FALSE(meter.SetValue(0.05f));  // the same pixel
    EXPECT_TRUE(meter.SetValue(-6));
}

TEST(Meter, DrawsFrameAndScaleOnceThenOnlyTheChangedStrip) {
    QmScreen screen(128, 64);
    Meter meter(screen, Style({0, 0, 56, 12}));
    meter.Draw();
    // A tick stands on the first dark column for its value. For -30 the dark length is 42 / 52 *
    // 54 = 43.6, cut to 43, so the tick is at 1 + 54 - 43 = 12.
    const std::string frame =  // ticks of -40 … 12 from the left; 0 dB three wide; 12 on the frame
        "########################################################\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "#......................................................#\n"
        "##..........#.........#........#.....#.....###...#.....#\n"
        "##..........#.........#........#.....#.....###...#.....#\n"
        "########################################################\n";
    ExpectScreen(screen, 0, 0, 56, 12, frame, "meter-frame");
    // Requests grow to the 8-pixel grid, so 12 rows become 16.
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 56, 16)});

    // At 0 the dark part starts at column 43, at -6 at column 37, at 6 at column 49. The request
    // for -6 starts at 37 rounded down to 32 and runs to the right end. 6.01 gives the same dark
    // length as 6, so Draw asks for nothing.
    struct Step {
        float value;
        const char* barRow;  // row 3, the bar's top
        std::vector<Rectangle> requests;
    } steps[] = {
        {0, "###########################################............#\n", {{40, 0, 16, 8}, {0, 0, 48, 8}}},
        {-6, "#####################################..................#\n", {{32, 0, 24, 8}}},
        {6, "#################################################......#\n", {{32, 0, 24, 8}}},
        {6.01f, "#################################################......#\n", {}},
    };
    for (const Step& step : steps) {
        screen.ClearRedrawRequests();
        meter.SetValue(step.value);
        meter.Draw();
        ExpectScreen(screen, 0, 3, 56, 1, step.barRow, "meter-bar");
        EXPECT_EQ(screen.PendingRequests(), step.requests) << step.value;
    }
    // The frame and scale were left as they were.
    const std::string all = ScreenText(screen, 0, 0, 56, 12);
    // A row takes 57 characters with its line break. Rows 3 to 6 hold the bar and are left out of
    // the comparison.
    EXPECT_EQ(all.substr(0, 57 * 3), frame.substr(0, 57 * 3));
    EXPECT_EQ(all.substr(57 * 7), frame.substr(57 * 7));
}

TEST(Meter, AtTheMinimumDrawsNothingOutsideItsRectangle) {
    // An empty scale, a single mark and two equal marks all leave no range to map a value onto.
    const std::vector<std::vector<float>> scales = {kScale, {}, {5}, {3, 3}};
    for (const std::vector<float>& scale : scales) {
        QmScreen screen(128, 64);
        Meter meter(screen, Style({8, 8, 56, 12}, scale));
        // A new meter is already fully dark, so a value below the scale changes nothing.
        EXPECT_EQ(meter.SetValue(-50), false);
        if (scale.size() < 2 || scale.front() == scale.back()) {
            EXPECT_FALSE(meter.SetValue(20)) << scale.size();  // no range: the bar stays empty
        }
        meter.DrawForcibly();
        std::string expected;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 128; ++x) {
                const bool edge =
                    x >= 8 && x < 64 && y >= 8 && y < 20 && (x == 8 || x == 63 || y == 8 || y == 19);
                // The scales without a range get the frame alone, with no ticks.
                const bool tick = scale == kScale && (y == 17 || y == 18) &&
                                  (x == 9 || x == 20 || x == 30 || x == 39 || x == 45 ||
                                   (x >= 51 && x <= 53) || x == 57 || x == 63);
                expected += edge || tick ? '#' : '.';
            }
            expected += '\n';
        }
        ExpectScreen(screen, 0, 0, 128, 64, expected, "meter-minimum");
        EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(8, 8, 56, 16)}) << scale.size();
    }
}

TEST(MeterFallDownCalc, RisesAtOnceAndFallsTwentyDecibelsIn1_7Seconds) {
    // Nanoseconds. The clock lambda holds a reference to this variable, so it is declared before
    // the calculator and outlives it.
    uint64_t now = 5'000'000'000;
    DotMatrix::MeterFallDownCalc calc;
    calc.SetClock([&now] { return now; });
    EXPECT_FLOAT_EQ(calc.GetValue(), -38.0f);
    EXPECT_FLOAT_EQ(calc.SetValue(-10), -10.0f);
    now += 500'000'000;
    // Half a second at 20 dB in 1.7 seconds is a fall of 5.88, from -10 to -15.88.
    EXPECT_NEAR(calc.SetValue(-30), -15.88f, 0.01f);
    now += 1'700'000'000;
    calc.Update();
    EXPECT_FLOAT_EQ(calc.GetValue(), -30.0f);
    now += 1'000'000'000;
    calc.Update();
    EXPECT_FLOAT_EQ(calc.GetValue(), -30.0f);  // never below the target
    // No time has passed since the last update, so the new lower target does not move the shown
    // value yet.
    EXPECT_FLOAT_EQ(calc.SetValue(-35), -30.0f);  // a fall starts from here
    now += 100'000'000;
    EXPECT_FLOAT_EQ(calc.SetValue(-25), -25.0f);  // a rise during a fall shows at once

    struct Case {
        const char* name;
        float shown;  // reached at once from rest
        float next;
        float expected;  // the same instant
    } cases[] = {
        {"a rise", -20, 3, 3},
        {"a fall within the shown tenth", -10.01f, -10.09f, -10.09f},
        {"a fall of a tenth waits", -10.01f, -10.11f, -10.01f},
    };
    for (const Case& c : cases) {
        calc.Reset();
        calc.SetValue(c.shown);
        EXPECT_FLOAT_EQ(calc.SetValue(c.next), c.expected) << c.name;
    }
    // A reading that is not a number does not stick.
    calc.SetValue(NAN);
    // -20 would be a fall from the -10.01 shown before, and a fall waits. That it shows at once
    // means the old level is not held over the bad reading.
    EXPECT_FLOAT_EQ(calc.SetValue(-20), -20.0f);
    // After Reset any value is taken at once.
    calc.SetValue(0);
    calc.Reset();
    EXPECT_FLOAT_EQ(calc.SetValue(-30), -30.0f);
    // Without a recovery time every fall shows at once.
    calc.SetRecoveryTime(0);
    // The clock has not moved since -30 was shown, so with a recovery time this fall would still
    // wait.
    EXPECT_FLOAT_EQ(calc.SetValue(-35), -35.0f);
}

}  // namespace meter_test
