#pragma once

// Pieces of the lines the debug log writes straight into its file. Everything here is safe in a
// signal handler: no allocation, no lock, no locale, only write(2).

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace dbglog {

// "YYYY/MM/DD HH:MM:SS" (19 characters, no terminator).
void FormatCalendar(char* out, int year, int month, int day, int hour, int minute, int second) noexcept;
// Seconds since 1970 counted in local time, and milliseconds: "YYYY/MM/DD HH:MM:SS.mmm" (23
// characters, no terminator).
size_t FormatLocalSeconds(char* out, int64_t localSeconds, uint32_t milliseconds) noexcept;
// Exactly 8 upper-case hexadecimal digits, no terminator.
size_t FormatUpperHex8(char* out, uint32_t value) noexcept;
// Lower-case hexadecimal digits without leading zeros, no terminator.
size_t FormatLowerHex(char* out, uint64_t value) noexcept;

// Writes every byte of the pieces, going on after partial writes and interruptions, stopping at
// any other error. Returns the bytes written. The pieces are changed.
size_t WriteAllV(int fd, iovec* parts, int count) noexcept;
// The same for one block.
size_t WriteAll(int fd, const char* data, size_t size) noexcept;

}  // namespace dbglog
