#pragma once

// Line graphs of measured data written as PNG files. Each call builds its picture from scratch,
// writes folder + name + ".png" and keeps nothing; drawing a large picture takes far longer than
// an audio cycle, so callers draw on a worker thread. A file that cannot be written is lost
// without a report (callers that need the folder create it first).
//
//     dsp::DrawGraphData g;
//     g.series = {peaks, rms};
//     g.xMin = 10; g.xMax = 22000; g.logX = true;
//     g.name = "AFR_20240131-142530_1"; g.folder = "/var/lib/karbis/work/";
//     dsp::DrawGraph3(g);

#include <cstddef>
#include <string>
#include <vector>

namespace dsp {

struct DrawGraphData {
    // The x coordinate of each point; empty: the points are spread evenly from xMin to xMax.
    std::vector<double> xValues;
    // The y values of each line, all of one length. Line j is drawn in the colour j modulo 8 of
    // red, green, blue, magenta, cyan, yellow, grey, black.
    std::vector<std::vector<double>> series;
    double xMin = 0.0;
    double xMax = 0.0;
    // The y range always reaches these...
    double yIncludeLow = 0.0;
    double yIncludeHigh = 0.0;
    // ...but never goes beyond these (before a 3 % margin is added on each side).
    double yFloor = 0.0;
    double yCeiling = 0.0;
    std::string yLabel;
    std::string xLabel;
    // The file name without folder and extension.
    std::string name;
    int width = 3840;
    int height = 1080;
    // Ends in the path separator.
    std::string folder;
    bool logX = false;
    bool logY = false;
};

// The ends of a y axis, margin included.
struct GraphYRange {
    double low;
    double high;
};

// DrawGraph3's y axis: the lowest and highest value of every series, widened to the include
// bounds and cut to the floor and ceiling, then 3 % of the span added at each end.
GraphYRange DrawGraph3YRange(const DrawGraphData& data);
// DrawGraph's and DrawGraph2's y axis: the lowest and highest value plus the 3 % margins.
GraphYRange PlainGraphYRange(const double* values, size_t count);

// Draws every series of the record. False, and no file, when there is no series, the first is
// empty, a series differs in length from the first, or xValues is neither empty nor as long as
// the series. A single point without x values is put at xMin.
bool DrawGraph3(const DrawGraphData& data);
// One series spread over [xMin, xMax] with the x label "Number", 3840 x 1080 pixels. Fewer than
// two values draw nothing.
void DrawGraph(const double* values, size_t count, double xMin, double xMax, const std::string& yLabel,
               const std::string& name, const std::string& folder);
// The same with explicit x coordinates and log-scale switches.
void DrawGraph2(const double* values, size_t count, double xMin, double xMax, const std::string& yLabel,
                const std::string& name, const std::string& folder, bool logX, bool logY);

}  // namespace dsp
