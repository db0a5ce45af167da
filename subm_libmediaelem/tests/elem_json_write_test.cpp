// The element model's direct text writer against the JSON tree it stands in for: the same
// writing steps applied to a JSON::Value and to an ElemJsonWriter must give the same text, and
// the same failures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "elem-json-write.h"
#include "element_test_kit.h"
#include "json/json_value.h"

namespace elem_json_write_test {

using media::impl::ElemJsonOut;
using media::impl::ElemJsonWriter;

// Applies fill to a tree and to a writer; the writer's text, appended after a prefix, must be
// the tree's.
template <class Fill>
void ExpectTreeText(const char* name, Fill fill) {
    JSON::Value tree;
    fill(tree);
    ElemJsonWriter writer;
    ElemJsonOut root = writer.Root();
    fill(root);
    std::wstring text = L"prefix";
    writer.Write(text);
    EXPECT_EQ(text, L"prefix" + tree.GetString()) << name;
}

}  // namespace elem_json_write_test

using namespace elem_json_write_test;

TEST(ElemJsonWriter, ScalarsTakeTheTreesKindAndForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    ExpectTreeText("numbers", [&](auto& j) {
        j[L"bt"] = true;
        j[L"bf"] = false;
        j[L"s"] = static_cast<short>(-3);
        j[L"i"] = -7;
        j[L"lmin"] = std::numeric_limits<long>::min();
        j[L"us"] = static_cast<unsigned short>(65535);
        j[L"u"] = 4294967295u;
        // Above 2^63: written unsigned, as by the tree.
        j[L"ul"] = std::numeric_limits<unsigned long>::max();
        j[L"d0"] = 0.0;
        j[L"dn0"] = -0.0;
        j[L"d"] = -3.1;
        j[L"dbig"] = 1e300;
        j[L"dsmall"] = 1.5e-7;
        j[L"nan"] = nan;
        j[L"inf"] = -inf;
        j[L"f"] = 0.1f;
    });
    ExpectTreeText("texts", [](auto& j) {
        const std::wstring held = L"held";
        j[L"empty"] = L"";
        j[L"null"] = static_cast<const wchar_t*>(nullptr);
        // With the literal's NUL at the end.
        j[L"escaped"] = std::wstring(L"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 15);
        j[L"wide"] = L"\u00c4\u20ac\U0001F600";
        j[L"pair"] = std::wstring(L"\xd83d\xde00");
        j[L"view"] = std::wstring_view(L"view");
        j[L"held"] = held;
        j[L"temp"] = L"0x" + held;
    });
}

TEST(ElemJsonWriter, MembersComeOutInTheTreesKeyOrder) {
    ExpectTreeText("keys", [](auto& j) {
        for (const wchar_t* key : {L"b", L"B", L"a", L"ab", L"", L"\u00c4", L"Z_", L"_", L"a\"", L"aa", L"A"})
            j[key] = 1;
        // A second assignment replaces the value where the key sorts, whatever the writing order.
        j[L"b"] = L"again";
        j[L"ab"].Clear();
        j[L"ab"][L"inner"] = 2;
    });
}

TEST(ElemJsonWriter, ContainersNestAndMergeAsInTheTree) {
    ExpectTreeText("nesting", [](auto& j) {
        j.Clear();
        j.SetTypeObject();
        auto&& fono = j[L"FONO_INFO"];
        fono.SetTypeObject();
        fono[L"Type"] = 3u;
        // A second writer reaches the same object and adds to it.
        auto&& again = j[L"FONO_INFO"];
        if (again.Type() != JSON::ObjectType_Object)
            again.Clear();
        again[L"FadeIn"] = 0L;
        again[L"Sub"][L"Deep"][L"Deeper"] = L"x";
        auto&& list = j[L"ELEM"];
        list.ReserveArray(3);
        for (std::size_t i = 0; i < 3; ++i) {
            auto&& entry = list[i];
            entry[L"ID"] = static_cast<unsigned int>(i + 1);
        }
        list[std::size_t(1)][L"ID"] = 20;
        j[L"EmptyObject"].SetTypeObject();
        j[L"EmptyArray"].ReserveArray(0);
        j[L"Replaced"][L"gone"] = 1;
        j[L"Replaced"] = 5;
        j[L"Scalar"] = 5;
        j[L"Scalar"].Clear();
        j[L"Scalar"][std::size_t(0)] = L"now an array";
    });
}

TEST(ElemJsonWriter, AJsonValueIsWrittenWhereItSorts) {
    const JSON::Value part = element_test_kit::ParseJson(L"{\"k\":[1,2.5,\"x\",null,true,{}],\"a\":{}}");
    ExpectTreeText("part", [&part](auto& j) {
        j[L"z"] = 1;
        j[L"ValStorage"] = part;
        j[L"a"] = 2;
    });
    ElemJsonWriter writer;
    ElemJsonOut root = writer.Root();
    root[L"p"] = part;
    EXPECT_EQ(root.Find(L"p")->Type(), JSON::ObjectType_Object);
}

TEST(ElemJsonWriter, FindSeesOnlyMembersOfAnObject) {
    ElemJsonWriter writer;
    ElemJsonOut root = writer.Root();
    EXPECT_FALSE(root.Find(L"a"));
    root[L"a"] = 1;
    ASSERT_TRUE(root.Find(L"a"));
    EXPECT_EQ(root.Find(L"a")->Type(), JSON::ObjectType_Integer);
    EXPECT_FALSE(root.Find(L"b"));
    EXPECT_FALSE(root[L"a"].Find(L"a"));
    root[L"o"].SetTypeObject();
    EXPECT_EQ(root.Find(L"o")->Type(), JSON::ObjectType_Object);
}

TEST(ElemJsonWriter, FailsWhereTheTreeFails) {
    // Each step throws JSON::Exception for a tree and for the writer alike.
    const auto expectThrowBoth = [](const char* name, auto step) {
        JSON::Value tree;
        EXPECT_THROW(step(tree), JSON::Exception) << name;
        ElemJsonWriter writer;
        ElemJsonOut root = writer.Root();
        EXPECT_THROW(step(root), JSON::Exception) << name;
    };
    expectThrowBoth("object of a text", [](auto& j) {
        j[L"t"] = L"x";
        j[L"t"].SetTypeObject();
    });
    expectThrowBoth("member of an array", [](auto& j) {
        j[L"a"].ReserveArray(1);
        j[L"a"][L"k"] = 1;
    });
    expectThrowBoth("element of an object", [](auto& j) {
        j[L"o"][L"k"] = 1;
        j[L"o"][std::size_t(0)] = 1;
    });
    expectThrowBoth("array of a number", [](auto& j) {
        j[L"n"] = 1;
        j[L"n"].ReserveArray(2);
    });

    // An undefined value cannot be written: a member only reached, or a hole left in an array.
    const auto expectWriteThrowsBoth = [](const char* name, auto fill) {
        JSON::Value tree;
        fill(tree);
        EXPECT_THROW(tree.GetString(), JSON::Exception) << name;
        ElemJsonWriter writer;
        ElemJsonOut root = writer.Root();
        fill(root);
        std::wstring text;
        EXPECT_THROW(writer.Write(text), JSON::Exception) << name;
    };
    expectWriteThrowsBoth("undefined member", [](auto& j) {
        j[L"a"] = 1;
        j[L"u"];
    });
    expectWriteThrowsBoth("hole", [](auto& j) { j[L"a"][std::size_t(2)] = 1; });
    expectWriteThrowsBoth("nothing", [](auto&) {});
}

TEST(ElemJsonWriter, DeferredWritersAndReuse) {
    ElemJsonWriter writer;
    ElemJsonOut root = writer.Root();
    root[L"b"] = 2;
    const std::wstring later = L"[1,2]";
    root[L"a"].SetWriter(
        JSON::ObjectType_Array,
        [](const void* context, std::wstring& out) { out += *static_cast<const std::wstring*>(context); }, &later);
    EXPECT_EQ(root.Find(L"a")->Type(), JSON::ObjectType_Array);
    std::wstring text;
    writer.Write(text);
    EXPECT_EQ(text, L"{\"a\":[1,2],\"b\":2}");

    // A reset record forgets all it held.
    writer.Reset();
    ElemJsonOut fresh = writer.Root();
    EXPECT_EQ(fresh.Type(), JSON::ObjectType_Undefined);
    fresh[L"c"] = L"d";
    text.clear();
    writer.Write(text);
    EXPECT_EQ(text, L"{\"c\":\"d\"}");
}
