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
    _bytes.reserve(_growthStep * (needed / _growthStep + 1));
}

}  // namespace Core
