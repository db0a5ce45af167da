/*
 * Tests how a user attribute and its values are built from JSON, by direct calls and from database
 * columns, and how they are written back. JSON input goes through ParseJson into the create
 * functions, and the resulting lists are mostly compared by name and order. The round-trip test
 * feeds the output of GetToJson back into CreateUserAttribute, so writer and reader must agree on
 * the layout. Tests share no objects, but several add to one attribute step by step, so their
 * later checks depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "user-attribute.h"

namespace user_attribute_test {

using element_test_kit::JsonToolRefusal;
using element_test_kit::ParseJson;

// Keeps stored order, duplicates and empty names, so a comparison with the result also catches a
// reordered or dropped value.
std::vector<std::wstring> ValueNames(const media::UserAttribute& attr) {
    std::vector<std::wstring> names;
    for (const auto& value : attr.GetValues())
        names.push_back(value->GetName());
    return names;
}

TEST(UserAttribute, ValueTextSplitsAtSemicolons) {
    struct Case {
        const wchar_t* json;
        std::vector<std::wstring> names;
    };
    // "A;;B" keeps its empty middle part and ";A" its empty first one, but a final semicolon adds
    // nothing, so "A;" gives one name. When "Values" is present it wins over "Value", even as an
    // empty array. An element that is not an object, such as 7, still takes a place in the list
    // with an empty name.
    const Case cases[] = {
        {LR"({"Value":"A;;B"})", {L"A", L"", L"B"}},
        {LR"({"Value":"A;"})", {L"A"}},
        {LR"({"Value":""})", {}},
        {LR"({"Value":";A"})", {L"", L"A"}},
        {LR"({"Value":5})", {}},
        {LR"({})", {}},
        {LR"({"Values":[],"Value":"A;B"})", {}},
        {LR"({"Values":{"ID":4,"Name":"X"},"Value":"A;B"})", {L"X"}},
        {LR"({"Values":"text"})", {L""}},
        {LR"({"Values":[{"ID":1,"Name":"P"},7,{"Name":"Q","ID":-3}]})", {L"P", L"", L"Q"}},
    };
    for (const Case& c : cases) {
        // A failure message carries the length of the JSON text as its label, 16 for the first
        // case.
        SCOPED_TRACE(std::wstring(c.json).size());
        auto attr = media::CreateUserAttribute(ParseJson(c.json));
        ASSERT_TRUE(attr);
        EXPECT_EQ(ValueNames(*attr), c.names);
        for (const auto& value : attr->GetValues())
            EXPECT_EQ(value->GetType(), media::PhonoElemType::Undefined);
    }
    auto ids =
        media::CreateUserAttribute(ParseJson(LR"({"Values":[{"ID":1,"Name":"P"},{"Name":"Q","ID":-3}]})"));
    EXPECT_EQ(ids->GetValues()[0]->GetId(), 1u);
    EXPECT_EQ(ids->GetValues()[1]->GetId(), 0u);  // out of range reads as 0
}

TEST(UserAttribute, OneValueWritesAnObjectSeveralAnArrayAndBothReadBack) {
    auto attr = media::CreateUserAttribute(7, L"Mood \"calm\"");
    // With no values the "Values" key is left out altogether, rather than written as an empty
    // array.
    JSON::Value none;
    attr->GetToJson(none);
    EXPECT_EQ(none.Find(L"Values"), nullptr);

    attr->AddValue(media::CreateUserAttributeValue(11, L"Слово", media::PhonoElemType::Music));
    JSON::Value one;
    attr->GetToJson(one);
    // A single value is written as a bare object, so the reader has to accept both this form and
    // the array used for two.
    EXPECT_EQ(one[L"Values"].Type(), JSON::ObjectType_Object);
    EXPECT_EQ(JsonToolRefusal(one), "");
    auto back = media::CreateUserAttribute(one);
    EXPECT_EQ(back->GetId(), 7u);
    EXPECT_EQ(back->GetName(), L"Mood \"calm\"");
    ASSERT_EQ(back->GetValues().size(), 1u);
    EXPECT_EQ(back->GetValues()[0]->GetId(), 11u);
    EXPECT_EQ(back->GetValues()[0]->GetName(), L"Слово");
    EXPECT_EQ(back->GetValues()[0]->GetType(), media::PhonoElemType::Undefined);  // never in JSON

    attr->AddValue(std::wstring(L"B;C"));  // a text is one value, not split
    JSON::Value two;
    attr->GetToJson(two);
    ASSERT_EQ(two[L"Values"].Type(), JSON::ObjectType_Array);
    EXPECT_EQ(JsonToolRefusal(two), "");
    // "B;C" survives the round trip because splitting applies to the "Value" text, not to names
    // inside "Values".
    EXPECT_EQ(ValueNames(*media::CreateUserAttribute(two)), (std::vector<std::wstring>{L"Слово", L"B;C"}));
}

TEST(UserAttribute, RemoveValueTakesTheFirstExactMatchOnly) {
    media::UserAttribute attr(1, L"Tags");
    attr.AddValue(std::wstring(L"A"));
    attr.AddValue(std::wstring(L"b"));
    attr.AddValue(std::wstring(L"A"));
    // Matching is case-sensitive: "a" and "B" find nothing in A, b, A, and the list stays as it
    // was.
    attr.RemoveValue(L"a");
    attr.RemoveValue(L"B");
    EXPECT_EQ(ValueNames(attr), (std::vector<std::wstring>{L"A", L"b", L"A"}));
    // Only the first A goes, and the remaining values keep their order: A, b, A becomes b, A.
    attr.RemoveValue(L"A");
    EXPECT_EQ(ValueNames(attr), (std::vector<std::wstring>{L"b", L"A"}));
    attr.RemoveValue(L"missing");
    EXPECT_EQ(ValueNames(attr).size(), 2u);
}

TEST(UserAttribute, ValuesAreSharedNotCopied) {
    auto value = media::CreateUserAttributeValue(L"X");
    media::UserAttribute attr;
    attr.AddValue(value);
    // Renaming after the add shows through the attribute, since both hold the same object; a
    // holder that needs its own name must create a separate value.
    value->SetName(L"Y");
    EXPECT_EQ(attr.GetValues()[0], value);
    EXPECT_EQ(attr.GetValues()[0]->GetName(), L"Y");
}

TEST(UserAttribute, NonObjectJsonThrowsOnlyForTheAttribute) {
    EXPECT_THROW(media::CreateUserAttribute(ParseJson(L"[1]")), JSON::Exception);
    auto value = media::CreateUserAttributeValue(ParseJson(L"\"text\""));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->GetId(), 0u);
    EXPECT_EQ(value->GetName(), L"");
    // Counts across both enumerations below: the scalar 42 is passed once as itself and the empty
    // array adds no call, so the total stays 1.
    int calls = 0;
    media::ComplexJsonEnumerator(ParseJson(L"42"), [&](const JSON::Value& v) {
        ++calls;
        EXPECT_EQ(static_cast<int>(v), 42);
    });
    media::ComplexJsonEnumerator(ParseJson(L"[]"), [&](const JSON::Value&) { ++calls; });
    EXPECT_EQ(calls, 1);
    // The null callback becomes an empty std::function, which throws when it is invoked for the
    // scalar 1.
    EXPECT_THROW(media::ComplexJsonEnumerator(ParseJson(L"1"), nullptr), std::bad_function_call);
}

TEST(UserAttribute, LoadsOneRowFromTheDatabase) {
    auto loader = std::make_shared<element_test_kit::MapDbLoader>(std::map<std::string, std::string>{
        {"attribs_id", "9"},
        {"attribs_name", "Настроение"},
        {"attrib_vals_id", "12"},
        {"attrib_vals_name", "Спокойно"},
        {"attrib_vals_type", "3"},
    });
    media::UserAttribute attr;
    attr.SetFromDb(loader);
    attr.SetFromDb(loader);  // a second row of the same attribute appends its value
    EXPECT_EQ(attr.GetId(), 9u);
    EXPECT_EQ(attr.GetName(), L"Настроение");
    // Loading the same row twice sets the same ID and name again but grows the list from one value
    // to two. The assert also guards the index 1 used below.
    ASSERT_EQ(attr.GetValues().size(), 2u);
    EXPECT_EQ(attr.GetValues()[1]->GetId(), 12u);
    EXPECT_EQ(attr.GetValues()[1]->GetName(), L"Спокойно");
    EXPECT_EQ(attr.GetValues()[1]->GetType(), media::PhonoElemType::Music);

    // With no columns to read, loading still returns a value, with ID 0, an empty name and the
    // Undefined type.
    auto empty = media::CreateCategoryFromDb(
        std::make_shared<element_test_kit::MapDbLoader>(std::map<std::string, std::string>{}));
    EXPECT_EQ(empty->GetId(), 0u);
    EXPECT_EQ(empty->GetName(), L"");
    EXPECT_EQ(empty->GetType(), media::PhonoElemType::Undefined);
}

}  // namespace user_attribute_test
