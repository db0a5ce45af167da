#pragma once

// The process debug log: records queued by any thread and written by one writer thread into
// segmented text files, with a settings file, per-stream switches, a per-minute record limit,
// sniffers, and direct lines that bypass the queue (the fatal-signal path).
//
// Made through IDebugLog::Create; this header exists for the stack-trace logger and the tests.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debuglog/IDebugLog.h"
#include "debuglog/RecordSpool.h"
#include "debuglog/RtLog.h"
#include "errors/ErrInfo.h"

// The text of a queued record: local time with milliseconds and " @ " (when timeLogging), the
// thread id as at least 8 lower-case hexadecimal digits and " @ " (when threadIdLogging), the
// text, "\r\n".
std::wstring DbgLogFormatRecord(const IDebugLog::LogItem& item, bool timeLogging, bool threadIdLogging);

class CDebugLog final : public IDebugLog {
public:
    // The clock that stamps records and drives the per-minute limit.
    using WallClock = DateTime::Time (*)();

    // The process log: reads (or writes) its settings file, then starts the writer thread. It
    // becomes the log the fatal-signal handler writes into.
    CDebugLog(const wchar_t* logName, const wchar_t* appFolder);
    // A log made from parameters; no settings file is read or written.
    CDebugLog(const CreateParameters& params, const wchar_t* appFolder);
    ~CDebugLog() override;

    int32_t SetLogLevel(int32_t level) override;
    int32_t GetLogLevel() const override;
    uint32_t SetEntriesPerMinLimit(uint32_t limit) override;
    uint32_t GetEntriesPerMinLimit() const override;
    uint32_t GetMaxDaysAlive() const override { return _maxDaysKeepAlive; }
    bool IsLogEnabled(const std::wstring& streamId) override;
    int32_t GetLogStreamState(const std::wstring& streamId) override;
    void EnumerateLogStreamIds(const std::function<void(const std::wstring&)>& fn) override;
    bool SetLogEnabled(const std::wstring& streamId, bool enabled) override;
    bool StackDumpInDebugEnabled() override { return _stackDumpInDebug; }
    std::wstring GetLogSettingsPath() override;

    using IDebugLog::LogRecord;
    void LogRecord(std::string_view text) override;
    void LogRecord(std::wstring_view text) override;
    void LogRecord(std::wstring&& text) override;
    void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override;
    void LogRecord(std::string_view text, int32_t level) override;
    void LogRecord(std::wstring_view text, int32_t level) override;
    void LogRecord(std::wstring&& text, int32_t level) override;

    void LogBacktrace(const wchar_t* text) override;
    void LogBacktrace(const wchar_t* text, size_t count) override;
    void LogBacktrace(const std::wstring& text) override;
    void LogBacktrace(const char* text) override;
    void LogBacktrace(const char* text, size_t count) override;
    void LogBacktrace(const std::string& text) override;

    void LogRecordDirect(const char* text) override;
    void LogRecordDirect(const char* text, size_t count) override;

    void SetSniffer(IDebugLogSniffer* sniffer) override;
    IDebugLogSniffer* GetSniffer() override;
    uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer* sniffer) override;
    IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t id) override;
    void RemoveCallbackSniffer(uint64_t id) override;

    void AddLogOpenCallback(std::function<void()> callback) override;
    std::wstring ProceedToWriteNextLogFile() override;
    // The file being written; empty while none is open.
    std::wstring GetCurrentLogFilePath() override;

    // Replaces the clock (tests step it); call before the first record.
    void SetWallClock(WallClock clock) { _clock.store(clock); }

    // Writes the default settings file to the path, replacing it whole.
    static ErrInfo _CreateDefaultSettingsFile(const std::wstring& path);

    // Writes one direct record (prefix, text, "\r\n") into the open file of the process log.
    // Safe inside a signal handler: no allocation, no lock, one write call; nothing happens when
    // there is no process log or it has no open file.
    static void WriteFatalRecord(const char* text, size_t count) noexcept;

private:
    void _InitDefaults();
    void _ResolveAppFolderAndName(const wchar_t* logName, const wchar_t* appFolder);
    void _StartWriter();

    // Settings and folder.
    void _ReadLogSettings();
    void _CheckAndMakeFolderName();

    // Files (writer thread, or the logging thread under the queue lock in direct mode).
    void _OpenLog();
    bool _OpenFile(const std::wstring& path);
    void _CloseLog(bool keepDescriptor);
    void _CheckSizeAndReopenLog();
    void _Reopen();
    void _WriteLog(const std::wstring& text);
    void _WriteUtf8(const char* data, size_t size);
    void _FlushPending();
    // While no file is open, tries to open one again, at most every kOpenRetryMs.
    void _RetryOpenIfClosed();
    void _FormatAndWriteLog(const std::wstring& text);
    void _FormatAndWriteLogParameter(const wchar_t* label, const std::wstring& value);
    // Closes the descriptor once no direct writer is using it.
    void _ReleaseDescriptor();
    void _RefreshZoneOffset();

    // Clean-up pass on a thread of its own.
    void _StartCleanupPass();
    static void* _CleanupStub(void* self);
    void _FileCleanupPass();

    // Records.
    void _LogRecord(std::wstring&& text, int32_t level);
    // The per-minute limit, then the queue.
    void _AdmitRecord(LogItem&& item);
    // A record that fits the spool goes there (no lock; no allocation but, in a burst, a segment
    // now and then); false when it does not fit or the spool is at its limit, and then it takes
    // the queue.
    bool _TrySpoolRecord(std::wstring_view text, int32_t level);
    bool _TrySpoolUtf8(std::string_view utf8, int32_t level);
    // Direct mode, under the queue lock: false when the per-minute limit is reached.
    // Counts the record against the minute's limit; marker: it is the last one admitted.
    bool _DirectWithinLimit(DateTime::Time time, bool& marker);
    // Writer thread: counts a record against the per-minute limit that was in force when it
    // was made (`limitStamp`); false when it is over. `marker` is set when this record
    // reaches the limit (an empty marker record follows it).
    bool _WriterAdmits(DateTime::Time time, uint64_t limitStamp, bool& marker);
    void _WriteCounted(const LogItem& item, uint64_t limitStamp);
    // Writer thread: a record of this log's spool, counted against the limit.
    void _WriteSpoolRecord(const dbglog::SpoolRecord& record);
    // Writer thread: moves the records of real-time threads into the queue.
    void _DrainRealtimeRing();
    // Writer thread: spare segments ready for the spool's callers; what a burst grew freed once
    // the writer has caught up and the spool has not grown for a while.
    void _TendSpool(bool caughtUp);
    void _Enqueue(LogItem&& item);
    void _DoLogRoutine(const LogItem& item);
    void _WritingThreadBody();
    size_t _FormatDirectPrefix(char* out, size_t size) const noexcept;
    void _DirectWrite(const char* text, size_t count) noexcept;

    // Settings (fixed after construction, except the level and the limit).
    std::wstring _appFolder;
    std::wstring _logFolder;
    std::wstring _logName;
    uint64_t _logSegmentSize = 1048576;
    uint64_t _totalBytesLimit = 31457280;
    uint32_t _maxDaysKeepAlive = 30;
    std::atomic<int32_t> _loggingLevel{2};
    bool _timeLogging = true;
    bool _threadIdLogging = true;
    bool _useFilesFilter = true;
    std::atomic<uint32_t> _entriesPerMinute{10000};
    bool _writeToDisk = true;
    bool _stackDumpInDebug = false;
    bool _writeDirect = false;
    bool _checkSizeAfterWrite = true;
    bool _segmented = true;
    std::function<std::wstring()> _headerTextProvider;
    std::function<std::wstring()> _footerTextProvider;
    std::atomic<WallClock> _clock;

    // Files.
    std::mutex _pathMutex;
    std::wstring _currentPath;
    std::wstring _lastOpenedPath;
    // The descriptor number stays the same across rotations (the new file is put in its place),
    // so a direct record always lands in one of this log's files.
    std::atomic<int> _fd{-1};
    std::atomic<int> _directUsers{0};
    std::atomic<uint64_t> _bytes{0};
    std::atomic<int64_t> _zoneOffsetSec{0};
    std::string _pending;  // formatted records of the current batch, not yet written
    // Monotonic milliseconds before which no new open is tried after a failed one (writer).
    int64_t _openRetryAfterMs = 0;
    static constexpr int64_t kOpenRetryMs = 200;
    // Records kept while no file is open, beyond which they are dropped.
    static constexpr size_t kMaxPendingWhileClosed = size_t(1) << 20;
    std::atomic<bool> _reopenInProgress{false};
    std::atomic<bool> _reopenRequested{false};
    std::atomic<bool> _cleanupRunning{false};
    std::atomic<bool> _cleanupStarting{false};
    std::atomic<bool> _shuttingDown{false};
    std::mutex _callbacksMutex;
    std::vector<std::function<void()>> _logOpenCallbacks;

    // Records. The per-minute limit is counted by the writer (direct mode: by the caller) with
    // the limit in force when each record was made: the limit in the low half of the stamp, a
    // count of its changes in the high half.
    std::atomic<uint64_t> _limitStamp{10000};
    uint64_t _nextMinute = 0;
    uint32_t _countInMinute = 0;
    uint32_t _writerLimitEpoch = 0;
    std::mutex _queueMutex;
    std::vector<LogItem> _queue;
    struct QueueMeta {
        // The order stamp of the record: spool records stamped before it are written first, so
        // that each thread's records keep their order across the two paths.
        uint64_t Ticket = 0;
        uint64_t LimitStamp = 0;
        bool Counted = true;  // false: not counted against the limit
    };
    std::vector<QueueMeta> _queueMeta;
    // What the writer sleeps on: the process ring's consumer for the log that drains the ring,
    // else its own.
    rtlog::Waker _ownWaker;
    rtlog::Waker* _waker = &_ownWaker;
    uint32_t _writerIdleWaitMs = IDebugLog::CreateParameters().WriterIdleWaitMs;
    // Records of ordinary threads that fit a spool record; none in direct mode.
    std::unique_ptr<dbglog::RecordSpool> _spool;
    // 4 MiB of the spool are kept for good: with records of log lines' usual size (a line of 70
    // characters takes two cells, 128 bytes), a burst of some 32,000 costs its callers no lock and
    // no allocation. A longer burst grows the spool, a 32 KiB segment at a time, up to the log's
    // SpoolLimitBytes: the writer allocates spare segments while the callers fill theirs, and
    // frees what the burst grew once it has caught up and nothing grew for kSpoolTrimDelayMs.
    // Only beyond that limit (or for a text over 239 bytes) does a record cost a heap allocation
    // and the queue's lock.
    static constexpr size_t kSpoolRetainedBytes = 4 * 1024 * 1024;
    static constexpr size_t kSpoolSpareSegments = dbglog::RecordSpool::kSegmentsPerChunk;
    static constexpr int64_t kSpoolTrimDelayMs = 1000;
    // How often the writer renews the anchor of the callers' clock while records arrive (an
    // anchor serves 50 ms).
    static constexpr uint64_t kCalibrationPeriodMs = 5;
    // Spool records taken per pass of the writer, so that a flood does not hold off a stop or a
    // rotation.
    static constexpr size_t kSpoolRecordsPerPass = 8192;
    size_t _spoolLimitBytes = IDebugLog::CreateParameters().SpoolLimitBytes;
    // Writer thread: the spool's extra segments when last looked at, and when they last grew.
    size_t _spoolExtraSeen = 0;
    int64_t _spoolGrewMs = 0;
    // The longest of the writer's short pauses after work while it has a spool; through them
    // only the queue's callers wake it.
    static constexpr int64_t kSpoolPollMostMs = 16;
    std::thread _writer;
    std::atomic<bool> _running{false};
    std::atomic<bool> _stopRequested{false};

    std::shared_mutex _switchesMutex;
    std::map<std::wstring, bool> _switches;
    std::mutex _queriedMutex;
    std::set<std::wstring> _queried;

    std::mutex _snifferMutex;
    IDebugLogSniffer* _sniffer = nullptr;
    std::vector<std::pair<uint64_t, IDebugLogCallbackSniffer*>> _callbackSniffers;
    uint64_t _nextSnifferId = 0;
    std::atomic<bool> _haveSniffers{false};

    bool _isProcessLog = false;
    bool _drainsRealtimeRing = false;
};
