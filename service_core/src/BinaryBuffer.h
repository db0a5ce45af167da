#pragma once

// A growable byte buffer that binary frames are assembled in (the level chunks of StereoLevels
// and what the WebSocket senders put around them). With a growth step its capacity grows in
// whole steps, so a frame built piece by piece reallocates a few times at most; with 0 growth is
// left to the vector.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Core {

class BinaryBuffer {
public:
    explicit BinaryBuffer(size_t growthStep = 0) : _growthStep(growthStep) {}

    // Appends `length` bytes (nothing for 0), making room first; returns the buffer.
    BinaryBuffer& AppendBytes(const void* data, size_t length);
    // Room for `bytes` more without a reallocation. With a step s and size z: when z + bytes is
    // past the capacity, the capacity becomes s * ((z + bytes) / s + 1).
    void EnsureFreeSpace(size_t bytes);
    // Appends one chunk of the WebSocket messages: the 4 characters of `tag` (4 zero bytes for
    // a null tag), `length` as unsigned 32-bit little-endian, then `length` bytes at `data`. A
    // null `data` appends the 8-byte chunk with length 0 whatever `length` says.
    BinaryBuffer& AppendChunk(const char* tag, const void* data, uint32_t length);
    // Size 0, capacity kept.
    void Clear() { _bytes.clear(); }
    size_t Size() const { return _bytes.size(); }
    bool Empty() const { return _bytes.empty(); }
    const std::vector<uint8_t>& GetBuffer() const { return _bytes; }
    // The vector itself, for the caller to move out.
    std::vector<uint8_t>& TakeBuffer() { return _bytes; }

private:
    std::vector<uint8_t> _bytes;
    size_t _growthStep;
};

}  // namespace Core
