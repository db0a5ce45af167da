// The audio path keeps playing: an empty pull is played as silence and never stops a device, a
// stalled source holds neither the device's fill nor the control calls, the fill path allocates
// nothing per period, and every device kind can be set up and torn down again and again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "alsa_test_tools.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-position.h"
#include "audio-splitter.h"
#include "audiodevs/audio-capture-device-emulation.h"
#include "audiodevs/audio-playback-device-emulation.h"
#include "audiodevs/audio-system-common.h"
#include "audiodevs/linux/audio-capture-device-alsa.h"
#include "audiodevs/linux/audio-playback-device-alsa.h"
#include "device_test_kit.h"
#include "gain-adjuster.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "players/common/buffer-preloader.h"
#include "playdevs/audio-device-render.h"
#include "recdevs/audio-device-recorder.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"

namespace audio_path_test {

using graph_test_kit::Gate;
using graph_test_kit::HookedSource;
using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;
using namespace std::chrono_literals;

std::shared_ptr<media::AudioFormat> PathFormat(AudioCodecType codec) {
    return std::make_shared<media::AudioFormat>(codec, 48000, 2);
}

std::shared_ptr<ScriptedSource> EndlessConstant(int64_t frames, double value) {
    graph_test_kit::SourceSettings settings = graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, frames);
    settings.constant = value;
    auto source = std::make_shared<ScriptedSource>(settings);
    source->SetTail(Step::Audio);
    return source;
}

std::shared_ptr<media::ITimelineMixer> PathMixer(int64_t frames) {
    media::TimelineMixerInfo info;
    info.AudioStreamId = media::MediaStreamID(std::wstring(L"mix"));
    info.AudioFormatPtr = PathFormat(AudioCodecType::PCM32Float);
    info.AudioBufferSampleSize = frames;
    return media::CreateTimelineMixer(info);
}

std::shared_ptr<media::IBufferPreloader> PathPreloader(double seconds) {
    media::BufferPreloaderInfo info;
    info.AudioQueueThresholdSec = seconds;
    info.QueueMode = 0;
    info.OwnThread = true;
    return media::CreateBufferPreloader(info);
}

// A render on the test device "Card" whose fills the test makes itself, as a device thread would.
struct PathRender {
    explicit PathRender(uint32_t period) : period(period) {
        system.AddDevice({L"Card", media::AudioDeviceType::Playback, media::AudioDriverType::Platform});
        render = media::CreateAudioDeviceRender(L"Card", false, system);
        device = system.lastPlayback;
        media::AudioDeviceRenderInfo info;
        info.InputFormat = PathFormat(AudioCodecType::PCM16Fixed);
        info.BlockSizeSmpl = period;
        ok = render && render->Init(info).IsOk();
        out.reserve(size_t(period) * 4);
    }
    uint64_t Fill() { return device->Fill(uint64_t(period) * 4, out); }
    bool Silent() const {
        return std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; });
    }

    const uint32_t period;
    device_test_kit::TestAudioSystem system;
    std::shared_ptr<media::IAudioDeviceRender> render;
    device_test_kit::TestPlaybackDevice* device = nullptr;
    std::vector<uint8_t> out;
    bool ok = false;
};

// A file read that stalls: render <- mixer <- preloader <- source blocked at a gate. Every fill
// still returns within its period (silence, counted), and the mixer's control calls answer
// meanwhile; once the read goes on, the sound comes back.
TEST(AudioPath, AStalledSourceHoldsNeitherTheFillNorTheControlCalls) {
    graph_test_kit::Watchdog watchdog(60s, "AStalledSourceHoldsNeitherTheFillNorTheControlCalls");
    constexpr uint32_t kPeriod = 4800;  // 100 ms
    PathRender path(kPeriod);
    ASSERT_TRUE(path.ok);
    std::atomic<bool> stall{false};
    Gate gate;
    auto file = std::make_shared<HookedSource>(EndlessConstant(kPeriod, 0.25), [&] {
        if (stall.load())
            gate.Wait();
    });
    auto preloader = PathPreloader(0.3);
    preloader->ConnectMediaSource(file);
    auto mixer = PathMixer(kPeriod);
    mixer->AddMediaSource(preloader, media::MediaStreamMode::Finite);
    path.render->ConnectMediaSource(mixer);

    ASSERT_EQ(path.Fill(), kPeriod * 4u);
    ASSERT_FALSE(path.Silent());
    stall = true;

    std::atomic<bool> done{false};
    std::atomic<int64_t> worstControlMicros{0};
    std::atomic<int> controlCalls{0};
    std::thread control([&] {
        auto spare = EndlessConstant(480, 0.0);
        while (!done.load()) {
            const auto begin = std::chrono::steady_clock::now();
            (void)mixer->GetItemAudioPosition(preloader);
            mixer->AddMediaSource(spare, media::MediaStreamMode::Live);
            mixer->DelMediaSource(spare);
            const int64_t took =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count();
            worstControlMicros.store(std::max(worstControlMicros.load(), took));
            ++controlCalls;
            std::this_thread::sleep_for(1ms);
        }
    });
    // Three seconds of the device's time while the read is stalled.
    int64_t worstFillMicros = 0;
    for (int i = 0; i < 30; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(path.Fill(), kPeriod * 4u) << "a fill is whole: the device never drains";
        worstFillMicros = std::max<int64_t>(
            worstFillMicros,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
    }
    done = true;
    control.join();
    // The mixer fills the stalled source's part of each window with silence.
    EXPECT_TRUE(path.Silent());
    // Every fill gives up waiting half a period in (the render's deadline). A pull that ignored
    // the deadline would wait for the stalled read, which only ends when the test opens the gate
    // (or 5 s without a deadline), so a bound of seconds tells them apart even on a busy machine.
    EXPECT_LT(worstFillMicros, 2000000) << "every fill returns when its deadline has passed";
    EXPECT_GT(controlCalls.load(), 10);
    // A lock held across the pull would keep a control call until the gate opens, after this
    // loop: the bound is only there to say so with a figure, generous for a busy machine.
    EXPECT_LT(worstControlMicros.load(), 1000000);
    EXPECT_TRUE(mixer->GetItemAudioPosition(preloader).IsValid()) << "the stalled source stays on the timeline";

    // The read goes on: the sound comes back.
    stall = false;
    gate.Open();
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        ASSERT_EQ(path.Fill(), kPeriod * 4u);
        back = !path.Silent();
    }
    EXPECT_TRUE(back);
}

// The device thread's fill allocates nothing once the chain runs: render <- mixer of four
// sources <- preloaders; and the recorder neither on its capture nor on its pulls.
TEST(AudioPath, AThousandPeriodsAllocateNothingOnTheDeviceThread) {
    graph_test_kit::Watchdog watchdog(60s, "AThousandPeriodsAllocateNothingOnTheDeviceThread");
    constexpr uint32_t kPeriod = 480;
    PathRender path(kPeriod);
    ASSERT_TRUE(path.ok);
    auto mixer = PathMixer(kPeriod);
    std::vector<std::shared_ptr<media::IBufferPreloader>> preloaders;
    for (int i = 0; i < 4; ++i) {
        preloaders.push_back(PathPreloader(0.5));
        preloaders.back()->ConnectMediaSource(EndlessConstant(1024, 0.125));
        mixer->AddMediaSource(preloaders.back(), media::MediaStreamMode::Finite);
    }
    path.render->ConnectMediaSource(mixer);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(path.Fill(), kPeriod * 4u);
    size_t allocations = 0;
    {
        karbis_test::AllocationCounter count;
        for (int i = 0; i < 1000; ++i)
            (void)path.Fill();
        allocations = count.Allocations();
    }
    EXPECT_EQ(allocations, 0u) << "render <- mixer <- preloaders";
    EXPECT_FALSE(path.Silent());

    device_test_kit::TestAudioSystem system;
    system.AddDevice({L"Mic", media::AudioDeviceType::Capture, media::AudioDriverType::Platform});
    auto recorder = media::CreateAudioDeviceRecorder(L"Mic", system);
    ASSERT_TRUE(recorder);
    media::AudioDeviceRecorderInfo info;
    info.RecordFormat = PathFormat(AudioCodecType::PCM16Fixed);
    info.BlockSizeSmpl = kPeriod;
    info.BufferSizeSmpl = 4 * kPeriod;
    ASSERT_TRUE(recorder->Init(info).IsOk());
    recorder->EnableStatistic(true);
    const std::vector<uint8_t> period(kPeriod * 4, 7);
    for (int i = 0; i < 8; ++i) {
        system.lastCapture->Capture(period.data(), period.size());
        ASSERT_TRUE(recorder->GetMediaData().audio);
    }
    {
        karbis_test::AllocationCounter count;
        for (int i = 0; i < 1000; ++i) {
            system.lastCapture->Capture(period.data(), period.size());
            (void)recorder->GetMediaData();
        }
        allocations = count.Allocations();
    }
    EXPECT_EQ(allocations, 0u) << "recorder";
}

// The device thread neither allocates nor frees while a render pulls a splitter's master whose
// second output nobody pulls, with elements ending on the mixer behind it (each one cut at its
// planned end, handed to the removal callback, freed on another thread).
TEST(AudioPath, ASplitterMasterWithAnIdleSlaveAndElementEndsAllocateNothing) {
    graph_test_kit::Watchdog watchdog(60s, "ASplitterMasterWithAnIdleSlaveAndElementEndsAllocateNothing");
    constexpr uint32_t kPeriod = 480;
    constexpr int64_t kElementFrames = 9600;  // 20 fills: 50 element ends in 1,000 fills
    PathRender path(kPeriod);
    ASSERT_TRUE(path.ok);
    std::atomic<int> ended{0};
    media::TimelineMixerInfo info;
    info.AudioStreamId = media::MediaStreamID(std::wstring(L"mix"));
    info.AudioFormatPtr = PathFormat(AudioCodecType::PCM32Float);
    info.AudioBufferSampleSize = 1024;  // the programme's block, not the period: fills take parts
    info.OnSourceRemoved = [&ended](std::shared_ptr<media::IMediaSource>) { ++ended; };
    auto mixer = media::CreateTimelineMixer(info);
    ASSERT_TRUE(mixer);
    // Elements back to back, placed by a control thread a few ahead of the one playing, as the
    // player places them; their buffers are made there, a pull hands them out as they are.
    const std::vector<double> samples(size_t(kPeriod) * 2, 0.125);
    std::atomic<int> placed{0};
    auto place = [&] {
        const int e = placed.load();
        auto element = std::make_shared<graph_test_kit::QueuedSource>(media::MediaStreamID(std::wstring(L"e")));
        for (int64_t f = 0; f < kElementFrames; f += kPeriod)
            element->PushAudio(info.AudioFormatPtr, samples);
        const media::AudioPosition start(media::SampleCounter(e * kElementFrames), 48000);
        mixer->AddMediaSource(element, start, media::MediaStreamMode::Finite);
        mixer->DelMediaSource(element, start + media::SampleCounter(kElementFrames));
        ++placed;
    };
    for (int e = 0; e < 4; ++e)
        place();
    std::atomic<bool> done{false};
    std::thread control([&] {
        while (!done.load()) {
            if (placed.load() - ended.load() < 4)
                place();
            else
                std::this_thread::sleep_for(1ms);
        }
    });
    media::EmptySplitterBufferFmt silence;
    silence.Format = *PathFormat(AudioCodecType::PCM32Float);
    silence.SampleCount = 1024;  // the programme's block, as the player makes it
    auto splitter = media::CreateAudioSplitter(L"split", {L"air", L"stream"}, L"air", silence);
    splitter->ConnectMediaSource(mixer);
    path.render->ConnectMediaSource(splitter->GetAudioSplitterSource(L"air"));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(path.Fill(), kPeriod * 4u);
    const int endedBefore = ended.load();
    size_t allocations = 0, releases = 0;
    {
        karbis_test::AllocationCounter count;
        for (int i = 0; i < 1000; ++i) {
            // The next element is on the timeline before this one ends (the control thread's
            // pace, not the test's).
            while (placed.load() - ended.load() < 2)
                std::this_thread::yield();
            (void)path.Fill();
        }
        allocations = count.Allocations();
        releases = count.Releases();
    }
    done = true;
    control.join();
    EXPECT_GE(ended.load() - endedBefore, 45) << "elements ended during the fills";
    EXPECT_FALSE(path.Silent());
    EXPECT_EQ(allocations, 0u) << "render <- splitter master (idle slave) <- mixer with element ends";
    EXPECT_EQ(releases, 0u) << "render <- splitter master (idle slave) <- mixer with element ends";
}

// A source that tells on which thread it was freed, and runs a hook before every pull.
class PathWitnessedSource final : public ScriptedSource {
public:
    PathWitnessedSource(graph_test_kit::SourceSettings settings, std::function<void()> beforePull,
                        std::promise<std::thread::id>& freedOn)
        : ScriptedSource(std::move(settings)), _beforePull(std::move(beforePull)), _freedOn(freedOn) {}
    ~PathWitnessedSource() override { _freedOn.set_value(std::this_thread::get_id()); }
    media::MediaBuffer GetMediaData() override {
        if (_beforePull)
            _beforePull();
        return ScriptedSource::GetMediaData();
    }

private:
    std::function<void()> _beforePull;
    std::promise<std::thread::id>& _freedOn;
};

// A node that lets go of a source chain on its pulling (device) thread, holding its last
// reference, hands it to another thread to free: the device thread neither frees memory nor
// joins threads of a whole chain.
TEST(AudioPath, AChainLetGoOfOnTheDeviceThreadIsFreedOnAnother) {
    graph_test_kit::Watchdog watchdog(60s, "AChainLetGoOfOnTheDeviceThreadIsFreedOnAnother");
    enum class LetGo { EndedInTheMixer, DeletedFromTheMixerDuringItsPull, ReplacedInTheGainAdjusterDuringItsPull };
    for (LetGo how : {LetGo::EndedInTheMixer, LetGo::DeletedFromTheMixerDuringItsPull,
                      LetGo::ReplacedInTheGainAdjusterDuringItsPull}) {
        SCOPED_TRACE(int(how));
        const bool duringPull = how != LetGo::EndedInTheMixer;
        std::promise<std::thread::id> freed;
        std::future<std::thread::id> freedOn = freed.get_future();
        Gate gate;
        std::function<void()> hook;
        if (duringPull)
            hook = [&gate] { gate.Wait(); };
        auto source = std::make_shared<PathWitnessedSource>(
            graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, 480), std::move(hook), freed);
        if (duringPull) {
            source->SetTail(Step::Audio);
        } else {
            source->Script({Step::Audio});  // then nothing: a finite source that has ended
        }
        std::shared_ptr<media::ITimelineMixer> mixer;
        std::shared_ptr<media::IGainAdjuster> gain;
        std::shared_ptr<media::IMediaSource> node;
        if (how == LetGo::ReplacedInTheGainAdjusterDuringItsPull) {
            gain = media::CreateGainAdjuster();
            gain->ConnectMediaSource(source);
            node = gain;
        } else {
            mixer = PathMixer(480);
            mixer->AddMediaSource(source, duringPull ? media::MediaStreamMode::Live : media::MediaStreamMode::Finite);
            node = mixer;
        }
        if (!duringPull)
            source.reset();  // the mixer holds the only reference
        std::thread::id device;
        std::thread puller([&] {
            device = std::this_thread::get_id();
            for (int i = 0; i < 3; ++i)
                (void)node->GetMediaData();
        });
        if (duringPull) {
            const bool arrived = gate.AwaitArrival(10s);
            EXPECT_TRUE(arrived);
            if (mixer)
                mixer->DelMediaSource(source);
            else
                gain->ConnectMediaSource(nullptr);
            source.reset();  // the pull in hand holds the last reference
            gate.Open();
        }
        puller.join();
        ASSERT_EQ(freedOn.wait_for(10s), std::future_status::ready) << "the chain is freed";
        EXPECT_NE(freedOn.get(), device) << "not on the pulling thread";
    }
}

// A live source that underruns once on the stand-in sound card: the card goes on playing.
class PathUnderrunOnce final : public media::IMediaSource {
public:
    media::MediaBuffer GetMediaData() override {
        const int pull = ++pulls;
        media::MediaBuffer out;
        if (pull == 5)
            return out;  // nothing now
        out.audio = media::AudioBuffer::Allocate(_format, media::SampleCounter(256));
        out.audio->ClearAudioChannels(~0u);
        out.audio->SetAudioPositionCounter(media::SampleCounter(_next));
        _next += 256;
        return out;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return AudioCodecType::PCM16Fixed; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 256; }

    std::atomic<int> pulls{0};

private:
    const std::shared_ptr<const media::AudioFormat> _format = PathFormat(AudioCodecType::PCM16Fixed);
    int64_t _next = 0;
};

TEST(AudioPath, AnUnderrunOnTheSoundCardIsPlayedAsSilenceAndTheCardGoesOn) {
    alsa_test_tools::UseTestAlsaConfig();
    media::AudioSystem system;
    auto render = media::CreateAudioDeviceRender(L"karbis_card", false, system);
    ASSERT_TRUE(render) << "the test configuration lists the stand-in card";
    auto source = std::make_shared<PathUnderrunOnce>();
    render->ConnectMediaSource(source);
    media::AudioDeviceRenderInfo info;
    info.InputFormat = PathFormat(AudioCodecType::PCM16Fixed);
    info.BlockSizeSmpl = 256;
    info.BufferSizeSmpl = 1024;
    ASSERT_TRUE(render->Init(info).IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    const bool underran = alsa_test_tools::WaitFor([&] { return source->pulls.load() > 5; }, 5000);
    const int64_t at = render->GetAudioPlaybackPosition().GetCount();
    // Twenty more periods played after the underrun, on the card's clock.
    const bool goesOn =
        alsa_test_tools::WaitFor([&] { return render->GetAudioPlaybackPosition().GetCount() >= at + 20 * 256; }, 5000);
    const bool started = render->IsStarted();
    render->Stop();
    render->Deinit();
    ASSERT_TRUE(underran);
    EXPECT_TRUE(goesOn);
    EXPECT_TRUE(started);
    EXPECT_EQ(render->QueryUnderrunCount(), 1u);
}

// What the process writes to its standard error while `run` runs.
std::string PathStderrOf(const std::function<void()>& run) {
    char path[] = "/tmp/karbis-stderr-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0)
        return "cannot make a temporary file";
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(file, 2);
    run();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::string text;
    if (FILE* in = std::fopen(path, "r")) {
        char chunk[1024];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0 && text.size() < 65536)
            text.append(chunk, n);
        std::fclose(in);
    }
    std::remove(path);
    return text;
}

TEST(AudioPath, ForcedUnderrunsOnTheSoundCardWriteNothingToStandardError) {
    alsa_test_tools::UseTestAlsaConfig();
    const std::string written = PathStderrOf([] {
        for (const char* card : {"karbis_card_underrun", "karbis_card_xrun"}) {
            const unsigned long faults = alsa_test_tools::Count(alsa_test_tools::Standin().faults_fired);
            media::AudioPlaybackDeviceAlsa device;
            ASSERT_TRUE(
                device.Init(alsa_test_tools::DeviceSettings(card, AudioCodecType::PCM16Fixed, 48000, 2, 256, 1024)).IsOk());
            std::atomic<int> calls{0};
            device.SetPlaybackDataCallback([&calls](uint8_t* dst, uint64_t n) {
                std::memset(dst, 0, n);
                ++calls;
                return n;
            });
            ASSERT_TRUE(device.Start().IsOk());
            // The underrun card faults by itself; the xrun card runs dry whenever it is fed late.
            EXPECT_TRUE(alsa_test_tools::WaitFor(
                [&] { return alsa_test_tools::Count(alsa_test_tools::Standin().faults_fired) > faults || calls > 200; },
                5000))
                << card;
            device.Deinit();
        }
    });
    EXPECT_EQ(written, "");
}

// Init, Start, Stop and Deinit a hundred times over on every device kind and on the recorder.
TEST(AudioPath, EveryDeviceKindAndTheRecorderGoThroughAHundredLifeCycles) {
    alsa_test_tools::UseTestAlsaConfig();
    graph_test_kit::Watchdog watchdog(120s, "EveryDeviceKindAndTheRecorderGoThroughAHundredLifeCycles");
    const media::AudioDeviceInitSettings emulated = [] {
        media::AudioDeviceInitSettings s;
        s.DeviceName = L"emulated";
        s.Format = media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2);
        s.PeriodSizeSamples = 480;
        s.BufferSizeSamples = 1920;
        return s;
    }();
    const media::AudioDeviceInitSettings card =
        alsa_test_tools::DeviceSettings("karbis_card", AudioCodecType::PCM16Fixed, 48000, 2, 256, 1024);
    media::AudioSystem system;
    // Each kind with the call that gives it its callback before every Start, as the render and
    // the recorder do (some devices forget it when stopped).
    struct Kind {
        const char* name;
        std::unique_ptr<media::IAudioDevice> device;
        media::AudioDeviceInitSettings settings;
        std::function<void()> arm;
    };
    const auto playing = [](uint8_t* dst, uint64_t n) {
        std::memset(dst, 0, n);
        return n;
    };
    const auto capturing = [](const uint8_t*, uint64_t) {};
    std::vector<Kind> kinds;
    {
        auto play = std::make_unique<media::AudioPlaybackDeviceEmulation>();
        auto* p = play.get();
        kinds.push_back({"emulation playback", std::move(play), emulated, [p, playing] { p->SetPlaybackDataCallback(playing); }});
        auto capture = std::make_unique<media::AudioCaptureDeviceEmulation>(system);
        auto* c = capture.get();
        kinds.push_back({"emulation capture", std::move(capture), emulated, [c, capturing] { c->SetCapturedDataCallback(capturing); }});
        auto alsaPlay = std::make_unique<media::AudioPlaybackDeviceAlsa>();
        auto* ap = alsaPlay.get();
        kinds.push_back({"ALSA playback", std::move(alsaPlay), card, [ap, playing] { ap->SetPlaybackDataCallback(playing); }});
        auto alsaCapture = std::make_unique<media::AudioCaptureDeviceAlsa>();
        auto* ac = alsaCapture.get();
        kinds.push_back({"ALSA capture", std::move(alsaCapture), card, [ac, capturing] { ac->SetCapturedDataCallback(capturing); }});
    }
    for (Kind& kind : kinds) {
        for (int i = 0; i < 100; ++i) {
            const ErrInfo init = kind.device->Init(kind.settings);
            ASSERT_TRUE(init.IsOk()) << kind.name << " cycle " << i;
            kind.arm();
            const ErrInfo start = kind.device->Start();
            ASSERT_TRUE(start.IsOk()) << kind.name << " cycle " << i << ": " << text::UTF16_UTF8(start.GetErrorStr());
            ASSERT_TRUE(kind.device->Started()) << kind.name;
            kind.device->Stop();
            ASSERT_FALSE(kind.device->Started()) << kind.name;
            kind.device->Deinit();
            ASSERT_EQ(kind.device->GetState(), media::AudioDeviceState::Created) << kind.name << " cycle " << i;
        }
    }

    auto recorder = media::CreateAudioDeviceRecorder(L"Sinus", system);
    ASSERT_TRUE(recorder);
    media::AudioDeviceRecorderInfo info;
    info.RecordFormat = PathFormat(AudioCodecType::PCM16Fixed);
    info.BlockSizeSmpl = 480;
    info.BufferSizeSmpl = 1920;
    for (int i = 0; i < 100; ++i) {
        const ErrInfo init = recorder->Init(info);
        ASSERT_TRUE(init.IsOk()) << "recorder cycle " << i;
        ASSERT_TRUE(recorder->Start().IsOk()) << "recorder cycle " << i;
        recorder->Stop();
        recorder->Deinit();
    }
}

}  // namespace audio_path_test
