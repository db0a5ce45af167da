/*
 * Carries the outcome of an operation as a small value: without a data block it reads as Ok,
 * otherwise a reference-counted block holds kind, code, text and nested outcomes. The setters fill
 * the block and return the object, so that calls chain, and += hangs another outcome below this
 * one. The formatting functions walk that tree into text, which _ReportOnDestroy sends to the
 * debug log. Assignment shares the block instead of cloning it, so a later change through one
 * holder shows in the others, and it passes on the duty to report.
 */
#include "errors/ErrInfo.h"

#include <atomic>
#include <cerrno>
#include <ostream>
#include <sstream>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "os/sys_error_text.h"
#include "text/text_conv.h"

// The count starts at 1 for the ErrInfo that makes the block. Only the count is atomic; holders on
// different threads must not change the other fields at the same time.
struct ErrData {
    std::atomic<uint32_t> refs{1};
    uint32_t code = 0;
    uint32_t kind = ErrInfo::kindNone;
    std::wstring text;
    std::vector<ErrInfo> nested;
};

// Gives GetErrorStr something to return a reference to when there is no block.
const std::wstring ErrInfo::_EmptyString;

namespace {

std::wstring Widen(const char* text) {
    return text == nullptr ? std::wstring() : text::UTF8_UTF16(text);
}

// Callers must not pass a null wide text; if one does, it reads as empty rather than crashing.
std::wstring Wide(const wchar_t* text) {
    return text == nullptr ? std::wstring() : std::wstring(text);
}

// The text the debug log puts between the lines of one record; "\r\n" without a debug log.
std::wstring LogNewLine() {
    // The text is copied out while the accessor and the log pointer are still held.
    Environment env;
    if (auto log = env->DebugLog())
        return log->NewLine;
    return L"\r\n";
}

bool StartsWith(const std::wstring& s, std::wstring_view prefix) {
    return s.size() >= prefix.size() && std::wstring_view(s).substr(0, prefix.size()) == prefix;
}

}  // namespace

// ---- transfer -------------------------------------------------------------------------------

ErrInfo& ErrInfo::operator=(const ErrInfo& other) noexcept {
    // Without this test a self-assignment would set _silent on the very object that has to report.
    if (this == &other)
        return *this;
    // The old block is released last: other may be an entry nested in it, and would be destroyed
    // before its fields were read.
    ErrData* old = _data;
    _data = other._data;
    if (_data != nullptr)
        _AddRef(_data);
    _method = other._method;
    _file = other._file;
    _line = other._line;
    _silentIfOk = other._silentIfOk;
    _silent = other._silent;
    // The duty to report now lies with this object, so the same outcome is not logged by both.
    other._silent = true;
    if (old != nullptr)
        _Release(old);
    return *this;
}

ErrInfo& ErrInfo::operator=(ErrInfo&& other) noexcept {
    if (this == &other)
        return *this;
    // The reference is handed over, so the count does not change, and other reads as Ok
    // afterwards. As in the copy, the old block goes last.
    ErrData* old = _data;
    _data = other._data;
    other._data = nullptr;
    _method = other._method;
    _file = other._file;
    _line = other._line;
    _silentIfOk = other._silentIfOk;
    _silent = other._silent;
    other._silent = true;
    if (old != nullptr)
        _Release(old);
    return *this;
}

// Depth-first search by address, not by content: two blocks with equal text are different. It ends
// because operator+= never attaches a block that would close a circle.
bool ErrInfo::_Contains(const ErrData* data, const ErrData* target) noexcept {
    if (data == nullptr)
        return false;
    if (data == target)
        return true;
    for (const ErrInfo& e : data->nested) {
        if (_Contains(e._data, target))
            return true;
    }
    return false;
}

void ErrInfo::_AddRef(ErrData* data) noexcept {
    data->refs.fetch_add(1, std::memory_order_relaxed);
}

void ErrInfo::_Release(ErrData* data) noexcept {
    // The release half publishes this holder's writes and the acquire half lets the last holder
    // see them before it deletes the block.
    if (data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete data;
}

void ErrInfo::_ReportOnDestroy() noexcept {
    // An outcome that holds only log text counts as success, and _silentIfOk keeps it out of the
    // log.
    if (_data != nullptr && _data->kind == kindLog && _silentIfOk)
        return;
    try {
        Environment env;
        if (auto log = env->DebugLog())
            log->LogRecord(GetErrorText());
    } catch (...) {
        // A destructor cannot report a failure of the log itself; the record is lost.
    }
}

// ---- making an error ------------------------------------------------------------------------

uint32_t ErrInfo::_DataKind() const noexcept {
    // The caller must have checked that there is a block.
    return _data->kind;
}

// A new block starts as kindNone here, so the caller has to set the kind.
ErrData& ErrInfo::_DataForError() {
    if (_data == nullptr)
        _data = new ErrData;
    return *_data;
}

// Only a new block becomes kindLog. An existing one keeps its kind, so adding log text to an error
// leaves it an error.
ErrData& ErrInfo::_DataForLog() {
    if (_data == nullptr) {
        _data = new ErrData;
        _data->kind = kindLog;
    }
    return *_data;
}

// Replaces kind, code and text together; entries already nested stay attached.
ErrInfo& ErrInfo::_SetError(uint32_t kind, uint32_t code, std::wstring&& text) {
    ErrData& d = _DataForError();
    d.kind = kind;
    d.code = code;
    d.text = std::move(text);
    return *this;
}

ErrInfo& ErrInfo::StrError(const char* text) {
    return StrError(Widen(text));
}
ErrInfo& ErrInfo::StrError(const wchar_t* text) {
    return StrError(Wide(text));
}
ErrInfo& ErrInfo::StrError(std::string_view text) {
    return StrError(text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::StrError(std::wstring_view text) {
    return StrError(std::wstring(text));
}
// The other StrError forms end here. The code is left as it was, and the text form of a kindStr
// error does not print it.
ErrInfo& ErrInfo::StrError(std::wstring&& text) {
    ErrData& d = _DataForError();
    d.kind = kindStr;
    d.text = std::move(text);
    return *this;
}

// Defines the six text forms of one setter. Narrow text is converted from UTF-8, wide text is
// moved or copied, and each form ends in _SetError.
#define ERRINFO_CODE_FORMS(Name, Kind)                                                     \
    ErrInfo& ErrInfo::Name(uint32_t code, const char* text) {                              \
        return _SetError(Kind, code, Widen(text));                                         \
    }                                                                                      \
    ErrInfo& ErrInfo::Name(uint32_t code, const wchar_t* text) {                           \
        return _SetError(Kind, code, Wide(text));                                          \
    }                                                                                      \
    ErrInfo& ErrInfo::Name(uint32_t code, std::string&& text) {                            \
        return _SetError(Kind, code, text::UTF8_UTF16(text));                              \
    }                                                                                      \
    ErrInfo& ErrInfo::Name(uint32_t code, std::string_view text) {                         \
        return _SetError(Kind, code, text::UTF8_UTF16(text));                              \
    }                                                                                      \
    ErrInfo& ErrInfo::Name(uint32_t code, std::wstring&& text) {                           \
        return _SetError(Kind, code, std::move(text));                                     \
    }                                                                                      \
    ErrInfo& ErrInfo::Name(uint32_t code, std::wstring_view text) {                        \
        return _SetError(Kind, code, std::wstring(text));                                  \
    }

ERRINFO_CODE_FORMS(ApiError, kindApi)
ERRINFO_CODE_FORMS(HResError, kindHRes)
ERRINFO_CODE_FORMS(GenericError, kindGeneric)
#undef ERRINFO_CODE_FORMS

ErrInfo& ErrInfo::ApiLastError(const char* text) {
    // errno is saved in a statement of its own because converting or copying the text may allocate
    // and so change it. The same holds in the forms below.
    const uint32_t code = static_cast<uint32_t>(errno);
    return _SetError(kindApi, code, Widen(text));
}
ErrInfo& ErrInfo::ApiLastError(const wchar_t* text) {
    const uint32_t code = static_cast<uint32_t>(errno);
    return _SetError(kindApi, code, Wide(text));
}
ErrInfo& ErrInfo::ApiLastError(std::string&& text) {
    const uint32_t code = static_cast<uint32_t>(errno);
    return _SetError(kindApi, code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::ApiLastError(std::string_view text) {
    const uint32_t code = static_cast<uint32_t>(errno);
    return _SetError(kindApi, code, text::UTF8_UTF16(text));
}
ErrInfo& ErrInfo::ApiLastError(std::wstring&& text) {
    const uint32_t code = static_cast<uint32_t>(errno);
    return _SetError(kindApi, code, std::move(text));
}
ErrInfo& ErrInfo::ApiLastError(std::wstring_view text) {
    const uint32_t code = static_cast<uint32_t>(errno);
    return _SetError(kindApi, code, std::wstring(text));
}

// Turns an Ok or log-only outcome into an error and keeps its text; an error that already has a
// kind keeps it along with its code.
ErrInfo& ErrInfo::Fail() {
    ErrData& d = _DataForError();
    if (d.kind == kindNone || d.kind == kindLog)
        d.kind = kindStr;
    return *this;
}

ErrInfo& ErrInfo::AddError(const wchar_t* text) {
    return AddError(Wide(text));
}

ErrInfo& ErrInfo::AddError(std::wstring&& text) {
    // Fail comes first, so that AddLog finds an error block and only appends. After AddLog "a",
    // adding the error "b" gives one kindStr outcome with both texts on separate lines.
    Fail();
    return AddLog(std::move(text));
}

ErrInfo& ErrInfo::AddLog(std::wstring&& text) {
    ErrData& d = _DataForLog();
    // The first text goes in without a separator; each later one starts a new line.
    if (d.text.empty()) {
        d.text = std::move(text);
    } else {
        d.text += LogNewLine();
        d.text += text;
    }
    return *this;
}

ErrInfo& ErrInfo::operator+=(const ErrInfo& other) {
    // From here on this object's text shows other, so other must not report itself as well.
    other._silent = true;
    // A nested error makes the whole an error, while nested log text or a plain Ok does not.
    if (other._data != nullptr && other._data->kind != kindLog)
        Fail();
    // With neither data nor a method name there is nothing worth an entry. An Ok that has a method
    // name is still attached.
    if (other._data == nullptr && other._method == nullptr)
        return *this;
    // Must come before the containment test: when an object without data is added to itself, this
    // call gives other its block too, and the test then sees the circle.
    ErrData& d = _DataForLog();
    // Attaching an error that already contains this one (or is this one) would make the data
    // own itself: it would never be freed and its text would never end. Such an entry is
    // attached as a copy of its own code, kind and text, without its nested entries.
    if (_Contains(other._data, &d)) {
        // The copy has a block of its own, so later changes to the original do not reach it.
        ErrInfo flat(other._method, other._file, other._line);
        ErrData& f = flat._DataForLog();
        f.kind = other._data->kind;
        f.code = other._data->code;
        f.text = other._data->text;
        flat._silentIfOk = other._silentIfOk;
        flat._silent = true;
        d.nested.push_back(std::move(flat));
    } else {
        d.nested.push_back(other);
    }
    return *this;
}

ErrInfo& ErrInfo::ClearError() noexcept {
    // Gives up only this object's reference, so other holders keep the error. Location and silence
    // flags stay.
    if (_data != nullptr) {
        _Release(_data);
        _data = nullptr;
    }
    return *this;
}

// ---- queries --------------------------------------------------------------------------------

bool ErrInfo::IsMultiline() const noexcept {
    if (_data == nullptr)
        return false;
    // Each nested entry is printed on a line of its own, so one is enough.
    return !_data->nested.empty() || _data->text.find_first_of(L"\r\n") != std::wstring::npos;
}

// The reference points into the shared block: it is good only until the text changes or the last
// holder lets go.
const std::wstring& ErrInfo::GetErrorStr() const noexcept {
    return _data == nullptr ? _EmptyString : _data->text;
}

uint32_t ErrInfo::GetErrorCode() const noexcept {
    return _data == nullptr ? 0 : _data->code;
}

uint32_t ErrInfo::GetErrorType() const noexcept {
    return _data == nullptr ? 0 : _data->kind;
}

size_t ErrInfo::GetErrorsStrList(std::vector<std::wstring>& out) const {
    out.clear();
    if (_data == nullptr)
        return 0;
    // Own text first, then the direct entries only: an error with two entries gives 3 strings,
    // however deep those entries go. An entry without data gives an empty string.
    out.push_back(_data->text);
    for (const ErrInfo& e : _data->nested)
        out.push_back(e.GetErrorStr());
    return out.size();
}

// ---- text forms -----------------------------------------------------------------------------

void ErrInfo::FormatMethodFileLine(std::wostream& os) const {
    if (_method != nullptr)
        os << L"Method=" << Widen(_method);
    if (_file != nullptr) {
        std::string_view path(_file);
        // Cuts at either kind of separator, so "src/env/a.cpp" prints as "a.cpp".
        const size_t cut = path.find_last_of("/\\");
        if (cut != std::string_view::npos)
            path.remove_prefix(cut + 1);
        os << L" File=" << text::UTF8_UTF16(path) << L':' << _line << L' ';
    }
}

void ErrInfo::FormatErrorText(std::wostream& os, bool shortForm, int depth) const {
    std::shared_ptr<IDebugLog> log;
    // The line separator is needed only between entries, so an outcome without any does not touch
    // the environment. The local log pointer outlives the accessor and keeps NewLine valid while
    // _Format uses it.
    if (_data != nullptr && !_data->nested.empty()) {
        Environment env;
        log = env->DebugLog();
    }
    _Format(os, shortForm, depth, log ? &log->NewLine : nullptr);
}

void ErrInfo::_Format(std::wostream& os, bool shortForm, int depth, const std::wstring* newLine) const {
    bool first = true;
    // Puts one space before every piece but the first. Called without output it writes just that
    // space, as before the location.
    auto piece = [&]() -> std::wostream& {
        if (!first)
            os << L' ';
        first = false;
        return os;
    };
    auto errorText = [&](const std::wstring& text) {
        // Text that already begins with "Error" is not prefixed again: "Error in x" stays, "disk
        // full" becomes "Error: disk full", and empty text leaves "Error:".
        if (text.size() >= 5 && StartsWith(text, L"Error")) {
            piece() << text;
        } else {
            piece() << L"Error:";
            if (!text.empty())
                piece() << text;
        }
    };

    // Depth is shown only where there is a tree: a lone outcome has no prefix, while one with an
    // entry prints "0>" and its entry "1>".
    if (depth > 0 || (_data != nullptr && !_data->nested.empty()))
        os << depth << L'>';

    if (_data == nullptr) {
        piece() << L"Ok:";
        if (!shortForm) {
            piece();
            FormatMethodFileLine(os);
        }
        return;
    }

    const ErrData& d = *_data;
    if (d.kind == kindLog) {
        // The same rule as for errors, with "Ok" as the prefix.
        if (d.text.size() >= 2 && StartsWith(d.text, L"Ok")) {
            piece() << d.text;
        } else {
            piece() << L"Ok:";
            if (!d.text.empty())
                piece() << d.text;
        }
    } else if (d.kind == kindStr) {
        errorText(d.text);
    } else {
        std::wostream& o = piece();
        // The code is written in decimal and hex, 30 as "30/1Eh". The stream must go back to
        // decimal, or the line number and the depths that follow would come out in hex.
        o << L"ErrType: " << d.kind << L" ErrCode: " << d.code << L'/' << std::uppercase << std::hex << d.code
          << std::dec << std::nouppercase << L'h';
        if (d.kind == kindApi)
            o << L" (" << os::SystemErrCodeTextW(static_cast<int>(d.code)) << L')';
        errorText(d.text);
    }
    if (!shortForm) {
        piece();
        FormatMethodFileLine(os);
    }

    // Entries follow depth-first, each under its parent. The separator is passed down, so the log
    // is looked up once for the whole tree; without one, each line ends in a plain newline and a
    // flush.
    for (const ErrInfo& e : d.nested) {
        if (newLine != nullptr) {
            os << *newLine;
        } else {
            os << L'\n';
            os.flush();
        }
        e._Format(os, shortForm, depth + 1, newLine);
    }
}

std::wstring ErrInfo::FormatErrorText(bool shortForm) const {
    std::wostringstream os;
    FormatErrorText(os, shortForm, 0);
    return std::move(os).str();
}

// ---- ErrException ---------------------------------------------------------------------------

ErrException::ErrException(const std::wstring& text) : _text(text::UTF16_UTF8(text)) {}

// The text is rendered at once, so the exception does not depend on err or its block afterwards.
ErrException::ErrException(const ErrInfo& err) : _text(text::UTF16_UTF8(err.GetErrorText())) {}
