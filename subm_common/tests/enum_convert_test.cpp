#include <gtest/gtest.h>

#include "text/EnumConvert.h"

TEST(EnumConvert, NamesBothWaysWithLowerValueWinningSharedName) {
    cmn::EnumConvert table({{0, L"Undefined"}, {1, L"One"}, {2, L"Shared"}, {5, L"Shared"}, {-3, L"Minus"}});
    EXPECT_EQ(table.ValueToName(1), L"One");
    EXPECT_EQ(table.ValueToName(-3), L"Minus");
    EXPECT_EQ(table.ValueToName(4), L"");  // no entry: the default name
    EXPECT_EQ(table.DefaultName(), L"");
    EXPECT_EQ(table.ToValue<int>(L"Shared", -1), 2);
    EXPECT_EQ(table.ToValue<int>(L"Minus", 0), -3);

    struct Miss {
        const wchar_t* text;
    };
    for (const Miss& m : {Miss{L"one"}, Miss{L"One "}, Miss{L""}, Miss{L"Undefine"}}) {
        int64_t v = 77;
        EXPECT_FALSE(table.NameToValue(m.text, v)) << m.text;
        EXPECT_EQ(v, 77);
    }
}
