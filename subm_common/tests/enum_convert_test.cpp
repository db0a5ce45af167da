/*
 * Checks a two-way table between enumeration values and wide names, first built by hand, then
 * generated by macros from one list that also defines the enumeration.
 */
#include <gtest/gtest.h>

#include "text/EnumConvert.h"

TEST(EnumConvert, NamesBothWaysWithLowerValueWinningSharedName) {
    cmn::EnumConvert table({{0, L"Undefined"}, {1, L"One"}, {2, L"Shared"}, {5, L"Shared"}, {-3, L"Minus"}});
    EXPECT_EQ(table.ValueToName(1), L"One");
    EXPECT_EQ(table.ValueToName(-3), L"Minus");
    EXPECT_EQ(table.ValueToName(4), L"");  // no entry: the default name
    EXPECT_EQ(table.DefaultName(), L"");
    // Values 2 and 5 share this name, and the lower one is returned. The second argument is the
    // fallback for unknown names.
    EXPECT_EQ(table.ToValue<int>(L"Shared", -1), 2);
    EXPECT_EQ(table.ToValue<int>(L"Minus", 0), -3);

    struct Miss {
        const wchar_t* text;
    };
    // Matching is exact: case, a trailing blank, an empty text and a mere beginning all miss, and
    // a miss leaves the output at 77.
    for (const Miss& m : {Miss{L"one"}, Miss{L"One "}, Miss{L""}, Miss{L"Undefine"}}) {
        int64_t v = 77;
        EXPECT_FALSE(table.NameToValue(m.text, v)) << m.text;
        EXPECT_EQ(v, 77);
    }
}

namespace enum_convert_test {

// The optional third argument gives a name that differs from the enumerator, here "http" for Http.
#define ENUM_CONVERT_TEST_LIST(X) X(Off, 0) X(Http, 2, "http") X(Minus, -3)
CMN_ENUM_CLASS(ListedKind, int32_t, ENUM_CONVERT_TEST_LIST);

}  // namespace enum_convert_test

TEST(EnumConvert, OneListMakesTheEnumerationAndItsNames) {
    using enum_convert_test::ListedKind;
    static_assert(static_cast<int32_t>(ListedKind::Http) == 2 && static_cast<int32_t>(ListedKind::Minus) == -3);
    const cmn::EnumConvert table(CMN_ENUM_NAMES(ENUM_CONVERT_TEST_LIST));
    const cmn::EnumConvert::NameMap expected{{0, L"Off"}, {2, L"http"}, {-3, L"Minus"}};
    EXPECT_EQ(table.Names(), expected);
    EXPECT_EQ(table.ToValue(L"http", ListedKind::Off), ListedKind::Http);
    EXPECT_EQ(table.ToValue(L"Http", ListedKind::Off), ListedKind::Off);  // the given text replaces the name
}
