#pragma once

// The byte store behind every audio and video buffer: memory whose start is aligned to 32 bytes
// and framed by 32 zeroed guard bytes on each side, a count of valid data bytes, and either owned
// memory or memory attached by a caller who keeps ownership (a device's transfer memory), which
// the buffer never frees, moves or grows. Growth takes exactly the size needed; callers that know
// the final size set it once before filling.

#include <atomic>
#include <cstdint>

namespace media {

// Allocation failures since the last successful allocation; only the first of a run is logged.
extern std::atomic<uint64_t> mem_assert_flag;

// Writes one record to the process debug log, when there is one.
void DoLogging(const char* text);

class AlignedMemoryBuffer {
public:
    static constexpr uint64_t kAlignment = 32;

    AlignedMemoryBuffer() = default;
    // Owned memory sized to the other's data; empty when the allocation fails.
    AlignedMemoryBuffer(const AlignedMemoryBuffer& other);
    // Throws std::bad_alloc when the copy fails.
    AlignedMemoryBuffer& operator=(const AlignedMemoryBuffer& other);
    virtual ~AlignedMemoryBuffer();

    // Frees owned memory, then uses the caller's memory, which stays the caller's.
    void AttachMemoryToBuffer(uint8_t* memory, uint64_t memorySize, uint64_t dataSize);
    // Frees owned memory and clears every field.
    void DetachMemoryFromBuffer();
    void ReleaseBufferMemory() { DetachMemoryFromBuffer(); }
    void SwapBuffersMemory(AlignedMemoryBuffer& other);

    uint8_t* GetMemoryPtr() const { return _memory; }
    uint64_t GetMemorySize() const { return _memorySize; }
    uint64_t GetDataSize() const { return _dataSize; }
    bool IsMemoryAttached() const { return _attached; }

    // Without `exact` only grows; with it reallocates to the size (0 frees). Attached memory is
    // never reallocated: false when it is too small.
    bool SetMemorySize(uint64_t size, bool exact);
    // Grows when needed; the bytes past the old data keep whatever the memory held.
    bool SetDataSize(uint64_t size);
    bool PushBack(const uint8_t* bytes, uint64_t count);
    bool PushFront(const uint8_t* bytes, uint64_t count);
    // False (data emptied) when count exceeds the data.
    bool PopBack(uint64_t count);
    bool PopFront(uint64_t count);
    // Writes the bytes at the offset and makes the data end after them.
    bool PutDataToBuffer(uint64_t offset, const uint8_t* bytes, uint64_t count);
    // The bytes copied: up to count data bytes from the offset.
    uint64_t GetDataFromBuffer(uint64_t offset, uint8_t* out, uint64_t count) const;
    bool CopyDataFromAnotherBuffer(const AlignedMemoryBuffer& other);
    // Takes the other's data and leaves the other empty; attached memory is copied, not taken.
    bool MoveDataFromAnotherBuffer(AlignedMemoryBuffer& other);

private:
    // A new block for the size becomes the memory (not attached); the previous memory is neither
    // copied nor freed.
    bool _AllocateBufferMemory(uint64_t size);
    static void _FreeBufferMemory(uint8_t* memory);
    // Grows owned memory to at least the size, keeping the data; false for attached memory.
    bool _Grow(uint64_t size);
    // Reallocates owned memory to exactly the size, keeping what of the data fits.
    bool _Reallocate(uint64_t size);

    uint8_t* _memory = nullptr;
    uint64_t _memorySize = 0;
    uint64_t _dataSize = 0;
    bool _attached = false;
};

}  // namespace media
