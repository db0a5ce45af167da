/*
 * Tests a collector that keeps a JSON tree of named nodes and renders it as text followed by the
 * rendering time. AddNode and DelNode edit the tree by slash-separated paths, and At gives write
 * access to figures inside it. Get returns a kept text until a successful AddNode makes it stale,
 * while GetValue copies the current tree, so the tests compare the two to tell caching from
 * content.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "json/json_value.h"
#include "stats/StatisticCollector.h"

namespace {

constexpr size_t kStampSize = 23;  // "2024/05/17 10:00:01.250"

// The JSON part of a Get text, after checking that the rest is the rendering time.
std::wstring JsonPart(const std::wstring& text) {
    EXPECT_GE(text.size(), kStampSize);
    // EXPECT does not end the function, so a short text must leave here; otherwise the subtraction
    // below would wrap around.
    if (text.size() < kStampSize)
        return text;
    const std::wstring stamp = text.substr(text.size() - kStampSize);
    // A "d" stands for any digit; every other character must match exactly.
    const std::wstring form = L"dddd/dd/dd dd:dd:dd.ddd";
    for (size_t i = 0; i < kStampSize; ++i) {
        if (form[i] == L'd')
            EXPECT_TRUE(std::iswdigit(stamp[i])) << stamp;
        else
            EXPECT_EQ(stamp[i], form[i]) << stamp;
    }
    return text.substr(0, text.size() - kStampSize);
}

TEST(StatisticCollector, EmptyCollectorReadsAsEmptyObject) {
    auto c = CreateStatisticCollector();
    const std::wstring first = c->Get();
    EXPECT_EQ(JsonPart(first), L"{}");
    EXPECT_EQ(c->Get(), first);  // not stale: the very same text and time
    EXPECT_EQ(c->GetValue().Type(), JSON::ObjectType_Undefined);
}

TEST(StatisticCollector, NodesCaptionsAndValues) {
    auto c = CreateStatisticCollector();
    EXPECT_FALSE(c->AddNode(L""));
    ASSERT_TRUE(c->AddNode(L"Core/CPU/min", L"Минимальная (%)"));
    const JSON::Value v = c->GetValue();
    EXPECT_EQ(v[L"Core"].ObjectSize(), 1u);
    EXPECT_EQ(v[L"Core"][L"CPU"].ObjectSize(), 1u);
    EXPECT_EQ(static_cast<const std::wstring&>(v[L"Core"][L"CPU"][L"min"][L"name"]), L"Минимальная (%)");

    ASSERT_TRUE(c->AddNode(L"Core/Memory"));  // no caption: still an object
    ASSERT_TRUE(c->AddNode(L"Core/CPU/max", L"first"));
    ASSERT_TRUE(c->AddNode(L"Core/CPU/max", L"second"));
    // Adding an existing node again replaces its caption, but an empty caption keeps the old one:
    // "second" stays.
    ASSERT_TRUE(c->AddNode(L"Core/CPU/max"));
    c->At(L"Core/CPU/max", L'/')[L"val"] = 40.5;
    c->At(L"Core/CPU/min", L'/')[L"val"] = 3;
    ASSERT_TRUE(c->AddNode(L"Core", L"Common"));
    // Members come out sorted by key, not in order of insertion: max before min although min was
    // added first, and the lower-case name after CPU and Memory.
    EXPECT_EQ(JsonPart(c->Get()),
              L"{\"Core\":{\"CPU\":{\"max\":{\"name\":\"second\",\"val\":40.5},\"min\":{\"name\":"
              L"\"Минимальная (%)\",\"val\":3}},\"Memory\":{},\"name\":\"Common\"}}");

    // A part of the path that holds a figure, not a node: refused, nothing changes.
    const std::wstring before = c->GetValue().GetString();
    // val holds 40.5, so the path can neither pass through it nor end at it.
    EXPECT_FALSE(c->AddNode(L"Core/CPU/max/val/deeper", L"x"));
    EXPECT_FALSE(c->AddNode(L"Core/CPU/max/val"));
    EXPECT_EQ(c->GetValue().GetString(), before);
}

TEST(StatisticCollector, OnlyAddNodeMarksTextStale) {
    auto c = CreateStatisticCollector();
    c->AddNode(L"A", L"a");
    const std::wstring first = c->Get();
    EXPECT_EQ(JsonPart(first), L"{\"A\":{\"name\":\"a\"}}");

    c->At(L"A", L'/')[L"val"] = 1;
    EXPECT_FALSE(c->AddNode(L""));
    EXPECT_EQ(c->Get(), first);  // neither the write nor the refused path renders again

    EXPECT_TRUE(c->DelNode(L"A"));
    // The deletion succeeded, yet Get still shows node A, because only AddNode makes the text
    // stale.
    EXPECT_EQ(c->Get(), first);
    EXPECT_EQ(c->GetValue().GetString(), L"{}");  // GetValue is always current

    c->AddNode(L"B");
    // Adding B renders again, and the earlier deletion of A shows up with it.
    EXPECT_EQ(JsonPart(c->Get()), L"{\"B\":{}}");
}

TEST(StatisticCollector, DelNodeMissingPartsChangeNothing) {
    auto c = CreateStatisticCollector();
    c->AddNode(L"Core/CPU/min", L"m");
    const std::wstring before = c->GetValue().GetString();
    EXPECT_FALSE(c->DelNode(L"Core/Nope/min"));
    EXPECT_FALSE(c->DelNode(L"Core/CPU/none"));
    EXPECT_FALSE(c->DelNode(L"Core/CPU/min/name/x"));  // through a string
    EXPECT_EQ(c->GetValue().GetString(), before);
    // Removes just the last part of the path; the emptied CPU node stays as an object.
    EXPECT_TRUE(c->DelNode(L"Core/CPU/min"));
    EXPECT_EQ(c->GetValue().GetString(), L"{\"Core\":{\"CPU\":{}}}");
}

TEST(StatisticCollector, GetValueIsACopy) {
    auto c = CreateStatisticCollector();
    c->AddNode(L"X", L"x");
    JSON::Value copy = c->GetValue();
    // Changes to an existing member and a new one both have to stay in the copy.
    copy[L"X"][L"name"] = L"changed";
    copy[L"Y"] = 5;
    EXPECT_EQ(c->GetValue().GetString(), L"{\"X\":{\"name\":\"x\"}}");
}

TEST(StatisticCollector, GetNeverThrowsOnMembersWithoutValue) {
    auto c = CreateStatisticCollector();
    c->AddNode(L"A/b", L"b");
    (*c)[L"A"][L"unset"];  // write access that never assigned a value
    c->AddNode(L"C");
    // The member without a value is left out of the text instead of making the rendering fail.
    EXPECT_EQ(JsonPart(c->Get()), L"{\"A\":{\"b\":{\"name\":\"b\"}},\"C\":{}}");
}

}  // namespace
