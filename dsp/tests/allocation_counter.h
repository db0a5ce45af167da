#pragma once

// Counts the calls of the global operator new of this test program (replaced in
// allocation_counter.cpp), so that a test can show that a stretch of code allocates nothing.

#include <cstdint>

namespace dsp_test {

std::uint64_t AllocationCount();

}  // namespace dsp_test
