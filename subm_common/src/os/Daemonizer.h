#pragma once

// The process runner: turns the program's entry point into a service process. It prints the
// title, reads its own options ("-h"/"--help", "-a"/"--runapp", "-s"/"--silent",
// "-v"/"--verbose", "-d"/"--daemon"; every other argument goes to the service), detaches into a
// daemon when asked, installs the stop signals (SIGINT, SIGQUIT, SIGTERM, SIGHUP), runs the
// service body, logs how the run ended and returns the exit code:
//
//     int main(int argc, const char** argv) {
//         os::DaemonizerCB runner("Maker", "Product", RunBody, RequestStop, PrintHelp);
//         runner.SetCheckExitPeriod(0);   // the stop request runs inside the signal handler
//         return runner.RunService(argc, argv);
//     }
//
// With a check-exit period of 0 the stop request runs in signal-handler context and may only
// store numbers; otherwise it runs on a thread of its own at most one period after the signal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/signals.h"

namespace os {

class Daemonizer {
public:
    // Null texts fail with std::logic_error.
    Daemonizer(const char* makerName, const char* productTitle, bool daemonByDefault, bool consoleCopyByDefault);
    virtual ~Daemonizer() = default;
    Daemonizer(const Daemonizer&) = delete;
    Daemonizer& operator=(const Daemonizer&) = delete;

    void SetCheckExitPeriod(uint32_t ms) { _checkExitPeriod = ms; }
    // The whole run, called once; the result is the process exit code.
    int RunService(int argc, const char** argv);
    // The number of the last stop signal, 0 when none came.
    int GetStopSignal() const { return _stopSignal.load(); }

    // The service body: returns when the service has ended, true for a clean end.
    virtual bool ExecuteServiceBody(bool daemon, const std::vector<std::string>& args) = 0;
    // Records the signal number; async-signal-safe.
    virtual void ServiceStopRequest(int signal);
    // The service's own option help.
    virtual void PrintStdoutHelp() {}

private:
    void _PrintTitles();
    void _PrintHelpers();
    int _ExecuteService(bool daemon);
    int _ExecuteAsDaemon();

    std::string _productTitle;
    std::string _makerName;
    uint32_t _checkExitPeriod = 500;
    std::atomic<int> _stopSignal{0};
    std::vector<std::string> _serviceArgs;
    bool _daemonByDefault;
    bool _consoleCopyByDefault;
};

// The runner with the body, stop request and help as functions (foreground and no console copy
// by default). Calling an empty function throws std::bad_function_call.
class DaemonizerCB : public Daemonizer {
public:
    using RunCallback = std::function<bool(bool daemon, const std::vector<std::string>& args)>;
    using StopCallback = std::function<void(int signal)>;
    using HelpCallback = std::function<void()>;

    DaemonizerCB(const char* makerName, const char* productTitle, RunCallback run, StopCallback stop,
                 HelpCallback help);

    bool ExecuteServiceBody(bool daemon, const std::vector<std::string>& args) override;
    void ServiceStopRequest(int signal) override;
    void PrintStdoutHelp() override;

private:
    RunCallback _run;
    StopCallback _stop;
    HelpCallback _help;
};

// Detaches the process: forks twice with a new session each time; the daemon's working folder
// is "/", its file-creation mask 077 and its descriptors 0, 1 and 2 are open on /dev/null.
// 0 in a process that must now end with exit code 0, 1 in the daemon, -1 when a fork failed.
int Daemonize();

// Receives the stop signals for the runner. With a period of 0 the callback runs inside the
// signal handler; otherwise a thread of the stub takes the last pending signal once a period.
class SignalHandlerStub : public SignalHandler {
public:
    SignalHandlerStub(const std::vector<int>& signals, uint32_t periodMs, const std::function<void(int)>& callback);
    // Unregisters its signals, then stops the thread.
    ~SignalHandlerStub() override;

    void HandleSignal(int signal) override;

private:
    void _StartThread();
    void _StopThread();
    void _ThreadBody();

    const uint32_t _periodMs;
    std::atomic<int> _pendingSignal{0};
    std::atomic<bool> _threadStarted{false};
    std::atomic<bool> _stopRequested{false};
    std::atomic<bool> _threadRunning{false};
    std::function<void(int)> _callback;
    std::vector<int> _signals;
    std::thread _thread;
};

}  // namespace os
