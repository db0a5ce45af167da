/*
 * Builds debug-log records that carry a result and an elapsed time in front of their text. A
 * holder fixes a stream's name, level and on switch; a per-call record starts with a blank
 * placeholder and a head, gathers text, and is stamped and written by its destructor unless
 * silenced, or Ok with Ok records disabled. Errors passed in are rendered into the record and
 * silenced, so that they are reported once. A record can instead be turned into an ErrInfo, which
 * takes over the reporting.
 */
#include "errors/LogStream.h"

#include <cstdio>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace Dbg {

namespace {

// Result (5 columns), ":", the elapsed seconds (from column 7), ":", then the head.
constexpr std::wstring_view kPlaceholder = L"     :         : ";
// Column 5 holds the first colon and column 15 the second, so a time has room from column 7 to 14.
constexpr size_t kTimeColumn = 7;

// The string is never deleted, so references handed out stay valid even for records destroyed
// during static destruction.
const std::wstring& DefaultNewLine() {
    static const std::wstring* const nl = new std::wstring(L"\r\n");
    return *nl;
}

std::shared_ptr<IDebugLog> ProcessDebugLog() {
    Environment env;
    return env->DebugLog();
}

}  // namespace

// ---- LogHolder ------------------------------------------------------------------------------

LogHolder::LogHolder(std::wstring_view name, bool defaultOn, int32_t level)
    : _level(level), _debugLog(ProcessDebugLog()), _name(name) {
    // Without a log the state is 0, which matches neither 1 (off) nor 2 (on), so defaultOn
    // decides.
    const int32_t state = _debugLog ? _debugLog->GetLogStreamState(_name) : 0;
    SetLogOn(defaultOn ? state != 1 : state == 2);
}

LogHolder::~LogHolder() = default;

void LogHolder::SetLogOn(bool on) {
    // Relaxed order is enough because the flag publishes no other data.
    _on.store(on, std::memory_order_relaxed);
    if (_debugLog)
        _debugLog->LogRecord(_name + (on ? L": LogStreamState ON" : L": LogStreamState OFF"));
}

// A null method leaves its place empty: name "Db" and text "x" give "Db::: x".
void LogHolder::LogRecord(const char* method, std::wstring_view text) {
    if (!_debugLog)
        return;
    std::wstring rec;
    rec.reserve(_name.size() + text.size() + 32);
    rec += _name;
    rec += L"::";
    if (method != nullptr)
        text::ASCII_UTF16(method, rec);
    rec += L": ";
    rec += text;
    _debugLog->LogRecord(std::wstring_view(rec));
}

void LogHolder::LogRecord(std::wstring_view text) {
    if (!_debugLog)
        return;
    std::wstring rec;
    rec.reserve(_name.size() + text.size() + 2);
    rec += _name;
    rec += L": ";
    rec += text;
    _debugLog->LogRecord(std::wstring_view(rec));
}

void LogHolder::LogRecord(const char* method, const std::wostringstream& text) {
    LogRecord(method, std::wstring_view(text.view()));
}

// ---- LogStream ------------------------------------------------------------------------------

LogStream::LogStream(std::wstring_view streamName, const char* method, const std::shared_ptr<IDebugLog>& debugLog,
                     bool writeWhenOk)
    : _debugLog(debugLog ? debugLog : ProcessDebugLog()), _writeWhenOk(writeWhenOk) {
    _Init(streamName, method);
}

LogStream::LogStream(const char* method, const LogHolder& holder, int32_t level)
    : _debugLog(holder.GetDebugLog() ? holder.GetDebugLog() : ProcessDebugLog()) {
    // Evaluated after _debugLog is settled, since the level comes from the log actually used,
    // which may be the process one.
    _writeWhenOk = holder.IsLogOn() && _debugLog && level <= _debugLog->GetLogLevel();
    _Init(holder.GetName(), method);
}

LogStream::LogStream(const char* method, const LogHolder& holder) : LogStream(method, holder, holder.GetLevel()) {}

void LogStream::_Init(std::wstring_view streamName, const char* method) {
    _start = hrt::GetClock();
    const size_t methodSize = method != nullptr ? std::char_traits<char>::length(method) : 0;
    _text.reserve(kPlaceholder.size() + streamName.size() + methodSize + 4);
    _text += kPlaceholder;
    _text += streamName;
    _text += L"::";
    if (method != nullptr)
        text::ASCII_UTF16(std::string_view(method, methodSize), _text);
    _text += L':';
    // The head is measured without the placeholder: "Db" and "Open" give "Db::Open:", so 9.
    _headSize = _text.size() - kPlaceholder.size();
}

LogStream::~LogStream() {
    // An undefined result is not resultOk, so such a record is written even when Ok records are
    // disabled.
    if (_silent || (!_writeWhenOk && _result == resultOk) || !_debugLog)
        return;
    try {
        if (!_resultSet)
            _Append(L" Result=Undefined");
        _debugLog->LogRecord(GetLogStr());
    } catch (...) {
        // A destructor cannot report a failure of the log itself; the record is lost.
    }
}

std::wostringstream& LogStream::S() {
    if (!_stream) {
        // ate puts the write position at the end; without it the first insertion would overwrite
        // the placeholder and head.
        _stream.emplace(std::move(_text), std::ios_base::out | std::ios_base::ate);
        _text.clear();
    }
    return *_stream;
}

void LogStream::_Append(std::wstring_view text) {
    if (_stream)
        *_stream << text;
    else
        _text += text;
}

const std::wstring& LogStream::GetNl() const {
    return _debugLog ? _debugLog->NewLine : DefaultNewLine();
}

std::wostringstream& LogStream::SNl() {
    S() << GetNl();
    return *_stream;
}

LogStream& LogStream::Endl() {
    _Append(GetNl());
    return *this;
}

LogStream& LogStream::Log(std::wstring_view text) {
    if (!text.empty()) {
        _Append(L" ");
        _Append(text);
    }
    return *this;
}

LogStream& LogStream::LogNl(std::wstring_view text) {
    if (!text.empty()) {
        _Append(GetNl());
        _Append(text);
    }
    return *this;
}

LogStream& LogStream::Ok() {
    _result = resultOk;
    _resultSet = true;
    return *this;
}

LogStream& LogStream::Fail(std::wstring_view text) {
    _result = resultError;
    _resultSet = true;
    return Log(text);
}

// Unlike LogNl, this adds the new-line text even when the text is empty.
LogStream& LogStream::FailNl(std::wstring_view text) {
    _result = resultError;
    _resultSet = true;
    _Append(GetNl());
    _Append(text);
    return *this;
}

LogStream& LogStream::Log(const ErrInfo& err) {
    // A named object without error still prints its location; only an unnamed one without data
    // adds nothing.
    if (!err.IsOkAndEmpty()) {
        std::wstring_view prefix = GetNl();
        if (prefix.size() > 4)
            prefix.remove_suffix(2);
        std::wostringstream& s = S();
        if (err.IsMultiline()) {
            s << prefix << L"->";
            err.GetErrorText(s);
            s << prefix << L"--";
        } else {
            s << prefix << L"<>";
            err.GetErrorText(s);
        }
    }
    err.Silent();
    return *this;
}

// A good err leaves the earlier result as it was, whereas Set replaces it, even Error with Ok.
LogStream& LogStream::FailIfErr(const ErrInfo& err) {
    if (!err.IsOk()) {
        _result = resultError;
        _resultSet = true;
    }
    return Log(err);
}

LogStream& LogStream::Set(const ErrInfo& err) {
    _result = err.IsOk() ? resultOk : resultError;
    _resultSet = true;
    return Log(err);
}

LogStream& LogStream::SilentIfOk(bool silentIfOk) {
    _writeWhenOk = !silentIfOk;
    return *this;
}

LogStream& LogStream::Silent(bool silent) {
    _silent = silent;
    return *this;
}

void LogStream::LogRecord(std::wstring_view text) {
    if (!_debugLog)
        return;
    // The head is cut out by position, so text replaced through S() must keep the placeholder and
    // head; substr throws if less than the placeholder remains.
    const std::wstring_view whole = _stream ? _stream->view() : std::wstring_view(_text);
    std::wstring rec;
    rec.reserve(_headSize + 1 + text.size());
    rec += whole.substr(kPlaceholder.size(), _headSize);
    rec += L' ';
    rec += text;
    _debugLog->LogRecord(std::move(rec));
}

void LogStream::LogRecord(const std::wostringstream& text) {
    LogRecord(std::wstring_view(text.view()));
}

// Needs an unstamped placeholder, because shorter values don't blank what was there. For Ok after
// 1.5 seconds, "Ok" goes to columns 0-1 and "1.500" to columns 7-11.
void LogStream::PutResultAndTime(std::wstring& text, int32_t result, uint64_t elapsedTicks) {
    if (text.size() < kPlaceholder.size())
        return;
    const wchar_t* res = result == resultOk ? L"Ok" : result == resultError ? L"Error" : L"????";
    for (size_t i = 0; res[i] != 0; ++i)
        text[i] = res[i];

    // The cap keeps the longest time, "999.000", at 7 characters, which with its terminator
    // exactly fills buf. Below a millisecond a plain 0 is put.
    double secs = static_cast<double>(elapsedTicks) / static_cast<double>(hrt::GetClockFreq());
    if (secs > 999.0)
        secs = 999.0;
    if (secs >= 0.001) {
        char buf[8];
        const int n = std::snprintf(buf, sizeof(buf), "%.3f", secs);
        for (int i = 0; i < n && i < static_cast<int>(sizeof(buf)) - 1; ++i)
            text[kTimeColumn + static_cast<size_t>(i)] = static_cast<wchar_t>(buf[i]);
    } else {
        text[kTimeColumn] = L'0';
    }
}

std::wstring LogStream::GetLogStr() const {
    std::wstring text = _stream ? _stream->str() : _text;
    // Only the copy is stamped, so the record can go on growing and be rendered again later with a
    // newer time.
    PutResultAndTime(text, _resultSet ? _result : resultUndefined, hrt::GetClock() - _start);
    return text;
}

ErrInfo LogStream::MoveToErrInfo(const char* method, const char* file, int32_t line) {
    ErrInfo err(method, file, line);
    const bool wasSilent = _silent;
    // Silenced first so that the destructor doesn't write the record a second time.
    _silent = true;
    if (_result == resultError) {
        err.StrError(GetLogStr());
    } else {
        err.AddLog(GetLogStr());
        // AddLog leaves err OK, and an OK ErrInfo is not reported by default, so this carries the
        // record's wish to be written over to it.
        if (_writeWhenOk && !wasSilent)
            err.SilentIfOk(false);
    }
    return err;
}

}  // namespace Dbg
