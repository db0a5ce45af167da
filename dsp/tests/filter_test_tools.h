#pragma once

// Helpers of the filter and DTMF tests: running a Debian tool or the test's Python
// (/usr/bin/python3, the one that has numpy and scipy) and exchanging raw sample files with it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convert/simd_convert_x86.h"

namespace filter_test_tools {

struct CommandResult {
    int status = -1;
    std::string output;  // stdout and stderr
};

inline CommandResult RunTool(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    // Bounded: no tool of these tests says more than a few kilobytes.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0 && result.output.size() < (1u << 20))
        result.output.append(buffer, n);
    result.status = pclose(pipe);
    return result;
}

inline std::string Script(const char* name) {
    return std::string("/usr/bin/python3 '") + KARBIS_TEST_DATA_DIR + "/" + name + "'";
}

// A folder of the test process, removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag)
        : _path(std::filesystem::temp_directory_path() / ("karbis-" + tag + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(_path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    std::string File(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

template <class T>
inline void WriteRaw(const std::string& path, const std::vector<T>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

template <class T>
inline std::vector<T> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<T> values;
    T v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v))
        values.push_back(v);
    return values;
}

// Repeatable white noise in [-1, 1).
inline std::vector<double> WhiteNoise(size_t count, uint64_t seed) {
    std::vector<double> noise(count);
    uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (double& v : noise) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = double(state >> 11) / double(1ull << 52) - 1.0;
    }
    return noise;
}

// The same noise at half scale in the sample type T.
template <class T>
std::vector<T> HalfScaleNoise(size_t count, uint64_t seed) {
    const std::vector<double> noise = WhiteNoise(count, seed);
    std::vector<T> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = T(0.5 * noise[i]);
    return v;
}

// Holds the dsp library's vector forms to a level for one scope.
class SimdCap {
public:
    explicit SimdCap(dsp::kernels::simd::SimdLevel level) { dsp::kernels::simd::SetSimdLevelCap(level); }
    ~SimdCap() { dsp::kernels::simd::SetSimdLevelCap(dsp::kernels::simd::SimdLevel::Avx512); }
    SimdCap(const SimdCap&) = delete;
    SimdCap& operator=(const SimdCap&) = delete;
};

}  // namespace filter_test_tools
