#pragma once

// Repeatable white noise in [-1, 1) from a 64-bit linear congruential generator, so that every
// run and every benchmark of a comparison feeds the same samples.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench_support {

template <class T = double>
std::vector<T> Noise(size_t count, uint64_t seed) {
    std::vector<T> v(count);
    uint64_t s = seed;
    for (T& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = T(double(s >> 11) / double(1ull << 52) - 1.0);
    }
    return v;
}

}  // namespace bench_support
