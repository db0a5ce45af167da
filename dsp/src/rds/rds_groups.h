#pragma once

// RDS groups 0A and 2A built from the programme data in its transmitted form, and the texts'
// mapping to the basic RDS character table.
//
// 0A: block 2 carries the group type, TP, PTY, TA, MS, one decoder-identification bit (d3 at
// segment 0 ... d0, the stereo flag, at segment 3) and the segment address; block 3 one pair of
// alternative frequencies in method A (the first pair is the count 224 + N and the first
// frequency, then the frequencies two by two, a last odd one padded with the filler 205; no
// frequencies give 224 and 205); block 4 two characters of the programme service name.
// 2A: block 2 carries the group type, TP, PTY, the text A/B flag and the segment address;
// blocks 3 and 4 four characters of the radio text. A text shorter than 64 characters is ended
// by 0x0D and only the segments up to that one are sent.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rds {

inline constexpr unsigned kPsLength = 8;
inline constexpr unsigned kRtLength = 64;
inline constexpr unsigned kMaxAf = 25;
inline constexpr uint8_t kAfFiller = 205;
inline constexpr uint8_t kAfCountBase = 224;
inline constexpr uint8_t kRtEnd = 0x0D;

enum class GroupType : uint8_t {
    G0A = 0,
    G2A = 1,
};

struct Group {
    std::array<uint16_t, 4> words{};
    bool cPrime = false;
    bool operator==(const Group&) const = default;
};

// Everything the groups carry, in transmitted form: a plain value with no heap, so that it can be
// copied into the sequencer's hand-over slots.
struct ProgrammeData {
    uint16_t pi = 0;
    uint8_t pty = 0;
    bool tp = false;
    bool ta = false;
    bool ms = true;
    bool stereo = true;
    std::array<uint8_t, kPsLength> ps{};  // padded with spaces
    std::array<uint8_t, kRtLength> rt{};  // rtLength characters, then 0x0D when shorter, spaces
    uint8_t rtLength = 0;
    std::array<uint8_t, kMaxAf> af{};  // codes 1 (87.6 MHz) ... 204 (107.9 MHz)
    uint8_t afCount = 0;

    bool operator==(const ProgrammeData&) const = default;
};

// The code of a frequency in 0.1 MHz steps from 87.6 MHz (1) to 107.9 MHz (204); 0 outside.
uint8_t AfCode(unsigned tenthsOfMhz);

// The character's code in the basic RDS table, or 0 when the table has no such character.
uint8_t RdsCharCode(wchar_t c);

// The text in the basic RDS table: Cyrillic letters transliterated first, every character the
// table still lacks sent as a space.
std::string EncodeRdsText(std::wstring_view text);

// The programme service name padded (or cut) to 8 characters and the radio text cut to 64,
// with the 0x0D end mark when it is shorter.
void SetProgrammeTexts(ProgrammeData& data, std::string_view ps, std::string_view rt);

// Radio-text segments sent: up to and including the one with the end mark; 0 for no text.
unsigned RtSegments(const ProgrammeData& data);
// Pairs of alternative frequencies in one cycle of method A (at least 1).
unsigned AfPairs(const ProgrammeData& data);

Group MakeGroup0A(const ProgrammeData& data, unsigned psSegment, unsigned afPair);
Group MakeGroup2A(const ProgrammeData& data, bool abFlag, unsigned rtSegment);

}  // namespace rds
