#pragma once

// The bounds of an incoming request, answered rather than cut off. The HTTP library's parser
// closes a connection on any of its limits without a word; so each listener's stream socket is a
// `LimitedStream`, which reads the request stream ahead of the parser, follows each request's
// head and body (Content-Length or chunked) and, at the first bound a request goes over, answers
// it itself with 413, 414 or 431, a JSON problem body and "Connection: close", then lets the
// library close the connection. The parser's own limits stay a little above these as a
// backstop. Include only from the web layer's .cpp files (through RestinioNative.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Web::Restinio {

struct RequestBounds {
    size_t MaxTarget = 8 * 1024;
    size_t MaxFieldName = 1024;
    size_t MaxFieldValue = 8 * 1024;
    size_t MaxFieldCount = 100;
    // Request line and header fields together, and the trailer fields of a chunked body.
    size_t MaxHead = 64 * 1024;
    uint64_t MaxBody = 16 * 1024 * 1024;
    // A chunk's size line with its extensions.
    size_t MaxChunkLine = 4096;
};

// Follows a stream of requests byte by byte in the head and in bulk through bodies; holds no
// buffer of its own. After a request that upgrades the connection (its head, then any body) it
// lets everything through unread.
class RequestStreamScanner {
public:
    enum class Refusal {
        None,
        DeclaredBodyTooLarge,
        ChunkedBodyTooLarge,
        ChunkLineTooLong,
        TargetTooLong,
        FieldNameTooLong,
        FieldValueTooLong,
        TooManyFields,
        HeadTooLarge
    };

    explicit RequestStreamScanner(RequestBounds bounds = {}) : _bounds(bounds) {}

    // Reads the next bytes of the stream. Gives how many of them may go on to the parser: all
    // of them, or, once a request goes over a bound, those before that request's first byte.
    size_t Scan(const char* data, size_t size) noexcept;

    Refusal Refused() const noexcept { return _refusal; }
    bool PassingThrough() const noexcept { return _state == State::PassThrough; }
    const RequestBounds& Bounds() const noexcept { return _bounds; }
    uint64_t DeclaredLength() const noexcept { return _contentLength; }

    // The reply to a refused request: status line, fields and JSON problem body.
    static std::string ReplyText(Refusal refusal, const RequestBounds& bounds, uint64_t declared);

private:
    enum class State {
        Idle,
        Method,
        Target,
        Version,
        LineStart,
        HeadEndLf,
        FieldName,
        FieldValue,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        TrailerStart,
        TrailerEndLf,
        PassThrough
    };
    enum class Field { Other, ContentLength, TransferEncoding, Upgrade, Connection };

    bool _Refuse(Refusal refusal) noexcept;
    bool _HeadByte() noexcept;
    void _StartField() noexcept;
    void _NameByte(char c) noexcept;
    void _ValueByte(char c) noexcept;
    // The rest of a plain value's line within these bytes at once; false where it cannot be.
    bool _BulkValue(const char* data, size_t size, size_t& i) noexcept;
    bool _BulkRun(const char* data, size_t size, size_t& i) noexcept;
    void _EndValue() noexcept;
    // At the empty line ending the head: what follows it; false when refused.
    bool _EndHead() noexcept;
    void _EndRequest() noexcept;

    const RequestBounds _bounds;
    State _state = State::Idle;
    Refusal _refusal = Refusal::None;
    bool _inTrailer = false;

    size_t _headBytes = 0;
    size_t _runLength = 0;  // of the target, the field name or value, or the chunk line
    size_t _fields = 0;

    // The field being read; names are matched as they come, a byte at a time.
    Field _field = Field::Other;
    uint32_t _candidates = 0;
    size_t _tokenAt = 0;         // bytes of the value's current token matched
    bool _tokenOk = true;        // the current token still matches
    bool _valuePending = false;  // a field's value may go on in a folded line
    bool _valueStarted = false;
    bool _valueDigitsOk = true;
    uint64_t _valueNumber = 0;

    // What the head said.
    uint64_t _contentLength = 0;
    bool _chunked = false;
    bool _upgradeField = false;
    bool _connectionUpgrade = false;
    bool _connectMethod = false;
    bool _upgrade = false;
    size_t _methodAt = 0;

    // Body.
    uint64_t _remaining = 0;
    uint64_t _bodyTotal = 0;
    bool _chunkDigits = true;
};

}  // namespace Web::Restinio
