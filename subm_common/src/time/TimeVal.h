#pragma once

// System (wall-clock) time in the two record forms the file layer and the seeding code use.

#include <cstdint>

struct FileTimeVal;

// Seconds since 1970-01-01 UTC and nanoseconds within the second (0-999999999).
// Standard layout: one 8-byte record with the seconds in the low half.
struct TimeVal {
    int32_t sec = 0;
    int32_t nsec = 0;

    TimeVal() = default;
    TimeVal(int32_t seconds, int32_t nanoseconds) : sec(seconds), nsec(nanoseconds) {}
    // Both records count from 1970, so a TimeVal taken through a FileTimeVal and back
    // returns unchanged (to 100 ns).
    TimeVal& operator=(const FileTimeVal& ft);

    bool operator==(const TimeVal&) const = default;
};

// A count of 100-nanosecond units since 1970-01-01 UTC.
struct FileTimeVal {
    int64_t value = 0;

    FileTimeVal() = default;
    explicit FileTimeVal(int64_t units) : value(units) {}
    FileTimeVal& operator=(const TimeVal& tv);

    bool operator==(const FileTimeVal&) const = default;
};

namespace os {

// Reads the wall clock. On failure the record becomes 0 and the result is false.
bool GetSystemTime(TimeVal& tv);
bool GetSystemTime(FileTimeVal& ft);

}  // namespace os
