#pragma once

// Small companions of the debug log: a console sniffer, a sniffer that forwards record items to
// a function, a helper that puts a component id and sub-id in front of its records, and a scope
// timer that writes a record when a scope took 5 ms or more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "debuglog/IDebugLogSniffer.h"

// Copies every record to standard output while LogToConsole is on (off at start).
class LogToConsoleSniffer : public IDebugLogSniffer {
public:
    static std::atomic<bool> LogToConsole;

    void OnLogRecord(const std::wstring& text) override;
};

// Calls a function with every record item; an empty function is not called.
class LogToCallbackSniffer : public IDebugLogCallbackSniffer {
public:
    using Callback = std::function<void(const IDebugLog::LogItem&)>;

    explicit LogToCallbackSniffer(const Callback& callback) : _callback(callback) {}
    void OnLogRecord(const IDebugLog::LogItem& item) override;

private:
    Callback _callback;
};

// Writes "ID=<id> SUB_ID=<sub-id> MSG=<message>" records. Belongs to one thread.
class DebugLogHelper {
public:
    // The sub-id may be null (empty).
    DebugLogHelper(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId);

    std::shared_ptr<IDebugLog> GetLog() const { return _log; }
    // Later records are not written.
    void Release() { _log.reset(); }

    void LogRecord(const wchar_t* message) const;
    void LogRecord(const std::wstring& message) const;
    // The same with another sub-id in place of the stored one.
    void LogSubId(const wchar_t* subId, const wchar_t* message) const;
    void LogSubId(const wchar_t* subId, const std::wstring& message) const;

private:
    std::shared_ptr<IDebugLog> _log;
    std::wstring _id;
    std::wstring _subId;
};

// Writes "DURATION: <n> ms : <name>" at level 0 when the scope it lives in took 5 ms or more.
// The name is not copied: it must outlive the object.
class DbgDuration {
public:
    explicit DbgDuration(const wchar_t* name);
    ~DbgDuration();
    DbgDuration(const DbgDuration&) = delete;
    DbgDuration& operator=(const DbgDuration&) = delete;

private:
    uint64_t _start;
    uint32_t _thresholdMs = 5;
    const wchar_t* _name;
};
