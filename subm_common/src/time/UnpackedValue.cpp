/*
 * Turns calendar fields into counts since 1970 and back, and reads and writes them as fixed-width
 * text. The counting methods all build on GetDateAsInteger, which goes through DaysFromCivil; the
 * way back goes through CivilFromDays. The text setters parse into locals and store the fields
 * only after the whole form has matched. Each writer returns the position of its terminating zero,
 * and the combined forms continue from there.
 */
#include "time/UnpackedValue.h"

#include <time.h>

#include <stdexcept>

#include "time/TimeVal.h"

namespace DateTime {

namespace {

// Modified Julian Day number of 1970-01-01.
constexpr uint32_t kMjdOf1970 = 40587;

void ThrowIfBefore1970(uint16_t year) {
    if (year < 1970) {
        throw std::invalid_argument("UnpackedValue::GetDateAsInteger() : year must not be less 1970");
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date. Matches the four-year-cycle count for
// 1970-2099 and stays right beyond (2100 is not a leap year).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years run from March here, so January and February belong to the year before and the leap
    // day falls at the very end.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // mp is 0 for March up to 11 for February, and (153 * mp + 2) / 5 gives the days before that
    // month: 31 for April, 61 for May.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil; day 0 gives 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year of the era. The last term
    // keeps the era's final day, 146096, in year 399 instead of 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month term of DaysFromCivil: doy 30 still gives mp 0 (March), doy 31 gives mp 1
    // (April).
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Moves p only when all count characters are digits. The terminating zero is not a digit, so a
// short text ends the loop before anything behind it is read.
bool ReadDigits(const wchar_t*& p, int count, uint16_t& value) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < L'0' || p[i] > L'9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(p[i] - L'0');
    }
    p += count;
    value = static_cast<uint16_t>(v);
    return true;
}

bool ReadChar(const wchar_t*& p, wchar_t c) {
    if (*p != c) {
        return false;
    }
    ++p;
    return true;
}

// Reads "YYYY<sep>MM<sep>DD" (sep 0: no separators) without touching the value on failure.
bool ParseDate(const wchar_t*& p, wchar_t sep, uint16_t& y, uint16_t& m, uint16_t& d) {
    if (!ReadDigits(p, 4, y)) {
        return false;
    }
    if (sep != 0 && !ReadChar(p, sep)) {
        return false;
    }
    if (!ReadDigits(p, 2, m)) {
        return false;
    }
    if (sep != 0 && !ReadChar(p, sep)) {
        return false;
    }
    return ReadDigits(p, 2, d);
}

// The && chain keeps the reads in text order and stops at the first mismatch. The milliseconds are
// required and always follow a dot, whatever sep is.
bool ParseTime(const wchar_t*& p, wchar_t sep, uint16_t& h, uint16_t& mi, uint16_t& s, uint16_t& ms) {
    return ReadDigits(p, 2, h) && ReadChar(p, sep) && ReadDigits(p, 2, mi) && ReadChar(p, sep) &&
           ReadDigits(p, 2, s) && ReadChar(p, L'.') && ReadDigits(p, 3, ms);
}

// Fills the field from its last digit backwards, so 7 with count 3 becomes 007 and digits beyond
// count are dropped. It writes no terminating zero; the callers do.
template <class Ch>
Ch* WriteDigits(Ch* p, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        p[i] = static_cast<Ch>('0' + value % 10);
        value /= 10;
    }
    return p + count;
}

}  // namespace

UnpackedValue::UnpackedValue(const std::tm& tm) {
    _SetFromSystemStruc(&tm);
}

void UnpackedValue::_ClearTime() {
    *this = UnpackedValue();
}

void UnpackedValue::_SetFromSystemStruc(const std::tm* tm) {
    // std::tm counts years from 1900 and months from 0, so January 2024 arrives as 124 and 0.
    year = static_cast<uint16_t>(tm->tm_year + 1900);
    month = static_cast<uint16_t>(tm->tm_mon + 1);
    weekDay = static_cast<uint16_t>(tm->tm_wday);
    day = static_cast<uint16_t>(tm->tm_mday);
    hour = static_cast<uint16_t>(tm->tm_hour);
    minute = static_cast<uint16_t>(tm->tm_min);
    second = static_cast<uint16_t>(tm->tm_sec);
}

std::tm UnpackedValue::GetAsStdTm() const {
    std::tm tm{};
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_wday = weekDay;
    // The day of the year is not worked out, and tm_isdst 0 tells mktime to read the record as
    // standard time.
    tm.tm_yday = 0;
    tm.tm_isdst = 0;
    tm.tm_gmtoff = 0;
    tm.tm_zone = nullptr;
    return tm;
}

namespace {
// When the clock cannot be read the fields stay as they were; when the time cannot be broken down
// they are all cleared.
void SetCurrent(UnpackedValue& v, bool local) {
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return;
    }
    std::tm tm{};
    const time_t sec = ts.tv_sec;
    if ((local ? localtime_r(&sec, &tm) : gmtime_r(&sec, &tm)) == nullptr) {
        v._ClearTime();
        return;
    }
    v._SetFromSystemStruc(&tm);
    // _SetFromSystemStruc leaves the millisecond alone, so it is set here. The division truncates
    // and stays at 999 or below.
    v.millisecond = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}
}  // namespace

void UnpackedValue::SetCurrentUtcTime() {
    SetCurrent(*this, false);
}

void UnpackedValue::SetCurrentLocalTime() {
    SetCurrent(*this, true);
}

bool UnpackedValue::SetFromTimeVal(const TimeVal& tv) {
    std::tm tm{};
    const time_t sec = tv.sec;
    if (gmtime_r(&sec, &tm) == nullptr) {
        _ClearTime();
        return false;
    }
    _SetFromSystemStruc(&tm);
    millisecond = static_cast<uint16_t>(tv.nsec / 1000000);
    return true;
}

uint32_t UnpackedValue::GetDateAsInteger() const {
    // For valid fields this check also keeps the day count from being negative, which the unsigned
    // cast would turn into a huge number.
    ThrowIfBefore1970(year);
    return static_cast<uint32_t>(DaysFromCivil(year, month, day));
}

uint32_t UnpackedValue::GetDateAsIntegerMJD() const {
    return GetDateAsInteger() + kMjdOf1970;
}

uint32_t UnpackedValue::GetTotalHoursAsInteger() const {
    return GetDateAsInteger() * 24u + hour;
}

uint32_t UnpackedValue::GetTotalMinutesAsInteger() const {
    // Minutes fit 32 bits for every four-digit year: the end of 9999 is near 4223 million.
    return GetDateAsInteger() * 1440u + hour * 60u + minute;
}

uint64_t UnpackedValue::GetTotalSecondsAsInteger() const {
    // The day count is widened before multiplying; in 32 bits the seconds would wrap in February
    // 2106.
    return uint64_t(GetDateAsInteger()) * 86400u + hour * 3600u + minute * 60u + second;
}

uint64_t UnpackedValue::GetTotalMillisecondsAsInteger() const {
    return GetTotalSecondsAsInteger() * 1000u + millisecond;
}

void UnpackedValue::SetDateFromInteger(uint32_t dayNumber) {
    int64_t y, m, d;
    CivilFromDays(dayNumber, y, m, d);
    year = static_cast<uint16_t>(y);
    month = static_cast<uint16_t>(m);
    day = static_cast<uint16_t>(d);
}

// Each field is cut out of the total on its own, so the order does not matter. 90061001 gives
// 1970-01-02 01:01:01.001.
void UnpackedValue::SetTotalMillisecondsFromInteger(uint64_t ms) {
    millisecond = static_cast<uint16_t>(ms % 1000);
    second = static_cast<uint16_t>(ms / 1000 % 60);
    minute = static_cast<uint16_t>(ms / 60000 % 60);
    hour = static_cast<uint16_t>(ms / 3600000 % 24);
    SetDateFromInteger(static_cast<uint32_t>(ms / 86400000));
}

bool UnpackedValue::operator==(const UnpackedValue& o) const {
    return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
           second == o.second && millisecond == o.millisecond;
}

bool UnpackedValue::operator<(const UnpackedValue& o) const {
    // The fields must stand from the largest unit to the smallest, because the first difference
    // decides: 2023-12-31 is less than 2024-01-01 although its month and day are greater.
    const uint16_t a[] = {year, month, day, hour, minute, second, millisecond};
    const uint16_t b[] = {o.year, o.month, o.day, o.hour, o.minute, o.second, o.millisecond};
    for (int i = 0; i < 7; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    return false;
}

bool UnpackedValue::SetDateFromString(const wchar_t* text, wchar_t separator) {
    // Separator 0 would make ParseDate expect the compact form, so it is refused here.
    if (text == nullptr || separator == 0) {
        return false;
    }
    uint16_t y, m, d;
    if (!ParseDate(text, separator, y, m, d)) {
        return false;
    }
    // Stored only now, because ParseDate may have filled some of its outputs before failing on a
    // later part.
    year = y;
    month = m;
    day = d;
    return true;
}

bool UnpackedValue::SetDateFromCompactString(const wchar_t* text) {
    if (text == nullptr) {
        return false;
    }
    uint16_t y, m, d;
    if (!ParseDate(text, 0, y, m, d)) {
        return false;
    }
    year = y;
    month = m;
    day = d;
    return true;
}

bool UnpackedValue::SetTimeFromString(const wchar_t* text, wchar_t separator) {
    // A separator of 0 would match the terminating zero in ReadChar and move the pointer past the
    // end of the text.
    if (text == nullptr || separator == 0) {
        return false;
    }
    uint16_t h, mi, s, ms;
    if (!ParseTime(text, separator, h, mi, s, ms)) {
        return false;
    }
    hour = h;
    minute = mi;
    second = s;
    millisecond = ms;
    return true;
}

bool UnpackedValue::SetDateTimeFromString(const wchar_t* text, wchar_t dateSeparator, wchar_t timeSeparator) {
    if (text == nullptr || dateSeparator == 0 || timeSeparator == 0) {
        return false;
    }
    uint16_t y, m, d, h, mi, s, ms;
    // The three calls share text as their cursor: ParseDate leaves it on the blank, ReadChar steps
    // over that, and ParseTime goes on at the hour.
    if (!ParseDate(text, dateSeparator, y, m, d) || !ReadChar(text, L' ') ||
        !ParseTime(text, timeSeparator, h, mi, s, ms)) {
        return false;
    }
    year = y;
    month = m;
    day = d;
    hour = h;
    minute = mi;
    second = s;
    millisecond = ms;
    return true;
}

template <class Ch>
Ch* UnpackedValue::FormatDate(Ch* buf, Ch separator) const {
    Ch* p = WriteDigits(buf, year, 4);
    if (separator != 0) {
        *p++ = separator;
    }
    p = WriteDigits(p, month, 2);
    if (separator != 0) {
        *p++ = separator;
    }
    p = WriteDigits(p, day, 2);
    *p = 0;
    return p;
}

template <class Ch>
Ch* UnpackedValue::FormatTime(Ch* buf, Ch separator) const {
    Ch* p = WriteDigits(buf, hour, 2);
    if (separator != 0) {
        *p++ = separator;
    }
    p = WriteDigits(p, minute, 2);
    if (separator != 0) {
        *p++ = separator;
    }
    p = WriteDigits(p, second, 2);
    // The compact form drops the milliseconds together with the separators, so two times within
    // the same second give the same text.
    if (separator != 0) {
        *p++ = Ch('.');
        p = WriteDigits(p, millisecond, 3);
    }
    *p = 0;
    return p;
}

// The zero that FormatDate wrote is overwritten by between or, when that is 0, by the first digit
// of the hour.
template <class Ch>
Ch* UnpackedValue::FormatDateTime(Ch* buf, Ch dateSeparator, Ch timeSeparator, Ch between) const {
    Ch* p = FormatDate(buf, dateSeparator);
    if (between != 0) {
        *p++ = between;
    }
    return FormatTime(p, timeSeparator);
}

template <class Ch>
Ch* UnpackedValue::FormatDateTimeCompact(Ch* buf) const {
    Ch* p = FormatDate(buf, Ch(0));
    *p++ = Ch('-');
    return FormatTime(p, Ch(0));
}

// The template bodies are visible only here and the header declares these instances extern, so
// another character type needs its own lines in both places to link.
template char* UnpackedValue::FormatDate<char>(char*, char) const;
template wchar_t* UnpackedValue::FormatDate<wchar_t>(wchar_t*, wchar_t) const;
template char* UnpackedValue::FormatTime<char>(char*, char) const;
template wchar_t* UnpackedValue::FormatTime<wchar_t>(wchar_t*, wchar_t) const;
template char* UnpackedValue::FormatDateTime<char>(char*, char, char, char) const;
template wchar_t* UnpackedValue::FormatDateTime<wchar_t>(wchar_t*, wchar_t, wchar_t, wchar_t) const;
template char* UnpackedValue::FormatDateTimeCompact<char>(char*) const;
template wchar_t* UnpackedValue::FormatDateTimeCompact<wchar_t>(wchar_t*) const;

}  // namespace DateTime
