/*
 * Tests a playback render by playing the part of its device: a test connects a source, asks the
 * test device to fill a number of bytes, and decodes what the render wrote. The scripted sources
 * produce a ramp whose value depends on stream frame and channel, so a lost, repeated or badly
 * converted frame is found by its position. Two small sources add what the scripted one does not
 * offer here: a queue that can run dry and be refilled, and a buffer that is lent and whose owners
 * can be counted. Most tests use 16-bit stereo, 4 bytes a frame, so 4,096 bytes are one period of
 * 1,024 frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "base-param-struct.h"
#include "device_test_kit.h"
#include "errors/ErrInfo.h"
#include "graph_test_kit.h"
#include "media-format.h"
#include "playdevs/audio-device-render.h"
#include "playdevs/inet-audio-device-render.h"
#include "sample_model.h"
#include "text/text_conv.h"

namespace audio_device_render_test {
using device_test_kit::TestAudioSystem;
using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

// Hands out the buffers it was given, then null buffers.
class RenderQueuedSource final : public media::IMediaSource {
public:
    // Empty pulls are counted as well, so a test can tell exactly how often the render asked. An
    // empty queue is not an end: a test may refill it and the next pull delivers again.
    media::MediaBuffer GetMediaData() override {
        ++pulls;
        if (queue.empty())
            return {};
        media::MediaBuffer b = queue.front();
        queue.pop_front();
        return b;
    }
    // No format is agreed here, so the render has to go by the format each buffer carries. That is
    // what lets one queue mix mono and stereo.
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return AudioCodecType::Undefined; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 0; }

    std::deque<media::MediaBuffer> queue;
    int pulls = 0;
};

// Keeps what it hands out and lends it; each pull lets go of the buffer lent before.
class RenderLendingSource final : public media::IMediaSource {
public:
    explicit RenderLendingSource(std::shared_ptr<ScriptedSource> from) : _from(std::move(from)) {}
    // Shares the pull with the lending path but leaves `lends` alone, so that counter shows which
    // of the two the render used.
    media::MediaBuffer GetMediaData() override {
        _Pull();
        return held;
    }
    const media::MediaBuffer* LendMediaData() override {
        ++lends;
        _Pull();
        // Points into this object, so the contents last only until the next pull or until a test
        // clears `held`. A borrower that needs the audio longer must take its own handle.
        return &held;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return AudioCodecType::Undefined; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 0; }

    // Public so that tests can count the owners of the audio and drop the source's handle between
    // fills.
    media::MediaBuffer held;
    int lends = 0;

private:
    // A copy of its own, so that nobody else holds what it lends.
    void _Pull() {
        // Let go before pulling, so a source with nothing to give leaves an empty buffer here and
        // not the previous one again.
        held = media::MediaBuffer();
        const media::MediaBuffer pulled = _from->GetMediaData();
        if (!pulled.audio)
            return;
        held.audio = media::AudioBuffer::Allocate(pulled.audio->GetAudioFormatPtr(), pulled.audio->GetNumPcmSamples());
        held.audio->CopyAudioSamplesFrom(*pulled.audio);
        // Position and stream id are not part of the samples, so they are carried over separately.
        held.audio->SetAudioPosition(pulled.audio->GetAudioPosition());
        held.streamId = pulled.streamId;
    }
    std::shared_ptr<ScriptedSource> _from;
};

std::shared_ptr<media::AudioFormat> RenderFormat(AudioCodecType codec = AudioCodecType::PCM16Fixed, uint32_t channels = 2) {
    return std::make_shared<media::AudioFormat>(codec, 48000, channels);
}

// The layouts in which the tests decode the device's output: 16-bit integer in 2 bytes and 32-bit
// float in 4.
const sample_model::SampleType kRenderS16{16, false, 2};
const sample_model::SampleType kRenderF32{32, true, 4};

// Checks that `frames` interleaved frames at `bytes` hold the ramp from stream frame `first`.
void RenderExpectRamp(const uint8_t* bytes, int64_t frames, int64_t first, const sample_model::SampleType& t,
                const char* what) {
    // Zero frames check nothing, which the cases with an empty fill rely on. Only stereo is
    // understood, whatever the source had.
    for (int64_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < 2; ++c) {
            // The offset counts samples, not frames: channel 1 of frame 3 in 16-bit is sample 7,
            // at byte 14.
            const double got = sample_model::Load(bytes + (f * 2 + c) * t.bytes, t);
            // Compared exactly, with no tolerance, so ramp values have to survive the conversion
            // from the source's format to the device's unchanged.
            if (got != graph_test_kit::RampValue(first + f, c)) {
                ADD_FAILURE() << what << ": frame " << f << " channel " << c << " holds stream frame other than "
                              << first + f;
                // One report is enough, since after a shift the following frames would fail as
                // well.
                return;
            }
        }
}

std::string RenderErrText(const ErrInfo& ei) {
    (void)ei.SilentIfOk();
    return text::UTF16_UTF8(ei.FormatErrorText(true));
}

// A render on the test device "Card", initialised for 16-bit stereo at 48 kHz.
class AudioDeviceRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        system.AddDevice({L"Card", media::AudioDeviceType::Playback, media::AudioDriverType::Platform});
        render = media::CreateAudioDeviceRender(L"Card", false, system);
        ASSERT_TRUE(render);
        // The render's own device, seen through the system that made it. Tests use it to ask for
        // data, set the position and read what Init passed on.
        device = system.lastPlayback;
    }
    // Sets only the period, 1,024 frames, and leaves the buffer size at its default. A failed
    // ASSERT returns from this helper and not from the test.
    void InitRender(std::shared_ptr<media::AudioFormat> format = RenderFormat()) {
        media::AudioDeviceRenderInfo info;
        info.InputFormat = std::move(format);
        info.BlockSizeSmpl = 1024;
        const ErrInfo ei = render->Init(info);
        ASSERT_TRUE(ei.IsOk()) << RenderErrText(ei);
    }
    // With audio as its tail the source goes on delivering after its script, so a short fill
    // cannot be blamed on the source running out.
    std::shared_ptr<ScriptedSource> Source(AudioCodecType codec, uint32_t channels, int64_t frames) {
        auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(codec, channels, frames));
        source->SetTail(Step::Audio);
        return source;
    }

    TestAudioSystem system;
    std::shared_ptr<media::IAudioDeviceRender> render;
    device_test_kit::TestPlaybackDevice* device = nullptr;
    // Reused by successive fills, so each check has to come before the next Fill.
    std::vector<uint8_t> out;
};

TEST_F(AudioDeviceRenderTest, FillWritesWholeFramesOnly) {
    InitRender();
    render->ConnectMediaSource(Source(AudioCodecType::PCM16Fixed, 2, 1024));
    struct Case {
        uint64_t request;
        uint64_t written;
    };
    // With 4-byte frames, 4,102 bytes hold 1,025 whole frames and 2 spare bytes. A request of 3
    // holds no frame at all.
    const Case cases[] = {{4100, 4100}, {4102, 4100}, {3, 0}, {0, 0}};
    int64_t position = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(device->Fill(c.request, out), c.written) << c.request;
        RenderExpectRamp(out.data(), int64_t(c.written / 4), position, kRenderS16, "fill");
        // The device hands over memory preset to 0xEE, so spare bytes that still hold it were not
        // touched.
        for (uint64_t i = c.written; i < c.request; ++i)
            EXPECT_EQ(out[i], 0xEE) << "byte " << i << " past the last whole frame was written";
        // Runs on over the cases, which shows that a request with spare bytes does not cost the
        // stream a frame: the second case starts at frame 1,025.
        position += int64_t(c.written / 4);
    }
}

TEST_F(AudioDeviceRenderTest, LeftoverFramesOpenTheNextFill) {
    InitRender();
    // 1,500 is no multiple of 1,024, so the first fill leaves 476 frames behind. The source is
    // float and the device 16-bit, so the leftover passes through the conversion too.
    render->ConnectMediaSource(Source(AudioCodecType::PCM32Float, 2, 1500));
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    RenderExpectRamp(out.data(), 1024, 0, kRenderS16, "first fill");
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    // frames 1024..1499 of the first buffer, then 548 frames of the second
    RenderExpectRamp(out.data(), 1024, 1024, kRenderS16, "second fill");
}

// Buffers whose samples are MSB-first play as their values, not as their bytes in machine order.
TEST_F(AudioDeviceRenderTest, MsbFirstBuffersPlayTheirValues) {
    InitRender();
    const AudioCodecType codecs[] = {AudioCodecType::PCM16FixedM, AudioCodecType::PCM24FixedM,
                                     AudioCodecType::PCM32FixedM, AudioCodecType::PCM32FloatM,
                                     AudioCodecType::PCM64FloatM};
    for (AudioCodecType codec : codecs) {
        // A new source for each codec starts its ramp at 0 again. Its 1,024-frame buffers are used
        // up by one fill, so nothing of the previous codec is left to play first.
        render->ConnectMediaSource(Source(codec, 2, 1024));
        ASSERT_EQ(device->Fill(4096, out), 4096u);
        // The converted name is a temporary that lives until the end of this call, long enough for
        // the raw pointer passed on.
        RenderExpectRamp(out.data(), 1024, 0, kRenderS16, text::UTF16_UTF8(media::AudioCodecTypeToName(codec)).c_str());
    }
}

// A lent buffer used up within a fill leaves no handle behind; one with frames left is kept by
// the render, so the next fill plays them even after the source let go of its own.
TEST_F(AudioDeviceRenderTest, LentBuffersAreKeptOnlyForTheirLeftover) {
    struct Case {
        int64_t framesPerBuffer;
        long holdersAfterFill;  // the source's handle, and the render's when frames are left
    };
    // A fill takes 1,024 frames: one buffer of 1,024 or two of 512 are used up, while 1,500 leaves
    // 476 and a second owner. The 1,500 case stands last because it ends with 952 frames unplayed,
    // which could otherwise run into the next source's ramp.
    const Case cases[] = {{1024, 1}, {512, 1}, {1500, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.framesPerBuffer);
        InitRender();
        auto source = std::make_shared<RenderLendingSource>(Source(AudioCodecType::PCM32Float, 2, c.framesPerBuffer));
        render->ConnectMediaSource(source);
        ASSERT_EQ(device->Fill(4096, out), 4096u);
        RenderExpectRamp(out.data(), 1024, 0, kRenderS16, "first fill");
        EXPECT_EQ(source->held.audio.use_count(), c.holdersAfterFill);
        // From here the render's handle, if it has one, is all that keeps the leftover frames
        // alive.
        source->held = media::MediaBuffer();  // as a source that is reset between fills
        ASSERT_EQ(device->Fill(4096, out), 4096u);
        RenderExpectRamp(out.data(), 1024, 1024, kRenderS16, "second fill");
        // Two fills need 2,048 frames, divided by the buffer size and rounded up: 2, 4 and 2
        // lends. A pull through the copying path would leave this count short.
        EXPECT_EQ(source->lends, int((2048 + c.framesPerBuffer - 1) / c.framesPerBuffer));
    }
}

// A splitter's slave as the source, as the player's outputs take the programme: the render plays
// its copies through the lending path. A fill that ends inside a copy keeps the rest while the
// master copies on into the slave's buffers, and the next fill plays it first.
TEST_F(AudioDeviceRenderTest, PlaysASplitterSlaveThroughItsLentCopies) {
    InitRender();
    media::EmptySplitterBufferFmt silence;
    silence.Format = media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2);
    silence.SampleCount = 1024;
    // The name given last makes \"A\" the master: its pulls draw on the source and fill the
    // slave's queue, so \"B\" has only what \"A\" has already taken.
    auto splitter = media::CreateAudioSplitter(L"Main", {L"A", L"B"}, L"A", silence);
    splitter->ConnectMediaSource(Source(AudioCodecType::PCM32Float, 2, 1024));
    auto master = splitter->GetAudioSplitterSource(L"A");
    render->ConnectMediaSource(splitter->GetAudioSplitterSource(L"B"));
    int64_t played = 0;
    int64_t pulled = 0;
    // The sizes are chosen to end at varying places inside the 1,024-frame copies, including a
    // fill of a single frame. The eight requests add up to 7,670 frames.
    for (uint64_t request : {4100, 4096, 2000, 8192, 4100, 4, 4096, 4092}) {
        SCOPED_TRACE(request);
        const int64_t frames = int64_t(request / 4);
        // The master keeps a buffer or two ahead of the render.
        for (; pulled < played + frames + 1024; pulled += 1024)
            master->GetMediaData();
        ASSERT_EQ(device->Fill(request, out), request);
        RenderExpectRamp(out.data(), frames, played, kRenderS16, "fill");
        played += frames;
    }
    // By now 9,216 frames were pulled and 7,670 played, so 1,546 remain. Asking for exactly these
    // makes the silence start on the first byte of the next fill.
    const uint64_t queued = uint64_t(pulled - played) * 4;
    ASSERT_EQ(device->Fill(queued, out), queued);
    RenderExpectRamp(out.data(), pulled - played, played, kRenderS16, "the rest");
    // Then the slave's silence.
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(out[i], 0) << "byte " << i;
}

TEST_F(AudioDeviceRenderTest, ClockCallbackFollowsTheSource) {
    InitRender();
    std::vector<double> clocks;
    render->SetClockCallback([&](double seconds) { clocks.push_back(seconds); });
    // 24,000 frames at 48 kHz are the 0.5 s expected below. The position is set before the first
    // fill, so the missing callback there is due to the missing source alone.
    device->position = 24000;

    // No source: nothing happens, not even the clock.
    EXPECT_EQ(device->Fill(4096, out), 0u);
    EXPECT_TRUE(clocks.empty());

    // A source that has ended: nothing written (the device drains), the clock reported all the same.
    auto ended = Source(AudioCodecType::PCM16Fixed, 2, 512);
    // Both script and tail are empty, so no later pull can bring audio back.
    ended->Script({Step::Empty});
    ended->SetTail(Step::Empty);
    render->ConnectMediaSource(ended);
    // An ended source gives a short fill, unlike a live one with nothing at the moment, whose
    // period is padded with silence.
    EXPECT_EQ(device->Fill(4096, out), 0u);
    ASSERT_EQ(clocks.size(), 1u);
    EXPECT_DOUBLE_EQ(clocks[0], 0.5);
    EXPECT_DOUBLE_EQ(render->GetClock(), 0.5);
    EXPECT_EQ(render->GetAudioPlaybackPosition().GetCount(), 24000);
    // The end of a stream is not an underrun.
    EXPECT_EQ(render->QueryUnderrunCount(), 0u);
}

TEST_F(AudioDeviceRenderTest, ASourceWithNothingNowIsPlayedAsSilenceAndCounted) {
    InitRender();
    auto stereo = Source(AudioCodecType::PCM16Fixed, 2, 256);
    auto source = std::make_shared<RenderQueuedSource>();  // live: an empty pull is no end
    // Taken from the scripted source, so the ramp runs on through buffers queued at different
    // times.
    source->queue = {stereo->GetMediaData()};
    render->ConnectMediaSource(source);
    // 256 frames, then an underrun: the rest of the period is silence, and the fill is whole.
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    RenderExpectRamp(out.data(), 256, 0, kRenderS16, "before the underrun");
    // 256 frames of 4 bytes are audio; the other 768 frames must be zero and not the preset
    // filling, since the device was told that the whole period was written.
    EXPECT_TRUE(std::all_of(out.begin() + 256 * 4, out.end(), [](uint8_t b) { return b == 0; }));
    // One for the fill, although 768 frames were missing: the count is of events, not frames.
    EXPECT_EQ(render->QueryUnderrunCount(), 1u);
    // Nothing at all: a whole silent period; then data again plays at once.
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(render->QueryUnderrunCount(), 2u);
    // A braced list is evaluated from left to right, so the four buffers keep the ramp's order.
    // Together they are exactly 1,024 frames, which spares the render another empty pull.
    source->queue = {stereo->GetMediaData(), stereo->GetMediaData(), stereo->GetMediaData(), stereo->GetMediaData()};
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    RenderExpectRamp(out.data(), 1024, 256, kRenderS16, "after the underrun");
    EXPECT_EQ(render->QueryUnderrunCount(), 2u);
}

TEST_F(AudioDeviceRenderTest, PlaysOnlyTheSelectedStream) {
    InitRender();
    auto source = Source(AudioCodecType::PCM16Fixed, 2, 512);
    // Four of the eight steps are audio of the selected stream, 4 * 512 = 2,048 frames, just what
    // the fill below asks for. A buffer without a stream id is skipped like a foreign one.
    source->Script({Step::Foreign, Step::Audio, Step::Foreign, Step::Unidentified, Step::Audio, Step::Foreign,
                    Step::Audio, Step::Audio});
    render->ConnectMediaSource(source);
    render->SelectStreamToProcess(source->StreamId(), media::MediaType::Audio);
    // A choice for video must not replace the audio choice made before it.
    render->SelectStreamToProcess(media::MediaStreamID(L"video"), media::MediaType::Video);  // ignored
    ASSERT_EQ(device->Fill(2048 * 4, out), 2048u * 4);
    RenderExpectRamp(out.data(), 2048, 0, kRenderS16, "selected stream");
    // Three foreign, one unidentified and four audio buffers. Playing one of the skipped ones
    // would end the fill with fewer pulls.
    EXPECT_EQ(source->Pulls(), 8);
}

TEST_F(AudioDeviceRenderTest, ForeignStreamsEndTheFillWithSilenceAfterTheBound) {
    InitRender();
    auto source = Source(AudioCodecType::PCM16Fixed, 2, 512);
    render->ConnectMediaSource(source);
    render->SelectStreamToProcess(media::MediaStreamID(L"never delivered"), media::MediaType::Audio);
    EXPECT_EQ(device->Fill(4096, out), 4096u);
    // Without a bound a source that delivers only other streams would hold the device's fill
    // forever. After 64 pulls the render gives up and pads with silence.
    EXPECT_EQ(source->Pulls(), 64);
    EXPECT_EQ(device->Fill(4096, out), 4096u);
    // The bound applies to each fill anew, so the render keeps looking for its stream.
    EXPECT_EQ(source->Pulls(), 128);
    EXPECT_EQ(render->QueryUnderrunCount(), 2u);
}

TEST_F(AudioDeviceRenderTest, ChannelMismatchEndsTheFillWithSilenceAndLosesTheBuffer) {
    InitRender();
    auto stereo = Source(AudioCodecType::PCM16Fixed, 2, 256);
    auto mono = Source(AudioCodecType::PCM16Fixed, 1, 256);
    auto source = std::make_shared<RenderQueuedSource>();
    // mismatch as the first buffer of a fill, then in the middle of one
    source->queue = {mono->GetMediaData(), stereo->GetMediaData(), mono->GetMediaData(), stereo->GetMediaData()};
    render->ConnectMediaSource(source);
    EXPECT_EQ(device->Fill(4096, out), 4096u);
    EXPECT_EQ(device->Fill(4096, out), 4096u);
    RenderExpectRamp(out.data(), 256, 0, kRenderS16, "before the mismatch");
    EXPECT_EQ(device->Fill(4096, out), 4096u);
    // Starts at stereo frame 256: the mono buffer was thrown away, not kept for another try, and
    // no stereo frame went with it.
    RenderExpectRamp(out.data(), 256, 256, kRenderS16, "after the lost buffer");
    // Four buffers and the empty pull that ends the third fill.
    EXPECT_EQ(source->pulls, 5);
    // A mismatch counts like an underrun: two of them, and one real shortage.
    EXPECT_EQ(render->QueryUnderrunCount(), 3u);
}

TEST_F(AudioDeviceRenderTest, StatisticIsWrittenOnlyWhileSwitchedOn) {
    InitRender();
    render->ConnectMediaSource(Source(AudioCodecType::PCM16Fixed, 2, 1024));
    std::wostringstream off;
    render->CollectStatistic(off);
    EXPECT_TRUE(off.str().empty());
    render->EnableStatistic(true);
    EXPECT_TRUE(render->IsEnabledStatistic());
    (void)device->Fill(4096, out);
    (void)device->Fill(4096, out);
    std::wostringstream on;
    render->CollectStatistic(on);
    // A prefix test, since the times that follow vary from run to run. Each fill is served by one
    // 1,024-frame buffer, which gives the two steps.
    EXPECT_EQ(on.str().rfind(L"STATISTICS: AudioDeviceRender 'Card' GetMediaData (mks): steps=2 max=", 0), 0u)
        << text::UTF16_UTF8(on.str());
    // Written without a line break, so ending the line is up to the caller.
    EXPECT_EQ(on.str().find(L'\n'), std::wstring::npos);
}

TEST_F(AudioDeviceRenderTest, InitErrorsKeepThePreviousState) {
    struct WrongKind : media::BaseParamStruct {};
    WrongKind wrong;
    EXPECT_THROW((void)render->Init(wrong), std::exception);
    // The info for an internet render is a known type, but still the wrong one for a sound device,
    // and is refused in the same way.
    media::InetAudioDeviceRenderInfo inet;
    EXPECT_THROW((void)render->Init(inet), std::exception);

    EXPECT_EQ(render->QueryAudioFormat(), nullptr);
    EXPECT_EQ(render->QueryAudioBufferSampleSize(), 0u);
    EXPECT_EQ(render->GetClock(), 0.0);

    InitRender(RenderFormat(AudioCodecType::PCM24Fixed));
    // Set after the good Init. Now 16-bit fails the format check, while 24-bit passes it and
    // reaches the device, which refuses in the last case.
    system.supported = {*RenderFormat(AudioCodecType::PCM24Fixed)};
    struct Case {
        const char* what;
        std::shared_ptr<media::AudioFormat> format;
        bool deviceFails;
        std::string text;
    };
    const Case cases[] = {
        {"no format", nullptr, false, "Input format is missing"},
        {"unsupported", RenderFormat(AudioCodecType::PCM16Fixed), false,
         "Error. Playback audio device does not support any of the requested formats. DeviceName=Card"},
        {"device refuses", RenderFormat(AudioCodecType::PCM24Fixed), true, "test device refuses Init"},
    };
    for (const Case& c : cases) {
        device->failInit = c.deviceFails;
        media::AudioDeviceRenderInfo info;
        info.InputFormat = c.format;
        info.BlockSizeSmpl = 77;
        const ErrInfo ei = render->Init(info);
        EXPECT_FALSE(ei.IsOk()) << c.what;
        EXPECT_NE(RenderErrText(ei).find(c.text), std::string::npos) << c.what << ": " << RenderErrText(ei);
        // Has to be an ASSERT, because the next line dereferences the format.
        ASSERT_TRUE(render->QueryAudioFormat()) << c.what;
        EXPECT_EQ(render->QueryAudioFormat()->GetCodecType(), AudioCodecType::PCM24Fixed) << c.what;
        // Still the 1,024 of the good Init and not the 77 of the failed ones, so a failure
        // replaces neither format nor period.
        EXPECT_EQ(render->QueryAudioBufferSampleSize(), 1024u) << c.what;
    }
    // Only the successful Init shows here; the call that the device refused is not counted.
    EXPECT_EQ(device->seen.inits, 1);
}

TEST_F(AudioDeviceRenderTest, NegotiatesTheFirstSupportedCandidate) {
    system.supported = {*RenderFormat(AudioCodecType::PCM32Float)};
    media::AudioDeviceRenderInfo info;
    info.InputFormat = RenderFormat(AudioCodecType::PCM16Fixed);
    // The main format is tried first and then these in order: 16-bit is unsupported, the null
    // entry is passed over, 24-bit is unsupported, and float is taken.
    info.ExtraInputFormats = {nullptr, RenderFormat(AudioCodecType::PCM24Fixed), RenderFormat(AudioCodecType::PCM32Float)};
    info.BlockSizeSmpl = 480;
    info.BufferSizeSmpl = 1920;
    const ErrInfo ei = render->Init(info);
    ASSERT_TRUE(ei.IsOk()) << RenderErrText(ei);
    EXPECT_EQ(render->QueryAudioFormat()->GetCodecType(), AudioCodecType::PCM32Float);
    EXPECT_NE(render->QueryAudioFormat(), info.ExtraInputFormats[2]);  // a format of its own
    // The device is opened with the negotiated format, not with the one first asked for.
    EXPECT_EQ(device->seen.format.GetCodecType(), AudioCodecType::PCM32Float);
    EXPECT_EQ(device->seen.periodFrames, 480u);
    EXPECT_EQ(device->seen.bufferFrames, 1920u);
    EXPECT_EQ(device->seen.deviceName, L"Card");
}

TEST(AudioDeviceRenderSettings, DriverSpecificParts) {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        media::AudioDriverType driver;
        Ranges given;
        bool asio;
        bool rovalink;
        uint32_t period;
        Ranges expected;
    };
    // ASIO gets the range {0, 1} when none is given, and no period. Rovalink takes the ranges as
    // they are, even empty, along with the period. For Platform the given ranges are left out.
    const Case cases[] = {
        {media::AudioDriverType::ASIO, {}, true, false, 0, {{0, 1}}},
        {media::AudioDriverType::ASIO, {{2, 3}}, true, false, 0, {{2, 3}}},
        {media::AudioDriverType::Rovalink, {}, false, true, 256, {}},
        {media::AudioDriverType::Rovalink, {{4, 5}}, false, true, 256, {{4, 5}}},
        {media::AudioDriverType::Platform, {{4, 5}}, false, false, 256, {}},
    };
    for (const Case& c : cases) {
        TestAudioSystem system;
        system.AddDevice({L"Dev", media::AudioDeviceType::Playback, c.driver});
        auto render = media::CreateAudioDeviceRender(L"Dev", false, system);
        ASSERT_TRUE(render);
        media::AudioDeviceRenderInfo info;
        info.InputFormat = RenderFormat();
        info.BlockSizeSmpl = 256;
        info.BufferSizeSmpl = 1024;
        info.ChannelRanges = c.given;
        const ErrInfo ei = render->Init(info);
        ASSERT_TRUE(ei.IsOk()) << RenderErrText(ei);
        const auto& seen = system.lastPlayback->seen;
        EXPECT_EQ(seen.asio, c.asio);
        EXPECT_EQ(seen.rovalink, c.rovalink);
        EXPECT_EQ(seen.periodFrames, c.period);
        // The buffer size goes with the period: where the driver is given no period it gets no
        // buffer size either, although the info asks for 1,024.
        EXPECT_EQ(seen.bufferFrames, c.period == 0 ? 0u : 1024u);
        EXPECT_EQ(seen.ranges, c.expected);
        if (c.rovalink) {
            EXPECT_EQ(seen.localPort, 0);
            EXPECT_EQ(seen.rtpPort, 0);
        }
    }
}

TEST_F(AudioDeviceRenderTest, ReinitWithAnotherFormatPlaysTheLeftoverFirst) {
    InitRender();
    render->ConnectMediaSource(Source(AudioCodecType::PCM32Float, 2, 1500));
    // Plays 1,024 of the 1,500 frames, so 476 are waiting when the render is closed.
    ASSERT_EQ(device->Fill(4096, out), 4096u);
    render->Deinit();
    EXPECT_EQ(device->deinits, 1);
    EXPECT_EQ(render->QueryAudioFormat(), nullptr);
    EXPECT_EQ(render->QueryAudioBufferSampleSize(), 0u);
    EXPECT_EQ(render->GetClock(), 0.0);
    // Deinit clears format, period and clock but keeps the connection, so playing can go on
    // without connecting the source again.
    EXPECT_TRUE(render->QueryMediaSource());
    InitRender(RenderFormat(AudioCodecType::PCM32Float));
    // Float stereo takes 8 bytes a frame. The first 476 frames are the old leftover, now written
    // in the new format, and the ramp continues from 1,024 without a gap.
    ASSERT_EQ(device->Fill(1024 * 8, out), 1024u * 8);
    RenderExpectRamp(out.data(), 1024, 1024, kRenderF32, "after re-init");
}

TEST_F(AudioDeviceRenderTest, StartRegistersTheFillAgain) {
    InitRender();
    render->ConnectMediaSource(Source(AudioCodecType::PCM16Fixed, 2, 1024));
    // Takes away the callback that Init had put in place, so the fill below can succeed only if
    // Start sets it again.
    device->data = nullptr;  // as a device that forgets its callback when stopped
    EXPECT_TRUE(render->Start().IsOk());
    EXPECT_TRUE(render->IsStarted());
    EXPECT_EQ(device->Fill(4096, out), 4096u);
    render->Stop();
    EXPECT_FALSE(render->IsStarted());
}

TEST_F(AudioDeviceRenderTest, AnswersItsCasts) {
    using namespace graph_test_kit;
    // The common base is reachable through several bases, so the cast has to name one. The
    // connection point and the clock each answer for their own path, and the render bits are
    // answered on both.
    media::IMediaIfaceBase& main = static_cast<media::IMediaConnPoint&>(*render);
    EXPECT_EQ(CastMask(main), kCastConnPoint | kCastRenderer | kCastAudioDeviceRender);
    media::IMediaIfaceBase& clock = static_cast<media::ISyncClock&>(*render);
    EXPECT_EQ(CastMask(clock), kCastSyncClock | kCastRenderer | kCastAudioDeviceRender);
    media::IMediaStreamStatistics& stats = *render;
    // The conversion operator is called by name because a plain conversion to a pointer would need
    // an address to start from. It must give back this very object.
    EXPECT_EQ(stats.operator media::IMediaStreamStatistics*(), &stats);
}

TEST(AudioDeviceRenderFactory, ResolvesNamesThroughTheAudioSystem) {
    TestAudioSystem system;
    system.AddDevice({L"Card", media::AudioDeviceType::Playback, media::AudioDriverType::Platform});
    system.AddDevice({L"Mic", media::AudioDeviceType::Capture, media::AudioDriverType::Platform});

    EXPECT_TRUE(media::CreateAudioDeviceRender(L"Card", true, system));
    // The caller's update flag is passed on to the lookup unchanged.
    EXPECT_TRUE(system.lastLookupUpdate);
    // The whole list is compared, order included, because the order is what the lookup is given to
    // choose by when several drivers know the same name.
    const std::vector<media::AudioDriverType> order = {
        media::AudioDriverType::NullDevice, media::AudioDriverType::Platform, media::AudioDriverType::ASIO,
        media::AudioDriverType::Rovalink,   media::AudioDriverType::Router,   media::AudioDriverType::Emulation,
        media::AudioDriverType::Internet};
    EXPECT_EQ(system.lastLookupDrivers, order);

    // Names are matched in exact case, and a capture device is not found for playback even when
    // the name fits.
    EXPECT_FALSE(media::CreateAudioDeviceRender(L"card", false, system));
    EXPECT_FALSE(media::CreateAudioDeviceRender(L"Mic", false, system));
    // The lookup still finds the card, but no device can be made for it, which gives a null
    // render.
    system.makeDevices = false;
    EXPECT_FALSE(media::CreateAudioDeviceRender(L"Card", false, system));
}

TEST(AudioDeviceRenderFactory, InternetNameInExactCaseOnly) {
    TestAudioSystem system;
    // Differs from the reserved name only in its capitals, so a comparison that ignored case would
    // hide this device.
    system.AddDevice({L"Internet-Cast-Transmitter", media::AudioDeviceType::Playback, media::AudioDriverType::Platform});
    for (const bool update : {false, true}) {
        auto render = media::CreateAudioDeviceRender(L"internet-cast-transmitter", update, system);
        ASSERT_TRUE(render);
        auto inet = media::Cast<media::IInternetAudioDeviceRender>(std::shared_ptr<media::IMediaConnPoint>(render));
        ASSERT_TRUE(inet);
        // Left at its defaults and so without streams, which this render reports as an ErrInfo and
        // not as an exception.
        media::InetAudioDeviceRenderInfo info;
        const ErrInfo ei = inet->Init(info);
        EXPECT_NE(RenderErrText(ei).find("Can`t create internet audio render, because streams was not found"), std::string::npos);
        // With no successful Init behind it, sending metadata reports a failure too.
        EXPECT_FALSE(inet->SendMetaData("title", "url").SilentIfOk().IsOk());
        media::AudioDeviceRenderInfo plain;
        EXPECT_THROW((void)inet->Init(plain), std::exception);
    }
    // Both creations went round the audio system, with and without the update flag.
    EXPECT_EQ(system.lookups, 0);

    auto other = media::CreateAudioDeviceRender(L"Internet-Cast-Transmitter", false, system);
    ASSERT_TRUE(other);
    EXPECT_FALSE(media::Cast<media::IInternetAudioDeviceRender>(std::shared_ptr<media::IMediaConnPoint>(other)));
    // The capitalised name takes the ordinary path, one lookup, and yields a render without the
    // internet interface.
    EXPECT_EQ(system.lookups, 1);
}

}  // namespace audio_device_render_test
