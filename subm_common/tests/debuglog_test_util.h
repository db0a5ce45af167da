#pragma once

// Helpers of the debug-log tests: a temporary folder per test, raw file reading through the C++
// library (independent of the code under test), a steppable wall clock, and waiting for a
// condition with a generous time-out.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/text_conv.h"
#include "time/DateTime.h"

namespace dbglog_test {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/karbis_dbglog_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return _path; }
    std::wstring WPath() const { return text::UTF8_UTF16(_path); }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Regular files of a folder, full paths, sorted.
inline std::vector<std::string> ListFiles(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file())
            out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Lines of a log file without their "\r\n".
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// The text after the 37-character prefix of a line with time and thread id.
inline std::string Body(const std::string& line) {
    return line.size() >= 37 ? line.substr(37) : std::string();
}

// Whether the text has the shape: in the shape, '9' stands for a decimal digit, 'x' for a
// lower-case and 'X' for an upper-case hexadecimal digit; any other character for itself.
template <class Ch>
bool HasShape(std::basic_string_view<Ch> text, std::string_view shape) {
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const Ch c = text[i];
        const bool digit = c >= Ch('0') && c <= Ch('9');
        switch (shape[i]) {
            case '9':
                if (!digit)
                    return false;
                break;
            case 'x':
                if (!digit && !(c >= Ch('a') && c <= Ch('f')))
                    return false;
                break;
            case 'X':
                if (!digit && !(c >= Ch('A') && c <= Ch('F')))
                    return false;
                break;
            default:
                if (c != Ch(static_cast<unsigned char>(shape[i])))
                    return false;
        }
    }
    return true;
}

// "YYYY/MM/DD HH:MM:SS.mmm @ " and the thread id with " @ ": the 37-character prefix.
constexpr std::string_view kLowerPrefixShape = "9999/99/99 99:99:99.999 @ xxxxxxxx @ ";
constexpr std::string_view kUpperPrefixShape = "9999/99/99 99:99:99.999 @ XXXXXXXX @ ";

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline uint32_t ThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// A wall clock the tests set and step; CDebugLog::SetWallClock takes FakeClock::Now.
struct FakeClock {
    static std::atomic<int64_t>& Ns() {
        static std::atomic<int64_t> ns{0};
        return ns;
    }
    static DateTime::Time Now() { return DateTime::Time(Ns().load()); }
    // Local wall-clock time, as the log prints it.
    static void SetLocal(int year, int month, int day, int hour, int minute, int second, int ms) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        const time_t t = std::mktime(&tm);
        Ns().store(static_cast<int64_t>(t) * 1000000000 + static_cast<int64_t>(ms) * 1000000);
    }
    static void AddSeconds(int64_t seconds) { Ns().fetch_add(seconds * 1000000000); }
};

}  // namespace dbglog_test
