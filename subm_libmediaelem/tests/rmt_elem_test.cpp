/*
 * Exercises RmtElem in its outer forms: hex text for the command bytes, a length-prefixed text and
 * JSON, written and read back. In the text form a three-digit count stands before the name, the
 * short name and the command; a start flag and eight hex digits of preroll follow. Reading returns
 * the number of characters used, or 0 on failure, which is what reading several elements in a row
 * needs. Truncated and malformed texts are placed against an inaccessible page, so that reading
 * too far faults.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "element_test_kit.h"
#include "json/json_value.h"
#include "rmt-elem.h"

namespace rmt_elem_test {

using element_test_kit::JsonToolRefusal;
using element_test_kit::ParseJson;
using Bytes = std::vector<unsigned char>;

// Text placed so that its last byte is the last readable byte before an inaccessible page: a
// read past the end faults.
class GuardedText {
public:
    explicit GuardedText(const std::string& text) {
        _page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // One page for the part of the text that fills no whole page and one for the guard: 29
        // bytes with pages of 4096 give (0 + 2) * 4096 = 8192.
        _size = (text.size() / _page + 2) * _page;
        void* map = mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(map, MAP_FAILED);
        _base = static_cast<char*>(map);
        mprotect(_base + _size - _page, _page, PROT_NONE);
        // With 8192 bytes mapped and 29 of text, the text starts at 4096 - 29 = 4067. An empty
        // text starts on the closed page itself, so reading even one character of it faults.
        _text = _base + _size - _page - text.size();
        std::memcpy(_text, text.data(), text.size());
        _length = text.size();
    }
    ~GuardedText() { munmap(_base, _size); }
    // The view points into the mapping and has no terminating zero behind it; it is valid only
    // while this object lives.
    std::string_view View() const { return {_text, _length}; }

private:
    size_t _page = 0;
    size_t _size = 0;
    char* _base = nullptr;
    char* _text = nullptr;
    size_t _length = 0;
};

TEST(RmtElem, HexTextsBothWays) {
    media::RmtElem e;
    EXPECT_EQ(e.BytesToHex({}, true), L"");
    EXPECT_EQ(e.BytesToHex({0x0a, 0xff}, true), L"0x0aff");
    EXPECT_EQ(e.BytesToHex({0x0a, 0xff}, false), L"0aff");
    struct Case {
        const wchar_t* text;
        Bytes bytes;
    };
    // Only a lower-case 0x is a prefix: in 0X0a the pair 0X is read as a byte of value 0. An odd
    // last digit makes a byte of its own, so abc gives ab and 0c, and a pair that starts with no
    // hex digit gives 0. The sign in -1 is accepted, and the value wraps to ff.
    const Case cases[] = {
        {L"0x0aff", {0x0a, 0xff}},
        {L"0aff", {0x0a, 0xff}},
        {L"0X0a", {0x00, 0x0a}},
        {L"abc", {0xab, 0x0c}},
        {L"", {}},
        {L"zz01", {0x00, 0x01}},
        {L"0x", {}},
        {L"AB0x", {0xab, 0x00}},
        {L"-1", {0xff}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(e.HexToBytes(c.text), c.bytes) << std::wstring(c.text).size();
}

TEST(RmtElem, TextFormOfTheExample) {
    media::RmtElem e;
    e.SetName(L"Jingle");
    e.SetShName(L"J");
    e.SetCmd({0x01, 0xff});
    e.SetAtStart(true);
    // Count 6 and Jingle, count 1 and J, count 2 and the bytes 01 ff, flag 1, preroll 0: 9 + 4 + 7
    // + 1 + 8 = 29 characters.
    const std::string example = "006Jingle001J00201ff100000000";
    ASSERT_EQ(example.size(), 29u);
    EXPECT_EQ(e.GetToString(), example);

    media::RmtElemList list;
    media::RmtListFromString(example + example + "007", list);  // the tail is dropped
    ASSERT_EQ(list.size(), 2u);
    media::RmtElem read;
    // Text behind the element is no error; the result tells where the next element would start.
    EXPECT_EQ(read.SetFromString(example + "rest"), 29u);
    EXPECT_EQ(read.GetName(), L"Jingle");
    EXPECT_EQ(read.GetShName(), L"J");
    EXPECT_EQ(read.GetCmd(), (Bytes{0x01, 0xff}));
    EXPECT_TRUE(read.GetAtStart());
    EXPECT_EQ(read.GetPreroll(), 0u);
}

TEST(RmtElem, DestinationsNeedTheClosingBrace) {
    media::RmtElem with;
    // The count covers the name and the brace part together: Ad{DST=A1,B2} has 13 characters, so 3
    // + 13 + 15 = 31. After reading, the name is Ad alone, and writing appends the destinations
    // again.
    ASSERT_EQ(with.SetFromString("013Ad{DST=A1,B2}000000000000000"), 31u);
    EXPECT_EQ(with.GetName(), L"Ad");
    EXPECT_EQ(with.GetDestinations(), (std::vector<std::wstring>{L"A1", L"B2"}));
    EXPECT_EQ(with.GetToString(), "013Ad{DST=A1,B2}000000000000000");

    media::RmtElem without;
    // Without the brace the part from {DST= on is still cut off the name, but it yields no
    // destinations, and the element counts as read.
    ASSERT_EQ(without.SetFromString("012Ad{DST=A1,B2000000000000000"), 30u);
    EXPECT_EQ(without.GetName(), L"Ad");
    EXPECT_TRUE(without.GetDestinations().empty());

    media::RmtElem empty;
    // Nothing between = and the brace gives one empty destination, not an empty list.
    ASSERT_NE(empty.SetFromString("007X{DST=}000000000000000"), 0u);
    EXPECT_EQ(empty.GetDestinations(), (std::vector<std::wstring>{L""}));
}

TEST(RmtElem, TruncatedTextsFailWithoutReadingPastTheEnd) {
    const std::string whole = "006Jingle001J00201ff1000000ab";
    // Runs over each proper prefix, the empty one included, so that the text ends once inside or
    // right before each field.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        GuardedText guarded(whole.substr(0, cut));
        media::RmtElem e;
        EXPECT_EQ(e.SetFromString(guarded.View()), 0u) << cut;
    }
    GuardedText complete(whole);
    media::RmtElem e;
    EXPECT_EQ(e.SetFromString(complete.View()), 29u);
    EXPECT_EQ(e.GetPreroll(), 0xabu);

    // Each text fails at another point: a count beyond the text, a negative count, no digits, a
    // negative second count, a command cut after one digit, a preroll without hex digits.
    const char* broken[] = {
        "999Jingle", "-01", "abc", "006Jingle-01", "006Jingle001J0020", "006Jingle001J00201ff1zzzzzzzz"};
    for (const char* text : broken) {
        GuardedText guarded(text);
        media::RmtElem partial;
        EXPECT_EQ(partial.SetFromString(guarded.View()), 0u) << text;
    }
    // Fields read before the failure stay.
    media::RmtElem partial;
    EXPECT_EQ(partial.SetFromString("006Jingle001J0020"), 0u);
    EXPECT_EQ(partial.GetName(), L"Jingle");
    EXPECT_EQ(partial.GetShName(), L"J");
}

TEST(RmtElem, TextRoundTripsPrerollsAndCutsLongNames) {
    for (uint32_t preroll : {0u, 1u, 255u, 0xDEADBEEFu}) {
        media::RmtElem e;
        // Three letters but six bytes: the count must be in bytes, or the fields after the name
        // would be read from the wrong place.
        e.SetName(L"Имя");
        e.SetPreroll(preroll);
        e.SetCmd({0x00});
        media::RmtElem back;
        std::string text = e.GetToString();
        EXPECT_EQ(back.SetFromString(text), text.size());
        EXPECT_EQ(back.GetPreroll(), preroll);
        EXPECT_EQ(back.GetName(), L"Имя");
    }

    // 1,200 bytes of two-byte characters: cut to 998 bytes, not into a character.
    media::RmtElemList list{std::make_shared<media::RmtElem>(), std::make_shared<media::RmtElem>()};
    // Three digits can count 999 bytes at most. That would split the 500th two-byte letter, so 499
    // letters remain, while the one-byte letters of the short name fill all 999.
    list[0]->SetName(std::wstring(600, L'ж'));
    list[0]->SetShName(std::wstring(1200, L's'));
    // This element is found only if the counts written for the first one were taken after the cut.
    list[1]->SetName(L"Next");
    list[1]->SetCmd({1, 2, 3});
    std::string text;
    media::RmtListToString(list, text);
    media::RmtElemList back;
    media::RmtListFromString(text, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->GetName(), std::wstring(499, L'ж'));
    EXPECT_EQ(back[0]->GetShName(), std::wstring(999, L's'));
    EXPECT_EQ(back[1]->GetName(), L"Next");
    EXPECT_EQ(back[1]->GetCmd(), (Bytes{1, 2, 3}));
}

TEST(RmtElem, JsonListForms) {
    auto make = [](const wchar_t* name) {
        auto e = std::make_shared<media::RmtElem>();
        e->SetName(name);
        e->SetExtStr(L"ext");
        e->SetCmd({0x0a, 0xff});
        e->SetPreroll(4000000000u);
        e->SetAtStart(true);
        e->SetDestinations({L"lost in JSON"});
        return e;
    };
    for (size_t count : {0u, 1u, 2u}) {
        media::RmtElemList list;
        for (size_t i = 0; i < count; ++i)
            list.push_back(make(i ? L"B" : L"A"));
        JSON::Value element = ParseJson(LR"({"RMT":"wrong kind"})");
        media::RmtListToJson(element, list);
        EXPECT_EQ(JsonToolRefusal(element), "");
        // A single element is written as a plain object, none or several as an array, and the
        // reader must take both forms.
        EXPECT_EQ(element[L"RMT"][L"ELEM"].Type(),
                  count == 1 ? JSON::ObjectType_Object : JSON::ObjectType_Array);
        media::RmtElemList back;
        ASSERT_TRUE(media::RmtListFromJson(element, back));
        ASSERT_EQ(back.size(), count);
        for (const auto& e : back) {
            EXPECT_EQ(e->GetCmd(), (Bytes{0x0a, 0xff}));
            EXPECT_EQ(e->GetExtStr(), L"ext");
            EXPECT_EQ(e->GetPreroll(), 4000000000u);
            EXPECT_TRUE(e->GetAtStart());
            EXPECT_TRUE(e->GetDestinations().empty());
        }
    }
    media::RmtElemList kept{make(L"A")};
    // A missing RMT, an RMT without ELEM and an RMT that is an array are refused, and the list
    // keeps its one entry.
    EXPECT_FALSE(media::RmtListFromJson(ParseJson(L"{}"), kept));
    EXPECT_FALSE(media::RmtListFromJson(ParseJson(LR"({"RMT":{}})"), kept));
    EXPECT_FALSE(media::RmtListFromJson(ParseJson(LR"({"RMT":[1]})"), kept));
    // Members of the wrong kind do not fail the read but leave defaults: a numeric name, a
    // negative preroll, a numeric command. AtStart given as a JSON true is not taken either.
    EXPECT_TRUE(media::RmtListFromJson(
        ParseJson(LR"({"RMT":{"ELEM":[1,{"Name":7,"AtStart":true,"Preroll":-1,"Cmd":5},"x"]}})"), kept));
    ASSERT_EQ(kept.size(), 2u);  // appended; only the object entry counts
    EXPECT_EQ(kept[1]->GetName(), L"");
    EXPECT_FALSE(kept[1]->GetAtStart());
    EXPECT_EQ(kept[1]->GetPreroll(), 0u);
    EXPECT_TRUE(kept[1]->GetCmd().empty());

    // Clone returns a raw pointer that the caller must delete. It keeps the destinations, which
    // the JSON form leaves out.
    std::unique_ptr<media::RmtElem> clone(kept[0]->Clone());
    EXPECT_EQ(clone->GetDestinations(), (std::vector<std::wstring>{L"lost in JSON"}));
}

}  // namespace rmt_elem_test
