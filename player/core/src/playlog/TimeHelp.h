#pragma once

// Small time helpers of the play log: cutting a time back to the start of its (UTC) day or
// hour, and writing a time with a strftime-style pattern, as local time, as UTC, or as UTC with
// milliseconds (which also writes a duration as a time of day: 25 h gives 01:00:00.000).
//
// No state; the conversions are the re-entrant ones, so any thread may call them.

#include <cstdint>
#include <string>

namespace VexoPlayer::TimeHelp {

// Seconds since 1970 UTC; integer division truncating toward zero, no local zone applied.
int64_t GetDayStart(int64_t t);
int64_t GetHourStart(int64_t t);
int64_t GetNextDayStart(int64_t t);

// t in seconds since 1970 UTC, broken down in the host's zone or in UTC.
std::wstring FormatTimeLocal(int64_t t, const std::wstring& pattern);
std::wstring FormatTimeUtc(int64_t t, const std::wstring& pattern);
// ms in milliseconds: the whole seconds as FormatTimeUtc, then "." and at least three digits.
std::wstring FormatTimeUtcWithMs(int64_t ms, const std::wstring& pattern);

}  // namespace VexoPlayer::TimeHelp
