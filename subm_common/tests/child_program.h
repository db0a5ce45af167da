#pragma once
// Tests that start this test program again as a child. CTest runs every test program as gtest
// shards (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in the environment); a child that inherited
// them would run only its shard's part of the tests its filter names, often none at all.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace karbis_test {

inline constexpr const char* kShardVariables[] = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX"};

// True for an environment entry ("NAME=value") that sets a shard variable.
inline bool IsShardVariable(const char* entry) {
    for (const char* name : kShardVariables) {
        const std::size_t n = std::strlen(name);
        if (std::strncmp(entry, name, n) == 0 && entry[n] == '=')
            return true;
    }
    return false;
}

// A child's argument and environment arrays (the environment without the shard variables),
// made before fork: between fork and exec a child of a threaded program may only make calls
// that take no lock, and unsetenv or a growing vector take the allocator's.
class PreparedExec {
public:
    explicit PreparedExec(std::vector<std::string> args) : _args(std::move(args)) {
        for (std::string& a : _args)
            _argv.push_back(a.data());
        _argv.push_back(nullptr);
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            if (!IsShardVariable(*e))
                _envp.push_back(*e);
        _envp.push_back(nullptr);
    }
    // In the child only: replaces it, or ends it with 127.
    [[noreturn]] void Exec() const {
        ::execve(_argv[0], _argv.data(), _envp.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> _args;
    std::vector<char*> _argv;
    std::vector<char*> _envp;
};

// Arguments of env(1) that remove the shard variables from a child's environment.
inline std::vector<std::string> UnsetShardArguments() {
    std::vector<std::string> args;
    for (const char* name : kShardVariables) {
        args.emplace_back("-u");
        args.emplace_back(name);
    }
    return args;
}

// The same as the start of a shell command: "env -u ... -u ... ".
inline std::string UnsetShardCommand() {
    std::string command = "env";
    for (const std::string& arg : UnsetShardArguments())
        command += " " + arg;
    return command + " ";
}

// Runs this test program again as a child, with `envVar`=1 in its environment, only the tests
// that `filter` names, its output dropped and at most `limitSec` seconds; true when it exited
// with 0. For checks that need a process of their own (state read once per process).
inline bool RerunSelfAsChild(const std::string& envVar, const std::string& filter, int limitSec = 120) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return false;
    const std::string cmd = UnsetShardCommand() + envVar + "=1 timeout " + std::to_string(limitSec) + " '" +
                            std::string(self, static_cast<size_t>(n)) + "' --gtest_filter=" + filter +
                            " --gtest_color=no > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// A test that runs its process out of descriptors on purpose does so in a child of its own in
// the sanitizer build. There UBSan's check of an object's dynamic type reads the object's type
// through a pipe it opens for the purpose; with no descriptor left it takes a sound object for
// one "with invalid vptr" whose "memory cannot be printed" and reports it. That check is built
// recoverable (cmake/KarbisTargets.cmake), so the child runs with halt_on_error=0 (through
// KARBIS_BLIND_TYPE_CHECKS, cmake/ubsan_default_options.cpp: out of descriptors, UBSan cannot
// read UBSAN_OPTIONS) and its output is read afterwards: only that blind report may appear
// there. Every other report still ends the child, which compiles them as fatal.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
inline constexpr const char* kDescriptorChildEnvironment =
    "KARBIS_BLIND_TYPE_CHECKS=1 UBSAN_OPTIONS=halt_on_error=0:print_stacktrace=0 ";
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
inline constexpr const char* kDescriptorChildEnvironment = "";
#endif

// True when every sanitizer report in `output` is the blind type check described above.
inline bool OnlyBlindTypeCheckReports(const std::string& output) {
    size_t reports = 0;
    size_t blind = 0;
    for (size_t at = output.find("runtime error:"); at != std::string::npos;
         at = output.find("runtime error:", at + 1)) {
        ++reports;
        const size_t next = output.find("runtime error:", at + 1);
        const std::string report = output.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (report.find("does not point to an object of type") != std::string::npos &&
            report.find("note: object has invalid vptr") != std::string::npos &&
            report.find("<memory cannot be printed>") != std::string::npos)
            ++blind;
    }
    return reports == blind && output.find("ERROR: AddressSanitizer") == std::string::npos;
}

// Runs a shell command and returns its exit status (-1 when it did not exit) and its standard
// output and error together.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};
inline CommandResult RunCapturing(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        // Bounded: a child that floods its output is cut, and fails the test by its exit code.
        if (result.output.size() < (1u << 20))
            result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Starts a stand-in peer (`args[0]` is the program's full path) with its standard output on a
// pipe, without the shard variables, killed when the test program dies. Returns the child's pid
// (-1 on failure) and the pipe's read end in `stdoutFd`, which the caller closes.
inline pid_t SpawnWithStdoutPipe(std::vector<std::string> args, int& stdoutFd) {
    stdoutFd = -1;
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const PreparedExec exec(std::move(args));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        exec.Exec();
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    stdoutFd = fds[0];
    return pid;
}

// Ends a child started as above and waits for it; the pid becomes -1.
inline void KillChild(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

}  // namespace karbis_test
