#pragma once

// A left and a right linear peak level (1.0 is digital full scale; float samples can go past
// it), and its binary chunks for the WebSocket frames:
//
//     "mlvl", payload length 4 (u32 LE), left word, right word (u16 LE each)
//     "tokn", id length n (u32 LE), n bytes of UTF-8 id, then the "mlvl" chunk (20 + n bytes)
//
// A word is the level times 32767, truncated, within 0...32767: the readers take it as signed
// 16 bits, where an over (1.5) would otherwise read as a negative level.

#include <cstdint>
#include <string_view>

namespace Core {

class BinaryBuffer;

// The level as a 16-bit word (see above); NaN and levels at or below 0 give 0.
uint16_t LevelToWord(float level);

struct StereoLevels {
    float Left = 0.0f;
    float Right = 0.0f;

    // Appends the 12-byte level chunk.
    void ToBinaryBuffer(BinaryBuffer& buffer) const;
    // Appends the identified chunk.
    void ToBinaryBuffer(BinaryBuffer& buffer, std::string_view utf8Id) const;
    void ToBinaryBuffer(BinaryBuffer& buffer, std::wstring_view id) const;
};

}  // namespace Core
