/*
 * Turns times and numbers into text at fixed offsets in the caller's buffer, and pushes finished
 * pieces to a descriptor with writev. FormatLocalSeconds splits a second count into date and clock
 * fields and hands them to FormatCalendar, which relies on Put2 for two-digit fields. The buffer's
 * size is not checked, so the caller must reserve room for the longest result.
 */
#include "debuglog/DirectLine.h"

#include <unistd.h>

#include <cerrno>

namespace dbglog {

namespace {

char* Put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

void FormatCalendar(char* out, int year, int month, int day, int hour, int minute, int second) noexcept {
    // A negative year would yield characters below '0'.
    if (year < 0)
        year = 0;
    out[0] = static_cast<char>('0' + year / 1000 % 10);
    out[1] = static_cast<char>('0' + year / 100 % 10);
    Put2(out + 2, year % 100);
    out[4] = '/';
    Put2(out + 5, month);
    out[7] = '/';
    Put2(out + 8, day);
    out[10] = ' ';
    Put2(out + 11, hour);
    out[13] = ':';
    Put2(out + 14, minute);
    out[16] = ':';
    Put2(out + 17, second);
}

size_t FormatLocalSeconds(char* out, int64_t localSeconds, uint32_t milliseconds) noexcept {
    int64_t days = localSeconds / 86400;
    int64_t rest = localSeconds % 86400;
    // Division truncates toward zero, so times before 1970 are moved to the day below: -1 becomes
    // day -1, second 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from a day count (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, so a leap day ends its year and January and February belong to the
    // next one. Day 0 gives yoe 369, doy 306, mp 10: 1 January 1970.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    FormatCalendar(out, static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                   static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                   static_cast<int>(rest % 60));
    out[19] = '.';
    out[20] = static_cast<char>('0' + milliseconds / 100 % 10);
    Put2(out + 21, static_cast<int>(milliseconds % 100));
    return 23;
}

size_t FormatUpperHex8(char* out, uint32_t value) noexcept {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    return 8;
}

size_t FormatLowerHex(char* out, uint64_t value) noexcept {
    static const char kDigits[] = "0123456789abcdef";
    char tmp[16];
    size_t n = 0;
    // Runs at least once, so zero gives "0"; 64 bits fill at most the 16 places of tmp.
    do {
        tmp[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

size_t WriteAllV(int fd, iovec* parts, int count) noexcept {
    size_t total = 0;
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        total += static_cast<size_t>(n);
        size_t done = static_cast<size_t>(n);
        // After 14 bytes of pieces sized 10 and 20, the first is dropped and the second starts 4
        // bytes later with 16 left.
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return total;
}

size_t WriteAll(int fd, const char* data, size_t size) noexcept {
    iovec part{const_cast<char*>(data), size};
    return WriteAllV(fd, &part, 1);
}

}  // namespace dbglog
