#pragma once

// Sets the process time zone for one test (or one row of a table) and restores the previous
// one afterwards. The C library reads TZ again at tzset().

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace karbis_test {

inline bool HaveZone(const char* zone) {
    return access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) == 0;
}

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> m_old;
};

}  // namespace karbis_test
