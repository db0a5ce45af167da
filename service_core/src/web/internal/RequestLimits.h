#pragma once

// The bounds of an incoming request, answered rather than cut off. The HTTP library's parser
// closes a connection on any of its limits without a word; so each listener's stream socket is a
// `LimitedStream`, which reads the request stream ahead of the library and, at the first bound a
// request goes over, answers it itself with 413, 414 or 431, a JSON problem body and
// "Connection: close", then lets the library close the connection. The parser's own limits stay
// a little above these as a backstop. Include only from the web layer's .cpp files (through
// RestinioNative.h).

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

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

// Reads a stream of requests with the library's own parser, driven as the library drives it (a
// fresh parser for every request, stopped at each request's end), so that both read every
// byte stream alike: where a request begins, where its head and its body end, what is the
// target, a field name or value. The bounds are applied to what that parser reads. Holds no
// buffer of its own. After a request that upgrades the connection (CONNECT, or an Upgrade the
// parser takes) it lets everything through unread, as the library's parser stops there too; a
// stream the parser refuses goes through unread as well, for the library to meet the same error.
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
    enum class Boundary { HeadEnd, MessageEnd };
    // Told the stream offset just after each head and each request, as they are read.
    using BoundaryObserver = void (*)(void* context, Boundary boundary, uint64_t offset);

    explicit RequestStreamScanner(RequestBounds bounds = {}) noexcept;
    RequestStreamScanner(const RequestStreamScanner&) = delete;
    RequestStreamScanner& operator=(const RequestStreamScanner&) = delete;

    // Reads the next bytes of the stream. Gives how many of them may go on to the parser: all
    // of them, or, once a request goes over a bound, those before that request's first byte.
    size_t Scan(const char* data, size_t size) noexcept;

    Refusal Refused() const noexcept { return _refusal; }
    bool PassingThrough() const noexcept { return _passThrough; }
    // Between requests or within a head: the time a head may take runs.
    bool AwaitingHead() const noexcept {
        return !_passThrough && _refusal == Refusal::None && (_phase == Phase::Idle || _phase == Phase::Head);
    }
    // Heads read so far.
    uint64_t Heads() const noexcept { return _heads; }
    const RequestBounds& Bounds() const noexcept { return _bounds; }
    uint64_t DeclaredLength() const noexcept { return _declared; }
    void ObserveBoundaries(BoundaryObserver observer, void* context) noexcept {
        _observer = observer;
        _observerContext = context;
    }

    // The reply to a refused request: status line, fields and JSON problem body.
    static std::string ReplyText(Refusal refusal, const RequestBounds& bounds, uint64_t declared);

private:
    enum class Phase { Idle, Head, Body, ChunkLine, ChunkData, Trailer };
    enum class Event { None, HeadEnd, ChunkHeader, ChunkEnd, MessageEnd };

    static RequestStreamScanner& Of(http_parser* parser) noexcept {
        return *static_cast<RequestStreamScanner*>(parser->data);
    }
    static const http_parser_settings& Settings() noexcept;
    static int OnBegin(http_parser* parser) noexcept;
    static int OnUrl(http_parser* parser, const char* at, size_t length) noexcept;
    static int OnFieldName(http_parser* parser, const char* at, size_t length) noexcept;
    static int OnFieldValue(http_parser* parser, const char* at, size_t length) noexcept;
    static int OnHeadersComplete(http_parser* parser) noexcept;
    static int OnChunkHeader(http_parser* parser) noexcept;
    static int OnChunkComplete(http_parser* parser) noexcept;
    static int OnMessageComplete(http_parser* parser) noexcept;

    int _Stop(Event event) noexcept;
    int _Refuse(Refusal refusal) noexcept;
    void _StartMessage() noexcept;
    // Counts the bytes read in the phase they belong to; false when a bound is gone over.
    bool _Count(size_t bytes) noexcept;
    // What the parser's stop at an event means; `offset` is the stream offset of the stop.
    void _Take(Event event, uint64_t offset) noexcept;
    // A parser error at the given byte: a length the parser cannot hold is over the bound.
    void _ParserError(char at) noexcept;
    void _Tell(Boundary boundary, uint64_t offset) noexcept;

    const RequestBounds _bounds;
    http_parser _parser{};
    bool _parserFresh = false;
    Phase _phase = Phase::Idle;
    Event _event = Event::None;
    Refusal _refusal = Refusal::None;
    bool _passThrough = false;
    uint64_t _offset = 0;  // of the stream, up to the bytes scanned
    uint64_t _heads = 0;

    // The request under way.
    size_t _headBytes = 0;  // of the head, or of the trailer
    size_t _target = 0;
    size_t _name = 0;
    size_t _value = 0;
    bool _lastWasValue = true;
    size_t _fields = 0;
    size_t _chunkLine = 0;
    uint64_t _bodyTotal = 0;
    uint64_t _declared = 0;

    BoundaryObserver _observer = nullptr;
    void* _observerContext = nullptr;
};

}  // namespace Web::Restinio
