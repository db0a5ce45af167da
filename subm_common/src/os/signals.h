#pragma once

// Process-wide dispatch of POSIX signals to handler objects, per-thread signal masks and signal
// names for log texts.
//
// A handler object registers itself for signal numbers; the one collection of the process
// installs a common entry function for each registered signal, which calls the registered
// object's HandleSignal on whichever thread the kernel picked, with all signals blocked:
//
//     class StopOnQuit : public os::SignalHandler {
//         void HandleSignal(int) override { stop.store(true); }   // async-signal-safe only
//     };
//     StopOnQuit h;  static const int quit[] = {SIGINT, SIGTERM};  h.Register(quit, 2);
//     ...
//     h.Unregister();
//
// The collection exists while the process environment does (it is made and ended with it).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "env/Environment.h"

class ErrInfo;

namespace os {

// Marks "no signal" in lists; every list and registration operation skips it.
constexpr int kNoSignal = 256;

class SignalHandler;

class SignalHandlerCollection {
public:
    using EntryFunction = void (*)(int);

    SignalHandlerCollection() = default;
    SignalHandlerCollection(const SignalHandlerCollection&) = delete;
    SignalHandlerCollection& operator=(const SignalHandlerCollection&) = delete;
    // Drops the entries (not the handlers); the installed entry functions then do nothing.
    ~SignalHandlerCollection();

    // Installs the function (null: the default action) with every signal blocked while it runs.
    static ErrInfo _set_signal_handler_(int signal, EntryFunction function);
    // The same; a failure is written to the debug log with a backtrace.
    static void set_signal_handler(int signal, EntryFunction function);
    // The function installed for every registered signal.
    static void common_signal_handler_entry(int signal);

    // Calls the handler registered for the signal; false when there is none.
    bool lookup_and_call_handler(int signal);

    // Points the signal at the handler (null: removes the entry and restores the default
    // action). Returns the handler registered before, or null.
    SignalHandler* Register(SignalHandler* handler, int signal);
    // Removes every entry of the handler, restoring the default action of each. Unregistering
    // (and replacing a handler) returns only once no call of the handler is running on any
    // thread, so the object may be destroyed right after.
    void Unregister(SignalHandler* handler);
    // Removes the signal's entry when it belongs to the handler; otherwise logs that it was not
    // found.
    void Unregister(SignalHandler* handler, int signal);

private:
    std::mutex _mutex;  // serialises registration; never taken by the entry function
    std::map<int, SignalHandler*> _handlers;
};

// The collection of the process; null outside its lifetime.
extern std::atomic<SignalHandlerCollection*> sighancol;

class SignalHandler {
public:
    SignalHandler() = default;
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;
    // Does not unregister: every handler removes its entries before it is destroyed.
    virtual ~SignalHandler() = default;

    // Returns the handler that had the signal before, or null.
    virtual SignalHandler* Register(int signal);
    virtual void Register(const int* signals, uint32_t count);
    virtual void Unregister(int signal);
    virtual void Unregister();
    // Runs inside the signal handler: only async-signal-safe work.
    virtual void HandleSignal(int signal);

private:
    // Keeps the environment, and with it the collection, alive while the handler exists.
    Environment _environment;
};

namespace impl {
// Made and ended by the process environment.
void signals_cpp_startup();
void signals_cpp_cleanup();
}  // namespace impl

enum SignalMaskHow { SignalMaskBlock, SignalMaskUnblock };

// Blocks or unblocks the listed signals (256 skipped) for the calling thread; a failure is
// written to the debug log. Returns 0.
int BlockUnblockListOfSignals(SignalMaskHow how, const int* signals, uint32_t count);
int BlockSignals(const int* signals, uint32_t count);
int UnblockSignals(const int* signals, uint32_t count);
int BlockSignal(int signal);
int UnblockSignal(int signal);
// Blocks every signal a worker thread should leave to the others (not the fault signals).
int BlockAllSignals();
// Unblocks SIGINT, SIGQUIT and SIGTERM.
int UnblockQuitSignals();
// Writes the calling thread's blocked signals among 1 to 31 to the debug log.
void WriteLogSignalMask();

// kill() of the own process; its result.
int SendSignalToSelf(uint32_t signal);

// "SIGHUP" ... "SIGSYS" for 1 to 31, "SIGUNUSED" for 256, "*UNKNOWN*" for every other number.
const char* GetSignalName(int signal);
// "<number>(<name>)" into buf, e.g. "15(SIGTERM)"; the buffer needs 24 bytes. Returns buf.
char* GetSignalName(int signal, char* buf);

}  // namespace os
