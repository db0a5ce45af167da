#include "json/json_tree_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "json/json_utf8.h"
#include "json/json_value.h"
#include "json_test_helpers.h"

namespace {

using JSON::Value;

std::string ParseMessage(std::wstring_view text) {
    Value v;
    try {
        return JSON::Value::Parse(text, v) ? "true" : "false";
    } catch (const JSON::Exception& e) {
        return e.what();
    }
}

// Parses the text and writes it back.
std::wstring RoundTrip(std::wstring_view text) {
    Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << text::UTF16_UTF8(std::wstring(text));
    return v.GetString();
}

TEST(JsonTreeBuilder, BuildsTheTreeOfTheText) {
    struct Case {
        std::wstring text;
        std::wstring written;
    };
    const Case cases[] = {
        {L"{}", L"{}"},
        {L"[]", L"[]"},
        {L"[[]]", L"[[]]"},
        {L"[{}]", L"[{}]"},
        {L"[null]", L"[null]"},
        {L"{\"b\":1,\"a\":{}}", L"{\"a\":{},\"b\":1}"},
        {L" 5 ", L"5"},
        {L"\"s\"", L"\"s\""},
        {L"[1.5,-2,true,false,\"x\"]", L"[1.5,-2,true,false,\"x\"]"},
        // the first occurrence of a key wins, also when the later value is a container
        {L"{\"a\":1,\"a\":2}", L"{\"a\":1}"},
        {L"{\"a\":1,\"a\":{\"x\":1,\"x\":[2,{\"y\":3}]},\"b\":[{\"c\":4,\"c\":5}]}",
         L"{\"a\":1,\"b\":[{\"c\":4}]}"},
        // a real member named like the old placeholder is an ordinary member
        {L"{\"temporary_key\":1,\"z\":2,\"a\":3}", L"{\"a\":3,\"temporary_key\":1,\"z\":2}"},
        {L"{\"temporary_key\":{\"temporary_key\":[]}}", L"{\"temporary_key\":{\"temporary_key\":[]}}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundTrip(c.text), c.written) << text::UTF16_UTF8(c.text);

    Value v;
    ASSERT_TRUE(Value::Parse(L"{\"a\":{},\"b\":1}", v));
    EXPECT_EQ(v.ObjectSize(), 2u);
    EXPECT_EQ(v[L"a"].Type(), JSON::ObjectType_Object);
    EXPECT_EQ(v[L"a"].ObjectSize(), 0u);
    ASSERT_TRUE(Value::Parse(L"[[]]", v));
    EXPECT_EQ(v[0].ArraySize(), 0u);
}

TEST(JsonTreeBuilder, CharactersAboveBmpBecomeSurrogatePairs) {
    Value v;
    JSON::ParsingBuilder builder(&v);
    builder.ObjectBegin();
    builder.KeyStringBegin();
    builder.KeyStringChar(0x1F600);
    builder.KeyStringEnd();
    builder.ValueStringBegin();
    builder.ValueStringChar(0x1F600);
    builder.ValueStringChar(0xFFFF);
    builder.ValueStringEnd();
    builder.ObjectEnd();
    const std::wstring pair = L"\xD83D\xDE00";
    ASSERT_NE(v.Find(pair), nullptr);
    EXPECT_EQ(static_cast<const std::wstring&>(v[pair]), pair + L"\xFFFF");

    Value s;
    JSON::ParsingBuilder b2(&s);
    b2.ValueStringBegin();
    try {
        b2.ValueStringChar(0x110000);
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "illegal UTF-32 character");
    }
    // Whole texts arrive in runs: the same rule applies.
    Value w;
    ASSERT_TRUE(Value::Parse(L"[\"a\U0001F600b\"]", w));
    EXPECT_EQ(static_cast<const std::wstring&>(w[0]),
              L"a\xD83D\xDE00"
              L"b");
    EXPECT_EQ(ParseMessage(L"\"a" + std::wstring(1, wchar_t(0x110000)) + L"\""), "illegal UTF-32 character");
}

TEST(JsonTreeBuilder, InconsistentEventsThrow) {
    Value v;
    JSON::ParsingBuilder builder(&v);
    EXPECT_THROW(builder.ObjectEnd(), JSON::Exception);  // "stack exhausted"
    builder.ValueNumberInt(1);
    try {
        builder.ValueNumberInt(2);
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "value already assigned");
    }
    builder.Reset();
    EXPECT_EQ(v.Type(), JSON::ObjectType_Undefined);
    try {
        builder.ArrayNext();
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "stack must not be empty within array");
    }
    try {
        builder.KeyStringEnd();
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "stack must not be empty within object");
    }
    builder.ArrayBegin();
    try {
        builder.ObjectNext();
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "internal error");
    }
    try {
        builder.SyntaxError(static_cast<JSON::ParseError_t>(99));
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "unidentified parser error");
    }
    // Reset with a new root builds there and leaves the old root cleared.
    Value other;
    builder.Reset(&other);
    builder.ValueLiteral(JSON::LiteralValue_True);
    EXPECT_EQ(v.Type(), JSON::ObjectType_Undefined);
    EXPECT_TRUE(static_cast<bool>(other));
}

// String values are collected aside and stored when they end; a failure inside one, events
// given by hand and a builder destroyed halfway must still leave the text read so far.
TEST(JsonTreeBuilder, StringTextStoredUpToAnError) {
    struct Case {
        std::string text;
        std::wstring first;  // the first element when the parse fails
    };
    const Case cases[] = {
        {"[\"abc\\q\"]", L"abc"},
        {"[\"ab", L"ab"},
        {"[\"xy\\u12G4\"]", L"xy"},
        {"[\"a\\n\x01\"]", L"a\n"},
        {"[\"" + std::string(5000, 'z') + "\\\"", std::wstring(5000, L'z') + L"\""},
    };
    for (const Case& c : cases) {
        for (bool wide : {false, true}) {
            Value v;
            if (wide)
                EXPECT_THROW(Value::Parse(std::wstring_view(json_test::W(c.text)), v), JSON::Exception) << c.text;
            else
                EXPECT_THROW(Value::Parse(std::string_view(c.text), v), JSON::Exception) << c.text;
            ASSERT_EQ(v.Type(), JSON::ObjectType_Array) << c.text;
            EXPECT_EQ(static_cast<const std::wstring&>(v[0]), c.first) << c.text;
        }
    }

    Value v;
    {
        JSON::ParsingBuilder builder(&v);
        builder.ArrayBegin();
        builder.ValueStringBegin();
        builder.ValueStringChars(L"ab", 2);
        // the array grows while the string is open: the text must land in the element
        builder.ArrayNext();
        builder.ValueStringBegin();
        builder.ValueStringChar('c');
        builder.ValueStringEnd();
        builder.ValueStringChar('d');  // continues the string that ended
        builder.ArrayNext();
        builder.ValueStringBegin();
        builder.ValueStringChar('e');
    }  // destroyed with the last string open
    EXPECT_EQ(v.GetString(), L"[\"ab\",\"cd\",\"e\"]");

    // A builder that lives on (as the stream parser's) stores the text when it throws.
    Value w;
    JSON::ParsingBuilder builder(&w);
    builder.ValueStringBegin();
    builder.ValueStringChars(L"xy", 2);
    EXPECT_THROW(builder.ValueStringChar(0x110000), JSON::Exception);
    EXPECT_EQ(static_cast<const std::wstring&>(w), L"xy");
}

TEST(JsonTreeBuilder, ParseEntryPoints) {
    EXPECT_EQ(ParseMessage(L"[1,]"), "value expected");
    EXPECT_EQ(ParseMessage(L""), "value expected");
    EXPECT_EQ(ParseMessage(L"{\"a\" 1}"), "colon separator expected");
    EXPECT_EQ(ParseMessage(L"[1] trailing {"), "true");
    EXPECT_EQ(ParseMessage(std::wstring(JSON::kMaxNestingDepth + 1, L'[')), "nesting too deep");

    // The target keeps what was built up to the error.
    Value partial;
    EXPECT_THROW(Value::Parse(L"[1,2,x]", partial), JSON::Exception);
    EXPECT_EQ(partial.ArraySize(), 3u);

    Value v;
    v = 5;
    ASSERT_TRUE(Value::Parse(std::string_view("\xEF\xBB\xBF{\"\xD0\x96\":\"\xF0\x9F\x98\x80\"}"), v));
    EXPECT_EQ(static_cast<const std::wstring&>(v[L"\u0416"]), L"\xD83D\xDE00");
    ASSERT_TRUE(Value::Parse(std::string_view("[\"plain ascii\"]"), v));
    EXPECT_EQ(static_cast<const std::wstring&>(v[0]), L"plain ascii");
    // Ill-formed UTF-8 turns its bytes into "?" (the conversion's rule) and still parses.
    ASSERT_TRUE(Value::Parse(std::string_view("[\"a\xFF\"]"), v));
    EXPECT_EQ(static_cast<const std::wstring&>(v[0]), L"a?");
}

// An error in a long container (its values no longer fit the builder's first room) leaves the
// same tree as in a short one: every value read, the one still to come undefined, nested
// containers stored too; through both entry points.
TEST(JsonTreeBuilder, LongContainersKeepWhatWasReadUpToAnError) {
    for (int n : {3, 63, 64, 65, 300, 5000}) {
        std::string array = "[";
        std::string object = "{";
        for (int i = 0; i < n; ++i) {
            array += std::to_string(i) + ",";
            object += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
        }
        for (const std::string& text : {array + "[\"x\",{\"y\":[1,", object + "\"z\":x"}) {
            SCOPED_TRACE(text.substr(0, 40) + " n=" + std::to_string(n));
            for (bool wide : {false, true}) {
                Value v;
                EXPECT_THROW(wide ? Value::Parse(std::wstring_view(json_test::W(text)), v)
                                  : Value::Parse(std::string_view(text), v),
                             JSON::Exception);
                if (text[0] == '[') {
                    ASSERT_EQ(v.ArraySize(), size_t(n) + 1);
                    EXPECT_EQ(static_cast<int>(v[n - 1]), n - 1);
                    // The open array, its open object and its open array, stored as far as read.
                    EXPECT_EQ(static_cast<const std::wstring&>(v[n][0]), L"x");
                    ASSERT_EQ(v[n][1][L"y"].ArraySize(), 2u);
                    EXPECT_EQ(static_cast<int>(v[n][1][L"y"][0]), 1);
                    EXPECT_EQ(v[n][1][L"y"][1].Type(), JSON::ObjectType_Undefined);
                } else {
                    ASSERT_EQ(v.ObjectSize(), size_t(n) + 1);
                    EXPECT_EQ(static_cast<int>(v[L"k" + std::to_wstring(n - 1)][0]), n - 1);
                    EXPECT_EQ(v[L"z"].Type(), JSON::ObjectType_Undefined);
                }
            }
        }
    }
}

// UTF-8 input that is all ASCII is read as it stands, any other is widened first; either way the
// tree must be the one of the wide text.
TEST(JsonTreeBuilder, Utf8AndWideTextGiveTheSameTree) {
    std::string text = "[";
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(i * 7919) + (i % 3 ? ".25" : "") + ",\"s" + std::string(i % 11, 'x') +
                "\",true,null,{\"k" + std::to_string(i % 5) + "\":-" + std::to_string(i) + "e-2},";
    text += "false]";
    const std::string texts[] = {text, std::string(4090, ' ') + "123456789",
                                 std::string(4094, ' ') + "\"abcdef\""};
    for (const std::string& t : texts) {
        Value fromUtf8, fromWide;
        ASSERT_TRUE(Value::Parse(std::string_view(t), fromUtf8));
        ASSERT_TRUE(Value::Parse(std::wstring_view(json_test::W(t)), fromWide));
        EXPECT_TRUE(json_test::Equal(fromUtf8, fromWide));
    }
    EXPECT_EQ(ParseMessage(json_test::W(std::string(4095, ' ') + "[1,")), "value expected");
    Value v;
    EXPECT_THROW(Value::Parse(std::string_view(std::string(4095, ' ') + "[1,"), v), JSON::Exception);
    ASSERT_TRUE(Value::Parse(std::string_view(std::string(4095, ' ') + std::string("[1]\0{garbage", 12)), v));
    EXPECT_EQ(v.GetString(), L"[1]");
    // the text ends at its first NUL
    EXPECT_EQ(ParseMessage(json_test::W(std::string("[1,\0 2]", 7))), "value expected");
}

// An exponent of many digits is left by the one-pass reader to the push parser, which gives the
// result of the wide text; counting the digits must not overflow on the way.
TEST(JsonTreeBuilder, LongExponentsGiveTheResultOfTheWideText) {
    const char* const texts[] = {"[1e40922337200]", "[-2.5E-99999999999999999999,1]", "[1e+000000000000000002]",
                                 "[0e99999999999]", "{\"k\":7e2147483648}"};
    auto outcome = [](auto text) {
        Value v;
        try {
            return Value::Parse(text, v) ? v.GetString() : L"(incomplete)";
        } catch (const JSON::Exception& e) {
            return json_test::W(std::string("!") + e.what());
        }
    };
    for (const char* t : texts)
        EXPECT_EQ(outcome(std::string_view(t)), outcome(std::wstring_view(json_test::W(t)))) << t;
}

TEST(JsonTreeBuilder, ParseFile) {
    json_test::TempDir dir;
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir.Path() / name, std::ios::binary) << bytes;
        return (dir.Path() / name).wstring();
    };
    Value v;
    v = 42;
    EXPECT_FALSE(Value::ParseFile((dir.Path() / "missing.json").wstring(), v));
    EXPECT_FALSE(Value::ParseFile(write("empty.json", ""), v));
    EXPECT_EQ(static_cast<int>(v), 42);
    ASSERT_TRUE(Value::ParseFile(write("bom.json", "\xEF\xBB\xBF{\"k\": [1, 2.5]}\n"), v));
    EXPECT_EQ(v.GetString(), L"{\"k\":[1,2.5]}");
    EXPECT_THROW(Value::ParseFile(write("bad.json", "{\"k\":"), v), JSON::Exception);
}

}  // namespace

namespace {

// What the push parser alone makes of UTF-8 text: whether it completed or its refusal, and the
// tree (the one left by a refusal too).
std::string PushParserResult(const std::string& text, Value& v) {
    try {
        JSON::ParsingBuilder builder(&v);
        JSON::Parser parser(&builder);
        return JSON::ParseUtf8(parser, text) ? "complete" : "incomplete";
    } catch (const JSON::Exception& e) {
        return e.what();
    }
}

std::string EntryPointResult(const std::string& text, Value& v) {
    try {
        return Value::Parse(std::string_view(text), v) ? "complete" : "incomplete";
    } catch (const JSON::Exception& e) {
        return e.what();
    }
}

std::string ObjectOfKeys(int count, bool reversed, bool repeatFirst) {
    std::string s = "{";
    for (int i = 0; i < count; ++i) {
        const int k = reversed ? count - 1 - i : i;
        s += (i ? ",\"k" : "\"k") + std::to_string(1000 + k) + "\":[" + std::to_string(k) + ",{\"x\":\"" +
             std::string(k % 23, 'v') + "\"}]";
    }
    if (repeatFirst && count > 0)
        s += ",\"k" + std::to_string(reversed ? 1000 + count - 1 : 1000) + "\":\"later\"";
    return s + "}";
}

}  // namespace

// Well-formed UTF-8 documents are read in one pass over the bytes; whatever that pass does not
// take is parsed again by the push parser. Either way the result (tree, refusal, and the tree
// left by a refusal) is the push parser's own.
TEST(JsonTreeBuilder, OnePassReadingGivesThePushParsersResult) {
    const std::string texts[] = {
        "{\"b\":1,\"a\":[true,false,null],\"c\":{\"z\":\"\\u00e9\\u0416\\ud83d\\n\\/\",\"y\":-0}}",
        "{\"a\":1,\"a\":2,\"b\":{\"a\":[1],\"a\":{\"q\":3}}}",
        "[0,-0,1.5,-1.5e-3,1E+2,123456789012345678,18446744073709551615,-9223372036854775808,9007199254740993.0]",
        "[1e400,-1e400,1e-400,-4.9e-324,0.1e-999999,2.2250738585072014e-308,1.7976931348623157e308]",
        "[18446744073709551616]",
        "[-9223372036854775809]",
        "[123456789012345678901.5]",
        "[1e1234567]",
        "[01]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[1e+-2]",
        "[-]",
        "[1 2]",
        "[1,]",
        "{\"a\" 1}",
        "{\"a\":}",
        "[tru]",
        "[truex]",
        "[\"a\\x\"]",
        "[\"a\\u12G4\"]",
        "[\"tab\there\"]",
        "[\"open",
        "[1,2",
        "",
        "   ",
        "123 trailing",
        "123x",
        "\"text\" and more",
        "true!",
        "[1]\xFF",
        "\xEF\xBB\xBF[1]",
        "[\"\xD0\x96\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
        "{\"\xD0\x96\":1,\"\xC3\xA9\":2,\"e\":3}",
        "[\"a\xC0\x80\"]",
        "[\"cut \xE2\x82\"]",
        "[\"\xED\xA0\x80\"]",
        std::string("[1,\0 2]", 7),
        std::string("[1]\0garbage", 11),
        ObjectOfKeys(10, true, true),
        ObjectOfKeys(40, true, true),
        ObjectOfKeys(200, false, true),
        ObjectOfKeys(200, true, false),
        ObjectOfKeys(200, true, true) + "x",
        "[" + std::string(3000, '1') + "]",
        std::string(JSON::kMaxNestingDepth, '[') + std::string(JSON::kMaxNestingDepth, ']'),
        std::string(JSON::kMaxNestingDepth + 1, '[') + std::string(JSON::kMaxNestingDepth + 1, ']'),
    };
    for (const std::string& text : texts) {
        Value one, other;
        EXPECT_EQ(EntryPointResult(text, one), PushParserResult(text, other)) << text.substr(0, 200);
        EXPECT_TRUE(json_test::Equal(one, other)) << text.substr(0, 200);
    }

    // Long arrays and objects grow in place past the first values, short ones are stored in one
    // piece: the trees are the same.
    std::string big = "[";
    for (int i = 0; i < 5000; ++i) {
        if (i)
            big += ',';
        big += ObjectOfKeys(i % 70, i % 3 == 0, i % 7 == 0);
    }
    big += "]";
    Value one, other;
    ASSERT_TRUE(Value::Parse(std::string_view(big), one));
    ASSERT_TRUE(Value::Parse(std::wstring_view(json_test::W(big)), other));
    EXPECT_TRUE(json_test::Equal(one, other));
    const std::string cut = big.substr(0, big.size() / 2);
    Value fromEntry, fromParser;
    EXPECT_EQ(EntryPointResult(cut, fromEntry), PushParserResult(cut, fromParser));
    EXPECT_TRUE(json_test::Equal(fromEntry, fromParser));
}

namespace {

// The one-pass reader's tree and the push parser's, compared member by member and as written
// text (members in key order).
void ExpectPushParsersTree(const std::string& text) {
    Value one, other;
    const std::string result = EntryPointResult(text, one);
    ASSERT_EQ(result, PushParserResult(text, other)) << text.substr(0, 300);
    EXPECT_TRUE(json_test::Equal(one, other)) << text.substr(0, 300);
    if (result == "complete") {
        EXPECT_EQ(one.GetString(), other.GetString()) << text.substr(0, 300);
    }
}

}  // namespace

// An object is filled in place after the keys of the object before it at its depth, for as long
// as its keys follow those; wherever they part (a key missing, added, changed, repeated, escaped,
// beyond Latin-1) it goes on as any other object. Every way must give the push parser's tree.
TEST(JsonTreeBuilder, ObjectsFilledAfterTheirNeighboursShapeGiveThePushParsersTree) {
    const std::string texts[] = {
        "[{\"b\":1,\"a\":2,\"c\":3},{\"b\":4,\"a\":5,\"c\":6},{\"b\":7,\"a\":8,\"c\":9}]",
        // fewer, more, other and repeated keys after a matching start
        "[{\"b\":1,\"a\":2,\"c\":3},{\"b\":4,\"a\":5}]",
        "[{\"b\":1,\"a\":2},{\"b\":3,\"a\":4,\"c\":5},{\"b\":6,\"a\":7,\"0\":8}]",
        "[{\"x\":1,\"y\":2,\"z\":3},{\"x\":4,\"q\":5,\"z\":6},{\"x\":7,\"y\":8,\"z\":9}]",
        "[{\"a\":1,\"b\":2},{\"a\":3,\"a\":4},{\"a\":5,\"b\":6,\"a\":7,\"b\":8}]",
        "[{\"a\":1},{\"b\":2},{},{\"a\":3},{\"a\":4,\"a\":5}]",
        // keys read the long way: escaped, Latin-1, beyond Latin-1
        "[{\"a\":1,\"b\":2},{\"a\":3,\"\\u0062\":4},{\"a\":5,\"b\":6}]",
        "[{\"a\":1,\"\xC3\xA9\":2},{\"a\":3,\"\xC3\xA9\":4},{\"a\":5,\"\xC3\xA9\":6,\"e\":7}]",
        "[{\"a\":1,\"\xD0\x96\":2},{\"a\":3,\"\xD0\x96\":4},{\"\xD0\x96\":5,\"a\":6}]",
        // the key a"b, whose text starts with the bytes of the key a\ before it (then a quote)
        "[{\"a\\\\\":0},{\"a\\\\\":1},{\"a\\\"b\":2}]",
        // the same in one document after another, where the text after a value is not examined
        "{\"a\\\\\":0}",
        "{\"a\\\":1}\":2}",
        // containers as members, moved when the object parts from its shape
        "[{\"m\":{\"x\":1},\"n\":[1,{\"y\":2}]},{\"m\":{\"x\":3},\"n\":[4,{\"y\":5}]},{\"m\":{\"x\":6,\"w\":0}}]",
        "[{\"a\":{\"k\":[1,2]},\"b\":[{\"z\":1}],\"s\":\"a text longer than eleven\"},"
        "{\"a\":{\"k\":[3]},\"b\":[{\"z\":2},{\"z\":3}],\"s\":\"\\u0416 wide\",\"c\":1},"
        "{\"a\":{\"k\":[]},\"b\":[],\"s\":\"\"}]",
        // neighbours in other parents, and depths both sides of those that keep shapes
        "{\"p\":{\"a\":1,\"b\":2},\"q\":{\"a\":3,\"b\":4},\"r\":{\"b\":5,\"a\":6}}",
        std::string(20, '[') + "{\"a\":1,\"b\":2},{\"a\":3,\"b\":4},{\"b\":5}" + std::string(20, ']'),
        // a text that ends or goes wrong inside an object filled after a shape
        "[{\"b\":1,\"a\":2,\"c\":3},{\"b\":4,\"a\":[5,",
        "[{\"b\":1,\"a\":2,\"c\":3},{\"b\":4,\"a\":5,\"c\":x}]",
        "[{\"b\":1,\"a\":2,\"c\":3},{\"b\":4,\"a\":5,\"c\":6,}]",
    };
    // Twice, so that the second round starts from the shapes the thread kept from the first.
    for (int round = 0; round < 2; ++round)
        for (const std::string& text : texts)
            ExpectPushParsersTree(text);

    // Objects of as many members as a shape holds and more, in and out of order, every one after
    // one of another count.
    std::string big = "[";
    for (int i = 0; i < 300; ++i)
        big += (i ? "," : "") + ObjectOfKeys((i * 37) % 80, i % 5 == 0, i % 11 == 0) + "," +
               ObjectOfKeys((i * 37) % 80, i % 5 == 0, false);
    ExpectPushParsersTree(big + "]");
}

// A long array gets its room at once from the share of the text its first elements took: whether
// it runs to the end of the text, ends long before it, or its later elements are shorter than its
// first, the tree is the push parser's.
TEST(JsonTreeBuilder, LongArraysGiveThePushParsersTree) {
    auto numbers = [](int count, int from, int step) {
        std::string s = "[";
        for (int i = 0; i < count; ++i)
            s += (i ? "," : "") + std::to_string(from + i * step);
        return s + "]";
    };
    std::string longThenShort = numbers(5000, 100000000, 1);
    longThenShort.back() = ',';
    longThenShort += numbers(200000, 0, 0).substr(1);
    const std::string texts[] = {
        numbers(100000, 1000000, 1),
        "[" + numbers(9000, 1000000, 3) + ",\"" + std::string(2000000, 'p') + "\"]",
        "[" + numbers(5000, 100000000, 1) + "," + numbers(50000, 0, 0) + "]",
        longThenShort,
    };
    for (const std::string& text : texts)
        ExpectPushParsersTree(text);
}

// Numbers are read by the one-pass reader eight digits at a time and converted, where an exact
// significand and power of ten allow it, without the general conversion; each value must be the
// correctly rounded one the C library gives (glibc's strtod), and integers stay integers.
TEST(JsonTreeBuilder, NumbersReadInOnePassAreCorrectlyRounded) {
    std::vector<std::string> numbers = {
        "9007199254740993", "9007199254740993.0", "-9007199254740995.0", "9007199254740992.5",
        "1.00000000000000011102230246251565404236316680908203125", "0.1", "0.3", "2.2250738585072011e-308",
        "4.9406564584124654e-324", "1.7976931348623157e308", "1797693134862315807.5e289", "0.000000000000000000000000001",
        "1234567890123456789e-27", "1234567890123456789e27", "9999999999999999999.5", "12345678.87654321e-12",
        "0.00000000000000000000000000000000123456789012345678", "-0.0", "0e5", "123456789012345678",
        "1844674407370955161", "18446744073709551615", "-9223372036854775808", "99999999.99999999",
        // the extended result lands on a point halfway between two doubles, the exact one not
        "8270428917886223760e19", "8005358065652273705e21", "4790226067269042093e-27", "1165272249763664604e-14",
        "9337313513066012714e-25", "6537549234718301880e2",
    };
    std::mt19937_64 rng(155);
    for (int i = 0; i < 20000; ++i) {
        // 1 to 19 significant digits, the point anywhere but after the 18th (the integer part is
        // bounded as an integer's), an exponent in and beyond the range of exact powers
        const int digits = 1 + static_cast<int>(rng() % 19);
        std::string d = std::to_string(1 + rng() % 9);
        for (int k = 1; k < digits; ++k)
            d += static_cast<char>('0' + rng() % 10);
        const size_t point = rng() % (std::min<size_t>(d.size(), 18) + 1);
        std::string n = (rng() % 2 ? "-" : "") + (point == 0 ? "0" : d.substr(0, point)) + "." +
                        (point == d.size() ? "0" : d.substr(point));
        if (rng() % 2)
            n += "e" + std::to_string(static_cast<int>(rng() % 70) - 35);
        numbers.push_back(n);
    }
    std::string text = "[";
    for (size_t i = 0; i < numbers.size(); ++i)
        text += (i ? "," : "") + numbers[i];
    text += "]";
    Value v;
    ASSERT_TRUE(Value::Parse(std::string_view(text), v));
    ASSERT_EQ(v.ArraySize(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        const std::string& n = numbers[i];
        const Value& got = v[i];
        if (n.find_first_of(".eE") == std::string::npos) {
            ASSERT_EQ(got.Type(), JSON::ObjectType_Integer) << n;
            EXPECT_EQ(got.GetString(), json_test::W(n)) << n;
            continue;
        }
        ASSERT_EQ(got.Type(), JSON::ObjectType_Double) << n;
        const double expected = std::strtod(n.c_str(), nullptr);
        const double read = got;
        EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << n << " read " << read << " expected " << expected;
    }
    ExpectPushParsersTree(text);
}
