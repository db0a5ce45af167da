#pragma once

// The blocks of the JSON document model's members and member indexes (internal). Documents are
// built and dropped by the thousand (messages, stored values), so each thread keeps the blocks
// it frees, by size, and hands them out again instead of going to the heap for each one. A
// thread keeps only as many blocks of a size as it has handed out itself and not taken back, so
// blocks of documents made on other threads go back to the heap; what it keeps is bounded, and
// freed when the thread ends. A block may be freed on another thread than the one that
// allocated it.

#include <cstddef>

namespace JSON::detail {

// Blocks up to this size are kept for reuse.
inline constexpr size_t kMaxPooledNodeBytes = 2048;

// Throws std::bad_alloc. FreeNode takes the size given to AllocateNode.
void* AllocateNode(size_t bytes);
void FreeNode(void* block, size_t bytes) noexcept;
// Gives the blocks the calling thread keeps back to the heap (for measuring what a tree takes).
void TrimNodeCache() noexcept;
// Bytes of the blocks the calling thread keeps for reuse.
size_t NodeCacheBytes() noexcept;
// False in the builds where every block is its own heap block and nothing is kept.
bool NodeCachingActive() noexcept;

}  // namespace JSON::detail
