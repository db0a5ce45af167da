#include "debuglog/WallClockNs.h"

#include <time.h>

#include <atomic>
#include <mutex>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace dbglog {

namespace {

int64_t SystemNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

#if defined(__x86_64__)

// How long a caller may extrapolate from one anchor.
constexpr int64_t kMaxExtrapolationNs = 50'000'000;
// The counter's rate is measured over at least this span: a pair's own jitter (well under a
// microsecond) then moves it by some millionths.
constexpr int64_t kRateSpanNs = 100'000'000;
// The first rate, good for the first spans (a ten-thousandth at worst: some microseconds over
// one extrapolation), is measured over this much.
constexpr int64_t kFirstRateSpanNs = 2'000'000;
// A new rate off by more than this (parts per million) from the one in use means that the
// system clock was stepped within the span; it is taken only when the next span agrees.
constexpr uint64_t kRateTolerancePpm = 10000;
// A pair whose halves lie further apart than this many counter ticks was interrupted.
constexpr uint64_t kMaxPairTicks = 2000;

// Published under a sequence count: odd while being written.
struct alignas(64) Anchor {
    std::atomic<uint32_t> Seq{0};
    std::atomic<uint64_t> Tsc{0};
    std::atomic<int64_t> Ns{0};
    std::atomic<uint64_t> NsPerTickQ32{0};  // 32 fraction bits
    std::atomic<uint64_t> MaxTicks{0};      // 0: not usable
};
Anchor g_anchor;

// Calibration state, under g_calibrateMutex.
std::mutex g_calibrateMutex;
uint64_t g_rateTsc = 0;
int64_t g_rateNs = 0;
uint64_t g_rejectedRate = 0;

// An invariant counter runs at one rate in every power state and on every core.
bool CounterUsable() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u)
        return false;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    return (edx & (1u << 8)) != 0;
}

bool WithinTolerance(uint64_t rate, uint64_t reference) noexcept {
    const uint64_t diff = rate > reference ? rate - reference : reference - rate;
    return static_cast<unsigned __int128>(diff) * 1000000 <= static_cast<unsigned __int128>(reference) * kRateTolerancePpm;
}

#endif

}  // namespace

int64_t WallClockNs() noexcept {
#if defined(__x86_64__)
    return WallClockNsAtCounter(__rdtsc());
#else
    return SystemNs();
#endif
}

int64_t WallClockNsAtCounter([[maybe_unused]] uint64_t counter) noexcept {
#if defined(__x86_64__)
    const uint32_t seq = g_anchor.Seq.load(std::memory_order_acquire);
    const uint64_t maxTicks = g_anchor.MaxTicks.load(std::memory_order_relaxed);
    const uint64_t tsc = g_anchor.Tsc.load(std::memory_order_relaxed);
    const int64_t ns = g_anchor.Ns.load(std::memory_order_relaxed);
    const uint64_t rate = g_anchor.NsPerTickQ32.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((seq & 1) == 0 && maxTicks != 0 && g_anchor.Seq.load(std::memory_order_relaxed) == seq) {
        // A counter behind the anchor (read on another core) wraps to a large value and is
        // refused with a stale anchor.
        const uint64_t ticks = counter - tsc;
        if (ticks <= maxTicks)
            return ns + static_cast<int64_t>((static_cast<unsigned __int128>(ticks) * rate) >> 32);
    }
#endif
    return SystemNs();
}

void CalibrateWallClock() noexcept {
#if defined(__x86_64__)
    static const bool usable = CounterUsable();
    if (!usable)
        return;
    std::unique_lock<std::mutex> lock(g_calibrateMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    uint64_t tsc = 0;
    int64_t ns = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3)
            return;
        const uint64_t before = __rdtsc();
        ns = SystemNs();
        const uint64_t after = __rdtsc();
        if (after >= before && after - before <= kMaxPairTicks) {
            tsc = before + (after - before) / 2;
            break;
        }
    }
    uint64_t rate = g_anchor.NsPerTickQ32.load(std::memory_order_relaxed);
    if (g_rateTsc == 0 || ns < g_rateNs || tsc <= g_rateTsc) {
        g_rateTsc = tsc;
        g_rateNs = ns;
    } else if (ns - g_rateNs >= (rate == 0 ? kFirstRateSpanNs : kRateSpanNs)) {
        const uint64_t measured = static_cast<uint64_t>(
            (static_cast<unsigned __int128>(ns - g_rateNs) << 32) / (tsc - g_rateTsc));
        // Between 10 MHz and 100 GHz, or the pair is nonsense.
        if (measured < (uint64_t(1) << 32) / 100 || measured > (uint64_t(100) << 32)) {
            // Measured again over the next span.
        } else if (rate == 0 || WithinTolerance(measured, rate) ||
            (g_rejectedRate != 0 && WithinTolerance(measured, g_rejectedRate))) {
            rate = measured;
            g_rejectedRate = 0;
        } else {
            g_rejectedRate = measured;
        }
        g_rateTsc = tsc;
        g_rateNs = ns;
    }
    if (rate == 0)
        return;
    const uint64_t maxTicks =
        static_cast<uint64_t>((static_cast<unsigned __int128>(kMaxExtrapolationNs) << 32) / rate);
    const uint32_t seq = g_anchor.Seq.load(std::memory_order_relaxed);
    g_anchor.Seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_anchor.Tsc.store(tsc, std::memory_order_relaxed);
    g_anchor.Ns.store(ns, std::memory_order_relaxed);
    g_anchor.NsPerTickQ32.store(rate, std::memory_order_relaxed);
    g_anchor.MaxTicks.store(maxTicks, std::memory_order_relaxed);
    g_anchor.Seq.store(seq + 2, std::memory_order_release);
#endif
}

}  // namespace dbglog
