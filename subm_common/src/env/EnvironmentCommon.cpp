/*
 * Starts and stops the services the process environment owns. Both constructors settle the working
 * path and the debug log, then share one start routine, which brings up the usage counters, the
 * signal map and the stack-trace logger in that order. The destructor takes them down in reverse.
 */
#include "env/EnvironmentCommon.h"

#include <unistd.h>

#include <string_view>

#include "debuglog/IDebugLog.h"
#include "debuglog/IStackTraceLogger.h"
#include "debuglog/IUsageCounterManager.h"
#include "text/text_conv.h"

namespace os::impl {
// The process-wide signal map that signal handlers register in.
void signals_cpp_startup();
void signals_cpp_cleanup();
}  // namespace os::impl

namespace {

// The folder of the running executable, without a trailing separator; empty when the path has
// no separator or cannot be read.
std::wstring ExecutableFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
    // readlink cuts a long path without telling, so a result that fills all 4096 bytes may be
    // incomplete and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf))
        return std::wstring();
    std::wstring path = text::UTF8_UTF16(std::string_view(buf, static_cast<size_t>(n)));
    const size_t cut = path.find_last_of(L'/');
    if (cut == std::wstring::npos)
        return std::wstring();
    // "/opt/app/run" has its last separator at 8 and gives "/opt/app".
    path.resize(cut);
    return path;
}

}  // namespace

IEnvironment* IEnvironment::Create(const wchar_t* workingPath) {
    return new EnvironmentCommon(workingPath);
}

EnvironmentCommon::EnvironmentCommon(const wchar_t* workingPath)
    : _workingPath(workingPath != nullptr ? std::wstring(workingPath) : ExecutableFolder()) {
    _debugLog = IDebugLog::Create(nullptr, workingPath);
    _StartServices();
}

EnvironmentCommon::EnvironmentCommon(const wchar_t* workingPath, std::shared_ptr<IDebugLog> debugLog)
    : _debugLog(std::move(debugLog)),
      _workingPath(workingPath != nullptr ? std::wstring(workingPath) : ExecutableFolder()) {
    _StartServices();
}

void EnvironmentCommon::_StartServices() {
    _usageCounterManager = cmn::CreateUsageCounterManager();
    os::impl::signals_cpp_startup();
    try {
        _stackTraceLogger = IStackTraceLogger::Create();
        if (_stackTraceLogger)
            _stackTraceLogger->Init();
    } catch (...) {
        // When a constructor throws, the destructor does not run, so the signal map has to be
        // cleaned up here.
        _stackTraceLogger.reset();
        os::impl::signals_cpp_cleanup();
        throw;
    }
}

EnvironmentCommon::~EnvironmentCommon() {
    // Reset by hand because members are destroyed after this body, which would leave the logger
    // alive past the signal map's cleanup.
    _stackTraceLogger.reset();
    os::impl::signals_cpp_cleanup();
    _usageCounterManager.reset();
    _debugLog.reset();
}
