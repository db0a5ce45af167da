/*
 * Checks the push parser by feeding JSON text one unit at a time, as a whole wide string and as
 * ASCII bytes, then comparing the recorded events, the error code and the final state. Literal
 * tables pin down error positions, event order and number limits. Unit-by-unit feeding then serves
 * as the reference for the bulk entry points, which must give the same outcome wherever a text is
 * cut or a run ends. A parser used for a second text needs Reset first, since a finished or failed
 * state persists.
 */
#include "json/json_push_parser.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json_test_helpers.h"

namespace {

using json_test::RecordingCallback;

// Feeds the text unit by unit, then the end marker; returns the index of the unit that raised
// an error (text.size() for the end marker) and the error, or -1 and 0.
std::pair<long, uint32_t> FirstError(const std::wstring& text) {
    JSON::Parser parser(nullptr);
    for (size_t i = 0; i < text.size(); ++i)
        if (!parser.Parse(static_cast<unsigned>(text[i])))
            return {long(i), parser.GetLastError()};
    // Some errors only show once the text ends: both units of "[1" are accepted, and the end
    // marker then yields position 2 and error 20.
    if (!parser.ParseEndStream())
        return {long(text.size()), parser.GetLastError()};
    return {-1, 0};
}

std::wstring Repeat(const std::wstring& part, int times) {
    std::wstring out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// What feeding the text unit by unit, then the end marker, gives.
struct Fed {
    std::vector<std::string> events;
    bool ok;
    JSON::ParseError_t error;
};
// Stops at the first error or completed value, as a whole-text parse does, so trailing text is not
// judged. The end marker is sent only while the value is still open: a bare 7 could go on with
// more digits, so only the marker completes it.
Fed UnitByUnit(const std::wstring& text) {
    RecordingCallback cb;
    JSON::Parser parser(&cb);
    bool ok = true;
    for (wchar_t c : text) {
        if (!(ok = parser.Parse(static_cast<unsigned>(c))) || parser.IsFinalState())
            break;
    }
    if (ok && !parser.IsFinalState())
        ok = parser.ParseEndStream() && parser.IsFinalState();
    return {cb.events, ok, parser.GetLastError()};
}

// The result of Parse is dropped because a failure shows up in the list itself, as a last entry
// such as "err:16". Passing true says no more text follows, which lets a number at the very end be
// delivered.
std::vector<std::string> Events(const std::wstring& text) {
    RecordingCallback cb;
    JSON::Parser parser(&cb);
    parser.Parse(text, true);
    return cb.events;
}

TEST(JsonPushParser, EachErrorCodeAtItsPosition) {
    struct Case {
        std::wstring text;
        long position;
        uint32_t error;
    };
    // Positions count from 0 and name the first unit that cannot continue a valid text; a position
    // equal to the length means the end marker failed. In "1e9223372036854775808" the exponent's
    // 19 digits start at index 2, so the digit that takes it past the signed 64-bit maximum is at
    // index 20.
    const Case cases[] = {
        {L"", 0, 1},
        {L" \t\r\n", 4, 1},
        {L"[1,]", 3, 1},
        {L"{\"a\":}", 5, 1},
        {L" \uFEFF1", 1, 1},
        {L"1 x", 2, 2},
        {L"[1}", 2, 3},
        {L"[1 ,2 }", 6, 4},
        {L"[1 x", 3, 4},
        {L"[1 ", 3, 4},
        {L"{\"a\":1]", 6, 5},
        {L"{\"a\":1,}", 7, 6},
        {L"{a:1}", 1, 6},
        {L"{\"a\" 1}", 5, 7},
        {L"{\"a\":1 2}", 7, 8},
        {L"\"a\tb\"", 2, 9},
        {L"\"a\x01\"", 2, 9},
        {L"\"\\x\"", 2, 10},
        {L"\"\\u00G1\"", 5, 10},
        {L"-a", 1, 11},
        {L"1.", 2, 11},
        {L"1.e5", 2, 11},
        {L"1.5e", 4, 11},
        {L"1e+-2", 3, 11},
        {L"18446744073709551616", 19, 12},
        {L"-9223372036854775809", 19, 12},
        {L"92233720368547758070", 19, 12},
        {L"1e9223372036854775808", 20, 14},
        {L"01", 1, 15},
        {L"1x", 1, 15},
        {L"1e2-1", 3, 15},
        {L"1,", 1, 16},
        {L"nul", 3, 17},
        {L"tru e", 3, 17},
        {L"1]", 1, 18},
        {L"1}", 1, 18},
        {L"\"abc", 4, 19},
        {L"[1", 2, 20},
        {L"{\"a\":12", 7, 20},
    };
    for (const Case& c : cases) {
        auto got = FirstError(c.text);
        EXPECT_EQ(got.first, c.position) << text::UTF16_UTF8(c.text);
        EXPECT_EQ(got.second, c.error) << text::UTF16_UTF8(c.text);
    }
    // No text of the fraction digits raises 13 any more: any number of them is read.
    EXPECT_EQ(FirstError(L"0." + std::wstring(400, L'1')).first, -1);
}

TEST(JsonPushParser, NestingDeeperThanLimitIsAnError) {
    std::wstring ok(JSON::kMaxNestingDepth, L'[');
    ok += std::wstring(JSON::kMaxNestingDepth, L']');
    EXPECT_EQ(FirstError(ok).first, -1);
    // One bracket more than the limit: the accepted ones take indices 0 to kMaxNestingDepth - 1,
    // so the refused one sits at index kMaxNestingDepth.
    auto got = FirstError(L"[" + std::wstring(JSON::kMaxNestingDepth, L'[') + L"]");
    EXPECT_EQ(got.first, long(JSON::kMaxNestingDepth));
    EXPECT_EQ(got.second, uint32_t(JSON::ParseError_NestingTooDeep));
    JSON::Parser parser(nullptr);
    EXPECT_FALSE(parser.Parse(std::wstring(1000000, L'['), true));
    EXPECT_EQ(parser.GetLastError(), JSON::ParseError_NestingTooDeep);
    EXPECT_STREQ(JSON::ParseErrorText(21), "nesting too deep");
    EXPECT_STREQ(JSON::ParseErrorText(22), "unidentified parser error");
}

TEST(JsonPushParser, EventSequences) {
    using V = std::vector<std::string>;
    // A comma is reported as "[," or "{," as soon as it is read, before the next element is known
    // to exist. That is why "[1,]" below still records "[," ahead of its error.
    EXPECT_EQ(Events(L"[]"), (V{"[", "]"}));
    EXPECT_EQ(Events(L"[1,2]"), (V{"[", "int:1", "[,", "int:2", "]"}));
    EXPECT_EQ(Events(L"{}"), (V{"{", "}"}));
    EXPECT_EQ(Events(L"{\"a\":\"b\",\"c\":[null,true,false]}"),
              (V{"{", "k<", "k:61", "k>", "s<", "s:62", "s>", "{,", "k<", "k:63", "k>", "[", "lit:1", "[,",
                 "lit:3", "[,", "lit:2", "]", "}"}));
    // Units are recorded in hexadecimal, and an escaped surrogate pair arrives as two separate
    // units, D83D and DE00, not as one combined character.
    EXPECT_EQ(Events(L"\"\\u00e9\\uD83D\\uDE00\\n\\/\""),
              (V{"s<", "s:E9", "s:D83D", "s:DE00", "s:A", "s:2F", "s>"}));
    EXPECT_EQ(Events(L"[1,]"), (V{"[", "int:1", "[,", "err:1"}));
    EXPECT_EQ(Events(L"1,"), (V{"int:1", "err:16"}));
    // A byte order mark is skipped only at the very start; after a space it is error 1, as the
    // table of error codes shows.
    EXPECT_EQ(Events(L"\uFEFF 7 "), (V{"int:7"}));
}

TEST(JsonPushParser, IntegerAndDoubleDeliveryAtLimits) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Events(L"9223372036854775807"), (V{"int:9223372036854775807"}));
    EXPECT_EQ(Events(L"-9223372036854775808"), (V{"int:-9223372036854775808"}));
    // As an integer, minus zero loses its sign; written as -0.0 it is a double and keeps it.
    EXPECT_EQ(Events(L"-0"), (V{"int:0"}));
    EXPECT_EQ(Events(L"100"), (V{"int:100"}));
    // The notation picks the type, not the value: any fraction or exponent makes a double, so 1e2
    // is a double while 100 is an integer.
    EXPECT_EQ(Events(L"1e2"), (V{"dbl:100"}));
    EXPECT_EQ(Events(L"1E+2"), (V{"dbl:100"}));
    EXPECT_EQ(Events(L"1.0"), (V{"dbl:1"}));
    EXPECT_EQ(Events(L"0.5"), (V{"dbl:0.5"}));
    EXPECT_EQ(Events(L"9223372036854775807.5"), (V{"dbl:9.2233720368547758e+18"}));
    EXPECT_EQ(Events(L"-9223372036854775808e0"), (V{"dbl:-9.2233720368547758e+18"}));
    // Integers from 2^63 up to 2^64 - 1 no longer fit the signed type and are delivered as
    // unsigned.
    EXPECT_EQ(Events(L"9223372036854775808"), (V{"uint:9223372036854775808"}));
    EXPECT_EQ(Events(L"18446744073709551615"), (V{"uint:18446744073709551615"}));
    EXPECT_EQ(Events(L"18446744073709551615.0"), (V{"dbl:1.8446744073709552e+19"}));
    // The digits before the point must fit 64 bits even when the number becomes a double, so this
    // fails while the value one lower, just above, is read.
    EXPECT_EQ(Events(L"18446744073709551616.0"), (V{"err:12"}));
    // A double out of range is not an error: too large gives infinity and too small gives zero,
    // each with the sign of the text.
    EXPECT_EQ(Events(L"1e400"), (V{"dbl:inf"}));
    EXPECT_EQ(Events(L"-1e400"), (V{"dbl:-inf"}));
    EXPECT_EQ(Events(L"1e-400"), (V{"dbl:0"}));
    EXPECT_EQ(Events(L"-1e-400"), (V{"dbl:-0"}));
    EXPECT_EQ(Events(L"0e999999999999"), (V{"dbl:0"}));
    EXPECT_EQ(Events(L"-0.0"), (V{"dbl:-0"}));
    EXPECT_EQ(Events(L"4.9406564584124654e-324"), (V{"dbl:4.9406564584124654e-324"}));
    EXPECT_EQ(Events(L"0.3"), (V{"dbl:0.29999999999999999"}));
}

// Random decimals of every length and magnitude must read as strtod reads them.
TEST(JsonPushParser, DoublesAreCorrectlyRounded) {
    // strtod takes its decimal point from the locale; under one that uses a comma it would stop at
    // the '.' and the expected values would be wrong.
    std::setlocale(LC_NUMERIC, "C");
    // The fixed seed makes each run test the same numbers, so a failure can be repeated.
    std::mt19937_64 rng(2024);
    // Keeps the double itself rather than a recorded event, so that its bits can be compared
    // below.
    struct Capture : RecordingCallback {
        double value = 0;
        void ValueNumberDbl(double v) override { value = v; }
    } cb;
    JSON::Parser parser(&cb);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        if (rng() % 2)
            s += '-';
        // At most 18 digits keep the part before the point inside 64 bits, so error 12 cannot
        // occur.
        int intDigits = 1 + static_cast<int>(rng() % 18);
        int fracDigits = static_cast<int>(rng() % 25);
        s += static_cast<char>('1' + rng() % 9);
        for (int k = 1; k < intDigits; ++k)
            s += static_cast<char>('0' + rng() % 10);
        s += '.';
        // A point with no digit after it is error 11, so at least one is always written.
        if (fracDigits == 0)
            fracDigits = 1;
        for (int k = 0; k < fracDigits; ++k)
            s += static_cast<char>('0' + rng() % 10);
        // Halfway cases: long tails of 0s or 9s after a 5.
        if (i % 7 == 0)
            s.append("5").append(std::string(rng() % 30, (rng() % 2) ? '0' : '9'));
        s += 'e';
        // Exponents run from -340 to 319, which takes in overflow to infinity, subnormal values
        // and underflow to zero.
        s += std::to_string(static_cast<int>(rng() % 660) - 340);
        std::wstring w(s.begin(), s.end());
        parser.Reset();
        ASSERT_TRUE(parser.Parse(w, true)) << s;
        double expected = std::strtod(s.c_str(), nullptr);
        // Comparing bytes also tells -0 from 0, which == would treat as equal; negative numbers
        // that underflow depend on it.
        ASSERT_EQ(std::memcmp(&cb.value, &expected, sizeof expected), 0) << s;
    }
}

TEST(JsonPushParser, StopsAfterCompleteValue) {
    JSON::Parser parser(nullptr);
    EXPECT_TRUE(parser.Parse(L"true and more", true));
    EXPECT_TRUE(parser.IsFinalState());
    parser.Reset();
    EXPECT_TRUE(parser.Parse(L"[1", false));  // more may follow
    EXPECT_FALSE(parser.IsFinalState());
    EXPECT_TRUE(parser.Parse(L",2]", false));
    EXPECT_TRUE(parser.IsFinalState());
    parser.Reset();
    // The explicit length is needed because a string built from the bare literal would end at the
    // NUL, and the x after it would never reach the parser.
    EXPECT_TRUE(parser.Parse(std::wstring(L"1\0x", 3), true));  // a NUL ends the text

    // Fed unit by unit after a complete value, whitespace is fine and anything else is not.
    parser.Reset();
    for (wchar_t c : std::wstring(L"{} \n"))
        EXPECT_TRUE(parser.Parse(static_cast<unsigned>(c)));
    EXPECT_FALSE(parser.Parse(static_cast<unsigned>(L'x')));
    EXPECT_EQ(parser.GetLastError(), JSON::ParseError_InvalidEndStreamChars);
    EXPECT_FALSE(parser.Parse(static_cast<unsigned>(L' ')));  // stays failed until Reset
    parser.Reset();
    EXPECT_FALSE(parser.IsError());
    EXPECT_EQ(parser.GetLastError(), JSON::ParseError_NoError);
}

// Whole texts take fast paths (runs of string characters, whitespace); feeding unit by unit
// must give the same events and the same result.
TEST(JsonPushParser, WholeTextAndUnitByUnitAgree) {
    const std::wstring texts[] = {
        L"{\"key one\" : [1, -2.5e-3, \"a\\\"b\\u0041\u00e9\U0001F600\", true, null, {}] , "
        L"\"k\":{\"x\":[[]]}}",
        L"  [ \"abc\" , \"\" ,\"\\t\" ]  ",
        L"\"abc",
        L"[1,2,]",
        L"{\"a\" :1 , }",
        L"\"a\x01\"",
        L"123456789012345678901234567890",
        L"[0.1e1,0,-0,5e-1]",
        L"\uFEFF{\"k\":\"v\"}",
        L"[tru]",
        L"[nulll]",
        L"[false,true,null]",
        L"fals",
        // escapes, which whole texts decode inside string runs
        L"{\"k\\\"\\u0041\":\"\\\\\\/\\b\\f\\n\\r\\t\\\"\"}",
        L"[\"a\\qb\"]",
        L"\"\\u00G1\"",
        L"\"ab\\u12\"",
        L"\"ab\\u00",
        L"\"ab\\",
        L"\"a\\n\x01\"",
        L"\"\\u00\u00e9\"",
        L"\"" + Repeat(L"abc\\\"\\u00e9", 400) + L"\"",
    };
    for (const std::wstring& text : texts) {
        RecordingCallback whole;
        JSON::Parser a(&whole);
        bool ra = a.Parse(text, true);
        const Fed units = UnitByUnit(text);
        // The loop variable does not hide the namespace text here, because a name before :: is
        // looked up only among namespaces, types and templates.
        EXPECT_EQ(ra, units.ok) << text::UTF16_UTF8(text);
        EXPECT_EQ(whole.events, units.events) << text::UTF16_UTF8(text);
        EXPECT_EQ(a.GetLastError(), units.error);
    }
}

// ASCII bytes are read as they stand; a text cut anywhere, also inside an escape, must give
// what unit-by-unit feeding gives.
TEST(JsonPushParser, AsciiTextCutAnywhereAgreesWithUnitByUnit) {
    const std::string texts[] = {
        "{\"k\\\"x\":[\"a\\u0041\\\\b\\/\\n\",12,-3.5e2,\"\\u00e9\\t\"],\"z\":null}",
        "[\"ab\\u00G1\"]",
        "[\"ab\\q\"]",
        "\"abc\\",
    };
    for (const std::string& text : texts) {
        const auto expected = UnitByUnit(json_test::W(text));
        // Both ends are included: cut 0 starts with an empty piece, and a cut at the full length
        // leaves an empty last piece that only tells the parser the text is over.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            RecordingCallback cb;
            JSON::Parser parser(&cb);
            bool ok = parser.ParseAscii(std::string_view(text).substr(0, cut), false);
            // The rest is fed only if the first piece neither failed nor completed the value,
            // mirroring where UnitByUnit stops.
            if (ok && !parser.IsFinalState())
                ok = parser.ParseAscii(std::string_view(text).substr(cut), true);
            EXPECT_EQ(ok, expected.ok) << text << " cut at " << cut;
            EXPECT_EQ(cb.events, expected.events) << text << " cut at " << cut;
        }
    }
}

// Plain ASCII runs are taken several bytes at a time: whatever ends a run (closing quote,
// escape, control character) at any position, also around the size of the decoding buffer,
// must give the events of unit-by-unit feeding.
TEST(JsonPushParser, AsciiRunsEndAtEveryPosition) {
    const std::string enders[] = {"\"", "\\\"x\"", "\\u0041\"", "\x01\"", "\x1F\""};
    std::vector<size_t> lengths;
    // Short lengths put the ender at each small offset; the later groups straddle 1024 and 2048
    // and end at 3072.
    for (size_t n = 0; n <= 24; ++n)
        lengths.push_back(n);
    for (size_t n = 1000; n <= 1040; ++n)
        lengths.push_back(n);
    for (size_t n : {2047u, 2048u, 2049u, 3071u, 3072u})
        lengths.push_back(n);
    for (size_t length : lengths) {
        for (const std::string& ender : enders) {
            std::string text = "[\"";
            for (size_t i = 0; i < length; ++i) {
                // 7 and 90 share no factor, so 90 positions in a row use each character from '!'
                // to 'z' once. The quote and the backslash are among them and would end the run
                // early, hence the replacement: i = 13 gives 91 % 90 = 1, a quote, which becomes
                // q.
                const char c = static_cast<char>('!' + (i * 7) % 90);  // printable ASCII
                text += c == '"' || c == '\\' ? 'q' : c;
            }
            text += ender + "]";
            const auto expected = UnitByUnit(json_test::W(text));
            RecordingCallback cb;
            JSON::Parser parser(&cb);
            EXPECT_EQ(parser.ParseAscii(text, true), expected.ok) << length << " " << ender;
            EXPECT_EQ(cb.events, expected.events) << length << " " << ender;
        }
    }
}

TEST(JsonPushParser, CallbackCanBeSwappedAndOmitted) {
    RecordingCallback cb;
    JSON::IParser* parser = JSON::CreateParser(nullptr);
    EXPECT_EQ(parser->GetCallback(), nullptr);
    for (wchar_t c : std::wstring(L"[1]"))
        parser->Parse(static_cast<unsigned>(c));
    EXPECT_TRUE(parser->IsFinalState());
    parser->SetCallback(&cb);
    EXPECT_EQ(parser->GetCallback(), &cb);
    parser->Reset();
    for (wchar_t c : std::wstring(L"[1]"))
        parser->Parse(static_cast<unsigned>(c));
    // The list starts with "reset" because Reset is reported to the callback, which was set just
    // before it; the first "[1]" left no events.
    EXPECT_EQ(cb.events, (std::vector<std::string>{"reset", "[", "int:1", "]"}));
    // CreateParser hands over a raw pointer that this test owns. Only EXPECT checks are used
    // above, so a failed one does not return before this line.
    delete parser;
}

}  // namespace
