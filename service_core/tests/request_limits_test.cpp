// The request stream scanner against streams of requests cut into reads of many sizes: it must
// follow heads and bodies across any cut alike, and refuse at the same request; and against the
// HTTP library's parser fed a byte at a time and started afresh for every request, as the
// library drives it: both must find each head and each request ending at the same byte.

#include <http_parser.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/internal/RequestLimits.h"

namespace request_limits_test {

using Web::Restinio::RequestBounds;
using Web::Restinio::RequestStreamScanner;
using Refusal = RequestStreamScanner::Refusal;

// The bounds are far below what real traffic needs, so a stream of a few hundred bytes can reach
// any of them. They constrain one another: a value meant to break one bound has to stay within the
// others, or a different refusal would come first.
RequestBounds SmallBounds() {
    RequestBounds b;
    b.MaxTarget = 32;
    b.MaxFieldName = 20;
    b.MaxFieldValue = 24;
    b.MaxFieldCount = 4;
    b.MaxHead = 160;
    b.MaxBody = 64;
    b.MaxChunkLine = 24;
    return b;
}

// What one run over a stream left behind: the bytes let through, summed over its reads, and the
// scanner's final state. A refusal of None with `passingThrough` set means the scanner stopped
// following requests without refusing one.
struct Fed {
    size_t passed = 0;
    Refusal refusal = Refusal::None;
    bool passingThrough = false;
};

// Feeds the stream in reads of `cut` bytes, as a connection would, until one is cut short.
Fed Feed(const std::string& stream, size_t cut) {
    // One scanner serves the whole stream, since what it has counted so far must survive from one
    // read to the next.
    RequestStreamScanner scanner(SmallBounds());
    Fed fed;
    // `cut` must be above zero or the loop would not advance. The last read may be shorter than
    // the others.
    for (size_t at = 0; at < stream.size(); at += cut) {
        const size_t n = std::min(cut, stream.size() - at);
        const size_t passed = scanner.Scan(stream.data() + at, n);
        fed.passed += passed;
        // A count below `n` means the scanner held bytes back. Nothing after them may be fed,
        // because the stream would then have a gap.
        if (passed < n)
            break;
    }
    fed.refusal = scanner.Refused();
    fed.passingThrough = scanner.PassingThrough();
    return fed;
}

// Each stream is run at several read sizes against the same expectations, so a result that depends
// on where a read ends fails at one size and passes at another. The trace names the case and the
// size.
TEST(RequestStreamScanner, FollowsRequestsWhereverTheReadsEndAndRefusesAtTheSameRequest) {
    // The body is itself a complete request followed by three dots: 17 + 8 + 2 + 3 = 30 bytes, as
    // declared. A scanner that lost count of the body would take it for a second request.
    const std::string ok1 =
        "POST /a HTTP/1.1\r\nContent-Length: 30\r\n\r\nGET /x HTTP/1.1\r\nX-A: 1\r\n\r\n...";
    // The chunk data imitates framing. The first chunk's 5 bytes are two line ends and a dot, and
    // the second's 1a (26) bytes look like a field line. Only counting gets past them. The
    // coding's name is in mixed case and last in its list, and a trailer field follows the zero
    // chunk.
    const std::string ok2 =
        "POST /b HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
        "5;e=1\r\n\r\n\r\n.\r\n1a\r\nX-Fill: aaaaaaaaaaaaaaaaaa\r\n0\r\nX-T: 1\r\n\r\n";
    // A folded line, the value's leading blanks and its CR outside the count; 4 fields.
    const std::string ok3 = "GET /c HTTP/1.1\r\nX-Long:   " + std::string(12, 'v') +
                            "\r\n    more\r\nA: 1\r\nB: 2\r\n"
                            "C: 3\r\n\r\n";
    // Joining the requests also checks that counts start again with each one: they carry 1, 2 (one
    // of them in the trailer) and 4 fields, which would break the bound of 4 if added up. The
    // extra line end between the first two is a blank line ahead of a request, which must be
    // tolerated.
    const std::string ok = ok1 + "\r\n" + ok2 + ok3;
    const std::string upgrade =
        "GET /notify HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n";
    struct Case {
        const char* name;
        std::string stream;
        // A byte offset into `stream`, equal to the length of the requests put in front. It stays
        // 0 where nothing is refused and is not compared then.
        size_t start;  // of the refused request
        Refusal refusal;
        bool passingThrough;
    };
    // Longer than every one of the small bounds, so these bytes get through only if counting has
    // really ended at the upgrade.
    const std::string frames(400, 'x');
    // The refused streams go just past one bound where they can: a declared body of 65 against 64,
    // chunks of hex 20 and 21 (32 + 33 = 65), a target of 1 + 32 = 33 against 32, a folded value
    // of 20 + 5 against 24. The second chunk is refused on its size line, before any of its data.
    // In the trailer case the head has 3 fields, so the trailer's second one is the fifth. Numbers
    // beyond 64 bits still fit their value or chunk line bound, so that bound does not answer
    // first.
    const Case cases[] = {
        {"kept-alive requests at the bounds", ok, 0, Refusal::None, false},
        {"after an upgrade nothing is read", ok1 + upgrade + frames, 0, Refusal::None, true},
        {"declared body over the bound", ok1 + "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", ok1.size(),
         Refusal::DeclaredBodyTooLarge, false},
        {"declared length beyond 64 bits",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0,
         Refusal::DeclaredBodyTooLarge, false},
        {"chunks over the bound",
         ok2 + "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
             "\r\n21\r\n",
         ok2.size(), Refusal::ChunkedBodyTooLarge, false},
        {"chunk size beyond 64 bits",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", 0,
         Refusal::ChunkedBodyTooLarge, false},
        {"chunk line without an end",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(30, 'e'), 0,
         Refusal::ChunkLineTooLong, false},
        {"target", ok3 + "GET /" + std::string(32, 't') + " HTTP/1.1\r\n", ok3.size(), Refusal::TargetTooLong,
         false},
        {"field name", "GET / HTTP/1.1\r\n" + std::string(21, 'n') + ": 1\r\n", 0, Refusal::FieldNameTooLong,
         false},
        {"field value", "GET / HTTP/1.1\r\nX: " + std::string(25, 'v') + "\r\n", 0,
         Refusal::FieldValueTooLong, false},
        {"folded value",
         "GET / HTTP/1.1\r\nX: " + std::string(20, 'v') + "\r\n " + std::string(5, 'v') + "\r\n", 0,
         Refusal::FieldValueTooLong, false},
        {"fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n\r\n", 0,
         Refusal::TooManyFields, false},
        {"trailer fields count with the head's",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nA: 1\r\nB: 1\r\n\r\n0\r\n"
         "C: 1\r\nD: 1\r\nE: 1\r\n\r\n",
         0, Refusal::TooManyFields, false},
        // Blanks before a value are outside its count but inside the head's.
        {"a value at its bound with blanks", "GET / HTTP/1.1\r\nX: \t " + std::string(24, 'v') + "\r\n\r\n", 0,
         Refusal::None, false},
        // A bare CR and the byte after it end a field line, as they do for the parser: the
        // rest is a field of its own, here one the parser refuses (a CR in a name).
        {"a bare CR inside a value ends its line",
         "GET / HTTP/1.1\r\nX: " + std::string(12, 'v') + "\r" + std::string(13, 'v') + "\r\n", 0,
         Refusal::None, true},
        {"fields each ending in a bare CR", "GET / HTTP/1.1\r\nA:\rxB:\rxC:\rxD:\rxE: 1\r\n\r\n", 0,
         Refusal::TooManyFields, false},
        {"a target after two spaces", "GET  /" + std::string(32, 't') + " HTTP/1.1\r\n\r\n", 0,
         Refusal::TargetTooLong, false},
        {"the head's bound within a value's blanks",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string fields;
                 // Each field takes 2 + 30 + 24 + 2 = 58 bytes. After the 16 of the request line,
                 // two fields end at 132, the third's colon at 134 and its blanks at 164, so the
                 // bound of 160 falls among the blanks. Three fields with values of 24 stay within
                 // the other bounds.
                 for (int i = 0; i < 3; ++i)
                     fields += "X:" + std::string(30, ' ') + std::string(24, 'v') + "\r\n";
                 return fields;
             }() +
             "\r\n",
         0, Refusal::HeadTooLarge, false},
        // A longer name that begins like one of the fields that say where a request ends is
        // another field.
        {"a name longer than the one it begins like", "POST / HTTP/1.1\r\nContent-Lengthxyz: 999\r\n\r\n", 0,
         Refusal::None, false},
        {"head without an end",
         "GET / HTTP/1.1\r\n" + std::string(20, 'a') + ": " + std::string(24, 'v') + "\r\n" + std::string(20, 'b') +
             ": " + std::string(24, 'v') + "\r\n" + std::string(20, 'c') + ": " + std::string(24, 'v') + "\r\n" +
             std::string(20, 'd') + ":" + std::string(24, 'v'),
         0, Refusal::HeadTooLarge, false},
        // The version has at most three digits a part for the parser: no run without a bound.
        {"a version without an end", "GET / HTTP/1." + std::string(200, '1'), 0, Refusal::None, true},
    };
    for (const Case& c : cases) {
        // Reads of one byte put a cut at every position. The last size hands over the whole stream
        // at once, so nothing has to be carried between reads.
        for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(cut));
            const Fed fed = Feed(c.stream, cut);
            EXPECT_EQ(fed.refusal, c.refusal);
            if (c.refusal == Refusal::None) {
                // This holds for streams the scanner gave up following too: it lets their
                // remaining bytes through.
                EXPECT_EQ(fed.passed, c.stream.size());
            } else {
                // Every request before the refused one goes on, and of the refused one at most
                // what earlier reads held; the byte that went over the bound never does.
                EXPECT_GE(fed.passed, c.start);
                EXPECT_LT(fed.passed, c.stream.size());
                if (cut == c.stream.size()) {
                    // With a single read no part of the refused request went ahead earlier, so the
                    // count stops exactly at its first byte. For the declared body over the bound
                    // that is the 70 bytes of `ok1`.
                    EXPECT_EQ(fed.passed, c.start);
                }
            }
            // Checked for refused streams as well, where it must be false: refusing and passing
            // through are separate outcomes.
            EXPECT_EQ(fed.passingThrough, c.passingThrough);
        }
    }
}

// Where each head and each request of a stream ends, for the library's parser.
struct Reading {
    // In stream order. An offset counts from the start of the stream and points just past the last
    // byte of the head or request, so a request without a body has both ends at the same offset.
    std::vector<std::pair<RequestStreamScanner::Boundary, uint64_t>> boundaries;
    bool stopped = false;  // at an upgrade or at a fault
};

// Gives the reference the scanner is measured against. Feeding single bytes lets a callback know
// its position: it runs while the byte at `at` is being parsed, so the end is `at + 1`. For a lone
// 18-byte GET both callbacks run at index 17 and record 18.
Reading ParserReading(const std::string& stream) {
    struct Context {
        Reading reading;
        uint64_t at = 0;
    } context;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_headers_complete = [](http_parser* p) {
        auto& c = *static_cast<Context*>(p->data);
        c.reading.boundaries.emplace_back(RequestStreamScanner::Boundary::HeadEnd, c.at + 1);
        // Zero tells the parser to go on to the body as the head describes it; other values would
        // change how the body is read.
        return 0;
    };
    settings.on_message_complete = [](http_parser* p) {
        auto& c = *static_cast<Context*>(p->data);
        c.reading.boundaries.emplace_back(RequestStreamScanner::Boundary::MessageEnd, c.at + 1);
        // Pausing makes `http_parser_execute` return with HPE_PAUSED, which is how the loop below
        // learns that a request is complete.
        http_parser_pause(p, 1);
        return 0;
    };
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    // The callbacks are plain function pointers and capture nothing, so they reach the context
    // through this pointer.
    parser.data = &context;
    for (; context.at < stream.size(); ++context.at) {
        const size_t n = http_parser_execute(&parser, &settings, stream.data() + context.at, 1);
        const http_errno error = HTTP_PARSER_ERRNO(&parser);
        // Tested ahead of the fault branch, because a pause is also reported as an error number
        // although it marks a completed request.
        if (error == HPE_PAUSED) {
            // Set for a CONNECT as well as for an accepted Upgrade. What follows belongs to
            // another protocol, so the parser must not be started again on it.
            if (parser.upgrade) {
                context.reading.stopped = true;
                break;
            }
            // A fresh start forgets the finished request, including a wish to close the
            // connection. That is why a request after `Connection: close` is still read in the
            // case table.
            http_parser_init(&parser, HTTP_REQUEST);
            parser.data = &context;
        } else if (error != HPE_OK || n != 1) {
            // Boundaries recorded before the fault are kept and compared too.
            context.reading.stopped = true;
            break;
        }
    }
    return context.reading;
}

// Uses the scanner's default bounds, not the small ones: this comparison is about where requests
// end, so no stream here may be refused.
Reading ScannerReading(const std::string& stream, size_t cut) {
    RequestStreamScanner scanner;
    Reading reading;
    // The observer gets the address of `reading`, which therefore has to outlive the scans.
    // Offsets are stored as reported, so they match the parser's only if they count from the start
    // of the stream and not of the current read.
    scanner.ObserveBoundaries(
        [](void* context, RequestStreamScanner::Boundary boundary, uint64_t offset) {
            static_cast<Reading*>(context)->boundaries.emplace_back(boundary, offset);
        },
        &reading);
    for (size_t at = 0; at < stream.size(); at += cut) {
        const size_t n = std::min(cut, stream.size() - at);
        // Bytes must go through even where the parser finds a fault, since such a stream is passed
        // on and not refused.
        EXPECT_EQ(scanner.Scan(stream.data() + at, n), n);
    }
    EXPECT_EQ(scanner.Refused(), Refusal::None);
    reading.stopped = scanner.PassingThrough();
    return reading;
}

TEST(RequestStreamScanner, FindsEveryHeadAndRequestEndWhereTheLibrarysParserDoes) {
    // Appended to many of the streams as a probe: if the end of what precedes it is misjudged, its
    // own boundaries move or disappear.
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string stream;
        // Counts whole requests only. In the bare LF case it is 3: the first GET, the POST with
        // its 2-byte body and the appended GET.
        size_t requests;  // the parser completes
        bool stopped;
    };
    const Case cases[] = {
        {"runs of spaces around the target", "GET   /a   HTTP/1.1\r\nA: 1\r\n\r\n" + get, 2, false},
        {"a tab after the method", "GET\t/a HTTP/1.1\r\n\r\n" + get, 0, true},
        {"a tab in a value and around it", "GET /a HTTP/1.1\r\nA:\t1\t2\t\r\n\r\n" + get, 2, false},
        {"bare LF line ends", "GET /a HTTP/1.1\nA: 1\n\nPOST /b HTTP/1.1\nContent-Length: 2\n\nxy" + get, 3, false},
        {"a bare CR ends an empty field's line with the byte after it",
         "GET /a HTTP/1.1\r\nA:\rXB: 2\r\nC:\r!D: 3\r\n\r\n" + get, 2, false},
        {"a bare CR after a value is refused", "GET /a HTTP/1.1\r\nA: 1\rXB: 2\r\n\r\n" + get, 0, true},
        {"a bare CR ends the head with the byte after it", "GET /a HTTP/1.1\r\nA: 1\r\n\rX" + get, 2, false},
        {"a CONNECT ends the stream, its head with a bare CR", "CONNECT a:1 HTTP/1.1\r\n\rX" + get, 1, true},
        {"a folded line", "GET /a HTTP/1.1\r\nA: 1\r\n  2\r\n\t3\r\nB: 4\r\n\r\n" + get, 2, false},
        {"an upgrade ends the stream",
         "GET /n HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n\x81\x85GET / ", 1,
         true},
        {"an upgrade with a body ends after it",
         "POST /n HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\nabc" + get, 1, true},
        {"an Upgrade field without the connection's word is a field", "GET /n HTTP/1.1\r\nUpgrade: x\r\n\r\n" + get,
         2, false},
        {"chunks with extensions and a trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b;c=\"d e\"\r\nhello\r\n3;x\r\n\r\n\r\r\n"
         "0;last\r\nT: 1\r\nU:\r\n\r\n" +
             get,
         2, false},
        {"a blank before a chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 ; x\r\nabc\r\n"
         "0\r\n\r\n" + get, 2, false},
        {"chunks without a trailer, bare LFs", "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n2\r\nab\r\n0\r\n\r\n" + get,
         2, false},
        {"Content-Length with Transfer-Encoding",
         "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get, 0, true},
        {"two Content-Length fields", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx" + get, 0,
         true},
        {"a Content-Length with blanks", "POST / HTTP/1.1\r\nContent-Length:  3 \r\n\r\nabc" + get, 2, false},
        {"a Content-Length that is no number", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc" + get, 0, true},
        {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc" + get, 0, true},
        {"blank lines between requests", "\r\n\n" + get + "\r\n\r\n\n" + get, 2, false},
        {"HTTP/1.0 and a closing request followed by more", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n"
         "Connection: close\r\n\r\n" + get, 3, false},
        {"a space before a field's colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n" + get, 2, false},
        {"an empty target", "GET  HTTP/1.1\r\n\r\n" + get, 0, true},
        {"an unknown method", "BREW / HTTP/1.1\r\n\r\n" + get, 0, true},
    };
    for (const Case& c : cases) {
        const Reading parser = ParserReading(c.stream);
        size_t completed = 0;
        for (const auto& b : parser.boundaries)
            completed += b.first == RequestStreamScanner::Boundary::MessageEnd;
        // The parser is checked against the table before the scanner is checked against the
        // parser. Otherwise two readings that both found nothing would agree and prove nothing.
        EXPECT_EQ(completed, c.requests) << c.name;
        EXPECT_EQ(parser.stopped, c.stopped) << c.name;
        for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{13}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(cut));
            const Reading scanner = ScannerReading(c.stream, cut);
            // Compares kind, offset and order of every boundary, so a head end in the wrong place
            // fails even if the request ends where it should.
            EXPECT_EQ(scanner.boundaries, parser.boundaries);
            EXPECT_EQ(scanner.stopped, parser.stopped);
        }
    }
}

}  // namespace request_limits_test
