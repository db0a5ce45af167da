#pragma once

// Test support: a temporary folder with a copy of the service executable and its log settings,
// the service started there as a process with its output in a file, and the record texts of
// that output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace service_folder {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

inline std::string ReadRunnerFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder with a copy of the service executable: the service keeps its storage and its log
// settings next to the executable, so each test has its own.
class ServiceFolder {
public:
    ServiceFolder() {
        std::string pattern = (stdfs::temp_directory_path() / "karbis-runner-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _path = pattern;
        // A hard link is the same executable at a path of the folder's own; a copy (about 250 MB
        // in the sanitizer build) only where the folder is on another file system.
        std::error_code linked;
        stdfs::create_hard_link(KARBIS_PROCESSOR_EXE, Exe(), linked);
        if (linked)
            stdfs::copy_file(KARBIS_PROCESSOR_EXE, Exe());
        std::ofstream(_path / "karbis-processor.log_settings.json")
            << "{\"LogFolderPath\":\"" << (_path / "log").string() << "\"}";
    }
    ~ServiceFolder() {
        std::error_code ec;
        stdfs::remove_all(_path, ec);
    }
    ServiceFolder(const ServiceFolder&) = delete;
    ServiceFolder& operator=(const ServiceFolder&) = delete;

    stdfs::path Exe() const { return _path / "karbis-processor"; }
    const stdfs::path& Path() const { return _path; }
    stdfs::path Out() const { return _path / "out.txt"; }
    std::string Output() const { return ReadRunnerFile(Out()); }

    // Adds ":value" to the variable in the environment of the service (sets it when unset).
    void AppendEnvironment(const std::string& name, const std::string& value) { _appendEnv.emplace_back(name, value); }

    // Starts the service with its standard output in out.txt; the child's environment has no
    // test-sharding variables, which belong to this test program only.
    // A launcher (e.g. {"/usr/bin/unshare", "-rn"}) runs the service as its command.
    pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) const {
        std::vector<std::string> env;
        std::vector<bool> appended(_appendEnv.size(), false);
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("GTEST_SHARD_INDEX=", 0) == 0 || entry.rfind("GTEST_TOTAL_SHARDS=", 0) == 0)
                continue;
            for (size_t i = 0; i < _appendEnv.size(); ++i)
                if (entry.rfind(_appendEnv[i].first + "=", 0) == 0) {
                    entry += ":" + _appendEnv[i].second;
                    appended[i] = true;
                }
            env.push_back(entry);
        }
        for (size_t i = 0; i < _appendEnv.size(); ++i)
            if (!appended[i])
                env.push_back(_appendEnv[i].first + "=" + _appendEnv[i].second);
        std::vector<std::string> argv = launcher;
        argv.push_back(Exe().string());
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        for (auto& a : argv)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = Out().string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // The exit code; nothing when the process was killed after the time limit or by a signal.
    static std::optional<int> Wait(pid_t pid, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }

    bool WaitForOutput(const std::string& text, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    stdfs::path _path;
    std::vector<std::pair<std::string, std::string>> _appendEnv;
};

// Seeds the service's storage with a single record (its file as the key storage writes it).
inline void WriteStoredRecord(const stdfs::path& storage, const std::string& type, const std::string& value) {
    stdfs::create_directories(storage);
    std::ofstream(storage / (type + "-" + type + ".json"))
        << R"({"type":")" << type << R"(","key":")" << type << R"(","value":)" << value << "}";
}

// A TCP port on 127.0.0.1 that was free a moment ago (for a server that cannot be given port 0).
inline uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// The record texts of the console copy, without time and thread prefix, in order.
inline std::vector<std::string> RunnerRecordTexts(const std::string& output) {
    std::vector<std::string> texts;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" @ ");
        if (at == std::string::npos)
            continue;
        const size_t second = line.find(" @ ", at + 3);
        if (second == std::string::npos)
            continue;
        std::string text = line.substr(second + 3);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        texts.push_back(text);
    }
    return texts;
}

}  // namespace service_folder
