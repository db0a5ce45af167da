#pragma once

// Test support: counts calls of operator new (and of operator delete) made by the current thread
// while a counter is alive. The test binary replaces the ordinary (not over-aligned) forms of operator new and
// delete with ones that count and then use malloc and free.
//
//     karbis_test::AllocationCounter count;
//     ... code under test ...
//     EXPECT_EQ(count.Allocations(), 0u);

#include <cstddef>

namespace karbis_test {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Calls of operator new on this thread since the counter was made.
    size_t Allocations() const;
    // Calls of operator delete with memory to free on this thread since the counter was made.
    size_t Releases() const;

private:
    size_t _startCount;
    size_t _startReleases;
    bool _wasCounting;
};

}  // namespace karbis_test
