#pragma once

// Shared by the sound-card tests: the ALSA test configuration, the stand-in card's counters,
// temporary folders, files, tools and bounded waits.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audiodevs/audio-device-init-settings.h"
#include "text/text_conv.h"

namespace alsa_test_tools {

// The counters the stand-in module keeps (its struct, field for field).
struct StandinCounts {
    unsigned long opens;
    unsigned long closes;
    unsigned long pointer_calls;
    unsigned long transfer_calls;
    unsigned long failed_opens;
    unsigned long faults_fired;
    unsigned long pollerr_reported;
};

// Run directly (not by CTest), the test program still reads only its own ALSA configuration.
inline void UseTestAlsaConfig() {
    setenv("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" KARBIS_ALSA_TEST_CONF, 0);
}

// The module ALSA loads for the stand-in PCMs; loading it first makes ALSA share it.
inline StandinCounts& Standin() {
    static StandinCounts* counts = [] {
        void* module = dlopen(KARBIS_ALSA_STANDIN_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (module == nullptr)
            module = dlopen(KARBIS_ALSA_STANDIN_MODULE, RTLD_NOW);
        if (module == nullptr)
            return static_cast<StandinCounts*>(nullptr);
        auto fn = reinterpret_cast<StandinCounts* (*)()>(dlsym(module, "karbis_standin_counters"));
        return fn != nullptr ? fn() : nullptr;
    }();
    if (counts == nullptr) {
        ADD_FAILURE() << "stand-in module not loadable: " << KARBIS_ALSA_STANDIN_MODULE;
        static StandinCounts none{};
        return none;
    }
    return *counts;
}

inline unsigned long Count(const unsigned long& field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); }

inline bool HasTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command; `status` gets its exit status.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        out.append(chunk, n);
    const int rc = pclose(pipe);
    if (status != nullptr)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `done` every 5 ms for at most `ms` milliseconds.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A folder of the test's own under the test program's temporary root, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = text::UTF16_UTF8(karbis_test::TempRoot()) + "/alsa-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            _path = pattern;
    }
    ~TempFolder() {
        if (!_path.empty())
            std::system(("rm -rf '" + _path + "'").c_str());
    }
    std::string File(const char* name) const { return _path + "/" + name; }

private:
    std::string _path;
};

inline media::AudioDeviceInitSettings DeviceSettings(const std::string& name, media::AudioCodecType codec,
                                                     uint32_t rate, uint32_t channels, uint32_t period,
                                                     uint32_t buffer, bool exact = false) {
    media::AudioDeviceInitSettings s;
    s.DeviceName = text::UTF8_UTF16(name);
    s.Format = media::AudioFormat(codec, rate, channels);
    s.PeriodSizeSamples = period;
    s.BufferSizeSamples = buffer;
    s.ExactPeriodSize = exact;
    s.RealtimeThread = false;
    return s;
}

// Records of the process log that contain `part`.
inline std::vector<std::wstring> LogRecordsWith(const std::wstring& part) {
    std::vector<std::wstring> out;
    for (const auto& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            out.push_back(text);
    return out;
}

}  // namespace alsa_test_tools
