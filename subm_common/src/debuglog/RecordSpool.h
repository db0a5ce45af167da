#pragma once

// Where ordinary threads leave the debug log's records for its writer thread without a lock or an
// allocation of their own, and without writing to memory that another logging thread writes.
//
// Every thread that logs gets a lane of its own: a queue of variable-sized records in 64-byte
// cells, held in 32 KiB segments that come from a pool the spool shares between its lanes. A
// segment the consumer has emptied goes back to its own lane first, into a few spare places that
// only that lane's thread takes from, so that a thread that keeps logging reuses its own segments
// without the pool's lock or its shared count; only beyond those does it go to the pool. The
// pool keeps what the spool retains; a burst that outruns the writer takes further segments (the
// writer allocates them ahead of the callers, or a caller does when none is left), up to a limit
// in bytes, and the writer frees them again once it has caught up. At the limit, or when no memory
// is to be had, Push fails and the caller takes the log's locked queue, as with a text too long
// for a record here.
//
// A record carries a stamp of when it was made (the time-stamp counter where the system keeps it
// in step between processors, the monotonic clock elsewhere). The consumer merges the lanes by
// stamp, in passes: a pass takes only records stamped before the pass began. One thread's records
// keep their order, since each lane is first-in first-out. A record that another thread saw
// published before it made its own is taken first too: a record's stamp is read only once
// everything its thread did before has executed.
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
    // A segment's first cell links it to the next one of its lane.
    static constexpr size_t kSegmentBytes = 32 * 1024;
    static constexpr size_t kSegmentCells = kSegmentBytes / kCellBytes - 1;
    // Segments are allocated and freed a chunk at a time.
    static constexpr size_t kChunkBytes = 2 * 1024 * 1024;
    static constexpr size_t kSegmentsPerChunk = kChunkBytes / kSegmentBytes;

    // `retainedBytes` are allocated here and kept (at least one chunk); the records waiting at
    // any time, with the segment each lane is filling, take at most `limitBytes` (rounded to
    // segments, at least twice what is retained). Throws std::bad_alloc when the retained
    // segments cannot be allocated.
    RecordSpool(size_t retainedBytes, size_t limitBytes);
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // Any ordinary thread. False, with nothing published, when the text is longer than kMaxText,
    // the limit is reached or memory cannot be allocated. A thread's first record here allocates
    // its lane; a thread that ends leaves its lane to the consumer, which frees it once it is empty.
    bool Push(int32_t level, std::string_view utf8, int64_t timeNs, uint64_t tag, uint32_t threadId) noexcept;
    // The same with the record's stamp, from ProducerStamp just before.
    bool Push(int32_t level, std::string_view utf8, int64_t timeNs, uint64_t tag, uint32_t threadId,
              uint64_t stamp) noexcept;
    // A record's stamp, taken just before Push: read once everything before it has been read, so
    // that it follows whatever the caller saw published. Any thread.
    static uint64_t ProducerStamp() noexcept;
    // Stamps are readings of the time-stamp counter.
    static bool StampsAreCounter() noexcept;

    // The order stamp of something made now, comparable with the stamps of records made on any
    // thread; read after everything before it and before anything after it, so that a record the
    // caller pushes before or after comes before or after it. Any thread.
    static uint64_t Stamp() noexcept;

    // Consumer: a pass over the records stamped before `cut` (a Stamp taken before this call),
    // oldest first. Records published later with an earlier stamp come in a later pass; none of
    // them can have been seen by the thread of a record this pass takes.
    void BeginPass(uint64_t cut) noexcept;
    // Consumer: the oldest record of the pass and its stamp; it stays the front until PopFront.
    bool Front(SpoolRecord& out, uint64_t& stamp) noexcept;
    void PopFront() noexcept;
    // Consumer: false only when every record published so far has been popped.
    bool MaybeNonEmpty() noexcept;
    // Consumer: cells published in all lanes so far (padding included).
    uint64_t Published() noexcept;

    // Segments there are (in use, spare in a lane or in the pool) beyond as many as are
    // retained; a chunk's worth at a time.
    size_t ExtraSegments() const noexcept { return _extraSegments.load(std::memory_order_relaxed); }
    // Frees spare segments until no more are left than are retained, the lanes' spare ones
    // included: a burst's segments are kept until it is over (the consumer calls this once it has
    // caught up).
    void Trim() noexcept;
    // Consumer: allocates chunks until `spares` segments wait unused (within the limit), so that
    // the callers of a burst take memory that is allocated and faulted in already, off their
    // path; true when it allocated any.
    bool Replenish(size_t spares) noexcept;
    // Fewer than `spares` segments wait unused (a hint; any thread).
    bool WantsSpares(size_t spares) const noexcept {
        return _spareSegments.load(std::memory_order_relaxed) < spares;
    }

private:
    struct Segment;
    struct Lane;
    struct Cursor;
    friend struct LaneCache;

    // A new chunk's kSegmentsPerChunk segments into `out`; false without memory.
    static bool _NewChunk(Segment** out) noexcept;
    static void _DeleteChunk(void* chunk) noexcept;
    static void* _ChunkOf(const Segment* segment) noexcept;
    void _FreePooledChunks(size_t keep) noexcept;
    bool _AddChunk(Segment* const* fresh) noexcept;
    // Counted against the limit; null at the limit or without memory.
    Segment* _TakeSegment() noexcept;
    void _GiveSegment(Segment* segment) noexcept;
    // Consumer: the emptied segment to the lane's spare places, else to the pool.
    void _Recycle(Lane& lane, Segment* segment) noexcept;
    // Producer: a spare segment of its own lane, or null.
    static Segment* _TakeRecycled(Lane& lane) noexcept;
    // The lane's spare segments back to the pool (consumer, or with no producer left).
    void _ReclaimRecycled(Lane& lane) noexcept;
    Lane* _MyLane() noexcept;
    Lane* _NewLane() noexcept;
    // Consumer: the lane's oldest published record, past padding and finished segments.
    const void* _Peek(Lane& lane) noexcept;
    // Consumer: the lanes as producers registered them; empty lanes of ended threads freed.
    void _RefreshLanes() noexcept;
    static void _ReleaseLane(Lane* lane) noexcept;

    const uint64_t _id;
    size_t _retainedChunks = 0;
    size_t _limitSegments = 0;
    std::atomic<size_t> _inUse{0};  // segments held by lanes

    std::mutex _poolMutex;
    std::vector<Segment*> _pool;  // spare segments
    size_t _chunks = 0;  // under the pool lock
    std::atomic<size_t> _spareSegments{0};  // _pool.size(), read without the lock
    std::atomic<size_t> _extraSegments{0};

    std::mutex _lanesMutex;
    std::vector<Lane*> _lanes;
    std::atomic<uint64_t> _lanesVersion{0};

    // Consumer only.
    std::vector<Lane*> _passLanes;
    uint64_t _passLanesVersion = 0;
    std::vector<Cursor> _active;  // lanes with a record of the pass at their front
    size_t _front = SIZE_MAX;     // index in _active of the record Front returned
    uint64_t _cut = 0;
};

}  // namespace dbglog
