/*
 * Formats the record a lock guard leaves behind after a slow lock, from four clock readings taken
 * around lock and unlock. The calling thread's real-time mark picks one of two paths. A marked
 * thread builds the text piece by piece in a stack buffer and pushes it to the ring, while other
 * threads format strings and write through the environment's debug log. Both paths produce the
 * same fields in the same order, so a change to one belongs in the other too.
 */
#include "os/DebugMutex.h"

#include <algorithm>
#include <string_view>

#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "text/int_conv.h"
#include "text/string_format.h"
#include "text/text_conv.h"

bool DbgLockGuardImpl::LoggingIsOn = true;

namespace {

// The "LOCK: " record of a real-time thread, built in a fixed buffer (cut where it is full).
class DebugMutexFixedText {
public:
    void Put(std::wstring_view text) {
        // Clamping to the room left makes later pieces no-ops once the buffer is full, so a long
        // record loses its tail instead of overrunning.
        const size_t n = std::min(text.size(), kCapacity - _size);
        text.copy(_buf + _size, n);
        _size += n;
    }
    // Method and file names are ASCII.
    void Put(const char* text) {
        // The cast to unsigned char keeps a byte of 0x80 or above from being sign-extended into a
        // huge wide character.
        for (; *text != 0 && _size < kCapacity; ++text)
            _buf[_size++] = static_cast<unsigned char>(*text);
    }
    void Put(int32_t value) {
        char digits[16];
        Put(cmn::int2ch(value, digits));
    }
    std::wstring_view View() const { return std::wstring_view(_buf, _size); }

private:
    static constexpr size_t kCapacity = rtlog::kTextBytes;
    wchar_t _buf[kCapacity];
    size_t _size = 0;
};

}  // namespace

void DbgLockGuardImpl::WriteRecord(const std::wstring& mutexName, const wchar_t* guardName, uint64_t start,
                                   uint64_t acquired, uint64_t beforeUnlock, uint64_t afterUnlock,
                                   const char* method, const char* file, int32_t line) {
    // With readings at 0, 3, 10 and 11 ms the record says Total=11 Waiting=3 Owning=7 Release=1.
    auto ms = [](uint64_t ticks) { return static_cast<int32_t>(hrt::GetMillisecsByClockTicks(ticks)); };
    if (rtlog::IsRealtimeThread()) {
        // No environment, no log lock, no allocation: the record goes into the real-time ring.
        DebugMutexFixedText rec;
        rec.Put(L"LOCK: ");
        rec.Put(mutexName);
        rec.Put(L" ");
        // A wide string view cannot be built from a null pointer, so a missing guard name becomes
        // empty text.
        rec.Put(guardName != nullptr ? guardName : L"");
        rec.Put(L": Total=");
        rec.Put(ms(afterUnlock - start));
        rec.Put(L" Waiting=");
        rec.Put(ms(acquired - start));
        rec.Put(L" Owning=");
        rec.Put(ms(beforeUnlock - acquired));
        rec.Put(L" Release=");
        rec.Put(ms(afterUnlock - beforeUnlock));
        // The location is written whole or not at all; a guard built with the default arguments
        // (null, null, 0) leaves it out.
        if (method != nullptr && file != nullptr && line > 0) {
            rec.Put(L" Method=");
            rec.Put(method);
            rec.Put(L" File=");
            rec.Put(file);
            rec.Put(L" Line=");
            rec.Put(line);
        }
        rtlog::ProcessRing().Push(-1, rec.View());
        return;
    }
    try {
        Environment env;
        auto log = env->DebugLog();
        if (!log)
            return;
        std::wstring rec = wstring_format(L"LOCK: %ls %ls: Total=%d Waiting=%d Owning=%d Release=%d",
                                          mutexName.c_str(), guardName != nullptr ? guardName : L"",
                                          ms(afterUnlock - start), ms(acquired - start),
                                          ms(beforeUnlock - acquired), ms(afterUnlock - beforeUnlock));
        if (method != nullptr && file != nullptr && line > 0) {
            const std::wstring wmethod = text::UTF8_UTF16(method);
            const std::wstring wfile = text::UTF8_UTF16(file);
            rec += wstring_format(L" Method=%ls File=%ls Line=%d", wmethod.c_str(), wfile.c_str(), line);
        }
        log->LogRecord(std::wstring_view(rec));
    } catch (...) {
        // Called from a guard's destructor: a failing log must not end the process.
    }
}
