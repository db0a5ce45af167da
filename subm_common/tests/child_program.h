#pragma once
// Tests that start this test program again as a child. CTest runs every test program as gtest
// shards (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in the environment); a child that inherited
// them would run only its shard's part of the tests its filter names, often none at all.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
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

}  // namespace karbis_test
