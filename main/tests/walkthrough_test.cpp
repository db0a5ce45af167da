// The README's walkthrough, run as it is written (scripts/walkthrough.sh) against the service
// executable: the script starts Debian's icecast2 on loopback, logs in, makes the "Sinus" capture
// device live input 1 with an internet output to that server, switches to "Manual" and puts the
// input on air; a listener (ffmpeg) then has to hear the 1 kHz tone in the stream.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "service_folder.h"

namespace walkthrough_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using service_folder::ReadRunnerFile;
using service_folder::ServiceFolder;

bool HaveTools() {
    return std::system("{ command -v icecast2 && command -v ffmpeg && command -v jq && command -v curl; } "
                       ">/dev/null 2>&1") == 0;
}

// The frequency of a sine in 16-bit mono samples, from the first and the last rising zero
// crossing (each placed between its two samples) and the whole periods between them.
// The tone's frequency from the median of its periods (rising zero crossings), and the share of
// periods more than 5 % off it. On a busy machine the listener's stream can carry a short
// discontinuity, which would skew a mean over the whole window while the tone on air is right.
struct Tone {
    double frequency = 0.0;
    double oddShare = 1.0;
};

Tone MeasureTone(const std::vector<int16_t>& samples, double rate) {
    std::vector<double> crossings;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            crossings.push_back(static_cast<double>(i - 1) + static_cast<double>(-samples[i - 1]) /
                                                                 static_cast<double>(samples[i] - samples[i - 1]));
    if (crossings.size() < 3)
        return {};
    std::vector<double> periods;
    for (size_t k = 1; k < crossings.size(); ++k)
        periods.push_back(crossings[k] - crossings[k - 1]);
    std::vector<double> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    const auto odd = std::count_if(periods.begin(), periods.end(),
                                   [&](double p) { return std::abs(p - median) > 0.05 * median; });
    return {rate / median, static_cast<double>(odd) / static_cast<double>(periods.size())};
}

TEST(Walkthrough, ScriptPutsTheTestToneOnAirAtTheStreamListener) {
    if (!HaveTools())
        GTEST_SKIP() << "icecast2, ffmpeg, jq or curl not available";
    ServiceFolder folder;
    // icecast2 run by root changes to "nobody", who must reach its folder inside this one.
    stdfs::permissions(folder.Path(), stdfs::perms::others_exec, stdfs::perm_options::add);
    const uint16_t restPort = service_folder::FreeLoopbackPort();
    uint16_t streamPort = service_folder::FreeLoopbackPort();
    while (streamPort == restPort && streamPort != 0)
        streamPort = service_folder::FreeLoopbackPort();
    ASSERT_NE(restPort, 0);
    ASSERT_NE(streamPort, 0);
    service_folder::WriteStoredRecord(folder.Path() / "storage", "PlayerParameters",
                                      R"({"RestIpAddr":"127.0.0.1","RestPort":)" + std::to_string(restPort) +
                                          R"(,"FrontPanelEmuPort":0})");
    service_folder::WriteStoredRecord(folder.Path() / "storage", "BaseBrainConfig", R"({"NetworkMonitorEnabled":false})");

    const pid_t service = folder.Start({"-v"});
    ASSERT_TRUE(folder.WaitForOutput("RestListener opened at", 120s)) << folder.Output();

    const stdfs::path walk = folder.Path() / "walk";
    const std::string env = "KARBIS_URL=http://127.0.0.1:" + std::to_string(restPort) +
                            " ICECAST_PORT=" + std::to_string(streamPort) + " WALK_DIR='" + walk.string() + "' ";
    const std::string script = std::string(KARBIS_SOURCE_DIR) + "/scripts/walkthrough.sh";
    // What the script says on its error stream reaches the newcomer's console as it is: nothing
    // is expected there on a run that works.
    const stdfs::path errors = folder.Path() / "walk-errors.txt";
    const int walked = std::system((env + "timeout 120 bash '" + script + "' > '" + (folder.Path() / "walk.txt").string() +
                                    "' 2> '" + errors.string() + "'")
                                       .c_str());

    // The stream as a listener gets it, decoded to mono at 44.1 kHz. The server first sends the
    // listener its burst of what it already holds, 64 KiB or about 4 s at 128 kbit/s, which may
    // still hold what was on air before the channel: only the last 2.5 s of 7 s are judged.
    const stdfs::path heard = folder.Path() / "heard.raw";
    const int listened = walked != 0 ? -1
                                     : std::system(("timeout 60 ffmpeg -nostdin -v error -t 7 -i http://127.0.0.1:" +
                                                    std::to_string(streamPort) +
                                                    "/karbis.mp3 -ac 1 -ar 44100 -f s16le -y '" + heard.string() + "'")
                                                       .c_str());
    std::system((env + "bash '" + script + "' stop").c_str());
    ::kill(service, SIGTERM);
    const auto code = ServiceFolder::Wait(service, 120s);

    ASSERT_EQ(walked, 0) << ReadRunnerFile(folder.Path() / "walk.txt") << ReadRunnerFile(errors) << folder.Output();
    EXPECT_EQ(ReadRunnerFile(errors), "");
    EXPECT_NE(ReadRunnerFile(folder.Path() / "walk.txt").find(R"("RetrChanNum":1,"RetrMode":"Manual")"),
              std::string::npos)
        << ReadRunnerFile(folder.Path() / "walk.txt");
    ASSERT_EQ(listened, 0) << folder.Output();
    const std::string bytes = ReadRunnerFile(heard);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ASSERT_GE(samples.size(), 44100u * 6);
    samples.erase(samples.begin(), samples.end() - 44100 * 5 / 2);
    double power = 0.0;
    for (const int16_t s : samples)
        power += static_cast<double>(s) * s;
    const double rmsDb = 10.0 * std::log10(power / static_cast<double>(samples.size()) / (32768.0 * 32768.0));
    EXPECT_GT(rmsDb, -12.0);  // the tone at full scale, not a faint leak
    const Tone tone = MeasureTone(samples, 44100.0);
    EXPECT_NEAR(tone.frequency, 1000.0, 1.0);
    EXPECT_LT(tone.oddShare, 0.02);
    EXPECT_EQ(code, 0) << folder.Output();
}

}  // namespace walkthrough_test
