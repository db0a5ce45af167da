#include "StereoLevels.h"

#include "BinaryBuffer.h"
#include "text/text_conv.h"

namespace Core {

namespace stereo_levels_chunks {

void AppendU32(BinaryBuffer& buffer, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    buffer.AppendBytes(bytes, sizeof(bytes));
}

}  // namespace stereo_levels_chunks

uint16_t LevelToWord(float level) {
    const float scaled = level * 32767.0f;
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 32767.0f)
        return 32767;
    return uint16_t(scaled);
}

void StereoLevels::ToBinaryBuffer(BinaryBuffer& buffer) const {
    const uint16_t left = LevelToWord(Left);
    const uint16_t right = LevelToWord(Right);
    const uint8_t chunk[12] = {'m', 'l', 'v', 'l', 4, 0, 0, 0,
                               uint8_t(left), uint8_t(left >> 8), uint8_t(right), uint8_t(right >> 8)};
    buffer.AppendBytes(chunk, sizeof(chunk));
}

void StereoLevels::ToBinaryBuffer(BinaryBuffer& buffer, std::string_view utf8Id) const {
    buffer.AppendBytes("tokn", 4);
    stereo_levels_chunks::AppendU32(buffer, uint32_t(utf8Id.size()));
    buffer.AppendBytes(utf8Id.data(), utf8Id.size());
    ToBinaryBuffer(buffer);
}

void StereoLevels::ToBinaryBuffer(BinaryBuffer& buffer, std::wstring_view id) const {
    ToBinaryBuffer(buffer, std::string_view(text::UTF16_UTF8(id)));
}

}  // namespace Core
