#pragma once

// The wall clock of the debug log's callers. clock_gettime(CLOCK_REALTIME) costs some 30 ns in a
// virtual machine, a good part of a record's cost. Where the processor's time-stamp counter runs
// at a constant rate, the time is read from the counter instead, extrapolated from an anchor
// (a counter value and the wall-clock time read with it) that the log's writer renews on each
// pass. A caller whose anchor is older than 50 ms, or that runs where the counter is not
// usable, reads the system clock: a step of the system clock reaches the records within that
// bound, and the time read never strays from the system clock by more than the counter's rate
// error over it.

#include <cstdint>

namespace dbglog {

// Nanoseconds since the epoch, as DateTime::Now. Any thread; no lock, no system call while the
// anchor is fresh.
int64_t WallClockNs() noexcept;
// The same for a reading of the time-stamp counter taken just now (x86-64; elsewhere the system
// clock is read).
int64_t WallClockNsAtCounter(uint64_t counter) noexcept;

// Renews the anchor, and the counter's rate once enough time has passed since it was last
// measured. Any thread (a call while another one runs does nothing); the debug log's writer
// calls it on every pass.
void CalibrateWallClock() noexcept;

}  // namespace dbglog
