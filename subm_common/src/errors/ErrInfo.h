#pragma once

// The value every fallible operation returns. An OK object holds no data and allocates
// nothing; once something fails it carries a code, a kind, a text and nested causes. An
// object that still holds an error when destroyed writes it to the process debug log, unless
// silenced; every copy or move silences its source, so an error is reported once, by its last
// holder.
//
// The type is [[nodiscard]]: a returned error that nobody looks at is a compiler warning. A
// caller that really has nothing to do with it says so with `.Silent()` or by letting a named
// object report it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Arguments for the constructor of an ErrInfo made at the current place in the code.
#define ERR_LOCATION __func__, __FILE__, __LINE__

struct ErrData;

class [[nodiscard]] ErrInfo {
public:
    // Kinds of error data (GetErrorType).
    enum : uint32_t {
        kindNone = 0,     // data just made, before the operation set its kind
        kindApi = 1,      // operating-system error number (errno)
        kindHRes = 2,     // result code of a called interface
        kindStr = 3,      // error told by text alone
        kindGeneric = 6,  // the system's own numeric error code
        kindLog = 7,      // no error: log lines and nested entries only
    };

    static const std::wstring _EmptyString;

    // An anonymous result. A named one gets its method and source file (static literals, not
    // copied) and line: ErrInfo ei(ERR_LOCATION);
    ErrInfo() noexcept = default;
    explicit ErrInfo(const char* method, const char* file = nullptr, int32_t line = 0) noexcept
        : _method(method), _file(file), _line(line) {}
    // A copy or move shares the data and the flags, then silences the source.
    ErrInfo(const ErrInfo& other) noexcept
        : _data(other._data),
          _method(other._method),
          _file(other._file),
          _line(other._line),
          _silentIfOk(other._silentIfOk),
          _silent(other._silent) {
        if (_data != nullptr)
            _AddRef(_data);
        other._silent = true;
    }
    ErrInfo(ErrInfo&& other) noexcept
        : _data(other._data),
          _method(other._method),
          _file(other._file),
          _line(other._line),
          _silentIfOk(other._silentIfOk),
          _silent(other._silent) {
        other._data = nullptr;
        other._silent = true;
    }
    // Assignment drops the data the target held before without logging it.
    ErrInfo& operator=(const ErrInfo& other) noexcept;
    ErrInfo& operator=(ErrInfo&& other) noexcept;
    virtual ~ErrInfo() {
        if (!_silent && (!_silentIfOk || _data != nullptr))
            _ReportOnDestroy();
        if (_data != nullptr)
            _Release(_data);
    }

    // Making an error. Narrow texts are UTF-8; a null narrow pointer is an empty text; a wide
    // pointer must not be null.
    ErrInfo& StrError(const char* text);
    ErrInfo& StrError(const wchar_t* text);
    ErrInfo& StrError(std::string_view text);
    ErrInfo& StrError(std::wstring&& text);
    ErrInfo& StrError(std::wstring_view text);

    ErrInfo& ApiError(uint32_t code, const char* text);
    ErrInfo& ApiError(uint32_t code, const wchar_t* text);
    ErrInfo& ApiError(uint32_t code, std::string&& text);
    ErrInfo& ApiError(uint32_t code, std::string_view text);
    ErrInfo& ApiError(uint32_t code, std::wstring&& text);
    ErrInfo& ApiError(uint32_t code, std::wstring_view text);

    // As ApiError with the calling thread's current errno.
    ErrInfo& ApiLastError(const char* text);
    ErrInfo& ApiLastError(const wchar_t* text);
    ErrInfo& ApiLastError(std::string&& text);
    ErrInfo& ApiLastError(std::string_view text);
    ErrInfo& ApiLastError(std::wstring&& text);
    ErrInfo& ApiLastError(std::wstring_view text);

    ErrInfo& HResError(uint32_t code, const char* text);
    ErrInfo& HResError(uint32_t code, const wchar_t* text);
    ErrInfo& HResError(uint32_t code, std::string&& text);
    ErrInfo& HResError(uint32_t code, std::string_view text);
    ErrInfo& HResError(uint32_t code, std::wstring&& text);
    ErrInfo& HResError(uint32_t code, std::wstring_view text);

    ErrInfo& GenericError(uint32_t code, const char* text);
    ErrInfo& GenericError(uint32_t code, const wchar_t* text);
    ErrInfo& GenericError(uint32_t code, std::string&& text);
    ErrInfo& GenericError(uint32_t code, std::string_view text);
    ErrInfo& GenericError(uint32_t code, std::wstring&& text);
    ErrInfo& GenericError(uint32_t code, std::wstring_view text);

    // Makes the object an error without touching code or text.
    ErrInfo& Fail();
    // Makes the object an error, then appends the text as AddLog does.
    ErrInfo& AddError(const wchar_t* text);
    ErrInfo& AddError(std::wstring&& text);
    // Appends a log line (after the debug log's new-line text) without changing IsOk.
    ErrInfo& AddLog(std::wstring&& text);
    // Attaches another object as the last nested entry and silences it.
    ErrInfo& operator+=(const ErrInfo& other);
    // Drops the data: the object is OK again; location and flags stay.
    ErrInfo& ClearError() noexcept;

    // Logging control.
    ErrInfo& SilentIfOk(bool silentIfOk = true) noexcept {
        _silentIfOk = silentIfOk;
        return *this;
    }
    const ErrInfo& SilentIfOk(bool silentIfOk = true) const noexcept {
        _silentIfOk = silentIfOk;
        return *this;
    }
    ErrInfo& Silent() noexcept {
        _silent = true;
        return *this;
    }
    const ErrInfo& Silent() const noexcept {
        _silent = true;
        return *this;
    }
    bool IsSilentIfOk() const noexcept { return _silentIfOk; }
    bool IsSilent() const noexcept { return _silent; }
    ErrInfo& NoLogWnd() noexcept { return *this; }

    // Queries.
    bool IsOk() const noexcept { return _data == nullptr || _DataKind() == kindLog; }
    explicit operator bool() const noexcept { return IsOk(); }
    bool IsOkAndEmpty() const noexcept { return _data == nullptr && _method == nullptr; }
    bool IsMultiline() const noexcept;
    const std::wstring& GetErrorStr() const noexcept;
    uint32_t GetErrorCode() const noexcept;
    uint32_t GetErrorType() const noexcept;
    // Clears the vector, then appends the own text and that of each direct nested entry.
    size_t GetErrorsStrList(std::vector<std::wstring>& out) const;

    // Text forms.
    void FormatErrorText(std::wostream& os, bool shortForm, int depth) const;
    std::wstring FormatErrorText(bool shortForm) const;
    std::wstring GetErrorText() const { return FormatErrorText(false); }
    std::wstring GetErrorTextShort() const { return FormatErrorText(true); }
    void GetErrorText(std::wostream& os) const { FormatErrorText(os, false, 0); }
    void FormatMethodFileLine(std::wostream& os) const;

private:
    uint32_t _DataKind() const noexcept;
    ErrData& _DataForError();
    ErrData& _DataForLog();
    ErrInfo& _SetError(uint32_t kind, uint32_t code, std::wstring&& text);
    void _ReportOnDestroy() noexcept;
    void _Format(std::wostream& os, bool shortForm, int depth, const std::wstring* newLine) const;
    static bool _Contains(const ErrData* data, const ErrData* target) noexcept;
    static void _AddRef(ErrData* data) noexcept;
    static void _Release(ErrData* data) noexcept;

    ErrData* _data = nullptr;  // shared, reference-counted; null while OK and without log text
    const char* _method = nullptr;
    const char* _file = nullptr;
    int32_t _line = 0;
    mutable bool _silentIfOk = true;
    mutable bool _silent = false;
};

// An ErrInfo that also carries a result, valid when it holds no error.
template <class T>
class [[nodiscard]] ResultOrErr : public ErrInfo {
public:
    ResultOrErr() : Result() {}
    explicit ResultOrErr(const char* method, const char* file = nullptr, int32_t line = 0)
        : ErrInfo(method, file, line), Result() {}
    // Takes over the error as the copy constructor does (the source is silenced).
    ResultOrErr(const ErrInfo& err) : ErrInfo(err), Result() {}
    ResultOrErr(ErrInfo&& err) : ErrInfo(std::move(err)), Result() {}
    ResultOrErr(const ResultOrErr&) = default;
    ResultOrErr(ResultOrErr&&) = default;
    ResultOrErr& operator=(const ResultOrErr&) = default;
    ResultOrErr& operator=(ResultOrErr&&) = default;

    T Result;
};

// The text of an error as a standard exception, for the few places that must throw.
class ErrException : public std::exception {
public:
    explicit ErrException(const std::string& text) : _text(text) {}
    explicit ErrException(const std::wstring& text);
    explicit ErrException(const ErrInfo& err);
    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};
