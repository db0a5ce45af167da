// The video player through the whole player: a schedule element whose file ffmpeg made (its
// test picture and a 1 kHz sine) shows its pictures in a window on a virtual X display (Xvfb)
// while its sound plays on the video device's sound card, an ALSA file PCM whose samples numpy
// reads back. The window is the real OpenGL window, watched on its way: each frame's time stamp
// and the sound card's clock when it was shown. An audio player plays the same element's sound
// alone, and a video player whose window cannot open still plays it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PlayerController.h"
#include "PlayerDefaultFormats.h"
#include "base/PlayerEvents.h"
#include "child_program.h"
#include "debuglog/RtLog.h"
#include "fs_test_util.h"
#include "media-elem-marking.h"
#include "media-elem.h"
#include "media-graph-interfaces.h"
#include "playdevs/video-device-render.h"
#include "playdevs/video-playback-device.h"
#include "records/PlayerInternalParameters.h"
#include "records/RenderDeviceParameters.h"
#include "render_test_util.h"
#include "schedule_brain_harness.h"
#include "schedule_playback_util.h"
#include "schedule_test_util.h"
#include "text/text_conv.h"
#include "time/DateTime.h"
#include "video-buffer.h"
#include "video-format.h"
#include "wait_until.h"
#include "xvfb_display.h"

namespace video_player_test {

namespace sfs = std::filesystem;
using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;

constexpr int64_t kSecNs = 1000000000;
constexpr auto kWait = std::chrono::seconds(60);
constexpr double kClipSec = 5.0;
constexpr double kRollIn = 1.0;
constexpr int kFps = 25;
constexpr double kFrameSec = 1.0 / kFps;
constexpr double kTone = 1000.0;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// The onset script reports the window in which the tone reaches half its level: half a window
// (240 frames at 48 kHz) before the tone begins.
constexpr double kOnsetLagSec = 240.0 / 48000.0;

// 5 s of ffmpeg's test picture at the video device's default size and rate (lossless, so that
// its frames decode to exactly what ffmpeg decodes) and a stereo 1 kHz sine at 0.4.
sfs::path MakeClip(const sfs::path& folder) {
    const sfs::path clip = folder / "clip.avi";
    const auto made = karbis_test::RunCapturing(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=5 -f lavfi -i "
        "sine=frequency=1000:sample_rate=48000:duration=5 -af volume=3.2 -ac 2 -c:v ffv1 -pix_fmt yuv420p "
        "-c:a pcm_s16le -shortest '" + clip.string() + "' 2>&1");
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return clip;
}

// The luma plane of frame `n` of the clip as ffmpeg decodes it (of studio range, as the clip's).
std::vector<uint8_t> ReferenceLuma(const sfs::path& clip, int n) {
    const sfs::path raw = clip.parent_path() / ("frame" + std::to_string(n) + ".y");
    const auto done = karbis_test::RunCapturing("ffmpeg -nostdin -v error -y -i '" + clip.string() +
                                                "' -vf 'select=eq(n\\," + std::to_string(n) +
                                                ")' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + raw.string() + "' 2>&1");
    EXPECT_EQ(done.exitCode, 0) << done.output;
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> luma(size_t(kWidth) * kHeight);
    in.read(reinterpret_cast<char*>(luma.data()), std::streamsize(luma.size()));
    if (!in)
        luma.clear();
    return luma;
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.empty() || a.size() != b.size())
        return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

// What the window was given.
struct Watch {
    std::mutex mutex;
    std::shared_ptr<media::ISyncClock> clock;  // the sound card's, once the render is up
    int blits = 0;
    // Frames of the clip, each counted once: the mixer's own frames are flat before the first
    // element and repeat the last picture after it.
    int pictures = 0;
    uint64_t lastPicture = 0;
    // Each picture's time stamp and the sound card's clock when it went to the window.
    std::vector<std::pair<double, double>> shown;
    std::vector<uint8_t> firstPictureLuma;
};

// The real window, watched: each frame goes on to it after a look at its luma.
class WatchedWindow final : public media::IVideoPlaybackDevice {
public:
    WatchedWindow(std::shared_ptr<media::IVideoPlaybackDevice> window, std::shared_ptr<Watch> watch)
        : _window(std::move(window)), _watch(std::move(watch)) {}
    ErrInfo Open(const media::VideoPlaybackDeviceInfo& info) override {
        ErrInfo opened = _window->Open(info);
        // The graphics drivers stay loaded now, or what their static state holds would show
        // as leaks when the window's session unloads them.
        if (opened.IsOk())
            xvfb_display::PinGraphicsDrivers();
        return opened;
    }
    void Close() override { _window->Close(); }
    bool MustClose() override { return _window->MustClose(); }
    void Blit(media::VideoBufferPtr frame) override {
        Note(*frame);
        _window->Blit(std::move(frame));
    }

private:
    void Note(const media::VideoBuffer& frame) {
        // YUYV: the luma is every other byte of each line.
        const uint32_t width = frame.GetPixelWidth();
        const uint32_t height = frame.GetPixelHeight();
        const uint64_t line = frame.GetPlaneLineSize(0);
        const uint8_t* data = frame.GetPlaneMemoryPtr(0);
        int lo = 255, hi = 0;
        uint64_t sum = 0;
        for (uint32_t y = 0; y < height; y += 4)
            for (uint32_t x = 0; x < width; x += 4) {
                const uint8_t luma = data[y * line + 2 * x];
                lo = std::min<int>(lo, luma);
                hi = std::max<int>(hi, luma);
                sum = sum * 31 + luma;
            }
        std::lock_guard<std::mutex> lock(_watch->mutex);
        ++_watch->blits;
        if (hi - lo < 32 || sum == _watch->lastPicture)
            return;
        _watch->lastPicture = sum;
        _watch->shown.emplace_back(frame.GetVideoPositionSeconds(), _watch->clock ? _watch->clock->GetClock() : NAN);
        if (_watch->pictures++ == 0) {
            for (uint32_t y = 0; y < height; ++y)
                for (uint32_t x = 0; x < width; ++x)
                    _watch->firstPictureLuma.push_back(data[y * line + 2 * x]);
        }
    }

    std::shared_ptr<media::IVideoPlaybackDevice> _window;
    std::shared_ptr<Watch> _watch;
};

// The records real-time threads wrote (into the ring, which no writer drains in this program;
// it is emptied) and those of the process log.
std::vector<std::string> TakeRecords() {
    std::vector<std::string> out;
    rtlog::Record rec;
    while (rtlog::ProcessRing().Pop(rec))
        out.emplace_back(rec.Text, rec.Length);
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        out.push_back(text::UTF16_UTF8(text));
    return out;
}

size_t Count(const std::vector<std::string>& records, const std::string& part) {
    size_t count = 0;
    for (const std::string& record : records)
        if (record.find(part) != std::string::npos)
            ++count;
    return count;
}

// The clip as the one element of a block that begins in 10 s, on a player of that type whose one
// device is a video device playing to the tests' file PCM.
struct PlayerSetup {
    VexoPlayer::PlayerType type = VexoPlayer::PlayerType::VideoPlayer;
    // Empty: the media library's window.
    decltype(VexoPlayer::PlayerRenderSettings::VideoDevice) window;
};

class VideoPlayerRun {
public:
    VideoPlayerRun(const sfs::path& folder, const PlayerSetup& setup)
        : _out("KARBIS_PLAYER_OUT_FILE", folder / "out.raw") {
        karbis_test::ProcessLog()->Clear();
        (void)TakeRecords();
        clip = MakeClip(folder);
        auto elem = karbis_schedule_test::MarkedElem(text::UTF8_UTF16(clip.string()), kClipSec, 0.0, 0.0);
        elem->GetMarking()->SetFreq(48000);
        elem->GetMarking()->SetRollIn(kRollIn);
        elem->SetDbId(100);
        elem->SetPlanDuration(uint32_t(kClipSec));
        const DateTime::Time begin(DateTime::Now().Ns() + 10 * kSecNs);
        auto block = karbis_schedule_test::Block(701, {elem});
        HarnessOptions options;
        options.testMode = false;
        options.scenarioA = options.scenarioB = schedule_playback_util::Scenario(
            {schedule_playback_util::ServiceBlock(block, begin)}, begin.DayStartLocal());
        options.internalParameters = [type = setup.type](VexoPlayer::PlayerInternalParameters& params) {
            auto video = std::make_shared<VexoPlayer::VideoDeviceParameters>();
            video->UserName = L"Video 1";
            video->AudioDeviceName = L"karbis_player_out";
            video->SoundCardParams.AudioDeviceFormat = VexoPlayer::CreateDefaultAudioDeviceFormat();
            video->VideoDeviceFormat = VexoPlayer::CreateDefaultVideoDeviceFormat();
            params = render_test_util::Record({video});
            params.PlayerType = type;
            params.Advanced.ScheduleParameters.UseLocalNetwork = true;
        };
        options.beforeStart = [this, window = setup.window](VexoPlayer::Brain& brain) {
            brain.AddEventHandler(VexoPlayer::EventIds::PlayingFinishedElem, [this](const Sync::Event&) { ++finished; });
            if (auto* player = brain.FindController<VexoPlayer::PlayerController>(6))
                player->SetVideoDeviceFactory(window);
        };
        _harness = std::make_unique<ScheduleBrainHarness>(options);
    }

    bool PlayedToTheEnd() {
        if (!_harness->Started() || !schedule_playback_util::WaitCaptured(*_harness, {clip}))
            return false;
        return karbis_test::WaitUntil([&] { return finished.load() >= 1; }, kWait);
    }
    VexoPlayer::PlayerController& Player() {
        return *_harness->Brain().FindController<VexoPlayer::PlayerController>(6);
    }
    // Where the element's sound begins on the card, in seconds of the card's clock.
    std::optional<double> SoundStart() const {
        const auto onsets = schedule_playback_util::Onsets(_out.Path(), {kTone});
        if (onsets.count(kTone) == 0)
            return std::nullopt;
        return onsets.at(kTone) + kOnsetLagSec;
    }

    sfs::path clip;
    std::atomic<int> finished{0};

private:
    render_test_util::OutputFile _out;
    std::unique_ptr<ScheduleBrainHarness> _harness;
};

TEST(VideoPlayerWindow, ShowsTheElementFromItsRollInWithinAFrameOfItsSound) {
    xvfb_display::XvfbDisplay display;
    if (!display.Running())
        GTEST_SKIP() << display.Why();
    karbis_test::ZoneGuard zone("Europe/Berlin");
    fs_test::TempDir folder;
    auto watch = std::make_shared<Watch>();
    PlayerSetup setup;
    setup.window = [watch](const media::VideoPlaybackDeviceInfo& info) -> std::shared_ptr<media::IVideoPlaybackDevice> {
        auto window = media::CreateVideoPlaybackDevice(info);
        return window ? std::make_shared<WatchedWindow>(window, watch) : nullptr;
    };
    VideoPlayerRun run(folder.path(), setup);
    // The sound card's clock, for the frames the element brings.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return run.Player().GetVideoOutput().Clock != nullptr; }, kWait))
        << schedule_playback_util::PlayerRecords();
    const VexoPlayer::PlayerRender::VideoOutput output = run.Player().GetVideoOutput();
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->clock = output.Clock;
    }
    ASSERT_TRUE(run.PlayedToTheEnd()) << schedule_playback_util::PlayerRecords();
    const std::optional<double> sound = run.SoundStart();
    ASSERT_TRUE(sound.has_value()) << schedule_playback_util::PlayerRecords();

    std::lock_guard<std::mutex> lock(watch->mutex);
    EXPECT_FALSE(output.Render->HasDeviceFailed());
    // The frames from the roll-in to the end, 4 s at 25 a second, presented (a busy machine may
    // make the render drop a few as late).
    const std::vector<std::string> records = TakeRecords();
    EXPECT_GE(watch->pictures, int(0.75 * (kClipSec - kRollIn) * kFps))
        << Count(records, "Late frame dropped") << " dropped late, " << Count(records, "Non-monotonic")
        << " out of order";
    EXPECT_LE(watch->pictures, int((kClipSec - kRollIn) * kFps) + 1);
    // The render's statistics count what the window got (black frames between elements too).
    EXPECT_NEAR(double(output.Render->GetVideoPlaybackPosition().GetCount()), double(watch->blits), 2.0);
    // The first picture is the roll-in's frame, or the one after it: a video player's mixer
    // stands in for a picture that is not there yet (black before the first element) in the
    // frame slot the element's first frame then also falls in, and the render drops the second.
    const int rollIn = int(kRollIn * kFps);
    int first = -1;
    double best = std::numeric_limits<double>::infinity();
    for (int n = rollIn - 1; n <= rollIn + 2; ++n)
        if (const double d = MeanDifference(watch->firstPictureLuma, ReferenceLuma(run.clip, n)); d < best) {
            best = d;
            first = n;
        }
    EXPECT_TRUE(first == rollIn || first == rollIn + 1) << first;
    EXPECT_LT(best, 1.0) << "the picture is ffmpeg's decode of frame " << first;
    // Each picture went to the window within one frame of its own sound on the card.
    ASSERT_FALSE(watch->shown.empty());
    const double firstSound = *sound + double(first - rollIn) / kFps;
    std::vector<double> offsets;
    for (const auto& [pts, clock] : watch->shown)
        offsets.push_back(clock - (firstSound + pts - watch->shown.front().first));
    EXPECT_NEAR(offsets.front(), 0.0, kFrameSec) << "the first picture";
    std::sort(offsets.begin(), offsets.end());
    EXPECT_NEAR(offsets[offsets.size() / 2], 0.0, kFrameSec) << "the median";
    EXPECT_NEAR(offsets[offsets.size() * 9 / 10], 0.0, 2 * kFrameSec) << "nine in ten";
}

// Puts the environment variable back as it was.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(const char* name) : _name(name) {
        if (const char* value = std::getenv(name))
            _value = value;
    }
    ~EnvironmentGuard() {
        if (_value)
            setenv(_name, _value->c_str(), 1);
        else
            unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _value;
};

// The sound plays whole where there is no picture: on an audio player (which makes no video
// output), and on a video player whose window cannot open (no display), whose video render says
// so once and takes the frames as they fall due, so that none back up in the demultiplexer.
TEST(VideoPlayer, AVideoElementsSoundPlaysWithoutAPicture) {
    struct Case {
        const char* name;
        VexoPlayer::PlayerType type;
        bool videoOutput;
    };
    for (const Case& c : {Case{"audio player", VexoPlayer::PlayerType::AudioPlayer, false},
                          Case{"video player without a display", VexoPlayer::PlayerType::VideoPlayer, true}}) {
        SCOPED_TRACE(c.name);
        karbis_test::ZoneGuard zone("Europe/Berlin");
        EnvironmentGuard display("DISPLAY");
        EnvironmentGuard wayland("WAYLAND_DISPLAY");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        fs_test::TempDir folder;
        PlayerSetup setup;
        setup.type = c.type;
        VideoPlayerRun run(folder.path(), setup);
        ASSERT_TRUE(run.PlayedToTheEnd()) << schedule_playback_util::PlayerRecords();
        EXPECT_TRUE(run.SoundStart().has_value()) << schedule_playback_util::PlayerRecords();
        const VexoPlayer::PlayerRender::VideoOutput output = run.Player().GetVideoOutput();
        ASSERT_EQ(output.Render != nullptr, c.videoOutput);
        const std::vector<std::string> records = TakeRecords();
        EXPECT_EQ(Count(records, "MediaDemultiplexer: Video queue too big"), 0u);
        EXPECT_EQ(Count(records, "VideoDeviceRender: Can`t open the video device"), c.videoOutput ? 1u : 0u);
        if (!output.Render)
            continue;
        EXPECT_TRUE(output.Render->HasDeviceFailed());
        EXPECT_EQ(output.Render->GetVideoPlaybackPosition().GetCount(), 0);
    }
}

}  // namespace video_player_test
