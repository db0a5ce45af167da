#include "debuglog/RecordSpool.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace dbglog {

// At the first cell of every record.
struct SpoolHeader {
    uint64_t Stamp;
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
// The length of a record that only fills the rest of its segment.
constexpr uint16_t kSpoolPadding = 0xFFFF;
// How far ahead of its record a producer prefetches cells for writing.
constexpr uint64_t kPrefetchCells = 16;
// Emptied segments a lane keeps for its thread.
constexpr size_t kLaneSpares = 4;

namespace {

std::atomic<uint64_t> g_nextSpoolId{1};

#if defined(__x86_64__)
// The counter orders records of different processors only where it runs at one rate everywhere
// (invariant) and the kernel keeps time with it or was told that it is in step between
// processors (as hypervisors do).
bool CounterOrders() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 8)) == 0)
        return false;
    try {
        std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
        std::string word;
        if (source >> word && word == "tsc")
            return true;
        std::ifstream cpuinfo("/proc/cpuinfo");
        // The first processor's flags are enough.
        int processors = 0;
        while (cpuinfo >> word && !(word == "processor" && ++processors > 1)) {
            if (word == "tsc_reliable")
                return true;
        }
    } catch (...) {
    }
    return false;
}
const bool g_counterOrders = CounterOrders();
#endif

uint64_t MonotonicNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Before its record is published, too: stores wait for it. rdtscp reads the counter only once
// everything before it has executed, so the stamp follows whatever the caller saw published.
uint64_t RecordSpool::ProducerStamp() noexcept {
#if defined(__x86_64__)
    if (g_counterOrders) {
        unsigned processor = 0;
        return __rdtscp(&processor);
    }
#endif
    return MonotonicNs();
}

bool RecordSpool::StampsAreCounter() noexcept {
#if defined(__x86_64__)
    return g_counterOrders;
#else
    return false;
#endif
}

uint64_t RecordSpool::Stamp() noexcept {
#if defined(__x86_64__)
    if (g_counterOrders) {
        // Also before what the caller reads next: a pass looks at the lanes after its cut.
        unsigned processor = 0;
        const uint64_t t = __rdtscp(&processor);
        _mm_lfence();
        return t;
    }
#endif
    return MonotonicNs();
}

struct alignas(64) RecordSpool::Segment {
    // Set by the producer before it publishes the first record of the next segment.
    std::atomic<Segment*> Next{nullptr};
    alignas(64) unsigned char Cells[kSegmentCells * kCellBytes];

    SpoolHeader* HeaderAt(uint64_t offset) noexcept {
        return reinterpret_cast<SpoolHeader*>(Cells + offset * kCellBytes);
    }
};

// One thread's records. Positions count cells of the lane and only grow.
struct RecordSpool::Lane {
    // Producer only.
    Segment* PushSegment = nullptr;
    uint64_t PushSegmentStart = 0;
    uint64_t PushPosition = 0;
    // Written by the producer, read by the consumer.
    alignas(64) std::atomic<uint64_t> Published{0};
    // Consumer only.
    alignas(64) Segment* PopSegment = nullptr;
    uint64_t PopSegmentStart = 0;
    uint64_t Consumed = 0;
    uint64_t SeenPublished = 0;
    // Emptied segments for the producer: the consumer fills empty places, the producer takes
    // with an exchange (so does the consumer when it reclaims them), so each is taken once.
    alignas(64) std::atomic<Segment*> Recycled[kLaneSpares] = {};
    // Set once the thread has ended (or no longer uses the lane); the consumer frees the lane's
    // segments once it is empty.
    alignas(64) std::atomic<bool> Abandoned{false};
    // Set when the spool is gone: the thread's cache lets go of the lane.
    std::atomic<bool> Orphaned{false};
    // The spool and the thread each hold one.
    std::atomic<int> Refs{2};
    uint64_t SpoolId = 0;
};

struct RecordSpool::Cursor {
    Lane* Owner;
    const SpoolHeader* Header;
};

// The lanes of the calling thread, the last used first. A thread that logs into more live spools
// than there are entries leaves the oldest lane; its records still come out in their order.
struct LaneCache {
    static constexpr size_t kEntries = 8;
    struct Entry {
        uint64_t SpoolId;
        RecordSpool::Lane* Lane;
    };
    Entry Entries[kEntries]{};
    size_t Count = 0;

    ~LaneCache() {
        for (size_t i = 0; i < Count; ++i)
            RecordSpool::_ReleaseLane(Entries[i].Lane);
    }
};

namespace {
thread_local LaneCache t_lanes;
}

void RecordSpool::_ReleaseLane(Lane* lane) noexcept {
    lane->Abandoned.store(true, std::memory_order_release);
    if (lane->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete lane;
}

// Segments come in 2 MiB chunks, mapped on a 2 MiB boundary and offered to the kernel as a huge
// page, so that a segment's chunk is found from its address. The pages are written here once, so
// that the calling thread (the writer, or a producer in a burst) takes the faults rather than the
// records' callers one at a time; they arrive zeroed.
bool RecordSpool::_NewChunk(Segment** out) noexcept {
    static_assert(sizeof(Segment) == kSegmentBytes);
    static_assert(kChunkBytes % kSegmentBytes == 0);
    void* raw = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return false;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kChunkBytes - 1) & ~(uintptr_t(kChunkBytes) - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    if (aligned + kChunkBytes < start + 2 * kChunkBytes)
        ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), start + 2 * kChunkBytes - (aligned + kChunkBytes));
    void* memory = reinterpret_cast<void*>(aligned);
    (void)::madvise(memory, kChunkBytes, MADV_HUGEPAGE);  // a hint: without it the chunk still works
    for (size_t page = 0; page < kChunkBytes; page += 4096)
        static_cast<volatile unsigned char*>(memory)[page] = 0;
    for (size_t i = 0; i < kSegmentsPerChunk; ++i)
        out[i] = new (static_cast<unsigned char*>(memory) + i * kSegmentBytes) Segment;
    return true;
}

void RecordSpool::_DeleteChunk(void* chunk) noexcept {
    for (size_t i = 0; i < kSegmentsPerChunk; ++i)
        reinterpret_cast<Segment*>(static_cast<unsigned char*>(chunk) + i * kSegmentBytes)->~Segment();
    ::munmap(chunk, kChunkBytes);
}

void* RecordSpool::_ChunkOf(const Segment* segment) noexcept {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(segment) & ~(uintptr_t(kChunkBytes) - 1));
}

RecordSpool::RecordSpool(size_t retainedBytes, size_t limitBytes)
    : _id(g_nextSpoolId.fetch_add(1, std::memory_order_relaxed)) {
    _retainedChunks = std::max<size_t>(1, retainedBytes / kChunkBytes);
    _limitSegments = std::max(2 * _retainedChunks * kSegmentsPerChunk, limitBytes / kSegmentBytes);
    // Room for every segment there may be: those in use up to the limit, the spares allocated
    // ahead beyond it, and the rest of the chunks producers allocated at once.
    _pool.reserve(_limitSegments + 8 * kSegmentsPerChunk);
    _lanes.reserve(64);
    _passLanes.reserve(64);
    _active.reserve(64);
    for (size_t i = 0; i < _retainedChunks; ++i) {
        Segment* fresh[kSegmentsPerChunk];
        if (!_NewChunk(fresh)) {
            _FreePooledChunks(0);
            throw std::bad_alloc();
        }
        _pool.insert(_pool.end(), fresh, fresh + kSegmentsPerChunk);
        ++_chunks;
    }
    _spareSegments.store(_pool.size(), std::memory_order_relaxed);
}

RecordSpool::~RecordSpool() {
    std::lock_guard<std::mutex> lock(_lanesMutex);
    for (Lane* lane : _lanes) {
        for (std::atomic<Segment*>& place : lane->Recycled)
            if (Segment* spare = place.exchange(nullptr, std::memory_order_acquire))
                _pool.push_back(spare);
        // No producer uses the spool any more: every segment goes back to the pool, from the
        // consumer's to the producer's.
        Segment* segment = lane->PopSegment;
        while (segment != nullptr) {
            Segment* next = segment->Next.load(std::memory_order_acquire);
            _pool.push_back(segment);
            segment = next;
        }
        lane->Orphaned.store(true, std::memory_order_release);
        if (lane->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete lane;
    }
    _FreePooledChunks(0);
}

// Under the pool lock, or before any producer: frees the chunks all of whose segments are in the
// pool, while more than `keep` chunks are left.
void RecordSpool::_FreePooledChunks(size_t keep) noexcept {
    std::sort(_pool.begin(), _pool.end());
    size_t out = 0;
    for (size_t i = 0; i < _pool.size();) {
        void* chunk = _ChunkOf(_pool[i]);
        size_t j = i;
        while (j < _pool.size() && _ChunkOf(_pool[j]) == chunk)
            ++j;
        if (j - i == kSegmentsPerChunk && _chunks > keep) {
            _DeleteChunk(chunk);
            --_chunks;
        } else {
            for (size_t k = i; k < j; ++k)
                _pool[out++] = _pool[k];
        }
        i = j;
    }
    _pool.resize(out);
    _extraSegments.store((_chunks - std::min(_chunks, _retainedChunks)) * kSegmentsPerChunk,
                         std::memory_order_relaxed);
    _spareSegments.store(_pool.size(), std::memory_order_relaxed);
}

// Under the pool lock. The pool has room for every segment the limit lets exist; only many
// callers mapping chunks at once can go beyond that.
bool RecordSpool::_AddChunk(Segment* const* fresh) noexcept {
    try {
        _pool.insert(_pool.end(), fresh, fresh + kSegmentsPerChunk);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++_chunks;
    return true;
}

RecordSpool::Segment* RecordSpool::_TakeSegment() noexcept {
    if (_inUse.fetch_add(1, std::memory_order_relaxed) >= _limitSegments) {
        _inUse.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(_poolMutex);
    if (_pool.empty()) {
        // The consumer did not allocate ahead in time: this caller maps a chunk itself, without
        // the lock, so that the other callers and the consumer do not wait for the page faults.
        lock.unlock();
        Segment* fresh[kSegmentsPerChunk];
        if (!_NewChunk(fresh)) {
            _inUse.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        lock.lock();
        if (!_AddChunk(fresh)) {
            lock.unlock();
            _DeleteChunk(_ChunkOf(fresh[0]));
            _inUse.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        _extraSegments.fetch_add(kSegmentsPerChunk, std::memory_order_relaxed);
    }
    Segment* segment = _pool.back();
    _pool.pop_back();
    _spareSegments.store(_pool.size(), std::memory_order_relaxed);
    segment->Next.store(nullptr, std::memory_order_relaxed);
    return segment;
}

// Kept for the rest of the burst; Trim frees what is beyond the retained chunks.
void RecordSpool::_GiveSegment(Segment* segment) noexcept {
    _inUse.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(_poolMutex);
    _pool.push_back(segment);  // within the capacity reserved at construction
    _spareSegments.store(_pool.size(), std::memory_order_relaxed);
}

void RecordSpool::_Recycle(Lane& lane, Segment* segment) noexcept {
    if (!lane.Abandoned.load(std::memory_order_relaxed)) {
        for (std::atomic<Segment*>& place : lane.Recycled) {
            // Only the consumer fills a place: one seen empty stays empty until it is filled.
            if (place.load(std::memory_order_relaxed) == nullptr) {
                place.store(segment, std::memory_order_release);
                return;
            }
        }
    }
    _GiveSegment(segment);
}

RecordSpool::Segment* RecordSpool::_TakeRecycled(Lane& lane) noexcept {
    for (std::atomic<Segment*>& place : lane.Recycled) {
        if (place.load(std::memory_order_relaxed) != nullptr) {
            if (Segment* segment = place.exchange(nullptr, std::memory_order_acquire)) {
                segment->Next.store(nullptr, std::memory_order_relaxed);
                return segment;
            }
        }
    }
    return nullptr;
}

void RecordSpool::_ReclaimRecycled(Lane& lane) noexcept {
    for (std::atomic<Segment*>& place : lane.Recycled)
        if (Segment* segment = place.exchange(nullptr, std::memory_order_acquire))
            _GiveSegment(segment);
}

void RecordSpool::Trim() noexcept {
    {
        std::lock_guard<std::mutex> lanes(_lanesMutex);
        for (Lane* lane : _lanes)
            _ReclaimRecycled(*lane);
    }
    std::lock_guard<std::mutex> lock(_poolMutex);
    if (_chunks > _retainedChunks)
        _FreePooledChunks(_retainedChunks);
}

bool RecordSpool::Replenish(size_t spares) noexcept {
    bool allocated = false;
    // Segments in use never number more than the limit; beyond that a spare would wait for
    // nothing.
    while (WantsSpares(spares) &&
           _inUse.load(std::memory_order_relaxed) + _spareSegments.load(std::memory_order_relaxed) < _limitSegments) {
        // Mapped and faulted in outside the lock: that is the costly part.
        Segment* fresh[kSegmentsPerChunk];
        if (!_NewChunk(fresh))
            break;
        allocated = true;
        std::unique_lock<std::mutex> lock(_poolMutex);
        if (!_AddChunk(fresh)) {
            lock.unlock();
            _DeleteChunk(_ChunkOf(fresh[0]));
            break;
        }
        _extraSegments.fetch_add(kSegmentsPerChunk, std::memory_order_relaxed);
        _spareSegments.store(_pool.size(), std::memory_order_relaxed);
    }
    return allocated;
}

RecordSpool::Lane* RecordSpool::_NewLane() noexcept {
    Lane* lane = new (std::nothrow) Lane;
    if (lane == nullptr)
        return nullptr;
    lane->SpoolId = _id;
    lane->PushSegment = _TakeSegment();
    if (lane->PushSegment == nullptr) {
        delete lane;
        return nullptr;
    }
    lane->PopSegment = lane->PushSegment;
    std::lock_guard<std::mutex> lock(_lanesMutex);
    try {
        _lanes.push_back(lane);
    } catch (const std::bad_alloc&) {
        _GiveSegment(lane->PushSegment);
        delete lane;
        return nullptr;
    }
    _lanesVersion.fetch_add(1);
    return lane;
}

RecordSpool::Lane* RecordSpool::_MyLane() noexcept {
    LaneCache& cache = t_lanes;
    if (cache.Count != 0 && cache.Entries[0].SpoolId == _id)
        return cache.Entries[0].Lane;
    // Lanes of spools that are gone are let go of first.
    size_t kept = 0;
    Lane* found = nullptr;
    for (size_t i = 0; i < cache.Count; ++i) {
        LaneCache::Entry entry = cache.Entries[i];
        if (entry.SpoolId == _id) {
            found = entry.Lane;
        } else if (entry.Lane->Orphaned.load(std::memory_order_acquire)) {
            _ReleaseLane(entry.Lane);
        } else {
            cache.Entries[kept++] = entry;
        }
    }
    cache.Count = kept;
    if (found == nullptr) {
        found = _NewLane();
        if (found == nullptr)
            return nullptr;
        if (cache.Count == LaneCache::kEntries)
            _ReleaseLane(cache.Entries[--cache.Count].Lane);
    }
    std::memmove(&cache.Entries[1], &cache.Entries[0], cache.Count * sizeof(LaneCache::Entry));
    cache.Entries[0] = LaneCache::Entry{_id, found};
    ++cache.Count;
    return found;
}

bool RecordSpool::Push(int32_t level, std::string_view utf8, int64_t timeNs, uint64_t tag,
                       uint32_t threadId) noexcept {
    return Push(level, utf8, timeNs, tag, threadId, ProducerStamp());
}

bool RecordSpool::Push(int32_t level, std::string_view utf8, int64_t timeNs, uint64_t tag, uint32_t threadId,
                       uint64_t stamp) noexcept {
    if (utf8.size() > kMaxText)
        return false;
    Lane* lane = _MyLane();
    if (lane == nullptr)
        return false;
    const uint64_t cells = (kSpoolHeaderBytes + utf8.size() + kCellBytes - 1) / kCellBytes;
    uint64_t position = lane->PushPosition;
    uint64_t offset = position - lane->PushSegmentStart;
    if (offset + cells > kSegmentCells) {
        // The record starts the next segment; the cells left in this one become padding. The
        // lane's own emptied segments come first: they need nothing shared.
        Segment* next = _TakeRecycled(*lane);
        if (next == nullptr)
            next = _TakeSegment();
        if (next == nullptr)
            return false;
        if (offset < kSegmentCells) {
            SpoolHeader* padding = lane->PushSegment->HeaderAt(offset);
            padding->Length = kSpoolPadding;
            padding->Cells = static_cast<uint16_t>(kSegmentCells - offset);
        }
        // Published with the record below.
        lane->PushSegment->Next.store(next, std::memory_order_relaxed);
        lane->PushSegment = next;
        lane->PushSegmentStart += kSegmentCells;
        position = lane->PushSegmentStart;
        offset = 0;
    }
    SpoolHeader* header = lane->PushSegment->HeaderAt(offset);
    // The cells a few records on are made ready for writing while this one is written: in a burst
    // they are cold.
    if (offset + kPrefetchCells + 2 <= kSegmentCells) {
        const auto* ahead = reinterpret_cast<const char*>(header) + kPrefetchCells * kCellBytes;
        __builtin_prefetch(ahead, 1, 3);
        __builtin_prefetch(ahead + kCellBytes, 1, 3);
    }
    header->Stamp = stamp;
    header->TimeNs = timeNs;
    header->Tag = tag;
    header->ThreadId = threadId;
    header->Level = level;
    header->Length = static_cast<uint16_t>(utf8.size());
    header->Cells = static_cast<uint16_t>(cells);
    std::memcpy(reinterpret_cast<unsigned char*>(header) + kSpoolHeaderBytes, utf8.data(), utf8.size());
    lane->PushPosition = position + cells;
    lane->Published.store(position + cells, std::memory_order_release);
    return true;
}

const void* RecordSpool::_Peek(Lane& lane) noexcept {
    for (;;) {
        if (lane.Consumed == lane.SeenPublished) {
            lane.SeenPublished = lane.Published.load(std::memory_order_acquire);
            if (lane.Consumed == lane.SeenPublished)
                return nullptr;
        }
        const uint64_t offset = lane.Consumed - lane.PopSegmentStart;
        if (offset < kSegmentCells) {
            const SpoolHeader* header = lane.PopSegment->HeaderAt(offset);
            if (header->Length != kSpoolPadding)
                return header;
        }
        // The rest of the segment is padding, or it is full: a record was published after it,
        // so the link is set.
        Segment* next = lane.PopSegment->Next.load(std::memory_order_acquire);
        _Recycle(lane, lane.PopSegment);
        lane.PopSegment = next;
        lane.PopSegmentStart += kSegmentCells;
        lane.Consumed = lane.PopSegmentStart;
    }
}

void RecordSpool::_RefreshLanes() noexcept {
    std::lock_guard<std::mutex> lock(_lanesMutex);
    // A lane left by its thread and emptied is freed. Its segment is the one the thread filled
    // last; the acquire makes the thread's last publication visible.
    for (size_t i = 0; i < _lanes.size();) {
        Lane* lane = _lanes[i];
        if (lane->Abandoned.load(std::memory_order_acquire) && _Peek(*lane) == nullptr) {
            _ReclaimRecycled(*lane);
            _GiveSegment(lane->PopSegment);
            lane->PopSegment = nullptr;
            _lanes[i] = _lanes.back();
            _lanes.pop_back();
            if (lane->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
                delete lane;
            _lanesVersion.fetch_add(1);
        } else {
            ++i;
        }
    }
    _passLanes.assign(_lanes.begin(), _lanes.end());
    _passLanesVersion = _lanesVersion.load();
}

void RecordSpool::BeginPass(uint64_t cut) noexcept {
    // Lanes come and go rarely; an ended thread's lane is looked at on a later pass too.
    _RefreshLanes();
    _cut = cut;
    _active.clear();
    _front = SIZE_MAX;
    // Each lane is looked at after the cut was taken: whatever a thread saw before stamping a
    // record of this pass was published before the cut, so it is found here.
    for (Lane* lane : _passLanes) {
        const auto* header = static_cast<const SpoolHeader*>(_Peek(*lane));
        if (header != nullptr && header->Stamp < cut)
            _active.push_back(Cursor{lane, header});
    }
}

bool RecordSpool::Front(SpoolRecord& out, uint64_t& stamp) noexcept {
    if (_active.empty())
        return false;
    if (_front == SIZE_MAX) {
        _front = 0;
        for (size_t i = 1; i < _active.size(); ++i)
            if (_active[i].Header->Stamp < _active[_front].Header->Stamp)
                _front = i;
    }
    const SpoolHeader* header = _active[_front].Header;
    out.TimeNs = header->TimeNs;
    out.Tag = header->Tag;
    out.ThreadId = header->ThreadId;
    out.Level = header->Level;
    out.Text = std::string_view(reinterpret_cast<const char*>(header) + kSpoolHeaderBytes, header->Length);
    stamp = header->Stamp;
    return true;
}

void RecordSpool::PopFront() noexcept {
    if (_front == SIZE_MAX)
        return;
    Cursor& cursor = _active[_front];
    cursor.Owner->Consumed += cursor.Header->Cells;
    const auto* header = static_cast<const SpoolHeader*>(_Peek(*cursor.Owner));
    if (header != nullptr && header->Stamp < _cut) {
        cursor.Header = header;
    } else {
        cursor = _active.back();
        _active.pop_back();
    }
    _front = SIZE_MAX;
}

bool RecordSpool::MaybeNonEmpty() noexcept {
    if (_lanesVersion.load() != _passLanesVersion)
        return true;
    for (Lane* lane : _passLanes)
        if (lane->Published.load(std::memory_order_acquire) != lane->Consumed)
            return true;
    return false;
}

uint64_t RecordSpool::Published() noexcept {
    _RefreshLanes();
    uint64_t cells = 0;
    for (Lane* lane : _passLanes)
        cells += lane->Published.load(std::memory_order_acquire);
    return cells;
}

}  // namespace dbglog
