#include "json/json_node_pool.h"

#include <new>

namespace JSON::detail {

namespace {

// Block sizes are 16 k + 8 bytes: the C library's heap hands out chunks of a multiple of 16
// bytes with an 8-byte header, so a block of that size wastes nothing in its chunk.
constexpr size_t kGranule = 16;
constexpr size_t kClasses = (kMaxPooledNodeBytes + 7) / kGranule + 1;
constexpr size_t ClassOf(size_t bytes) noexcept {
    return (bytes + 7) / kGranule;
}
constexpr size_t ClassBytes(size_t cls) noexcept {
    return cls * kGranule + 8;
}
static_assert(ClassBytes(ClassOf(24)) == 24 && ClassBytes(ClassOf(25)) == 40 && ClassBytes(ClassOf(1)) == 8);
// Blocks a thread keeps for reuse, in bytes; beyond it they go back to the heap.
constexpr size_t kCacheLimit = size_t(8) << 20;

// A thread keeps a freed block only in place of one of that size it has handed out and not yet
// taken back: what it keeps is what its own building will ask for again. Documents built on one
// thread and dropped on another (the REST answers, built on the brain thread and freed on an
// I/O thread) thus go back to the heap on the dropping thread, which would never reuse them,
// instead of filling its cache; a thread that drops its own documents reuses all their blocks.
// Plain data, so that reaching it costs no initialisation check; emptied by the guard below
// when the thread ends.
struct NodeCache {
    void* heads[kClasses];
    size_t owed[kClasses];  // blocks of the size handed out by this thread, less those taken back
    size_t bytes;
    bool closed;  // the thread is ending: blocks go straight back to the heap
};
thread_local NodeCache t_cache;

void EmptyCache(NodeCache& cache) noexcept {
    for (void*& head : cache.heads) {
        while (head != nullptr) {
            void* next = *static_cast<void**>(head);
            ::operator delete(head);
            head = next;
        }
    }
    cache.bytes = 0;
}

void ForgetOwed(NodeCache& cache) noexcept {
    for (size_t& owed : cache.owed)
        owed = 0;
}

// Made on the first block a thread keeps, so that the thread's end empties the cache.
struct NodeCacheGuard {
    bool armed = false;
    ~NodeCacheGuard() {
        t_cache.closed = true;
        EmptyCache(t_cache);
    }
};
thread_local NodeCacheGuard t_cacheGuard;

}  // namespace

void TrimNodeCache() noexcept {
    EmptyCache(t_cache);
    ForgetOwed(t_cache);
}

size_t NodeCacheBytes() noexcept {
    return t_cache.bytes;
}

#if !defined(__SANITIZE_ADDRESS__)

bool NodeCachingActive() noexcept {
    return true;
}

void* AllocateNode(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    if (cls < kClasses) {
        NodeCache& cache = t_cache;
        ++cache.owed[cls];
        if (void* block = cache.heads[cls]) {
            cache.heads[cls] = *static_cast<void**>(block);
            cache.bytes -= ClassBytes(cls);
            return block;
        }
        return ::operator new(ClassBytes(cls));
    }
    return ::operator new(bytes);
}

void FreeNode(void* block, size_t bytes) noexcept {
    const size_t cls = ClassOf(bytes);
    NodeCache& cache = t_cache;
    if (cls < kClasses && cache.owed[cls] != 0 && !cache.closed && cache.bytes + ClassBytes(cls) <= kCacheLimit) {
        if (cache.bytes == 0)
            t_cacheGuard.armed = true;
        --cache.owed[cls];
        *static_cast<void**>(block) = cache.heads[cls];
        cache.heads[cls] = block;
        cache.bytes += ClassBytes(cls);
        return;
    }
    ::operator delete(block);
}

#else

// Under AddressSanitizer every node is its own heap block, so that a reference kept past its
// member's life is reported rather than silently reading a reused block. (ThreadSanitizer keeps
// the caches: it sees blocks handed from thread to thread with the documents.)
bool NodeCachingActive() noexcept {
    return false;
}

void* AllocateNode(size_t bytes) {
    return ::operator new(bytes);
}

void FreeNode(void* block, size_t) noexcept {
    ::operator delete(block);
}

#endif

}  // namespace JSON::detail
