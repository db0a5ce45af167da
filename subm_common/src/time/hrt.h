#pragma once

// The one monotonic clock of the system (CLOCK_MONOTONIC). A reading is an unsigned count of
// ticks; one tick is one nanosecond. Every time-out, duration and elapsed time is measured here.

#include <cstdint>

namespace hrt {

// Current reading; 0 when the clock cannot be read.
uint64_t GetClock();
// Ticks per second: 1000000000.
uint64_t GetClockFreq();

// The reading at which `count` units (unitsPerSec of them a second) from now will have passed.
uint64_t GetClockThreshold(uint64_t count, uint64_t unitsPerSec);
uint64_t GetClockThresholdBySeconds(uint64_t seconds);
uint64_t GetClockThresholdByMillisecs(uint64_t ms);

// Unit conversions (truncating). A unitsPerSec of 0 gives 0.
uint64_t GetClockTicksByResolution(uint64_t count, uint64_t unitsPerSec);
uint64_t GetClockTicksBySeconds(uint64_t seconds);
uint64_t GetClockTicksByMillisecs(uint64_t ms);
uint64_t GetClockTicksByMicrosecs(uint64_t us);
uint64_t GetUnitsByClockTicks(uint64_t ticks, uint64_t unitsPerSec);
uint64_t GetSecondsByClockTicks(uint64_t ticks);
uint64_t GetMillisecsByClockTicks(uint64_t ticks);
uint64_t GetMicrosecsByClockTicks(uint64_t ticks);

// Cheap varying numbers from the current reading; the low 32, 16 or 8 bits are the hash.
uint32_t GetClockHash32();
uint32_t GetClockHash16();
uint32_t GetClockHash8();

}  // namespace hrt

// The same clock in plain function form.
// Stores the frequency through freq (when not null) and returns the current reading.
uint64_t HRT_Get(uint32_t* freq);
uint64_t HRT_Freq();
// Current reading converted to `freq` units per second.
int64_t HRT_GetInFreq(int32_t freq);
uint64_t HRT_GetNs100();
uint64_t HRT_GetMillisec();
uint64_t HRT_GetMicrosec();
double HRT_GetSec();
