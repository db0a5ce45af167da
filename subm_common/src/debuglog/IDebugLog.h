#pragma once

// The interface through which every component writes to the process debug log. Components
// hold it as a shared pointer taken from the process environment; any operation may be called
// from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "text/string_format.h"
#include "time/DateTime.h"

class IDebugLogSniffer;
class IDebugLogCallbackSniffer;

class IDebugLog {
public:
    // One record as it travels from the logging thread to the writer.
    struct LogItem {
        DateTime::Time Time;
        uint32_t ThreadId = 0;
        std::wstring Text;
        int32_t Level = -1;  // -1 for records without a level
    };

    // One per-stream switch.
    struct LogStatesData {
        std::wstring Id;
        bool Enabled = false;
    };

    // Parameters of a log made without a settings file.
    struct CreateParameters {
        std::wstring LogFolderPath;
        std::wstring LogName;
        uint64_t LogSegmentSize = 1048576;
        uint64_t TotalBytesLimit = 31457280;
        uint32_t MaxDaysKeepAlive = 30;
        int32_t LoggingLevel = 2;
        bool TimeLogging = true;
        bool ThreadIdLogging = true;
        bool UseFilesFilter = true;
        uint32_t EntriesPerMinute = 10000;
        bool WriteToDisk = true;
        bool StackDumpInDebug = false;
        std::function<void()> OnLogOpen;
        std::function<std::wstring()> HeaderTextProvider;
        std::function<std::wstring()> FooterTextProvider;
        bool WriteDirect = false;
        bool CheckSizeAfterWrite = true;
        // Drains the real-time ring (see debuglog/RtLog.h) and sets its level, as the process
        // log does; needs the writer thread (not WriteDirect). One log at a time should.
        bool DrainRealtimeRing = false;
        // Memory that records of ordinary threads waiting for the writer may take (a burst):
        // beyond it each further record costs a heap allocation and a lock until the writer
        // catches up. The real-time ring is separate and fixed.
        uint64_t SpoolLimitBytes = 16 * 1024 * 1024;
        // The longest the writer thread sleeps with nothing to write: any record wakes it.
        uint32_t WriterIdleWaitMs = 1000;
    };

    // The process debug log: reads (or creates) its settings file in the application folder.
    // A null name means the running executable's name, a null folder its folder.
    static std::shared_ptr<IDebugLog> Create(const wchar_t* logName, const wchar_t* appFolder);
    // A log made from parameters; it reads no settings file.
    static std::shared_ptr<IDebugLog> Create(const CreateParameters& params, const wchar_t* appFolder);

    // Text that callers put between the lines of one record; set once by the implementation.
    const std::wstring NewLine;

    virtual ~IDebugLog() = default;

    virtual int32_t SetLogLevel(int32_t level) = 0;
    virtual int32_t GetLogLevel() const = 0;
    virtual uint32_t SetEntriesPerMinLimit(uint32_t limit) = 0;
    virtual uint32_t GetEntriesPerMinLimit() const = 0;
    virtual uint32_t GetMaxDaysAlive() const = 0;
    virtual bool IsLogEnabled(const std::wstring& streamId) {
        (void)streamId;
        return false;
    }
    // 0 not set, 1 off, 2 on.
    virtual int32_t GetLogStreamState(const std::wstring& streamId) {
        (void)streamId;
        return 0;
    }
    virtual void EnumerateLogStreamIds(const std::function<void(const std::wstring&)>& fn) { (void)fn; }
    virtual bool SetLogEnabled(const std::wstring& streamId, bool enabled) {
        (void)streamId;
        (void)enabled;
        return false;
    }
    virtual bool StackDumpInDebugEnabled() { return false; }
    virtual std::wstring GetLogSettingsPath() = 0;

    virtual void LogRecord(std::string_view text) = 0;
    virtual void LogRecord(std::wstring_view text) = 0;
    virtual void LogRecord(std::wstring&& text) = 0;
    virtual void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) = 0;
    virtual void LogRecord(std::string_view text, int32_t level) = 0;
    virtual void LogRecord(std::wstring_view text, int32_t level) = 0;
    virtual void LogRecord(std::wstring&& text, int32_t level) = 0;
    // A levelled record whose text is formatted only when the level lets it through, so that a
    // record below the level costs one comparison (the text, UTF-8, is cut at 2046 bytes):
    //     log->LogFormat(3, "block %d of %s", block, name);
    template <class... Args>
    void LogFormat(int32_t level, FormatLiteral<Args...> format, Args... args) {
        if (level > GetLogLevel())
            return;
        LogRecord(std::string_view(string_format(format, args...)), level);
    }

    // A wide literal would fit both the view and the string form; these settle it.
    void LogRecord(const wchar_t* text) { LogRecord(std::wstring_view(text)); }
    void LogRecord(const wchar_t* text, int32_t level) { LogRecord(std::wstring_view(text), level); }

    virtual void LogBacktrace(const wchar_t* text) = 0;
    virtual void LogBacktrace(const wchar_t* text, size_t count) = 0;
    virtual void LogBacktrace(const std::wstring& text) = 0;
    virtual void LogBacktrace(const char* text) = 0;
    virtual void LogBacktrace(const char* text, size_t count) = 0;
    virtual void LogBacktrace(const std::string& text) = 0;

    // Written at once into the open file, bypassing the queue (fatal-signal path).
    virtual void LogRecordDirect(const char* text) = 0;
    virtual void LogRecordDirect(const char* text, size_t count) = 0;

    // Sniffers are not owned: the registering code keeps them alive until removed.
    virtual void SetSniffer(IDebugLogSniffer* sniffer) = 0;
    virtual IDebugLogSniffer* GetSniffer() = 0;
    virtual uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer* sniffer) = 0;
    virtual IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t id) = 0;
    virtual void RemoveCallbackSniffer(uint64_t id) = 0;

    virtual void AddLogOpenCallback(std::function<void()> callback) { (void)callback; }
    virtual std::wstring ProceedToWriteNextLogFile() { return std::wstring(); }
    virtual std::wstring GetCurrentLogFilePath() { return std::wstring(); }

protected:
    explicit IDebugLog(std::wstring newLine = L"\r\n") : NewLine(std::move(newLine)) {}
    IDebugLog(const IDebugLog&) = delete;
    IDebugLog& operator=(const IDebugLog&) = delete;
};
