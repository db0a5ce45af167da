#include "os/DebugMutex.h"

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/string_format.h"
#include "text/text_conv.h"

bool DbgLockGuardImpl::LoggingIsOn = true;

void DbgLockGuardImpl::WriteRecord(const std::wstring& mutexName, const wchar_t* guardName, uint64_t start,
                                   uint64_t acquired, uint64_t beforeUnlock, uint64_t afterUnlock,
                                   const char* method, const char* file, int32_t line) {
    try {
        Environment env;
        auto log = env->DebugLog();
        if (!log)
            return;
        auto ms = [](uint64_t ticks) { return static_cast<int>(hrt::GetMillisecsByClockTicks(ticks)); };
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
