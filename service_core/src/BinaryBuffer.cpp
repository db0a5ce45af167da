/*
 * Appends raw bytes and tagged chunks to one vector, with each append making room through
 * EnsureFreeSpace first.
 */
#include "BinaryBuffer.h"

#include <cstring>

namespace Core {

BinaryBuffer& BinaryBuffer::AppendBytes(const void* data, size_t length) {
    if (length == 0)
        return *this;
    EnsureFreeSpace(length);
    const auto* bytes = static_cast<const uint8_t*>(data);
    _bytes.insert(_bytes.end(), bytes, bytes + length);
    return *this;
}

void BinaryBuffer::EnsureFreeSpace(size_t bytes) {
    if (_growthStep == 0)
        return;
    const size_t needed = _bytes.size() + bytes;
    if (needed <= _bytes.capacity())
        return;
    // With a step of 1024, 1500 bytes needed reserve 2048, and exactly 2048 reserve 3072.
    _bytes.reserve(_growthStep * (needed / _growthStep + 1));
}

BinaryBuffer& BinaryBuffer::AppendChunk(const char* tag, const void* data, uint32_t length) {
    if (data == nullptr)
        length = 0;
    uint8_t header[8] = {0, 0, 0, 0, uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                         uint8_t(length >> 24)};
    // Four bytes are copied without looking for a terminator, so a tag must have at least four.
    if (tag != nullptr)
        std::memcpy(header, tag, 4);
    // Reserving header and data together avoids a second reallocation between the two appends.
    EnsureFreeSpace(sizeof(header) + length);
    AppendBytes(header, sizeof(header));
    return AppendBytes(data, length);
}

}  // namespace Core
