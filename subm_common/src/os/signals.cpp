/*
 * Routes POSIX signals to handler objects through a static table with one atomic slot per signal
 * number. A handler registers with the process's collection, which fills the slot and installs the
 * common entry function under its lock; an arriving signal goes from the entry function to the
 * slot and on to HandleSignal without taking a lock. Taking a handler out empties or refills its
 * slot and then waits for the slot's running calls to end. Start-up and clean-up calls are
 * counted, so the collection lasts as long as its last user. The remaining functions change or log
 * the calling thread's signal mask and give signals their names.
 */
#include "os/signals.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "debuglog/IDebugLog.h"
#include "errors/ErrInfo.h"
#include "text/int_conv.h"
#include "text/text_conv.h"

namespace os {

std::atomic<SignalHandlerCollection*> sighancol{nullptr};

namespace {

// Indexed by signal number, so the order must follow the Linux numbering: 9 is SIGKILL, 15 is
// SIGTERM. Entry 0 only fills the place of a number that is no signal.
constexpr const char* kSignalNames[32] = {
    "*UNKNOWN*", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

// Of the signals 1 to 31 this leaves out SIGKILL and SIGSTOP, which cannot be blocked, and SIGILL,
// SIGTRAP, SIGBUS, SIGFPE, SIGSEGV and SIGSYS.
constexpr int kAllBlockable[] = {SIGHUP,  SIGINT,    SIGQUIT,   SIGTERM, SIGABRT,  SIGUSR1, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGSTKFLT, SIGCHLD,   SIGCONT, SIGTSTP,  SIGTTIN, SIGTTOU, SIGURG,
                                 SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};
constexpr int kQuitSignals[] = {SIGINT, SIGQUIT, SIGTERM};

// What the entry function reads: one slot per signal number, changed only under the
// collection's lock and read without any, so that a signal arriving during a change sees either
// the old or the new handler.
constexpr int kSlots = 256;

// Accepts 1 to 255, so kNoSignal (256) can never index the tables.
bool HasSlot(int signal) {
    return signal > 0 && signal < kSlots;
}

std::atomic<SignalHandler*> g_dispatch[kSlots];
// How many calls of each slot's handler are running. Whoever takes a handler out of its slot
// waits for this to reach 0, so the object is never used after Unregister has returned.
std::atomic<int> g_signalsRunning[kSlots];

// Takes the handler out of its slot and waits until no call of it is running any more. Never
// called from inside a handler (it only runs async-signal-safe work).
void ClearSlotAndDrain(int signal) {
    if (!HasSlot(signal))
        return;
    // The slot must be emptied before the wait: later calls then find null, and a call that
    // already fetched the pointer has already raised the counter.
    g_dispatch[signal].store(nullptr);
    while (g_signalsRunning[signal].load() != 0)
        ::sched_yield();
}

// Calls the slot's handler, counted as running; false when the slot is empty.
bool CallSlot(int signal) {
    // Counting comes before the load. The other way round, a drain could read 0 between the load
    // and the call, and the handler could be destroyed while it is about to run.
    g_signalsRunning[signal].fetch_add(1);
    SignalHandler* handler = g_dispatch[signal].load();
    if (handler != nullptr)
        handler->HandleSignal(signal);
    g_signalsRunning[signal].fetch_sub(1);
    return handler != nullptr;
}


void LogWithBacktrace(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogBacktrace(text);
}

std::string NumberAndName(int signal) {
    // The longest text fits: 11 characters for -2147483648, 9 for *UNKNOWN*, two brackets and the
    // NUL make 23.
    char buf[24];
    return GetSignalName(signal, buf);
}

}  // namespace

// ---- life of the collection -----------------------------------------------------------------

namespace {
// Environments made side by side (an embedding program, tests) share the one collection; it
// goes with the last of them.
std::mutex g_collectionMutex;
// Start-ups not yet matched by a clean-up; guarded by g_collectionMutex.
int g_collectionUsers = 0;
}  // namespace

namespace impl {

void signals_cpp_startup() {
    std::lock_guard<std::mutex> lock(g_collectionMutex);
    // The count goes up even when the collection exists: two start-ups need two clean-ups, and
    // only the second one deletes it.
    if (g_collectionUsers++ > 0 && sighancol.load() != nullptr)
        return;
    auto* collection = new (std::nothrow) SignalHandlerCollection;
    if (collection == nullptr)
        std::abort();
    sighancol.store(collection);
}

void signals_cpp_cleanup() {
    std::lock_guard<std::mutex> lock(g_collectionMutex);
    if (g_collectionUsers > 0 && --g_collectionUsers > 0)
        return;
    g_collectionUsers = 0;
    // The pointer becomes null before the destructor runs, so new signals are turned away at the
    // entry function while the destructor waits for the handler calls already running.
    delete sighancol.exchange(nullptr);
}

}  // namespace impl

// ---- names ----------------------------------------------------------------------------------

const char* GetSignalName(int signal) {
    if (signal >= 1 && signal <= 31)
        return kSignalNames[signal];
    if (signal == kNoSignal)
        return "SIGUNUSED";
    return "*UNKNOWN*";
}

// Moves to the NUL behind the digits and appends the bracketed name there: 15 gives "15", then
// "15(SIGTERM)".
char* GetSignalName(int signal, char* buf) {
    char* p = cmn::int2ch(static_cast<int32_t>(signal), buf);
    p += std::strlen(p);
    *p++ = '(';
    const char* name = GetSignalName(signal);
    const size_t n = std::strlen(name);
    std::memcpy(p, name, n);
    p += n;
    *p++ = ')';
    *p = 0;
    return buf;
}

// ---- the collection -------------------------------------------------------------------------

SignalHandlerCollection::~SignalHandlerCollection() {
    std::lock_guard<std::mutex> lock(_mutex);
    // The default actions are not restored here, so a signal that arrives later still enters the
    // entry function and is swallowed.
    for (const auto& [signal, handler] : _handlers)
        ClearSlotAndDrain(signal);
    _handlers.clear();
}

ErrInfo SignalHandlerCollection::_set_signal_handler_(int signal, EntryFunction function) {
    ErrInfo ei("_set_signal_handler_", __FILE__, __LINE__);
    struct sigaction action {};
    action.sa_handler = function != nullptr ? function : SIG_DFL;
    // With the full mask no other blockable signal can interrupt the handler on its thread.
    sigfillset(&action.sa_mask);
    // Without SA_RESTART, a blocking system call interrupted by the handler can fail with EINTR,
    // so callers must be ready to repeat it. Without SA_RESETHAND the function stays installed
    // after a delivery.
    action.sa_flags = 0;
    if (::sigaction(signal, &action, nullptr) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        ei.ApiError(
            static_cast<uint32_t>(error),
            "SignalHandlerCollection::set_signal_handler(): sigaction() error - handler not set; signal = " +
                NumberAndName(signal));
    }
    return ei;
}

// The caller does not learn of a failure. For SIGKILL, for example, sigaction() answers EINVAL,
// and only the log shows it.
void SignalHandlerCollection::set_signal_handler(int signal, EntryFunction function) {
    ErrInfo ei = _set_signal_handler_(signal, function);
    if (!ei.IsOk()) {
        LogWithBacktrace(ei.GetErrorText());
        ei.Silent();
    }
}

void SignalHandlerCollection::common_signal_handler_entry(int signal) {
    // The signal may interrupt code between a failed call and its look at errno, so the handler's
    // own calls must leave no trace there.
    const int savedErrno = errno;
    // The collection pointer is only compared with null, never followed; the dispatch uses the
    // static tables alone, so it does not touch a collection that is being deleted.
    if (sighancol.load() != nullptr && HasSlot(signal))
        CallSlot(signal);
    errno = savedErrno;
}

bool SignalHandlerCollection::lookup_and_call_handler(int signal) {
    if (!HasSlot(signal))
        return false;
    return CallSlot(signal);
}

// Has three outcomes: an existing entry is replaced, an existing entry is removed (null handler),
// or a new one is added. Draining happens with _mutex held, so other registrations wait until the
// handler calls have ended.
SignalHandler* SignalHandlerCollection::Register(SignalHandler* handler, int signal) {
    if (signal == kNoSignal)
        return nullptr;
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _handlers.find(signal);
    if (it != _handlers.end()) {
        SignalHandler* previous = it->second;
        if (handler != nullptr) {
            it->second = handler;
            if (HasSlot(signal)) {
                // The entry function stays installed, so no signal falls into a gap. The counter
                // belongs to the slot, not to the handler, so the wait below may also cover calls
                // of the new handler.
                g_dispatch[signal].store(handler);
                // The handler put aside may still be running on another thread.
                while (g_signalsRunning[signal].load() != 0)
                    ::sched_yield();
            }
        } else {
            // From here on a new signal takes the default action; the drain below covers calls
            // that began earlier.
            set_signal_handler(signal, nullptr);
            _handlers.erase(it);
            ClearSlotAndDrain(signal);
        }
        return previous;
    }
    if (handler == nullptr)
        return nullptr;
    _handlers.emplace(signal, handler);
    // The slot is filled before the entry function is installed, so the first signal to arrive
    // already finds its handler.
    if (HasSlot(signal))
        g_dispatch[signal].store(handler);
    set_signal_handler(signal, &common_signal_handler_entry);
    return nullptr;
}

// One handler may hold several signals, so the whole map is searched.
void SignalHandlerCollection::Unregister(SignalHandler* handler) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto it = _handlers.begin(); it != _handlers.end();) {
        if (it->second == handler) {
            // Emptying the slot before restoring the default action means that a signal arriving
            // in between is dropped instead of, say, ending the process.
            ClearSlotAndDrain(it->first);
            set_signal_handler(it->first, nullptr);
            it = _handlers.erase(it);
        } else {
            ++it;
        }
    }
}

void SignalHandlerCollection::Unregister(SignalHandler* handler, int signal) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _handlers.find(signal);
        // When another handler has since taken over the signal, its entry stays untouched and the
        // mismatch is logged, after the lock has been released.
        if (it != _handlers.end() && it->second == handler) {
            ClearSlotAndDrain(signal);
            set_signal_handler(signal, nullptr);
            _handlers.erase(it);
            return;
        }
    }
    LogWithBacktrace(text::UTF8_UTF16(
        "SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = " +
        NumberAndName(signal)));
}

// ---- handler objects ------------------------------------------------------------------------

SignalHandler* SignalHandler::Register(int signal) {
    // The collection comes with the process environment: make it if nothing has yet.
    (void)_environment.Get();
    SignalHandlerCollection* collection = sighancol.load();
    if (collection == nullptr || signal == kNoSignal)
        return nullptr;
    // Unregister restores the default action, not the handler returned here; a caller that wants
    // the earlier one back must register it again.
    return collection->Register(this, signal);
}

// The handlers displaced by this are not reported; use the single-signal form to learn of them.
void SignalHandler::Register(const int* signals, uint32_t count) {
    if (signals == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (signals[i] != kNoSignal)
            Register(signals[i]);
}

void SignalHandler::Unregister(int signal) {
    if (SignalHandlerCollection* collection = sighancol.load())
        collection->Unregister(this, signal);
}

void SignalHandler::Unregister() {
    if (SignalHandlerCollection* collection = sighancol.load())
        collection->Unregister(this);
}

// Registering an object without an override therefore makes the process ignore the signal's
// default action.
void SignalHandler::HandleSignal(int) {}

// ---- thread masks ---------------------------------------------------------------------------

int BlockUnblockListOfSignals(SignalMaskHow how, const int* signals, uint32_t count) {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (uint32_t i = 0; signals != nullptr && i < count; ++i) {
        if (signals[i] == kNoSignal)
            continue;
        sigaddset(&set, signals[i]);
        any = true;
    }
    // An empty or null list, or one holding nothing but kNoSignal, leaves the mask alone.
    if (!any)
        return 0;
    const int result = ::pthread_sigmask(how == SignalMaskBlock ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
    // pthread_sigmask returns the error number itself and does not set errno.
    if (result != 0) {
        ErrInfo ei("BlockUnblockListOfSignals", __FILE__, __LINE__);
        ei.ApiError(static_cast<uint32_t>(result),
                    "BlockUnblockListOfSignals(): cannot set thread signal mask");
        LogWithBacktrace(ei.GetErrorText());
        ei.Silent();
    }
    return 0;
}

int BlockSignals(const int* signals, uint32_t count) {
    return BlockUnblockListOfSignals(SignalMaskBlock, signals, count);
}

int UnblockSignals(const int* signals, uint32_t count) {
    return BlockUnblockListOfSignals(SignalMaskUnblock, signals, count);
}

int BlockSignal(int signal) {
    return BlockUnblockListOfSignals(SignalMaskBlock, &signal, 1);
}

int UnblockSignal(int signal) {
    return BlockUnblockListOfSignals(SignalMaskUnblock, &signal, 1);
}

// Threads created afterwards by this thread inherit the mask.
int BlockAllSignals() {
    return BlockSignals(kAllBlockable, sizeof(kAllBlockable) / sizeof(kAllBlockable[0]));
}

// After BlockAllSignals this leaves the other 20 signals of that list blocked.
int UnblockQuitSignals() {
    return UnblockSignals(kQuitSignals, sizeof(kQuitSignals) / sizeof(kQuitSignals[0]));
}

void WriteLogSignalMask() {
    sigset_t set;
    sigemptyset(&set);
    // With a null new set the mask is only read, and SIG_BLOCK has no effect.
    const int result = ::pthread_sigmask(SIG_BLOCK, nullptr, &set);
    if (result != 0) {
        ErrInfo ei("WriteLogSignalMask", __FILE__, __LINE__);
        ei.ApiError(static_cast<uint32_t>(result),
                    "pthread_sigmask() returned error in WriteLogSignalMask()");
        LogWithBacktrace(ei.GetErrorText());
        ei.Silent();
        return;
    }
    std::string text = "blocked signals: ";
    bool any = false;
    for (int signal = 1; signal <= 31; ++signal) {
        if (sigismember(&set, signal) != 1)
            continue;
        if (any)
            text += ", ";
        text += GetSignalName(signal);
        any = true;
    }
    // Gives "blocked signals: SIGINT, SIGTERM " with a space at the end, or "blocked signals:
    // none."
    text += any ? " " : "none.";
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::string_view(text), 0);
}

// The signal goes to the process, so any thread that does not block it may receive it. Signal 0
// sends nothing and only checks.
int SendSignalToSelf(uint32_t signal) {
    return ::kill(::getpid(), static_cast<int>(signal));
}

}  // namespace os
