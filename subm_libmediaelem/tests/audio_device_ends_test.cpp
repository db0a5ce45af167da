#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "alsa_test_tools.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "audiodevs/audio-system-common.h"
#include "child_program.h"
#include "errors/ErrInfo.h"
#include "gain-adjuster.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "os/system_helpers.h"
#include "playdevs/audio-device-render.h"
#include "recdevs/audio-device-recorder.h"
#include "timeline-mixer.h"

namespace audio_device_ends_test {

using media::AudioCodecType;

// The render on the emulation device "Null" pulls a timeline mixer through the output gain and a
// splitter at the device's pace, and a second render on another "Null" plays the splitter's copy
// beside it.
//
// Runs only as the child of RenderOnTheNullDevicePullsMixerGainAndSplitterAtTheDevicePace: the sound
// cards of the tests' ALSA configuration include one named "Null" (an unpaced null PCM, for the
// audio system's name-order tests), and the render factory prefers sound cards to emulation
// devices, so in the test program's own environment "Null" is that card and plays as fast as
// the thread can fill it.
TEST(AudioDeviceEndsChild, RenderOnTheNullDevice) {
    if (std::getenv("KARBIS_DEVICE_ENDS_CHILD") == nullptr)
        GTEST_SKIP() << "runs only when started by AudioDeviceEnds.RenderOnTheNullDevicePullsMixerGainAndSplitterAtTheDevicePace";
    media::AudioSystem system;
    const media::AudioDeviceRef ref = system.GetDeviceRefByName(
        L"Null", media::AudioDeviceType::Playback, {media::AudioDriverType::Platform, media::AudioDriverType::Emulation},
        false);
    ASSERT_EQ(ref.DriverType, media::AudioDriverType::Emulation) << "a sound card is named Null here";
    auto render = media::CreateAudioDeviceRender(L"Null", false, system);
    auto monitor = media::CreateAudioDeviceRender(L"Null", false, system);
    ASSERT_TRUE(render && monitor);

    media::TimelineMixerInfo mixerInfo;
    mixerInfo.AudioStreamId = media::MediaStreamID(L"programme");
    mixerInfo.AudioFormatPtr = std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    mixerInfo.AudioBufferSampleSize = media::SampleCounter(480);
    auto mixer = media::CreateTimelineMixer(mixerInfo);
    auto source = std::make_shared<graph_test_kit::ScriptedSource>(
        graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, 1024));
    source->SetTail(graph_test_kit::Step::Audio);
    mixer->AddMediaSource(source, media::MediaStreamMode::Live);
    media::EmptySplitterBufferFmt silence;
    silence.Format = media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2);
    silence.SampleCount = 480;
    auto splitter = media::CreateAudioSplitter(L"Main", {L"Air", L"Monitor"}, L"Air", silence);
    // A ramp advances only with the audio that passes: half a second of it down to half gain.
    auto gain = media::CreateGainAdjuster();
    gain->ConnectMediaSource(mixer);
    gain->SetGain(0.5, 0.5);
    splitter->ConnectMediaSource(gain);
    render->ConnectMediaSource(splitter->GetAudioSplitterSource(L"Air"));
    monitor->ConnectMediaSource(splitter->GetAudioSplitterSource(L"Monitor"));

    media::AudioDeviceRenderInfo info;
    info.InputFormat = std::make_shared<media::AudioFormat>(AudioCodecType::PCM16Fixed, 48000, 2);
    info.BlockSizeSmpl = 480;
    info.BufferSizeSmpl = 1920;
    ASSERT_TRUE(render->Init(info).IsOk());
    ASSERT_TRUE(monitor->Init(info).IsOk());
    std::atomic<double> lastClock{-1.0}, lastMonitorClock{-1.0};
    std::atomic<int> fills{0};
    render->SetClockCallback([&](double seconds) {
        lastClock = seconds;
        ++fills;
    });
    monitor->SetClockCallback([&](double seconds) { lastMonitorClock = seconds; });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(render->Start().IsOk());
    ASSERT_TRUE(monitor->Start().IsOk());
    // About a second of device time, however long a busy machine makes it take: the test is
    // about the pace, which a late device thread keeps by catching up, not about punctuality.
    const auto deadline = started + std::chrono::seconds(60);
    while ((lastClock.load() < 1.0 || lastMonitorClock.load() < 1.0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    render->Stop();
    monitor->Stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    render->Deinit();
    monitor->Deinit();

    // The clock in the callback lags the device by the period being filled; a device thread that
    // woke late catches up, but never gets ahead of the time that passed.
    for (const double clock : {lastClock.load(), lastMonitorClock.load()}) {
        EXPECT_GT(clock, 0.8);
        EXPECT_LE(clock, wall + 0.02);
    }
    EXPECT_NEAR(double(fills.load()), lastClock.load() * 100.0, 2.0);
    // Everything the device asked for came from the mixer, and the mixer from the source.
    EXPECT_NEAR(mixer->GetPlaybackAudioPosition().GetSeconds(), lastClock.load(), 0.011);
    EXPECT_GE(source->NextAudioFrame(), mixer->GetPlaybackAudioPosition().GetCount());
    EXPECT_DOUBLE_EQ(gain->GetCurrentGain(), 0.5);
}

TEST(AudioDeviceEnds, RenderOnTheNullDevicePullsMixerGainAndSplitterAtTheDevicePace) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // No sound cards at all in the child: ALSA reads an empty configuration.
    std::vector<std::string> args = karbis_test::UnsetShardArguments();
    args.insert(args.end(), {"ALSA_CONFIG_PATH=/dev/null", "KARBIS_DEVICE_ENDS_CHILD=1", exe,
                             "--gtest_filter=AudioDeviceEndsChild.RenderOnTheNullDevice"});
    std::string out;
    const int rc = os::ExecProgram("env", args, out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// A tone of 1 kHz at half scale, in 1,024-frame float buffers.
class DeviceEndsToneSource final : public media::IMediaSource {
public:
    static constexpr double kHz = 1000.0;
    static constexpr double kLevel = 0.5;

    media::MediaBuffer GetMediaData() override {
        constexpr int64_t frames = 1024;
        media::MediaBuffer out;
        out.audio = media::AudioBuffer::Allocate(_format, media::SampleCounter(frames));
        auto* s = reinterpret_cast<float*>(out.audio->GetMemoryPtr());
        for (int64_t f = 0; f < frames; ++f) {
            const double phase = 2.0 * std::numbers::pi * kHz * double(_next + f) / 48000.0;
            s[2 * f] = s[2 * f + 1] = float(kLevel * std::sin(phase));
        }
        out.audio->SetAudioPositionCounter(media::SampleCounter(_next));
        _next += frames;
        return out;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, media::MediaStreamID) override {
        return codec == AudioCodecType::PCM32Float || codec == AudioCodecType::Undefined ? AudioCodecType::PCM32Float
                                                                                         : AudioCodecType::Undefined;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(0);
    }

private:
    const media::AudioFormat _format{AudioCodecType::PCM32Float, 48000, 2};
    int64_t _next = 0;
};

// The render on a sound card: the stand-in card's recording PCM writes what it plays into a file
// at the card's pace, and sox reads the tone back from it.
TEST(AudioDeviceEnds, RenderOnASoundCardPlaysTheToneThatSoxReadsBack) {
    if (!alsa_test_tools::HasTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    alsa_test_tools::UseTestAlsaConfig();
    const std::string file = KARBIS_RENDER_RECORD_FILE;
    std::remove(file.c_str());
    media::AudioSystem system;
    auto render = media::CreateAudioDeviceRender(L"karbis_render_record", false, system);
    ASSERT_TRUE(render) << "the test configuration lists the recording card";
    render->ConnectMediaSource(std::make_shared<DeviceEndsToneSource>());
    media::AudioDeviceRenderInfo info;
    info.InputFormat = std::make_shared<media::AudioFormat>(AudioCodecType::PCM16Fixed, 48000, 2);
    info.BlockSizeSmpl = 256;
    info.BufferSizeSmpl = 1024;
    ASSERT_TRUE(render->Init(info).IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    // Half a second of the card's time, bounded in wall time.
    const bool played = alsa_test_tools::WaitFor([&] { return render->GetClock() >= 0.5; }, 5000);
    render->Stop();
    render->Deinit();
    ASSERT_TRUE(played);

    const std::vector<uint8_t> bytes = alsa_test_tools::ReadWholeFile(file);
    EXPECT_GE(bytes.size(), 48000u * 4 / 2);
    EXPECT_LE(bytes.size(), 48000u * 4 * 5) << "the card paces the recording";
    int status = -1;
    const std::string stat = alsa_test_tools::RunCommand(
        "sox -t raw -r 48000 -e signed-integer -b 16 -c 2 " + file + " -n remix 1 stat 2>&1", &status);
    std::remove(file.c_str());
    ASSERT_EQ(status, 0) << stat;
    const auto value = [&](const std::string& key) {
        const size_t at = stat.find(key);
        return at == std::string::npos ? -1.0 : std::atof(stat.c_str() + stat.find(':', at) + 1);
    };
    EXPECT_NEAR(value("Maximum amplitude"), DeviceEndsToneSource::kLevel, 0.002) << stat;
    EXPECT_NEAR(value("RMS     amplitude"), DeviceEndsToneSource::kLevel / std::sqrt(2.0), 0.01) << stat;
    EXPECT_NEAR(value("Rough   frequency"), DeviceEndsToneSource::kHz, 10.0) << stat;
}

// The recorder on the emulation device "Sinus" hands out one sine, continuous across periods.
TEST(AudioDeviceEnds, RecorderOnTheSinusDeviceGivesAContinuousSine) {
    media::AudioSystem system;  // 1000 Hz at full scale
    auto recorder = media::CreateAudioDeviceRecorder(L"Sinus", system);
    ASSERT_TRUE(recorder);
    media::AudioDeviceRecorderInfo info;
    info.RecordFormat = std::make_shared<media::AudioFormat>(AudioCodecType::PCM16Fixed, 48000, 2);
    info.BlockSizeSmpl = 480;
    info.BufferSizeSmpl = 4800;
    ASSERT_TRUE(recorder->Init(info).IsOk());
    recorder->EnableStatistic(true);
    ASSERT_TRUE(recorder->Start().IsOk());

    std::vector<double> left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (left.size() < 480 * 30 && std::chrono::steady_clock::now() < deadline) {
        const media::MediaBuffer b = recorder->GetMediaData();
        if (!b.audio) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        ASSERT_EQ(b.audio->GetNumPcmSamples(), 480);
        const auto* s = reinterpret_cast<const int16_t*>(b.audio->GetMemoryPtr());
        for (int f = 0; f < 480; ++f)
            left.push_back(s[f * 2] / 32768.0);
    }
    recorder->Stop();
    ASSERT_EQ(left.size(), 480u * 30) << "the device delivered too little in 5 s";

    // A sine of one frequency obeys x[n+1] + x[n-1] = 2 cos(w) x[n] everywhere, joins included.
    const double k = 2.0 * std::cos(2.0 * std::numbers::pi * 1000.0 / 48000.0);
    double worst = 0.0, peak = 0.0;
    for (size_t n = 1; n + 1 < left.size(); ++n) {
        worst = std::max(worst, std::fabs(left[n + 1] + left[n - 1] - k * left[n]));
        peak = std::max(peak, std::fabs(left[n]));
    }
    EXPECT_LT(worst, 4.0 / 32768);
    EXPECT_GT(peak, 0.9);
    EXPECT_GT(recorder->GetClock(), 0.25);
}

}  // namespace audio_device_ends_test
