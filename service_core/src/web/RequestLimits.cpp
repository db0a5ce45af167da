/*
 * Follows the bytes of a connection with an http_parser of its own and stops at the first request
 * that breaks a bound, for which ReplyText makes the answer. Scan feeds the parser; the callbacks
 * add up lengths and pause it where the kind of the next bytes changes. Scan then counts the bytes
 * just parsed in the current phase, and _Take moves to the next phase. A refusal is final: later
 * calls of Scan return 0. _passThrough ends the checking and lets the following bytes by
 * uncounted.
 */
#include "web/internal/RequestLimits.h"

#include <climits>

#include "json/json_value.h"
#include "web/ServiceException.h"

namespace Web::Restinio {

namespace request_limits {

bool Digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool HexDigit(char c) noexcept {
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace request_limits

namespace rl = request_limits;

RequestStreamScanner::RequestStreamScanner(RequestBounds bounds) noexcept : _bounds(bounds) {}

const http_parser_settings& RequestStreamScanner::Settings() noexcept {
    // Built once, on first use, and shared by all scanners, as it holds only function pointers.
    // The init call clears the callbacks not named here; body bytes need none, since their sizes
    // come from content_length.
    static const http_parser_settings settings = [] {
        http_parser_settings s;
        http_parser_settings_init(&s);
        s.on_url = &RequestStreamScanner::OnUrl;
        s.on_header_field = &RequestStreamScanner::OnFieldName;
        s.on_header_value = &RequestStreamScanner::OnFieldValue;
        s.on_headers_complete = &RequestStreamScanner::OnHeadersComplete;
        s.on_chunk_header = &RequestStreamScanner::OnChunkHeader;
        s.on_chunk_complete = &RequestStreamScanner::OnChunkComplete;
        s.on_message_complete = &RequestStreamScanner::OnMessageComplete;
        return s;
    }();
    return settings;
}

// The parser stops at each event that changes what its next bytes are, so that every byte is
// counted in the part of the request it belongs to.
int RequestStreamScanner::_Stop(Event event) noexcept {
    _event = event;
    // Returns 0 because the callback itself succeeded; the pause makes http_parser_execute return
    // with HPE_PAUSED, which Scan takes as no error and lifts before the next round.
    http_parser_pause(&_parser, 1);
    return 0;
}

int RequestStreamScanner::_Refuse(Refusal refusal) noexcept {
    // The non-zero return makes the parser stop when this comes from a callback. Scan looks at
    // _refusal before the parser's error, so the resulting callback error is not taken for bad
    // syntax.
    _refusal = refusal;
    return 1;
}

int RequestStreamScanner::OnUrl(http_parser* parser, const char*, size_t length) noexcept {
    RequestStreamScanner& self = Of(parser);
    // The target may come in pieces, so the sum is tested: with a MaxTarget of 10, pieces of 6 and
    // 4 bytes pass and one byte more is refused.
    self._target += length;
    return self._target > self._bounds.MaxTarget ? self._Refuse(Refusal::TargetTooLong) : 0;
}

// Name and value come in pieces, as the reads cut them: a name after a value starts a field.
int RequestStreamScanner::OnFieldName(http_parser* parser, const char*, size_t length) noexcept {
    RequestStreamScanner& self = Of(parser);
    // _StartMessage sets the flag to true, so the first name counts as field 1. With a
    // MaxFieldCount of 2 the third name makes 3 and is refused. The count is not reset for a
    // trailer, whose fields add to those of the head.
    if (self._lastWasValue) {
        if (++self._fields > self._bounds.MaxFieldCount)
            return self._Refuse(Refusal::TooManyFields);
        self._name = 0;
        self._lastWasValue = false;
    }
    self._name += length;
    return self._name > self._bounds.MaxFieldName ? self._Refuse(Refusal::FieldNameTooLong) : 0;
}

int RequestStreamScanner::OnFieldValue(http_parser* parser, const char*, size_t length) noexcept {
    RequestStreamScanner& self = Of(parser);
    if (!self._lastWasValue) {
        self._value = 0;
        self._lastWasValue = true;
    }
    self._value += length;
    return self._value > self._bounds.MaxFieldValue ? self._Refuse(Refusal::FieldValueTooLong) : 0;
}

int RequestStreamScanner::OnHeadersComplete(http_parser* parser) noexcept {
    return Of(parser)._Stop(Event::HeadEnd);
}
int RequestStreamScanner::OnChunkHeader(http_parser* parser) noexcept {
    return Of(parser)._Stop(Event::ChunkHeader);
}
int RequestStreamScanner::OnChunkComplete(http_parser* parser) noexcept {
    return Of(parser)._Stop(Event::ChunkEnd);
}
int RequestStreamScanner::OnMessageComplete(http_parser* parser) noexcept {
    return Of(parser)._Stop(Event::MessageEnd);
}

// A fresh parser for every request, as the library starts one for each.
void RequestStreamScanner::_StartMessage() noexcept {
    http_parser_init(&_parser, HTTP_REQUEST);
    // Leads the static callbacks back to this object, so the scanner must stay at its address
    // while a request is under way.
    _parser.data = this;
    _phase = Phase::Head;
    _headBytes = _target = _name = _value = _fields = _chunkLine = 0;
    _lastWasValue = true;
    _bodyTotal = _declared = 0;
}

// Adds to the counter of the current phase, so it must run before _Take changes that phase. Body
// and chunk data are not counted here; their declared sizes are tested in _Take.
bool RequestStreamScanner::_Count(size_t bytes) noexcept {
    switch (_phase) {
        case Phase::Head:
        case Phase::Trailer:
            _headBytes += bytes;
            if (_headBytes > _bounds.MaxHead)
                _Refuse(Refusal::HeadTooLarge);
            break;
        case Phase::ChunkLine:
            _chunkLine += bytes;
            if (_chunkLine > _bounds.MaxChunkLine)
                _Refuse(Refusal::ChunkLineTooLong);
            break;
        default:
            break;
    }
    return _refusal == Refusal::None;
}

void RequestStreamScanner::_Tell(Boundary boundary, uint64_t offset) noexcept {
    if (_observer)
        _observer(_observerContext, boundary, offset);
}

void RequestStreamScanner::_Take(Event event, uint64_t offset) noexcept {
    switch (event) {
        case Event::HeadEnd: {
            // The parser stops on the byte that ends the head (the last LF, or whatever
            // follows a bare CR); it is the head's.
            if (!_Count(1))
                return;
            ++_heads;
            _Tell(Boundary::HeadEnd, offset + 1);
            if (_parser.flags & F_CHUNKED) {
                _phase = Phase::ChunkLine;
            } else {
                _phase = Phase::Body;
                // ULLONG_MAX is the parser's mark for a request without a Content-Length, not a
                // size. A body that is too large is refused here, before any of it is read.
                if (_parser.content_length != ULLONG_MAX && _parser.content_length > _bounds.MaxBody) {
                    _declared = _parser.content_length;
                    _Refuse(Refusal::DeclaredBodyTooLarge);
                }
            }
            break;
        }
        case Event::ChunkHeader:
            if (_parser.content_length == 0) {
                _phase = Phase::Trailer;
                // The trailer gets the full MaxHead anew, apart from what the head used.
                _headBytes = 0;
            } else if ((_bodyTotal += _parser.content_length) > _bounds.MaxBody) {
                // Refused at the size line, before the chunk's data: with a MaxBody of 100, chunks
                // of 60 and 50 bytes make 110, so the second is refused.
                _Refuse(Refusal::ChunkedBodyTooLarge);
            } else {
                _phase = Phase::ChunkData;
            }
            break;
        case Event::ChunkEnd:
            // The last chunk ends with the trailer.
            if (_phase != Phase::Trailer) {
                _phase = Phase::ChunkLine;
                // Each chunk's size line has the whole MaxChunkLine to itself.
                _chunkLine = 0;
            }
            break;
        case Event::MessageEnd:
            _Tell(Boundary::MessageEnd, offset);
            _phase = Phase::Idle;
            // What follows an upgrade is another protocol's, for the parser too.
            _passThrough = _parser.upgrade != 0;
            break;
        case Event::None:
            break;
    }
}

void RequestStreamScanner::_ParserError(char at) noexcept {
    // A length the parser's 64 bits cannot hold is refused on the digit that overflows it; any
    // other fault is the library's to answer, which its parser meets on the same byte.
    if (HTTP_PARSER_ERRNO(&_parser) == HPE_INVALID_CONTENT_LENGTH) {
        if (_phase == Phase::Head && rl::Digit(at)) {
            _declared = ULLONG_MAX;
            _Refuse(Refusal::DeclaredBodyTooLarge);
            return;
        }
        if (_phase == Phase::ChunkLine && rl::HexDigit(at)) {
            _Refuse(Refusal::ChunkedBodyTooLarge);
            return;
        }
    }
    // From here on Scan reports the bytes as taken without looking at them, so they can reach the
    // library.
    _passThrough = true;
}

size_t RequestStreamScanner::Scan(const char* data, size_t size) noexcept {
    if (_refusal != Refusal::None)
        return 0;
    size_t start = 0;  // of the request under way, within these bytes
    size_t at = 0;
    while (at < size && !_passThrough) {
        if (_phase == Phase::Idle) {
            // Empty lines between requests are skipped, as the parser skips them.
            while (at < size && (data[at] == '\r' || data[at] == '\n'))
                ++at;
            if (at == size)
                break;
            start = at;
            _StartMessage();
        }
        _event = Event::None;
        http_parser_pause(&_parser, 0);
        const size_t n = http_parser_execute(&_parser, &Settings(), data + at, size - at);
        const http_errno error = HTTP_PARSER_ERRNO(&_parser);
        // A refusal from a callback comes first, then the count of the n bytes in the phase they
        // were parsed in; only after both is the parser's own error looked at.
        if (_refusal != Refusal::None || !_Count(n))
            break;
        if (error != HPE_OK && error != HPE_PAUSED) {
            // n bytes were accepted, so the byte at fault is at + n. The '\0' used past the end is
            // no digit and leads to pass-through.
            _ParserError(at + n < size ? data[at + n] : '\0');
            break;
        }
        _Take(_event, _offset + at + n);
        if (_refusal != Refusal::None)
            break;
        if (n == 0 && _event == Event::None) {
            _passThrough = true;  // never: the parser takes every byte it is given
            break;
        }
        at += n;
    }
    // The result is the number of bytes before the refused request: if the first 120 of 300 bytes
    // are a complete request and the next one is refused, it is 120. A request begun in an earlier
    // call gives 0.
    if (_refusal != Refusal::None)
        return start;
    _offset += size;
    return size;
}

std::string RequestStreamScanner::ReplyText(Refusal refusal, const RequestBounds& bounds, uint64_t declared) {
    // The default for the head's bounds; the cases for the body and the target change the status,
    // and the title follows from it below.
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
    // Made before the head, because Content-Length needs its size in UTF-8 bytes.
    const std::string body = problem.GetStringUtf8();
    return "HTTP/1.1 " + std::to_string(status) + " " + title +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + body;
}

}  // namespace Web::Restinio
