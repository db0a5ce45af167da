#pragma once

// A date and time as calendar fields down to the millisecond, with day counts since 1970,
// the Modified Julian Day and fixed-width date and time texts.

#include <cstdint>
#include <ctime>

struct TimeVal;

namespace DateTime {

class UnpackedValue {
public:
    uint16_t year = 0;         // full year, 1970 or later for the counting operations
    uint16_t month = 0;        // 1-12
    uint16_t weekDay = 0;      // 0-6, Sunday 0; only filled from a calendar record or a clock
    uint16_t day = 0;          // 1-31
    uint16_t hour = 0;         // 0-23
    uint16_t minute = 0;       // 0-59
    uint16_t second = 0;       // 0-59
    uint16_t millisecond = 0;  // 0-999

    UnpackedValue() = default;
    explicit UnpackedValue(const std::tm& tm);

    // Clears every field, the date included.
    void _ClearTime();
    // Fields from a C calendar record; the millisecond stays.
    void _SetFromSystemStruc(const std::tm* tm);
    std::tm GetAsStdTm() const;

    // Current real-time clock as UTC or local fields.
    void SetCurrentUtcTime();
    void SetCurrentLocalTime();
    // UTC fields of a system time; false (all fields 0) when it cannot be broken down.
    bool SetFromTimeVal(const TimeVal& tv);

    // Counting since 1970-01-01 00:00:00. Each throws std::invalid_argument for a year before
    // 1970.
    uint32_t GetDateAsInteger() const;
    uint32_t GetDateAsIntegerMJD() const;
    uint32_t GetTotalHoursAsInteger() const;
    uint32_t GetTotalMinutesAsInteger() const;
    uint64_t GetTotalSecondsAsInteger() const;
    uint64_t GetTotalMillisecondsAsInteger() const;
    // Sets year, month and day from a day number; the time fields and week day stay.
    void SetDateFromInteger(uint32_t dayNumber);
    // Sets date and time from milliseconds since 1970; the week day stays.
    void SetTotalMillisecondsFromInteger(uint64_t ms);

    // Compare year .. millisecond; the week day takes no part.
    bool operator==(const UnpackedValue& o) const;
    bool operator!=(const UnpackedValue& o) const { return !(*this == o); }
    bool operator<(const UnpackedValue& o) const;
    bool operator<=(const UnpackedValue& o) const { return !(o < *this); }
    bool operator>(const UnpackedValue& o) const { return o < *this; }
    bool operator>=(const UnpackedValue& o) const { return !(*this < o); }

    // Parsers of fixed-width texts; on false nothing has changed. Text after the form is
    // ignored.
    // YYYY<sep>MM<sep>DD
    bool SetDateFromString(const wchar_t* text, wchar_t separator);
    // YYYYMMDD
    bool SetDateFromCompactString(const wchar_t* text);
    // hh<sep>mm<sep>ss.mmm
    bool SetTimeFromString(const wchar_t* text, wchar_t separator);
    // YYYY<dsep>MM<dsep>DD hh<tsep>mm<tsep>ss.mmm
    bool SetDateTimeFromString(const wchar_t* text, wchar_t dateSeparator, wchar_t timeSeparator);

    // Writers into a caller's buffer; each ends the text with a zero and returns a pointer to it.
    // YYYY<sep>MM<sep>DD (10 characters), or YYYYMMDD with separator 0.
    template <class Ch>
    Ch* FormatDate(Ch* buf, Ch separator) const;
    // hh<sep>mm<sep>ss.mmm (12 characters), or hhmmss with separator 0.
    template <class Ch>
    Ch* FormatTime(Ch* buf, Ch separator) const;
    // Date, the separator between, then time: at most 23 characters and the zero.
    template <class Ch>
    Ch* FormatDateTime(Ch* buf, Ch dateSeparator, Ch timeSeparator, Ch between) const;
    // YYYYMMDD-hhmmss (15 characters).
    template <class Ch>
    Ch* FormatDateTimeCompact(Ch* buf) const;
};

extern template char* UnpackedValue::FormatDate<char>(char*, char) const;
extern template wchar_t* UnpackedValue::FormatDate<wchar_t>(wchar_t*, wchar_t) const;
extern template char* UnpackedValue::FormatTime<char>(char*, char) const;
extern template wchar_t* UnpackedValue::FormatTime<wchar_t>(wchar_t*, wchar_t) const;
extern template char* UnpackedValue::FormatDateTime<char>(char*, char, char, char) const;
extern template wchar_t* UnpackedValue::FormatDateTime<wchar_t>(wchar_t*, wchar_t, wchar_t, wchar_t) const;
extern template char* UnpackedValue::FormatDateTimeCompact<char>(char*) const;
extern template wchar_t* UnpackedValue::FormatDateTimeCompact<wchar_t>(wchar_t*) const;

}  // namespace DateTime
