/*
 * Checks a node that resamples stereo audio from 44100 to 48000 Hz and delivers it in fixed-size
 * blocks. A rig puts the node behind a scripted source, and a pull loop drains it into one vector
 * of doubles, checking each block and noting its position. Samples of other formats are held
 * against a 64-bit float reference run, and a restarted stream against its own first run. The last
 * test feeds a sine to both the node and the sox tool and compares level and frequency. In each
 * setup the stream codec is agreed and the rates are set before the source is connected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-position.h"
#include "audio-stream-resampler.h"
#include "graph_test_kit.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"

using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

namespace {

// Tests keep the source beside the node because they go on steering it after the connection: they
// seek it, give it new steps and read its pull count.
struct ResamplerRig {
    std::shared_ptr<ScriptedSource> source;
    std::shared_ptr<media::IAudioStreamResampler> node;
};

// A source of `inputCodec` at 44100 Hz, stereo, 1000-frame buffers from frame 4411, behind a
// resampler to 48000 Hz delivering `streamCodec`.
ResamplerRig MakeResamplerRig(AudioCodecType inputCodec, AudioCodecType streamCodec, int buffers,
                              int64_t framesPerBuffer = 1000) {
    ResamplerRig rig;
    rig.source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(inputCodec, 2, framesPerBuffer, 44100));
    // The script holds exactly this many audio buffers and no audio tail, so later pulls give
    // buffers without audio, which is what ends the pull loop.
    rig.source->Script(std::vector<Step>(size_t(buffers), Step::Audio));
    // Frame 4411 at 44100 Hz is 4801.09 at 48000 Hz, so the start position has to be rounded; 4410
    // would give exactly 4800 and show nothing about rounding.
    EXPECT_TRUE(rig.source->SetMediaPosition(media::AudioPosition(4411, 44100)));
    rig.node = media::CreateAudioStreamResampler();
    EXPECT_EQ(rig.node->SuggestAudioFormat(streamCodec, rig.source->StreamId()), streamCodec);
    EXPECT_TRUE(rig.node->SetupResampling(2, 44100, 48000));
    rig.node->ConnectMediaSource(rig.source);
    return rig;
}

// Pulls until the node returns no audio (at most `limit` pulls); the audio as doubles.
std::vector<double> PullResampledAudio(media::IMediaSource& node, int limit, std::vector<int64_t>* positions,
                                       AudioCodecType codec) {
    std::vector<double> all;
    for (int i = 0; i < limit; ++i) {
        // The first buffer without audio ends the loop, whether it is the end of the source or a
        // null buffer from a stopped node.
        const media::MediaBuffer buffer = node.GetMediaData();
        if (!buffer.audio)
            break;
        EXPECT_EQ(buffer.audio->GetAudioCodecType(), codec);
        EXPECT_EQ(buffer.audio->GetSampleFrequency(), 48000u);
        // Holds only for a node still at its block size of 1024; a rig given another size can't
        // use this helper.
        EXPECT_EQ(buffer.audio->GetNumPcmSamples().value, 1024);
        // Positions are appended, so the caller passes an empty vector if it wants to compare them
        // with another run.
        positions->push_back(buffer.audio->GetAudioPositionCounter().value);
        const std::vector<double> samples = graph_test_kit::Samples(*buffer.audio);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

}  // namespace

TEST(AudioStreamResampler, BlocksPositionsAndWorkingFormats) {
    const int64_t first = 4411 * 48000 / 44100;  // rounded down
    std::vector<int64_t> referencePositions;
    ResamplerRig reference = MakeResamplerRig(AudioCodecType::PCM64Float, AudioCodecType::PCM64Float, 20);
    EXPECT_EQ(graph_test_kit::CastMask(*std::static_pointer_cast<media::IMediaSource>(reference.node)),
              graph_test_kit::kProcessorCasts | graph_test_kit::kCastResampler);
    const std::vector<double> expected =
        PullResampledAudio(*reference.node, 100, &referencePositions, AudioCodecType::PCM64Float);
    // 20000 input frames make 21768 output frames less the converter's delay: 21 blocks at most.
    ASSERT_GE(referencePositions.size(), 19u);
    ASSERT_LE(referencePositions.size(), 21u);
    // Blocks must join without gap or overlap: 4801, 5825, 6849 and so on.
    for (size_t i = 0; i < referencePositions.size(); ++i)
        EXPECT_EQ(referencePositions[i], first + int64_t(i) * 1024);

    // A tolerance of 0.0 demands the very same doubles as the reference. The paths through 24-bit
    // or 32-bit samples lose precision; 1e-6 is about eight steps of a 24-bit sample, each 2^-23
    // of full scale.
    struct Case {
        const char* name;
        AudioCodecType input;
        AudioCodecType stream;
        double tolerance;
    } const cases[] = {
        {"16-bit input converted to 64-bit float", AudioCodecType::PCM16Fixed, AudioCodecType::PCM64Float, 0.0},
        {"24-bit through 32-bit integers", AudioCodecType::PCM24Fixed, AudioCodecType::PCM24Fixed, 1e-6},
        {"32-bit float", AudioCodecType::PCM32Float, AudioCodecType::PCM32Float, 1e-6},
        {"planar input is read interleaved", AudioCodecType::PCM64FloatP, AudioCodecType::PCM64Float, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResamplerRig rig = MakeResamplerRig(c.input, c.stream, 20);
        std::vector<int64_t> positions;
        const std::vector<double> got = PullResampledAudio(*rig.node, 100, &positions, c.stream);
        EXPECT_EQ(positions, referencePositions);
        // Must stop the test on a mismatch, as the loop below indexes both vectors by the size of
        // one.
        ASSERT_EQ(got.size(), expected.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::fabs(got[i] - expected[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(AudioStreamResampler, RefusalsAndShortStreams) {
    // Planar stream codec: refused, and every pull is empty until an interleaved type is accepted.
    ResamplerRig rig = MakeResamplerRig(AudioCodecType::PCM16Fixed, AudioCodecType::PCM64Float, 50);
    ASSERT_TRUE(rig.node->GetMediaData().audio);  // running before the refusal
    const int pullsBefore = rig.source->Pulls();
    EXPECT_EQ(rig.node->SuggestAudioFormat(AudioCodecType::PCM32FloatP, rig.source->StreamId()),
              AudioCodecType::Undefined);
    // Asking with Undefined gets Undefined as well, so the refusal has not left the earlier 64-bit
    // float type in force.
    EXPECT_EQ(rig.node->SuggestAudioFormat(AudioCodecType::Undefined, rig.source->StreamId()),
              AudioCodecType::Undefined);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rig.node->GetMediaData().IsNull());
    // A stopped node must not pull its source, or input would be lost before a usable type is
    // accepted.
    EXPECT_EQ(rig.source->Pulls(), pullsBefore);
    EXPECT_EQ(rig.node->SuggestAudioFormat(AudioCodecType::PCM32Float, rig.source->StreamId()),
              AudioCodecType::PCM32Float);
    EXPECT_TRUE(rig.node->GetMediaData().audio);

    // Queries for another stream, zero rates and sizes below one frame.
    EXPECT_EQ(rig.node->SuggestAudioFormat(AudioCodecType::Undefined, media::MediaStreamID(std::wstring(L"x"))),
              AudioCodecType::Undefined);
    // Unlike the planar type above, this refusal does not stop the node: the 512-frame pull
    // further down still expects audio.
    EXPECT_EQ(rig.node->SuggestAudioFormat(AudioCodecType::MP3, rig.source->StreamId()), AudioCodecType::Undefined);
    EXPECT_FALSE(rig.node->SetupResampling(2, 0, 48000));
    EXPECT_FALSE(rig.node->SetupResampling(0, 44100, 48000));
    // A request of 0 is answered with the size in force, 1024, while 512 replaces it. The 256
    // asked for another stream changes nothing, so the answer stays 512.
    EXPECT_EQ(rig.node->SuggestAudioBufferSampleSize(0, rig.source->StreamId()).value, 1024);
    EXPECT_EQ(rig.node->SuggestAudioBufferSampleSize(512, rig.source->StreamId()).value, 512);
    EXPECT_EQ(rig.node->SuggestAudioBufferSampleSize(256, media::MediaStreamID(std::wstring(L"x"))).value, 512);
    EXPECT_EQ(rig.node->GetMediaData().audio->GetNumPcmSamples().value, 512);  // previous setup still runs

    // 500 input frames never make a block: only the source's end buffers come out.
    ResamplerRig shortRig = MakeResamplerRig(AudioCodecType::PCM64Float, AudioCodecType::PCM64Float, 1, 500);
    // 500 frames at 44100 Hz become about 544 at 48000 Hz, short of one 1024-frame block. The
    // remainder is not delivered as a smaller block, and the end buffers still carry the source's
    // stream id.
    for (int i = 0; i < 3; ++i) {
        const media::MediaBuffer buffer = shortRig.node->GetMediaData();
        EXPECT_FALSE(buffer.audio);
        EXPECT_TRUE(buffer.streamId == shortRig.source->StreamId());
    }

    // Other streams and video pass through as they are.
    ResamplerRig mixed = MakeResamplerRig(AudioCodecType::PCM64Float, AudioCodecType::PCM64Float, 0);
    // The rig was made with zero audio steps, so these two are the first the node meets.
    mixed.source->Script({Step::Foreign, Step::Video});
    const media::MediaBuffer foreign = mixed.node->GetMediaData();
    // The same pointer shows that the buffer is handed on, not copied or resampled.
    EXPECT_EQ(foreign.audio.get(), mixed.source->LastDelivered().audio.get());
    EXPECT_TRUE(mixed.node->GetMediaData().video);
}

TEST(AudioStreamResampler, ClearProcessingStateRestartsFromTheNextInput) {
    ResamplerRig rig = MakeResamplerRig(AudioCodecType::PCM64Float, AudioCodecType::PCM64Float, 100);
    std::vector<int64_t> positions;
    // Here the limit ends the loop, not the source: 5 blocks are 5120 output frames, or about 4704
    // input frames out of 100000.
    const std::vector<double> firstRun = PullResampledAudio(*rig.node, 5, &positions, AudioCodecType::PCM64Float);
    // Seek back and restart: same positions, same samples as the first time.
    ASSERT_TRUE(rig.source->SetMediaPosition(media::AudioPosition(4411, 44100)));
    // Seeking alone is not enough: input frames kept from before the seek would mix into the first
    // new blocks, and the exact comparison below would fail.
    rig.node->ClearProcessingState();
    std::vector<int64_t> again;
    EXPECT_EQ(PullResampledAudio(*rig.node, 5, &again, AudioCodecType::PCM64Float), firstRun);
    EXPECT_EQ(again, positions);
    // Goes further than clearing the state: the source is disconnected too, so the next pull gives
    // a null buffer.
    rig.node->Reset();
    EXPECT_TRUE(rig.node->GetMediaData().IsNull());
    EXPECT_EQ(rig.node->QueryMediaSource(), nullptr);
}

namespace {

// A stereo 997 Hz sine at 44100 Hz in 64-bit float, 1000 frames a buffer, for `seconds`.
class ResamplerSineSource : public media::IMediaSource {
public:
    // Length in frames: 3 seconds are 132300, delivered as 132 full buffers and a last one of 300.
    explicit ResamplerSineSource(int seconds) : _total(int64_t(seconds) * 44100) {
        _format = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM64Float, 44100, 2);
    }
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer out;
        out.streamId = _id;
        // Past the end the buffer keeps its stream id but has no audio, which the pull loop takes
        // as the end.
        if (_next >= _total)
            return out;
        const int64_t n = std::min<int64_t>(1000, _total - _next);
        std::vector<double> samples(size_t(n) * 2);
        // The phase comes from the absolute frame number, so the sine runs on smoothly across
        // buffer borders; a jump there would disturb the measured frequency.
        for (int64_t i = 0; i < n; ++i)
            samples[size_t(2 * i)] = samples[size_t(2 * i + 1)] =
                0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * double(_next + i) / 44100.0);
        out.audio = media::AudioBuffer::Allocate(_format, media::SampleCounter(n));
        out.audio->PutAudioSamplesToBufferInterleaved(samples.data(), 0, n);
        // The position is that of the buffer's first frame, so it is set before the counter moves
        // on.
        out.audio->SetAudioPositionCounter(_next);
        _next += n;
        // Records exactly what the node was fed, so that sox later resamples the same input.
        raw.insert(raw.end(), samples.begin(), samples.end());
        return out;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return 0;
    }
    const media::MediaStreamID& Id() const { return _id; }
    std::vector<double> raw;

private:
    std::shared_ptr<const media::AudioFormat> _format;
    media::MediaStreamID _id{std::wstring(L"sine")};
    int64_t _total;
    int64_t _next = 0;
};

struct SoxStat {
    double rms = 0;
    double frequency = 0;
};

// The number after `label` in sox's stat report.
bool SoxStatValue(const std::string& text, const std::string& label, double& value) {
    // The label must match the report to the blank. For "RMS     amplitude:     0.353553" the
    // number is read after the colon, with strtod skipping the blanks.
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return false;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str() + colon + 1, &end);
    // If strtod found no number, the end pointer has not moved, and the value must not be used.
    return end != text.c_str() + colon + 1;
}

bool ReadSoxStat(const std::string& file, const std::string& format, SoxStat& stat) {
    std::string text;
    // The stat effect reports on stderr, hence the redirection. Measuring channel 1 is enough,
    // since both channels carry the same sine. Raw files need the format options; a WAV file
    // describes itself, so its format is empty.
    if (!lavx_test::RunTool("sox " + format + " '" + file + "' -n remix 1 stat 2>&1", &text))
        return false;
    return SoxStatValue(text, "RMS     amplitude", stat.rms) && SoxStatValue(text, "Rough   frequency", stat.frequency);
}

// Writes bare interleaved doubles without a header, so the reader must be told rate, type and
// channels. The stream closes on return, before sox opens the file.
void WriteResamplerRaw(const std::filesystem::path& path, const std::vector<double>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(double)));
}

}  // namespace

TEST(AudioStreamResampler, MatchesSoxOnASine) {
    if (std::system("command -v sox >/dev/null 2>&1 && command -v timeout >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox or timeout is not installed";
    lavx_test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    auto source = std::make_shared<ResamplerSineSource>(3);
    auto node = media::CreateAudioStreamResampler();
    node->SelectStreamToProcess(source->Id(), media::MediaType::Audio);
    ASSERT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM64Float, source->Id()), AudioCodecType::PCM64Float);
    ASSERT_TRUE(node->SetupResampling(2, 44100, 48000));
    node->ConnectMediaSource(source);
    std::vector<int64_t> positions;
    const std::vector<double> out = PullResampledAudio(*node, 1000, &positions, AudioCodecType::PCM64Float);
    // 3 seconds make 144000 output frames, at most 140 whole blocks or 143360 frames. Above 140000
    // frames means at least 137 blocks came out; the factor 2 is for the channels.
    ASSERT_GT(out.size(), size_t(2 * 140000));

    const std::string raw = "-t raw -e floating-point -b 64 -c 2";
    WriteResamplerRaw(folder.Path() / "in.raw", source->raw);
    WriteResamplerRaw(folder.Path() / "node.raw", out);
    const std::string in = (folder.Path() / "in.raw").string(), ref = (folder.Path() / "ref.wav").string();
    ASSERT_TRUE(lavx_test::RunTool("sox " + raw + " -r 44100 '" + in + "' -r 48000 '" + ref + "' rate -h 2>&1"));
    SoxStat ours, theirs;
    ASSERT_TRUE(ReadSoxStat((folder.Path() / "node.raw").string(), raw + " -r 48000", ours));
    ASSERT_TRUE(ReadSoxStat(ref, "", theirs));
    EXPECT_NEAR(ours.frequency, theirs.frequency, 1.0);
    EXPECT_NEAR(ours.frequency, 997.0, 5.0);
    // Level is compared as a ratio in decibels: 0.05 dB allows the two RMS values to differ by
    // about 0.6 percent. Totals are compared and not samples, because the node's output stops at
    // its last whole block.
    EXPECT_NEAR(20.0 * std::log10(ours.rms / theirs.rms), 0.0, 0.05);
}
