#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tl_counting = false;
thread_local size_t tl_count = 0;
thread_local size_t tl_releases = 0;

void Release(void* p) noexcept {
    if (tl_counting && p != nullptr)
        ++tl_releases;
    std::free(p);
}

void* Allocate(size_t size) {
    if (tl_counting)
        ++tl_count;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* AllocateNoThrow(size_t size) noexcept {
    if (tl_counting)
        ++tl_count;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every ordinary form is replaced, so that each allocation and its release go through the same
// pair (malloc and free) whatever form the code uses. Where a new and a delete of these are
// inlined into one translation unit (a unity batch), the compiler takes the free for a release of
// memory from operator new; the pairing is right by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
#pragma GCC diagnostic pop

namespace karbis_test {

AllocationCounter::AllocationCounter()
    : _startCount(tl_count), _startReleases(tl_releases), _wasCounting(tl_counting) {
    tl_counting = true;
}

AllocationCounter::~AllocationCounter() {
    tl_counting = _wasCounting;
}

size_t AllocationCounter::Allocations() const {
    return tl_count - _startCount;
}

size_t AllocationCounter::Releases() const {
    return tl_releases - _startReleases;
}

}  // namespace karbis_test
