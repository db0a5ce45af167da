/*
 * Pins down the exact text that JSON::Value produces and checks that parsers take it back. The
 * first tests compare written text with literals: member order, string escapes, number forms, and
 * what is left in the output when an undefined element stops the writer. The round-trip test goes
 * the other way, from escapes through the parser to the writer and back, in both wide and UTF-8
 * form. The last test feeds random trees from RandomValue to Python's JSON tool as an independent
 * judge of the syntax. Expected strings and generated characters rely on a 32-bit wchar_t and a
 * 64-bit long.
 */
#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "json/json_value.h"
#include "json_test_helpers.h"
#include "text/text_conv.h"

namespace {

using JSON::Value;

TEST(JsonWriter, MembersInKeyOrderWithoutSpaces) {
    Value v;
    // Members are added in the order b, a, A, aa, yet the text lists A, a, aa, b: keys sort by
    // character code, so capitals come before small letters and a prefix before the longer key.
    v[L"b"] = 1;
    v[L"a"][0] = true;
    v[L"a"][1] = JSON::LiteralValue_Null;
    v[L"A"].SetTypeObject();
    v[L"aa"].SetTypeArray();
    EXPECT_EQ(v.GetString(), L"{\"A\":{},\"a\":[true,null],\"aa\":[],\"b\":1}");

    std::wstring out = L"prefix:";
    // This overload appends to the caller's string and returns a reference to that same string,
    // hence the comparison of addresses and the prefix that must survive.
    EXPECT_EQ(&v[L"b"].GetString(out), &out);
    EXPECT_EQ(out, L"prefix:1");
}

TEST(JsonWriter, EscapingTable) {
    struct Case {
        std::wstring in;
        std::wstring out;
    };
    // In the four-surrogate case only the middle two units form a pair and stay raw, while the
    // outer two are escaped. Literals such as L"a\xDE00" L"b" are split because a hex escape would
    // otherwise take the b as another digit. The NUL case uses the count constructor, since a
    // string built from a plain literal would end at the NUL and be empty.
    const Case cases[] = {
        {L"\"/\n", L"\"\\\"\\/\\n\""},
        {L"\\", L"\"\\\\\""},
        {L"\b\t\f\r", L"\"\\b\\t\\f\\r\""},
        {std::wstring(1, L'\0'), L"\"\\u0000\""},
        {L"\x01\x1b\x1f", L"\"\\u0001\\u001B\\u001F\""},
        {L"\x7f \u00e9\u0416", L"\"\x7f \u00e9\u0416\""},
        {L"\xD83D\xDE00", L"\"\xD83D\xDE00\""},  // a surrogate pair stays as it is
        // A lone surrogate has no UTF-8 or UTF-16 form of its own: its escape.
        {L"\xD83D", L"\"\\uD83D\""},
        {L"a\xDE00" L"b", L"\"a\\uDE00b\""},
        {L"\xDE00\xD83D", L"\"\\uDE00\\uD83D\""},
        {L"\xD83D\xD83D\xDE00\xDE00", L"\"\\uD83D\xD83D\xDE00\\uDE00\""},
        {L"\U0001F600", L"\"\U0001F600\""},      // a whole character above U+FFFF stays whole
        {std::wstring(1, wchar_t(0x110000)), L"\"?\""},
        {L"", L"\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JSON::PutJsonString(c.in), c.out) << text::UTF16_UTF8(c.out);
        Value v;
        v = c.in;
        EXPECT_EQ(v.GetString(), c.out);
        EXPECT_EQ(v.GetStringUtf8(), text::UTF16_UTF8(c.out)) << text::UTF16_UTF8(c.out);
    }
    // Lone surrogates, in keys too, are escaped in both forms.
    Value lone;
    lone[std::wstring(1, wchar_t(0xDC00))] = std::wstring(L"a\xD800" L"b\xD83D");
    EXPECT_EQ(lone.GetStringUtf8(), "{\"\\uDC00\":\"a\\uD800b\\uD83D\"}");
    EXPECT_EQ(lone.GetString(), L"{\"\\uDC00\":\"a\\uD800b\\uD83D\"}");
    // Its UTF-8 form is that of the code point, not of a cut 16-bit unit.
    EXPECT_EQ(text::UTF16_UTF8(JSON::PutJsonString(L"\U0001F600")), "\"\xF0\x9F\x98\x80\"");
}

// Whatever escape the parser accepts comes back equal through the writer, in wide text, in its
// UTF-8 form and in UTF-8 converted from the wide text (as stored values are), in keys and in
// values, alone, repeated and between other characters.
TEST(JsonWriter, EveryEscapeClassParsesBackEqual) {
    struct Case {
        const char* name;
        const char* escape;
        std::wstring units;
    };
    const Case cases[] = {
        {"lone high", "\\ud83d", std::wstring(1, wchar_t(0xD83D))},
        {"lone low", "\\uDE00", std::wstring(1, wchar_t(0xDE00))},
        {"pair", "\\ud83d\\ude00", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"reversed pair", "\\ude00\\ud83d", std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}},
        {"U+0000", "\\u0000", std::wstring(1, wchar_t(0))},
        {"U+FFFF", "\\uffff", std::wstring(1, wchar_t(0xFFFF))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string e = c.escape;
        // Puts the escape at the end of one key, alone as another key, and in three array strings.
        // Doubling can create new neighbours: the reversed pair repeated is DE00 D83D DE00 D83D,
        // whose middle two units are a valid pair between two lone ones.
        const std::string text = "{\"k" + e + "\":[\"" + e + "\",\"a" + e + "b\",\"" + e + e + "\"],\"" + e + "\":1}";
        Value parsed;
        ASSERT_TRUE(Value::Parse(std::string_view(text), parsed)) << text;
        const Value* list = parsed.Find(L"k" + c.units);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(static_cast<const std::wstring&>((*list)[0]), c.units);
        EXPECT_EQ(static_cast<const std::wstring&>((*list)[1]), L"a" + c.units + L"b");
        EXPECT_EQ(static_cast<const std::wstring&>((*list)[2]), c.units + c.units);
        EXPECT_NE(parsed.Find(c.units), nullptr);

        const std::wstring wide = parsed.GetString();
        const std::string utf8 = parsed.GetStringUtf8();
        EXPECT_EQ(utf8, text::UTF16_UTF8(wide));
        // A surrogate encoded directly as UTF-8 bytes could be lost or replaced in conversion, so
        // the text must come through UTF-8 to wide and back unchanged.
        EXPECT_EQ(text::UTF16_UTF8(text::UTF8_UTF16(utf8)), utf8) << "not plain UTF-8";
        Value fromWide, fromUtf8, fromConverted;
        ASSERT_TRUE(Value::Parse(std::wstring_view(wide), fromWide));
        ASSERT_TRUE(Value::Parse(std::string_view(utf8), fromUtf8)) << utf8;
        // The view points into a temporary string, which lives until the full expression ends and
        // so outlasts the Parse call.
        ASSERT_TRUE(Value::Parse(std::string_view(text::UTF16_UTF8(wide)), fromConverted));
        EXPECT_TRUE(json_test::Equal(parsed, fromWide)) << utf8;
        EXPECT_TRUE(json_test::Equal(parsed, fromUtf8)) << utf8;
        EXPECT_TRUE(json_test::Equal(parsed, fromConverted)) << utf8;
    }
}

TEST(JsonWriter, NumbersAndLiterals) {
    struct Case {
        // A function rather than a stored value, because the type assigned, such as long, double
        // or bool, selects what kind of Value results.
        std::function<void(Value&)> make;
        std::wstring text;
    };
    // Doubles keep a mark that sets them apart from integers: 1.0 is not shortened to 1, and
    // negative zero keeps its sign. NaN and the infinities have no JSON number form, so they are
    // written as null.
    const Case cases[] = {
        {[](Value& v) { v = LONG_MIN; }, L"-9223372036854775808"},
        {[](Value& v) { v = LONG_MAX; }, L"9223372036854775807"},
        {[](Value& v) { v = 0; }, L"0"},
        {[](Value& v) { v = 1.0; }, L"1.0"},
        {[](Value& v) { v = 1.5; }, L"1.5"},
        {[](Value& v) { v = 1e16; }, L"1e16"},
        {[](Value& v) { v = 1e-7; }, L"1e-7"},
        {[](Value& v) { v = -0.0; }, L"-0.0"},
        {[](Value& v) { v = std::numeric_limits<double>::quiet_NaN(); }, L"null"},
        {[](Value& v) { v = std::numeric_limits<double>::infinity(); }, L"null"},
        {[](Value& v) { v = -std::numeric_limits<double>::infinity(); }, L"null"},
        {[](Value& v) { v = false; }, L"false"},
        {[](Value& v) { v = JSON::LiteralValue_Null; }, L"null"},
    };
    for (const Case& c : cases) {
        Value v;
        c.make(v);
        EXPECT_EQ(v.GetString(), c.text);
        // The number forms on their own append the same text.
        std::wstring alone = L"x";
        if (v.Type() == JSON::ObjectType_Integer) {
            EXPECT_EQ(JSON::PutJsonInteger(alone, static_cast<long>(v)), L"x" + c.text);
        } else if (v.Type() == JSON::ObjectType_Double) {
            EXPECT_EQ(JSON::PutJsonDouble(alone, static_cast<double>(v)), L"x" + c.text);
        }
    }
}

TEST(JsonWriter, UndefinedValueThrowsKeepingTextBeforeIt) {
    const char* message = "JSON value undefined: cannot generate text representation";
    Value v;
    // Assigning index 1 on a fresh value makes it an array of two elements.
    v[1] = 5;  // element 0 stays undefined
    std::wstring out;
    try {
        v.GetString(out);
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
    // The opening bracket was appended before element 0 threw, and it is not rolled back. A caller
    // that catches the exception must treat the string as partial output.
    EXPECT_EQ(out, L"[");

    Value fresh;
    EXPECT_THROW(fresh.GetString(), JSON::Exception);
    Value literal;
    literal.SetType(JSON::ObjectType_Literal);  // a literal without a sub-value
    EXPECT_THROW(literal.GetString(), JSON::Exception);
}

// Random trees with every kind, control characters, surrogates, astral characters and doubles
// of all magnitudes.
void RandomValue(Value& v, std::mt19937_64& rng, int depth) {
    // Kinds 0 to 4 are scalars, 5 and 6 are containers. Past depth 4 only scalars can be drawn,
    // which guarantees that the recursion ends.
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 4 : 6);
    auto randomText = [&] {
        std::wstring s;
        int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            // Cases 4 and 5 both reach the default, so about a third of the characters are
            // ordinary ones from U+0020 to U+301F. Case 2 spans U+10000 to U+10FFFF. Case 3 draws
            // single surrogates, which may still become a pair when a high one is followed by a
            // low one.
            switch (rng() % 6) {
                case 0:
                    s.push_back(static_cast<wchar_t>(rng() % 0x20));
                    break;
                case 1:
                    s.push_back(L"\"\\/"[rng() % 3]);
                    break;
                case 2:
                    s.push_back(static_cast<wchar_t>(0x10000 + rng() % 0x100000));
                    break;
                case 3:
                    s.push_back(static_cast<wchar_t>(0xD800 + rng() % 0x800));
                    break;
                default:
                    s.push_back(static_cast<wchar_t>(0x20 + rng() % 0x3000));
                    break;
            }
        }
        return s;
    };
    switch (kind(rng)) {
        case 0:
            // Yields 1 to 3 and never 0.
            v = static_cast<JSON::LiteralValue_t>(1 + rng() % 3);
            break;
        case 1:
            v = static_cast<long>(rng());
            break;
        case 2: {
            double d;
            uint64_t bits = rng();
            // Copies the random bits into the double unchanged, so the exponent is random too. A
            // numeric conversion would give only large whole numbers.
            std::memcpy(&d, &bits, sizeof d);
            v = d;  // NaNs and infinities included
            break;
        }
        case 3:
            v = randomText();
            break;
        case 4:
            // Gives multiples of 0.125 from -125 to 124.875; a draw of 1004 becomes 4 / 8 = 0.5.
            // The cast to int comes before the subtraction because unsigned arithmetic would wrap
            // for draws below 1000.
            v = static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8;
            break;
        case 5: {
            // Set before the loop so that n = 0 gives an empty object instead of an undefined
            // value, on which the writer would throw. A text drawn twice names the same member, so
            // there may be fewer than n members.
            v.SetTypeObject();
            int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i)
                RandomValue(v[randomText()], rng, depth + 1);
            break;
        }
        default: {
            v.SetTypeArray();
            int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i)
                RandomValue(v[i], rng, depth + 1);
            break;
        }
    }
}

TEST(JsonWriter, OutputIsAcceptedByPythonJsonTool) {
    json_test::TempDir dir;
    std::filesystem::path file = dir.Path() / "docs.jsonl";
    {
        // The enclosing block closes the stream, so all text is flushed to the file before the
        // external process reads it.
        std::ofstream out(file, std::ios::binary);
        // The fixed seed makes each run generate the same documents, so a failure can be repeated.
        std::mt19937_64 rng(12345);
        for (int i = 0; i < 400; ++i) {
            Value v;
            // A third of the documents start at depth 0 and may nest deeply. The rest start at 4,
            // where a root container can hold only scalars.
            RandomValue(v, rng, i % 3 == 0 ? 0 : 4);
            // Line breaks inside strings are written as escapes, so a raw newline can only
            // separate two documents.
            out << text::UTF16_UTF8(v.GetString()) << '\n';
        }
    }
    std::string command = "python3 -m json.tool --json-lines '" + file.string() + "' > /dev/null";
    // The tool's output is discarded and only its exit status counts: this checks that the syntax
    // is accepted, not that values survive. A missing python3 also fails here.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
