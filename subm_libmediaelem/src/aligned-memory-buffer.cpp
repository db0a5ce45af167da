#include "aligned-memory-buffer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "workflow/BackgroundWorker.h"

namespace media {

std::atomic<uint64_t> mem_assert_flag{0};

namespace {

constexpr uint64_t kGuardBytes = AlignedMemoryBuffer::kAlignment;

constexpr const char* kNoSourceData = "AlignedMemoryBuffer::PutDataToBuffer(): !pt_data";

}  // namespace

void DoLogging(const char* text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::string_view(text));
}

AlignedMemoryBuffer::AlignedMemoryBuffer(const AlignedMemoryBuffer& other) {
    if (other._dataSize == 0)
        return;
    if (!other._memory) {
        DoLogging(kNoSourceData);
        return;
    }
    if (_AllocateBufferMemory(other._dataSize)) {
        std::memcpy(_memory, other._memory, other._dataSize);
        _dataSize = other._dataSize;
    }
}

AlignedMemoryBuffer& AlignedMemoryBuffer::operator=(const AlignedMemoryBuffer& other) {
    if (this != &other && !CopyDataFromAnotherBuffer(other))
        throw std::bad_alloc();
    return *this;
}

AlignedMemoryBuffer::~AlignedMemoryBuffer() {
    if (!_attached)
        _FreeBufferMemory(_memory);
}

bool AlignedMemoryBuffer::_AllocateBufferMemory(uint64_t size) {
    const uint64_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    auto* block = static_cast<uint8_t*>(os::aligned_malloc(rounded + 2 * kGuardBytes, kAlignment));
    if (!block) {
        if (mem_assert_flag.fetch_add(1) == 0) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "AlignedMemoryBuffer::_AllocateBufferMemory - aligned_malloc() has failed to allocate "
                          "%" PRIu64 " (0x%" PRIX64 ") bytes",
                          size, size);
            DoLogging(text);
        }
        return false;
    }
    mem_assert_flag.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    _memory = block + kGuardBytes;
    _memorySize = rounded;
    _attached = false;
    std::memset(block, 0, kGuardBytes);
    std::memset(_memory + rounded, 0, kGuardBytes);
    return true;
}

void AlignedMemoryBuffer::_FreeBufferMemory(uint8_t* memory) {
    if (memory)
        os::aligned_free(memory - kGuardBytes);
}

bool AlignedMemoryBuffer::_Reallocate(uint64_t size) {
    if (size == 0) {
        DetachMemoryFromBuffer();
        return true;
    }
    uint8_t* old = _memory;
    const uint64_t oldData = _dataSize;
    const bool hadMemory = old != nullptr;
    if (!_AllocateBufferMemory(size))
        return false;
    if (hadMemory) {
        _dataSize = std::min(oldData, _memorySize);
        std::memcpy(_memory, old, _dataSize);
        _FreeBufferMemory(old);
    } else {
        _dataSize = 0;
    }
    return true;
}

bool AlignedMemoryBuffer::_Grow(uint64_t size) {
    if (size <= _memorySize)
        return true;
    if (_attached)
        return false;
    return _Reallocate(size);
}

void AlignedMemoryBuffer::AttachMemoryToBuffer(uint8_t* memory, uint64_t memorySize, uint64_t dataSize) {
    if (!_attached)
        _FreeBufferMemory(_memory);
    _memory = memory;
    _memorySize = memorySize;
    _dataSize = dataSize;
    _attached = true;
}

void AlignedMemoryBuffer::DetachMemoryFromBuffer() {
    if (!_attached)
        _FreeBufferMemory(_memory);
    _memory = nullptr;
    _memorySize = 0;
    _dataSize = 0;
    _attached = false;
}

void AlignedMemoryBuffer::SwapBuffersMemory(AlignedMemoryBuffer& other) {
    std::swap(_memory, other._memory);
    std::swap(_memorySize, other._memorySize);
    std::swap(_dataSize, other._dataSize);
    std::swap(_attached, other._attached);
}

bool AlignedMemoryBuffer::SetMemorySize(uint64_t size, bool exact) {
    if (!exact) {
        if (_memorySize >= size)
            return true;
        return !_attached && _Reallocate(size);
    }
    if (_attached)
        return size <= _memorySize;
    return _Reallocate(size);
}

bool AlignedMemoryBuffer::SetDataSize(uint64_t size) {
    if (!_Grow(size))
        return false;
    _dataSize = size;
    return true;
}

bool AlignedMemoryBuffer::PushBack(const uint8_t* bytes, uint64_t count) {
    if (count == 0)
        return true;
    if (!bytes) {
        DoLogging("AlignedMemoryBuffer::PushBack() - !buf");
        return false;
    }
    if (!_Grow(_dataSize + count)) {
        DoLogging("AlignedMemoryBuffer::PushBack() - SetMemorySize has failed");
        return false;
    }
    std::memcpy(_memory + _dataSize, bytes, count);
    _dataSize += count;
    return true;
}

bool AlignedMemoryBuffer::PushFront(const uint8_t* bytes, uint64_t count) {
    if (count == 0)
        return true;
    if (!bytes) {
        DoLogging("AlignedMemoryBuffer::PushFront() !buf");
        return false;
    }
    if (!_Grow(_dataSize + count)) {
        DoLogging("AlignedMemoryBuffer::PushFront() - SetMemorySize has failed");
        return false;
    }
    if (_dataSize)
        std::memmove(_memory + count, _memory, _dataSize);
    std::memcpy(_memory, bytes, count);
    _dataSize += count;
    return true;
}

bool AlignedMemoryBuffer::PopBack(uint64_t count) {
    if (count == 0)
        return true;
    if (count > _dataSize) {
        DoLogging("AlignedMemoryBuffer::PopBack byte_size > _DataSize");
        _dataSize = 0;
        return false;
    }
    _dataSize -= count;
    return true;
}

bool AlignedMemoryBuffer::PopFront(uint64_t count) {
    if (count == 0)
        return true;
    if (count < _dataSize) {
        std::memmove(_memory, _memory + count, _dataSize - count);
        _dataSize -= count;
        return true;
    }
    const bool exact = count == _dataSize;
    _dataSize = 0;
    return exact;
}

bool AlignedMemoryBuffer::PutDataToBuffer(uint64_t offset, const uint8_t* bytes, uint64_t count) {
    if (offset > _memorySize && !_Grow(offset))
        return false;
    _dataSize = offset;
    if (count == 0)
        return true;
    if (!bytes) {
        DoLogging(kNoSourceData);
        return false;
    }
    if (!_Grow(offset + count) || offset >= _memorySize)
        return false;
    const uint64_t n = std::min(count, _memorySize - offset);
    std::memcpy(_memory + offset, bytes, n);
    _dataSize = offset + n;
    return true;
}

uint64_t AlignedMemoryBuffer::GetDataFromBuffer(uint64_t offset, uint8_t* out, uint64_t count) const {
    if (offset >= _dataSize)
        return 0;
    const uint64_t n = std::min(count, _dataSize - offset);
    std::memcpy(out, _memory + offset, n);
    return n;
}

bool AlignedMemoryBuffer::CopyDataFromAnotherBuffer(const AlignedMemoryBuffer& other) {
    _dataSize = 0;
    if (other._dataSize == 0)
        return true;
    if (!other._memory) {
        DoLogging(kNoSourceData);
        return false;
    }
    if (_memorySize < other._dataSize) {
        if (_attached)
            return false;
        uint8_t* old = _memory;
        if (!_AllocateBufferMemory(other._dataSize))
            return false;
        _FreeBufferMemory(old);
    }
    std::memcpy(_memory, other._memory, other._dataSize);
    _dataSize = other._dataSize;
    return true;
}

bool AlignedMemoryBuffer::MoveDataFromAnotherBuffer(AlignedMemoryBuffer& other) {
    if (&other == this)
        return true;
    if (other._attached && other._dataSize != 0) {
        if (!other._memory) {
            DoLogging(kNoSourceData);
            return false;
        }
        AlignedMemoryBuffer copy(other);
        if (!copy._memory)
            return false;
        DetachMemoryFromBuffer();
        SwapBuffersMemory(copy);
    } else if (other._attached) {
        DetachMemoryFromBuffer();
    } else {
        DetachMemoryFromBuffer();
        _memory = other._memory;
        _memorySize = other._memorySize;
        _dataSize = other._dataSize;
        other._memory = nullptr;
    }
    other._memory = nullptr;
    other._memorySize = 0;
    other._dataSize = 0;
    other._attached = false;
    return true;
}

}  // namespace media
