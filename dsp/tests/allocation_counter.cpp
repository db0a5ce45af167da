/*
 * Replaces the global operator new and delete of the program so that allocations made through them
 * can be counted. The plain and nothrow forms go through one malloc helper, the aligned forms
 * through another, and both helpers add to one shared atomic counter. The deletes end in
 * std::free, which takes memory from malloc and aligned_alloc alike.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace dsp_test {
namespace {

// Constant-initialized, so allocations made while other static objects are constructed already
// count.
std::atomic<std::uint64_t> g_dspTestAllocations{0};

void* CountedAllocation(std::size_t size) {
    g_dspTestAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, while operator new must give a non-null pointer or throw.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* CountedAlignedAllocation(std::size_t size, std::align_val_t align) {
    g_dspTestAllocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
    // = 128. Size 0 rounds to 0 and takes one whole unit instead.
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

std::uint64_t AllocationCount() {
    return g_dspTestAllocations.load(std::memory_order_relaxed);
}

}  // namespace dsp_test

void* operator new(std::size_t size) {
    return dsp_test::CountedAllocation(size);
}
void* operator new[](std::size_t size) {
    return dsp_test::CountedAllocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The nothrow form reports failure as null; an exception leaving a noexcept function would end
    // the program.
    try {
        return dsp_test::CountedAllocation(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return dsp_test::CountedAllocation(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) {
    return dsp_test::CountedAlignedAllocation(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return dsp_test::CountedAlignedAllocation(size, align);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
