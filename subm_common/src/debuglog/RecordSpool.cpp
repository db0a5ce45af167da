#include "debuglog/RecordSpool.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace dbglog {

namespace {

// At the first cell of every record. Seq is position + 1 once the record is published, and is
// only ever accessed atomically; a chunk's memory is zeroed when allocated, and positions only
// grow, so no older value can pass for the current one.
struct SpoolHeader {
    uint64_t Seq;
    int64_t TimeNs;
    uint64_t Tag;
    uint32_t ThreadId;
    int32_t Level;
    uint16_t Length;
    uint16_t Cells;
    uint32_t Reserved;
};
constexpr size_t kSpoolHeaderBytes = sizeof(SpoolHeader);
static_assert(kSpoolHeaderBytes == 40);
static_assert(kSpoolHeaderBytes + RecordSpool::kMaxText <= 5 * RecordSpool::kCellBytes);
// The length of a record that only fills the rest of its chunk.
constexpr uint16_t kSpoolPadding = 0xFFFF;
// How far ahead of its record a producer prefetches cells for writing.
constexpr uint64_t kPrefetchCells = 16;

void SpoolPause(unsigned& spins) noexcept {
    if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        ::sched_yield();
    }
}

}  // namespace

struct alignas(64) RecordSpool::Chunk {
    uint64_t Number = 0;
    alignas(64) unsigned char Cells[kChunkCells * kCellBytes];

    SpoolHeader* HeaderAt(uint64_t position) noexcept {
        return reinterpret_cast<SpoolHeader*>(Cells + (position % kChunkCells) * kCellBytes);
    }
};
// Chunks are mapped on a 2 MiB boundary and offered to the kernel as a huge page. The pages are
// written here once, so that the calling thread (the writer, or a producer in a burst) takes the
// faults rather than the records' callers one at a time; they arrive zeroed.
RecordSpool::Chunk* RecordSpool::_NewChunk() noexcept {
    static_assert(sizeof(Chunk) == kChunkBytes);
    const size_t size = sizeof(Chunk);
    void* raw = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + size - 1) & ~(uintptr_t(size) - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (aligned + size < start + 2 * size)
        ::munmap(reinterpret_cast<void*>(aligned + size), start + 2 * size - (aligned + size));
    void* memory = reinterpret_cast<void*>(aligned);
    (void)::madvise(memory, size, MADV_HUGEPAGE);  // a hint: without it the chunk still works
    for (size_t page = 0; page < size; page += 4096)
        static_cast<volatile unsigned char*>(memory)[page] = 0;
    return new (memory) Chunk;
}

void RecordSpool::_DeleteChunk(Chunk* chunk) noexcept {
    if (chunk != nullptr) {
        chunk->~Chunk();
        ::munmap(chunk, sizeof(Chunk));
    }
}

RecordSpool::RecordSpool(size_t retainedBytes, size_t limitBytes) {
    _retained = std::max<size_t>(1, retainedBytes / kChunkBytes);
    const size_t limitChunks = std::max(_retained + 2, limitBytes / kChunkBytes);
    _limitChunks = limitChunks;
    // A chunk's entry is free again before the first claim of the chunk that shares it: claims
    // stay within limitChunks chunks of the released position.
    _tableSize = limitChunks + 1;
    _limitCells = static_cast<uint64_t>(limitChunks) * kChunkCells;
    _table = new std::atomic<Chunk*>[_tableSize];
    for (size_t i = 0; i < _tableSize; ++i)
        _table[i].store(nullptr, std::memory_order_relaxed);
    try {
        _pool.reserve(2 * _tableSize);
    } catch (const std::bad_alloc&) {
        delete[] _table;
        throw;
    }
    for (size_t i = 0; i < _retained; ++i) {
        Chunk* chunk = _NewChunk();
        if (chunk == nullptr) {
            for (Chunk* c : _pool)
                _DeleteChunk(c);
            delete[] _table;
            throw std::bad_alloc();
        }
        _pool.push_back(chunk);
    }
    _spareChunks.store(_pool.size(), std::memory_order_relaxed);
}

RecordSpool::~RecordSpool() {
    for (size_t i = 0; i < _tableSize; ++i)
        _DeleteChunk(_table[i].load());
    for (Chunk* chunk : _pool)
        _DeleteChunk(chunk);
    delete[] _table;
}

RecordSpool::Chunk* RecordSpool::_TakeChunk() noexcept {
    {
        std::lock_guard<std::mutex> lock(_poolMutex);
        if (!_pool.empty()) {
            Chunk* chunk = _pool.back();
            _pool.pop_back();
            _spareChunks.store(_pool.size(), std::memory_order_relaxed);
            return chunk;
        }
    }
    // The consumer did not map ahead in time: this caller maps the chunk itself.
    Chunk* chunk = _NewChunk();
    if (chunk != nullptr)
        _extraChunks.fetch_add(1, std::memory_order_relaxed);
    return chunk;
}

// Kept for the rest of the burst; Trim frees what is beyond the retained chunks.
void RecordSpool::_GiveChunk(Chunk* chunk) noexcept {
    {
        std::lock_guard<std::mutex> lock(_poolMutex);
        if (_pool.size() < _pool.capacity()) {
            _pool.push_back(chunk);  // within the capacity reserved at construction
            _spareChunks.store(_pool.size(), std::memory_order_relaxed);
            return;
        }
    }
    _DeleteChunk(chunk);
    _extraChunks.fetch_sub(1, std::memory_order_relaxed);
}

void RecordSpool::Trim() noexcept {
    while (_extraChunks.load(std::memory_order_relaxed) != 0) {
        Chunk* chunk = nullptr;
        {
            std::lock_guard<std::mutex> lock(_poolMutex);
            if (_pool.empty())
                return;
            chunk = _pool.back();
            _pool.pop_back();
            _spareChunks.store(_pool.size(), std::memory_order_relaxed);
        }
        // Unmapped outside the lock: producers may be waiting for it.
        _DeleteChunk(chunk);
        _extraChunks.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool RecordSpool::Replenish(size_t spares) noexcept {
    bool mapped = false;
    // Chunks in the table never number more than the limit; beyond that a spare would wait
    // for nothing.
    while (WantsSpares(spares) && _retained + _extraChunks.load(std::memory_order_relaxed) < _limitChunks + spares) {
        // Mapped and faulted in outside the lock: that is the costly part.
        Chunk* chunk = _NewChunk();
        if (chunk == nullptr)
            break;
        _extraChunks.fetch_add(1, std::memory_order_relaxed);
        mapped = true;
        std::lock_guard<std::mutex> lock(_poolMutex);
        if (_pool.size() >= _pool.capacity()) {
            _DeleteChunk(chunk);
            _extraChunks.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        _pool.push_back(chunk);
        _spareChunks.store(_pool.size(), std::memory_order_relaxed);
    }
    return mapped;
}

RecordSpool::Chunk* RecordSpool::_WaitForChunk(uint64_t number) noexcept {
    unsigned spins = 0;
    for (;;) {
        Chunk* chunk = _table[number % _tableSize].load(std::memory_order_acquire);
        if (chunk != nullptr && chunk->Number == number)
            return chunk;
        // The thread that claimed the chunk's first cell is between its claim and the install.
        SpoolPause(spins);
    }
}

bool RecordSpool::Push(int32_t level, std::string_view utf8, int64_t timeNs, uint64_t tag,
                       uint32_t threadId) noexcept {
    if (utf8.size() > kMaxText)
        return false;
    const uint64_t cells = (kSpoolHeaderBytes + utf8.size() + kCellBytes - 1) / kCellBytes;
    Chunk* spare = nullptr;
    uint64_t claim = _enqueue.load(std::memory_order_relaxed);
    uint64_t at = 0;
    for (;;) {
        // A record that would cross the end of a chunk starts the next one; the cells left
        // are claimed with it as padding.
        const uint64_t offset = claim % kChunkCells;
        at = offset + cells > kChunkCells ? claim - offset + kChunkCells : claim;
        const uint64_t end = at + cells;
        if (end - _released.load(std::memory_order_acquire) > _limitCells) {
            if (spare != nullptr)
                _GiveChunk(spare);
            return false;
        }
        // Whoever claims a chunk's first cell brings its memory, before claiming.
        if (at % kChunkCells == 0 && spare == nullptr) {
            spare = _TakeChunk();
            if (spare == nullptr)
                return false;
        }
        // Sequentially consistent: the log's writer announces its sleep, then looks at the claims;
        // the producer claims, then looks at the announcement.
        if (_enqueue.compare_exchange_weak(claim, end))
            break;
    }
    if (at != claim) {
        SpoolHeader* padding = _WaitForChunk(claim / kChunkCells)->HeaderAt(claim);
        padding->Length = kSpoolPadding;
        padding->Cells = static_cast<uint16_t>(kChunkCells - claim % kChunkCells);
        std::atomic_ref<uint64_t>(padding->Seq).store(claim + 1, std::memory_order_release);
    }
    const uint64_t number = at / kChunkCells;
    Chunk* chunk;
    if (at % kChunkCells == 0) {
        chunk = spare;
        spare = nullptr;
        chunk->Number = number;
        _table[number % _tableSize].store(chunk, std::memory_order_release);
    } else {
        chunk = _WaitForChunk(number);
    }
    if (spare != nullptr)
        _GiveChunk(spare);
    SpoolHeader* header = chunk->HeaderAt(at);
    // The cells a few records on are made ready for writing while this one is written: in a burst
    // they are cold, and the claims that follow take them.
    if (at % kChunkCells + kPrefetchCells + 2 <= kChunkCells) {
        const auto* ahead = reinterpret_cast<const char*>(header) + kPrefetchCells * kCellBytes;
        __builtin_prefetch(ahead, 1, 3);
        __builtin_prefetch(ahead + kCellBytes, 1, 3);
    }
    header->TimeNs = timeNs;
    header->Tag = tag;
    header->ThreadId = threadId;
    header->Level = level;
    header->Length = static_cast<uint16_t>(utf8.size());
    header->Cells = static_cast<uint16_t>(cells);
    std::memcpy(reinterpret_cast<unsigned char*>(header) + kSpoolHeaderBytes, utf8.data(), utf8.size());
    std::atomic_ref<uint64_t>(header->Seq).store(at + 1, std::memory_order_release);
    return true;
}

bool RecordSpool::Front(SpoolRecord& out, uint64_t& position) noexcept {
    for (;;) {
        const uint64_t at = _consumed;
        const uint64_t number = at / kChunkCells;
        Chunk* chunk = _table[number % _tableSize].load(std::memory_order_acquire);
        if (chunk == nullptr || chunk->Number != number)
            return false;  // claimed, its chunk not installed yet (or nothing claimed)
        SpoolHeader* header = chunk->HeaderAt(at);
        if (std::atomic_ref<uint64_t>(header->Seq).load(std::memory_order_acquire) != at + 1)
            return false;
        if (header->Length == kSpoolPadding) {
            _consumed = (number + 1) * kChunkCells;
            _FinishChunk(number);
            continue;
        }
        out.TimeNs = header->TimeNs;
        out.Tag = header->Tag;
        out.ThreadId = header->ThreadId;
        out.Level = header->Level;
        out.Text = std::string_view(reinterpret_cast<const char*>(header) + kSpoolHeaderBytes, header->Length);
        position = at;
        _frontCells = header->Cells;
        return true;
    }
}

void RecordSpool::PopFront() noexcept {
    _consumed += _frontCells;
    _frontCells = 0;
    if (_consumed % kChunkCells == 0)
        _FinishChunk(_consumed / kChunkCells - 1);
}

void RecordSpool::_FinishChunk(uint64_t number) noexcept {
    // Out of the table before the cells are released: the next claim of this entry installs
    // a chunk of its own there.
    Chunk* chunk = _table[number % _tableSize].exchange(nullptr, std::memory_order_acq_rel);
    _released.store((number + 1) * kChunkCells, std::memory_order_release);
    if (chunk != nullptr)
        _GiveChunk(chunk);
}

}  // namespace dbglog
