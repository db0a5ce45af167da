// The level meter in a graph of its own: a source that hands out prepared buffers, the meter,
// and the test as the pulling thread. The silence hysteresis runs on an injected clock and
// counts audio time only; the peak of a real file is checked against sox.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "BinaryBuffer.h"
#include "LevelMeter.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-position.h"
#include "fs_test_util.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "mediafile/media-file-iface.h"
#include "video-buffer.h"
#include "video-codec-type.h"

namespace level_meter_test {

using media::AudioCodecType;

// Hands out the buffer it holds (the same one each pull, no allocation); empty once cleared.
class PreparedSource final : public media::IMediaSource {
public:
    media::MediaBuffer GetMediaData() override { return buffer; }
    // The answer depends on the question: 16-bit stays 16-bit and anything else becomes float. The
    // meter's forwarding can thus be told from a fixed answer.
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, media::MediaStreamID) override {
        return codec == AudioCodecType::PCM16Fixed ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    // One more than asked, so a meter that merely echoed the question would be caught: 10 must
    // come back as 11.
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID) override {
        return media::SampleCounter(frames + 1);
    }

    // Tests replace or refill this directly between pulls. It has no lock, so it belongs to the
    // pulling thread.
    media::MediaBuffer buffer;
};

media::AudioBufferPtr FloatBuffer(uint32_t channels, int64_t frames, uint32_t rate = 48000) {
    return media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, rate, channels),
                                        media::SampleCounter(frames));
}

// Valid only for PCM32Float buffers. The samples are interleaved, so sample i belongs to channel i
// % channels.
float* Samples(const media::AudioBufferPtr& buffer) { return reinterpret_cast<float*>(buffer->GetMemoryPtr()); }

// Every sample at magnitude `level`, signs alternating.
void Fill(const media::AudioBufferPtr& buffer, float level) {
    const int64_t n = buffer->GetNumPcmSamples() * buffer->GetNumChannels();
    float* s = Samples(buffer);
    // In a stereo buffer the sign follows the channel: the left gets +level and the right -level.
    // Equal levels on both sides therefore show that the meter goes by magnitude.
    for (int64_t i = 0; i < n; ++i)
        s[i] = (i % 2) ? -level : level;
}

// Shared by the tests and never set back, so a test may rely only on how far it moves the clock,
// not on its value.
std::atomic<int64_t> g_nowMs{1000000};
int64_t TestClock() { return g_nowMs.load(); }

// A meter connected to its source. The tests put audio into the source and pull from the meter, as
// the next node of a graph would.
struct Graph {
    explicit Graph(std::shared_ptr<Core::LevelMeter> m = std::make_shared<Core::LevelMeter>()) : meter(std::move(m)) {
        meter->ConnectMediaSource(source);
    }
    // One pull of a buffer at `level`.
    media::MediaBuffer Pull(float level) {
        // Refills the same memory on each call, so a buffer returned by an earlier Pull changes as
        // well.
        Fill(source->buffer.audio, level);
        return meter->GetMediaData();
    }
    std::shared_ptr<PreparedSource> source = std::make_shared<PreparedSource>();
    std::shared_ptr<Core::LevelMeter> meter;
};

// The state flips when the audio in a row reaches the threshold time. At 48 kHz 1024 frames last
// 21.33 ms: 93 loud buffers make 1984 ms, short of 2000, and 94 make 2005. For silence, 234 make
// 4992 ms, short of 5000, and 235 make 5013.
TEST(LevelMeter, SilenceHysteresisCountsExactAudioTime) {
    struct Phase {
        float dbfs;
        int buffers;
        int flipAt;  // 1-based buffer of the phase after which IsSilent changes; 0: never
    };
    struct Case {
        const char* name;
        // Short buffers show whether the time is summed exactly. 44 frames at 44.1 kHz last 0.998
        // ms, which cut to whole milliseconds would be 0 and never add up; summed exactly, 2005 of
        // them make 2000.5 ms.
        int64_t frames;
        uint32_t rate;
        std::vector<Phase> phases;
        // The arguments expected in order, true for silent. The silent state at the start isn't
        // announced, so a case that never flips expects none.
        std::vector<bool> callbacks;
    };
    const Case cases[] = {
        {"-40 dBFS turns present on the 94th buffer (2005 ms)", 1024, 48000, {{-40, 100, 94}}, {false}},
        {"-60 dBFS then turns silent on the 235th (5013 ms)", 1024, 48000, {{-40, 94, 94}, {-60, 240, 235}},
         {false, true}},
        {"-50 dBFS keeps present", 1024, 48000, {{-40, 94, 94}, {-50, 300, 0}}, {false}},
        {"-50 dBFS keeps silent", 1024, 48000, {{-50, 300, 0}}, {}},
        {"quiet 4 s, one loud buffer, quiet 4 s stays present", 1024, 48000,
         {{-40, 94, 94}, {-60, 187, 0}, {-40, 1, 0}, {-60, 187, 0}}, {false}},
        {"44-frame buffers at 44.1 kHz reach both thresholds", 44, 44100, {{-40, 2010, 2005}, {-60, 5020, 5012}},
         {false, true}},
        // The meter converts its thresholds as the test does, so these levels equal them exactly.
        {"a level equal to the activation level is quiet", 1024, 48000, {{-45, 300, 0}}, {}},
        {"a level equal to the deactivation level is quiet", 1024, 48000, {{-40, 94, 94}, {-52, 240, 235}},
         {false, true}},
    };
    for (const Case& c : cases) {
        // Each case needs a new meter, as the state and the time counted so far would carry over.
        Graph g;
        g.meter->SetClock(&TestClock);
        std::vector<bool> calls;
        g.meter->SetSilentCallback([&](bool silent) { calls.push_back(silent); });
        g.source->buffer.audio = FloatBuffer(2, c.frames, c.rate);
        EXPECT_TRUE(g.meter->IsSilent()) << c.name;
        for (size_t p = 0; p < c.phases.size(); ++p) {
            const Phase& phase = c.phases[p];
            // The phases are given in dBFS, while the samples need linear values.
            const float level = dsp::DbToValue(phase.dbfs);
            for (int b = 1; b <= phase.buffers; ++b) {
                const bool before = g.meter->IsSilent();
                g.Pull(level);
                // The clock moves 1 ms a buffer while the audio usually moves over 21 ms. A meter
                // counting clock time would flip far later than the expected buffer.
                g_nowMs += 1;
                const bool after = g.meter->IsSilent();
                // Checks both ways at once: the state must change at flipAt and at no other
                // buffer. As b starts at 1, a flipAt of 0 never matches and so means no change.
                ASSERT_EQ(after != before, b == phase.flipAt) << c.name << ": phase " << p << ", buffer " << b;
            }
        }
        EXPECT_EQ(calls, c.callbacks) << c.name;
    }
}

// IsSilent also reports silence when no buffer has been analysed for the deactivation time, here
// 5000 ms of the injected clock. That doesn't touch the stored state, so the callback isn't
// called.
TEST(LevelMeter, WithoutPullsSilenceIsReportedButNotNotified) {
    Graph g;
    g.meter->SetClock(&TestClock);
    std::vector<bool> calls;
    g.meter->SetSilentCallback([&](bool silent) { calls.push_back(silent); });
    g.source->buffer.audio = FloatBuffer(2, 1024);
    for (int b = 0; b < 94; ++b)
        g.Pull(0.5f);
    ASSERT_FALSE(g.meter->IsSilent());
    // One millisecond short of the limit; the next step lands exactly on it, and that already
    // counts as silent.
    g_nowMs += 4999;
    EXPECT_FALSE(g.meter->IsSilent());
    g_nowMs += 1;
    EXPECT_TRUE(g.meter->IsSilent()) << "no analysis for the deactivation time";
    EXPECT_EQ(calls, std::vector<bool>{false}) << "the silent state itself did not change";
    // One buffer is enough to report a signal again. Had the stored state turned silent, another
    // 2000 ms of loud audio would be needed.
    g.Pull(0.5f);
    EXPECT_FALSE(g.meter->IsSilent());
    EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST(LevelMeter, ThresholdsAreTakenAtTheNextBufferAndKeepTheState) {
    Graph g;
    g.meter->SetClock(&TestClock);
    g.source->buffer.audio = FloatBuffer(2, 1024);
    for (int b = 0; b < 94; ++b)
        g.Pull(dsp::DbToValue(-40.0f));
    ASSERT_FALSE(g.meter->IsSilent());
    // Starts from the default thresholds, so the two activation values stay as they were.
    Core::SilenceAnalyzerThresholds t;
    t.SignalDeactivationLevel = -30.0f;  // -40 dBFS is now quiet
    t.SignalDeactivationTime = 100;
    g.meter->UpdateThresholds(t);
    EXPECT_FALSE(g.meter->IsSilent()) << "the state stays";
    // The new time applies to quiet audio counted from here: four buffers make 85.3 ms and the
    // fifth brings it to 106.7.
    for (int b = 1; b <= 5; ++b) {
        g.Pull(dsp::DbToValue(-40.0f));
        EXPECT_EQ(g.meter->IsSilent(), b == 5) << "100 ms are five buffers of 21.3 ms; buffer " << b;
    }
}

TEST(LevelMeter, ReadersGetThePeakSinceTheirPreviousRead) {
    Graph g;
    g.source->buffer.audio = FloatBuffer(2, 256);
    EXPECT_EQ(g.meter->GetStereoLevels().Left, 0.0f) << "nothing measured yet";
    g.Pull(0.2f);
    g.Pull(0.6f);
    Core::StereoLevels l = g.meter->GetStereoLevels();
    EXPECT_EQ(l.Left, 0.6f);
    EXPECT_EQ(l.Right, 0.6f);
    EXPECT_EQ(g.meter->GetStereoLevels().Left, 0.6f) << "no buffer since: the last peak again";
    g.Pull(0.1f);
    EXPECT_EQ(g.meter->GetStereoLevels().Left, 0.1f);

    // Per channel, by magnitude, for each kernel (channel counts that divide 8 and others),
    // with frame counts that leave a tail.
    std::mt19937 random(7);
    // Goes beyond full scale on purpose: a peak such as 1.2 must stay 1.2 in the stereo levels,
    // while the level words are limited.
    std::uniform_real_distribution<float> sample(-1.25f, 1.25f);
    for (const uint32_t channels : {1u, 2u, 3u, 4u, 6u, 8u, 32u}) {
        Graph m;
        // Kept over the three buffers below, because nothing reads the meter between them and
        // their peaks must add up to one maximum.
        std::vector<float> expected(channels, 0.0f);
        for (const int64_t frames : {1021, 5, 1}) {
            m.source->buffer.audio = FloatBuffer(channels, frames);
            float* s = Samples(m.source->buffer.audio);
            for (int64_t i = 0; i < frames * channels; ++i) {
                s[i] = sample(random);
                expected[i % channels] = std::max(expected[i % channels], std::fabs(s[i]));
            }
            m.meter->GetMediaData();
        }
        // Two places more than there are channels, filled with -1, so the zeros checked below must
        // have been written by the meter.
        std::vector<float> words(channels + 2, -1.0f);
        m.meter->GetLevels(words);
        for (uint32_t c = 0; c < channels; ++c)
            EXPECT_EQ(words[c], float(Core::LevelToWord(expected[c]))) << channels << " channels, channel " << c;
        EXPECT_EQ(words[channels], 0.0f);
        EXPECT_EQ(words[channels + 1], 0.0f);
        // No buffer has come since GetLevels, and that read must not take the peaks away from this
        // one.
        const Core::StereoLevels stereo = m.meter->GetStereoLevels();
        EXPECT_EQ(stereo.Left, expected[0]) << channels;
        EXPECT_EQ(stereo.Right, expected[channels > 1 ? 1 : 0]) << channels << ": mono gives equal sides";
    }
}

// The meter only listens. The same buffer object has to come out, with its stream identifier and
// samples as they went in.
TEST(LevelMeter, PassesEveryBufferOnUnchanged) {
    Graph g;
    g.source->buffer.audio = FloatBuffer(2, 64);
    g.source->buffer.streamId = media::MediaStreamID(L"programme");
    Fill(g.source->buffer.audio, 0.5f);
    media::MediaBuffer out = g.meter->GetMediaData();
    // Compares the pointers, so a copy with equal content would fail.
    EXPECT_EQ(out.audio.get(), g.source->buffer.audio.get());
    EXPECT_EQ(out.streamId, g.source->buffer.streamId);
    EXPECT_EQ(Samples(out.audio)[1], -0.5f) << "samples untouched";

    // The source's answers, unchanged; none without a source.
    EXPECT_EQ(g.meter->SuggestAudioFormat(AudioCodecType::PCM16Fixed, {}), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(int64_t(g.meter->SuggestAudioBufferSampleSize(media::SampleCounter(10), {})), 11);
    // With no source connected the meter has nobody to ask: it returns an empty buffer, an
    // undefined format and a size of 0.
    Core::LevelMeter alone;
    EXPECT_TRUE(alone.GetMediaData().IsEmpty());
    EXPECT_EQ(alone.SuggestAudioFormat(AudioCodecType::PCM32Float, {}), AudioCodecType::Undefined);
    EXPECT_EQ(int64_t(alone.SuggestAudioBufferSampleSize(media::SampleCounter(10), {})), 0);

    // Video without audio goes no further.
    g.source->buffer.audio.reset();
    g.source->buffer.video = media::VideoBuffer::Allocate();
    EXPECT_TRUE(g.meter->GetMediaData().IsEmpty());

    // A 16-bit buffer (half the bytes of float samples) passes unmeasured and reads nothing past
    // its end (ASan would say so).
    g.source->buffer.video.reset();
    // The buffer holds 1024 * 2 * 2 = 4096 bytes, while the same count of float samples would take
    // 8192.
    g.source->buffer.audio = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2),
                                                          media::SampleCounter(1024));
    // Four bytes of 0x7f read as a float give about 3.4e38, so samples wrongly measured as floats
    // would show up as a huge peak.
    std::memset(g.source->buffer.audio->GetMemoryPtr(), 0x7f, g.source->buffer.audio->GetDataSize());
    // Reads the float buffer's peak first, so that the read after the 16-bit pull would show
    // anything newly measured.
    g.meter->GetStereoLevels();
    out = g.meter->GetMediaData();
    EXPECT_EQ(out.audio.get(), g.source->buffer.audio.get());
    EXPECT_EQ(g.meter->GetStereoLevels().Left, 0.5f) << "the float buffer's peak again, nothing new";
}

TEST(LevelMeter, PullAllocatesNothingAfterTheFirstBufferOfAChannelCount) {
    for (const bool withCallback : {false, true}) {
        uint64_t callbacks = 0;
        auto meter = withCallback ? std::make_shared<Core::LevelMeter>(
                                        [&](Core::StereoLevels) { ++callbacks; }, uint64_t(100))
                                  : std::make_shared<Core::LevelMeter>();
        Graph g(meter);
        g.source->buffer.audio = FloatBuffer(2, 1024);
        Fill(g.source->buffer.audio, 0.25f);
        // The first buffer with a given channel count may allocate, so it is pulled before the
        // counting begins.
        g.meter->GetMediaData();
        {
            // Counts within this block only. The pulls reuse one prepared buffer, so the source
            // adds no allocations of its own.
            karbis_test::AllocationCounter count;
            for (int i = 0; i < 200; ++i)
                g.meter->GetMediaData();
            EXPECT_EQ(count.Allocations(), 0u) << withCallback;
        }
        g.meter->GetStereoLevels();
        // 201 pulls, counting the first one outside the block: 201 * 1024 = 205824 frames, and
        // whole periods of 100 give 2058 callbacks.
        EXPECT_EQ(callbacks, withCallback ? 201u * 1024u / 100u : 0u);
    }
}

TEST(LevelMeter, LevelCallbackGetsThePeakOfEachPeriod) {
    // Periods of 100 frames over buffers of 64: the callbacks come after frames 100, 200, ...
    // (the first holds 101 frames, the counter being checked before a frame is counted).
    std::vector<float> got;
    Graph g(std::make_shared<Core::LevelMeter>([&](Core::StereoLevels l) { got.push_back(l.Right); }, uint64_t(100)));
    g.source->buffer.audio = FloatBuffer(2, 64);
    for (int b = 0; b < 5; ++b) {  // frames 0..319; frame f has the level f / 1000 on the right
        float* s = Samples(g.source->buffer.audio);
        for (int f = 0; f < 64; ++f) {
            s[2 * f] = 0.0f;
            // A rising ramp makes the last frame of a period its peak, so each value shows the
            // exact frame at which the period ended: 0.1 is frame 100.
            s[2 * f + 1] = float(b * 64 + f) / 1000.0f;
        }
        g.meter->GetMediaData();
    }
    // Frames 301 to 319 belong to a period that isn't complete, so they give no callback.
    EXPECT_EQ(got, (std::vector<float>{0.1f, 0.2f, 0.3f}));
}

// sox's own reading of one channel of a file: the larger magnitude of its "Maximum amplitude"
// and "Minimum amplitude" (stat reports the extreme values, not magnitudes).
double SoxPeak(const std::string& path, int channel) {
    int status = -1;
    // sox writes the figures of stat to the error stream, hence the redirection into the captured
    // output.
    const std::string out =
        fs_test::Run("sox '" + path + "' -n remix " + std::to_string(channel) + " stat 2>&1", &status);
    const size_t max = out.find("Maximum amplitude:");
    const size_t min = out.find("Minimum amplitude:");
    // A negative result can't be a magnitude, so the comparison in the test fails instead of
    // passing by chance.
    if (max == std::string::npos || min == std::string::npos)
        return -1.0;
    // 18 is the length of either label with its colon; stod skips the blanks before the number.
    return std::max(std::fabs(std::stod(out.substr(max + 18))), std::fabs(std::stod(out.substr(min + 18))));
}

TEST(LevelMeter, PeakOfAFloatFileEqualsWhatSoxReads) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed";
    fs_test::TempDir dir;
    const std::string path = dir / "noise.wav";
    int status = -1;
    // Noise on the left, a tone on the right.
    fs_test::Run("sox -n -r 48000 -c 2 -e floating-point -b 32 '" + path + "' synth 2 whitenoise sine 997 vol 0.7 2>&1",
                 &status);
    auto file = media::OpenMediaFile(fs_test::W(path));
    ASSERT_TRUE(file) << "sox made no readable file";
    auto origin = file->GetOriginAudioFormat(0);
    ASSERT_TRUE(origin);
    auto format = std::make_shared<media::AudioFormat>();
    // Keeps the file's own rate and channel count, as resampling or mixing could change the peaks
    // that sox reads from the same file.
    format->Setup(AudioCodecType::PCM32Float, origin->GetSampleFrequency(), origin->GetNumberOfChannels());
    ASSERT_TRUE(file->SetupAudioStreaming(0, format, L"meter"));
    Core::LevelMeter meter;
    meter.ConnectMediaSource(file);
    int64_t frames = 0;
    // The bound keeps the test from hanging should the source never report its end, which is a
    // buffer without audio.
    for (int guard = 0; guard < 100000; ++guard) {
        const media::MediaBuffer b = meter.GetMediaData();
        if (!b.audio)
            break;
        frames += b.audio->GetNumPcmSamples();
    }
    // Two seconds at 48000 Hz. A shorter count would mean that the peak doesn't cover the whole
    // file.
    EXPECT_EQ(frames, 96000);
    // The first read of this meter, so it covers everything pulled in the loop.
    const Core::StereoLevels levels = meter.GetStereoLevels();
    // sox counts channels from 1. It prints six decimals, which sets the tolerance.
    EXPECT_NEAR(levels.Left, SoxPeak(path, 1), 1e-6);
    EXPECT_NEAR(levels.Right, SoxPeak(path, 2), 1e-6);
    // If the right channel were silent, both readings would be near 0 and agree, so the tone
    // itself is checked too.
    EXPECT_GT(levels.Right, 0.5f) << "the tone is in the file";
}

// Taking int values lets the lists mix numbers and characters without a cast for each one.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) { return std::vector<uint8_t>(values.begin(), values.end()); }

TEST(LevelChunks, LevelWordsAreClampedAndIdentifiersPrefixed) {
    struct Case {
        float left, right;
        std::vector<uint8_t> words;
    };
    const Case cases[] = {
        {1.0f, 0.5f, Bytes({0xFF, 0x7F, 0xFF, 0x3F})},
        {1.5f, -0.2f, Bytes({0xFF, 0x7F, 0x00, 0x00})},
        {0.0f, std::numeric_limits<float>::quiet_NaN(), Bytes({0, 0, 0, 0})},
        {std::numeric_limits<float>::infinity(), 1e-4f, Bytes({0xFF, 0x7F, 0x03, 0x00})},
    };
    for (const Case& c : cases) {
        Core::BinaryBuffer buffer;
        Core::StereoLevels{c.left, c.right}.ToBinaryBuffer(buffer);
        // The chunk starts with its four-letter tag and a 32-bit little-endian length. The length
        // counts only the data after it, here two words of two bytes.
        std::vector<uint8_t> expected = {'m', 'l', 'v', 'l', 4, 0, 0, 0};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(buffer.GetBuffer(), expected) << c.left << " " << c.right;
    }

    const std::vector<uint8_t> level = {'m', 'l', 'v', 'l', 4, 0, 0, 0, 0xFF, 0x7F, 0xFF, 0x3F};
    Core::BinaryBuffer empty;
    // Passing an identifier puts a chunk for it in front, even when it is empty: the chunk then
    // has length 0 and no data.
    Core::StereoLevels{1.0f, 0.5f}.ToBinaryBuffer(empty, std::string_view());
    std::vector<uint8_t> expected = {'t', 'o', 'k', 'n', 0, 0, 0, 0};
    expected.insert(expected.end(), level.begin(), level.end());
    EXPECT_EQ(empty.GetBuffer(), expected);

    Core::BinaryBuffer cyrillic;
    // The length in the chunk counts UTF-8 bytes, not characters: these four letters take two
    // bytes each, which makes 8.
    Core::StereoLevels{1.0f, 0.5f}.ToBinaryBuffer(cyrillic, std::wstring_view(L"Эфир"));
    expected = {'t', 'o', 'k', 'n', 8, 0, 0, 0, 0xD0, 0xAD, 0xD1, 0x84, 0xD0, 0xB8, 0xD1, 0x80};
    expected.insert(expected.end(), level.begin(), level.end());
    EXPECT_EQ(cyrillic.GetBuffer(), expected);
    EXPECT_EQ(cyrillic.Size(), 20u + 8u);
}

// Nothing changes while the bytes fit. Otherwise the capacity becomes the next multiple of the
// step above the need: 10 + 7 = 17 gives 32 and 10 + 30 = 40 gives 48. A need of exactly 16 gives
// 32, a whole step further.
TEST(LevelChunks, EnsureFreeSpaceGrowsInWholeSteps) {
    struct Case {
        size_t step;
        size_t size;  // appended first
        size_t more;
        size_t capacity;  // after EnsureFreeSpace(more); 0: as the vector had it
    };
    const Case cases[] = {
        {16, 0, 5, 16}, {16, 0, 16, 32}, {16, 10, 3, 16}, {16, 10, 6, 16}, {16, 10, 7, 32}, {16, 10, 30, 48}, {100, 1, 0, 100},
    };
    for (const Case& c : cases) {
        Core::BinaryBuffer buffer(c.step);
        const std::vector<uint8_t> first(c.size, 0xAB);
        // Appending follows the step too: 10 bytes already take a capacity of 16, so 6 more fit
        // exactly and nothing grows.
        buffer.AppendBytes(first.data(), first.size());
        const size_t before = buffer.GetBuffer().capacity();
        buffer.EnsureFreeSpace(c.more);
        EXPECT_EQ(buffer.GetBuffer().capacity(), c.capacity ? c.capacity : before)
            << c.step << " " << c.size << " " << c.more;
        // Only room is reserved; the content keeps its size.
        EXPECT_EQ(buffer.Size(), c.size);
    }
    Core::BinaryBuffer unstepped;
    unstepped.EnsureFreeSpace(1000);
    EXPECT_EQ(unstepped.GetBuffer().capacity(), 0u) << "step 0 leaves growth to the vector";
    // Appends can be chained, and a null pointer is accepted together with a size of 0.
    unstepped.AppendBytes("ab", 2).AppendBytes(nullptr, 0).AppendBytes("c", 1);
    EXPECT_EQ(unstepped.GetBuffer(), Bytes({'a', 'b', 'c'}));
    const size_t capacity = unstepped.GetBuffer().capacity();
    // Clearing drops the content but keeps the memory, so a buffer can be filled again without
    // allocating.
    unstepped.Clear();
    EXPECT_TRUE(unstepped.Empty());
    EXPECT_EQ(unstepped.GetBuffer().capacity(), capacity);
    // The equal capacity checked below shows that the memory itself was handed over; a copy would
    // normally be allocated for its three bytes only.
    const std::vector<uint8_t> taken = std::move(unstepped.TakeBuffer());
    EXPECT_EQ(taken.capacity(), capacity);
}

// Reading changes only the members that are present with a usable type: the text "long" leaves the
// time at its default, while the whole number -60 is accepted as a level. Unknown members are
// ignored, and the result is still true.
TEST(SilenceThresholds, JsonReadsWhatIsPresentAndRoundTrips) {
    struct Case {
        const char* json;
        Core::SilenceAnalyzerThresholds expected;
    };
    Core::SilenceAnalyzerThresholds activation3000;
    activation3000.SignalActivationTime = 3000;
    Core::SilenceAnalyzerThresholds levels;
    levels.SignalActivationLevel = -30.5f;
    levels.SignalDeactivationLevel = -60.0f;
    const Case cases[] = {
        {R"({"SignalActivationTime": 3000})", activation3000},
        {R"({"SignalActivationLevel": -30.5, "SignalDeactivationLevel": -60, "SignalDeactivationTime": "long"})",
         levels},
        {R"({"Other": 1})", Core::SilenceAnalyzerThresholds()},
    };
    for (const Case& c : cases) {
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(c.json), json));
        Core::SilenceAnalyzerThresholds t;
        EXPECT_TRUE(t.SetFromJson(json));
        EXPECT_TRUE(t == c.expected) << c.json;
        EXPECT_FALSE(t != c.expected) << c.json;
    }
    // Sets each of the four members, so one forgotten in writing or reading shows up. The two
    // levels are exact in binary, so they can be compared for equality after the trip through
    // text.
    Core::SilenceAnalyzerThresholds custom;
    custom.SignalDeactivationTime = 7000;
    custom.SignalActivationTime = 1500;
    custom.SignalActivationLevel = -41.25f;
    custom.SignalDeactivationLevel = -55.5f;
    JSON::Value json;
    custom.GetToJson(json);
    JSON::Value reparsed;
    // Goes through the text form and a new parse, so the numbers are tested as they would be
    // stored and not just as values in memory.
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(json.GetStringUtf8()), reparsed));
    Core::SilenceAnalyzerThresholds back;
    back.SetFromJson(reparsed);
    EXPECT_TRUE(back == custom);
    EXPECT_TRUE(back != Core::SilenceAnalyzerThresholds());
}

// One thread pulls while three read and one changes thresholds. The readers can't expect a given
// value, so they check what must hold at any moment.
TEST(LevelMeterThreads, PullersReadersAndThresholdsTogether) {
    Graph g;
    // Both buffers are filled before the threads start and not written again, so the pulling loop
    // changes only which one the source holds.
    auto quiet = FloatBuffer(2, 64);
    auto loud = FloatBuffer(2, 64);
    Fill(quiet, 0.25f);
    Fill(loud, 0.5f);
    constexpr int kPulls = 100000;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
        // r is captured by value, since the loop goes on to change it while the thread runs.
        threads.emplace_back([&, r] {
            std::vector<float> words(4);
            while (!done.load()) {
                if (r == 0) {
                    const Core::StereoLevels l = g.meter->GetStereoLevels();
                    // These are the only levels that can occur: nothing measured, quiet or loud.
                    // Both channels carry the same magnitude, so unequal sides would mix two
                    // different updates.
                    if (!(l.Left == 0.0f || l.Left == 0.25f || l.Left == 0.5f) || l.Left != l.Right)
                        ++badReads;
                } else {
                    g.meter->GetLevels(words);
                    // The audio has two channels, so the third word must be 0 however the read
                    // falls between updates.
                    if (words[0] != words[1] || words[2] != 0.0f)
                        ++badReads;
                }
                // The answer depends on timing and is dropped; the call is here to run alongside
                // the pulls and threshold changes.
                g.meter->IsSilent();
                ++reads;
            }
        });
    }
    threads.emplace_back([&] {
        Core::SilenceAnalyzerThresholds t;
        for (uint32_t i = 0; !done.load(); ++i) {
            // Runs through 100 to 149 ms, so successive updates really differ. Each is far below
            // the length of the audio pulled, so the meter must still end up with a signal.
            t.SignalActivationTime = 100 + i % 50;
            g.meter->UpdateThresholds(t);
        }
    });
    // Only this thread touches the source's buffer, which has no lock; the others use the meter
    // alone.
    for (int i = 0; i < kPulls; ++i) {
        g.source->buffer.audio = (i % 2) ? loud : quiet;
        ASSERT_TRUE(g.meter->GetMediaData().audio);
    }
    // Ends the four loops; the threads use locals of this test by reference and must be joined
    // before it returns.
    done = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_FALSE(g.meter->IsSilent()) << "a -12 dBFS signal for 133 s of audio";
    g.meter->GetStereoLevels();
    g.source->buffer.audio = loud;
    g.meter->GetMediaData();
    EXPECT_EQ(g.meter->GetStereoLevels().Left, 0.5f);
}

}  // namespace level_meter_test
