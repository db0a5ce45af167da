/*
 * Draws series of doubles as line graphs and writes each picture to a PNG file. The drawing
 * functions check their input, limit the threads and copy the values into library data objects,
 * then go through MakeGraph, the plotting call and FinishGraph, which writes the file and deletes
 * the graph. Ranges and scale formulas are set before the curves are plotted, since the points are
 * placed by them. The data objects belong to the drawing function, which frees them at its end.
 */
#include "graphs/graph_drawer.h"

#include <mgl2/mgl_cf.h>
#include <omp.h>

#include <algorithm>
#include <mutex>

namespace dsp {
namespace {

constexpr double kMarginShare = 0.03;
constexpr int kPlainWidth = 3840;
constexpr int kPlainHeight = 1080;
constexpr const char* kPens[8] = {"-{xFF0000}", "-{x00FF00}", "-{x0000FF}", "-{xFF00FF}",
                                  "-{x00FFFF}", "-{xFFFF00}", "-{x909090}", "-{x000000}"};

// For -60 and 0 the margin is 1.8 and the range -61.8 to 1.8. Equal ends get no margin.
GraphYRange WithMargin(double lo, double hi) {
    const double m = (hi - lo) * kMarginShare;
    return GraphYRange{lo - m, hi + m};
}

// The plotting library would otherwise spread each picture over a team of OpenMP threads, one
// per core (one drawing at a time on its worker is all the appliance wants to spend), and print
// its notes, such as an empty legend, to the standard error. The OpenMP team size is a setting
// of the calling thread, so it is set on every call.
void LimitDrawingThreads() {
    static std::once_flag once;
    // These two settings hold for the whole process, so setting them once is enough even when
    // several workers draw.
    std::call_once(once, [] {
        mgl_set_num_thr(1);
        mgl_suppress_warn(1);
    });
    omp_set_num_threads(1);
}

// Copies the values into a new one-dimensional library array, which the caller releases with
// mgl_delete_data.
HMDT MakeData(const double* values, size_t count) {
    HMDT data = mgl_create_data_size(static_cast<long>(count), 1, 1);
    mgl_data_set_double(data, values, static_cast<long>(count), 1, 1);
    return data;
}

// Steps 2 to 9 of every picture: the graph, its ranges, labels, scales, font and grid.
HMGL MakeGraph(int width, int height, double xMin, double xMax, const char* xLabel, GraphYRange y,
               const char* yLabel, bool setFunc, bool logX, bool logY) {
    HMGL gr = mgl_create_graph(width, height);
    mgl_set_range_val(gr, 'x', xMin, xMax);
    mgl_label(gr, 'x', xLabel, 0, "size 2");
    mgl_set_range_val(gr, 'y', y.low, y.high);
    mgl_label(gr, 'y', yLabel, 0, "size 2");
    // lg is the decimal logarithm, so a logarithmic axis needs a range above 0.
    if (setFunc)
        mgl_set_func(gr, logX ? "lg(x)" : "", logY ? "lg(y)" : "", "", "");
    mgl_set_font_size(gr, 2);
    mgl_axis_grid(gr, "!XY", "{h7}", "");
    return gr;
}

void FinishGraph(HMGL gr, const std::string& folder, const std::string& name) {
    mgl_legend_pos(gr, 0.5, 0.02, "#-", "");
    mgl_axis(gr, "xyzt", "", "");
    const std::string path = folder + name + ".png";
    mgl_write_png_solid(gr, path.c_str(), "");
    mgl_delete_graph(gr);
}

}  // namespace

// The floor and ceiling have the last word before the margin. With values from -90 to -3, include
// bounds -60 and 0, floor -80 and ceiling 20, the ends are -80 and 0, and a margin of 2.4 makes
// them -82.4 and 2.4. A NaN fails both comparisons and is passed over.
GraphYRange DrawGraph3YRange(const DrawGraphData& data) {
    double lowest = data.yIncludeLow;
    double highest = data.yIncludeHigh;
    for (const std::vector<double>& s : data.series)
        for (double v : s) {
            if (v < lowest)
                lowest = v;
            if (v > highest)
                highest = v;
        }
    return WithMargin(std::max(data.yFloor, lowest), std::min(data.yCeiling, highest));
}

GraphYRange PlainGraphYRange(const double* values, size_t count) {
    if (count == 0)
        return GraphYRange{0.0, 0.0};
    double lo = values[0];
    double hi = values[0];
    for (size_t i = 1; i < count; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    return WithMargin(lo, hi);
}

bool DrawGraph3(const DrawGraphData& data) {
    // The checks come before the first library object is created, so a refusal has nothing to
    // free.
    if (data.series.empty() || data.series.front().empty())
        return false;
    const size_t n = data.series.front().size();
    if (!data.xValues.empty() && data.xValues.size() != n)
        return false;
    for (const std::vector<double>& s : data.series)
        if (s.size() != n)
            return false;
    LimitDrawingThreads();

    std::vector<double> x = data.xValues;
    if (x.empty()) {
        x.resize(n);
        // Five points from 0 to 100 land on 0, 25, 50, 75 and 100. A single point is handled apart
        // because n - 1 would be a division by 0.
        for (size_t j = 0; j < n; ++j)
            x[j] = n == 1 ? data.xMin : data.xMin + double(j) * (data.xMax - data.xMin) / double(n - 1);
    }
    HMDT xData = MakeData(x.data(), n);
    std::vector<HMDT> yData;
    yData.reserve(data.series.size());
    for (const std::vector<double>& s : data.series)
        yData.push_back(MakeData(s.data(), n));

    HMGL gr = MakeGraph(data.width, data.height, data.xMin, data.xMax, data.xLabel.c_str(), DrawGraph3YRange(data),
                        data.yLabel.c_str(), true, data.logX, data.logY);
    // The lines share xData, which is why the series must be of equal length. The ninth line is
    // red again.
    for (size_t j = 0; j < yData.size(); ++j)
        mgl_plot_xy(gr, xData, yData[j], kPens[j % 8], data.name.c_str());
    FinishGraph(gr, data.folder, data.name);
    for (HMDT d : yData)
        mgl_delete_data(d);
    mgl_delete_data(xData);
    return true;
}

void DrawGraph(const double* values, size_t count, double xMin, double xMax, const std::string& yLabel,
               const std::string& name, const std::string& folder) {
    if (values == nullptr || count < 2)
        return;
    LimitDrawingThreads();
    HMDT yData = MakeData(values, count);
    HMGL gr = MakeGraph(kPlainWidth, kPlainHeight, xMin, xMax, "Number", PlainGraphYRange(values, count),
                        yLabel.c_str(), false, false, false);
    // Without x data the library spreads the points evenly over the x range set in MakeGraph.
    mgl_plot(gr, yData, kPens[0], name.c_str());
    FinishGraph(gr, folder, name);
    mgl_delete_data(yData);
}

void DrawGraph2(const double* values, size_t count, double xMin, double xMax, const std::string& yLabel,
                const std::string& name, const std::string& folder, bool logX, bool logY) {
    // Requiring two values also keeps the divisor count - 1 from being 0.
    if (values == nullptr || count < 2)
        return;
    LimitDrawingThreads();
    std::vector<double> x(count);
    for (size_t i = 0; i < count; ++i)
        x[i] = xMin + double(i) * (xMax - xMin) / double(count - 1);
    HMDT xData = MakeData(x.data(), count);
    HMDT yData = MakeData(values, count);
    HMGL gr = MakeGraph(kPlainWidth, kPlainHeight, xMin, xMax, "Number", PlainGraphYRange(values, count),
                        yLabel.c_str(), true, logX, logY);
    mgl_plot_xy(gr, xData, yData, kPens[0], name.c_str());
    FinishGraph(gr, folder, name);
    mgl_delete_data(yData);
    mgl_delete_data(xData);
}

}  // namespace dsp
