/*
 * Manages one block described by pointer, capacity, data size and an ownership flag. Growth goes
 * through _Grow, which allocates a block, moves the data over and takes ownership, so a buffer
 * attached to a caller's block becomes an owner once it outgrows that block. Pointers handed out
 * earlier are stale after a growth.
 */
#include "os/MemoryBuffer.h"

#include <cstdlib>
#include <cstring>

MemoryBuffer::~MemoryBuffer() {
    Free();
}

bool MemoryBuffer::_Grow(uint64_t newCapacity) {
    if (newCapacity > SIZE_MAX) {
        return false;
    }
    // malloc(0) may return null, which would look like a failure, so one byte is requested while
    // the recorded capacity stays 0.
    auto* block = static_cast<uint8_t*>(std::malloc(newCapacity == 0 ? 1 : static_cast<size_t>(newCapacity)));
    if (block == nullptr) {
        return false;
    }
    if (m_dataSize != 0) {
        std::memcpy(block, m_data, static_cast<size_t>(m_dataSize));
    }
    // A block that is only borrowed is left to its owner.
    if (m_owns) {
        std::free(m_data);
    }
    m_data = block;
    m_capacity = newCapacity;
    m_owns = true;
    return true;
}

uint8_t* MemoryBuffer::EnsureFreeSpace(uint64_t count) {
    // Relies on data size not exceeding capacity, or the subtraction wraps. With capacity 10, data
    // size 8 and count 5, only 2 bytes are free, so the block grows to 13 and the result points at
    // offset 8.
    if (m_capacity - m_dataSize < count) {
        if (count > UINT64_MAX - m_dataSize || !_Grow(m_dataSize + count)) {
            return nullptr;
        }
    }
    return m_data == nullptr ? nullptr : m_data + m_dataSize;
}

uint64_t MemoryBuffer::SetDataSize(uint64_t size) {
    if (m_capacity < size && !_Grow(size)) {
        return m_dataSize;
    }
    m_dataSize = size;
    return m_dataSize;
}

bool MemoryBuffer::CopyFrom(const MemoryBuffer& other) {
    if (&other == this) {
        return true;
    }
    m_dataSize = 0;
    if (other.m_dataSize == 0) {
        return true;
    }
    if (m_capacity < other.m_dataSize) {
        Free();
        if (!_Grow(other.m_dataSize)) {
            return false;
        }
    }
    std::memcpy(m_data, other.m_data, static_cast<size_t>(other.m_dataSize));
    m_dataSize = other.m_dataSize;
    return true;
}

uint8_t* MemoryBuffer::Allocate(uint64_t size) {
    m_dataSize = 0;
    if (m_capacity >= size) {
        return m_data;
    }
    Free();
    if (!_Grow(size)) {
        return nullptr;
    }
    return m_data;
}

void MemoryBuffer::Free() {
    if (m_owns) {
        std::free(m_data);
    }
    m_data = nullptr;
    m_capacity = 0;
    m_dataSize = 0;
    m_owns = false;
}

void MemoryBuffer::Attach(void* data, uint64_t capacity, uint64_t dataSize, bool owns) {
    // Attaching the block already held must not free it; only the sizes and the ownership change
    // then.
    if (m_owns && m_data != static_cast<uint8_t*>(data)) {
        std::free(m_data);
    }
    m_data = static_cast<uint8_t*>(data);
    m_capacity = capacity;
    m_dataSize = dataSize;
    m_owns = owns;
}
