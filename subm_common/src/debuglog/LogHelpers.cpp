/*
 * Implements the log's sniffers, the id-prefixing helper and the scope timer. The sniffers receive
 * records from the log, while DebugLogHelper and DbgDuration send records into it. The helper uses
 * the log it was given; the timer looks one up through the environment when its scope ends.
 */
#include "debuglog/LogHelpers.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "env/Environment.h"
#include "text/string_format.h"
#include "text/text_conv.h"
#include "time/hrt.h"

std::atomic<bool> LogToConsoleSniffer::LogToConsole{false};

void LogToConsoleSniffer::OnLogRecord(const std::wstring& text) {
    // Relaxed is enough: the flag guards no other data.
    if (!LogToConsole.load(std::memory_order_relaxed))
        return;
    // A record comes with the line break of the log files ("\r\n"); the console gets one line
    // per record, ended by its own '\n', not that break and a blank line after it.
    std::wstring_view record(text);
    while (!record.empty() && (record.back() == L'\n' || record.back() == L'\r'))
        record.remove_suffix(1);
    const std::string utf8 = text::UTF16_UTF8(record);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per record, so a line does not linger in the buffer when output goes to a pipe or
    // file.
    std::fflush(stdout);
}

void LogToCallbackSniffer::OnLogRecord(const IDebugLog::LogItem& item) {
    // Calling an empty std::function would throw.
    if (_callback)
        _callback(item);
}

DebugLogHelper::DebugLogHelper(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId)
    : _log(std::move(log)), _id(id != nullptr ? id : L""), _subId(subId != nullptr ? subId : L"") {}

void DebugLogHelper::LogRecord(const wchar_t* message) const {
    // Does nothing once Release has dropped the log; a null message is passed on as empty text.
    if (_log)
        _log->LogRecord(_id.c_str(), _subId.c_str(), message != nullptr ? message : L"");
}

void DebugLogHelper::LogRecord(const std::wstring& message) const {
    LogRecord(message.c_str());
}

void DebugLogHelper::LogSubId(const wchar_t* subId, const wchar_t* message) const {
    if (_log)
        _log->LogRecord(_id.c_str(), subId != nullptr ? subId : L"", message != nullptr ? message : L"");
}

void DebugLogHelper::LogSubId(const wchar_t* subId, const std::wstring& message) const {
    LogSubId(subId, message.c_str());
}

DbgDuration::DbgDuration(const wchar_t* name) : _start(hrt::GetClock()), _name(name) {}

DbgDuration::~DbgDuration() {
    const uint64_t elapsed = hrt::GetClock() - _start;
    const uint64_t ticksPerMs = hrt::GetClockFreq() / 1000;
    // A clock below 1000 ticks per second would make the division below one by zero. At 1000000
    // ticks per ms the limit is 5000000 ticks, and 7900000 are reported as 7 ms.
    if (ticksPerMs == 0 || elapsed < _thresholdMs * ticksPerMs)
        return;
    try {
        // Reached only by slow scopes, so quick ones cost little more than the clock reads.
        Environment env;
        if (auto log = env->DebugLog()) {
            const uint32_t ms = static_cast<uint32_t>(elapsed / ticksPerMs);
            const std::wstring text =
                wstring_format(L"DURATION: %d ms : %ls", ms, _name != nullptr ? _name : L"");
            log->LogRecord(std::wstring_view(text), 0);
        }
    } catch (...) {
        // A destructor must not throw; the record is lost.
    }
}
