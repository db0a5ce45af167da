#pragma once

// Method-level debug-log records. A component keeps one `Dbg::LogHolder` (its named, switchable
// stream); each method call makes a `Dbg::LogStream` that collects text while the method runs
// and is written when it ends, with the result and the elapsed time in front:
//
//     Dbg::LogStream ls(__func__, _logHolder);
//     ls.S() << L"block=" << id;
//     if (!ok) ls.Fail(L"cannot open"); else ls.Ok();
//
// An Ok record of a stream that is off (or below the log's level) is not written; errors and
// records without a result always are.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "errors/ErrInfo.h"

class IDebugLog;

namespace Dbg {

class LogHolder {
public:
    // Reads the stream's configured state from the process debug log: a default-on holder is
    // on unless the state is off, a default-off one only when the state is on. Announces the
    // resulting state with one record.
    LogHolder(std::wstring_view name, bool defaultOn, int32_t level);
    LogHolder(const LogHolder&) = delete;
    LogHolder& operator=(const LogHolder&) = delete;
    virtual ~LogHolder();

    void SetLogOn(bool on);
    bool IsLogOn() const { return _on.load(std::memory_order_relaxed); }
    int32_t GetLevel() const { return _level; }
    const std::wstring& GetName() const { return _name; }
    const std::shared_ptr<IDebugLog>& GetDebugLog() const { return _debugLog; }

    // Written at once, whatever the on switch says.
    void LogRecord(const char* method, std::wstring_view text);
    void LogRecord(std::wstring_view text);
    void LogRecord(const char* method, const std::wostringstream& text);

private:
    std::atomic<bool> _on{false};
    int32_t _level;
    std::shared_ptr<IDebugLog> _debugLog;
    std::wstring _name;
};

class LogStream {
public:
    enum : int32_t { resultUndefined = 0, resultOk = 1, resultError = 2 };

    // A null debug log means the process debug log.
    LogStream(std::wstring_view streamName, const char* method, const std::shared_ptr<IDebugLog>& debugLog,
              bool writeWhenOk);
    // An Ok record is written when the holder is on and `level` is at most the log's level.
    LogStream(const char* method, const LogHolder& holder, int32_t level);
    LogStream(const char* method, const LogHolder& holder);
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    virtual ~LogStream();

    // The record's text stream, for the method to write into.
    std::wostringstream& S();
    std::wostringstream& SNl();
    LogStream& Endl();
    // The text that starts a continuation line inside the record.
    const std::wstring& GetNl() const;

    LogStream& Log(std::wstring_view text);
    LogStream& LogNl(std::wstring_view text);
    LogStream& Ok();
    LogStream& Fail(std::wstring_view text = {});
    LogStream& FailNl(std::wstring_view text);
    // True unless the result is Error.
    bool IsOk() const { return _result != resultError; }

    // Writes the error's text into the record and silences the error: the record reports it.
    LogStream& Log(const ErrInfo& err);
    LogStream& FailIfErr(const ErrInfo& err);
    LogStream& Set(const ErrInfo& err);

    LogStream& SilentIfOk(bool silentIfOk);
    LogStream& Silent(bool silent = true);

    // Separate records written at once: the head, a space and the text.
    void LogRecord(std::wstring_view text);
    void LogRecord(const std::wostringstream& text);

    // The record as it would be written now.
    std::wstring GetLogStr() const;
    // Hands the record over to a new ErrInfo, which reports it from now on.
    ErrInfo MoveToErrInfo(const char* method, const char* file, int32_t line);

    // Puts the result and the elapsed time into the first columns of a record text that begins
    // with the placeholder the record starts with.
    static void PutResultAndTime(std::wstring& text, int32_t result, uint64_t elapsedTicks);

private:
    void _Init(std::wstring_view streamName, const char* method);
    void _Append(std::wstring_view text);

    std::shared_ptr<IDebugLog> _debugLog;
    // The record's text lives in _text until the caller asks for the stream; from then on in
    // the stream. Records that only set a result never pay for a stream.
    std::wstring _text;
    std::optional<std::wostringstream> _stream;
    bool _resultSet = false;
    uint64_t _start = 0;
    bool _writeWhenOk = false;
    bool _silent = false;
    int32_t _result = resultUndefined;
    size_t _headSize = 0;  // the head (name, "::", method, ":") follows the placeholder
};

}  // namespace Dbg
