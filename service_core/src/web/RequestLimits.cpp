#include "web/internal/RequestLimits.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "json/json_value.h"
#include "web/ServiceException.h"

namespace Web::Restinio {

namespace request_limits {

// The fields whose values say where a request ends, lower case, by bit.
constexpr const char* kNames[] = {"content-length", "transfer-encoding", "upgrade", "connection"};
constexpr size_t kNameLengths[] = {14, 17, 7, 10};
constexpr uint32_t kAllNames = 0xF;
constexpr char kChunked[] = "chunked";
constexpr char kUpgrade[] = "upgrade";
constexpr char kConnect[] = "CONNECT";
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

char Lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool Blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r';
}

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Matches a token of a comma-separated value against `word` (lower case) a byte at a time.
void TokenByte(char c, const char* word, size_t length, size_t& at, bool& ok) noexcept {
    if (c == ',') {
        at = 0;
        ok = true;
    } else if (!Blank(c)) {
        if (ok && at < length && Lower(c) == word[at])
            ++at;
        else
            ok = false;
    }
}

}  // namespace request_limits

namespace rl = request_limits;

bool RequestStreamScanner::_Refuse(Refusal refusal) noexcept {
    _refusal = refusal;
    return false;
}

bool RequestStreamScanner::_HeadByte() noexcept {
    return ++_headBytes <= _bounds.MaxHead || _Refuse(Refusal::HeadTooLarge);
}

void RequestStreamScanner::_StartField() noexcept {
    if (++_fields > _bounds.MaxFieldCount) {
        _Refuse(Refusal::TooManyFields);
        return;
    }
    _state = State::FieldName;
    _runLength = 0;
    _field = Field::Other;
    _candidates = _inTrailer ? 0 : rl::kAllNames;
}

void RequestStreamScanner::_NameByte(char c) noexcept {
    if (++_runLength > _bounds.MaxFieldName) {
        _Refuse(Refusal::FieldNameTooLong);
        return;
    }
    const size_t at = _runLength - 1;
    for (uint32_t k = 0; k < 4; ++k)
        if ((_candidates & (1u << k)) && (at >= rl::kNameLengths[k] || rl::Lower(c) != rl::kNames[k][at]))
            _candidates &= ~(1u << k);
}

void RequestStreamScanner::_ValueByte(char c) noexcept {
    // The value's length is counted as the parser counts it: from its first non-blank byte, the
    // line's CR not included.
    if (c == '\r' || (_runLength == 0 && (c == ' ' || c == '\t')))
        return;
    if (++_runLength > _bounds.MaxFieldValue) {
        _Refuse(Refusal::FieldValueTooLong);
        return;
    }
    switch (_field) {
        case Field::ContentLength:
            if (rl::Blank(c))
                break;
            if (c >= '0' && c <= '9' && _valueDigitsOk) {
                const auto digit = static_cast<uint64_t>(c - '0');
                _valueNumber =
                    _valueNumber > (rl::kSaturated - digit) / 10 ? rl::kSaturated : _valueNumber * 10 + digit;
                _valueStarted = true;
            } else {
                _valueDigitsOk = false;
            }
            break;
        case Field::TransferEncoding:
            rl::TokenByte(c, rl::kChunked, 7, _tokenAt, _tokenOk);
            break;
        case Field::Connection:
            if (c == ',' && _tokenOk && _tokenAt == 7)
                _connectionUpgrade = true;
            rl::TokenByte(c, rl::kUpgrade, 7, _tokenAt, _tokenOk);
            break;
        case Field::Upgrade:
            _upgradeField = _upgradeField || !rl::Blank(c);
            break;
        case Field::Other:
            break;
    }
}

void RequestStreamScanner::_EndValue() noexcept {
    switch (_field) {
        case Field::ContentLength:
            // A malformed length is the parser's to refuse.
            if (_valueStarted && _valueDigitsOk)
                _contentLength = std::max(_contentLength, _valueNumber);
            break;
        case Field::TransferEncoding:
            // The last coding decides, as it does for the parser.
            _chunked = _tokenOk && _tokenAt == 7;
            break;
        case Field::Connection:
            _connectionUpgrade = _connectionUpgrade || (_tokenOk && _tokenAt == 7);
            break;
        default:
            break;
    }
    _field = Field::Other;
}

bool RequestStreamScanner::_EndHead() noexcept {
    _upgrade = _connectMethod || (_upgradeField && _connectionUpgrade);
    if (_connectMethod) {
        _state = State::PassThrough;
    } else if (_chunked) {
        _state = State::ChunkSize;
        _runLength = 0;
        _remaining = 0;
        _chunkDigits = true;
    } else if (_contentLength > _bounds.MaxBody) {
        return _Refuse(Refusal::DeclaredBodyTooLarge);
    } else if (_contentLength > 0) {
        _state = State::Body;
        _remaining = _contentLength;
    } else {
        _EndRequest();
    }
    return true;
}

void RequestStreamScanner::_EndRequest() noexcept {
    _state = _upgrade ? State::PassThrough : State::Idle;
}

// Most of a head is the values of fields that say nothing about where the request ends (a
// token, a cookie): those bytes are only counted, so they are taken up to the line's end at once.
// Where a bound would be reached within them, the byte-wise path finds the exact refusal.
bool RequestStreamScanner::_BulkValue(const char* data, size_t size, size_t& i) noexcept {
    const char* const from = data + i;
    const void* const lf = std::memchr(from, '\n', size - i);
    const char* const to = lf != nullptr ? static_cast<const char*>(lf) : data + size;
    const auto n = static_cast<size_t>(to - from);
    if (n == 0 || _headBytes + n > _bounds.MaxHead)
        return false;
    // Counted as the byte-wise path counts: from the first non-blank byte, no CR.
    const char* first = from;
    if (_runLength == 0)
        while (first < to && rl::Blank(*first))
            ++first;
    size_t counted = static_cast<size_t>(to - first);
    // A line's CR is mostly its last byte: found, not looked at one by one.
    for (const char* cr = first;
         (cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<size_t>(to - cr)))) != nullptr;
         ++cr)
        --counted;
    if (_runLength + counted > _bounds.MaxFieldValue)
        return false;
    _headBytes += n;
    _runLength += counted;
    i += n;
    return true;
}

// The run of a target, a version or a field name up to the byte that ends it, taken at once
// where no bound is reached within it; a name is matched against the fields that matter as a
// whole. The byte that ends the run goes the byte-wise way.
bool RequestStreamScanner::_BulkRun(const char* data, size_t size, size_t& i) noexcept {
    const char* const from = data + i;
    const char* const end = data + size;
    const char* to = from;
    size_t bound = 0;
    switch (_state) {
        case State::Target:
            while (to < end && *to != ' ' && *to != '\n')
                ++to;
            bound = _bounds.MaxTarget;
            break;
        case State::Version:
            to = static_cast<const char*>(std::memchr(from, '\n', size - i));
            to = to != nullptr ? to : end;
            bound = std::numeric_limits<size_t>::max();  // only the head's bound
            break;
        case State::FieldName:
            while (to < end && *to != ':' && *to != '\n')
                ++to;
            bound = _bounds.MaxFieldName;
            break;
        default:
            return false;
    }
    const auto n = static_cast<size_t>(to - from);
    if (n == 0 || _headBytes + n > _bounds.MaxHead || _runLength + n > bound)
        return false;
    if (_state == State::FieldName) {
        for (uint32_t k = 0; k < 4; ++k) {
            if (!(_candidates & (1u << k)))
                continue;
            bool same = _runLength + n <= rl::kNameLengths[k];
            for (size_t j = 0; same && j < n; ++j)
                same = rl::Lower(from[j]) == rl::kNames[k][_runLength + j];
            if (!same)
                _candidates &= ~(1u << k);
        }
    }
    if (_state != State::Version)
        _runLength += n;
    _headBytes += n;
    i += n;
    return true;
}

size_t RequestStreamScanner::Scan(const char* data, size_t size) noexcept {
    if (_refusal != Refusal::None)
        return 0;
    size_t start = 0;  // of the request under way, within these bytes
    size_t i = 0;
    while (i < size) {
        if (_state == State::PassThrough)
            return size;
        if (_state == State::Body || _state == State::ChunkData) {
            const uint64_t n = std::min<uint64_t>(_remaining, size - i);
            _remaining -= n;
            i += static_cast<size_t>(n);
            if (_remaining == 0) {
                if (_state == State::Body) {
                    _EndRequest();
                } else {
                    _state = State::ChunkDataEnd;
                    _runLength = 0;
                }
            }
            continue;
        }
        if (_state == State::FieldValue && _field == Field::Other && _BulkValue(data, size, i))
            continue;
        if ((_state == State::Target || _state == State::Version || _state == State::FieldName) &&
            _BulkRun(data, size, i))
            continue;
        const char c = data[i++];
        switch (_state) {
            case State::Idle:
                // Empty lines between requests are skipped, as the parser does.
                if (c == '\r' || c == '\n')
                    break;
                start = i - 1;
                _headBytes = 0;
                _fields = 0;
                _contentLength = 0;
                _chunked = _upgradeField = _connectionUpgrade = _connectMethod = _upgrade = false;
                _inTrailer = _valuePending = false;
                _bodyTotal = 0;
                _methodAt = 0;
                _state = State::Method;
                [[fallthrough]];
            case State::Method:
                if (!_HeadByte())
                    break;
                if (c == ' ') {
                    _connectMethod = _methodAt == 7;
                    _state = State::Target;
                    _runLength = 0;
                } else {
                    _methodAt = _methodAt < 7 && c == rl::kConnect[_methodAt] ? _methodAt + 1 : 8;
                }
                break;
            case State::Target:
                if (!_HeadByte())
                    break;
                if (c == ' ')
                    _state = State::Version;
                else if (c == '\n')
                    _state = State::LineStart;
                else if (++_runLength > _bounds.MaxTarget)
                    _Refuse(Refusal::TargetTooLong);
                break;
            case State::Version:
                if (_HeadByte() && c == '\n')
                    _state = State::LineStart;
                break;
            case State::LineStart:
            case State::TrailerStart:
            case State::HeadEndLf:
            case State::TrailerEndLf: {
                if (!_HeadByte())
                    break;
                const bool endLf = _state == State::HeadEndLf || _state == State::TrailerEndLf;
                if (!endLf && (c == ' ' || c == '\t') && _valuePending) {
                    // A folded line goes on with the value before it.
                    _state = State::FieldValue;
                    _ValueByte(c);
                    break;
                }
                if (_valuePending) {
                    _EndValue();
                    _valuePending = false;
                }
                if (!endLf && c == '\r') {
                    _state = _inTrailer ? State::TrailerEndLf : State::HeadEndLf;
                } else if (c == '\n') {
                    if (_inTrailer)
                        _EndRequest();
                    else
                        _EndHead();
                } else {
                    _StartField();
                    if (_refusal == Refusal::None)
                        _NameByte(c);
                }
                break;
            }
            case State::FieldName:
                if (!_HeadByte())
                    break;
                if (c == ':') {
                    _field = Field::Other;
                    for (uint32_t k = 0; k < 4; ++k)
                        if ((_candidates & (1u << k)) && rl::kNameLengths[k] == _runLength)
                            _field = static_cast<Field>(k + 1);
                    _state = State::FieldValue;
                    _runLength = 0;
                    _valuePending = true;
                    _valueStarted = false;
                    _valueDigitsOk = true;
                    _valueNumber = 0;
                    _tokenAt = 0;
                    _tokenOk = true;
                } else if (c == '\n') {
                    _state = _inTrailer ? State::TrailerStart : State::LineStart;
                } else {
                    _NameByte(c);
                }
                break;
            case State::FieldValue:
                if (!_HeadByte())
                    break;
                if (c == '\n')
                    _state = _inTrailer ? State::TrailerStart : State::LineStart;
                else
                    _ValueByte(c);
                break;
            case State::ChunkSize:
                if (++_runLength > _bounds.MaxChunkLine) {
                    _Refuse(Refusal::ChunkLineTooLong);
                    break;
                }
                if (c == '\n') {
                    if (_remaining == 0) {
                        _inTrailer = true;
                        _headBytes = 0;
                        _state = State::TrailerStart;
                    } else if ((_bodyTotal += _remaining) > _bounds.MaxBody) {
                        _Refuse(Refusal::ChunkedBodyTooLarge);
                    } else {
                        _state = State::ChunkData;
                    }
                } else if (const int v = rl::HexValue(c); v >= 0 && _chunkDigits) {
                    // Anything above the bound is refused alike: no need to count further.
                    _remaining =
                        std::min<uint64_t>(_remaining * 16 + static_cast<uint64_t>(v), _bounds.MaxBody + 1);
                } else {
                    _chunkDigits = false;
                }
                break;
            case State::ChunkDataEnd:
                if (c == '\n') {
                    _state = State::ChunkSize;
                    _runLength = 0;
                    _remaining = 0;
                    _chunkDigits = true;
                } else if (++_runLength > _bounds.MaxChunkLine) {
                    _Refuse(Refusal::ChunkLineTooLong);
                }
                break;
            case State::Body:
            case State::ChunkData:
            case State::PassThrough:
                break;
        }
        if (_refusal != Refusal::None)
            return start;
    }
    return size;
}

std::string RequestStreamScanner::ReplyText(Refusal refusal, const RequestBounds& bounds, uint64_t declared) {
    int32_t status = 431;
    std::string title = "Request Header Fields Too Large";
    std::string detail;
    const auto bytes = [](uint64_t n) { return std::to_string(n) + " bytes"; };
    switch (refusal) {
        case Refusal::DeclaredBodyTooLarge:
            status = 413;
            detail = "The declared body of " + bytes(declared) + " is larger than the bound of " +
                     bytes(bounds.MaxBody);
            break;
        case Refusal::ChunkedBodyTooLarge:
            status = 413;
            detail = "The chunked body is larger than the bound of " + bytes(bounds.MaxBody);
            break;
        case Refusal::ChunkLineTooLong:
            status = 413;
            detail = "A chunk size line is longer than " + bytes(bounds.MaxChunkLine);
            break;
        case Refusal::TargetTooLong:
            status = 414;
            detail = "The request target is longer than " + bytes(bounds.MaxTarget);
            break;
        case Refusal::FieldNameTooLong:
            detail = "A header field name is longer than " + bytes(bounds.MaxFieldName);
            break;
        case Refusal::FieldValueTooLong:
            detail = "A header field value is longer than " + bytes(bounds.MaxFieldValue);
            break;
        case Refusal::TooManyFields:
            detail = "The request has more than " + std::to_string(bounds.MaxFieldCount) + " header fields";
            break;
        case Refusal::HeadTooLarge:
        case Refusal::None:
            detail = "The request head is larger than " + bytes(bounds.MaxHead);
            break;
    }
    if (status == 413)
        title = "Payload Too Large";
    else if (status == 414)
        title = "URI Too Long";
    JSON::Value problem;
    ServiceException(title, status, detail).ToJson(problem);
    const std::string body = problem.GetStringUtf8();
    return "HTTP/1.1 " + std::to_string(status) + " " + title +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + body;
}

}  // namespace Web::Restinio
