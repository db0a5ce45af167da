/*
 * Runs a service body in the foreground or as a detached daemon and carries stop signals to it.
 * RunService sorts the options, then calls _ExecuteService directly or after Daemonize, whose
 * result tells which process goes on to the body. While the body runs, a SignalHandlerStub passes
 * stop signals to ServiceStopRequest, either inside the handler or from its polling thread. A stop
 * request does not end the body, which has to return by itself; the stored number is then read for
 * the log.
 */
#include "os/Daemonizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "build/BuildInfo.h"
#include "debuglog/IDebugLog.h"
#include "debuglog/LogHelpers.h"
#include "env/Environment.h"

namespace os {

namespace {

// Building a std::string from a null pointer is undefined, so the check has to come before the
// conversion in the constructor's initializers.
std::string DaemonizerText(const char* text) {
    if (text == nullptr)
        throw std::logic_error("Daemonizer: null text");
    return text;
}

// Descriptors 0 to 2 on /dev/null, so that no file or socket opened later takes their numbers.
void DaemonizerReopenStandardDescriptors() {
    // open takes the lowest free number. If it gives 5, all three descriptors become copies and 5
    // is closed; if 0 was free and it gives 0, the loop skips 0, fills 1 and 2, and nothing is
    // closed.
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd)
        if (devNull != fd)
            ::dup2(devNull, fd);
    if (devNull > 2)
        ::close(devNull);
}

int DaemonizerForkFailed() {
    // Saved before any output, because writing to the stream can change errno.
    const int error = errno;
    std::cout << "Start Daemon failed; Error code = " << error << " (" << std::strerror(error) << ")" << std::endl;
    return -1;
}

}  // namespace

Daemonizer::Daemonizer(const char* makerName, const char* productTitle, bool daemonByDefault,
                       bool consoleCopyByDefault)
    : _productTitle(DaemonizerText(productTitle)),
      _makerName(DaemonizerText(makerName)),
      _daemonByDefault(daemonByDefault),
      _consoleCopyByDefault(consoleCopyByDefault) {}

void Daemonizer::ServiceStopRequest(int signal) {
    _stopSignal.store(signal);
}

int Daemonizer::RunService(int argc, const char** argv) {
    _PrintTitles();
    bool daemon = _daemonByDefault;
    bool consoleCopy = _consoleCopyByDefault;
    bool help = false;
    // The last of two opposing options wins: "-d -a" runs in the foreground. Unrecognized
    // arguments keep their order for the service, a null entry as an empty string.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "-d" || arg == "--daemon")
            daemon = true;
        else if (arg == "-a" || arg == "--runapp")
            daemon = false;
        else if (arg == "-v" || arg == "--verbose")
            consoleCopy = true;
        else if (arg == "-s" || arg == "--silent")
            consoleCopy = false;
        else if (arg == "-h" || arg == "--help")
            help = true;
        else
            _serviceArgs.push_back(arg);
    }
    // Tested after the loop, so help wins wherever it stands and neither forks nor runs the body.
    if (help) {
        _PrintHelpers();
        PrintStdoutHelp();
        return 0;
    }
    // Leaves before the console copy is set up, so "-v" has no effect on a daemon.
    if (daemon)
        return _ExecuteAsDaemon();

    Environment env;
    std::shared_ptr<IDebugLog> log = env->DebugLog();
    if (!log) {
        std::cout << "Fatal error -- cannot create debug log" << std::endl;
        return 1;
    }
    if (consoleCopy) {
        // Stateless, and it must outlive every record written while it is set.
        static LogToConsoleSniffer consoleSniffer;
        LogToConsoleSniffer::LogToConsole.store(true);
        log->SetSniffer(&consoleSniffer);
    }
    // _ExecuteService fetches its own reference; this one must not still be held when it finalizes
    // the environment.
    log.reset();
    return _ExecuteService(false);
}

void Daemonizer::_PrintTitles() {
    std::cout << _productTitle << " -- " << _makerName << std::endl;
    std::cout << "    " << build::binmod_string << " " << build::release_string << " -- build "
              << build::build_timestamp << " " << build::target_os << " " << build::compiler << std::endl;
}

// Offers only the options that change the defaults, though the parser accepts both of each pair.
void Daemonizer::_PrintHelpers() {
    std::cout << "Usage: " << build::binmod_string << " [ options ]...\n"
              << "Recognized options:\n"
              << "    -h, --help     : print this message and exit\n"
              << (_daemonByDefault ? "    -a, --runapp   : run as plain process\n"
                                   : "    -d, --daemon   : run as daemon process\n")
              << (_consoleCopyByDefault ? "    -s, --silent   : suppress debug output to console\n"
                                        : "    -v, --verbose  : copy debug log to console\n");
    std::cout.flush();
}

int Daemonizer::_ExecuteAsDaemon() {
    // The launching process and the intermediate child both get 0 and exit with success; only the
    // daemon gets 1 and runs the body. A failed fork gives -1, which becomes exit code 1.
    const int detached = Daemonize();
    if (detached == 0)
        return 0;
    if (detached == 1)
        return _ExecuteService(true);
    return 1;
}

int Daemonizer::_ExecuteService(bool daemon) {
    bool ok = false;
    {
        // The enclosing block releases the log and this environment before Finalize is called.
        Environment env;
        std::shared_ptr<IDebugLog> log = env->DebugLog();
        const char* kind = daemon ? "Daemon" : "Application";
        if (log) {
            log->LogRecord(std::string_view(daemon ? "Daemon started" : "Application started"));
            log->LogRecord(std::wstring_view(L"Installing signal handlers"));
        }
        {
            const std::vector<int> stopSignals{SIGINT, SIGQUIT, SIGTERM, SIGHUP};
            // Lives in an inner block, so the handlers are removed and the thread joined while the
            // log still exists. The call is virtual and reaches a derived class's stop request.
            SignalHandlerStub stub(stopSignals, _checkExitPeriod, [this](int signal) { ServiceStopRequest(signal); });
            ok = ExecuteServiceBody(daemon, _serviceArgs);
            // Read once so that the test and the logged name agree. A signal does not affect the
            // exit code, which follows the body's result alone.
            const int stopSignal = _stopSignal.load();
            if (log && stopSignal > 0)
                log->LogRecord(std::string(kind) + " exited after signal " + GetSignalName(stopSignal));
            if (log)
                log->LogRecord(std::string(kind) + " ended " + (ok ? "OK" : "with failure"));
        }
    }
    Environment::Finalize();
    return ok ? 0 : 1;
}

DaemonizerCB::DaemonizerCB(const char* makerName, const char* productTitle, RunCallback run, StopCallback stop,
                           HelpCallback help)
    : Daemonizer(makerName, productTitle, false, false),
      _run(std::move(run)),
      _stop(std::move(stop)),
      _help(std::move(help)) {}

bool DaemonizerCB::ExecuteServiceBody(bool daemon, const std::vector<std::string>& args) {
    return _run(daemon, args);
}

void DaemonizerCB::ServiceStopRequest(int signal) {
    // The number is stored before the callback can make the body return; otherwise the run could
    // be logged as ended without a signal.
    Daemonizer::ServiceStopRequest(signal);
    _stop(signal);
}

void DaemonizerCB::PrintStdoutHelp() {
    _help();
}

int Daemonize() {
    const pid_t first = ::fork();
    if (first < 0)
        return DaemonizerForkFailed();
    if (first > 0)
        return 0;
    ::setsid();
    // A forked child is never a process group leader, which setsid requires, so the call after
    // each fork can succeed.
    const pid_t second = ::fork();
    if (second < 0)
        return DaemonizerForkFailed();
    if (second > 0) {
        // Printed by the intermediate process, which knows the daemon's PID and still has the
        // original standard output.
        std::cout << "Daemon started; PID = " << second << std::endl;
        return 0;
    }
    ::setsid();
    if (::chdir("/") != 0) {
        // "/" always exists; nothing sensible is left to do when it cannot be entered.
    }
    ::umask(077);
    // Left until both forks are done, so that their failures can still be reported on the console.
    DaemonizerReopenStandardDescriptors();
    return 1;
}

SignalHandlerStub::SignalHandlerStub(const std::vector<int>& signals, uint32_t periodMs,
                                     const std::function<void(int)>& callback)
    : _periodMs(periodMs), _callback(callback), _signals(signals) {
    // Registered before the thread starts: a signal arriving in between waits in _pendingSignal
    // for the first pass.
    for (int signal : _signals)
        Register(signal);
    if (_periodMs != 0)
        _StartThread();
}

SignalHandlerStub::~SignalHandlerStub() {
    // Comes first so that no new signal is stored once the thread that would take it is stopping.
    Unregister();
    _StopThread();
}

void SignalHandlerStub::HandleSignal(int signal) {
    if (_periodMs != 0) {
        // One slot, not a queue: SIGHUP followed by SIGTERM within the same period delivers only
        // SIGTERM.
        _pendingSignal.store(signal);
        return;
    }
    if (_callback)
        _callback(signal);
}

void SignalHandlerStub::_ThreadBody() {
    _threadRunning.store(true);
    while (!_stopRequested.load()) {
        // Takes and clears in one step; a separate load and store could wipe out a signal arriving
        // between them.
        const int signal = _pendingSignal.exchange(0);
        if (signal != 0 && _callback)
            _callback(signal);
        if (_periodMs != 0) {
            // A sleep cut short by a signal goes on for the rest of the period.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_periodMs);
            while (!_stopRequested.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_until(until);
        }
    }
    _threadRunning.store(false);
}

void SignalHandlerStub::_StartThread() {
    // Assigning to a std::thread that is still joinable terminates the program, so a second start
    // does nothing.
    if (_threadStarted.load())
        return;
    // Set before the thread exists, so a stop right after the start does not take it for finished.
    _threadRunning.store(true);
    _thread = std::thread([this] { _ThreadBody(); });
    _threadStarted.store(true);
}

void SignalHandlerStub::_StopThread() {
    if (!_threadStarted.load())
        return;
    _stopRequested.store(true);
    // Polls ten times a period, every 50 ms for 500, and every 1 ms for periods up to 9. The wait
    // can last about a whole period, since the request does not wake a sleeping thread.
    const auto step = std::chrono::milliseconds(_periodMs > 9 ? _periodMs / 10 : 1);
    while (_threadRunning.load())
        std::this_thread::sleep_for(step);
    if (_thread.joinable())
        _thread.join();
    // Cleared only after the join; earlier, the loop could miss the request and go on.
    _stopRequested.store(false);
    _threadStarted.store(false);
}

}  // namespace os
