// float2ch against the standard library's shortest std::to_chars on the same values.
#include "text/float_conv.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Both value sets hold exactly this many entries, so the timed loops can wrap their index with %
// kValues; a power of two keeps that remainder a cheap bit mask.
constexpr size_t kValues = 4096;

// Any finite bit pattern: every exponent, mostly 16-17 significant digits.
const std::vector<double>& AnyDoubles() {
    static const std::vector<double> values = [] {
        // The fixed seed repeats the same values on every run, which keeps results comparable.
        std::mt19937_64 rng(1);
        std::vector<double> v;
        while (v.size() < kValues) {
            const uint64_t bits = rng();
            // An exponent field of all ones means infinity or NaN; such a pattern is dropped and
            // another drawn.
            if (((bits >> 52) & 0x7FF) == 0x7FF)
                continue;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            v.push_back(d);
        }
        return v;
    }();
    return values;
}

// Values as the JSON writer typically sees them: a few decimals, moderate magnitude.
const std::vector<double>& ShortDecimals() {
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(2);
        std::vector<double> v;
        // For example, 123456 divided by 10^2 gives 1234.56; exponent 0 leaves a whole number.
        for (size_t i = 0; i < kValues; ++i)
            v.push_back(double(rng() % 1000000) / std::pow(10.0, int(rng() % 6)));
        return v;
    }();
    return values;
}

template <const std::vector<double>& (*Values)()>
void BM_float2ch(benchmark::State& state) {
    // Fetched before the loop, so that building the static set on first use is not timed.
    const auto& values = Values();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cmn::float2ch(values[i++ % kValues], buf));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

template <const std::vector<double>& (*Values)()>
void BM_to_chars(benchmark::State& state) {
    const auto& values = Values();
    char buf[32];
    size_t i = 0;
    for (auto _ : state) {
        // One byte is held back for the terminator, which to_chars does not write; the shortest
        // form of a double takes at most 24 characters, so 31 always suffice.
        auto r = std::to_chars(buf, buf + sizeof buf - 1, values[i++ % kValues]);
        *r.ptr = '\0';
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_float2ch<AnyDoubles>)->Name("float2ch/AnyDoubles");
BENCHMARK(BM_to_chars<AnyDoubles>)->Name("to_chars/AnyDoubles");
BENCHMARK(BM_float2ch<ShortDecimals>)->Name("float2ch/ShortDecimals");
BENCHMARK(BM_to_chars<ShortDecimals>)->Name("to_chars/ShortDecimals");

}  // namespace
