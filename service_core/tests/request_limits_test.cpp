// The request stream scanner against streams of requests cut into reads of many sizes: it must
// follow heads and bodies across any cut alike, and refuse at the same request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/internal/RequestLimits.h"

namespace request_limits_test {

using Web::Restinio::RequestBounds;
using Web::Restinio::RequestStreamScanner;
using Refusal = RequestStreamScanner::Refusal;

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

struct Fed {
    size_t passed = 0;
    Refusal refusal = Refusal::None;
    bool passingThrough = false;
};

// Feeds the stream in reads of `cut` bytes, as a connection would, until one is cut short.
Fed Feed(const std::string& stream, size_t cut) {
    RequestStreamScanner scanner(SmallBounds());
    Fed fed;
    for (size_t at = 0; at < stream.size(); at += cut) {
        const size_t n = std::min(cut, stream.size() - at);
        const size_t passed = scanner.Scan(stream.data() + at, n);
        fed.passed += passed;
        if (passed < n)
            break;
    }
    fed.refusal = scanner.Refused();
    fed.passingThrough = scanner.PassingThrough();
    return fed;
}

TEST(RequestStreamScanner, FollowsRequestsWhereverTheReadsEndAndRefusesAtTheSameRequest) {
    const std::string ok1 =
        "POST /a HTTP/1.1\r\nContent-Length: 30\r\n\r\nGET /x HTTP/1.1\r\nX-A: 1\r\n\r\n...";
    const std::string ok2 =
        "POST /b HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
        "5;e=1\r\n\r\n\r\n.\r\n1a\r\nX-Fill: aaaaaaaaaaaaaaaaaa\r\n0\r\nX-T: 1\r\n\r\n";
    // A folded line, the value's leading blanks and its CR outside the count; 4 fields.
    const std::string ok3 = "GET /c HTTP/1.1\r\nX-Long:   " + std::string(12, 'v') +
                            "\r\n    more\r\nA: 1\r\nB: 2\r\n"
                            "C: 3\r\n\r\n";
    const std::string ok = ok1 + "\r\n" + ok2 + ok3;
    const std::string upgrade =
        "GET /notify HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n";
    struct Case {
        const char* name;
        std::string stream;
        size_t start;  // of the refused request
        Refusal refusal;
        bool passingThrough;
    };
    const std::string frames(400, 'x');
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
        // Blanks before a value and its CRs are outside its count but inside the head's.
        {"a value at its bound with blanks and CRs",
         "GET / HTTP/1.1\r\nX: \t\r " + std::string(12, 'v') + "\r" + std::string(12, 'v') + "\r\n\r\n", 0,
         Refusal::None, false},
        {"a value over its bound with a CR inside",
         "GET / HTTP/1.1\r\nX: " + std::string(12, 'v') + "\r" + std::string(13, 'v') + "\r\n", 0,
         Refusal::FieldValueTooLong, false},
        {"the head's bound within a value's blanks",
         "GET / HTTP/1.1\r\n" +
             [] {
                 std::string fields;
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
        {"head without an end", "GET / HTTP/1." + std::string(200, '1'), 0, Refusal::HeadTooLarge, false},
    };
    for (const Case& c : cases) {
        for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(cut));
            const Fed fed = Feed(c.stream, cut);
            EXPECT_EQ(fed.refusal, c.refusal);
            if (c.refusal == Refusal::None) {
                EXPECT_EQ(fed.passed, c.stream.size());
            } else {
                // Every request before the refused one goes on, and of the refused one at most
                // what earlier reads held; the byte that went over the bound never does.
                EXPECT_GE(fed.passed, c.start);
                EXPECT_LT(fed.passed, c.stream.size());
                if (cut == c.stream.size()) {
                    EXPECT_EQ(fed.passed, c.start);
                }
            }
            EXPECT_EQ(fed.passingThrough, c.passingThrough);
        }
    }
}

}  // namespace request_limits_test
