/*
 * Runs the player's render path on a known sine and measures what comes out. A test builds a
 * RenderBrain, writes the records made by Device and Record with Store, and then starts the brain;
 * PlayTone puts a ToneSource on the controller's timeline mixer. The outcome is read from the
 * restart count, from LogCount, or from the file that OutputFile names in the environment and
 * SoxPeakDb measures. An OutputFile has to be alive when its variable is read.
 */
#pragma once

#include <gtest/gtest.h>

// Test support for the player's render graph: a brain with the player controller and its
// records, a live 1 kHz tone for the programme, device records and the process log's counts.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlayerController.h"
#include "PlayerDefaultFormats.h"
#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audiodevs/audio-device-type.h"
#include "base/PlayerEvents.h"
#include "brain/VexoPlayerBrain.h"
#include "brain_test_util.h"
#include "child_program.h"
#include "media-buffer.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"
#include "video-format.h"
#include "wait_until.h"

namespace render_test_util {

namespace sfs = std::filesystem;
using media::AudioCodecType;
using VexoPlayer::DeviceRole;
using VexoPlayer::PlayerInternalParameters;
using VexoPlayer::SoundCardDeviceParameters;

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr auto kLong = std::chrono::seconds(60);

// A live stereo 1 kHz sine at 48 kHz, in buffers of 480 frames.
class ToneSource : public media::IMediaSource {
public:
    explicit ToneSource(float amplitude) : _amplitude(amplitude) {}
    // Returns 10 ms of sound per call (480 of 48000 frames a second). The counter runs on between
    // calls, so consecutive buffers join without a jump in phase.
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer out;
        out.audio = media::AudioBuffer::Allocate(_format, media::SampleCounter(kFrames));
        float samples[2 * kFrames];
        for (int i = 0; i < kFrames; ++i, ++_frame) {
            // One period is 48 frames, so wrapping at 48000 falls on a whole period and keeps the
            // sine's argument small however long the tone runs. At frame 12 the angle is pi/2 and
            // the sample equals the amplitude.
            const float v = _amplitude * float(std::sin(2.0 * kPi * 1000.0 * double(_frame % 48000) / 48000.0));
            samples[2 * i] = v;
            samples[2 * i + 1] = v;
        }
        out.audio->PutAudioSamplesToBufferInterleaved(samples, 0, kFrames);
        out.streamId = _stream;
        return out;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override {
        return AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(kFrames);
    }

private:
    static constexpr int kFrames = 480;
    // Linear peak, not decibels: 0.5 is a peak of about -6.02 dB.
    const float _amplitude;
    int64_t _frame = 0;
    // Shared by the buffers handed out; its rate and channel count must match the 48000 and the
    // two samples per frame in GetMediaData.
    std::shared_ptr<media::AudioFormat> _format =
        std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    media::MediaStreamID _stream{L"tone"};
};

inline std::shared_ptr<SoundCardDeviceParameters> Device(const std::wstring& userName, const std::wstring& name,
                                                  DeviceRole role, double gainDb = 0.0) {
    auto device = std::make_shared<SoundCardDeviceParameters>();
    device->UserName = userName;
    device->AudioDeviceName = name;
    device->Role = role;
    device->Common.OutputGain = gainDb;
    device->SoundCardParams.AudioDeviceFormat =
        role == DeviceRole::Mpx ? std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 192000, 1)
                                : VexoPlayer::CreateDefaultAudioDeviceFormat();
    return device;
}

// The record as the default records have it: "Dev 1" on the default format, the mixer on it too.
inline PlayerInternalParameters Record(const std::vector<std::shared_ptr<VexoPlayer::RenderDeviceParameters>>& devices) {
    PlayerInternalParameters params;
    for (const auto& device : devices)
        params.RenderDevices[device->Id] = device;
    // The first device becomes the master, so the order of the list matters and an empty list is
    // not allowed: front() needs an element.
    params.MasterRenderId = devices.front()->Id;
    params.Advanced.MixerParameters.AudioFormat = VexoPlayer::CreateDefaultAudioDeviceFormat();
    return params;
}

// A brain with the player controller, its records written before it starts.
class RenderBrain {
public:
    // In processor mode the service keeps its own local users (the administrator's password
    // hashed with few rounds here).
    explicit RenderBrain(bool processorMode = false) {
        // Copies the folder's settings into the base part alone. The changes below come after it
        // because the copy would overwrite those that lie in that part.
        static_cast<Core::BaseBrainInfo&>(_info) = _folder.Info();
        _info.DefaultConfig.NetworkMonitorEnabled = false;
        _info.ProcessorMode = processorMode;
        if (processorMode)
            _info.AdminHashIterations = 1000;
        _brain = std::make_unique<VexoPlayer::Brain>(_info);
        // The constructor throws because gtest's ASSERT macros return from a void function and
        // cannot be used in a constructor.
        if (!_brain->Init().IsOk())
            throw std::runtime_error("brain Init failed");
        // Registered before the start so that the first render is counted too.
        _brain->AddEventHandler(VexoPlayer::EventIds::RenderRestarted, [this](const Sync::Event&) { ++restarts; });
        player = _brain->FindController<VexoPlayer::PlayerController>(6);
        if (!player)
            throw std::runtime_error("no player controller");
        // Both families list a "Null" in the tests' ALSA configuration: the emulation device
        // is meant, the file PCMs are sound cards.
        player->SetDeviceDriverOrder({media::AudioDriverType::Emulation, media::AudioDriverType::Platform});
    }
    ~RenderBrain() {
        _brain->Stop();
        _brain->Deinit();
    }

    void Store(const PlayerInternalParameters& params, bool processor = false, const std::wstring& preset = L"") {
        VexoPlayer::PlayerParametersValue player;
        player.PlayerId = L"player-under-test";
        player.AppType = processor ? VexoPlayer::ApplicationType::KarbisProcessor : VexoPlayer::ApplicationType::Player;
        Put(VexoPlayer::PlayerParametersTypeId, player);
        VexoPlayer::PlayerAudioProcessorPresetValue stored;
        stored.CurrentPresetName = preset;
        Put(VexoPlayer::PlayerAudioProcessorPresetTypeId, stored);
        PutInternal(params);
    }
    void PutInternal(const PlayerInternalParameters& params) {
        Put(VexoPlayer::PlayerInternalParametersTypeId, VexoPlayer::PlayerInternalParametersValue(params));
    }
    // The key and the value type have to belong together; the compiler does not check the pair.
    template <class V>
    void Put(const std::wstring& key, const V& value) {
        _brain->GetStorageProxy()->SetValue(key, std::make_shared<V>(value),
                                            Storage::OperationInfo::CreateSystem(L"PlayerRenderTest"));
    }
    void InstallFixturePreset() {
        const sfs::path folder(text::UTF16_UTF8(player->GetPresetFolder()));
        sfs::create_directories(folder);
        sfs::copy_file(sfs::path(KARBIS_TEST_DATA_DIR) / "half.karbis", folder / "half.karbis",
                       sfs::copy_options::overwrite_existing);
    }
    // Starts the brain and waits for the first render (or for its failure to build).
    bool StartAndWaitForRender() {
        if (!_brain->Start().IsOk())
            return false;
        // The count is not reset by Stop, so this waits for the first render of the object's life;
        // after a restart the condition already holds.
        return karbis_test::WaitUntil([&] { return restarts.load() >= 1; }, kLong);
    }
    // A failed ASSERT leaves just this helper, and the test goes on unless it checks
    // HasFatalFailure.
    void Start() { ASSERT_TRUE(_brain->Start().IsOk()); }
    void Stop() { _brain->Stop(); }
    VexoPlayer::Brain& Brain() { return *_brain; }
    // A tone on the programme.
    void PlayTone(float amplitude) {
        auto mixer = player->GetTimelineMixer();
        ASSERT_TRUE(mixer);
        mixer->AddMediaSource(std::make_shared<ToneSource>(amplitude), media::MediaStreamMode::Live);
    }
    sfs::path Folder() const { return _folder.Path(); }

    // Borrowed from the brain, so it must not be used after this object is gone.
    VexoPlayer::PlayerController* player = nullptr;
    std::atomic<int> restarts{0};

private:
    // Members are destroyed in reverse order: the brain goes first, while its folder and the
    // counter its handler uses still exist.
    karbis_test::BrainTestFolder _folder;
    VexoPlayer::BrainInfo _info;
    std::unique_ptr<VexoPlayer::Brain> _brain;
};

// Counts log entries, not occurrences: an entry with two matches adds one. An empty part matches
// each entry.
inline size_t LogCount(const std::wstring& part) {
    size_t count = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(part) != std::wstring::npos)
            ++count;
    return count;
}

// The output file of the tests' ALSA PCM "karbis_player_out" (or "_mpx") for this test.
class OutputFile {
public:
    OutputFile(const char* variable, const sfs::path& path) : _variable(variable), _path(path) {
        setenv(variable, path.c_str(), 1);
    }
    ~OutputFile() { unsetenv(_variable); }
    // A missing file counts as 0 bytes instead of throwing, so a test can poll before the output
    // exists.
    uintmax_t Size() const {
        std::error_code ec;
        const uintmax_t size = sfs::file_size(_path, ec);
        return ec ? 0 : size;
    }
    const sfs::path& Path() const { return _path; }

private:
    const char* _variable;
    sfs::path _path;
};

// Peak level in dB after the first skipSeconds. Raw samples carry no header, so rate and channels
// must be those the file was written with.
inline double SoxPeakDb(const sfs::path& raw, int rate, int channels, double skipSeconds) {
    std::ostringstream cmd;
    cmd << "sox -t raw -e floating-point -b 32 -r " << rate << " -c " << channels << " '" << raw.string()
        << "' -n trim " << skipSeconds << " stats";
    const karbis_test::CommandResult result = karbis_test::RunCapturing(cmd.str());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const size_t at = result.output.find("Pk lev dB");
    // NAN fails EXPECT_NEAR and ordered comparisons, so a missing line cannot pass as a level.
    if (at == std::string::npos)
        return NAN;
    // The label is 9 characters long. From "Pk lev dB  -6.02  -6.02" stod skips the blanks and
    // reads the first number, which sox gives for the channels overall.
    return std::stod(result.output.substr(at + 9));
}

}  // namespace render_test_util
