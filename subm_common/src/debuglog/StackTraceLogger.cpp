/*
 * Writes crash reports and stack traces to the process debug log by two separate routes. On a
 * fatal signal on_exit_action, installed by Init, builds its text in StaticText over static
 * buffers, takes the frames from SignalSafeBacktrace, passes both to CDebugLog::WriteFatalRecord
 * and aborts. The ordinary route, StackTraceLogger::Backtrace, allocates and demangles, so the
 * handler must not use it. The static buffers have no lock: g_reporting admits one thread, which
 * alone fills them. Dispositions set by Init hold for the whole process, whereas an alternate
 * stack serves one thread and has to be set up on each.
 */
#include "debuglog/StackTraceLogger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debuglog/DebugLog.h"
#include "debuglog/DirectLine.h"
#include "env/Environment.h"
#include "os/signals.h"
#include "text/int_conv.h"

namespace {

constexpr int kFatalSignals[] = {SIGILL, SIGTRAP, SIGBUS, SIGSEGV, SIGFPE, SIGABRT};
constexpr int kIgnoredSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGURG, SIGALRM};

constexpr int kMaxFrames = 128;
constexpr size_t kLineSize = 1024;  // one frame line, terminator included
constexpr size_t kAltStackSize = 256 * 1024;

// ---- text building without allocation -------------------------------------------------------

class StaticText {
public:
    StaticText(char* buffer, size_t capacity) : _buf(buffer), _cap(capacity) {}
    void Put(const char* text, size_t n) {
        // _len never exceeds _cap, so the subtraction cannot wrap. Text that does not fit is cut
        // silently, and no terminator is added: readers rely on Size.
        if (n > _cap - _len)
            n = _cap - _len;
        std::memcpy(_buf + _len, text, n);
        _len += n;
    }
    void Put(const char* text) { Put(text, std::strlen(text)); }
    void Put(char c) { Put(&c, 1); }
    void PutSigned(int64_t v) {
        char digits[24];
        Put(cmn::int2ch(v, digits));
    }
    void PutUnsigned(uint64_t v) {
        char digits[24];
        Put(cmn::uint2ch(v, digits));
    }
    void Pad(char c, size_t width, size_t used) {
        for (; used < width; ++used)
            Put(c);
    }
    size_t Size() const { return _len; }

private:
    char* _buf;
    size_t _cap;
    size_t _len = 0;
};

// "%-3d %*p " with a width of 18 for the address.
void PutFrameStart(StaticText& line, int number, const void* address) {
    // Frame 7 at 0x401a2b becomes "7" and two spaces to fill three columns, a separating space,
    // ten spaces, the eight characters of the address and a closing space.
    char digits[24];
    const size_t n = std::strlen(cmn::int2ch(static_cast<int32_t>(number), digits));
    line.Put(digits, n);
    line.Pad(' ', 3, n);
    line.Put(' ');
    char pointer[24];
    size_t p = 0;
    if (address == nullptr) {
        std::memcpy(pointer, "(nil)", 5);
        p = 5;
    } else {
        pointer[0] = '0';
        pointer[1] = 'x';
        p = 2 + dbglog::FormatLowerHex(pointer + 2, reinterpret_cast<uintptr_t>(address));
    }
    line.Pad(' ', 18, p);
    line.Put(pointer, p);
    line.Put(' ');
}

// Reads a hexadecimal number; false when there is no digit.
bool ParseHex(const char* begin, const char* end, uint64_t& value) {
    // For "1a" the value is 1 * 16 + 10 = 26. After a bad character it holds the digits before it,
    // so use it only when the result is true.
    value = 0;
    if (begin == end)
        return false;
    for (const char* p = begin; p != end; ++p) {
        const char c = *p;
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint64_t>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + d;
    }
    return true;
}

// Turns one line of backtrace_symbols_fd ("module(name+0x1a) [0x...]") into "name + 26", or
// "module + <offset>" when the frame has no symbol name of its own.
void PutSymbolText(StaticText& line, const char* text, size_t size) {
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r'))
        --size;
    if (size == 0 || text[0] == '[')
        return;  // no module known: the address alone, which the line already shows
    const char* end = text + size;
    // Drop the "[0x...]" address the line already shows.
    for (const char* p = end; p > text; --p) {
        if (p[-1] == '[') {
            end = p - 1;
            while (end > text && end[-1] == ' ')
                --end;
            break;
        }
    }
    if (end == text || end[-1] != ')') {
        line.Put(text, static_cast<size_t>(end - text));
        return;
    }
    const char* open = end - 1;
    while (open > text && *open != '(')
        --open;
    if (*open != '(') {
        line.Put(text, static_cast<size_t>(end - text));
        return;
    }
    const char* innerBegin = open + 1;
    const char* innerEnd = end - 1;
    const char* sign = innerEnd;
    // Looks back for the last sign. In "prog(main+0x1a)" it stops at "0x1a", so the name is "main"
    // and the line gets "main + 26". An empty name, as in "prog(+0x1a)", gives "prog + 26", and a
    // missing offset, as in "prog(main)", gives "main + 0".
    while (sign > innerBegin && sign[-1] != '+' && sign[-1] != '-')
        --sign;
    uint64_t offset = 0;
    const bool hasOffset = sign > innerBegin && innerEnd - sign > 2 && sign[0] == '0' && sign[1] == 'x' &&
                           ParseHex(sign + 2, innerEnd, offset);
    const char* nameEnd = hasOffset ? sign - 1 : innerEnd;
    const bool negative = hasOffset && sign[-1] == '-';
    if (nameEnd > innerBegin)
        line.Put(innerBegin, static_cast<size_t>(nameEnd - innerBegin));
    else
        line.Put(text, static_cast<size_t>(open - text));  // the module
    line.Put(" + ");
    line.PutSigned(negative ? -static_cast<int64_t>(offset) : static_cast<int64_t>(offset));
}

// ---- the handler's state --------------------------------------------------------------------

std::atomic<bool> g_reporting{false};
char g_signalText[512];
// Takes at most 127 lines of up to 1023 bytes, 129921 in all, so the truncation mark still fits in
// the 131104 bytes.
char g_stackText[kMaxFrames * kLineSize + 32];
char g_symbolLine[4096];

// The calling thread's stack as numbered lines, formatted into g_stackText; the first frame
// (this function) is left out. Only calls that are safe in a signal handler.
size_t SignalSafeBacktrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    if (count < 2)
        return 0;
    // backtrace_symbols would allocate, so backtrace_symbols_fd writes each name into a pipe that
    // this thread reads back. The pipe is non-blocking because its write end stays open: reading
    // it once drained must fail with EAGAIN, not wait for ever. Without a pipe the lines carry
    // addresses only.
    int pipeFds[2] = {-1, -1};
    const bool havePipe = ::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) == 0;
    StaticText all(g_stackText, sizeof(g_stackText));
    for (int i = 1; i < count; ++i) {
        char lineBuf[kLineSize];
        StaticText line(lineBuf, kLineSize - 1);
        PutFrameStart(line, i, frames[i]);
        if (havePipe) {
            ::backtrace_symbols_fd(&frames[i], 1, pipeFds[1]);
            size_t got = 0;
            for (;;) {
                const ssize_t n = ::read(pipeFds[0], g_symbolLine + got, sizeof(g_symbolLine) - got);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                    if (got == sizeof(g_symbolLine))
                        break;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                break;
            }
            PutSymbolText(line, g_symbolLine, got);
        }
        line.Put('\n');
        all.Put(lineBuf, line.Size());
    }
    if (havePipe) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    // backtrace returns no more than it has room for, so a full array counts as cut short, even if
    // the stack was exactly 128 frames deep.
    if (count == kMaxFrames)
        all.Put("[truncated]\n");
    return all.Size();
}

// ---- alternate signal stacks ----------------------------------------------------------------

struct AltStack {
    void* memory = nullptr;
    // Runs when the thread ends. The kernel has to drop the stack before the memory goes, or a
    // later signal on this thread would be delivered onto unmapped pages.
    ~AltStack() {
        if (memory == nullptr)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackSize);
    }
};

}  // namespace

bool PrepareFatalSignalStack() {
    thread_local AltStack stack;
    // A second call on the same thread keeps the first stack; after a failure `memory` is still
    // null, so the next call tries again.
    if (stack.memory != nullptr)
        return true;
    void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    stack_t ss{};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(memory, kAltStackSize);
        return false;
    }
    stack.memory = memory;
    return true;
}

void unsubscribe() {
    for (int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

void on_exit_action(int signal, siginfo_t* info, void*) {
    // A second thread failing at the same time waits: the first one ends the process.
    if (g_reporting.exchange(true)) {
        for (;;)
            ::pause();
    }
    StaticText text(g_signalText, sizeof(g_signalText));
    text.Put("Have been received terminating SIGNAL:");
    text.Put(os::GetSignalName(signal));
    text.Put(", PID:");
    text.PutSigned(info != nullptr ? info->si_pid : 0);
    text.Put(", SELF PID:");
    text.PutSigned(::getpid());
    text.Put(", UID:");
    text.PutUnsigned(info != nullptr ? info->si_uid : 0);
    text.Put(", ERROR:");
    text.PutSigned(info != nullptr ? info->si_errno : 0);
    text.Put(", CODE:");
    text.PutSigned(info != nullptr ? info->si_code : 0);
    text.Put(", on thread:");
    char hex[20];
    text.Put(hex, dbglog::FormatLowerHex(hex, static_cast<uint64_t>(::syscall(SYS_gettid))));
    // Written before the stack is walked, so that it is kept even if unwinding a damaged stack
    // fails.
    CDebugLog::WriteFatalRecord(g_signalText, text.Size());

    const size_t stackSize = SignalSafeBacktrace();
    if (stackSize != 0)
        CDebugLog::WriteFatalRecord(g_stackText, stackSize);

    // SIGABRT has to lose its handler first: otherwise abort would enter on_exit_action again,
    // find g_reporting set and pause for ever. Ignoring it does not save the process, since abort
    // then restores the default action and raises it again.
    unsubscribe();
    std::abort();
}

// ---- ordinary-context parts -----------------------------------------------------------------

std::shared_ptr<IStackTraceLogger> IStackTraceLogger::Create() {
    try {
        return std::make_shared<StackTraceLogger>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::string ProcessDumper_LINUX::Backtrace() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    if (count < 2)
        return std::string();
    std::string out;
    for (int i = 1; i < count; ++i) {
        char line[kLineSize];
        Dl_info info{};
        link_map* map = nullptr;
        if (::dladdr1(frames[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
            std::snprintf(line, sizeof(line), "%-3d %*p \n", i, 18, frames[i]);
        } else if (info.dli_sname != nullptr) {
            int status = 0;
            // __cxa_demangle allocates with malloc, hence free as the deleter. It fails on names
            // that are not mangled, such as main, and the raw name is printed instead.
            std::unique_ptr<char, void (*)(void*)> demangled(
                abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
            const char* name = status == 0 && demangled ? demangled.get() : info.dli_sname;
            const ptrdiff_t distance =
                static_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_saddr);
            std::snprintf(line, sizeof(line), "%-3d %*p %s + %zd\n", i, 18, frames[i], name, distance);
        } else {
            // No symbol of its own: the module and the offset from its load address, which is
            // what a symbol lookup tool takes.
            const uintptr_t base = map != nullptr ? map->l_addr : reinterpret_cast<uintptr_t>(info.dli_fbase);
            // With a base of 0x7f0000000000, a frame at 0x7f0000001a2b gives 0x1a2b, printed in
            // decimal as 6699.
            const ptrdiff_t distance = static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(frames[i]) - base);
            std::snprintf(line, sizeof(line), "%-3d %*p %s + %zd\n", i, 18, frames[i],
                          info.dli_fname != nullptr ? info.dli_fname : "", distance);
        }
        out += line;
    }
    if (count == kMaxFrames)
        out += "[truncated]\n";
    return out;
}

void StackTraceLogger::Backtrace() {
    Environment env;
    if (auto log = env->DebugLog()) {
        const std::string text = _dumper.Backtrace();
        log->LogRecordDirect(text.data(), text.size());
    }
}

void StackTraceLogger::Init() {
    // The first backtrace loads the unwinder, which the handler must not have to do.
    void* warmUp[4];
    ::backtrace(warmUp, 4);
    PrepareFatalSignalStack();

    for (int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = &on_exit_action;
        sigemptyset(&action.sa_mask);
        // SA_ONSTACK moves the handler to the alternate stack where the thread has one, which a
        // stack overflow needs as the ordinary stack has no room left; other threads run it on
        // their own stack.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(signal, &action, nullptr);
    }
    // Unlike a handler, an ignored signal stays ignored across exec, so programs started from here
    // inherit this unless they reset it. With SIGPIPE ignored, a write to a closed pipe returns
    // EPIPE instead of ending the process.
    for (int signal : kIgnoredSignals) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}
