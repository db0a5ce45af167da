#pragma once

// What the generator element shares across its sample types: the names of its modes and controls,
// the record of one measurement pass, and the hand-over of a finished pass to the worker that
// draws its response graph. Drawing takes seconds, so it never happens on the audio thread: the
// cycle that records the last step hands the record over without allocating or waiting, and the
// worker writes the PNG file.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cmn {
class EnumConvert;
}

namespace audioprocessor {

enum class GeneratorMode : uint32_t {
    SineWave = 0,
    WhiteNoise = 1,
    PinkNoise = 2,
};

enum class GeneratorControl : uint32_t {
    Stop = 0,
    Start = 1,  // requested; the next cycle begins the pass
    Run = 2,
};

extern const cmn::EnumConvert generator_mode_dict;
extern const cmn::EnumConvert generator_control_dict;

// The UTF-8 name of a value, empty for a value without one.
std::string GeneratorModeName(int32_t value);
std::string GeneratorControlName(int32_t value);
// Exact, case-sensitive lookup; 0 for a text that names nothing.
int32_t GeneratorModeValue(std::string_view name);
int32_t GeneratorControlValue(std::string_view name);

namespace generator_detail {

// What the worker reports back to the element.
struct DrawingStats {
    std::atomic<uint32_t> graphsDrawn{0};
    std::atomic<std::thread::id> lastDrawThread{};
};

// One measurement pass. The audio thread owns it while `drawing` is false; once it sets the
// flag, the worker owns it until it clears the flag.
struct PassRecord {
    static constexpr size_t kReservedPoints = 200;

    PassRecord() {
        x.reserve(kReservedPoints);
        peak.reserve(kReservedPoints);
        truePeak.reserve(kReservedPoints);
        rms.reserve(kReservedPoints);
    }
    void Clear() {
        x.clear();
        peak.clear();
        truePeak.clear();
        rms.clear();
    }

    std::vector<double> x;         // frequency in Hz, or level in dB
    std::vector<double> peak;      // dB
    std::vector<double> truePeak;  // dB + 0.1
    std::vector<double> rms;       // dB + 2.9
    bool levelTest = false;
    // Fixed by the cycle that recorded the last step: the file is named from them.
    timespec finished{};
    uint32_t counter = 0;
    // Set before drawing starts.
    const std::string* folder = nullptr;  // ends in the path separator
    DrawingStats* stats = nullptr;
    std::atomic<bool> drawing{false};
};

// "AFR_" or "SCF_", the local date and time of `finished` as YYYYMMDD-hhmmss, "_", the counter.
std::string GraphFileName(const PassRecord& record);

// Control thread: starts the process-wide drawing worker when needed and readies the workflow
// of `key`, so that handing over later does not allocate.
void PrepareGraphWorker(uint64_t key);
// Audio thread: queues the drawing of the record without waiting. Busy: the worker's queue was
// locked at that moment, offer it again later. Refused: the worker does not run.
enum class GraphPost { Added, Busy, Refused };
GraphPost PostGraphDrawing(uint64_t key, PassRecord* record);
// Until every drawing queued for `key` has ended.
void WaitGraphDrawings(uint64_t key);

}  // namespace generator_detail
}  // namespace audioprocessor
