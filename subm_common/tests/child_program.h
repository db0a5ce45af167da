#pragma once
// Tests that start this test program again as a child. CTest runs every test program as gtest
// shards (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in the environment); a child that inherited
// them would run only its shard's part of the tests its filter names, often none at all.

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

}  // namespace karbis_test
