/*
 * Cuts times in seconds to day or hour boundaries by integer division and formats them through a
 * broken-down time and a stream.
 */
#include "playlog/TimeHelp.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "time/DateTime.h"

namespace VexoPlayer::TimeHelp {

namespace time_help {

std::wstring Format(const std::tm& tm, const std::wstring& pattern) {
    std::wostringstream os;
    os << std::put_time(&tm, pattern.c_str());
    return os.str();
}

}  // namespace time_help

int64_t GetDayStart(int64_t t) {
    return t / 86400 * 86400;
}

int64_t GetHourStart(int64_t t) {
    return t / 3600 * 3600;
}

// A time exactly at midnight moves a whole day on: 86400 gives 172800.
int64_t GetNextDayStart(int64_t t) {
    return GetDayStart(t) + 86400;
}

std::wstring FormatTimeLocal(int64_t t, const std::wstring& pattern) {
    std::tm tm{};
    DateTime::LocalTime(&tm, static_cast<time_t>(t));
    return time_help::Format(tm, pattern);
}

std::wstring FormatTimeUtc(int64_t t, const std::wstring& pattern) {
    std::tm tm{};
    DateTime::GmTime(&tm, static_cast<time_t>(t));
    return time_help::Format(tm, pattern);
}

// The rest is padded with zeros to three digits: 61005 ms splits into 61 s and 5, written ".005".
// The width holds for one insertion only, so it has to stand directly before the number.
std::wstring FormatTimeUtcWithMs(int64_t ms, const std::wstring& pattern) {
    const int64_t s = ms / 1000;
    std::wostringstream os;
    os << FormatTimeUtc(s, pattern) << L'.' << std::setw(3) << std::setfill(L'0') << (ms - s * 1000);
    return os.str();
}

}  // namespace VexoPlayer::TimeHelp
