#pragma once

// Where ordinary threads leave the debug log's records for its writer thread without a lock or an
// allocation of their own: a queue of variable-sized records in 64-byte cells, held in chunks.
// A few chunks are allocated when the log starts and kept; a burst that outruns the writer takes
// further chunks (the thread that first needs one maps it), up to a limit in bytes, and the
// writer frees them again once it has caught up. At the limit, or when no memory is
// to be had, Push fails and the caller takes the log's locked queue, as with a text too long for
// a record here.
//
// A record costs its caller one compare-and-swap to claim its cells (and the padding to the end of
// a chunk when it does not fit there), a copy of its text and one release store to publish it.
// Positions count cells and only grow, so they order the claims: Claimed() read before a record
// is queued elsewhere says which records here were claimed before it.
//
// Many producers, one consumer (the log's writer thread). Real-time threads do not use it: they
// write into the process's fixed ring (debuglog/RtLog.h), which never allocates.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace dbglog {

// One record as the consumer sees it; Text stays valid until PopFront.
struct SpoolRecord {
    int64_t TimeNs = 0;
    uint64_t Tag = 0;
    uint32_t ThreadId = 0;
    int32_t Level = -1;
    std::string_view Text;
};

class RecordSpool {
public:
    // Bytes of text a record may hold.
    static constexpr size_t kMaxText = 239;
    static constexpr size_t kCellBytes = 64;
    // A chunk is one 2 MiB huge page where the system gives them (its first cell holds the
    // chunk's number): a burst's callers then meet one page fault per chunk, not one per 4 KiB.
    static constexpr size_t kChunkBytes = 2 * 1024 * 1024;
    static constexpr size_t kChunkCells = kChunkBytes / kCellBytes - 1;

    // `retainedBytes` are allocated here and kept (at least one chunk); the records waiting at
    // any time take at most `limitBytes` (rounded to chunks, at least two more than retained).
    // Throws std::bad_alloc when the retained chunks cannot be allocated.
    RecordSpool(size_t retainedBytes, size_t limitBytes);
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Any ordinary thread. False, with nothing claimed, when the text is longer than kMaxText,
    // the limit is reached or a chunk cannot be allocated.
    bool Push(int32_t level, std::string_view utf8, int64_t timeNs, uint64_t tag, uint32_t threadId) noexcept;

    // Consumer: the oldest record and its position, while it is published; it stays the front
    // until PopFront.
    bool Front(SpoolRecord& out, uint64_t& position) noexcept;
    void PopFront() noexcept;
    // Consumer: false only when every claimed record has been popped.
    bool MaybeNonEmpty() const noexcept { return _consumed != _enqueue.load(); }

    // Cells claimed so far: every record at a lower position was claimed before this call.
    uint64_t Claimed() const noexcept { return _enqueue.load(); }
    // Chunks there are (in use or spare) beyond as many as are retained.
    size_t ExtraChunks() const noexcept { return _extraChunks.load(std::memory_order_relaxed); }
    // Frees spare chunks until no more are left than are retained: a burst's chunks are kept
    // until it is over (the consumer calls this once it has caught up).
    void Trim() noexcept;
    // Consumer: maps chunks until `spares` of them wait unused (within the limit), so that the
    // callers of a burst take memory that is mapped and faulted in already, off their path;
    // true when it mapped any.
    bool Replenish(size_t spares) noexcept;
    // Fewer than `spares` chunks wait unused (a hint; any thread).
    bool WantsSpares(size_t spares) const noexcept { return _spareChunks.load(std::memory_order_relaxed) < spares; }

private:
    struct Chunk;
    // Zeroed: no record seems published in it.
    static Chunk* _NewChunk() noexcept;
    static void _DeleteChunk(Chunk* chunk) noexcept;
    Chunk* _TakeChunk() noexcept;
    void _GiveChunk(Chunk* chunk) noexcept;
    // The chunk of a claimed position, once the thread that claimed its first cell installed it.
    Chunk* _WaitForChunk(uint64_t number) noexcept;
    void _FinishChunk(uint64_t number) noexcept;

    size_t _tableSize = 0;
    size_t _retained = 0;
    uint64_t _limitCells = 0;
    std::atomic<Chunk*>* _table = nullptr;  // chunk n at n % _tableSize while its records wait

    std::mutex _poolMutex;
    std::vector<Chunk*> _pool;  // spare chunks
    std::atomic<size_t> _spareChunks{0};  // _pool.size(), read without the lock
    std::atomic<size_t> _extraChunks{0};
    size_t _limitChunks = 0;

    alignas(64) std::atomic<uint64_t> _enqueue{0};
    // Cells before this are free again: their chunks are finished and out of the table.
    alignas(64) std::atomic<uint64_t> _released{0};
    // Consumer only.
    alignas(64) uint64_t _consumed = 0;
    uint32_t _frontCells = 0;
};

}  // namespace dbglog
