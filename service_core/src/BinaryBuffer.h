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
