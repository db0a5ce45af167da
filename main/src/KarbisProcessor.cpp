#include "KarbisProcessor.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "CoreBaseBrain.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"

namespace KarbisProcessor {

namespace {

// Written inside the signal handler, polled by the body.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void ProcessorLog(const std::shared_ptr<IDebugLog>& log, std::string_view text) {
    if (log)
        log->LogRecord(text);
}

}  // namespace

bool RunProcessor(bool /*daemon*/, const std::vector<std::string>& args) {
    bool testMode = false;
    bool i2s = false;
    for (const std::string& arg : args) {
        if (arg == "-t" || arg == "-testmode" || arg == "--testmode") {
            testMode = true;
        } else if (arg == "-i2s") {
            i2s = true;
        } else {
            std::cout << "Invalid argument: " << arg << std::endl;
            return false;
        }
    }
    // Neither changes anything yet: there is no audio output to leave out or to route.
    (void)testMode;
    (void)i2s;

    Environment env;
    const std::shared_ptr<IDebugLog> log = env->DebugLog();
    ProcessorLog(log, "Starting karbis-processor");

    Core::BaseBrainInfo info;
    info.StorageFolderName = L"storage";
    info.EditFolderName = L"storage-edit";
    auto brain = std::make_unique<Core::BaseBrain>(info);
    {
        ErrInfo err = brain->Init();
        if (!err.IsOk()) {
            ProcessorLog(log, "karbis-processor brain Init() error");
            return false;
        }
    }
    {
        ErrInfo err = brain->Start();
        if (!err.IsOk()) {
            ProcessorLog(log, "karbis-processor brain Start() error");
            brain->Deinit();
            return false;
        }
    }
    ProcessorLog(log, "Working karbis-processor");
    // A stop request that came while the brain started is kept, not cleared: Ctrl-C during a
    // long storage read must still stop the service.
    while (g_stopSignal.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(333));

    ProcessorLog(log, "Stopping karbis-processor");
    brain->Stop();
    brain->Deinit();
    brain.reset();
    ProcessorLog(log, "Stopped karbis-processor");
    return true;
}

void RequestStopProcessor(int signal) {
    g_stopSignal.store(signal);
}

void PrintHelpToStdout() {
    std::cout << "    -t, --testmode : start processor in test mode (without audio play)" << std::endl;
}

}  // namespace KarbisProcessor
