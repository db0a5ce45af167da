// The player controller's render graph, built by a running brain from its stored records and
// played to ALSA file PCMs and to the emulation device "Null": levels read back with sox,
// the MPX pilot found with numpy, rebuilds and live gain changes, a device that fails, the
// processor's presets, and getters read while the graph is rebuilt.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LevelMeter.h"
#include "PlayerController.h"
#include "PlayerDefaultFormats.h"
#include "PlayerEvents.h"
#include "PlayerInternalParameters.h"
#include "PlayerStorage.h"
#include "RecordingDebugLog.h"
#include "RenderDeviceParameters.h"
#include "VexoPlayerBrain.h"
#include "_karbis/audio-processor-karbis.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audiodevs/audio-device-type.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "json/json_value.h"
#include "media-buffer.h"
#include "mpx-encoder.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"
#include "video-format.h"
#include "wait_until.h"
#include "render_test_util.h"

namespace player_render_test {

namespace sfs = std::filesystem;
using media::AudioCodecType;
using VexoPlayer::DeviceRole;
using VexoPlayer::PlayerInternalParameters;
using VexoPlayer::SoundCardDeviceParameters;
using render_test_util::Device;
using render_test_util::kLong;
using render_test_util::kPi;
using render_test_util::LogCount;
using render_test_util::OutputFile;
using render_test_util::SoxPeakDb;
using render_test_util::Record;
using render_test_util::RenderBrain;
using render_test_util::ToneSource;

bool Near(float value, double expected, double tolerance) {
    return std::fabs(double(value) - expected) <= tolerance;
}

TEST(PlayerRender, FileDeviceGetsSourceLevelPlusOutputAndDeviceGain) {
    RenderBrain owner;
    OutputFile out("KARBIS_PLAYER_OUT_FILE", owner.Folder() / "dev1.raw");
    PlayerInternalParameters params = Record({Device(L"Dev 1", L"karbis_player_out", DeviceRole::Program, -2.0)});
    params.Advanced.OutputGain = -1.5;
    owner.Store(params, true);
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_TRUE(owner.player->IsAudioProcessorPresent());  // in pass-through
    EXPECT_EQ(owner.player->GetPlayerId(), L"player-under-test");
    owner.PlayTone(0.5f);

    // The meter sits after the output gain, before the device gain.
    const double atMeter = 0.5 * std::pow(10.0, -1.5 / 20.0);
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        const Core::StereoLevels levels = owner.player->GetOutputLevel();
        return Near(levels.Left, atMeter, 0.005) && Near(levels.Right, atMeter, 0.005);
    }, kLong));
    // Two seconds of the file PCM (48 kHz, stereo, 32-bit float) after the tone arrived.
    const uintmax_t start = out.Size();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= start + 2 * 48000 * 8; }, kLong));
    owner.Stop();
    const double skip = double(start) / (48000 * 8) + 0.2;
    EXPECT_NEAR(SoxPeakDb(out.Path(), 48000, 2, skip), 20.0 * std::log10(0.5) - 1.5 - 2.0, 0.1);
}

TEST(PlayerRender, PresetLowersTheOutputAndIsStored) {
    RenderBrain owner;
    owner.InstallFixturePreset();
    owner.Store(Record({Device(L"Dev 1", L"Null", DeviceRole::Program)}), true);
    ASSERT_TRUE(owner.StartAndWaitForRender());
    owner.PlayTone(0.5f);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return Near(owner.player->GetOutputLevel().Left, 0.5, 0.005); }, kLong));

    const std::vector<std::wstring> presets = owner.player->GetAudioProcPresetsList();
    EXPECT_EQ(presets, std::vector<std::wstring>{L"factory:half"});
    EXPECT_FALSE(owner.player->SwitchAudioProcPreset(L"missing", false));
    EXPECT_FALSE(owner.player->SwitchAudioProcPreset(L"../half", false));
    ASSERT_TRUE(owner.player->SwitchAudioProcPreset(L"factory:half", false));
    EXPECT_EQ(owner.player->GetCurrentAudioProcessorPreset(), L"factory:half");
    // -6.02 dB after the settle and the cross-fade.
    EXPECT_TRUE(karbis_test::WaitUntil([&] {
        const Core::StereoLevels levels = owner.player->GetOutputLevel();
        return Near(levels.Left, 0.25, 0.003) && Near(levels.Right, 0.25, 0.003);
    }, kLong));
    auto stored = owner.Brain().GetStorageProxy()->GetValue<VexoPlayer::PlayerAudioProcessorPresetValue>(
        VexoPlayer::PlayerAudioProcessorPresetTypeId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CurrentPresetName, L"factory:half");

    // The running processor: saved as a customer preset, and a document that builds nothing.
    ASSERT_TRUE(owner.player->GetKarbisProcessor());
    EXPECT_EQ(owner.player->GetKarbisProcessor()->GetElementType(1), L"SimpleGainElement");
    EXPECT_TRUE(owner.player->SaveAudioProcPreset(L"mine").IsOk());
    EXPECT_EQ(owner.player->GetCurrentAudioProcessorPreset(), L"custom:mine");
    EXPECT_TRUE(sfs::exists(sfs::path(text::UTF16_UTF8(owner.player->GetPresetFolder())) / "customer" / "mine.karbis"));
    ErrInfo refused = owner.player->CreateAndLoadPresetFromJson(JSON::Value());
    EXPECT_FALSE(refused.IsOk());
    refused.Silent();
    EXPECT_EQ(owner.player->GetCurrentAudioProcessorPreset(), L"custom:mine");
}

TEST(PlayerRender, WithoutRenderOrProcessorAnswersZeroAndEmpty) {
    {
        RenderBrain owner;  // nothing stored: no render
        owner.Start();
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return LogCount(L"no PlayerInternalParameters stored") > 0; }, kLong));
        const Core::StereoLevels levels = owner.player->GetOutputLevel();
        EXPECT_EQ(levels.Left, 0.0f);
        EXPECT_EQ(levels.Right, 0.0f);
        EXPECT_EQ(owner.player->GetMpxLevelMeterPtr(), nullptr);
        EXPECT_EQ(owner.player->GetMpxEncoderNodePtr(), nullptr);
        EXPECT_EQ(owner.player->GetTimelineMixer(), nullptr);
        EXPECT_FALSE(owner.player->GetFlagRenderHasBeenReset());
        EXPECT_EQ(owner.restarts.load(), 0);
    }
    RenderBrain owner;  // a player, not the processor application
    owner.Store(Record({Device(L"Dev 1", L"Null", DeviceRole::Program)}), false, L"factory:half");
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_FALSE(owner.player->IsAudioProcessorPresent());
    EXPECT_EQ(owner.player->GetKarbisProcessor(), nullptr);
    EXPECT_EQ(owner.player->GetCurrentAudioProcessorPreset(), L"");
    EXPECT_TRUE(owner.player->GetAudioProcPresetsList().empty());
    EXPECT_FALSE(owner.player->SwitchAudioProcPreset(L"factory:half", false));
    ErrInfo save = owner.player->SaveAudioProcPreset(L"mine");
    EXPECT_FALSE(save.IsOk());
    save.Silent();
    EXPECT_EQ(owner.player->GetMpxLevelMeterPtr(), nullptr);
}

TEST(PlayerRender, EventElevenRebuildsOnceAndAGainChangeAppliesLive) {
    RenderBrain owner;
    PlayerInternalParameters params = Record({Device(L"Dev 1", L"Null", DeviceRole::Program)});
    owner.Store(params);
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_TRUE(owner.player->GetFlagRenderHasBeenReset());
    EXPECT_FALSE(owner.player->GetFlagRenderHasBeenReset());

    owner.Brain().FireAsyncEvent(VexoPlayer::EventIds::RebuildRender);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.restarts.load() == 2; }, kLong));
    EXPECT_TRUE(owner.player->GetFlagRenderHasBeenReset());
    EXPECT_FALSE(owner.player->GetFlagRenderHasBeenReset());

    // A new output gain reaches the running graph: same mixer, no event 12.
    owner.PlayTone(0.5f);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return Near(owner.player->GetOutputLevel().Left, 0.5, 0.005); }, kLong));
    const auto mixer = owner.player->GetTimelineMixer();
    params.Advanced.OutputGain = -6.020599913279624;
    owner.PutInternal(params);
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return Near(owner.player->GetOutputLevel().Left, 0.25, 0.005); }, kLong));
    EXPECT_EQ(owner.player->GetTimelineMixer(), mixer);
    EXPECT_EQ(owner.restarts.load(), 2);
    EXPECT_FALSE(owner.player->GetFlagRenderHasBeenReset());

    // A new mixer block size cannot: the graph is built again.
    params.Advanced.MixerParameters.MixerBlockSizeSmpl = 960;
    owner.PutInternal(params);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.restarts.load() == 3; }, kLong));
    EXPECT_NE(owner.player->GetTimelineMixer(), mixer);
    EXPECT_TRUE(owner.player->GetFlagRenderHasBeenReset());
}

TEST(PlayerRender, DeviceFailingInitIsLeftOutOnceAndTheRestPlay) {
    RenderBrain owner;
    // The stand-in card refuses 32000 Hz (it would play it at 44100 Hz).
    auto broken = Device(L"Broken", L"karbis_card", DeviceRole::Program);
    broken->SoundCardParams.AudioDeviceFormat = std::make_shared<media::AudioFormat>(AudioCodecType::PCM16Fixed, 32000, 2);
    auto null = Device(L"Dev 2", L"Null", DeviceRole::Program);
    owner.Store(Record({broken, null}));  // the broken one is the master
    karbis_test::ProcessLog()->Clear();
    ASSERT_TRUE(owner.StartAndWaitForRender());
    EXPECT_EQ(owner.player->GetPlayingDeviceIds(), std::vector<std::wstring>{null->Id});
    EXPECT_EQ(LogCount(L"Can`t init render device \"Broken\""), 1u);
    owner.PlayTone(0.5f);
    // The programme is pulled by the device that plays.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return Near(owner.player->GetOutputLevel().Left, 0.5, 0.005); }, kLong));
}

struct MpxCase {
    const char* name;
    bool thread;
};

class PlayerRenderMpx : public ::testing::TestWithParam<MpxCase> {};

TEST_P(PlayerRenderMpx, FileDeviceCarriesThePilot) {
    RenderBrain owner;
    OutputFile out("KARBIS_PLAYER_MPX_FILE", owner.Folder() / "mpx.raw");
    PlayerInternalParameters params = Record(
        {Device(L"Dev 1", L"Null", DeviceRole::Program), Device(L"MPX", L"karbis_player_mpx", DeviceRole::Mpx)});
    params.Advanced.MpxThreadEnable = GetParam().thread;
    owner.Store(params);
    ASSERT_TRUE(owner.StartAndWaitForRender());
    ASSERT_EQ(owner.player->GetPlayingDeviceIds().size(), 2u);
    ASSERT_TRUE(owner.player->GetMpxEncoderNodePtr());
    ASSERT_TRUE(owner.player->GetMpxLevelMeterPtr());
    EXPECT_EQ(owner.player->GetMpxRingState().Now >= 0.0, GetParam().thread);
    owner.PlayTone(0.5f);
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        const Core::StereoLevels levels = owner.player->GetOutputLevel();
        return Near(levels.Left, 0.5, 0.01) && Near(levels.Right, 0.5, 0.01);
    }, kLong));
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return owner.player->GetMpxLevelMeterPtr()->GetStereoLevels().Left > 0.01f; },
                                       kLong));
    const uintmax_t start = out.Size();
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= start + 192000 * 4 + 192000; }, kLong));
    owner.Stop();
    std::ostringstream cmd;
    cmd << "/usr/bin/python3 '" << KARBIS_TEST_DATA_DIR << "/mpx_pilot.py' '" << out.Path().string() << "' 192000 "
        << double(start) / (192000 * 4);
    const karbis_test::CommandResult result = karbis_test::RunCapturing(cmd.str());
    ASSERT_EQ(result.exitCode, 0) << result.output;
    double amplitude = 0.0, prominenceDb = 0.0;
    std::istringstream(result.output) >> amplitude >> prominenceDb;
    // Pilot gain 0.08 of full modulation at the encoder's default output level (-12 dB).
    EXPECT_NEAR(amplitude, 0.08 * std::pow(10.0, -12.0 / 20.0), 0.002) << result.output;
    EXPECT_GT(prominenceDb, 40.0) << result.output;
}

INSTANTIATE_TEST_SUITE_P(PlayerRender, PlayerRenderMpx,
                         ::testing::Values(MpxCase{"Direct", false}, MpxCase{"OwnThread", true}),
                         [](const ::testing::TestParamInfo<MpxCase>& info) { return std::string(info.param.name); });

TEST(PlayerRender, MpxThreadRingStaysInBoundsOnTwoNullDevicesFor30s) {
    RenderBrain owner;
    PlayerInternalParameters params =
        Record({Device(L"Dev 1", L"Null", DeviceRole::Program), Device(L"MPX", L"Null", DeviceRole::Mpx)});
    params.Advanced.MpxThreadEnable = true;
    // Longer than the default 50 ms: on a machine loaded by sanitizer builds both device
    // threads and this one stall for tens of milliseconds, which a real appliance does not.
    params.Advanced.MpxThreadBufferMs = 200.0f;
    owner.Store(params);
    ASSERT_TRUE(owner.StartAndWaitForRender());
    owner.PlayTone(0.5f);
    // The duration itself is what is tested: 30 s of both device clocks. The fill swings with
    // the scheduling of a loaded machine; it must never reach either end, and on average it
    // stays about half.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    double sum = 0.0;
    uint64_t samples = 0;
    karbis_test::WaitUntil([&] {
        sum += owner.player->GetMpxRingState().Now;
        ++samples;
        return std::chrono::steady_clock::now() >= end;
    }, std::chrono::seconds(40));
    const VexoPlayer::PlayerController::MpxRingState state = owner.player->GetMpxRingState();
    EXPECT_GT(state.Min, 0.0);
    EXPECT_LT(state.Max, 1.0);
    EXPECT_NEAR(sum / double(samples), 0.5, 0.2);
    EXPECT_EQ(state.Underruns, 0u);
}

TEST(PlayerRender, RebuildsWhileGettersRead) {
    RenderBrain owner;
    owner.InstallFixturePreset();
    owner.Store(Record({Device(L"Dev 1", L"Null", DeviceRole::Program), Device(L"MPX", L"Null", DeviceRole::Mpx)}),
                true, L"factory:half");
    ASSERT_TRUE(owner.StartAndWaitForRender());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)owner.player->GetOutputLevel();
            if (auto meter = owner.player->GetMpxLevelMeterPtr())
                (void)meter->GetStereoLevels();
            if (auto processor = owner.player->GetKarbisProcessor())
                (void)processor->GetElementType(1);
            (void)owner.player->GetMpxEncoderNodePtr();
            (void)owner.player->GetFlagRenderHasBeenReset();
            owner.player->SetOutputGainCommon(-1.0);
            reads.fetch_add(1);
        }
    });
    for (int i = 2; i <= 5; ++i) {
        owner.Brain().FireAsyncEvent(VexoPlayer::EventIds::RebuildRender);
        ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.restarts.load() == i; }, kLong));
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(owner.player->GetPlayingDeviceIds().size(), 2u);
}

TEST(PlayerDefaultFormats, AreFloatStereoAndYuyvAtTwentyFive) {
    const auto audio = VexoPlayer::CreateDefaultAudioDeviceFormat();
    EXPECT_EQ(*audio, media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2));
    EXPECT_NE(audio, VexoPlayer::CreateDefaultAudioDeviceFormat());  // a new object each time
    const auto video = VexoPlayer::CreateDefaultVideoDeviceFormat();
    EXPECT_EQ(video->GetCodecType(), media::VideoCodecType::YUYV422);
    EXPECT_EQ(video->GetFrameRate().numerator, 1u);
    EXPECT_EQ(video->GetFrameRate().denominator, 25u);
    EXPECT_EQ(video->GetPixelWidth(), 640u);
    EXPECT_EQ(video->GetPixelHeight(), 360u);
    EXPECT_EQ(video->GetColorSpace(), media::ColorSpace::BT_601);
}

}  // namespace player_render_test
