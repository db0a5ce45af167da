// The file side of the process debug log: file names, the opening and closing blocks, writing,
// rotation and the clean-up pass that removes old files by total size and by age.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "build/BuildInfo.h"
#include "debuglog/DebugLog.h"
#include "debuglog/DirectLine.h"
#include "fs/DirectoryListing.h"
#include "fs/FileSystem.h"
#include "os/MyThread.h"
#include "os/system_helpers.h"
#include "text/int_conv.h"
#include "text/text_conv.h"
#include "time/UnpackedValue.h"
#include "time/hrt.h"

namespace {

// Local calendar fields of an instant, milliseconds included.
DateTime::UnpackedValue LocalFields(DateTime::Time t) {
    const int64_t ns = t.Ns();
    int64_t sec = ns / DateTime::Time::kNsPerSec;
    int64_t rest = ns % DateTime::Time::kNsPerSec;
    if (rest < 0) {
        rest += DateTime::Time::kNsPerSec;
        --sec;
    }
    std::tm tm{};
    const time_t tt = static_cast<time_t>(sec);
    localtime_r(&tt, &tm);
    DateTime::UnpackedValue v(tm);
    v.millisecond = static_cast<uint16_t>(rest / 1000000);
    return v;
}

// The tail "YYYY-MM-DD HH_MM_SS.mmm.log" of a segment file name.
constexpr size_t kDatedTailLength = 27;

template <class T>
std::wstring Decimal(T value) {
    wchar_t buf[24];
    return cmn::uint2ch(value, buf);
}

}  // namespace

std::wstring CDebugLog::GetCurrentLogFilePath() {
    std::lock_guard<std::mutex> lock(_pathMutex);
    return _currentPath;
}

std::wstring CDebugLog::ProceedToWriteNextLogFile() {
    std::wstring path = GetCurrentLogFilePath();
    if (!_reopenRequested.exchange(true)) {
        // Taking the lock orders the flag before the writer's next look at it.
        { std::lock_guard<std::mutex> lock(_queueMutex); }
        _waker->Wake();
    }
    return path;
}

void CDebugLog::AddLogOpenCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(_callbacksMutex);
    _logOpenCallbacks.push_back(std::move(callback));
}

void CDebugLog::_OpenLog() {
    std::wstring path;
    // Two segments opened within one millisecond would get the same name, and the second
    // would truncate the first: wait for the clock to move on.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = _logFolder;
        if (!path.empty())
            path += L'/';
        path += _logName;
        if (_segmented) {
            wchar_t stamp[32];
            LocalFields(_clock.load()()).FormatDateTime(stamp, L'-', L'_', L' ');
            path += L'-';
            path += stamp;
        }
        path += L".log";
        if (!_segmented || path != _lastOpenedPath)
            break;
        os::MyThread::Sleep(1);
    }
    _RefreshZoneOffset();
    if (!_OpenFile(path)) {
        // A folder missing for a moment (during a rotation, a remount) must not end the log:
        // the open is tried again while records come.
        _openRetryAfterMs = static_cast<int64_t>(hrt::GetMillisecsByClockTicks(hrt::GetClock())) + kOpenRetryMs;
        return;
    }
    // Taken before the path is published: a callback added by someone who already saw this file
    // open belongs to the next open, not to this one.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(_callbacksMutex);
        callbacks = _logOpenCallbacks;
    }
    {
        std::lock_guard<std::mutex> lock(_pathMutex);
        _currentPath = path;
    }

    _FormatAndWriteLog(L"------------------------<<< BUILD VER >>>------------------------");
    _FormatAndWriteLog(build::wversion_string);
    _FormatAndWriteLog(L"----------------------<<< LOG PARAMETERS >>>---------------------");
    _FormatAndWriteLogParameter(L"App Folder Path : ", _appFolder);
    _FormatAndWriteLogParameter(L"Log Folder Path : ", _logFolder);
    _FormatAndWriteLogParameter(L"Debug Log Name  : ", _logName);
    _FormatAndWriteLogParameter(L"Logger severity level      : ",
                                Decimal(static_cast<uint32_t>(_loggingLevel.load())));
    _FormatAndWriteLogParameter(L"Max days to keep files     : ", Decimal(_maxDaysKeepAlive));
    _FormatAndWriteLogParameter(L"Max total bytes in files   : ", Decimal(_totalBytesLimit));
    _FormatAndWriteLogParameter(L"Max bytes per log file     : ", Decimal(_logSegmentSize));
    _FormatAndWriteLogParameter(L"Max log records per minute : ", Decimal(_entriesPerMinute.load()));
    _FormatAndWriteLog(L"------------------------<<< BEGIN LOG >>>------------------------");
    // Providers and callbacks are the embedding program's code: a failure there must not end
    // the writer thread.
    if (_headerTextProvider) {
        try {
            std::wstring header = _headerTextProvider();
            if (!header.empty())
                _FormatAndWriteLog(header);
        } catch (...) {
        }
    }
    for (const auto& callback : callbacks) {
        try {
            if (callback)
                callback();
        } catch (...) {
        }
    }
}

bool CDebugLog::_OpenFile(const std::wstring& path) {
    const std::string narrow = text::UTF16_UTF8(path);
    const int fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (_segmented ? O_TRUNC : 0), 0644);
    if (fd < 0) {
        _ReleaseDescriptor();
        _bytes.store(0);
        return false;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    _bytes.store(end > 0 ? static_cast<uint64_t>(end) : 0);
    const int current = _fd.load();
    if (current < 0) {
        _fd.store(fd);
    } else if (::dup3(fd, current, O_CLOEXEC) >= 0) {
        // The new file now sits on the descriptor number direct writers already use.
        ::close(fd);
    } else {
        _fd.store(fd);
        while (_directUsers.load() != 0)
            os::MyThread::Sleep(1);
        ::close(current);
    }
    _lastOpenedPath = path;
    return true;
}

void CDebugLog::_CloseLog(bool keepDescriptor) {
    const int fd = _fd.load();
    if (fd >= 0) {
        _FlushPending();
        if (_footerTextProvider) {
            std::wstring footer;
            try {
                footer = _footerTextProvider();
            } catch (...) {
            }
            _FormatAndWriteLog(footer);
        }
        _FormatAndWriteLog(L"-------------------------<<< END LOG >>>-------------------------");
        ::fsync(fd);
        if (!keepDescriptor)
            _ReleaseDescriptor();
    }
    // Records kept while no file was open stay for the next one.
    std::lock_guard<std::mutex> lock(_pathMutex);
    _currentPath.clear();
}

void CDebugLog::_ReleaseDescriptor() {
    const int fd = _fd.exchange(-1);
    if (fd < 0)
        return;
    while (_directUsers.load() != 0)
        os::MyThread::Sleep(1);
    ::close(fd);
}

void CDebugLog::_CheckSizeAndReopenLog() {
    // Without an open file the retry opens the next one.
    if (_reopenInProgress.load() || _fd.load() < 0)
        return;
    const bool full = _segmented && _bytes.load() + _pending.size() > _logSegmentSize;
    if (!full && !_reopenRequested.load())
        return;
    _Reopen();
}

void CDebugLog::_Reopen() {
    _reopenInProgress.store(true);
    // Cleared first: a request made while this rotation runs asks for one more.
    _reopenRequested.store(false);
    _CloseLog(true);
    _OpenLog();
    if (_writeToDisk)
        _StartCleanupPass();
    _reopenInProgress.store(false);
}

void CDebugLog::_WriteUtf8(const char* data, size_t size) {
    const int fd = _fd.load();
    if (fd < 0 || size == 0)
        return;
    _bytes.fetch_add(dbglog::WriteAll(fd, data, size));
}

void CDebugLog::_WriteLog(const std::wstring& text) {
    const std::string utf8 = text::UTF16_UTF8(text);
    _WriteUtf8(utf8.data(), utf8.size());
}

void CDebugLog::_FlushPending() {
    if (_pending.empty())
        return;
    _RetryOpenIfClosed();
    if (_fd.load() < 0) {
        // Kept for the next file, up to a bound.
        if (_writeToDisk && _pending.size() <= kMaxPendingWhileClosed)
            return;
        _pending.clear();
        return;
    }
    _WriteUtf8(_pending.data(), _pending.size());
    _pending.clear();
}

void CDebugLog::_RetryOpenIfClosed() {
    if (!_writeToDisk || _fd.load() >= 0 || _shuttingDown.load() || _reopenInProgress.load())
        return;
    const int64_t now = static_cast<int64_t>(hrt::GetMillisecsByClockTicks(hrt::GetClock()));
    if (now < _openRetryAfterMs)
        return;
    _OpenLog();
    if (_fd.load() >= 0) {
        // This open is the rotation that was asked for meanwhile.
        _reopenRequested.store(false);
        _StartCleanupPass();
    }
}

void CDebugLog::_FormatAndWriteLog(const std::wstring& text) {
    if (_fd.load() < 0)
        return;
    std::string line;
    line.reserve(text.size() > 800 ? text.size() + 200 : 1000);
    char prefix[64];
    line.append(prefix, _FormatDirectPrefix(prefix, sizeof(prefix)));
    line += text::UTF16_UTF8(text);
    line += "\r\n";
    _WriteUtf8(line.data(), line.size());
}

void CDebugLog::_FormatAndWriteLogParameter(const wchar_t* label, const std::wstring& value) {
    std::wstring text = label;
    text += value;
    if (text.size() > 511)
        text.resize(511);
    _FormatAndWriteLog(text);
}

// ---- clean-up pass --------------------------------------------------------------------------

void CDebugLog::_StartCleanupPass() {
    if (!_writeToDisk || _cleanupRunning.load() || _cleanupStarting.exchange(true))
        return;
    if (!os::CThreadPool::_DoQueueUserWorkItem(&CDebugLog::_CleanupStub, this))
        _cleanupStarting.store(false);
}

void* CDebugLog::_CleanupStub(void* self) {
    static_cast<CDebugLog*>(self)->_FileCleanupPass();
    return nullptr;
}

void CDebugLog::_FileCleanupPass() {
    if (_shuttingDown.load() || _cleanupRunning.exchange(true)) {
        _cleanupStarting.store(false);
        return;
    }
    // Running is set before starting is cleared: the destructor never sees neither.
    _cleanupStarting.store(false);

    std::vector<std::pair<std::wstring, uint64_t>> files;
    try {
        if (_useFilesFilter) {
            const std::wstring mask =
                L"^" + Dir::EscapeRegex(_logName) + L"(-[0-9]+)+ ([0-9]{2}_)+[0-9]{2}\\.[0-9]{3}\\.log$";
            Dir::List<Dir::AddByRegexFilter, Dir::MapContainerWrapper> list(_logFolder, mask,
                                                                            Dir::kListFiles);
            for (const auto& [path, description] : *list.GetContainer())
                files.emplace_back(path, description.size);
        } else {
            Dir::List<Dir::AddAllNamesFilter, Dir::MapContainerWrapper> list(_logFolder, Dir::kListFiles);
            for (const auto& [path, description] : *list.GetContainer())
                files.emplace_back(path, description.size);
        }
    } catch (const std::exception&) {
        files.clear();
    }

    // The oldest file that may go: never the newest listed one, and never the file being
    // written, whatever the order of its name after a clock step or a change of summer time.
    auto oldestDeletable = [this, &files]() -> size_t {
        const std::wstring current = GetCurrentLogFilePath();
        for (size_t i = 0; i + 1 < files.size(); ++i)
            if (files[i].first != current)
                return i;
        return files.size();
    };
    auto remove = [&files](size_t i) {
        fs::fsys->DelFile(files[i].first.c_str());
        files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
        os::MyThread::Sleep(100);
    };

    if (_totalBytesLimit != 0) {
        uint64_t sum = 0;
        for (const auto& entry : files)
            sum += entry.second;
        while (!_shuttingDown.load() && files.size() > 1 && sum > _totalBytesLimit) {
            const size_t i = oldestDeletable();
            if (i >= files.size())
                break;
            sum -= files[i].second;
            remove(i);
        }
    }

    int64_t today = -1;
    try {
        today = static_cast<int64_t>(LocalFields(_clock.load()()).GetDateAsInteger());
    } catch (const std::exception&) {
        // A clock before 1970: no file can be older than that.
    }
    if (_maxDaysKeepAlive != 0 && today >= 0) {
        const int64_t threshold = today - _maxDaysKeepAlive;
        while (!_shuttingDown.load() && files.size() > 1) {
            const size_t i = oldestDeletable();
            if (i >= files.size())
                break;
            const std::wstring& path = files[i].first;
            if (path.size() < kDatedTailLength)
                break;
            DateTime::UnpackedValue date;
            if (!date.SetDateFromString(path.c_str() + path.size() - kDatedTailLength, L'-') ||
                date.year < 1970)
                break;
            if (static_cast<int64_t>(date.GetDateAsInteger()) >= threshold)
                break;
            remove(i);
        }
    }

    _cleanupRunning.store(false);
}
