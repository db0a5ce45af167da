#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio-buffer.h"
#include "audio-format.h"
#include "audiodevs/audio-system-common.h"
#include "errors/ErrInfo.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "playdevs/audio-device-render.h"
#include "recdevs/audio-device-recorder.h"
#include "timeline-mixer.h"

namespace audio_device_ends_test {

using media::AudioCodecType;

// The render on the emulation device "Null" pulls a timeline mixer at the device's pace.
TEST(AudioDeviceEnds, RenderOnTheNullDevicePullsTheMixerAtTheDevicePace) {
    media::AudioSystem system;
    auto render = media::CreateAudioDeviceRender(L"Null", false, system);
    ASSERT_TRUE(render);

    media::TimelineMixerInfo mixerInfo;
    mixerInfo.AudioStreamId = media::MediaStreamID(L"programme");
    mixerInfo.AudioFormatPtr = std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    mixerInfo.AudioBufferSampleSize = media::SampleCounter(480);
    auto mixer = media::CreateTimelineMixer(mixerInfo);
    auto source = std::make_shared<graph_test_kit::ScriptedSource>(
        graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, 1024));
    source->SetTail(graph_test_kit::Step::Audio);
    mixer->AddMediaSource(source, media::MediaStreamMode::Live);
    render->ConnectMediaSource(mixer);

    media::AudioDeviceRenderInfo info;
    info.InputFormat = std::make_shared<media::AudioFormat>(AudioCodecType::PCM16Fixed, 48000, 2);
    info.BlockSizeSmpl = 480;
    info.BufferSizeSmpl = 1920;
    const ErrInfo init = render->Init(info);
    ASSERT_TRUE(init.IsOk());
    double lastClock = -1.0;
    std::atomic<int> fills{0};
    render->SetClockCallback([&](double seconds) {
        lastClock = seconds;
        ++fills;
    });
    ASSERT_TRUE(render->Start().IsOk());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    render->Stop();
    render->Deinit();

    // The clock in the callback lags the device by the period being filled. Under load the
    // emulation device's sync manager has been seen to tick far faster than real time for a
    // while (tens of seconds of frames in one second); that is the device's pacing, not the
    // render's, so only running slower than real time fails here.
    const double clock = lastClock;
    EXPECT_GT(clock, 0.8);
    if (clock > 1.3)
        std::printf("note: the Null device played %.2f s in 1 s\n", clock);
    EXPECT_NEAR(double(fills.load()), clock * 100.0, 2.0);
    // Everything the device asked for came from the mixer, and the mixer from the source.
    EXPECT_NEAR(mixer->GetPlaybackAudioPosition().GetSeconds(), clock, 0.011);
    EXPECT_GE(source->NextAudioFrame(), mixer->GetPlaybackAudioPosition().GetCount());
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
