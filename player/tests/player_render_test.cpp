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

#include "../../dsp/tests/rds_reading.h"
#include "LevelMeter.h"
#include "PlayerController.h"
#include "PlayerDefaultFormats.h"
#include "RecordingDebugLog.h"
#include "_karbis/audio-processor-karbis.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audiodevs/audio-device-type.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "json/json_value.h"
#include "media-buffer.h"
#include "mpx-encoder.h"
#include "mpxrds/MpxRdsController.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "render_test_util.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"
#include "video-format.h"
#include "wait_until.h"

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
        // Start-up has stored its default devices; without the record there is nothing to build.
        owner.Brain().GetKeyStorage()->SetAnyTypeValue(VexoPlayer::PlayerInternalParametersTypeId, nullptr, nullptr);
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

// The MPX/RDS controller's operation on the brain thread, as the API runs it.
std::wstring MpxRds(RenderBrain& owner, std::wstring (VexoPlayer::MpxRdsController::*set)(const JSON::Value&, JSON::Value&),
                    const std::wstring& json) {
    auto* controller = owner.Brain().FindController<VexoPlayer::MpxRdsController>(12);
    JSON::Value doc, answer;
    EXPECT_TRUE(JSON::Value::Parse(json, doc));
    std::wstring error = L"no controller";
    owner.Brain().DoVoidFuncSync([&] {
        if (controller)
            error = (controller->*set)(doc, answer);
    });
    return error;
}

// The samples [from, to) bytes of a raw float file as a file of their own.
sfs::path CutRaw(const sfs::path& raw, uintmax_t from, uintmax_t to, const sfs::path& cut) {
    std::ifstream in(raw, std::ios::binary);
    in.seekg(std::streamoff(from));
    std::vector<char> bytes(size_t(to - from));
    in.read(bytes.data(), std::streamsize(bytes.size()));
    std::ofstream(cut, std::ios::binary).write(bytes.data(), in.gcount());
    return cut;
}

// Groups a second at 1187.5 bit/s.
constexpr double kGroupSeconds = 104.0 / 1187.5;

// A stretch of a raw float file, in bytes.
struct RawStretch {
    uintmax_t from;
    uintmax_t to;
};

// The stretches of [from, to) that the device played from the encoder, and the silences between
// them: an underrun plays exact zeros, where a live multiplex never rests at zero for a few
// samples (the pilot is always there). The bit clock of a silence is not the encoder's, so each
// stretch is decoded on its own.
std::vector<RawStretch> PlayedStretches(const sfs::path& raw, uintmax_t from, uintmax_t to, size_t& silences) {
    constexpr size_t kSilentRun = 8;
    std::ifstream in(raw, std::ios::binary);
    in.seekg(std::streamoff(from));
    std::vector<float> samples(size_t(to - from) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    samples.resize(size_t(in.gcount()) / sizeof(float));
    std::vector<RawStretch> stretches;
    silences = 0;
    size_t start = 0;
    for (size_t i = 0; i < samples.size();) {
        if (samples[i] != 0.0f) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < samples.size() && samples[j] == 0.0f)
            ++j;
        if (j - i >= kSilentRun) {
            if (i > start)
                stretches.push_back({from + start * sizeof(float), from + i * sizeof(float)});
            ++silences;
            start = j;
        }
        i = j;
    }
    if (samples.size() > start)
        stretches.push_back({from + start * sizeof(float), from + samples.size() * sizeof(float)});
    return stretches;
}

TEST(PlayerRender, MpxOutputCarriesTheStoredRdsDataAndTakesChanges) {
    RenderBrain owner;
    OutputFile out("KARBIS_PLAYER_MPX_FILE", owner.Folder() / "mpx.raw");
    // The file is the master, so that it pulls the programme itself and a busy machine cannot
    // leave it waiting for the splitter. A second MPX output beside it: each encoder pulls a
    // sequencer of its own, so the file still gets every group in order.
    owner.Store(Record({Device(L"MPX", L"karbis_player_mpx", DeviceRole::Mpx), Device(L"Dev 1", L"Null", DeviceRole::Program),
                        Device(L"MPX 2", L"Null", DeviceRole::Mpx)}));
    ASSERT_EQ(MpxRds(owner, &VexoPlayer::MpxRdsController::SetRdsData,
                     LR"({"PI":"C201","PS":"Радио 1","RT":"Morning show","PTY":10,"TP":true,"TA":false,
                          "AF":[101.7,99.5,87.6]})"),
              L"");
    ASSERT_EQ(MpxRds(owner, &VexoPlayer::MpxRdsController::SetMpxPars, LR"({"GainRds":0.09})"), L"");
    ASSERT_TRUE(owner.StartAndWaitForRender());
    ASSERT_TRUE(owner.player->GetMpxEncoderNodePtr());
    EXPECT_EQ(owner.player->GetMpxEncoderNodePtr()->GetParameters().GainRds, 0.09);
    ASSERT_EQ(owner.player->GetPlayingDeviceIds().size(), 3u);
    owner.PlayTone(0.3f);
    const uintmax_t second = 192000 * 4;
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= 5 * second; }, kLong));
    // The change while it plays: what the file holds before the call was made before it; the
    // part after is read from where the file stood when the call had returned (on a busy
    // machine groups of the new data reach the file before the call's return is seen).
    const uintmax_t unchanged = out.Size() / 4 * 4;
    ASSERT_EQ(MpxRds(owner, &VexoPlayer::MpxRdsController::SetRdsData, LR"({"RT":"Afternoon news","TA":true})"), L"");
    const uintmax_t changed = out.Size() / 4 * 4;
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return out.Size() >= changed + 6 * second; }, kLong));
    owner.Stop();
    const uintmax_t end = out.Size() / 4 * 4;

    // Each part is read stretch by stretch between the silences that underruns play on a busy
    // machine: every group the encoder made and the device played must be whole.
    auto decode = [&](uintmax_t from, uintmax_t to, const char* name, auto&& each) {
        size_t silences = 0;
        const std::vector<RawStretch> stretches = PlayedStretches(out.Path(), from, to, silences);
        SCOPED_TRACE(std::string(name) + ": " + std::to_string(silences) + " underrun silences");
        rds_reading::Receiver rx;
        size_t index = 0;
        double decodedSeconds = 0.0;
        for (size_t k = 0; k < stretches.size(); ++k) {
            const RawStretch& stretch = stretches[k];
            const double seconds = double(stretch.to - stretch.from) / double(second);
            // Too short to hold a few whole groups after the decoder has found its clock.
            if (seconds < 0.5)
                continue;
            decodedSeconds += seconds;
            const std::string file = std::string(name) + "." + std::to_string(k);
            const sfs::path part = CutRaw(out.Path(), stretch.from, stretch.to, owner.Folder() / file);
            const rds_reading::RdsReading r = rds_reading::DecodeRds(part.string(), 192000, "float32");
            EXPECT_EQ(r.values.at("errors"), 0) << file;
            EXPECT_GE(r.groups.size(), size_t(seconds / kGroupSeconds) - 4) << file;
            int lastPsSegment = -1;
            for (size_t i = 0; i < r.groups.size(); ++i, ++index) {
                const rds_reading::GroupWords g = rds_reading::ParseGroup(r.groups[i]);
                if ((g.w[1] >> 11) == 0) {
                    const int segment = g.w[1] & 3;
                    if (lastPsSegment >= 0) {
                        EXPECT_EQ(segment, (lastPsSegment + 1) % 4) << file << " group " << i;
                    }
                    lastPsSegment = segment;
                }
                rx.Take(g);
                each(rx, index);
            }
        }
        // Underruns are the machine's; most of each part is played all the same.
        EXPECT_GE(decodedSeconds, 0.5 * double(to - from) / double(second));
        return rx;
    };
    const rds_reading::Receiver before = decode(second, unchanged, "before", [](const auto&, size_t) {});
    EXPECT_EQ(before.errors, 0u);
    EXPECT_EQ(before.pi, 0xC201u);
    EXPECT_EQ(before.ps, "Radio 1 ");
    EXPECT_EQ(before.radioTexts, std::vector<std::string>{"Morning show"});
    EXPECT_EQ(before.pty, 10u);
    EXPECT_TRUE(before.tp);
    EXPECT_FALSE(before.ta);
    EXPECT_EQ(before.afCodes, (std::vector<uint8_t>{rds::AfCode(1017), rds::AfCode(995), rds::AfCode(876)}));

    size_t taAt = SIZE_MAX, rtAt = SIZE_MAX;
    const rds_reading::Receiver after = decode(changed, end, "after", [&](const rds_reading::Receiver& rx, size_t i) {
        if (rx.ta && taAt == SIZE_MAX)
            taAt = i;
        if (!rx.radioTexts.empty() && rx.radioTexts.back() == "Afternoon news" && rtAt == SIZE_MAX)
            rtAt = i;
    });
    EXPECT_EQ(after.pi, 0xC201u);
    // Counted from the first whole group of the part, at most one group after its start.
    ASSERT_NE(taAt, SIZE_MAX);
    EXPECT_LE(double(taAt + 2) * kGroupSeconds, 1.0);
    ASSERT_NE(rtAt, SIZE_MAX);
    EXPECT_LE(double(rtAt + 2) * kGroupSeconds, 5.0);
}

TEST(PlayerRender, MpxSettingsReachTheNodeLiveAndAcrossARebuild) {
    RenderBrain owner;
    owner.Store(Record({Device(L"Dev 1", L"Null", DeviceRole::Program), Device(L"MPX", L"Null", DeviceRole::Mpx)}));
    ASSERT_TRUE(owner.StartAndWaitForRender());
    ASSERT_TRUE(owner.player->GetMpxEncoderNodePtr());
    auto nodeParams = [&] { return owner.player->GetMpxEncoderNodePtr()->GetParameters(); };
    ASSERT_EQ(MpxRds(owner, &VexoPlayer::MpxRdsController::SetMpxPars, LR"({"GainRds":0.05,"ClipperType":1})"), L"");
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return nodeParams().GainRds == 0.05 && nodeParams().ClipperType == 1; },
                                       kLong));
    EXPECT_EQ(owner.restarts.load(), 1);
    ASSERT_EQ(MpxRds(owner, &VexoPlayer::MpxRdsController::SetMpxPars, LR"({"Quality":2,"GainPilot":0.09})"), L"");
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.restarts.load() == 2; }, kLong));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return owner.player->GetMpxEncoderNodePtr() != nullptr; }, kLong));
    mpx::MpxEncoderParams stored;
    stored.GainRds = 0.05;
    stored.ClipperType = 1;
    stored.GainPilot = 0.09;
    EXPECT_TRUE(nodeParams() == stored);
    EXPECT_EQ(MpxRds(owner, &VexoPlayer::MpxRdsController::SetMpxPars, LR"({"GainPilot":0.1,"PreEmphType":9})"),
              LR"("PreEmphType": one of 0 1 2)");
    EXPECT_TRUE(nodeParams() == stored);
    EXPECT_EQ(owner.restarts.load(), 2);
}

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
