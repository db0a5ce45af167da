/*
 * Turns a finished pass record into a response graph on one background thread, and translates the
 * generator's modes and control states to and from text. The cycle only offers a pointer to the
 * record; the worker's job reads it, draws the file and clears the record's drawing flag last.
 * That flag is what hands the record back to the audio side. PrepareGraphWorker has to run for a
 * key before its graphs are posted, so that the node and job room exist.
 */
#include "audioprocessor/generator-support.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "graphs/graph_drawer.h"
#include "text/EnumConvert.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "workflow/BackgroundWorker.h"

namespace audioprocessor {

// The numbers are those the parameters carry as integers, and GeneratorElement casts them directly
// to its enums, so they have to stay equal.
const cmn::EnumConvert generator_mode_dict({{0, L"SineWave"}, {1, L"WhiteNoise"}, {2, L"PinkNoise"}});
const cmn::EnumConvert generator_control_dict({{0, L"Stop"}, {1, L"Start"}, {2, L"Run"}});

std::string GeneratorModeName(int32_t value) {
    return text::UTF16_UTF8(generator_mode_dict.ValueToName(value));
}

std::string GeneratorControlName(int32_t value) {
    return text::UTF16_UTF8(generator_control_dict.ValueToName(value));
}

int32_t GeneratorModeValue(std::string_view name) {
    return generator_mode_dict.ToValue(text::UTF8_UTF16(name), int32_t(0));
}

int32_t GeneratorControlValue(std::string_view name) {
    return generator_control_dict.ToValue(text::UTF8_UTF16(name), int32_t(0));
}

namespace generator_detail {
namespace {

// One thread draws the graphs of every generator of the process, one after the other. It lives
// until the process ends, so that a drawing under way never outlives its pool.
os::BackgroundWorker& GraphWorker() {
    // The first caller builds the worker and starts its thread; later callers, from any thread,
    // get the same one.
    static os::BackgroundWorker* const worker = [] {
        auto* w = new os::BackgroundWorker(L"ResponseGraphs");
        w->StartThreads(1);
        return w;
    }();
    return *worker;
}

void LogGraphProblem(const std::string& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::string_view(text));
}

// Has to end every path of DrawPassRecord. If the flag stayed set, the record would never be free
// again, and with both records stuck no pass could start.
void FinishDrawing(PassRecord& record) {
    DrawingStats* stats = record.stats;
    stats->lastDrawThread.store(std::this_thread::get_id());
    stats->graphsDrawn.fetch_add(1, std::memory_order_release);
    // Comes last, because the audio thread may clear and refill the record as soon as it sees
    // false.
    record.drawing.store(false, std::memory_order_release);
}

void DrawPassRecord(PassRecord& record) {
    const std::string& folder = *record.folder;
    // Such a pass still counts in graphsDrawn, which thus counts finished jobs rather than files.
    if (folder.empty()) {
        LogGraphProblem("WARNING: response graph not drawn: the audio processor has no work folder");
        FinishDrawing(record);
        return;
    }
    // The work folder may not exist yet.
    fs::CreateFoldersForPath(std::string_view(folder));
    const std::string name = GraphFileName(record);

    dsp::DrawGraphData g;
    g.xValues = record.x;
    g.series = {record.peak, record.truePeak, record.rms};
    // With y equal to x this is a straight diagonal: at -40 dB an output peak of -46 lies 6 dB
    // below it.
    if (record.levelTest)
        g.series.push_back(record.x);  // the generator's own level
    // The axis ends repeat the first and last step of each pass and have to follow if those
    // change.
    g.xMin = record.levelTest ? -100.0 : 10.0;
    g.xMax = record.levelTest ? 20.0 : 22000.0;
    g.logX = !record.levelTest;
    g.width = record.levelTest ? 1920 : 3840;
    g.height = record.levelTest ? 1920 : 1200;
    g.xLabel = record.levelTest ? "dB" : "Herz";
    g.yLabel = "dB";
    g.yIncludeLow = -20.0;
    g.yIncludeHigh = 1.0;
    g.yFloor = -120.0;
    g.yCeiling = 30.0;
    g.name = name;
    g.folder = folder;
    const bool drawn = dsp::DrawGraph3(g);
    // With the error code, exists reports a failure as false instead of throwing on the worker
    // thread.
    std::error_code ec;
    if (!drawn || !std::filesystem::exists(folder + name + ".png", ec))
        LogGraphProblem(string_format("WARNING: response graph %s%s.png of %u points could not be written",
                                      folder.c_str(), name.c_str(), static_cast<unsigned>(record.x.size())));

    FinishDrawing(record);
}

}  // namespace

// The third graph of an element ends in "_3". The extension is left out; the caller adds it.
std::string GraphFileName(const PassRecord& record) {
    tm local{};
    const time_t seconds = record.finished.tv_sec;
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s%04d%02d%02d-%02d%02d%02d_%u", record.levelTest ? "SCF_" : "AFR_",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  record.counter);
    return text;
}

void PrepareGraphWorker(uint64_t key) {
    os::BackgroundWorker& worker = GraphWorker();
    // A first job makes the workflow's node and job room; both are kept for this key's later jobs.
    if (worker.AddJob(key, [] {}))
        worker.Wait(key, true);
}

// Called from the cycle, so a busy worker is reported back and not waited for.
GraphPost PostGraphDrawing(uint64_t key, PassRecord* record) {
    // The job holds one pointer: small enough for std::function to keep without allocating.
    switch (GraphWorker().TryAddJob(key, [record] { DrawPassRecord(*record); })) {
    case os::BackgroundWorker::AddResult::Added:
        return GraphPost::Added;
    case os::BackgroundWorker::AddResult::Busy:
        return GraphPost::Busy;
    default:
        return GraphPost::Refused;
    }
}

// Blocks the caller, so it is not for the cycle. Graphs of other generators queued earlier can
// prolong the wait, as one thread draws them all.
void WaitGraphDrawings(uint64_t key) {
    GraphWorker().Wait(key, true);
}

}  // namespace generator_detail
}  // namespace audioprocessor
