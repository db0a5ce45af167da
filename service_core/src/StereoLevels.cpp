/*
 * Turns a pair of linear levels into little-endian 16-bit words and appends them as tagged chunks.
 * The overloads chain: the wide id becomes UTF-8, the UTF-8 overload writes the id chunk, and the
 * plain one adds the levels after it.
 */
#include "StereoLevels.h"

#include "BinaryBuffer.h"
#include "text/text_conv.h"

namespace Core {

uint16_t LevelToWord(float level) {
    const float scaled = level * 32767.0f;
    // Negated so that NaN, for which comparisons are false, also ends here.
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 32767.0f)
        return 32767;
    // In range by now, so the cast only truncates: 0.5 gives 16383.5, stored as 16383.
    return uint16_t(scaled);
}

void StereoLevels::ToBinaryBuffer(BinaryBuffer& buffer) const {
    const uint16_t left = LevelToWord(Left);
    const uint16_t right = LevelToWord(Right);
    const uint8_t words[4] = {uint8_t(left), uint8_t(left >> 8), uint8_t(right), uint8_t(right >> 8)};
    buffer.AppendChunk("mlvl", words, sizeof(words));
}

void StereoLevels::ToBinaryBuffer(BinaryBuffer& buffer, std::string_view utf8Id) const {
    buffer.AppendChunk("tokn", utf8Id.data(), uint32_t(utf8Id.size()));
    ToBinaryBuffer(buffer);
}

void StereoLevels::ToBinaryBuffer(BinaryBuffer& buffer, std::wstring_view id) const {
    ToBinaryBuffer(buffer, std::string_view(text::UTF16_UTF8(id)));
}

}  // namespace Core
