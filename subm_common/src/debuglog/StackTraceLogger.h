#pragma once

// Fatal-signal stack traces. On SIGILL, SIGTRAP, SIGBUS, SIGSEGV, SIGFPE or SIGABRT the handler
// writes one record naming the signal and its sender, then the numbered frames of the failing
// thread, straight into the open file of the process debug log, and aborts the process.
//
// The handler is async-signal-safe: it runs on an alternate signal stack (so that a stack
// overflow is reported too), formats into static buffers, takes no lock, allocates nothing and
// does not touch the process environment. Frame names come from the dynamic symbol table and are
// not demangled there (demangling allocates); StackTraceLogger::Backtrace, called from ordinary
// code, demangles them.

#include <signal.h>

#include <string>

#include "debuglog/IStackTraceLogger.h"

class IProcessDumper {
public:
    // The calling thread's stack, one numbered line per frame.
    virtual std::string Backtrace() = 0;
    virtual ~IProcessDumper() = default;
};

class ProcessDumper_LINUX : public IProcessDumper {
public:
    std::string Backtrace() override;
};

class StackTraceLogger : public IStackTraceLogger {
public:
    // Writes the calling thread's stack into the process debug log as one direct record.
    void Backtrace() override;
    // Installs the fatal-signal handler (with an alternate stack for the calling thread) and
    // ignores SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGURG and SIGALRM.
    void Init() override;

private:
    ProcessDumper_LINUX _dumper;
};

// Sets the six fatal signals to be ignored.
void unsubscribe();

// The fatal-signal handler. It does not return.
[[noreturn]] void on_exit_action(int signal, siginfo_t* info, void* context);

// Gives the calling thread an alternate signal stack of its own (freed when the thread ends),
// so that a stack overflow on it reaches the handler; true when the thread has such a stack.
// Every thread the project starts (os::MyThread, the workflow pool, the detached pool threads,
// the log writer) calls it first; a thread made elsewhere (a library's callback thread) calls it
// once itself.
bool PrepareFatalSignalStack();
