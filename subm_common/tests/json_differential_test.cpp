// The document model against a record of what it did before its storage and writer were
// reworked: 10,000 generated texts (random nesting, repeated keys, escapes, non-ASCII text in
// every UTF-8 length, lone and paired surrogate escapes, numbers at the edges of the integer and
// double ranges, random whitespace) are parsed and written back. The digest of every written
// text and every refusal message was taken from the earlier implementation; each document must
// also read back from its own written text as the same tree.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <random>
#include <string>

#include "json/json_value.h"
#include "json_test_helpers.h"
#include "text/text_conv.h"

namespace {

using JSON::Value;

class DiffDocGenerator {
public:
    explicit DiffDocGenerator(uint64_t seed) : m_rng(seed) {}

    std::string Document() {
        std::string s;
        Space(s);
        AnyValue(s, 0);
        Space(s);
        return s;
    }

private:
    uint64_t Below(uint64_t n) { return m_rng() % n; }

    void Space(std::string& s) {
        static const char* const kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        s += kSpace[Below(7)];
    }

    void Text(std::string& s) {
        static const char* const kPieces[] = {
            "a", "Z", "id", "title", "/var/lib/media", " ", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r",
            "\\t", "\\u0001", "\\u001F", "\\u007f", "\\u00e9", "\\u0416", "\\uD83D\\uDE00", "\\uDC00", "\\uD800",
            "\xC3\xA9", "\xD0\x96\xD0\xB8", "\xE2\x82\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\xB5",
            "\xF4\x8F\xBF\xBF", "\x7F", "0123456789", "temporary_key",
        };
        s += '"';
        const uint64_t n = Below(6);
        for (uint64_t i = 0; i < n; ++i)
            s += kPieces[Below(sizeof(kPieces) / sizeof(kPieces[0]))];
        s += '"';
    }

    void Number(std::string& s) {
        static const char* const kEdges[] = {
            "0", "-0", "1", "-1", "9223372036854775807", "-9223372036854775808", "4294967296", "-2147483649",
            "0.0", "-0.0", "5e-324", "-5e-324", "2.2250738585072014e-308", "2.225073858507201e-308",
            "1.7976931348623157e308", "-1.7976931348623157e308", "1.7976931348623159e308", "1e400", "-1e400",
            "1e-400", "0.1", "0.30000000000000004", "9007199254740993", "9007199254740993.0",
            "123456789012345678901234567890e-10", "1E+2", "1e-2", "2.5E-3", "0.000001", "1e21", "1e22",
            "1e23", "4.9406564584124654e-324", "9223372036854775807.5", "1.00000000000000011102230246251565",
        };
        char buf[64];
        switch (Below(4)) {
            case 0:
                s += kEdges[Below(sizeof(kEdges) / sizeof(kEdges[0]))];
                return;
            case 1:
                std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(m_rng()) >> Below(64));
                break;
            case 2: {
                double d;
                uint64_t bits = m_rng() & ~(uint64_t(0x7FF) << 52);  // finite: exponent field below all ones
                bits |= Below(0x7FF) << 52;
                static_assert(sizeof d == sizeof bits);
                __builtin_memcpy(&d, &bits, sizeof d);
                std::snprintf(buf, sizeof buf, "%.17g", d);
                break;
            }
            default:
                std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(Below(18)),
                              static_cast<double>(m_rng() % 1000000) * (Below(2) ? 1e-7 : 1e7));
                break;
        }
        s += buf;
    }

    void AnyValue(std::string& s, int depth) {
        const uint64_t kind = Below(depth >= 6 ? 4 : 7);
        switch (kind) {
            case 0: {
                static const char* const kLiterals[] = {"null", "true", "false"};
                s += kLiterals[Below(3)];
                return;
            }
            case 1:
                Text(s);
                return;
            case 2:
            case 3:
                Number(s);
                return;
            case 4:
            case 5: {
                s += '{';
                const uint64_t n = Below(7);
                for (uint64_t i = 0; i < n; ++i) {
                    if (i)
                        s += ',';
                    Space(s);
                    // Few distinct keys, so that repeats (the first one wins) are common.
                    if (Below(3) == 0)
                        Text(s);
                    else
                        s += std::string("\"k") + static_cast<char>('0' + Below(6)) + '"';
                    Space(s);
                    s += ':';
                    Space(s);
                    AnyValue(s, depth + 1);
                    Space(s);
                }
                s += '}';
                return;
            }
            default: {
                s += '[';
                const uint64_t n = Below(7);
                for (uint64_t i = 0; i < n; ++i) {
                    if (i)
                        s += ',';
                    Space(s);
                    AnyValue(s, depth + 1);
                    Space(s);
                }
                s += ']';
                return;
            }
        }
    }

    std::mt19937_64 m_rng;
};

struct DiffDigest {
    uint64_t hash = 0xCBF29CE484222325ULL;
    void Add(uint32_t unit) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (unit >> (8 * i)) & 0xFF;
            hash *= 0x100000001B3ULL;
        }
    }
    void Add(std::wstring_view text) {
        for (wchar_t c : text)
            Add(static_cast<uint32_t>(c));
        Add(0xFFFFFFFFu);
    }
};

// The written text as the earlier writer gave it: that one wrote a lone surrogate as the unit
// itself, which no UTF-8 text can carry; now it is the escape "\\uXXXX" (upper-case digits).
std::wstring WithLoneSurrogatesUnescaped(const std::wstring& written) {
    std::wstring out;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] != L'\\' || i + 1 == written.size()) {
            out.push_back(written[i]);
            continue;
        }
        if (written[i + 1] == L'u' && i + 6 <= written.size()) {
            const std::wstring hex = written.substr(i + 2, 4);
            const unsigned long unit = std::wcstoul(hex.c_str(), nullptr, 16);
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(unit));
                i += 5;
                continue;
            }
        }
        out.append(written, i, 2);  // any other escape as it is
        ++i;
    }
    return out;
}

TEST(JsonDifferential, GeneratedDocumentsParseAndWriteAsBefore) {
    DiffDocGenerator generator(20261218);
    DiffDigest digest;
    int refused = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string text = generator.Document();
        Value v;
        try {
            // Every other document goes through the wide entry point.
            const bool complete = i % 2 == 0 ? Value::Parse(std::string_view(text), v)
                                             : Value::Parse(std::wstring_view(json_test::W(text)), v);
            ASSERT_TRUE(complete) << text;
        } catch (const JSON::Exception& e) {
            // An integer part beyond 64 bits is refused.
            EXPECT_STREQ(e.what(), "integer digits overflow") << text;
            ++refused;
            digest.Add(json_test::W(e.what()));
            continue;
        }
        const std::wstring written = v.GetString();
        digest.Add(WithLoneSurrogatesUnescaped(written));
        ASSERT_EQ(v.GetStringUtf8(), text::UTF16_UTF8(written)) << text;
        Value again;
        ASSERT_TRUE(Value::Parse(std::wstring_view(written), again)) << text;
        ASSERT_TRUE(json_test::Equal(v, again, json_test::JsonTreeCompare::kNonFiniteIsNull)) << text;
        ASSERT_EQ(again.GetString(), written) << text;
    }
    EXPECT_EQ(refused, 385);
    // Taken from the implementation before the rework (lone surrogates as that wrote them).
    EXPECT_EQ(digest.hash, 0xc4c21a381f7eebd8ULL) << std::hex << digest.hash;
}

// What callers hold on to while they fill a tree: a reference to a member stays valid while other
// members are added to its object and to others, a reference to a value inside an array's
// element stays valid while the array grows past its room, and an element reference stays
// valid while writes stay within the room reserved. (Under ASan a dangling one is a failure.)
TEST(JsonReferenceStability, ReferencesSurviveGrowthElsewhereInTheTree) {
    Value root;
    Value& first = root[L"first"];
    first = 1;
    const std::wstring* keptText = nullptr;
    Value& list = root[L"list"];
    list[0][L"name"] = L"a name long enough to live on the heap";
    Value& nested = list[0][L"name"];
    keptText = &static_cast<const std::wstring&>(nested);
    Value& inner = root[L"obj"][L"inner"];
    inner = L"x";
    for (int i = 0; i < 2000; ++i) {
        root[L"m" + std::to_wstring(i)] = i;                  // the same object grows
        root[L"obj"][L"k" + std::to_wstring(i)] = i;          // a sibling object grows
        list[static_cast<size_t>(i + 1)][L"v"] = i;           // the array grows past its room
    }
    first = 2;
    inner = L"y";
    EXPECT_EQ(static_cast<int>(root[L"first"]), 2);
    EXPECT_EQ(static_cast<const std::wstring&>(root[L"obj"][L"inner"]), L"y");
    EXPECT_EQ(&static_cast<const std::wstring&>(root[L"list"][0][L"name"]), keptText);
    EXPECT_EQ(*keptText, L"a name long enough to live on the heap");
    nested = 5;
    EXPECT_EQ(static_cast<int>(root[L"list"][0][L"name"]), 5);

    Value reserved;
    reserved.ReserveArray(100);
    Value& element = reserved[0];
    for (int i = 1; i < 100; ++i)
        reserved[i] = i;
    element = L"still here";
    EXPECT_EQ(static_cast<const std::wstring&>(reserved[0]), L"still here");

    // A member of a parsed document, then the document is grown around it.
    Value parsed;
    ASSERT_TRUE(Value::Parse(std::string_view("{\"b\":{\"c\":[1,2,3]},\"d\":\"text\"}"), parsed));
    Value& c = parsed[L"b"][L"c"];
    const Value& d = parsed[L"d"];
    for (int i = 0; i < 500; ++i) {
        parsed[L"a" + std::to_wstring(i)] = i;
        parsed[L"b"][L"x" + std::to_wstring(i)] = i;
    }
    c[3] = 4;
    EXPECT_EQ(parsed[L"b"][L"c"].GetString(), L"[1,2,3,4]");
    EXPECT_EQ(static_cast<const std::wstring&>(d), L"text");
}

}  // namespace
