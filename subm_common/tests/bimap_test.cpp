/*
 * Checks a two-way table between enum values and texts: lookup in both directions, the fallback
 * for a miss, and which value a shared text gives back.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/Bimap.h"

namespace bimap_test {

enum class Colour : int { Unknown = 0, Red = 1, Crimson = 2, Blue = 3 };

TEST(Bimap, BothWaysWithDefaultsAndTheLowerValueKeepingASharedText) {
    const cmn::Bimap<Colour, std::wstring> table(
        {{Colour::Blue, L"blue"}, {Colour::Crimson, L"red"}, {Colour::Red, L"red"}}, Colour::Unknown, L"?");
    EXPECT_EQ(table.GetText(Colour::Crimson), L"red");
    EXPECT_EQ(table.GetText(Colour::Unknown), L"?");
    EXPECT_EQ(table.GetValue(L"red"), Colour::Red);
    EXPECT_EQ(table.GetValue(L"blue"), Colour::Blue);
    // Case and a trailing space count, so these miss.
    for (const wchar_t* miss : {L"Blue", L"blue ", L"", L"?"})
        EXPECT_EQ(table.GetValue(miss), Colour::Unknown) << miss;
}

}  // namespace bimap_test
