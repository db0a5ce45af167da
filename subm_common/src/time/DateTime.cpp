/*
 * Converts instants, held as nanoseconds since the Unix epoch, to and from time_t, file times,
 * local wall-clock values and text. Local time is represented as a shifted time_t whose UTC fields
 * read as the local clock; LocalOf and UtcOfLocal are the two directions, and the other local
 * conversions here rest on them or on mktime and localtime_r. Only whole seconds pass through the
 * zone rules, and fractions are added back afterwards. The formatting classes fill a tm and a
 * format first and write them out later in ToStream.
 */
#include "time/DateTime.h"

#include <time.h>

#include <iomanip>
#include <ostream>
#include <sstream>

namespace DateTime {

namespace {

constexpr int64_t kNsPerSec = Time::kNsPerSec;
constexpr int64_t kNsPerDay = 86400 * kNsPerSec;
constexpr int64_t kNsPerHour = 3600 * kNsPerSec;
// File times count units of 100 ns.
constexpr int64_t kFtPerSec = 10000000;
// Seconds from the start of 1601, where file times begin, to the start of 1970.
constexpr int64_t kEpochDiffSec = 11644473600;

// Rounds toward minus infinity, so that starts of days and hours never lie after the instant.
int64_t FloorTo(int64_t v, int64_t unit) {
    // Division truncates toward zero, so a negative remainder means one step further down:
    // FloorTo(-1, 86400) gets q = 0, lowers it to -1 and returns -86400. An exact multiple such as
    // -86400 has remainder 0 and stays.
    int64_t q = v / unit;
    if (v % unit < 0) {
        --q;
    }
    return q * unit;
}

// Splits t into local fields and reads them back as if they were UTC, so LocalOf(t) - t is the
// zone offset at t. In a zone three hours ahead of UTC, t = 0 gives 03:00 and thus 10800. If the
// split fails t comes back unchanged, which means offset zero.
time_t LocalOf(time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return t;
    }
    return timegm(&tm);
}

// The instant of a local wall-clock time; summer time is decided by the zone rules.
time_t UtcOfLocal(time_t localT) {
    std::tm tm{};
    if (gmtime_r(&localT, &tm) == nullptr) {
        return localT;
    }
    // gmtime_r has set this to 0, which would tell mktime that the time is standard time and shift
    // summer times.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

Time ParseW(const std::wstring& text, const std::wstring& format, bool local) {
    std::wistringstream in(text);
    // Fields the format does not name stay zero, and day 0 of month 0 is 31 December 1899, so the
    // format should cover a full date.
    std::tm tm{};
    in >> std::get_time(&tm, format.c_str());
    // A failed parse gives the same value as the epoch itself; callers cannot tell them apart.
    if (in.fail()) {
        return Time(0);
    }
    time_t t;
    if (local) {
        tm.tm_isdst = -1;
        t = mktime(&tm);
    } else {
        tm.tm_isdst = 0;
        t = timegm(&tm);
    }
    return Time(static_cast<int64_t>(t) * kNsPerSec);
}

}  // namespace

time_t Time::UtcTimeT() const {
    return static_cast<time_t>(m_ns / kNsPerSec);
}

time_t Time::LocalTimeT() const {
    return LocalOf(UtcTimeT());
}

int64_t Time::UtcFileTime() const {
    // Zero is kept as zero in both directions, matching FromUtcFileTime and FromLocalFileTime,
    // instead of becoming the file time of 1970.
    if (m_ns == 0) {
        return 0;
    }
    return m_ns / 100 + kFileTimeEpochDiff;
}

int64_t Time::LocalFileTime() const {
    if (m_ns == 0) {
        return 0;
    }
    const time_t t = UtcTimeT();
    return m_ns / 100 + static_cast<int64_t>(LocalOf(t) - t) * kFtPerSec + kFileTimeEpochDiff;
}

std::chrono::system_clock::time_point Time::Utc() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m_ns)));
}

std::chrono::system_clock::time_point Time::Local() const {
    const time_t t = UtcTimeT();
    // The offset is added to the full nanosecond value, so the fraction of a second survives.
    const int64_t ns = static_cast<int64_t>(LocalOf(t) - t) * kNsPerSec + m_ns;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

Time Time::DayStartUtc() const {
    return Time(FloorTo(m_ns, kNsPerDay));
}

Time Time::NextDayStartUtc() const {
    return Time(FloorTo(m_ns, kNsPerDay) + kNsPerDay);
}

Time Time::DayStartLocal() const {
    return FromLocalTimeT(static_cast<time_t>(FloorTo(LocalTimeT(), 86400)));
}

// The day is added on the local scale, before the conversion to UTC, so the result is the next
// local midnight even when a clock change makes the day 23 or 25 hours long.
Time Time::NextDayStartLocal() const {
    return FromLocalTimeT(static_cast<time_t>(FloorTo(LocalTimeT(), 86400) + 86400));
}

// These are UTC hours; they coincide with local hours only where the zone offset is a whole number
// of hours.
Time Time::HourStart() const {
    return Time(FloorTo(m_ns, kNsPerHour));
}

Time Time::NextHourStart() const {
    return Time(FloorTo(m_ns, kNsPerHour) + kNsPerHour);
}

Time Time::FromUtcTimeT(time_t t) {
    return Time(static_cast<int64_t>(t) * kNsPerSec);
}

Time Time::FromLocalTimeT(time_t localT) {
    return Time(static_cast<int64_t>(UtcOfLocal(localT)) * kNsPerSec);
}

Time Time::FromUtcMillisec(uint64_t ms) {
    return Time(static_cast<int64_t>(ms / 1000) * kNsPerSec + static_cast<int64_t>(ms % 1000) * 1000000);
}

// Zone conversion works in whole seconds, so the milliseconds are split off and added afterwards.
Time Time::FromLocalMillisec(uint64_t ms) {
    return Time(FromLocalTimeT(static_cast<time_t>(ms / 1000)).m_ns +
                static_cast<int64_t>(ms % 1000) * 1000000);
}

Time Time::FromUtcMicrosec(uint64_t us) {
    return Time(static_cast<int64_t>(us / 1000000) * kNsPerSec + static_cast<int64_t>(us % 1000000) * 1000);
}

Time Time::FromLocalMicrosec(uint64_t us) {
    return Time(FromLocalTimeT(static_cast<time_t>(us / 1000000)).m_ns +
                static_cast<int64_t>(us % 1000000) * 1000);
}

Time Time::FromUtcFileTime(int64_t ft) {
    if (ft == 0) {
        return Time(0);
    }
    // The epoch difference is removed before scaling: about 1.3e10 seconds since 1601 times 1e9
    // would overflow int64_t. Example: 116444736015000000 gives 11644473601 - 11644473600 = 1
    // second plus 5000000 * 100 ns, so 1.5 s.
    return Time((ft / kFtPerSec - kEpochDiffSec) * kNsPerSec + ft % kFtPerSec * 100);
}

Time Time::FromLocalFileTime(int64_t ft) {
    if (ft == 0) {
        return Time(0);
    }
    return Time(FromLocalTimeT(static_cast<time_t>(ft / kFtPerSec - kEpochDiffSec)).m_ns +
                ft % kFtPerSec * 100);
}

Time Time::FromUtcStringW(const std::wstring& text, const std::wstring& format) {
    return ParseW(text, format, false);
}

Time Time::FromLocalStringW(const std::wstring& text, const std::wstring& format) {
    return ParseW(text, format, true);
}

Time Now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time(static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec);
}

time_t UtcToLocalTimeT(time_t t) {
    return LocalOf(t);
}

time_t LocalToUtcTimeT(time_t localT) {
    return UtcOfLocal(localT);
}

// Expects a UTC instant and gives seconds, positive east of Greenwich. Summer time can change the
// result, so an offset holds only for the instant it was asked for.
int64_t TimeZoneOffsetTimeT(time_t t) {
    return static_cast<int64_t>(LocalOf(t) - t);
}

int64_t TimeZoneOffset(time_t t) {
    return TimeZoneOffsetTimeT(t) * kNsPerSec;
}

int64_t TimeZoneOffsetNowTimeT() {
    return TimeZoneOffsetTimeT(Now().UtcTimeT());
}

int64_t TimeZoneOffsetNow() {
    return TimeZoneOffset(Now().UtcTimeT());
}

std::tm* GmTime(std::tm* out, time_t t) {
    gmtime_r(&t, out);
    return out;
}

std::tm* LocalTime(std::tm* out, time_t t) {
    localtime_r(&t, out);
    return out;
}

std::tm GmTime(time_t t) {
    std::tm tm{};
    tm.tm_isdst = -1;
    gmtime_r(&t, &tm);
    return tm;
}

std::tm LocalTime(time_t t) {
    std::tm tm{};
    tm.tm_isdst = -1;
    localtime_r(&t, &tm);
    return tm;
}

// mktime also normalises the fields of *tm and obeys its tm_isdst, so the caller must set that
// field; -1 leaves the choice to the zone rules.
time_t MkTime(std::tm* tm) {
    return mktime(tm);
}

time_t MkGmTime(std::tm* tm) {
    return timegm(tm);
}

// ---- PutTmTime / PutTime ----

template <class Ch>
PutTmTime<Ch>::PutTmTime() : m_tm{} {}

// Only the pointer to the format is kept, so the text must live until the last output.
template <class Ch>
PutTmTime<Ch>::PutTmTime(const std::tm& tm, const Ch* format) : m_tm(tm), m_format(format) {}

template <class Ch>
PutTmTime<Ch>::PutTmTime(const std::tm& tm, const Ch* format, uint32_t milliseconds)
    : m_tm(tm), m_format(format), m_hasMs(true), m_ms(milliseconds) {}

template <class Ch>
std::basic_ostream<Ch>& PutTmTime<Ch>::ToStream(std::basic_ostream<Ch>& os) const {
    // Without a format nothing is written, not even the milliseconds.
    if (m_format == nullptr) {
        return os;
    }
    os << std::put_time(&m_tm, m_format);
    if (m_hasMs) {
        os << Ch('.');
        os.fill(Ch('0'));
        // Pads to three digits: 7 is written as ".007".
        os << std::setw(3) << m_ms;
    }
    return os;
}

template <class Ch>
std::basic_string<Ch> PutTmTime<Ch>::ToString() const {
    std::basic_ostringstream<Ch> ss;
    ToStream(ss);
    return ss.str();
}

template <class Ch, bool WithMs, bool Utc>
PutTime<Ch, WithMs, Utc>::PutTime(std::chrono::system_clock::time_point tp, const Ch* format) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    const time_t sec = static_cast<time_t>(ns / kNsPerSec);
    // A time within one second of the epoch counts as not set, and the constructor ends before
    // assigning a format.
    if (sec == 0) {
        return;
    }
    if (Utc) {
        gmtime_r(&sec, &this->m_tm);
    } else {
        localtime_r(&sec, &this->m_tm);
    }
    this->m_format = format;
    if (WithMs) {
        this->m_hasMs = true;
        // For 1234567890 ns this is 1234 % 1000 = 234.
        this->m_ms = static_cast<uint32_t>((ns / 1000000) % 1000);
    }
}

template <class Ch, bool WithMs, bool Utc>
PutTime<Ch, WithMs, Utc>::PutTime(std::chrono::steady_clock::time_point tp, const Ch* format) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    if (ns == 0) {
        return;
    }
    // A steady clock has no calendar meaning, so its reading is shown as a span since the clock's
    // own start.
    _Init(std::chrono::nanoseconds(ns), format);
}

template <class Ch, bool WithMs, bool Utc>
PutTime<Ch, WithMs, Utc>::PutTime(std::chrono::milliseconds duration, const Ch* format) {
    // Here a zero span is formatted like any other, unlike a zero time point above.
    _Init(std::chrono::duration_cast<std::chrono::nanoseconds>(duration), format);
}

// A time span shown as a UTC time of day (hours, minutes and seconds since its start).
template <class Ch, bool WithMs, bool Utc>
void PutTime<Ch, WithMs, Utc>::_Init(std::chrono::nanoseconds span, const Ch* format) {
    const int64_t ns = span.count();
    const time_t sec = static_cast<time_t>(ns / kNsPerSec);
    // Uses UTC whatever the Utc parameter says, since a zone offset would distort a span. Hours
    // wrap after a day: 25 hours show as 01:00 on 2 January 1970.
    gmtime_r(&sec, &this->m_tm);
    this->m_format = format;
    if (WithMs) {
        this->m_hasMs = true;
        // The remainder below one second: 61250 ms gives 61250 - 61 * 1000 = 250.
        this->m_ms = static_cast<uint32_t>(ns / 1000000 - (ns / kNsPerSec) * 1000);
    }
}

// The template bodies live in this source file, so other sources can link only against the
// combinations instantiated here; a new character type needs its own lines.
template class PutTmTime<char>;
template class PutTmTime<wchar_t>;
template class PutTime<char, false, false>;
template class PutTime<char, false, true>;
template class PutTime<char, true, false>;
template class PutTime<char, true, true>;
template class PutTime<wchar_t, false, false>;
template class PutTime<wchar_t, false, true>;
template class PutTime<wchar_t, true, false>;
template class PutTime<wchar_t, true, true>;

}  // namespace DateTime
