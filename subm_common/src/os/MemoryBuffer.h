#pragma once

// Growable byte buffer that holds either a block it allocated (and frees) or a caller's block.

#include <cstdint>

class MemoryBuffer {
public:
    MemoryBuffer() = default;
    virtual ~MemoryBuffer();

    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;

    // Room for `count` more bytes after the data; returns the address just after the data, or
    // null when no block is held. Grows to exactly data size + count (no reserve). When the
    // allocation fails the buffer is unchanged and the result is null.
    uint8_t* EnsureFreeSpace(uint64_t count);
    // Grows (keeping the data) when needed, then sets the data size; returns the data size now
    // set, which differs from `size` only when the growth failed.
    uint64_t SetDataSize(uint64_t size);
    // Copies the other's data; grows to exactly its size when needed. False when the
    // allocation fails (this buffer is then empty).
    bool CopyFrom(const MemoryBuffer& other);
    // A block of at least `size` bytes with data size 0; old contents are not kept. Null when
    // the allocation fails (the buffer is then empty).
    uint8_t* Allocate(uint64_t size);
    void Free();
    // Holds the caller's block; it is freed (with free()) only when `owns` is true.
    void Attach(void* data, uint64_t capacity, uint64_t dataSize, bool owns);

    uint8_t* GetData() const { return m_data; }
    uint64_t GetCapacity() const { return m_capacity; }
    uint64_t GetDataSize() const { return m_dataSize; }
    bool IsOwner() const { return m_owns; }

private:
    bool _Grow(uint64_t newCapacity);

    uint8_t* m_data = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_dataSize = 0;
    bool m_owns = false;
};
