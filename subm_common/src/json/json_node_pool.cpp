#include "json/json_node_pool.h"

#include <new>

namespace JSON::detail {

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = kMaxPooledNodeBytes / kGranule;
// Blocks a thread keeps for reuse, in bytes; beyond it they go back to the heap.
constexpr size_t kCacheLimit = size_t(8) << 20;

// Plain data, so that reaching it costs no initialisation check; emptied by the guard below
// when the thread ends.
struct NodeCache {
    void* heads[kClasses];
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
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

void* AllocateNode(size_t bytes) {
    const size_t cls = (bytes - 1) / kGranule;
    if (cls < kClasses) {
        NodeCache& cache = t_cache;
        if (void* block = cache.heads[cls]) {
            cache.heads[cls] = *static_cast<void**>(block);
            cache.bytes -= (cls + 1) * kGranule;
            return block;
        }
        return ::operator new((cls + 1) * kGranule);
    }
    return ::operator new(bytes);
}

void FreeNode(void* block, size_t bytes) noexcept {
    const size_t cls = (bytes - 1) / kGranule;
    NodeCache& cache = t_cache;
    if (cls < kClasses && !cache.closed && cache.bytes + (cls + 1) * kGranule <= kCacheLimit) {
        if (cache.bytes == 0)
            t_cacheGuard.armed = true;
        *static_cast<void**>(block) = cache.heads[cls];
        cache.heads[cls] = block;
        cache.bytes += (cls + 1) * kGranule;
        return;
    }
    ::operator delete(block);
}

#else

// Under the sanitizers every node is its own heap block, so that a reference kept past its
// member's life is reported rather than silently reading a reused block.
void* AllocateNode(size_t bytes) {
    return ::operator new(bytes);
}

void FreeNode(void* block, size_t) noexcept {
    ::operator delete(block);
}

#endif

}  // namespace JSON::detail
