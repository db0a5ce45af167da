#include "KarbisProcessor.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "AudioDeviceList.h"
#include "AudioSystemStartup.h"
#include "brain/VexoPlayerBrain.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "os/signals.h"
#include "players/common/buffer-preloader.h"

namespace KarbisProcessor {

namespace {

// Written inside the signal handler, polled by the body.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void ProcessorLog(const std::shared_ptr<IDebugLog>& log, std::string_view text) {
    if (log)
        log->LogRecord(text);
}

// A server holds a descriptor per client: the soft descriptor limit goes up to the hard one,
// and the HTTP listener's connection places follow it (half of it). Done before any listener
// opens.
void RaiseDescriptorLimit(const std::shared_ptr<IDebugLog>& log) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ProcessorLog(log, std::string("Reading the descriptor limit failed: ") + std::strerror(errno));
        return;
    }
    if (limit.rlim_cur == limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ProcessorLog(log, "Raising the descriptor limit from " + std::to_string(before) + " to " +
                              std::to_string(limit.rlim_max) + " failed: " + std::strerror(errno));
    else
        ProcessorLog(log, "Descriptor limit raised from " + std::to_string(before) + " to " +
                              std::to_string(limit.rlim_max));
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
    Environment env;
    const std::shared_ptr<IDebugLog> log = env->DebugLog();
    {
        std::string starting = "Starting karbis-processor";
        if (testMode)
            starting += "; Test mode (no audio play)";
        if (i2s)
            starting += "; With I2S";
        ProcessorLog(log, starting);
    }
    RaiseDescriptorLimit(log);

    {
        // A failure is the error object's to log when it goes; the service starts without
        // usable audio devices then.
        const ErrInfo audioSystem = media::InitAudioSystem(i2s);
        std::wostringstream devices;
        media::AudioDevicesToStream(devices, false);
        if (log)
            log->LogRecord(std::wstring_view(devices.view()));
    }

    VexoPlayer::BrainInfo info;
    info.StorageFolderName = L"storage";
    info.EditFolderName = L"storage-edit";
    info.TestMode = testMode;
    info.I2sAudio = i2s;
    info.ProcessorMode = true;
    auto brain = std::make_unique<VexoPlayer::Brain>(info);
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
            media::IBufferPreloader::StopBufferPreloaderCommonThreads();
            return false;
        }
    }
    ProcessorLog(log, "Working karbis-processor");
    // A stop request that came while the brain started is kept, not cleared: Ctrl-C during a
    // long storage read must still stop the service.
    while (g_stopSignal.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
    const int signal = g_stopSignal.load();
    if (signal > 0)
        ProcessorLog(log, std::string("Signal received: ") + os::GetSignalName(signal));

    ProcessorLog(log, "Stopping karbis-processor");
    brain->Stop();
    brain->Deinit();
    media::IBufferPreloader::StopBufferPreloaderCommonThreads();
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
