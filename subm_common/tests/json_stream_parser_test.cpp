#include "json/json_stream_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json/INetworkEncoder.h"
#include "json/json_value.h"
#include "json_test_helpers.h"

namespace json_stream_parser_test {

namespace {

using JSON::Value;

std::string Msgs(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) {
        s += p;
        s += '\0';
    }
    return s;
}

// What a parser makes of a stream fed in the given chunks: the text of each value and
// "error:<text>" for each failure reported.
std::vector<std::string> Feed(JSON::IStreamParser& parser, const std::string& stream,
                              const std::vector<size_t>& cuts) {
    std::vector<std::string> out;
    size_t from = 0;
    std::vector<size_t> bounds = cuts;
    bounds.push_back(stream.size());
    for (size_t to : bounds) {
        std::string chunk = stream.substr(from, to - from);  // its own buffer, as a socket gives
        from = to;
        EXPECT_TRUE(parser.SetUtf8Stream(chunk.data(), chunk.size()).IsOk());
        for (;;) {
            ErrInfo err;
            const Value* v = parser.GetValue(err);
            if (!err.IsOk())
                out.push_back("error:" + text::UTF16_UTF8(err.GetErrorStr()));
            err.Silent();
            if (v == nullptr)
                break;
            out.push_back(text::UTF16_UTF8(v->GetString()));
        }
    }
    return out;
}

std::vector<std::string> RunFresh(const std::string& stream, const std::vector<size_t>& cuts,
                                  Network::INetworkEncoder* encoder = nullptr, size_t bound = 1 << 20,
                                  size_t maxValues = JSON::kDefaultMaxMessageValues) {
    JSON::StreamParser parser(encoder, bound, maxValues);
    return Feed(parser, stream, cuts);
}

using V = std::vector<std::string>;

TEST(JsonStreamParser, MessagesInOneChunkAndAcrossChunks) {
    EXPECT_EQ(RunFresh(Msgs({"{\"a\":1}", "[2]"}), {}), (V{"{\"a\":1}", "[2]"}));
    // split inside a message, and right after a zero byte (nothing left pending)
    EXPECT_EQ(RunFresh(Msgs({"{\"a\":1}", "[2]"}), {3}), (V{"{\"a\":1}", "[2]"}));
    EXPECT_EQ(RunFresh(Msgs({"{\"a\":1}", "[2]"}), {8}), (V{"{\"a\":1}", "[2]"}));
    // an unfinished message gives nothing yet
    EXPECT_EQ(RunFresh("[1,2", {}), V{});
    // non-ASCII text, and characters after the value are ignored
    EXPECT_EQ(RunFresh(Msgs({"[\"\xD0\x96\"] trailing"}), {2}), (V{"[\"\u0416\"]"}));
}

TEST(JsonStreamParser, BadMessagesAreReportedAndSkipped) {
    JSON::StreamParser parser(nullptr);
    std::string stream = Msgs({"", "  ", "[1,", "{\"ok\":true}"});
    ASSERT_TRUE(parser.SetUtf8Stream(stream.data(), stream.size()).IsOk());
    ErrInfo err;
    const Value* v = parser.GetValue(err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetString(), L"{\"ok\":true}");
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorStr(), L"Parse error");
    EXPECT_EQ(parser.GetValue(err), nullptr);
    err.Silent();

    // An error already in the reference is not replaced.
    ErrInfo earlier;
    earlier.StrError(L"earlier");
    std::string bad = Msgs({"nope"});
    ASSERT_TRUE(parser.SetUtf8Stream(bad.data(), bad.size()).IsOk());
    EXPECT_EQ(parser.GetValue(earlier), nullptr);
    EXPECT_EQ(earlier.GetErrorStr(), L"earlier");
    earlier.ClearError();
}

// Decodes hexadecimal text; a message with any other character fails after writing garbage.
class HexDecoder : public Network::INetworkEncoder {
public:
    int calls = 0;
    ErrInfo Decode(const std::string& input, std::string& output) override {
        ++calls;
        ErrInfo result("Decode", __FILE__, __LINE__);
        if (!output.empty())
            return result.StrError(L"output not empty");
        for (size_t i = 0; i + 1 < input.size(); i += 2) {
            auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
            if (!std::isxdigit(static_cast<unsigned char>(input[i])) ||
                !std::isxdigit(static_cast<unsigned char>(input[i + 1]))) {
                output += "garbage";
                return result.StrError(L"not hexadecimal");
            }
            output += static_cast<char>(nibble(input[i]) * 16 + nibble(input[i + 1]));
        }
        return result;
    }
};

std::string Hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

TEST(JsonStreamParser, DecoderIsAppliedAndFailedDecodeSkipsMessage) {
    HexDecoder decoder;
    std::string stream = Msgs({Hex("[1]"), "zz", Hex("{\"b\":2}")});
    EXPECT_EQ(RunFresh(stream, {5}, &decoder), (V{"[1]", "error:not hexadecimal", "{\"b\":2}"}));
    EXPECT_EQ(decoder.calls, 3);

    std::unique_ptr<JSON::IStreamParser> made(JSON::Factory::CreateStreamParser(&decoder));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Feed(*made, Msgs({Hex("true")}), {}), (V{"true"}));
}

TEST(JsonStreamParser, OversizedMessageIsDroppedAndStreamResynchronises) {
    std::string big = "[\"" + std::string(100, 'x') + "\"]";
    std::string stream = Msgs({"[1]", big, "[2]", "[3]"});
    const V expected = {"[1]", "error:JSON message longer than 64 bytes dropped", "[2]", "[3]"};
    EXPECT_EQ(RunFresh(stream, {}, nullptr, 64), expected);
    EXPECT_EQ(RunFresh(stream, {10, 40, 90, 105}, nullptr, 64), expected);
    // exactly at the bound is fine
    std::string fits = "[\"" + std::string(60, 'y') + "\"]";
    EXPECT_EQ(RunFresh(Msgs({fits}), {30}, nullptr, 64).size(), 1u);
    EXPECT_EQ(RunFresh(Msgs({fits}), {30}, nullptr, 64)[0], fits);
}

// Expands "<count>*<text>" into text repeated count times, as a decompressing decoder would.
class JsonStreamTestRepeatDecoder : public Network::INetworkEncoder {
public:
    ErrInfo Decode(const std::string& input, std::string& output) override {
        const size_t star = input.find('*');
        const size_t count = std::stoul(input.substr(0, star));
        for (size_t i = 0; i < count; ++i)
            output += input.substr(star + 1);
        return ErrInfo();
    }
};

// One message must not be able to cost unbounded memory: its text after decoding and the
// values of its tree are bounded like its received bytes, with the same drop and resync.
TEST(JsonStreamParser, DecodedTextAndValueCountAreBounded) {
    JsonStreamTestRepeatDecoder repeat;
    // 12 bytes received, 1000 after decoding
    const std::string expanding = Msgs({"1*[1]", "500*[]", "1*[2]"});
    EXPECT_EQ(RunFresh(expanding, {}, &repeat, 64),
              (V{"[1]", "error:JSON message longer than 64 bytes after decoding dropped", "[2]"}));

    const struct {
        const char* text;
        bool fits;
    } cases[] = {
        {"[1,2,3,4]", true},             // four elements (the root is not counted)
        {"[1,2,3,4,5]", false},          // one element too many
        {"{\"a\":1,\"b\":[2,3]}", true}, // two members, two elements
        {"[[[[[[]]]]]]", false},         // nesting counts too
        {"{\"a\":1,\"a\":2,\"a\":3,\"a\":4,\"a\":5}", false},  // dropped repeats still cost
    };
    for (const auto& c : cases) {
        const V got = RunFresh(Msgs({c.text, "[7]"}), {3}, nullptr, 1 << 20, 4);
        ASSERT_EQ(got.size(), 2u) << c.text;
        if (c.fits)
            EXPECT_EQ(got[0].substr(0, 6), std::string(c.text).substr(0, 6)) << c.text;
        else
            EXPECT_EQ(got[0], "error:JSON message with more than 4 values dropped") << c.text;
        EXPECT_EQ(got[1], "[7]") << c.text;
    }
    // The default bound is what a schedule day needs with a margin, far below the old 64 MiB.
    EXPECT_LE(JSON::kDefaultMaxMessageBytes, size_t(16) << 20);
}

// A new chunk that replaces unread bytes of the last one loses messages: that is reported.
TEST(JsonStreamParser, ChunkReplacingUnreadBytesOrNullChunkIsAnError) {
    JSON::StreamParser parser(nullptr);
    const std::string first = Msgs({"[1]", "[2]"});
    ASSERT_TRUE(parser.SetUtf8Stream(first.data(), first.size()).IsOk());
    ErrInfo err;
    ASSERT_NE(parser.GetValue(err), nullptr);  // "[2]" stays unread
    const std::string second = Msgs({"[3]"});
    ErrInfo replaced = parser.SetUtf8Stream(second.data(), second.size());
    EXPECT_EQ(replaced.GetErrorStr(), L"JSON stream: 4 unread bytes of the previous chunk dropped");
    replaced.Silent();
    const Value* v = parser.GetValue(err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetString(), L"[3]");
    EXPECT_TRUE(err.IsOk());

    ErrInfo refused = parser.SetUtf8Stream(nullptr, 5);
    EXPECT_EQ(refused.GetErrorStr(), L"JSON stream: null chunk of 5 bytes refused");
    refused.Silent();
    EXPECT_EQ(parser.GetValue(err), nullptr);
    EXPECT_TRUE(parser.SetUtf8Stream(nullptr, 0).IsOk());
}

V ValuesOnly(V results) {
    results.erase(std::remove_if(results.begin(), results.end(),
                                 [](const std::string& r) { return r.rfind("error:", 0) == 0; }),
                  results.end());
    return results;
}

// Every way of cutting the stream into three chunks gives the same messages. (Errors too, but
// how many show depends on the cuts: only the first failure of one GetValue call is kept.)
TEST(JsonStreamParser, AnySplitYieldsTheSameMessages) {
    std::string stream = Msgs({"{\"a\":[1,2.5,\"\xD0\x96\"]}", "", "[1,", "  7 ", "\"x\\u0041\"", "{}"});
    const V expected = {"{\"a\":[1,2.5,\"\u0416\"]}", "7", "\"xA\"", "{}"};
    EXPECT_EQ(RunFresh(stream, {})[1], "error:Parse error");
    for (size_t i = 0; i <= stream.size(); ++i)
        for (size_t j = i; j <= stream.size(); ++j)
            ASSERT_EQ(ValuesOnly(RunFresh(stream, {i, j})), expected) << i << " " << j;
    // Cut between the two bad messages, each is reported.
    EXPECT_EQ(RunFresh(stream, {21}), (V{"{\"a\":[1,2.5,\"\u0416\"]}", "error:Parse error",
                                         "error:Parse error", "7", "\"xA\"", "{}"}));

    // and random chunkings of a long stream through one parser
    std::string longStream;
    for (int i = 0; i < 50; ++i)
        longStream += stream;
    V all = ValuesOnly(RunFresh(longStream, {}));
    ASSERT_EQ(all.size(), 200u);
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts;
        for (size_t at = 0; at < longStream.size(); at += 1 + rng() % 40)
            cuts.push_back(at);
        ASSERT_EQ(ValuesOnly(RunFresh(longStream, cuts)), all);
    }
}

TEST(JsonStreamParser, ProcessTextAndProcessCharacter) {
    JSON::StreamParser parser(nullptr);
    EXPECT_EQ(parser.ProcessCharacter(L'['), 0);
    EXPECT_EQ(parser.ProcessCharacter(L'1'), 0);
    EXPECT_EQ(parser.ProcessCharacter(L']'), 2);
    EXPECT_EQ(parser.ProcessCharacter(L' '), 2);
    EXPECT_EQ(parser.ProcessCharacter(L'x'), 1);

    EXPECT_TRUE(parser.ProcessText(L"[1] x").IsOk());
    ErrInfo failed = parser.ProcessText(L" ");
    EXPECT_EQ(failed.GetErrorStr(), L"Parse error");
    failed.Silent();
    EXPECT_EQ(parser.ProcessCharacter(L'1'), 1);  // failed until the next text
    EXPECT_TRUE(parser.ProcessText(L"{}").IsOk());
}

// The parser keeps its buffers between messages: long texts, a message that fails inside a
// string and short texts after them must each read as if parsed alone.
TEST(JsonStreamParser, LongStringsThenShortOnesReadAlone) {
    std::string longText(300000, 'x');
    for (size_t i = 0; i < longText.size(); i += 7)
        longText.replace(i, 2, "\\\"");  // escaped quotes all along, as in embedded JSON
    const std::string messages[] = {
        "{\"a\":\"" + longText + "\",\"b\":\"" + longText.substr(0, 1000) + "\"}",
        "[\"cut\\q\"]",
        "[\"s\",\"\",\"t\\n\"]",
        "{\"a\":\"" + longText.substr(0, 70000) + "\"}",
    };
    std::string stream;
    std::vector<std::string> expected;
    for (const std::string& m : messages) {
        stream += m;
        stream += '\0';
        Value alone;
        try {
            ASSERT_TRUE(Value::Parse(std::string_view(m), alone));
            expected.push_back(text::UTF16_UTF8(alone.GetString()));
        } catch (const JSON::Exception&) {
            expected.push_back("error:Parse error");
        }
    }
    EXPECT_EQ(RunFresh(stream, {}), expected);
    EXPECT_EQ(RunFresh(stream, {100001, stream.size() - 5}), expected);
}

}  // namespace

}  // namespace json_stream_parser_test
