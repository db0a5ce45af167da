#pragma once
// Helpers shared by the file-layer tests: a temporary folder per test, raw file access through
// the system (independent of the code under test), and running this test program as a child.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "text/text_conv.h"

namespace fs_test {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/karbis_fs_XXXXXX";
        char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _path = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// UTF-8 path to wide text.
inline std::wstring W(const std::string& s) {
    return text::UTF8_UTF16(s);
}

inline void WriteRaw(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline mode_t CurrentUmask() {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

// Path of this test program (not of a tool it runs under).
inline std::string SelfExe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs a shell command and returns its standard output; status receives the wait status.
inline std::string Run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = ::pclose(p);
    if (status != nullptr)
        *status = st;
    return out;
}

inline bool HaveTool(const std::string& tool) {
    int status = 0;
    Run("command -v " + tool + " >/dev/null 2>&1", &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace fs_test
