#pragma once

// Writes the call stack of a thread that received a fatal signal into the process debug log.
// The process environment makes one and calls Init at once, so the handlers are in place from
// the first use of the environment.

#include <memory>

class IStackTraceLogger {
public:
    // Empty when the object cannot be allocated.
    static std::shared_ptr<IStackTraceLogger> Create();

    virtual ~IStackTraceLogger() = default;
    // Writes the calling thread's stack into the debug log.
    virtual void Backtrace() = 0;
    // Installs the fatal-signal handlers and ignores the signals that must not end the process.
    virtual void Init() = 0;
};
