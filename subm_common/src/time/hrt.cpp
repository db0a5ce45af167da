/*
 * Reads CLOCK_MONOTONIC as one nanosecond count and converts between that count and other units. A
 * threshold is the current reading plus a span in ticks, so it can be compared only with later
 * readings of this clock, not with wall-clock time. The HRT_ functions wrap the same clock.
 */
#include "time/hrt.h"

#include <time.h>

#include "os/system_helpers.h"

namespace {

constexpr uint64_t kFreq = 1000000000;

uint64_t ScaledTicks(uint64_t count, uint64_t mul, uint64_t div) {
    if (div == 0) {
        return 0;
    }
    // The 128-bit product cannot overflow, so multiplying first loses no precision; a quotient too
    // large for 64 bits is held at UINT64_MAX. 24000 units at 48000 a second give 500000000 ticks.
    const unsigned __int128 q = static_cast<unsigned __int128>(count) * mul / div;
    return q > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(q);
}

}  // namespace

namespace hrt {

uint64_t GetClock() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * kFreq + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t GetClockFreq() {
    return kFreq;
}

uint64_t GetClockThreshold(uint64_t count, uint64_t unitsPerSec) {
    return GetClockTicksByResolution(count, unitsPerSec) + GetClock();
}

uint64_t GetClockThresholdBySeconds(uint64_t seconds) {
    return GetClockTicksBySeconds(seconds) + GetClock();
}

uint64_t GetClockThresholdByMillisecs(uint64_t ms) {
    return GetClockTicksByMillisecs(ms) + GetClock();
}

uint64_t GetClockTicksByResolution(uint64_t count, uint64_t unitsPerSec) {
    return ScaledTicks(count, kFreq, unitsPerSec);
}

uint64_t GetClockTicksBySeconds(uint64_t seconds) {
    return seconds * kFreq;
}

uint64_t GetClockTicksByMillisecs(uint64_t ms) {
    return ms * 1000000;
}

uint64_t GetClockTicksByMicrosecs(uint64_t us) {
    return us * 1000;
}

uint64_t GetUnitsByClockTicks(uint64_t ticks, uint64_t unitsPerSec) {
    return ScaledTicks(ticks, unitsPerSec, kFreq);
}

uint64_t GetSecondsByClockTicks(uint64_t ticks) {
    return ticks / kFreq;
}

uint64_t GetMillisecsByClockTicks(uint64_t ticks) {
    return ticks / 1000000;
}

uint64_t GetMicrosecsByClockTicks(uint64_t ticks) {
    return ticks / 1000;
}

uint32_t GetClockHash32() {
    const uint64_t c = GetClock();
    return static_cast<uint32_t>(c >> 32) ^ static_cast<uint32_t>(c);
}

uint32_t GetClockHash16() {
    const uint32_t h = GetClockHash32();
    // Folds the upper half onto the low 16 bits. The upper bits stay in the result, so a caller
    // that needs a 16-bit number must mask it.
    return h ^ (h >> 16);
}

uint32_t GetClockHash8() {
    const uint32_t g = GetClockHash16();
    return g ^ ((g >> 8) & 0xFFu);
}

}  // namespace hrt

uint64_t HRT_Get(uint32_t* freq) {
    if (freq != nullptr) {
        *freq = 0;
        *freq = static_cast<uint32_t>(kFreq);
    }
    return hrt::GetClock();
}

uint64_t HRT_Freq() {
    return kFreq;
}

int64_t HRT_GetInFreq(int32_t freq) {
    // A plain int64_t product would overflow once the clock passes about 922 seconds at freq
    // 10000000.
    return MulDiv64(static_cast<int64_t>(hrt::GetClock()), freq, static_cast<int64_t>(kFreq));
}

uint64_t HRT_GetNs100() {
    return hrt::GetClock() / 100;
}

uint64_t HRT_GetMillisec() {
    return hrt::GetClock() / 1000000;
}

uint64_t HRT_GetMicrosec() {
    return hrt::GetClock() / 1000;
}

double HRT_GetSec() {
    return static_cast<double>(hrt::GetClock()) * 1e-9;
}
