/*
 * Turns programme data into the four 16-bit words of a group and prepares the texts and frequency
 * codes those words carry. Text goes through EncodeRdsText and then SetProgrammeTexts, which lays
 * it out in the fixed arrays that MakeGroup0A and MakeGroup2A cut into segments. RtSegments and
 * AfPairs tell how many segments and pairs make a full cycle. No state is kept here: the caller
 * owns the counters and the A/B flag.
 */
#include "rds/rds_groups.h"

#include <algorithm>
#include <utility>

#include "text/text_conv.h"

namespace rds {

namespace {

// The characters of the basic table outside printable ASCII, and the ASCII positions whose
// glyph there differs ('$', '^', '`' and '~' have other places or none).
constexpr std::pair<wchar_t, uint8_t> kTableChars[] = {
    {0x00A3, 0xAA}, {0x00A4, 0x24}, {0x00AF, 0x7E}, {0x00C0, 0xC1}, {0x00C1, 0xC0}, {0x00C2, 0xD0},
    {0x00C4, 0xD1}, {0x00C7, 0x8B}, {0x00C8, 0xC3}, {0x00C9, 0xC2}, {0x00CA, 0xD2}, {0x00CB, 0xD3},
    {0x00CC, 0xC5}, {0x00CD, 0xC4}, {0x00CE, 0xD4}, {0x00CF, 0xD5}, {0x00D1, 0x8A}, {0x00D2, 0xC7},
    {0x00D3, 0xC6}, {0x00D4, 0xD6}, {0x00D6, 0xD7}, {0x00D9, 0xC9}, {0x00DA, 0xC8}, {0x00DB, 0xD8},
    {0x00DC, 0xD9}, {0x00E0, 0x81}, {0x00E1, 0x80}, {0x00E2, 0x90}, {0x00E4, 0x91}, {0x00E7, 0x9B},
    {0x00E8, 0x83}, {0x00E9, 0x82}, {0x00EA, 0x92}, {0x00EB, 0x93}, {0x00EC, 0x85}, {0x00ED, 0x84},
    {0x00EE, 0x94}, {0x00EF, 0x95}, {0x00F1, 0x9A}, {0x00F2, 0x87}, {0x00F3, 0x86}, {0x00F4, 0x96},
    {0x00F6, 0x97}, {0x00F9, 0x89}, {0x00FA, 0x88}, {0x00FB, 0x98}, {0x00FC, 0x99}, {0x010C, 0xCB},
    {0x010D, 0xDB}, {0x0158, 0xCA}, {0x0159, 0xDA}, {0x0160, 0xCC}, {0x0161, 0xDC}, {0x017D, 0xCD},
    {0x017E, 0xDD}, {0x2015, 0x5E}, {0x2016, 0x60},
};
// RdsCharCode searches this table with lower_bound, so an entry added out of order must stop the
// build.
static_assert(std::ranges::is_sorted(kTableChars, {}, &std::pair<wchar_t, uint8_t>::first));

constexpr uint16_t kGroupType0A = 0x0000;
constexpr uint16_t kGroupType2A = 0x2000;

// Fills bits 15 to 5 and leaves the low five to the caller. With type 2A, TP on and PTY 10 it
// gives 0x2000 | 0x0400 | 0x0140 = 0x2540.
uint16_t Block2Common(const ProgrammeData& data, uint16_t type) {
    return uint16_t(type | (data.tp ? 0x0400 : 0) | ((data.pty & 0x1F) << 5));
}

// The pair's two codes in method A.
std::pair<uint8_t, uint8_t> AfPairCodes(const ProgrammeData& data, unsigned pair) {
    if (data.afCount == 0)
        return {kAfCountBase, kAfFiller};
    if (pair == 0)
        return {uint8_t(kAfCountBase + data.afCount), data.af[0]};
    // With three frequencies pair 1 holds af[1] and af[2]; with two it holds af[1] and the filler.
    // The pair must be below AfPairs, or the index leaves the list.
    const unsigned first = 2 * pair - 1;
    const uint8_t second = first + 1 < data.afCount ? data.af[first + 1] : kAfFiller;
    return {data.af[first], second};
}

}  // namespace

uint8_t AfCode(unsigned tenthsOfMhz) {
    if (tenthsOfMhz < 876 || tenthsOfMhz > 1079)
        return 0;
    return uint8_t(tenthsOfMhz - 875);
}

uint8_t RdsCharCode(wchar_t c) {
    if (c >= 0x20 && c <= 0x7D && c != L'$' && c != L'^' && c != L'`')
        return uint8_t(c);
    const auto* end = std::end(kTableChars);
    const auto* it = std::lower_bound(std::begin(kTableChars), end, c,
                                      [](const std::pair<wchar_t, uint8_t>& entry, wchar_t key) { return entry.first < key; });
    if (it != end && it->first == c)
        return it->second;
    return c == L'$' ? 0xAB : 0;
}

std::string EncodeRdsText(std::wstring_view text) {
    const std::wstring latin = text::RussianTranslit(text);
    std::string out;
    out.reserve(latin.size());
    for (wchar_t c : latin) {
        const uint8_t code = RdsCharCode(c);
        out.push_back(char(code != 0 ? code : ' '));
    }
    return out;
}

// Both arrays are filled with spaces first, so equal texts give equal arrays and two ProgrammeData
// can be compared whole. The strings must already be in table codes.
void SetProgrammeTexts(ProgrammeData& data, std::string_view ps, std::string_view rt) {
    data.ps.fill(' ');
    std::copy_n(ps.begin(), std::min<size_t>(ps.size(), kPsLength), data.ps.begin());
    data.rt.fill(' ');
    data.rtLength = uint8_t(std::min<size_t>(rt.size(), kRtLength));
    std::copy_n(rt.begin(), data.rtLength, data.rt.begin());
    // A full text has no room for the mark, and an empty one needs none because RtSegments gives 0
    // for it.
    if (data.rtLength < kRtLength && data.rtLength > 0)
        data.rt[data.rtLength] = char(kRtEnd);
}

unsigned RtSegments(const ProgrammeData& data) {
    if (data.rtLength == 0)
        return 0;
    // The end mark sits at index rtLength when the text is shorter than 64.
    const unsigned chars = std::min<unsigned>(data.rtLength + 1u, kRtLength);
    // Five characters and the mark make 6, so 2 segments; four characters also need 2, the second
    // for the mark; 64 characters give 16.
    return (chars + 3) / 4;
}

// The first pair takes one frequency and the others up to two: 3 frequencies give 2 pairs, 4 give
// 3.
unsigned AfPairs(const ProgrammeData& data) {
    return data.afCount == 0 ? 1 : 1 + data.afCount / 2;
}

Group MakeGroup0A(const ProgrammeData& data, unsigned psSegment, unsigned afPair) {
    const unsigned segment = psSegment & 3;
    // Decoder identification: d3 at segment 0 down to d0 (stereo) at segment 3; the others are 0
    // (static PTY, not compressed, no artificial head).
    const bool di = segment == 3 && data.stereo;
    Group g;
    g.words[0] = data.pi;
    g.words[1] = uint16_t(Block2Common(data, kGroupType0A) | (data.ta ? 0x10 : 0) | (data.ms ? 0x08 : 0) |
                          (di ? 0x04 : 0) | segment);
    // The caller's pair counter may come from a longer list, so the remainder brings it back into
    // range.
    const auto [af1, af2] = AfPairCodes(data, afPair % AfPairs(data));
    g.words[2] = uint16_t(af1 << 8 | af2);
    g.words[3] = uint16_t(data.ps[2 * segment] << 8 | data.ps[2 * segment + 1]);
    return g;
}

Group MakeGroup2A(const ProgrammeData& data, bool abFlag, unsigned rtSegment) {
    // The mask keeps 4 * segment + 3 within the 64 characters.
    const unsigned segment = rtSegment & 15;
    Group g;
    g.words[0] = data.pi;
    g.words[1] = uint16_t(Block2Common(data, kGroupType2A) | (abFlag ? 0x10 : 0) | segment);
    const uint8_t* c = data.rt.data() + 4 * segment;
    g.words[2] = uint16_t(c[0] << 8 | c[1]);
    g.words[3] = uint16_t(c[2] << 8 | c[3]);
    return g;
}

}  // namespace rds
