/*
 * Pins down the behaviour of JSON::Value in memory: typed reads, element and member access, path
 * walks, deletion, copying, moving, and the storage of texts and objects. Failures are compared by
 * their exact exception text through Read and ReadMessage, so the wording of a message is part of
 * what the tests hold fixed. Two distinctions run through the cases: access through a const
 * reference reports what is missing where plain indexing creates it, and an undefined value takes
 * on a kind at first use where a value of another kind refuses. Storage is checked from outside,
 * by comparing addresses and by writing trees out and parsing them again.
 */
#include "json/json_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json_test_helpers.h"
#include "text/text_conv.h"

namespace {

using JSON::Value;

// The overloads cover bool, long, unsigned long, double and wstring. Passing a short or an int
// would be ambiguous between them, which is why Read casts to the widest type of the same sort
// first.
std::string Repr(bool v) {
    return v ? "true" : "false";
}
std::string Repr(long v) {
    return std::to_string(v);
}
std::string Repr(unsigned long v) {
    return std::to_string(v);
}
// 17 significant digits tell any two doubles apart and show the rounding of a float: 0.1 prints as
// 0.10000000000000001, and after passing through float as 0.10000000149011612.
std::string Repr(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
std::string Repr(const std::wstring& v) {
    return text::UTF16_UTF8(v);
}

// "=" and the value read, or "!" and the exception text.
template <typename T>
std::string Read(const Value& v) {
    // The copy-initialisation is the point of the helper, as it goes through the value's implicit
    // conversion to T. An exception of another type is not caught and fails the test.
    try {
        T result = v;
        // bool has to be picked out first: it is an unsigned type to the traits, so the last
        // branch would print it as 1 instead of true.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::wstring>)
            return std::string("=").append(Repr(result));
        else if constexpr (std::is_floating_point_v<T>)
            return std::string("=").append(Repr(static_cast<double>(result)));
        else if constexpr (std::is_signed_v<T>)
            return std::string("=").append(Repr(static_cast<long>(result)));
        else
            return std::string("=").append(Repr(static_cast<unsigned long>(result)));
    } catch (const JSON::Exception& e) {
        return std::string("!") + e.what();
    }
}

// The closing text equals none of the expected messages, so a call that fails to throw shows up as
// a mismatch.
std::string ReadMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Reads every kind of value as every supported type and compares the results with a table. An
// entry starting with "=" is a value, one with "!" an error.
TEST(JsonValue, TypedReadMatrixGivesValueOrExactError) {
    const std::string B = "!access numeric value for object with another type";
    const std::string I = "!access 'int' value for object with another type";
    const std::string L = "!access 'int64_t' value for object with another type";
    const std::string U = "!access 'unsigned int' value for object with another type";
    const std::string UL = "!access 'uint64_t' value for object with another type";
    const std::string D = "!access 'double' value for object with another type";
    const std::string S = "!access 'wstring' value for non-string object";
    const std::string O16 = "!overflow 'int16_t' value", O32 = "!overflow 'int32_t' value";
    const std::string OU16 = "!overflow 'uint16_t' value", OU32 = "!overflow 'uint32_t' value";

    struct Row {
        const char* name;
        std::function<void(Value&)> make;
        // bool, short, int, long, unsigned short, unsigned int, unsigned long, double, float, wstring
        std::vector<std::string> expected;
    };
    // Rules behind the rows: numbers read as bool by being non-zero, which makes NaN true, and
    // null reads as false. Integers convert to double, but a double is refused as an integer even
    // when it is 5.0. Narrow reads check the range: 70000 overflows both 16-bit types and fits the
    // 32-bit ones. The 64-bit unsigned read does not, so -1 gives 18446744073709551615 there while
    // the narrower unsigned types report overflow.
    const std::vector<Row> rows = {
        {"undefined", [](Value&) {}, {B, I, I, L, U, U, UL, D, D, S}},
        {"null", [](Value& v) { v = JSON::LiteralValue_Null; }, {"=false", I, I, L, U, U, UL, D, D, S}},
        {"false", [](Value& v) { v = false; }, {"=false", I, I, L, U, U, UL, D, D, S}},
        {"true", [](Value& v) { v = true; }, {"=true", I, I, L, U, U, UL, D, D, S}},
        {"int 5", [](Value& v) { v = 5; }, {"=true", "=5", "=5", "=5", "=5", "=5", "=5", "=5", "=5", S}},
        {"int 0", [](Value& v) { v = 0; }, {"=false", "=0", "=0", "=0", "=0", "=0", "=0", "=0", "=0", S}},
        {"int -1",
         [](Value& v) { v = -1; },
         {"=true", "=-1", "=-1", "=-1", OU16, OU32, "=18446744073709551615", "=-1", "=-1", S}},
        {"int 70000",
         [](Value& v) { v = 70000; },
         {"=true", O16, "=70000", "=70000", OU16, "=70000", "=70000", "=70000", "=70000", S}},
        {"int 2^40",
         [](Value& v) { v = 1L << 40; },
         {"=true", O16, O32, "=1099511627776", OU16, OU32, "=1099511627776", "=1099511627776",
          "=1099511627776", S}},
        {"int min",
         [](Value& v) { v = LONG_MIN; },
         {"=true", O16, O32, "=-9223372036854775808", OU16, OU32, "=9223372036854775808",
          "=-9.2233720368547758e+18", "=-9.2233720368547758e+18", S}},
        {"double 5.0", [](Value& v) { v = 5.0; }, {"=true", I, I, L, U, U, UL, "=5", "=5", S}},
        {"double 0.0", [](Value& v) { v = 0.0; }, {"=false", I, I, L, U, U, UL, "=0", "=0", S}},
        {"double NaN",
         [](Value& v) { v = std::numeric_limits<double>::quiet_NaN(); },
         {"=true", I, I, L, U, U, UL, "=nan", "=nan", S}},
        {"double 0.1",
         [](Value& v) { v = 0.1; },
         {"=true", I, I, L, U, U, UL, "=0.10000000000000001", "=0.10000000149011612", S}},
        {"string", [](Value& v) { v = L"x\u0416"; }, {B, I, I, L, U, U, UL, D, D, "=x\xD0\x96"}},
        {"object", [](Value& v) { v[L"a"] = 1; }, {B, I, I, L, U, U, UL, D, D, S}},
        {"array", [](Value& v) { v[0] = 1; }, {B, I, I, L, U, U, UL, D, D, S}},
    };
    for (const Row& row : rows) {
        Value v;
        row.make(v);
        // The order of these ten reads must stay in step with the columns of `expected`.
        std::vector<std::string> got = {
            Read<bool>(v),           Read<short>(v),        Read<int>(v),           Read<long>(v),
            Read<unsigned short>(v), Read<unsigned int>(v), Read<unsigned long>(v), Read<double>(v),
            Read<float>(v),          Read<std::wstring>(v)};
        EXPECT_EQ(got, row.expected) << row.name;
    }
    // The view is tested apart from the table, since Repr has no overload for it.
    Value s;
    s = L"view";
    EXPECT_EQ(static_cast<std::wstring_view>(s), L"view");
    Value n;
    n = 3;
    EXPECT_EQ(ReadMessage([&] { (void)static_cast<std::wstring_view>(n); }),
              "access 'wstring' value for non-string object");
}

// Plain assignment may change the kind freely, and nothing of the old payload may stay readable
// under the new kind.
TEST(JsonValue, AssignmentReplacesKindAndPayload) {
    Value v;
    v = L"text";
    v = 7;
    EXPECT_EQ(v.Type(), JSON::ObjectType_Integer);
    EXPECT_EQ(static_cast<int>(v), 7);
    EXPECT_EQ(ReadMessage([&] { (void)static_cast<const std::wstring&>(v); }),
              "access 'wstring' value for non-string object");
    v = L"again";  // the earlier text is gone
    EXPECT_EQ(static_cast<const std::wstring&>(v), L"again");

    // The value holds a string here. Indexing by key turns an undefined value into an object but
    // does not replace an existing string.
    EXPECT_EQ(ReadMessage([&] { v[L"member"] = 1; }), "access object{} item for non-object object");
}

// An integer above the signed range has the same 64 bits as a negative one, so the value also has
// to keep which of the two was assigned.
TEST(JsonValue, LargeUnsignedIsWrittenUnsignedAndReadBackEqual) {
    // Both sides of the signed limit: 2^63 is the smallest value that needs the unsigned form,
    // 2^63 - 1 the largest that does not. The other two are the ends of the unsigned range.
    const unsigned long values[] = {1UL << 63, ~0UL, (1UL << 63) - 1, 0};
    for (unsigned long u : values) {
        Value v;
        v = u;
        EXPECT_EQ(static_cast<unsigned long>(v), u);
        EXPECT_EQ(static_cast<long>(v), static_cast<long>(u));  // the bit pattern
        // Converted from the unsigned reading: 2^63 gives 9223372036854775808.0, where going
        // through the bit pattern would give the negative number.
        EXPECT_EQ(static_cast<double>(v), static_cast<double>(u));
        EXPECT_EQ(v.GetString(), std::to_wstring(u));
        Value back;
        // The parser must make the same distinction, or 18446744073709551615 would not survive
        // being written and read.
        ASSERT_TRUE(Value::Parse(v.GetString(), back));
        EXPECT_EQ(static_cast<unsigned long>(back), u);
        EXPECT_EQ(back.GetString(), std::to_wstring(u));
    }
    // A signed assignment over it is signed again.
    Value v;
    v = ~0UL;
    v = -1L;
    EXPECT_EQ(v.GetString(), L"-1");
    Value big;
    big = ~0UL;
    // A copy has to carry the unsigned state along with the bits, otherwise it would print -1.
    Value copy(big);
    EXPECT_EQ(copy.GetString(), L"18446744073709551615");
    EXPECT_EQ(ReadMessage([&] { (void)static_cast<unsigned int>(copy); }), "overflow 'uint32_t' value");
}

TEST(JsonValue, SetTypeKeepsSameKindAndRefusesAnother) {
    Value v;
    v.SetTypeObject();
    v[L"a"] = 1;
    v.SetTypeObject();  // unchanged
    EXPECT_EQ(v.ObjectSize(), 1u);
    // The refusal comes before anything is changed, so the member set above is still there
    // afterwards.
    EXPECT_EQ(ReadMessage([&] { v.SetTypeArray(); }),
              "invalid set type attempt; object already has another type");
    EXPECT_EQ(v.ObjectSize(), 1u);

    Value s;
    // Setting a kind on an undefined value gives it that kind's empty payload: an empty string
    // here, 0.0 for the double below.
    s.SetType(JSON::ObjectType_String);
    EXPECT_EQ(static_cast<const std::wstring&>(s), L"");
    Value d;
    d.SetType(JSON::ObjectType_Double);
    EXPECT_EQ(static_cast<double>(d), 0.0);
    JSON::Array a;
    EXPECT_EQ(a.Type(), JSON::ObjectType_Array);
    EXPECT_EQ(a.ArraySize(), 0u);
}

// Covers access that must not alter the value. The three member reads fail for different reasons,
// wrong kind, empty object and missing key, and each has its own text.
TEST(JsonValue, ReadOnlyAccessReportsEachFailure) {
    Value undefined, empty, obj, arr, num;
    empty.SetTypeObject();
    obj[L"a"] = 1;
    obj[L""] = 2;
    // Writing index 1 first gives an array of two whose element 0 is undefined, which the reads
    // below rely on.
    arr[1] = 5;
    num = 1;
    // The const references select the read-only overloads. On the plain objects the same
    // expressions would create the missing member.
    const Value& cu = undefined;
    const Value& ce = empty;
    const Value& co = obj;
    const Value& ca = arr;
    const Value& cn = num;

    EXPECT_EQ(ReadMessage([&] { cu[L"a"]; }), "access object{} item for non-object object");
    EXPECT_EQ(ReadMessage([&] { ce[L"a"]; }), "access item in empty object{}");
    EXPECT_EQ(ReadMessage([&] { co[L"b"]; }), "key not found in object{} for item access");
    // A null key pointer is taken as the empty key, which is why the object was given a member
    // under that name.
    EXPECT_EQ(static_cast<int>(co[static_cast<const wchar_t*>(nullptr)]), 2);
    EXPECT_EQ(static_cast<int>(co[std::wstring_view(L"a")]), 1);

    EXPECT_EQ(ReadMessage([&] { ca[-1]; }), "access array[] element with negative index");
    EXPECT_EQ(ReadMessage([&] { cn[0]; }), "access array[] element for non-array object");
    // The value is a number, yet the negative index is what gets reported: the sign is checked
    // before the kind.
    EXPECT_EQ(ReadMessage([&] { cn[static_cast<short>(-1)]; }), "access array[] element with negative index");
    // Index 2 is the first one past the end of the two elements, given once as a signed and once
    // as an unsigned type.
    EXPECT_EQ(ReadMessage([&] { ca[2]; }), "index out of array bounds in array[] element access");
    EXPECT_EQ(ReadMessage([&] { ca[2UL]; }), "index out of array bounds in array[] element access");
    EXPECT_EQ(static_cast<int>(ca[1U]), 5);
    EXPECT_EQ(ca[0].Type(), JSON::ObjectType_Undefined);

    // Find throws when the value is not an object and returns null for a missing key. FindEx gives
    // a null second part in both cases and does not throw.
    EXPECT_EQ(ReadMessage([&] { cu.Find(L"a"); }), "access object{} item for non-object object");
    EXPECT_EQ(co.Find(L"b"), nullptr);
    ASSERT_NE(co.Find(L"a"), nullptr);
    auto found = co.FindEx(L"a");
    EXPECT_EQ(found.first, L"a");
    EXPECT_EQ(found.second, co.Find(L"a"));
    EXPECT_EQ(cn.FindEx(L"a").second, nullptr);
    EXPECT_EQ(co.FindEx(L"zz").second, nullptr);

    EXPECT_EQ(ReadMessage([&] { cn.ArraySize(); }), "access array[] size for non-array object");
    EXPECT_EQ(ReadMessage([&] { ca.ObjectSize(); }), "access object{} size for non-object object");
    EXPECT_EQ(ReadMessage([&] { ca.EnumSubObjects([](const std::wstring&, const Value&) {}); }),
              "enumerate object{} items for non-object object");
    EXPECT_EQ(ReadMessage([&] { ca.GetMap(); }), "map access for a non-map object");
    EXPECT_EQ(co.GetMap().size(), 2u);

    std::vector<std::wstring> keys;
    co.EnumSubObjects([&](const std::wstring& k, const Value&) { keys.push_back(k); });
    // The order is that of the keys, not of insertion: the empty key comes first though it was
    // added second.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"", L"a"}));
}

TEST(JsonValue, IndexWriteGrowsArrayAndRejectsNegativeFirst) {
    Value v;
    // The index is checked before the undefined value becomes an array, so a refused write leaves
    // it undefined.
    EXPECT_EQ(ReadMessage([&] { v[-1]; }), "access array[] element with negative index");
    EXPECT_EQ(v.Type(), JSON::ObjectType_Undefined);
    // Writing index 5 makes six elements, with those in between undefined. Index 2 then lies
    // inside and changes nothing in the size, and index 16 grows the array to 17 while the earlier
    // elements keep their values.
    v[5] = 1;
    EXPECT_EQ(v.ArraySize(), 6u);
    EXPECT_EQ(v[4].Type(), JSON::ObjectType_Undefined);
    v[2UL] = 2;
    EXPECT_EQ(v.ArraySize(), 6u);
    v[static_cast<unsigned short>(16)] = 3;
    EXPECT_EQ(v.ArraySize(), 17u);
    EXPECT_EQ(static_cast<int>(v[5]), 1);

    Value s;
    s = L"x";
    EXPECT_EQ(ReadMessage([&] { s[0]; }), "access array[] element for non-array object");
    EXPECT_EQ(ReadMessage([&] { s[L"k"]; }), "access object{} item for non-object object");
}

TEST(JsonValue, SetArraySizeGivesNewElementsTheKind) {
    Value v;
    // The kind goes to the elements this call adds. Growing again without one leaves the new
    // elements undefined, and a smaller size cuts the array.
    v.SetArraySize(3, JSON::ObjectType_Object);
    ASSERT_EQ(v.ArraySize(), 3u);
    EXPECT_EQ(v[2].Type(), JSON::ObjectType_Object);
    v.SetArraySize(5);
    EXPECT_EQ(v[4].Type(), JSON::ObjectType_Undefined);
    v.SetArraySize(1);
    EXPECT_EQ(v.ArraySize(), 1u);
    Value n;
    n = 1;
    // A number is not turned into an array; the error is the same one SetTypeArray gives.
    EXPECT_EQ(ReadMessage([&] { n.SetArraySize(2); }),
              "invalid set type attempt; object already has another type");
}

// Reserving makes room without making elements: an undefined value becomes an array that is still
// written as [].
TEST(JsonValue, ReservedArrayKeepsItsElementsAndIndexesWrite) {
    Value v;
    v.ReserveArray(3);
    EXPECT_EQ(v.Type(), JSON::ObjectType_Array);
    EXPECT_EQ(v.GetString(), L"[]");
    v[1] = 7;
    // The address is taken with two elements in use and room for three, so the next write has to
    // go in without moving them.
    const Value* second = &v[1];
    v[2] = 8;  // within the room reserved: the elements stay where they are
    EXPECT_EQ(&v[1], second);
    v.ReserveArray(1);  // never shrinks or drops elements
    // Index 3 is beyond the room reserved, so the array has to grow here. Contents must survive
    // this, but the address taken earlier is not used again.
    v[3] = L"x";
    ASSERT_EQ(v.ArraySize(), 4u);
    EXPECT_EQ(v[0].Type(), JSON::ObjectType_Undefined);
    EXPECT_EQ(static_cast<int>(v[1]), 7);
    Value o;
    o[L"k"] = 1;
    EXPECT_EQ(ReadMessage([&] { o.ReserveArray(2); }), "invalid reserve attempt; object is not an array");
}

// FindSorted looks up a sorted list of keys in one call and fills one result slot for each key,
// null where the member is absent.
TEST(JsonValue, FindSortedFindsEveryMemberInOneWalk) {
    Value v;
    for (const wchar_t* key : {L"B", L"a", L"ab", L"b_", L"Z"})
        v[key] = std::wstring(key);
    // Keys in code-unit order, some absent: before, between and after the members.
    const std::wstring_view keys[] = {L"A", L"B", L"Z", L"_", L"a", L"aa", L"ab", L"b_", L"c"};
    const wchar_t* const expected[] = {nullptr, L"B", L"Z", nullptr, L"a", nullptr, L"ab", L"b_", nullptr};
    // Left uninitialised on purpose of the check: the call has to write every slot, the absent
    // keys included.
    const Value* found[std::size(keys)];
    v.FindSorted(keys, std::size(keys), found);
    for (size_t i = 0; i < std::size(keys); ++i) {
        SCOPED_TRACE(text::UTF16_UTF8(std::wstring(keys[i])));
        if (expected[i] == nullptr) {
            EXPECT_EQ(found[i], nullptr);
        } else {
            ASSERT_NE(found[i], nullptr);
            EXPECT_EQ(static_cast<const std::wstring&>(*found[i]), expected[i]);
        }
    }
    // Not an object: nothing is found and nothing throws.
    for (const Value& other : {Value(), Value(JSON::Array())}) {
        // Filled with non-null pointers first, so the nulls checked below can come from nowhere
        // but the call.
        const Value* none[2] = {&v, &v};
        other.FindSorted(keys, 2, none);
        EXPECT_EQ(none[0], nullptr);
        EXPECT_EQ(none[1], nullptr);
    }
}

// A reader of a tree it drops afterwards moves texts out: the string stays a string, empty, and
// the rest of the tree is untouched; any other kind throws as the text read does.
TEST(JsonValue, TakeStringLeavesAnEmptyStringInAWholeTree) {
    // Takes the text out of one member at a time and writes the whole tree after it, to show that
    // the other members are unchanged.
    Value v;
    v[L"a"] = std::wstring(5000, L'x');  // beyond any inline storage
    v[L"b"] = L"s";
    v[L"n"] = 3;
    Value* a = v.Find(L"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->TakeString(), std::wstring(5000, L'x'));
    EXPECT_EQ(a->Type(), JSON::ObjectType_String);
    EXPECT_EQ(v.GetString(), L"{\"a\":\"\",\"b\":\"s\",\"n\":3}");
    // Taking a second time is allowed and gives the empty text that the first one left.
    EXPECT_EQ(a->TakeString(), L"");
    const std::wstring_view keys[] = {L"b", L"n"};
    // Non-const result slots get pointers through which the members can be changed, so a reader
    // can look keys up and take their texts in one go.
    Value* found[2];
    v.FindSorted(keys, 2, found);
    ASSERT_NE(found[0], nullptr);
    EXPECT_EQ(found[0]->TakeString(), L"s");
    try {
        found[1]->TakeString();
        FAIL();
    } catch (const JSON::Exception& e) {
        EXPECT_STREQ(e.what(), "access 'wstring' value for non-string object");
    }
    // The refused take from the number left it in place: n is still written as 3.
    EXPECT_EQ(v.GetString(), L"{\"a\":\"\",\"b\":\"\",\"n\":3}");
    EXPECT_EQ(v.Find(L"zz"), nullptr);
    Value number;
    number = 1;
    EXPECT_THROW(number.Find(L"a"), JSON::Exception);
}

TEST(JsonValue, PathWalks) {
    Value v;
    // At creates each level that is missing, so one assignment makes the objects a and b and the
    // number c.
    v.At(L"a/b/c", L'/') = 1;
    EXPECT_EQ(v[L"a"][L"b"].Type(), JSON::ObjectType_Object);
    EXPECT_EQ(static_cast<int>(v.At(L"a/b/c", L'/')), 1);
    v[L"n"] = 5;

    const Value& c = v;
    ASSERT_NE(c.FindMultiKey(L"a/b/c", L'/'), nullptr);
    EXPECT_EQ(static_cast<int>(*c.FindMultiKey(L"a/b/c", L'/')), 1);
    // A missing key on the way ends the search with null, and the rest of the path is not looked
    // at.
    EXPECT_EQ(c.FindMultiKey(L"x/b", L'/'), nullptr);
    // A separator at the end leaves an empty last key, and an empty path is one empty key; both
    // are errors, not misses.
    EXPECT_EQ(ReadMessage([&] { c.FindMultiKey(L"a/", L'/'); }), "invalid key");
    EXPECT_EQ(ReadMessage([&] { c.FindMultiKey(L"", L'/'); }), "invalid key");
    EXPECT_EQ(ReadMessage([&] { c.FindMultiKey(L"n/b", L'/'); }),
              "access object{} item for non-object object");
    EXPECT_EQ(ReadMessage([&] { v.At(L"n/b", L'/'); }), "access object{} item for non-object object");

    // Deleting tells two cases apart. When the walk towards the parent fails, as at a/x or inside
    // the number n, there is nothing to delete and the result is false. When the direct parent
    // exists but is not an object, as for n/x, it throws.
    EXPECT_FALSE(v.DeleteMultiKey(L"a/x/c", L'/'));
    EXPECT_FALSE(v.DeleteMultiKey(L"n/x/y", L'/'));
    EXPECT_EQ(ReadMessage([&] { v.DeleteMultiKey(L"n/x", L'/'); }),
              "attempt to delete subobject{} for non-object");
    EXPECT_TRUE(v.DeleteMultiKey(L"a/b/c", L'/'));
    EXPECT_EQ(c.FindMultiKey(L"a/b/c", L'/'), nullptr);
    // Just the last key is removed; the emptied parent b stays in the tree.
    EXPECT_EQ(v[L"a"][L"b"].ObjectSize(), 0u);
}

TEST(JsonValue, DeleteRules) {
    Value v;
    // Nothing is deleted, but the undefined value becomes an object all the same.
    EXPECT_FALSE(v.Delete(L"a"));
    EXPECT_EQ(v.Type(), JSON::ObjectType_Object);
    v[L"a"] = 1;
    EXPECT_TRUE(v.Delete(L"a"));
    EXPECT_FALSE(v.Delete(L"a"));

    Value n;
    n = 1;
    // A number refuses every form of deletion, and each call names what it wanted to remove.
    EXPECT_EQ(ReadMessage([&] { n.Delete(L"a"); }), "attempt to delete subobject{} for non-object");
    EXPECT_EQ(ReadMessage([&] { n.Delete(size_t(0)); }),
              "attempt to delete array element for non-array value");
    EXPECT_EQ(ReadMessage([&] { n.DeleteAll(); }),
              "attempt to delete all content; must be object/array/string");
    EXPECT_EQ(ReadMessage([&] { n.ClearArray(); }), "invalid clear array attempt; object is not an array");

    Value a;
    for (int i = 0; i < 4; ++i)
        a[i] = i;
    // Removes the 1 from 0, 1, 2, 3, and the later elements move down, so index 1 now holds 2 and
    // index 3 is out of bounds.
    a.Delete(size_t(1));
    ASSERT_EQ(a.ArraySize(), 3u);
    EXPECT_EQ(static_cast<int>(a[1]), 2);
    EXPECT_EQ(ReadMessage([&] { a.Delete(size_t(3)); }), "index out of array bounds in array delete element");
    // Empties the array but keeps its kind; the string below likewise becomes an empty string and
    // not an undefined value.
    EXPECT_TRUE(a.DeleteAll());
    EXPECT_EQ(a.Type(), JSON::ObjectType_Array);
    EXPECT_EQ(a.ArraySize(), 0u);

    Value s;
    s = L"abc";
    EXPECT_TRUE(s.DeleteAll());
    EXPECT_EQ(static_cast<const std::wstring&>(s), L"");

    Value u;
    u.ClearArray();
    EXPECT_EQ(u.Type(), JSON::ObjectType_Array);
}

// 300 characters go in and 255 come out. A null text is accepted and reads as an empty message.
TEST(JsonValue, ExceptionMessageIsCutTo255) {
    std::string longText(300, 'x');
    JSON::Exception e(longText.c_str());
    EXPECT_EQ(std::string(e.what()), std::string(255, 'x'));
    EXPECT_STREQ(JSON::Exception(nullptr).what(), "");
}

// The helpers replace the throwing reads where a default or a bool is enough. A missing key, a
// wrong kind and a value out of range all count as failure, as does a container that is not an
// object.
TEST(JsonValue, TryHelpersNeverThrow) {
    Value v;
    v[L"n"] = 70000;
    v[L"s"] = L"text";
    v[L"d"] = 2.5;
    EXPECT_EQ(v.TryGet<int>(L"n", 7), 70000);
    // 70000 is above 65535, so the default is returned and not the truncated 4464.
    EXPECT_EQ(v.TryGet<unsigned short>(L"n", 7), 7);  // out of range
    EXPECT_EQ(v.TryGet<int>(L"missing", 7), 7);
    EXPECT_EQ(v.TryGet<int>(L"d", 7), 7);  // a double is never read as an integer
    EXPECT_EQ(v.TryGet<double>(L"n", 0.0), 70000.0);
    EXPECT_EQ(v.TryGet<std::wstring>(L"s", L"def"), L"text");
    EXPECT_EQ(v.TryGet<std::wstring>(L"n", L"def"), L"def");
    EXPECT_TRUE(v.TryGet<bool>(L"n", false));
    Value arr;
    arr[0] = 1;
    EXPECT_EQ(arr.TryGet<int>(L"a", 7), 7);

    unsigned int out = 99;
    EXPECT_TRUE(v.GetTry(out, L"n"));
    EXPECT_EQ(out, 70000u);
    out = 99;
    EXPECT_FALSE(v.GetTry(out, L"s"));
    EXPECT_FALSE(v.GetTry(out, L"missing"));
    EXPECT_FALSE(arr.GetTry(out, L"n"));
    // Checked after three failed reads in a row, for a wrong kind, a missing key and a non-object:
    // none of them may write to the output.
    EXPECT_EQ(out, 99u);

    Value list;
    list[0] = L"a";
    list[1] = L"b";
    // Starts with an old entry to show that a successful read replaces the contents and does not
    // append to them.
    std::vector<std::wstring> texts = {L"old"};
    EXPECT_TRUE(list.TryGetArray(texts));
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"a", L"b"}));
    // The number at index 2 makes the read fail. The result holds a and b, while the d behind the
    // number is not in it. A value that is no array leaves the output empty.
    list[2] = 3;
    list[3] = L"d";
    EXPECT_FALSE(list.TryGetArray(texts));
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_FALSE(v.TryGetArray(texts));
    EXPECT_TRUE(texts.empty());
}

TEST(JsonValue, CopyIsDeepAndMoveLeavesKindWithEmptyPayload) {
    Value v;
    v[L"a"][0] = L"x";
    v[L"b"] = 2.5;
    Value copy(v);
    copy[L"a"][0] = L"changed";
    EXPECT_EQ(static_cast<const std::wstring&>(v[L"a"][0]), L"x");
    EXPECT_TRUE(json_test::Equal(Value(v), v));

    // The moved-from value is used on purpose: it stays an object with no members, so its kind can
    // still be relied on after a move.
    Value moved(std::move(v));
    EXPECT_EQ(v.Type(), JSON::ObjectType_Object);
    EXPECT_EQ(v.ObjectSize(), 0u);
    EXPECT_EQ(moved.ObjectSize(), 2u);

    // Assigning a member of a tree to the tree itself, by copy and by move.
    Value t;
    t[L"inner"][L"k"] = 1;
    // The source lives inside the destination, so the assignment has to secure it before the old
    // tree is released. The move below has the same problem.
    t = t[L"inner"];
    EXPECT_EQ(t.GetString(), L"{\"k\":1}");
    Value m;
    m[L"inner"][0] = 1;
    m = std::move(m[L"inner"]);
    EXPECT_EQ(m.GetString(), L"[1]");
    Value w;
    w[L"t"] = L"abc";
    // The view points into the text of a member that this assignment destroys, so the characters
    // must be copied out first.
    w = static_cast<std::wstring_view>(w[L"t"]);
    EXPECT_EQ(static_cast<const std::wstring&>(w), L"abc");
}

// Copying, writing, clearing, assigning and destroying are each run on this tree, so a version of
// any of them that recursed once for each level would exhaust the stack.
TEST(JsonValue, DeepTreeCopiesDestroysAndWritesWithoutRecursion) {
    // Far deeper than any stack could take one frame per level.
    const int depth = 200000;
    Value root;
    Value* v = &root;
    // Even levels become arrays and odd ones objects, 100000 of each, with the number 1 at the
    // bottom.
    for (int i = 0; i < depth; ++i)
        v = &(i % 2 ? (*v)[L"k"] : (*v)[0]);
    *v = 1;
    Value copy(root);
    std::wstring text = copy.GetString();
    // An array level adds the 2 characters of [], an object level the 6 of {"k":}, and the number
    // adds 1: 200000 + 600000 + 1 = 800001.
    EXPECT_EQ(text.size(), size_t(depth / 2) * 2 + size_t(depth / 2) * 6 + 1);
    copy.Clear();
    Value assigned;
    assigned = root;
    // Destroys the source tree, so the text written next must come from nodes that the assigned
    // value owns itself.
    root = Value();
    EXPECT_EQ(assigned.GetString().size(), text.size());
}

// The wide form a reader takes is made once and kept, whether the text sits inside the value, in
// a block of its own or is wide already; readers on several threads at once get the one object,
// which lives until the text changes and leaves copies, the written text and TakeString alone.
TEST(JsonValue, WideFormOfATextIsMadeOnceAndKept) {
    // The samples run from empty to 300 characters and mix plain ASCII with letters inside and
    // beyond Latin-1.
    const std::wstring samples[] = {
        L"", L"a", std::wstring(11, L'k'), std::wstring(12, L'\u00e9'), L"2024-06-11T05:05:00", std::wstring(20, L'z'),
        std::wstring(300, L'q'), L"\u0416\u0438", std::wstring(40, L'\u20ac'),
    };
    for (const std::wstring& text : samples) {
        SCOPED_TRACE(text.size());
        Value v;
        v[L"s"] = text;
        const Value& s = v[L"s"];
        // One slot for each thread, so the readers share nothing but the value under test.
        const std::wstring* seen[4] = {};
        std::vector<std::thread> readers;
        // `slot` is a reference to an array element, so capturing it by reference stays valid
        // after the loop moves on. The slots are read after the joins, when the writes are
        // complete.
        for (const std::wstring*& slot : seen)
            readers.emplace_back([&s, &slot] { slot = &static_cast<const std::wstring&>(s); });
        for (std::thread& t : readers)
            t.join();
        const std::wstring& wide = s;
        // Comparing addresses, not texts, proves that the racing readers were all given one
        // object.
        for (const std::wstring* p : seen)
            EXPECT_EQ(p, &wide);
        EXPECT_EQ(wide, text);
        EXPECT_EQ(static_cast<std::wstring_view>(s).data(), wide.data());
        const Value copy = v;
        EXPECT_EQ(static_cast<const std::wstring&>(copy[L"s"]), text);
        v[L"n"] = 1;  // the tree grows elsewhere
        EXPECT_EQ(&static_cast<const std::wstring&>(v[L"s"]), &wide);
        EXPECT_EQ(wide, text);
        // The copy was taken before n was added and n sorts ahead of s, so the expected text is
        // the new member followed by the copy's text without its opening brace.
        EXPECT_EQ(v.GetStringUtf8(), "{\"n\":1," + copy.GetStringUtf8().substr(1));
        EXPECT_EQ(v.Find(L"s")->TakeString(), text);
        EXPECT_EQ(static_cast<const std::wstring&>(v[L"s"]), L"");
        // A new text after the take must be read afresh, not from a wide form kept from before.
        v[L"s"] = text + L"!";
        EXPECT_EQ(static_cast<const std::wstring&>(v[L"s"]), text + L"!");
    }
}

// Text beyond Latin-1 (assigned, or parsed, in a few units or beyond what a thread keeps of
// blocks) reads the same whichever use comes first: the wide form, TakeString, a copy or the
// writer.
TEST(JsonValue, WideTextGivesTheSameTextToEveryFirstUse) {
    // Each combination of sample, origin and first use starts from a new value, so that no earlier
    // read can have prepared the text.
    const std::wstring samples[] = {L"\u0416", L"\u0416\u0438 \u00e9", std::wstring(700, L'\u20ac') + L"x",
                                    L"\U0001F3B5 a"};
    enum Use { kWide, kTake, kCopy, kWrite };
    for (const std::wstring& text : samples) {
        for (bool parsed : {false, true}) {
            for (Use use : {kWide, kTake, kCopy, kWrite}) {
                SCOPED_TRACE(std::to_string(text.size()) + (parsed ? " parsed" : " assigned") + " use " +
                             std::to_string(use));
                Value v;
                if (parsed) {
                    // Parsing needs JSON text, so a second value writes it and the value under
                    // test is read from that.
                    Value model;
                    model[L"s"] = text;
                    ASSERT_TRUE(Value::Parse(model.GetStringUtf8(), v));
                } else {
                    v[L"s"] = text;
                }
                Value* s = v.Find(L"s");
                ASSERT_NE(s, nullptr);
                // above U+FFFF the parser stores a surrogate pair, an assignment the character
                std::wstring expected = text;
                // U+1F3B5 less 0x10000 is 0xF3B5; its upper ten bits 0x3C and lower ten bits 0x3B5
                // give the pair D83C DFB5. An assigned text has it too once it has been written
                // and parsed back, hence the kWrite case.
                if ((parsed || use == kWrite) && text[0] == L'\U0001F3B5')
                    expected = std::wstring(L"\xD83C\xDFB5") + text.substr(1);
                switch (use) {
                    case kWide:
                        EXPECT_EQ(static_cast<const std::wstring&>(*s), expected);
                        break;
                    case kTake:
                        EXPECT_EQ(s->TakeString(), expected);
                        EXPECT_EQ(static_cast<const std::wstring&>(*s), L"");
                        break;
                    case kCopy: {
                        const Value copy = *s;
                        // Clearing the tree also ends the life of the member `s` points to, so the
                        // copy must hold a text of its own.
                        v.Clear();
                        EXPECT_EQ(static_cast<const std::wstring&>(copy), expected);
                        break;
                    }
                    case kWrite: {
                        Value back;
                        ASSERT_TRUE(Value::Parse(v.GetString(), back));
                        EXPECT_EQ(static_cast<const std::wstring&>(back[L"s"]), expected);
                        break;
                    }
                }
            }
        }
    }
}

}  // namespace

namespace json_value_test {

// A parsed object is kept in one block when it fits (below 64 KiB, every key below 16384 units)
// and with an index otherwise; both forms read, write, copy and change alike, and a member
// removed or added leaves references to the others valid (under ASan a dangling one fails).
TEST(JsonValue, ObjectsInAndBeyondOneBlockReadWriteAndChangeAlike) {
    struct Case {
        const char* name;
        size_t members;
        size_t longKey;  // the length of one key more, 0 for none
        bool wideKeys;
    };
    // The key lengths 16383 and 16384 stand on either side of the limit for one block, and the
    // 2100 members aim at its size limit instead. Wide keys go through both forms as well.
    const Case cases[] = {
        {"small", 3, 0, false},
        {"wide keys", 5, 0, true},
        {"key just fits", 2, 16383, false},
        {"key too long", 2, 16384, false},
        {"wide key too long", 2, 20000, true},
        {"too many members", 2100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> keys;
        for (size_t i = 0; i < c.members; ++i)
            keys.push_back((c.wideKeys && i % 2 ? L"ключ" : L"key") + std::to_wstring(i));
        if (c.longKey != 0)
            keys.push_back(std::wstring(c.longKey, c.wideKeys ? L'ж' : L'k'));
        // Members are written in key order, so with sorted keys the text built here can be
        // compared directly with what GetString returns. As texts, key10 comes before key2.
        std::sort(keys.begin(), keys.end());
        std::wstring text = L"{";
        // Even positions get a number and odd ones a string, so both kinds of member are stored.
        // The small case begins {"key0":0,"key1":"a text of some length 1".
        for (size_t i = 0; i < keys.size(); ++i)
            text += (i ? L",\"" : L"\"") + keys[i] + (i % 2 ? L"\":\"a text of some length " : L"\":") +
                    std::to_wstring(i) + (i % 2 ? L"\"" : L"");
        text += L"}";
        Value v;
        ASSERT_TRUE(Value::Parse(text, v));
        // The UTF-8 parse goes into the value that already holds the first result, so it also has
        // to replace a full tree.
        ASSERT_TRUE(Value::Parse(text::UTF16_UTF8(text), v));
        EXPECT_EQ(v.GetString(), text);
        ASSERT_EQ(v.ObjectSize(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto [key, member] = v.FindEx(keys[i]);
            ASSERT_NE(member, nullptr) << i;
            EXPECT_EQ(key, keys[i]);
            EXPECT_EQ(member->GetString(), (i % 2 ? L"\"a text of some length " : L"") + std::to_wstring(i) +
                                               (i % 2 ? L"\"" : L""));
        }
        Value copy(v);
        EXPECT_EQ(copy.GetString(), text);

        // The reference is taken before the object changes. Removing the first member and adding
        // another must neither move nor alter the one it refers to.
        const Value& last = v[keys.back()];
        const std::wstring lastText = last.GetString();
        ASSERT_TRUE(v.Delete(keys.front()));
        EXPECT_EQ(v.Find(keys.front()), nullptr);
        v[L"added"] = L"a new member";
        EXPECT_EQ(&v[keys.back()], &last);
        EXPECT_EQ(last.GetString(), lastText);
        EXPECT_EQ(static_cast<const std::wstring&>(v[L"added"]), L"a new member");
        // One member went and one came, so the count is as before; the copy made earlier still has
        // the old text.
        EXPECT_EQ(v.ObjectSize(), keys.size());
        EXPECT_EQ(copy.GetString(), text);
    }
}

}  // namespace json_value_test
