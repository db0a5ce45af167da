/*
 * Checks the tables that translate element enums to names and back. Each expected table is a list
 * of value and name rows, and one template runs every row in both directions and then tries texts
 * and values that must not match. A second test shuts the library's modules down to see the
 * fallback answers and starts them again, because the tables are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <string>

#include "_libmediaelem-modules.h"
#include "media-elem-types.h"
#include "user-attribute.h"

namespace element_names_test {

// Values are kept as plain integers so that one row type serves all the enums; CheckNameTable
// casts them.
struct NameRow {
    uint32_t value;
    const wchar_t* name;
};

constexpr NameRow kFadeRows[] = {{0, L"None"}, {1, L"Linear"}, {2, L"DBLinear"}};
constexpr NameRow kElemRows[] = {{0, L"Invalid"}, {3, L"Pause"}, {4, L"Phono"}, {16, L"Movie"}};
constexpr NameRow kPhonoRows[] = {{0, L"Undefined"}, {1, L"Commercials"}, {2, L"Jingles"},
                                  {3, L"Music"},     {4, L"Program"},     {5, L"News"}};
// This table has no row for 0, so 0 is listed among the unnamed values in the test.
constexpr NameRow kAttrRows[] = {{1, L"Categories"}, {2, L"Artists"}, {3, L"Authors"}};

// Every row both ways, and the texts that must not match: other letter case, a trailing blank,
// the empty text.
template <class E, size_t N>
void CheckNameTable(const NameRow (&rows)[N], const std::wstring& (*toName)(E),
                    E (*fromName)(const std::wstring&), std::initializer_list<uint32_t> unnamed) {
    for (const NameRow& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(toName(static_cast<E>(row.value)), row.name);
        EXPECT_EQ(static_cast<uint32_t>(fromName(row.name)), row.value);
        // Every name holds a capital letter, so the lowered copy always differs from it and has to
        // miss.
        std::wstring lower = row.name;
        for (wchar_t& c : lower)
            c = static_cast<wchar_t>(towlower(c));
        EXPECT_EQ(static_cast<uint32_t>(fromName(lower)), 0u);
        EXPECT_EQ(static_cast<uint32_t>(fromName(std::wstring(row.name) + L" ")), 0u);
    }
    // 0 is the answer for a text that is not found, also where 0 has a name of its own.
    EXPECT_EQ(static_cast<uint32_t>(fromName(L"")), 0u);
    // A value without a row gives the empty text, not the name of the zero value.
    for (uint32_t value : unnamed)
        EXPECT_EQ(toName(static_cast<E>(value)), L"") << value;
}

// These two wrappers have the exact signatures that CheckNameTable takes as function pointers,
// from which it deduces the enum.
const std::wstring& AttrToName(media::PredefinedAttribute a) {
    return media::PredefinedAttributeToString(a);
}
media::PredefinedAttribute AttrFromName(const std::wstring& name) {
    return media::StringToPredefinedAttributeString(name);
}

TEST(ElementNameTables, EveryRowBothWaysAndNothingElse) {
    CheckNameTable(kFadeRows, media::FadeTypeToName, media::FadeTypeNameToEnum, {3, 7, 0xFFFFFFFFu});
    // The unnamed values lie in the gaps of the table (1, 2, 5, 15) and just past its end (17).
    CheckNameTable(kElemRows, media::MediaElemTypeToName, media::MediaElemTypeNameToEnum, {1, 2, 5, 15, 17});
    CheckNameTable(kPhonoRows, media::PhonoElemTypeToName, media::PhonoElemTypeNameToEnum, {6, 100});
    CheckNameTable(kAttrRows, AttrToName, AttrFromName, {0, 4});
}

// Outside the library's lifetime every to-name answers the zero name and every from-name 0.
TEST(ElementNameTables, FallbacksWhileTablesAreDown) {
    media::impl::term_module_gain_type();
    media::impl::term_module_media_elem();
    // The checks from here to the restart are EXPECT, not ASSERT: a failure must not leave the
    // function before the modules are up again for other tests.
    EXPECT_EQ(media::FadeTypeToName(media::FadeType::Linear), L"None");
    EXPECT_EQ(media::MediaElemTypeToName(media::MediaElemType::Phono), L"Invalid");
    EXPECT_EQ(media::PhonoElemTypeToName(media::PhonoElemType::Music), L"Undefined");
    EXPECT_EQ(media::FadeTypeNameToEnum(L"Linear"), media::FadeType::None);
    EXPECT_EQ(media::MediaElemTypeNameToEnum(L"Phono"), media::MediaElemType::Invalid);
    EXPECT_EQ(media::PhonoElemTypeNameToEnum(L"News"), media::PhonoElemType::Undefined);
    media::impl::init_module_gain_type();
    media::impl::init_module_media_elem();
    // Names other than the zero ones show that the tables were really filled again.
    EXPECT_EQ(media::FadeTypeToName(media::FadeType::DBLinear), L"DBLinear");
    EXPECT_EQ(media::PhonoElemTypeNameToEnum(L"News"), media::PhonoElemType::News);
}

}  // namespace element_names_test
