/*
 * Converts between the seconds-and-nanoseconds record and the 100-ns count, and fills either one
 * from gettimeofday, whose microsecond steps limit the precision of both.
 */
#include "time/TimeVal.h"

#include <sys/time.h>

TimeVal& TimeVal::operator=(const FileTimeVal& ft) {
    // One second is 10000000 units, so 15000000 units give sec 1 and nsec 500000000.
    sec = static_cast<int32_t>(ft.value / 10000000);
    nsec = static_cast<int32_t>((ft.value % 10000000) * 100);
    return *this;
}

FileTimeVal& FileTimeVal::operator=(const TimeVal& tv) {
    value = static_cast<int64_t>(tv.sec) * 10000000 + tv.nsec / 100;
    return *this;
}

namespace os {

bool GetSystemTime(TimeVal& tv) {
    timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        tv = TimeVal();
        return false;
    }
    tv.sec = static_cast<int32_t>(now.tv_sec);
    tv.nsec = static_cast<int32_t>(now.tv_usec * 1000);
    return true;
}

bool GetSystemTime(FileTimeVal& ft) {
    timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        ft.value = 0;
        return false;
    }
    ft.value = static_cast<int64_t>(now.tv_sec) * 10000000 + static_cast<int64_t>(now.tv_usec) * 10;
    return true;
}

}  // namespace os
