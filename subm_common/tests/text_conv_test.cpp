/*
 * Checks the conversions between wide strings and UTF-8, Windows-1251, CP866 and ASCII, together
 * with Russian transliteration and case mapping. Expected results come from literals, from glibc's
 * iconv, or from data files opened through OpenData, so the converters are compared with something
 * other than themselves. Wide strings here carry one code point per wchar_t, which needs a 32-bit
 * wchar_t; surrogate pairs appear only as input to be joined. Ill-formed UTF-8 is expected to
 * equal what ASCII_UTF16 gives for the same bytes, and that function has a test of its own with
 * literal results.
 */
#include "text/text_conv.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace text_conv_test {

namespace {

// Takes unsigned values so that bytes above 0x7F can be listed without a cast. It also avoids
// string literals, where a hex escape would swallow a following letter such as 'b' as one more
// digit.
std::string Bytes(std::initializer_list<unsigned> b) {
    std::string s;
    for (unsigned v : b) {
        s += static_cast<char>(v);
    }
    return s;
}

// Makes failure messages readable for bytes that are not printable. The loop variable must be
// unsigned: 0xD0 as a signed char would give a negative index, while here it selects d[13] and
// d[0] and prints "D0 ".
std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
        r += ' ';
    }
    return r;
}

// Turns pairs of digits into bytes, so "41D096" gives three. The bound is written as i + 1 < size
// because size() - 1 would wrap around on an empty string; a single digit left at the end is
// ignored.
std::string FromHex(const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        r += static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16));
    }
    return r;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// open the caller gets a stream whose reads fail at once, so its loop sees no rows and its own row
// count check fails too.
std::ifstream OpenData(const char* name) {
    std::ifstream f(std::string(KARBIS_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(f.is_open()) << name;
    return f;
}

// glibc's own converter, used as an independent reference for encoding.
std::string IconvWideToUtf8(const std::wstring& w) {
    iconv_t cd = iconv_open("UTF-8", "WCHAR_T");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // UTF-8 needs at most 4 bytes for a code point, so the buffer cannot run out; the spare 16
    // keep it non-empty for an empty input.
    std::string out(w.size() * 4 + 16, '\0');
    // iconv takes a non-const input pointer although it does not write to the input, hence the
    // const_cast. Lengths are in bytes, not characters.
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(w.data()));
    size_t in_left = w.size() * sizeof(wchar_t);
    char* o = out.data();
    size_t o_left = out.size();
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    EXPECT_NE(r, static_cast<size_t>(-1)) << "errno " << errno;
    iconv_close(cd);
    // iconv lowers o_left by what it wrote, so the difference is the length of the result.
    out.resize(out.size() - o_left);
    return out;
}

}  // namespace

// Separates three outcomes: well-formed text is decoded, an incomplete character at the very end
// is dropped, and anything else ill-formed sends the whole input through the ASCII rule. F0 9F 98
// counts as cut because one more byte could complete it. E0 80 does not, since no following byte
// can make it valid, so it gives one question mark per byte.
TEST(Utf8, DecodesWellFormedCutAndIllFormedInput) {
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"", L""},
        {Bytes({0x41, 0xD0, 0x96}), L"A\u0416"},
        // Ill-formed anywhere: the whole input through the ASCII rule, valid characters included.
        {Bytes({0x41, 0xD0, 0x96, 0xFF}), L"A???"},
        {Bytes({0x41, 0xD0}), L"A"},                    // cut tail dropped
        {Bytes({0x41, 0xF0, 0x9F, 0x98}), L"A"},        // cut 4-byte sequence
        {Bytes({0xEF, 0xBB, 0xBF, 0x41}), L"\uFEFFA"},  // byte-order mark kept
        {Bytes({0xC0, 0x80}), L"??"},                   // overlong NUL
        {Bytes({0x41, 0xE0, 0x80}), L"A??"},            // overlong prefix is not a cut tail
        {Bytes({0xED, 0xA0, 0x80}), L"???"},            // surrogate
        {Bytes({0xF4, 0x90, 0x80, 0x80}), L"????"},     // above U+10FFFF
        {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), L"\U0010FFFF"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // NUL is an ordinary character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::UTF8_UTF16(c.in), c.out) << Hex(c.in);
    }
}

TEST(Utf8, DecodingAgreesWithPythonCodecOnGeneratedInput) {
    std::ifstream f = OpenData("utf8_cases.txt");
    std::string line;
    int n = 0;
    // A line holds the input bytes in hex, a verdict, and then the expected code points in hex, up
    // to the end of the line.
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string hex, verdict, cp;
        ls >> hex >> verdict;
        const std::string in = FromHex(hex);
        std::wstring expected;
        while (ls >> cp) {
            expected += static_cast<wchar_t>(std::stoul(cp, nullptr, 16));
        }
        // For input the codec rejects, the listed code points are not used: the expectation is the
        // ASCII rule applied to all the bytes.
        if (verdict == "bad") {
            expected = text::ASCII_UTF16(in);
        }
        ASSERT_EQ(text::UTF8_UTF16(in), expected) << verdict << " " << hex;
        ++n;
    }
    // Keeps a missing or shortened data file from passing as a test with few or no cases.
    EXPECT_GT(n, 1000);
}

// Puts all 0x110000 - 0x800 = 1112064 encodable code points into one string. U+0000 comes first,
// so a converter that stopped at NUL would return nothing and fail.
TEST(Utf8, EncodesEveryCodePointLikeIconvAndDecodesItBack) {
    std::wstring all;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are left out because they have no UTF-8 form and would not come back from the
        // round trip.
        if (c < 0xD800 || c > 0xDFFF) {
            all += static_cast<wchar_t>(c);
        }
    }
    const std::string utf8 = text::UTF16_UTF8(all);
    EXPECT_EQ(utf8, IconvWideToUtf8(all));
    EXPECT_EQ(text::UTF8_UTF16(utf8), all);
    EXPECT_EQ(text::UTF16_UTF8(L"\U0010FFFF"), Bytes({0xF4, 0x8F, 0xBF, 0xBF}));
}

TEST(Utf8, AsciiRunsOfEveryLengthAroundOtherCharacters) {
    // Long ASCII runs take a block-wise road; a different character may sit anywhere in a block.
    const std::wstring others[] = {L"\u0416", L"\u0416\u0416\u0416", L"\u20AC", L"\U0001F600", L"\x7F"};
    // Tries each insert position in runs of 0 to 40 letters, 861 combinations for each inserted
    // string, so that the other character falls at the start, middle and end of blocks as well as
    // in the remainder.
    for (size_t len = 0; len <= 40; ++len) {
        for (size_t pos = 0; pos <= len; ++pos) {
            for (const std::wstring& other : others) {
                std::wstring w;
                for (size_t i = 0; i < len; ++i) {
                    // Changing letters make a skipped, repeated or shifted block visible, which a
                    // run of equal letters could hide.
                    w += static_cast<wchar_t>(L'a' + i % 26);
                }
                w.insert(pos, other);
                const std::string u = text::UTF16_UTF8(w);
                ASSERT_EQ(u, IconvWideToUtf8(w)) << len << " " << pos;
                ASSERT_EQ(text::UTF8_UTF16(u), w) << len << " " << pos;
                // One bad byte anywhere sends the whole text through the ASCII rule.
                std::string bad = u;
                // pos is a byte index here, and it still fits because the characters before it are
                // ASCII, one byte each. The bad byte therefore lands just before the inserted
                // character and does not split it.
                bad.insert(pos, 1, static_cast<char>(0xFF));
                ASSERT_EQ(text::UTF8_UTF16(bad), text::ASCII_UTF16(bad)) << len << " " << pos;
            }
        }
    }
}

TEST(Utf8, SurrogatesAndValuesBeyondUnicodeBecomeQuestionMarkAlone) {
    // Builds strings from raw numbers, since lone surrogates cannot be written as universal
    // character names and 0xFFFFFFFF is no character at all.
    auto w = [](std::initializer_list<uint32_t> v) {
        std::wstring s;
        for (uint32_t c : v) {
            s += static_cast<wchar_t>(c);
        }
        return s;
    };
    // Unlike in decoding, one bad value costs one question mark and its neighbours survive. In
    // D83D D83D DE00 the first high surrogate has no low one after it and becomes "?", while the
    // second pairs up: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    struct Case {
        std::wstring in;
        std::string out;
    } cases[] = {
        {w({'a', 0xD83D, 0xDE00, 'b'}),
         "a\xF0\x9F\x98\x80"
         "b"},                           // pair -> one code point
        {w({'a', 0xD83D, 'b'}), "a?b"},  // lone high
        {w({'a', 0xDE00, 'b'}), "a?b"},  // lone low
        {w({0xDE00, 0xD83D}), "??"},     // pair in the wrong order
        {w({'a', 0xD83D}), "a?"},        // high at the end
        {w({0xD83D, 0xD83D, 0xDE00}), "?\xF0\x9F\x98\x80"},
        {w({'a', 0x110000, 0x0416}), "a?\xD0\x96"},
        {w({0xFFFFFFFFu, 'z'}), "?z"},  // negative wchar_t
        {L"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::UTF16_UTF8(c.in), c.out) << Hex(c.out);
    }
}

TEST(Utf8, EmojiAndCyrillicSurviveRoundTrip) {
    const std::wstring s = L"Привет, мир \U0001F600 ёж №5 \u00A7";
    EXPECT_EQ(text::UTF8_UTF16(text::UTF16_UTF8(s)), s);
    // The same emoji arriving as a surrogate pair reads back as its one code point.
    const std::wstring pair = L"Ёж \xD83D\xDE00";
    // The result is one wchar_t shorter than the input, so this is not an exact round trip.
    EXPECT_EQ(text::UTF8_UTF16(text::UTF16_UTF8(pair)), L"Ёж \U0001F600");
}

namespace {

struct CodePageRow {
    unsigned byte;
    long code_point;  // -1: the codec has no character for the byte
};

// The file holds several codecs, so rows are picked by name. The count of 256 shows that the
// wanted codec is there and complete; without it an unknown name would make CheckCodePage loop
// over nothing and pass.
std::vector<CodePageRow> ReadCodePage(const std::string& codec) {
    std::ifstream f = OpenData("codepages.txt");
    std::vector<CodePageRow> rows;
    std::string name, b, cp;
    while (f >> name >> b >> cp) {
        if (name == codec) {
            rows.push_back({static_cast<unsigned>(std::stoul(b, nullptr, 16)),
                            cp == "-" ? -1 : static_cast<long>(std::stoul(cp, nullptr, 16))});
        }
    }
    EXPECT_EQ(rows.size(), 256u) << codec;
    return rows;
}

// Checks a code page over all 256 bytes against the Python codec: the bytes in `mapped` must
// convert both ways exactly as the codec does, every other byte (and the codec's character for
// it) must become "?".
void CheckCodePage(const std::string& codec, bool (*mapped)(unsigned),
                   std::wstring (*decode)(std::string_view), std::string (*encode)(std::wstring_view)) {
    for (const CodePageRow& row : ReadCodePage(codec)) {
        SCOPED_TRACE(codec + " byte " + std::to_string(row.byte));
        const std::string byte(1, static_cast<char>(row.byte));
        const std::wstring wide = decode(byte);
        // Must stop the test on failure, because wide[0] is read below.
        ASSERT_EQ(wide.size(), 1u);
        if (mapped(row.byte)) {
            ASSERT_NE(row.code_point, -1);
            EXPECT_EQ(static_cast<long>(wide[0]), row.code_point);
            EXPECT_EQ(encode(std::wstring(1, static_cast<wchar_t>(row.code_point))), byte);
        } else {
            EXPECT_EQ(wide, L"?");
            // Checks the way back for characters the codec knows but the converter leaves out.
            // Byte 0x80 of cp1251 is U+0402 to the codec, so U+0402 must encode to "?". Byte 0x98
            // has no character there, which leaves nothing to encode.
            if (row.code_point != -1 && row.code_point != '?') {
                EXPECT_EQ(encode(std::wstring(1, static_cast<wchar_t>(row.code_point))), "?");
            }
        }
    }
}

}  // namespace

TEST(CodePages, Windows1251AgreesWithPythonCodecOverAllBytes) {
    CheckCodePage(
        "cp1251",
        [](unsigned b) {
            // Beyond ASCII from 0x20 on, these are the section sign, Ё, ё, the numero sign and the
            // 64 letters from 0xC0. Control bytes below 0x20 are not mapped, so a tab or line feed
            // becomes "?".
            return (b >= 0x20 && b <= 0x7F) || b == 0xA7 || b == 0xA8 || b == 0xB8 || b == 0xB9 || b >= 0xC0;
        },
        text::W1251_UTF16, text::UTF16_W1251);
}

TEST(CodePages, CodePage866AgreesWithPythonCodecOverAllBytes) {
    CheckCodePage(
        "cp866",
        [](unsigned b) {
            // The letters lie in two ranges with box-drawing characters between them. Ё, at 0xF0
            // in this code page, is outside both and so turns into "?".
            return (b >= 0x20 && b <= 0x7F) || (b >= 0x80 && b <= 0xAF) || (b >= 0xE0 && b <= 0xEF);
        },
        text::CP866_UTF16, text::UTF16_CP866);
}

TEST(CodePages, UnmappableCharactersBecomeOneQuestionMarkEach) {
    EXPECT_EQ(text::UTF16_W1251(L"Ёж №5"), Bytes({0xA8, 0xE6, 0x20, 0xB9, 0x35}));
    EXPECT_EQ(text::W1251_UTF16(Bytes({0xA8, 0xE6, 0x20, 0xB9, 0x35})), L"Ёж №5");
    EXPECT_EQ(text::W1251_UTF16(Bytes({0xA9})), L"?");
    EXPECT_EQ(text::UTF16_W1251(L"a\tb\nc\x7F"), "a?b?c\x7F");
    // One mark per character, however many bytes it takes in UTF-8. The euro sign has a byte in
    // Windows-1251 but is not among the mapped ones.
    EXPECT_EQ(text::UTF16_W1251(L"\U0001F600€"), "??");
    EXPECT_EQ(text::UTF16_CP866(L"Ёлка"), Bytes({'?', 0xAB, 0xAA, 0xA0}));
    EXPECT_EQ(text::UTF16_W1251(L""), "");
    EXPECT_EQ(text::CP866_UTF16(""), L"");
}

TEST(Ascii, HighBytesBecomeQuestionMarkInAllThreeForms) {
    // The explicit length keeps the NUL and what follows it; without it the string would end after
    // two bytes.
    const std::string in = std::string("c\xE9\0\x7F", 4);
    EXPECT_EQ(text::ASCII_UTF16(in), std::wstring(L"c?\0\x7F", 4));

    std::wstring target = L"ab";
    // The forms that take a target append to it: the "ab" already there must stay.
    text::ASCII_UTF16(std::string("c\xE9"), target);
    EXPECT_EQ(target, L"abc?");

    std::wostringstream os;
    os << L"ab";
    text::ASCII_UTF16(std::string("c\xE9"), os);
    EXPECT_EQ(os.str(), L"abc?");
    EXPECT_EQ(text::ASCII_UTF16(""), L"");
}

TEST(Translit, EveryRussianLetterMapsToItsLatinString) {
    const std::wstring capitals = L"А Б В Г Д Е Ё Ж З И Й К Л М Н О П Р С Т У Ф Х Ц Ч Ш Щ Ъ Ы Ь Э Ю Я";
    const std::wstring smalls = L"а б в г д е ё ж з и й к л м н о п р с т у ф х ц ч ш щ ъ ы ь э ю я";
    // Letters with a longer Latin form give all of it in the case of the original, and the hard
    // and soft signs give the same quote marks in both cases.
    EXPECT_EQ(text::RussianTranslit(capitals),
              L"A B V G D E JO ZH Z I JJ K L M N O P R S T U F KH C CH SH SHH \" Y ' EH JU JA");
    EXPECT_EQ(text::RussianTranslit(smalls),
              L"a b v g d e jo zh z i jj k l m n o p r s t u f kh c ch sh shh \" y ' eh ju ja");
}

TEST(Translit, KeepsEverythingElse) {
    // A capital is replaced without looking at what follows, hence "SHHuka" and not "Shhuka".
    EXPECT_EQ(text::RussianTranslit(L"Щука и ёж, Café"), L"SHHuka i jozh, Café");
    EXPECT_EQ(text::RussianTranslit(L"ЪЬ"), L"\"'");
    // U+040F and U+0450 sit directly before and after the range А to я, so a range check that is
    // off by one would change them.
    EXPECT_EQ(text::RussianTranslit(L"Єі\u040F\u0450 42 \U0001F600"), L"Єі\u040F\u0450 42 \U0001F600");
    EXPECT_EQ(text::RussianTranslit(L""), L"");
}

TEST(TextCase, MapsThroughTheUtf8LocaleWithoutChangingLength) {
    EXPECT_EQ(text::ToLower(L"ABC-123"), L"abc-123");
    EXPECT_EQ(text::ToUpper(L"abc-123"), L"ABC-123");
    std::wstring s = L"ПРИВЕТ Ёж";
    text::TransformToLower(s);
    // Cyrillic is compared only where the UTF-8 locale was found; the ASCII cases and the
    // unchanged length must hold without it.
    if (text::CheckUtf8Locale(nullptr)) {
        EXPECT_EQ(s, L"привет ёж");
        EXPECT_EQ(text::ToUpperUtf8("ёж straße"), "ЁЖ STRAßE");  // no one-to-many mappings
    }
    EXPECT_EQ(s.size(), 9u);
    // Ill-formed UTF-8 is cased in its ASCII replacement.
    EXPECT_EQ(text::ToLowerUtf8("AB\xFF"), "ab?");
    EXPECT_EQ(text::ToUpperUtf8(""), "");
}

TEST(TextCase, LocaleRecordIsMadeOnceAndReportsTheSameMessage) {
    std::string first, second;
    const bool found = text::CheckUtf8Locale(&first);
    EXPECT_EQ(text::CheckUtf8Locale(&second), found);
    EXPECT_EQ(first, second);
    EXPECT_EQ(text::CheckUtf8Locale(nullptr), found);
    // Compares addresses: both functions must hand out the same locale object, not equal copies.
    EXPECT_EQ(&text::GetStdUtf8Locale(), &text::GetUtfLocale().locale);
    if (found) {
        EXPECT_EQ(first, "Init UTF-8 locale OK : Selected Locale: C.UTF-8");
    } else {
        // rfind with position 0 can match only at the start, so this is a prefix test. The name of
        // the selected locale depends on the machine and is left open.
        EXPECT_EQ(first.rfind("Init UTF-8 locale FAIL : 'C.UTF-8' locale not found. Select current locale. "
                              "Selected Locale: ",
                              0),
                  0u);
    }
}

}  // namespace text_conv_test
