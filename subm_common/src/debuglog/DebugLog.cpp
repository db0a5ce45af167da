// The record side of the process debug log: record texts, levels, the per-minute limit, the
// queue and its writer thread, stream switches, sniffers, backtrace and direct records. Files,
// settings, rotation and clean-up are in DebugLogFiles.cpp.

#include "debuglog/DebugLog.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "debuglog/DirectLine.h"
#include "debuglog/IDebugLogSniffer.h"
#include "debuglog/RtLog.h"
#include "debuglog/StackTraceLogger.h"
#include "debuglog/WallClockNs.h"
#include "fs/path_helpers.h"
#include "os/MyThread.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace {

// The log the fatal-signal handler writes into, and how many handlers are using it right now.
std::atomic<CDebugLog*> g_processLog{nullptr};
std::atomic<int> g_fatalWriters{0};

using rtlog::CurrentThreadId;

constexpr char kLowerHex[] = "0123456789abcdef";

// The level of a stream query that found no setting (the default "LoggingLevel" is 2).
constexpr int32_t kStreamQueryDetailLevel = 3;

// "YYYY/MM/DD HH:MM:SS.mmm @ " (26 characters) in local time; the broken-down second is cached
// per thread, since records come many to the second.
size_t FormatLocalTimePrefix(char* out, DateTime::Time t) {
    const int64_t ns = t.Ns();
    int64_t sec = ns / DateTime::Time::kNsPerSec;
    int64_t rest = ns % DateTime::Time::kNsPerSec;
    if (rest < 0) {
        rest += DateTime::Time::kNsPerSec;
        --sec;
    }
    thread_local int64_t cachedSec = INT64_MIN;
    thread_local char cached[20];
    if (sec != cachedSec) {
        std::tm tm{};
        const time_t tt = static_cast<time_t>(sec);
        if (localtime_r(&tt, &tm) == nullptr)
            std::memset(&tm, 0, sizeof(tm));
        dbglog::FormatCalendar(cached, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                               tm.tm_sec);
        cachedSec = sec;
    }
    std::memcpy(out, cached, 19);
    const uint32_t ms = static_cast<uint32_t>(rest / 1000000);
    out[19] = '.';
    out[20] = static_cast<char>('0' + ms / 100);
    out[21] = static_cast<char>('0' + ms / 10 % 10);
    out[22] = static_cast<char>('0' + ms % 10);
    std::memcpy(out + 23, " @ ", 3);
    return 26;
}

// "xxxxxxxx @ " with lower-case digits (11 characters).
size_t FormatThreadPrefix(char* out, uint32_t id) {
    for (int i = 7; i >= 0; --i) {
        out[i] = kLowerHex[id & 0xF];
        id >>= 4;
    }
    std::memcpy(out + 8, " @ ", 3);
    return 11;
}

// The prefix of a queued record; at most 37 characters.
size_t FormatRecordPrefix(char* out, DateTime::Time time, uint32_t threadId, bool timeLogging,
                          bool threadIdLogging) {
    size_t n = 0;
    if (timeLogging)
        n += FormatLocalTimePrefix(out, time);
    if (threadIdLogging)
        n += FormatThreadPrefix(out + n, threadId);
    return n;
}

size_t FormatRecordPrefix(char* out, const IDebugLog::LogItem& item, bool timeLogging, bool threadIdLogging) {
    return FormatRecordPrefix(out, item.Time, item.ThreadId, timeLogging, threadIdLogging);
}

bool IsAscii(std::string_view text) {
    unsigned char bits = 0;
    for (const char c : text)
        bits |= static_cast<unsigned char>(c);
    return bits < 0x80;
}

uint64_t MinuteOf(DateTime::Time t) {
    const int64_t ns = t.Ns();
    return ns <= 0 ? 0 : static_cast<uint64_t>(ns / (60 * DateTime::Time::kNsPerSec));
}

}  // namespace

std::wstring DbgLogFormatRecord(const IDebugLog::LogItem& item, bool timeLogging, bool threadIdLogging) {
    char prefix[40];
    const size_t n = FormatRecordPrefix(prefix, item, timeLogging, threadIdLogging);
    std::wstring out;
    out.reserve(n + item.Text.size() + 2);
    out.append(prefix, prefix + n);
    out += item.Text;
    out += L"\r\n";
    return out;
}

// ---- construction and destruction -------------------------------------------------------

std::shared_ptr<IDebugLog> IDebugLog::Create(const wchar_t* logName, const wchar_t* appFolder) {
    return std::make_shared<CDebugLog>(logName, appFolder);
}

std::shared_ptr<IDebugLog> IDebugLog::Create(const CreateParameters& params, const wchar_t* appFolder) {
    return std::make_shared<CDebugLog>(params, appFolder);
}

CDebugLog::CDebugLog(const wchar_t* logName, const wchar_t* appFolder)
    : IDebugLog(L"\r\n" + std::wstring(37, L' ')), _clock(&DateTime::Now) {
    _InitDefaults();
    _ResolveAppFolderAndName(logName, appFolder);
    _ReadLogSettings();
    _isProcessLog = true;
    _drainsRealtimeRing = true;
    _waker = &rtlog::ProcessRingConsumer();
    rtlog::SetLevel(_loggingLevel.load());
    _StartWriter();
    g_processLog.store(this);
}

CDebugLog::CDebugLog(const CreateParameters& params, const wchar_t* appFolder)
    : IDebugLog(L"\r\n" + std::wstring(37, L' ')), _clock(&DateTime::Now) {
    _InitDefaults();
    _logFolder = params.LogFolderPath;
    _logSegmentSize = params.LogSegmentSize;
    _segmented = params.LogSegmentSize != 0;
    _totalBytesLimit = params.TotalBytesLimit;
    _maxDaysKeepAlive = params.MaxDaysKeepAlive;
    _loggingLevel.store(params.LoggingLevel);
    _timeLogging = params.TimeLogging;
    _threadIdLogging = params.ThreadIdLogging;
    _useFilesFilter = params.UseFilesFilter;
    _entriesPerMinute.store(params.EntriesPerMinute);
    _limitStamp.store(params.EntriesPerMinute);
    _writeToDisk = params.WriteToDisk;
    _stackDumpInDebug = params.StackDumpInDebug;
    _writeDirect = params.WriteDirect;
    _checkSizeAfterWrite = params.WriteDirect ? params.CheckSizeAfterWrite : true;
    if (params.OnLogOpen)
        _logOpenCallbacks.push_back(params.OnLogOpen);
    _headerTextProvider = params.HeaderTextProvider;
    _footerTextProvider = params.FooterTextProvider;
    // Only a log with a writer thread can drain the ring.
    _drainsRealtimeRing = params.DrainRealtimeRing && !params.WriteDirect;
    _spoolLimitBytes = params.SpoolLimitBytes;
    _writerIdleWaitMs = params.WriterIdleWaitMs;
    if (_drainsRealtimeRing) {
        rtlog::SetLevel(params.LoggingLevel);
        _waker = &rtlog::ProcessRingConsumer();
    }
    _ResolveAppFolderAndName(params.LogName.empty() ? nullptr : params.LogName.c_str(), appFolder);
    _CheckAndMakeFolderName();
    fs::EnsureNormalizedFilePath(_logFolder);
    fs::EnsureNoTrailingSlash(_logFolder);
    if (_writeDirect) {
        if (_writeToDisk) {
            std::lock_guard<std::mutex> lock(_queueMutex);
            _OpenLog();
        }
    } else {
        _StartWriter();
    }
}

void CDebugLog::_InitDefaults() {
    _nextMinute = MinuteOf(DateTime::Now()) + 1;
    _RefreshZoneOffset();
}

void CDebugLog::_StartWriter() {
    dbglog::CalibrateWallClock();
    try {
        _spool = std::make_unique<dbglog::RecordSpool>(kSpoolRetainedBytes, _spoolLimitBytes);
    } catch (const std::bad_alloc&) {
        // Every record then takes the queue.
    }
    try {
        _writer = std::thread([this] { _WritingThreadBody(); });
    } catch (const std::system_error&) {
        // Without a consumer the queue would only grow: every record is written by the thread
        // that logs it instead.
        std::lock_guard<std::mutex> lock(_queueMutex);
        _spool.reset();
        _writeDirect = true;
        _checkSizeAfterWrite = true;
        if (_writeToDisk) {
            _OpenLog();
            _StartCleanupPass();
        }
    }
}

CDebugLog::~CDebugLog() {
    _shuttingDown.store(true);
    if (_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            _stopRequested.store(true);
        }
        _waker->Wake();
        _writer.join();
    } else if (_writeToDisk) {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _CloseLog(false);
    }
    while (_cleanupRunning.load() || _cleanupStarting.load())
        os::MyThread::Sleep(10);
    if (_isProcessLog) {
        CDebugLog* self = this;
        g_processLog.compare_exchange_strong(self, nullptr);
        while (g_fatalWriters.load() != 0)
            os::MyThread::Sleep(1);
    }
    _ReleaseDescriptor();
}

// ---- levels, limit, switches ----------------------------------------------------------------

int32_t CDebugLog::SetLogLevel(int32_t level) {
    if (_drainsRealtimeRing)
        rtlog::SetLevel(level);
    return _loggingLevel.exchange(level);
}

int32_t CDebugLog::GetLogLevel() const {
    return _loggingLevel.load(std::memory_order_relaxed);
}

uint32_t CDebugLog::SetEntriesPerMinLimit(uint32_t limit) {
    std::lock_guard<std::mutex> lock(_queueMutex);
    const uint32_t old = _entriesPerMinute.exchange(limit);
    if (limit != 0) {
        if (_writeDirect) {
            _countInMinute = 0;
            _nextMinute = MinuteOf(_clock.load()()) + 1;
        }
        // A new epoch: the writer starts counting again at the first record made under it.
        const uint64_t epoch = (_limitStamp.load() >> 32) + 1;
        _limitStamp.store(epoch << 32 | limit);
    } else {
        _limitStamp.store(_limitStamp.load() & ~uint64_t(0xFFFFFFFF));
    }
    return old;
}

uint32_t CDebugLog::GetEntriesPerMinLimit() const {
    return _entriesPerMinute.load(std::memory_order_relaxed);
}

bool CDebugLog::IsLogEnabled(const std::wstring& streamId) {
    bool on = false;
    {
        std::shared_lock<std::shared_mutex> lock(_switchesMutex);
        auto it = _switches.find(streamId);
        if (it != _switches.end())
            on = it->second;
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(_queriedMutex);
        first = _queried.insert(streamId).second;
    }
    if (first) {
        LogRecord(L"IsLogEnabled() check for log-id = \"" + streamId + L"\"; logging is " +
                  (on ? L"ON" : L"OFF"));
    }
    return on;
}

int32_t CDebugLog::GetLogStreamState(const std::wstring& streamId) {
    int32_t state = 0;
    {
        std::shared_lock<std::shared_mutex> lock(_switchesMutex);
        auto it = _switches.find(streamId);
        if (it != _switches.end())
            state = it->second ? 2 : 1;
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(_queriedMutex);
        first = _queried.insert(streamId).second;
    }
    if (first) {
        std::wstring text = L"GetLogStreamState() check for log-id = \"" + streamId + L"\"";
        if (state == 0) {
            // Every stream asks once at start-up, and most are in no settings file: a detail
            // record, kept out of a default log (and console), that a raised level shows.
            text += L"; not found in log_settings; logging is not set";
            LogRecord(std::move(text), kStreamQueryDetailLevel);
        } else {
            text += std::wstring(L"; found in log_settings; logging is ") + (state == 2 ? L"ON" : L"OFF");
            LogRecord(std::move(text));
        }
    }
    return state;
}

void CDebugLog::EnumerateLogStreamIds(const std::function<void(const std::wstring&)>& fn) {
    std::lock_guard<std::mutex> lock(_queriedMutex);
    for (const std::wstring& id : _queried)
        fn(id);
}

bool CDebugLog::SetLogEnabled(const std::wstring& streamId, bool enabled) {
    std::unique_lock<std::shared_mutex> lock(_switchesMutex);
    auto [it, added] = _switches.try_emplace(streamId, enabled);
    if (added)
        return false;
    const bool previous = it->second;
    it->second = enabled;
    return previous;
}

// ---- records --------------------------------------------------------------------------------

// On a thread marked real-time, records go into the lock-free ring rather than through the
// queue's lock, and without being widened first.
// An ASCII text, as most are, is its own UTF-8 and goes to the spool as it is; any other is
// widened first, so that a malformed sequence is mended the same way on every path.
void CDebugLog::LogRecord(std::string_view text) {
    if (rtlog::IsRealtimeThread()) {
        rtlog::ProcessRing().Push(-1, text);
        return;
    }
    if (IsAscii(text) && _TrySpoolUtf8(text, -1))
        return;
    LogRecord(text::UTF8_UTF16(text));
}

void CDebugLog::LogRecord(std::wstring_view text) {
    if (rtlog::IsRealtimeThread()) {
        rtlog::ProcessRing().Push(-1, text);
        return;
    }
    if (_TrySpoolRecord(text, -1))
        return;
    LogRecord(std::wstring(text));
}

void CDebugLog::LogRecord(std::wstring&& text) {
    _LogRecord(std::move(text), -1);
}

void CDebugLog::LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) {
    // Put together by hand: the formatted-print helper gives up on texts over 2046 characters,
    // and a long message must not vanish.
    const std::wstring_view idText = id != nullptr ? id : L"";
    const std::wstring_view subIdText = subId != nullptr ? subId : L"";
    const std::wstring_view messageText = message != nullptr ? message : L"";
    std::wstring text;
    text.reserve(18 + idText.size() + subIdText.size() + messageText.size());
    text += L"ID=";
    text += idText;
    text += L" SUB_ID=";
    text += subIdText;
    text += L" MSG=";
    text += messageText;
    LogRecord(std::move(text));
}

void CDebugLog::LogRecord(std::string_view text, int32_t level) {
    if (level > GetLogLevel())
        return;
    if (rtlog::IsRealtimeThread()) {
        rtlog::ProcessRing().Push(level, text);
        return;
    }
    if (IsAscii(text) && _TrySpoolUtf8(text, level))
        return;
    _LogRecord(text::UTF8_UTF16(text), level);
}

void CDebugLog::LogRecord(std::wstring_view text, int32_t level) {
    if (level > GetLogLevel())
        return;
    if (rtlog::IsRealtimeThread()) {
        rtlog::ProcessRing().Push(level, text);
        return;
    }
    if (_TrySpoolRecord(text, level))
        return;
    _LogRecord(std::wstring(text), level);
}

void CDebugLog::LogRecord(std::wstring&& text, int32_t level) {
    if (level > GetLogLevel())
        return;
    _LogRecord(std::move(text), level);
}

void CDebugLog::_LogRecord(std::wstring&& text, int32_t level) {
    if (rtlog::IsRealtimeThread()) {
        rtlog::ProcessRing().Push(level, std::wstring_view(text));
        return;
    }
    if (_TrySpoolRecord(text, level))
        return;
    _AdmitRecord(LogItem{_clock.load(std::memory_order_relaxed)(), CurrentThreadId(), std::move(text), level});
}

void CDebugLog::_DrainRealtimeRing() {
    rtlog::Ring& ring = rtlog::ProcessRing();
    rtlog::Record record;
    // One ring's worth at most: producers that keep it full must not hold the writer here.
    for (size_t i = 0; i < ring.Capacity() && ring.Pop(record); ++i) {
        _AdmitRecord(LogItem{DateTime::Time(record.TimeNs), record.ThreadId,
                             text::UTF8_UTF16(std::string_view(record.Text, record.Length)), record.Level});
    }
    if (const uint64_t dropped = ring.TakeDropped()) {
        _AdmitRecord(LogItem{_clock.load()(), CurrentThreadId(),
                             L"RTLOG: " + std::to_wstring(dropped) + L" real-time records dropped: the ring was full",
                             -1});
    }
}

void CDebugLog::_TendSpool(bool caughtUp) {
    const int64_t now = static_cast<int64_t>(hrt::GetMillisecsByClockTicks(hrt::GetClock()));
    _spool->Replenish(kSpoolSpareSegments);
    // Segments that callers allocated themselves count as growth too.
    const size_t extra = _spool->ExtraSegments();
    if (extra > _spoolExtraSeen)
        _spoolGrewMs = now;
    // A burst that comes in waves keeps its segments rather than allocating them anew for each wave.
    if (caughtUp && extra != 0 && now - _spoolGrewMs >= kSpoolTrimDelayMs) {
        _spool->Trim();
        // Trim leaves the retained segments: those may be the spares that were in use.
        _spool->Replenish(kSpoolSpareSegments);
    }
    _spoolExtraSeen = _spool->ExtraSegments();
}

bool CDebugLog::_DirectWithinLimit(DateTime::Time time, bool& marker) {
    marker = false;
    const uint32_t limit = _entriesPerMinute.load(std::memory_order_relaxed);
    if (limit == 0)
        return true;
    // A new window starts whenever the minute differs from the current one, so that a clock
    // set back does not hold the log silent until it catches up again.
    const uint64_t minute = MinuteOf(time);
    if (_nextMinute != minute + 1) {
        _countInMinute = 0;
        _nextMinute = minute + 1;
    }
    if (_countInMinute >= limit)
        return false;
    marker = ++_countInMinute == limit;
    return true;
}

bool CDebugLog::_WriterAdmits(DateTime::Time time, uint64_t limitStamp, bool& marker) {
    marker = false;
    const uint32_t limit = static_cast<uint32_t>(limitStamp);
    if (limit == 0)
        return true;
    const uint32_t epoch = static_cast<uint32_t>(limitStamp >> 32);
    if (epoch != _writerLimitEpoch) {
        _writerLimitEpoch = epoch;
        _countInMinute = 0;
        _nextMinute = 0;
    }
    // A new window starts whenever the minute differs from the current one, so that a clock
    // set back does not hold the log silent until it catches up again.
    const uint64_t minute = MinuteOf(time);
    if (_nextMinute != minute + 1) {
        _countInMinute = 0;
        _nextMinute = minute + 1;
    }
    if (_countInMinute >= limit)
        return false;
    marker = ++_countInMinute == limit;
    return true;
}

void CDebugLog::_WriteSpoolRecord(const dbglog::SpoolRecord& record) {
    const DateTime::Time time(record.TimeNs);
    bool marker = false;
    if (!_WriterAdmits(time, record.Tag, marker))
        return;
    const std::string_view text = record.Text;
    if (_haveSniffers.load(std::memory_order_relaxed) || !_writeToDisk) {
        _DoLogRoutine(LogItem{time, record.ThreadId, text::UTF8_UTF16(text), record.Level});
    } else {
        // Nobody needs the wide form: the slot's UTF-8 goes to the file as it is.
        char prefix[40];
        _pending.append(prefix, FormatRecordPrefix(prefix, time, record.ThreadId, _timeLogging, _threadIdLogging));
        _pending += text;
        _pending += "\r\n";
        if (_pending.size() >= 64 * 1024)
            _FlushPending();
        _CheckSizeAndReopenLog();
    }
    if (marker)
        _DoLogRoutine(LogItem{time, record.ThreadId, std::wstring(), record.Level});
}

void CDebugLog::_WriteCounted(const LogItem& item, uint64_t limitStamp) {
    bool marker = false;
    if (!_WriterAdmits(item.Time, limitStamp, marker))
        return;
    _DoLogRoutine(item);
    if (marker)
        _DoLogRoutine(LogItem{item.Time, item.ThreadId, std::wstring(), item.Level});
}

void CDebugLog::_AdmitRecord(LogItem&& item) {
    std::unique_lock<std::mutex> lock(_queueMutex);
    if (_writeDirect) {
        bool marker = false;
        if (_DirectWithinLimit(item.Time, marker)) {
            _DoLogRoutine(item);
            if (marker)
                _DoLogRoutine(LogItem{item.Time, item.ThreadId, std::wstring(), item.Level});
        }
        return;
    }
    _queue.push_back(std::move(item));
    _queueMeta.push_back(QueueMeta{dbglog::RecordSpool::Stamp(), _limitStamp.load(std::memory_order_relaxed), true});
    lock.unlock();
    // One wake-up per sleep of the writer: the records that follow it are taken in the same
    // batch.
    _waker->Wake();
}

bool CDebugLog::_TrySpoolRecord(std::wstring_view text, int32_t level) {
    if (!_spool || text.size() > dbglog::RecordSpool::kMaxText)
        return false;
    char utf8[dbglog::RecordSpool::kMaxText];
    bool complete = true;
    const size_t length = rtlog::EncodeUtf8(text, utf8, sizeof(utf8), complete);
    return complete && _TrySpoolUtf8(std::string_view(utf8, length), level);
}

bool CDebugLog::_TrySpoolUtf8(std::string_view utf8, int32_t level) {
    if (!_spool)
        return false;
    const WallClock clock = _clock.load(std::memory_order_relaxed);
    // Where the order stamp is a counter reading, the time comes from the same reading.
    const uint64_t stamp = dbglog::RecordSpool::ProducerStamp();
    const int64_t timeNs = clock != &DateTime::Now ? clock().Ns()
                           : dbglog::RecordSpool::StampsAreCounter() ? dbglog::WallClockNsAtCounter(stamp)
                                                                     : dbglog::WallClockNs();
    // The caller touches only its own lane; the writer finds the record when it next looks at
    // the spool, and is woken only when it went to sleep for want of records (see
    // _WritingThreadBody).
    if (!_spool->Push(level, utf8, timeNs, _limitStamp.load(std::memory_order_relaxed), CurrentThreadId(), stamp))
        return false;
    _waker->WakeForRecord();
    return true;
}

// Queued without counting against the per-minute limit.
void CDebugLog::_Enqueue(LogItem&& item) {
    std::unique_lock<std::mutex> lock(_queueMutex);
    if (_writeDirect) {
        _DoLogRoutine(item);
        return;
    }
    _queue.push_back(std::move(item));
    _queueMeta.push_back(QueueMeta{dbglog::RecordSpool::Stamp(), 0, false});
    lock.unlock();
    _waker->Wake();
}

void CDebugLog::_DoLogRoutine(const LogItem& item) {
    char prefix[40];
    const size_t prefixSize = FormatRecordPrefix(prefix, item, _timeLogging, _threadIdLogging);
    {
        std::lock_guard<std::mutex> lock(_snifferMutex);
        if (_sniffer != nullptr) {
            std::wstring formatted;
            formatted.reserve(prefixSize + item.Text.size() + 2);
            formatted.append(prefix, prefix + prefixSize);
            formatted += item.Text;
            formatted += L"\r\n";
            _sniffer->OnLogRecord(formatted);
        }
        for (const auto& [id, sniffer] : _callbackSniffers)
            sniffer->OnLogRecord(item);
    }
    if (!_writeToDisk)
        return;
    const bool checkFirst = _writeDirect && !_checkSizeAfterWrite;
    if (checkFirst)
        _CheckSizeAndReopenLog();
    _pending.append(prefix, prefixSize);
    _pending += text::UTF16_UTF8(item.Text);
    _pending += "\r\n";
    // A batch is written with one call; direct mode writes each record at once.
    if (_writeDirect || _pending.size() >= 64 * 1024)
        _FlushPending();
    if (!checkFirst)
        _CheckSizeAndReopenLog();
}

void CDebugLog::_WritingThreadBody() {
    PrepareFatalSignalStack();
    _running.store(true);
    if (_writeToDisk) {
        _OpenLog();
        _StartCleanupPass();
    }
    std::vector<LogItem> batch;
    std::vector<QueueMeta> meta;
    // A spool record at the front but not yet written: it waits for the queued records before it.
    dbglog::SpoolRecord record;
    bool haveRecord = false;
    uint64_t stamp = 0;
    bool finalDrainDone = false;
    const uint64_t calibrationPeriod = hrt::GetClockTicksByMillisecs(kCalibrationPeriodMs);
    uint64_t lastCalibration = hrt::GetClock() - calibrationPeriod;
    constexpr std::chrono::milliseconds kFirstIdleWait(1);
    std::chrono::milliseconds idleWait(kFirstIdleWait);
    std::unique_lock<std::mutex> lock(_queueMutex);
    for (;;) {
        if (_drainsRealtimeRing) {
            lock.unlock();
            _DrainRealtimeRing();
            lock.lock();
        }
        // The queue and this log's spool, merged in the order their records were made, a
        // bounded number per pass.
        do {
            batch.swap(_queue);
            meta.swap(_queueMeta);
            // Records queued from now on carry a later ticket: a spool record stamped before it
            // can no longer be preceded by one that is not in this batch.
            const uint64_t safeBelow = dbglog::RecordSpool::Stamp();
            lock.unlock();
            haveRecord = false;
            if (_spool)
                _spool->BeginPass(safeBelow);
            // Keeps the callers' clock anchored while records arrive; not on every pass, since
            // every caller reads the anchor.
            const uint64_t clockNow = hrt::GetClock();
            if (clockNow - lastCalibration >= calibrationPeriod) {
                lastCalibration = clockNow;
                dbglog::CalibrateWallClock();
            }
            size_t next = 0;
            size_t fromRing = 0;
            for (;;) {
                // The per-pass cap applies only once the batch is written: a queued record may
                // come after spool records not yet taken, and writing it first would reorder
                // one thread's records. Spool records taken here stop at safeBelow, so this
                // stays bounded by the batch.
                if (!haveRecord && _spool && (fromRing < kSpoolRecordsPerPass || next < batch.size()))
                    haveRecord = _spool->Front(record, stamp);
                if (haveRecord && stamp < safeBelow && (next == batch.size() || stamp < meta[next].Ticket)) {
                    _WriteSpoolRecord(record);
                    _spool->PopFront();
                    haveRecord = false;
                    // In a burst the callers may use up the spare segments before this pass ends.
                    if (++fromRing % 256 == 0 && _spool->WantsSpares(kSpoolSpareSegments))
                        _TendSpool(false);
                } else if (next < batch.size()) {
                    if (meta[next].Counted)
                        _WriteCounted(batch[next], meta[next].LimitStamp);
                    else
                        _DoLogRoutine(batch[next]);
                    ++next;
                } else {
                    break;
                }
            }
            batch.clear();
            meta.clear();
            _FlushPending();
            if (_spool)
                _TendSpool(!_spool->MaybeNonEmpty());
            lock.lock();
        } while (!_queue.empty());
        if (_writeToDisk && _fd.load() < 0) {
            lock.unlock();
            _RetryOpenIfClosed();
            _FlushPending();
            lock.lock();
        }
        if (!_stopRequested.load()) {
            // Right after work the writer pauses a millisecond, then longer up to `most`, and
            // looks at the ring and the spool on its own: through these pauses only the queue's
            // callers wake it, so that in a burst a record of the ring or the spool costs its
            // caller nothing shared. Once a pause of `most` found nothing, it sleeps until a record
            // of any kind wakes it, _writerIdleWaitMs at most: an idle service is not woken by its
            // log.
            const auto most = std::chrono::milliseconds(_spool ? kSpoolPollMostMs : _drainsRealtimeRing ? 100 : 1000);
            const auto workWaits = [this, &haveRecord] {
                return !_queue.empty() || _stopRequested.load() || _reopenRequested.load() || haveRecord ||
                       (_spool && _spool->MaybeNonEmpty()) ||
                       (_drainsRealtimeRing && rtlog::ProcessRing().MaybeNonEmpty());
            };
            const bool idle = idleWait >= most;
            _waker->Announce(idle);
            bool work = workWaits();
            if (work) {
                _waker->Cancel();
            } else {
                lock.unlock();
                _waker->Sleep(idle ? _writerIdleWaitMs : static_cast<uint32_t>(idleWait.count()));
                lock.lock();
                work = workWaits();
            }
            idleWait = work ? kFirstIdleWait : std::min(2 * idleWait, most);
        }
        if (_reopenRequested.load() && !_reopenInProgress.load()) {
            // The rotation runs without the queue lock: closing syncs the file to disk, and
            // logging threads must not wait for that.
            lock.unlock();
            if (_writeToDisk)
                _Reopen();
            else
                _reopenRequested.store(false);
            lock.lock();
        }
        lock.unlock();
        _RefreshZoneOffset();
        lock.lock();
        if (_stopRequested.load() && _queue.empty() && !haveRecord && !(_spool && _spool->MaybeNonEmpty())) {
            // What real-time threads wrote since the last drain would be lost: drain once more.
            // Only once, so a thread that never stops writing cannot hold the stop.
            if (_drainsRealtimeRing && !finalDrainDone && rtlog::ProcessRing().MaybeNonEmpty()) {
                finalDrainDone = true;
                continue;
            }
            break;
        }
    }
    lock.unlock();
    if (_writeToDisk)
        _CloseLog(false);
    _running.store(false);
}

// ---- backtrace records ----------------------------------------------------------------------

void CDebugLog::LogBacktrace(const wchar_t* text) {
    LogBacktrace(text, text != nullptr ? std::wcslen(text) : 0);
}

void CDebugLog::LogBacktrace(const wchar_t* text, size_t count) {
    std::wstring out = text != nullptr ? std::wstring(text, count) : std::wstring();
    void* frames[256];
    const int n = ::backtrace(frames, 256);
    if (n > 0) {
        std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), &std::free);
        for (int i = 0; i < n; ++i) {
            out += L'\n';
            if (symbols)
                out += text::UTF8_UTF16(symbols.get()[i]);
        }
    }
    _Enqueue(LogItem{_clock.load()(), CurrentThreadId(), std::move(out), -1});
}

void CDebugLog::LogBacktrace(const std::wstring& text) {
    LogBacktrace(text.data(), text.size());
}

void CDebugLog::LogBacktrace(const char* text) {
    LogBacktrace(text::UTF8_UTF16(text != nullptr ? std::string_view(text) : std::string_view()));
}

void CDebugLog::LogBacktrace(const char* text, size_t count) {
    LogBacktrace(text::UTF8_UTF16(text != nullptr ? std::string_view(text, count) : std::string_view()));
}

void CDebugLog::LogBacktrace(const std::string& text) {
    LogBacktrace(text::UTF8_UTF16(text));
}

// ---- direct records -------------------------------------------------------------------------

size_t CDebugLog::_FormatDirectPrefix(char* out, size_t size) const noexcept {
    if (size < 40)
        return 0;
    size_t n = 0;
    if (_timeLogging) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        const int64_t local =
            static_cast<int64_t>(ts.tv_sec) + _zoneOffsetSec.load(std::memory_order_relaxed);
        n += dbglog::FormatLocalSeconds(out, local, static_cast<uint32_t>(ts.tv_nsec / 1000000));
        std::memcpy(out + n, " @ ", 3);
        n += 3;
    }
    if (_threadIdLogging) {
        n += dbglog::FormatUpperHex8(out + n, static_cast<uint32_t>(::syscall(SYS_gettid)));
        std::memcpy(out + n, " @ ", 3);
        n += 3;
    }
    return n;
}

void CDebugLog::_DirectWrite(const char* text, size_t count) noexcept {
    _directUsers.fetch_add(1);
    const int fd = _fd.load();
    if (fd >= 0) {
        char prefix[64];
        const size_t prefixSize = _FormatDirectPrefix(prefix, sizeof(prefix));
        static const char kEnd[] = "\r\n";
        iovec parts[3] = {
            {prefix, prefixSize}, {const_cast<char*>(text), count}, {const_cast<char*>(kEnd), 2}};
        _bytes.fetch_add(dbglog::WriteAllV(fd, parts, 3), std::memory_order_relaxed);
    }
    _directUsers.fetch_sub(1);
}

void CDebugLog::LogRecordDirect(const char* text) {
    if (text != nullptr)
        LogRecordDirect(text, std::strlen(text));
}

void CDebugLog::LogRecordDirect(const char* text, size_t count) {
    if (text == nullptr && count != 0)
        return;
    _RefreshZoneOffset();
    _DirectWrite(text, count);
}

void CDebugLog::WriteFatalRecord(const char* text, size_t count) noexcept {
    g_fatalWriters.fetch_add(1);
    if (CDebugLog* log = g_processLog.load())
        log->_DirectWrite(text, count);
    g_fatalWriters.fetch_sub(1);
}

void CDebugLog::_RefreshZoneOffset() {
    const time_t now = ::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) != nullptr)
        _zoneOffsetSec.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

// ---- sniffers -------------------------------------------------------------------------------

void CDebugLog::SetSniffer(IDebugLogSniffer* sniffer) {
    std::lock_guard<std::mutex> lock(_snifferMutex);
    _sniffer = sniffer;
    _haveSniffers.store(_sniffer != nullptr || !_callbackSniffers.empty());
}

IDebugLogSniffer* CDebugLog::GetSniffer() {
    std::lock_guard<std::mutex> lock(_snifferMutex);
    return _sniffer;
}

uint64_t CDebugLog::AddCallbackSniffer(IDebugLogCallbackSniffer* sniffer) {
    std::lock_guard<std::mutex> lock(_snifferMutex);
    const uint64_t id = _nextSnifferId++;
    _callbackSniffers.emplace_back(id, sniffer);
    _haveSniffers.store(true);
    return id;
}

IDebugLogCallbackSniffer* CDebugLog::GetCallbackSniffer(uint64_t id) {
    std::lock_guard<std::mutex> lock(_snifferMutex);
    for (const auto& [entryId, sniffer] : _callbackSniffers)
        if (entryId == id)
            return sniffer;
    return nullptr;
}

void CDebugLog::RemoveCallbackSniffer(uint64_t id) {
    std::lock_guard<std::mutex> lock(_snifferMutex);
    for (auto it = _callbackSniffers.begin(); it != _callbackSniffers.end(); ++it) {
        if (it->first == id) {
            _callbackSniffers.erase(it);
            _haveSniffers.store(_sniffer != nullptr || !_callbackSniffers.empty());
            return;
        }
    }
}
