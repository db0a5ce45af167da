#pragma once

// The system's instant (nanoseconds since 1970 UTC) with its conversions to and from the local
// wall clock, file times and text, and stream helpers that write an instant with a time format.
// The local zone is the process's (TZ and the C library's rules).

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

namespace DateTime {

// Nanoseconds since 1970-01-01 00:00:00 UTC. 0 also stands for "no time": a text that does
// not parse and a file time of 0 both give it.
class Time {
public:
    static constexpr int64_t kNsPerSec = 1000000000;
    // 100-ns units between 1601-01-01 and 1970-01-01.
    static constexpr int64_t kFileTimeEpochDiff = 116444736000000000;

    constexpr Time() = default;
    constexpr explicit Time(int64_t ns) : m_ns(ns) {}

    constexpr int64_t Ns() const { return m_ns; }
    constexpr bool IsZero() const { return m_ns == 0; }

    time_t UtcTimeT() const;
    // The local wall clock of the instant, counted as if it were UTC.
    time_t LocalTimeT() const;
    // 100-ns units since 1601 UTC; 0 for the zero instant.
    int64_t UtcFileTime() const;
    int64_t LocalFileTime() const;
    std::chrono::system_clock::time_point Utc() const;
    // The count shifted by the local offset of the instant.
    std::chrono::system_clock::time_point Local() const;

    Time DayStartUtc() const;
    Time NextDayStartUtc() const;
    // Start of the local day containing the instant (or of the next local day); 23 or 25
    // hours apart on daylight-saving change days.
    Time DayStartLocal() const;
    Time NextDayStartLocal() const;
    // Whole UTC hours.
    Time HourStart() const;
    Time NextHourStart() const;

    static Time FromUtcTimeT(time_t t);
    static Time FromLocalTimeT(time_t localT);
    static Time FromUtcMillisec(uint64_t ms);
    static Time FromLocalMillisec(uint64_t ms);
    static Time FromUtcMicrosec(uint64_t us);
    static Time FromLocalMicrosec(uint64_t us);
    static Time FromUtcFileTime(int64_t ft);
    static Time FromLocalFileTime(int64_t ft);
    // Parse `text` with a strftime-style `format`; fields the format does not give are 0.
    // The zero instant when the text does not match.
    static Time FromUtcStringW(const std::wstring& text, const std::wstring& format);
    // As FromUtcStringW, read as local wall-clock time (summer time decided by the zone rules).
    static Time FromLocalStringW(const std::wstring& text, const std::wstring& format);

    auto operator<=>(const Time&) const = default;

private:
    int64_t m_ns = 0;
};

// Current instant from the system clock.
Time Now();

time_t UtcToLocalTimeT(time_t t);
time_t LocalToUtcTimeT(time_t localT);
// Local offset at t: nanoseconds, or seconds for the TimeT form.
int64_t TimeZoneOffset(time_t t);
int64_t TimeZoneOffsetTimeT(time_t t);
int64_t TimeZoneOffsetNow();
int64_t TimeZoneOffsetNowTimeT();

std::tm* GmTime(std::tm* out, time_t t);
std::tm* LocalTime(std::tm* out, time_t t);
std::tm GmTime(time_t t);
std::tm LocalTime(time_t t);
time_t MkTime(std::tm* tm);
time_t MkGmTime(std::tm* tm);

// A calendar record with a time format (not owned) and optional milliseconds, written into a
// stream of the same character type. A null format means "not set": nothing is written.
template <class Ch>
class PutTmTime {
public:
    PutTmTime();
    PutTmTime(const std::tm& tm, const Ch* format);
    PutTmTime(const std::tm& tm, const Ch* format, uint32_t milliseconds);

    bool IsSet() const { return m_format != nullptr; }
    // Writes the record with the format, then "." and three-digit milliseconds when present
    // (the stream's fill character is left at '0').
    std::basic_ostream<Ch>& ToStream(std::basic_ostream<Ch>& os) const;
    std::basic_string<Ch> ToString() const;

protected:
    std::tm m_tm;
    const Ch* m_format = nullptr;
    bool m_hasMs = false;
    uint32_t m_ms = 0;
};

// PutTmTime filled from a clock reading or a duration when made.
// WithMs: also write milliseconds. Utc: break a system-clock time down as UTC, not local.
template <class Ch, bool WithMs, bool Utc>
class PutTime : public PutTmTime<Ch> {
public:
    // Not set when the whole seconds are 0.
    PutTime(std::chrono::system_clock::time_point tp, const Ch* format);
    // Time since the clock's start as hours, minutes and seconds; not set for exactly 0.
    PutTime(std::chrono::steady_clock::time_point tp, const Ch* format);
    // A duration shown as a time of day.
    PutTime(std::chrono::milliseconds duration, const Ch* format);

private:
    // Fills the record from a time span shown as a UTC time of day.
    void _Init(std::chrono::nanoseconds span, const Ch* format);
};

extern template class PutTmTime<char>;
extern template class PutTmTime<wchar_t>;
extern template class PutTime<char, false, false>;
extern template class PutTime<char, false, true>;
extern template class PutTime<char, true, false>;
extern template class PutTime<char, true, true>;
extern template class PutTime<wchar_t, false, false>;
extern template class PutTime<wchar_t, false, true>;
extern template class PutTime<wchar_t, true, false>;
extern template class PutTime<wchar_t, true, true>;

}  // namespace DateTime
