/*
 * Checks the media graph's MPX encoder node by comparing its blocks with what the bare DSP encoder
 * gives for the same input. A repeatable stereo signal goes into a source, the node pulls it and
 * hands out mono blocks at 192 kHz, 1024 samples long unless another size was accepted, and
 * ReferenceMpx encodes the whole signal in one go to get the expected samples. The node has no
 * encoder until SuggestAudioFormat accepts an output format, so a test that wants audio selects
 * the stream, connects the source and suggests the format before it pulls. Further tests cover
 * refused parameters, buffers of other streams, underruns, statistics, calls from a second thread
 * and allocations during pulls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AllocationCounter.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "device_test_kit.h"
#include "errors/ErrInfo.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "graph_test_kit.h"
#include "mediafile/media-file-iface.h"
#include "mpx-encoder.h"
#include "recdevs/audio-device-recorder.h"
#include "text/text_conv.h"

using media::AudioCodecType;

namespace mpx_encoder_test {

using namespace graph_test_kit;

const auto kStereoFloat48k = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);

// At these rates one input frame stands for 192000 / 48000 = 4 output samples, which is the basis
// of the size checks below: 256 frames are nominally one block of 1024. The multiple 12 gives a
// work rate of 12 x 19 kHz = 228 kHz, the lowest of the supported ones.
mpx::CreateMpxEncoderParamsBase MpxParams(uint32_t inRate = 48000) {
    mpx::CreateMpxEncoderParamsBase p;
    p.InSampleFreq = inRate;
    p.OutSampleFreq = 192000;
    p.Multiple_19K = 12;
    return p;
}

// Frame f of the programme: left and right whose mean is MonoOf(f), a multiple of 1/256.
double LeftOf(int64_t f) {
    // For f >= 0 the numerator runs from -48 to 48, so the value stays within +/-0.375. Frame 100,
    // for example, gives (3 - 48) / 128 = -0.3515625.
    return double(f % 97 - 48) / 128.0;
}
// Stays within +/-15/64. The period of 31 has no common factor with the 97 of the left channel, so
// the pair repeats only after 3007 frames and a swapped, lost or doubled stretch shows up in the
// comparison.
double RightOf(int64_t f) {
    return double(f % 31 - 15) / 64.0;
}
double MonoOf(int64_t f) {
    return (LeftOf(f) + RightOf(f)) / 2.0;
}

// Declared ahead of its definition because PushProgramme below already needs it.
std::vector<double> Programme(int64_t first, int64_t frames);

// Pushes `frames` programme frames from `first` as one buffer of the format.
void PushProgramme(QueuedSource& source, int64_t first, int64_t frames,
                   const std::shared_ptr<const media::AudioFormat>& format = kStereoFloat48k) {
    source.PushAudio(format, Programme(first, frames));
}

// The DSP encoder on its own, given the interleaved stereo programme at once: what the node must
// deliver for the same programme, whatever the buffers it arrives in.
template <class T>
class WholeProgramme final : public mpx::IMpxEncoderAudioSource<T> {
public:
    // The range constructor converts the doubles to T. For float this loses nothing with the
    // programme's values, which are small multiples of 1/128 and 1/64.
    explicit WholeProgramme(const std::vector<double>& stereo) : _samples(stereo.begin(), stereo.end()) {}
    // Hands over the whole signal on the first call and an empty result afterwards, which tells
    // the encoder that the input has ended. The count is in stereo frames, half the number of
    // samples, and the pointer refers to _samples, so this object must outlive its use.
    std::pair<const T*, unsigned long> GetAudioData() override {
        if (std::exchange(_given, true) || _samples.empty())
            return {nullptr, 0};
        return {_samples.data(), (unsigned long)(_samples.size() / 2)};
    }

private:
    std::vector<T> _samples;
    bool _given = false;
};

// T chooses the float or the double encoder and must match the one the node uses for the tested
// output format, because most callers compare the samples for exact equality.
template <class T = float>
std::vector<double> ReferenceMpx(const std::vector<double>& stereo, const mpx::CreateMpxEncoderParamsBase& base = MpxParams()) {
    mpx::CreateMpxEncoderParams<T> p;
    // Assigning through the base reference copies the common settings and leaves the fields that
    // CreateMpxEncoderParams adds, such as AudioSource, to be set separately.
    static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = base;
    p.AudioSource = std::make_shared<WholeProgramme<T>>(stereo);
    auto encoder = mpx::CreateMpxEncoder<T>(p);
    // Room for 65536 samples. One call has to deliver everything, and the longest programme used
    // here, 1600 frames, is nominally 6400 output samples.
    std::vector<T> out(1 << 16);
    // The return value is the number of samples produced. The rest of the buffer is cut off below,
    // so the length of the result shows where the encoder ran dry.
    const unsigned long n = encoder->GetMpxOutputDataBuffer(out.data(), (unsigned long)out.size());
    return std::vector<double>(out.begin(), out.begin() + long(n));
}

std::vector<double> Programme(int64_t first, int64_t frames) {
    std::vector<double> samples;
    // Frames are numbered absolutely, so consecutive pushes such as (0, 200) and (200, 200)
    // continue the same signal without a seam and equal one push of (0, 400).
    for (int64_t f = first; f < first + frames; ++f) {
        samples.push_back(LeftOf(f));
        samples.push_back(RightOf(f));
    }
    return samples;
}

// A node wired to a queued source, still without an output format. Each test suggests the format
// itself, since that step creates the encoder and can throw.
struct MpxChain {
    std::shared_ptr<QueuedSource> source = std::make_shared<QueuedSource>();
    std::shared_ptr<media::IMpxEncoder> node;

    explicit MpxChain(const mpx::CreateMpxEncoderParamsBase& params = MpxParams())
        : node(media::CreateMpxEncoder(params)) {
        // The node is told which stream to encode by the id of the source's own buffers. Buffers
        // with another id are passed through instead.
        node->SelectStreamToProcess(source->StreamId(), media::MediaType::Audio);
        node->ConnectMediaSource(source);
    }
};

TEST(MpxEncoderNode, FloatOutputAtTheOutputRateIsTheEncodersOwn) {
    MpxChain chain;
    EXPECT_EQ(CastMask(static_cast<media::IMediaSource&>(*chain.node)), kProcessorCasts);
    // Asking with Undefined is a query: it returns the current output format and changes nothing.
    // Before the first accepted suggestion that is Undefined.
    EXPECT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::Undefined, {}), AudioCodecType::Undefined);
    ASSERT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId()),
              AudioCodecType::PCM32Float);
    EXPECT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::Undefined, {}), AudioCodecType::PCM32Float);
    // 200 frames are nominally 800 output samples, so a block of 1024 needs input from more than
    // one buffer and the node has to carry the remainder over to the next pull.
    for (int i = 0; i < 8; ++i)
        PushProgramme(*chain.source, i * 200, 200);  // blocks do not line up with input buffers
    const std::vector<double> reference = ReferenceMpx(Programme(0, 1600));
    ASSERT_GT(reference.size(), 5000u);
    // Six blocks hold 6 x 1024 = 6144 samples. The reference must end before that, otherwise the
    // sixth block would have no padded tail to check.
    ASSERT_LT(reference.size(), 6144u);
    std::vector<double> delivered;
    for (int block = 0; block < 6; ++block) {
        const media::MediaBuffer out = chain.node->GetMediaData();
        ASSERT_TRUE(out.audio) << block;
        EXPECT_EQ(out.streamId, chain.source->StreamId());
        const auto format = out.audio->GetAudioFormatPtr();
        EXPECT_EQ(format->GetCodecType(), AudioCodecType::PCM32Float);
        EXPECT_EQ(format->GetSampleFrequency(), 192000u);
        EXPECT_EQ(format->GetNumberOfChannels(), 1u);
        // The position is 0 on later blocks too, so it is no running position within the output.
        EXPECT_EQ(out.audio->GetAudioPositionCounter(), 0);
        const std::vector<double> samples = Samples(*out.audio);
        ASSERT_EQ(samples.size(), 1024u);
        delivered.insert(delivered.end(), samples.begin(), samples.end());
    }
    // With the input used up and the encoder drained, the seventh pull gives no audio instead of a
    // block of pure silence.
    EXPECT_FALSE(chain.node->GetMediaData().audio);
    // The last block's tail, after the encoder ran dry, is zero.
    std::vector<double> expected = reference;
    // Extends the reference with zeros to the delivered length. The comparison is exact, because
    // widening float to double changes no value.
    expected.resize(delivered.size(), 0.0);
    EXPECT_EQ(delivered, expected);
}

TEST(MpxEncoderNode, SixteenBitOutputGoesThroughTheDoubleEncoder) {
    MpxChain chain;
    ASSERT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::PCM16Fixed, chain.source->StreamId()),
              AudioCodecType::PCM16Fixed);
    // 16-bit input is converted for the encoder too; the programme's values are exact in 16 bits.
    PushProgramme(*chain.source, 0, 512, std::make_shared<const media::AudioFormat>(AudioCodecType::PCM16Fixed, 48000, 2));
    // The double reference is needed here: the node computes in double and rounds to 16 bits at
    // the end.
    const std::vector<double> reference = ReferenceMpx<double>(Programme(0, 512));
    ASSERT_GT(reference.size(), 1024u);
    const media::MediaBuffer out = chain.node->GetMediaData();
    ASSERT_TRUE(out.audio);
    EXPECT_EQ(out.audio->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
    const std::vector<double> samples = Samples(*out.audio);
    ASSERT_EQ(samples.size(), 1024u);
    // The tolerance is one step of a 16-bit sample, since the delivered values were quantised and
    // the reference was not. Only the first 1024 reference samples are compared.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_NEAR(samples[i], reference[i], 1.0 / 32768) << i;
}

// Each case breaks one setting of an otherwise valid set, so the expected text belongs to exactly
// that check. The texts are compared letter by letter, including their spelling.
TEST(MpxEncoderNode, UnsupportedCreationParametersRaiseTheirTexts) {
    struct Case {
        mpx::CreateMpxEncoderParamsBase params;
        const char* text;
    };
    std::vector<Case> cases(5, Case{MpxParams(), ""});
    cases[0].params.InSampleFreq = 32000;
    cases[0].text = "wrong input sample frequency; only 44100 and 48000 supported";
    // 9 is divisible by 3 but not by 2, which is enough to be refused.
    cases[1].params.Multiple_19K = 9;
    cases[1].text = "wrong 'Multiple_19K' factor, must be multiple of 2 and multple of 3";
    cases[2].params.PreEmphType = 7;
    cases[2].text = "wrong FM pre-emphasis filter type";
    // 60 passes the divisibility check, being a multiple of both 2 and 3, but 60 x 19 = 1140 kHz
    // is not among the supported work rates. This reaches the later check.
    cases[3].params.Multiple_19K = 60;
    cases[3].text = "wrong MPX work sample frequency; only 228/456/684/912 KHz supported";
    cases[4].params.OutSampleFreq = 96000;
    cases[4].text = "wrong MPX output sample frequency; at least 128 KHz required";
    for (const Case& c : cases) {
        // Building the node with bad settings does not throw. They are examined when a format is
        // suggested, which is why only that call stands in the try block.
        MpxChain chain(c.params);
        PushProgramme(*chain.source, 0, 256);
        try {
            chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // After the exception the node must be as if no format had been suggested: it reports
        // Undefined, gives no audio although 256 frames are queued, refuses the ratio and counts
        // no clipping.
        EXPECT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::Undefined, {}), AudioCodecType::Undefined);
        EXPECT_FALSE(chain.node->GetMediaData().audio);
        EXPECT_FALSE(chain.node->SetIoRatio(1.0f, 100));
        EXPECT_EQ(chain.node->GetNumClipperTriggers(), 0u);
    }
}

TEST(MpxEncoderNode, ABlockOf4096IsPaddedWithZerosWhenTheInputRunsDry) {
    MpxChain chain;
    // The block size may be set before the format. The accepted size is returned, and 0 means that
    // the request was refused.
    ASSERT_EQ(int64_t(chain.node->SuggestAudioBufferSampleSize(4096, chain.source->StreamId())), 4096);
    // A stream id other than the selected one is refused, and the 4096 accepted before stays in
    // force, as the block size below shows.
    EXPECT_EQ(int64_t(chain.node->SuggestAudioBufferSampleSize(4096, media::MediaStreamID(std::wstring(L"x")))), 0);
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    PushProgramme(*chain.source, 0, 250);  // under 1000 output samples
    const std::vector<double> reference = ReferenceMpx(Programme(0, 250));
    ASSERT_GT(reference.size(), 0u);
    ASSERT_LT(reference.size(), 1000u);
    const media::MediaBuffer out = chain.node->GetMediaData();
    ASSERT_TRUE(out.audio);
    const std::vector<double> samples = Samples(*out.audio);
    ASSERT_EQ(samples.size(), 4096u);
    // The 250 frames fill less than a quarter of the block: encoded samples come first, then zeros
    // to the end.
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], i < reference.size() ? reference[i] : 0.0) << i;
    // A pull without audio still names the stream, so a consumer can tell which stream had nothing
    // to give.
    const media::MediaBuffer dry = chain.node->GetMediaData();
    EXPECT_FALSE(dry.audio);
    EXPECT_EQ(dry.streamId, chain.source->StreamId());
}

// The encoder reads two interleaved channels per frame: input of another channel count goes
// through the staging buffer (missing channels silent, extra ones dropped), never read past.
TEST(MpxEncoderNode, InputOfOtherChannelCountsIsReadAsStereo) {
    MpxChain chain;
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    chain.source->PushAudio(std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 1),
                            std::vector<double>(512, 0.5));
    // Only the first two of the six channels, 0.25 and 0.5, may reach the encoder. The 0.75 in the
    // others would change the result if the channels were mixed down or misread.
    std::vector<double> surround;
    for (int f = 0; f < 512; ++f)
        surround.insert(surround.end(), {0.25, 0.5, 0.75, 0.75, 0.75, 0.75});
    chain.source->PushAudio(std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 6), surround);
    // What the encoder should see: the mono buffer as left 0.5 with a silent right channel, not
    // copied to both sides, followed by the first two channels of the six-channel buffer.
    std::vector<double> stereo;
    for (int f = 0; f < 512; ++f)
        stereo.insert(stereo.end(), {0.5, 0.0});
    for (int f = 0; f < 512; ++f)
        stereo.insert(stereo.end(), {0.25, 0.5});
    const std::vector<double> reference = ReferenceMpx(stereo);
    // Three full blocks are compared, so the reference has to cover 3 x 1024 samples without any
    // padding.
    ASSERT_GT(reference.size(), 3072u);
    for (int block = 0; block < 3; ++block) {
        const media::MediaBuffer out = chain.node->GetMediaData();
        ASSERT_TRUE(out.audio);
        EXPECT_EQ(Samples(*out.audio),
                  std::vector<double>(reference.begin() + block * 1024, reference.begin() + (block + 1) * 1024))
            << block;
    }
}

TEST(MpxEncoderNode, BlockSizesOutsideOneFrameToAMillionAreRefused) {
    MpxChain chain;
    EXPECT_EQ(int64_t(chain.node->SuggestAudioBufferSampleSize(0, chain.source->StreamId())), 0);
    EXPECT_EQ(int64_t(chain.node->SuggestAudioBufferSampleSize(-5, chain.source->StreamId())), 0);
    // 2 to the power of 40 samples lies far above the limit and also does not fit in 32 bits, so a
    // size cut to 32 bits, which would be 0, cannot slip through as something else.
    EXPECT_EQ(int64_t(chain.node->SuggestAudioBufferSampleSize(int64_t(1) << 40, chain.source->StreamId())), 0);
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    PushProgramme(*chain.source, 0, 256);
    const media::MediaBuffer out = chain.node->GetMediaData();
    ASSERT_TRUE(out.audio);
    // The refused sizes left the default of 1024 untouched.
    EXPECT_EQ(out.audio->GetNumPcmSamples(), 1024);
}

TEST(MpxEncoderNode, BuffersOfOtherStreamsFollowTheBlockTheyWerePulledFor) {
    MpxChain chain;
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    // This second source serves only to make a buffer that carries another stream id.
    QueuedSource other(media::MediaStreamID(std::wstring(L"other")));
    PushProgramme(other, 0, 16);
    const media::MediaBuffer foreign = other.GetMediaData();
    // The foreign buffer is queued ahead of the programme, so the node meets it while collecting
    // input for its first block and has to keep it back until that block is out.
    chain.source->Push(foreign);
    PushProgramme(*chain.source, 0, 256);
    const media::MediaBuffer first = chain.node->GetMediaData();
    ASSERT_TRUE(first.audio);
    EXPECT_EQ(first.audio->GetSampleFrequency(), 192000u);
    const media::MediaBuffer second = chain.node->GetMediaData();
    // Comparing the pointers shows that the foreign audio is passed on as the same object, neither
    // copied nor encoded.
    EXPECT_EQ(second.audio.get(), foreign.audio.get());
    EXPECT_EQ(second.streamId, foreign.streamId);
}

TEST(MpxEncoderNode, ClipperTriggersAreCountedOncePerCall) {
    MpxChain chain;
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    // 2048 interleaved samples of 1.5 lie above full scale, so the clipper has to act within the
    // single block pulled.
    chain.source->PushAudio(kStereoFloat48k, std::vector<double>(2048, 1.5));  // 1024 frames, all over
    const media::MediaBuffer out = chain.node->GetMediaData();
    ASSERT_TRUE(out.audio);
    EXPECT_GT(chain.node->GetNumClipperTriggers(), 0u);
    // Reading the count resets it, so without a pull in between the second call gives 0.
    EXPECT_EQ(chain.node->GetNumClipperTriggers(), 0u);
}

// Follows the settings through the node's states: kept while there is no encoder, applied when one
// is created, carried over by ClearProcessingState and dropped by Reset.
TEST(MpxEncoderNode, ParametersDefaultsAndTheirLife) {
    MpxChain chain;
    const mpx::MpxEncoderParams defaults{};
    EXPECT_EQ(defaults.ClipperType, 2u);
    EXPECT_EQ(defaults.GainPilot, 0.08);
    EXPECT_EQ(defaults.Mpx0dbRef, -12.0);
    mpx::MpxEncoderParams changed;
    changed.GainMono = 0.5;
    changed.RdsChannelShift = 3;
    // Accepted without an encoder and remembered, although GetParameters goes on returning the
    // defaults until a format has been suggested.
    chain.node->SetParameters(changed);
    EXPECT_EQ(chain.node->GetParameters(), defaults);  // no encoder yet
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    EXPECT_EQ(chain.node->GetParameters(), changed);
    chain.node->ClearProcessingState();  // a fresh encoder with the kept values
    EXPECT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::Undefined, {}), AudioCodecType::PCM32Float);
    EXPECT_EQ(chain.node->GetParameters(), changed);
    // Succeeds because an encoder exists. In the test of unsupported parameters the same call
    // returns false for want of one.
    EXPECT_TRUE(chain.node->SetIoRatio(1.0001f, 4800));
    // Unlike ClearProcessingState, Reset also disconnects the source and forgets the changed
    // settings.
    chain.node->Reset();
    EXPECT_FALSE(chain.node->QueryMediaSource());
    EXPECT_EQ(chain.node->GetParameters(), defaults);
    EXPECT_TRUE(chain.node->GetMediaData().IsNull());
}

TEST(MpxEncoderNode, SuggestingDoubleAfterFloatReplacesTheEncoder) {
    MpxChain chain;
    chain.node->SuggestAudioFormat(AudioCodecType::PCM32Float, chain.source->StreamId());
    EXPECT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::PCM64Float, chain.source->StreamId()),
              AudioCodecType::PCM64Float);
    // A compressed format is refused with Undefined, yet the double encoder stays in place, as the
    // codec type of the block pulled below shows.
    EXPECT_EQ(chain.node->SuggestAudioFormat(AudioCodecType::MP3, chain.source->StreamId()), AudioCodecType::Undefined);
    PushProgramme(*chain.source, 0, 512);
    const std::vector<double> reference = ReferenceMpx<double>(Programme(0, 512));
    ASSERT_GT(reference.size(), 1024u);
    const media::MediaBuffer out = chain.node->GetMediaData();
    ASSERT_TRUE(out.audio);
    EXPECT_EQ(out.audio->GetAudioCodecType(), AudioCodecType::PCM64Float);
    // The programme arrives as 32-bit float and is widened exactly for the double encoder.
    EXPECT_EQ(Samples(*out.audio), std::vector<double>(reference.begin(), reference.begin() + 1024));
}

TEST(MpxEncoderNode, StatisticsMeasureThePullsWhenSwitchedOn) {
    MpxChain chain;
    std::wostringstream off;
    // While the statistics are off, nothing at all is written, not even the heading.
    chain.node->CollectStatistic(off);
    EXPECT_EQ(off.str(), L"");
    chain.node->EnableStatistic(true);
    EXPECT_TRUE(chain.node->IsEnabledStatistic());
    // The chain has neither input nor an output format, but both pulls count as steps.
    chain.node->GetMediaData();
    chain.node->GetMediaData();
    std::wostringstream on;
    chain.node->CollectStatistic(on);
    // rfind with position 0 tests for a prefix. The timing figures after it differ from run to run
    // and are not compared.
    EXPECT_EQ(on.str().rfind(L"STATISTICS: MPX and RDS encoders (mks): steps=2", 0), 0u) << on.str();
}

// The programme as 32-bit float samples, interleaved.
std::vector<float> ProgrammeFloats(int64_t frames) {
    const std::vector<double> samples = Programme(0, frames);
    return std::vector<float>(samples.begin(), samples.end());
}

// A float WAV file of the programme, converted by sox from the raw samples.
bool WriteProgrammeWave(const std::filesystem::path& folder, int64_t frames, std::filesystem::path& wave) {
    const std::vector<float> samples = ProgrammeFloats(frames);
    const std::filesystem::path raw = folder / "programme.raw";
    {
        // The inner scope closes the stream, and so writes out its buffer, before sox opens the
        // file.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        if (!out)
            return false;
    }
    wave = folder / "programme.wav";
    // Raw samples have no header, so rate, channels, encoding and width are given on the command
    // line and must match what was written above.
    return lavx_test::RunTool("sox -t raw -r 48000 -c 2 -e floating-point -b 32 '" + raw.string() + "' '" +
                              wave.string() + "' 2>/dev/null");
}

// The programme source runs dry: a live capture with nothing more captured, or a file at its
// end. The blocks the encoder cannot fill go out as before, the first padded with silence to the
// full block and then none (which a render plays as silence); the capture's are underruns,
// counted also while the statistics are off and shown once they are read on; the file's end is
// none.
TEST(MpxEncoderNode, BlocksADrySourceCannotFillAreUnderrunsUnlessItEnded) {
    // At four samples per frame this is nominally 3840, but what counts is what the encoder hands
    // out: the two checks below require more than two blocks and less than three.
    constexpr int64_t kFrames = 960;  // two full output blocks and a padded one
    const std::vector<double> reference = ReferenceMpx(Programme(0, kFrames));
    ASSERT_GT(reference.size(), 2048u);
    ASSERT_LT(reference.size(), 3072u);
    lavx_test::TempFolder folder;
    std::filesystem::path wave;
    ASSERT_TRUE(WriteProgrammeWave(folder.Path(), kFrames, wave));
    struct Row {
        const char* what;
        bool capture;     // else the file
        bool statistics;       // switched on before the pulls
        const wchar_t* shown;  // what the statistics add after the duration figures
    };
    const Row rows[] = {
        {"a capture that runs dry", true, true, L"; UnderrunCnt=3"},  // the padded block and two without audio
        {"a capture that runs dry, statistics off meanwhile", true, false, L"; UnderrunCnt=3"},
        {"a file that ends", false, true, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Declared before the source and the node, so it is destroyed after the recorder that was
        // created from it.
        device_test_kit::TestAudioSystem system;
        std::shared_ptr<media::IMediaSource> source;
        media::MediaStreamID stream;
        if (row.capture) {
            system.AddDevice({L"Mic", media::AudioDeviceType::Capture, media::AudioDriverType::Platform});
            auto recorder = media::CreateAudioDeviceRecorder(L"Mic", system);
            ASSERT_TRUE(recorder);
            media::AudioDeviceRecorderInfo info;
            info.RecordFormat = std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
            info.BlockSizeSmpl = 480;
            // The capture buffer takes the whole programme, two blocks of 480 frames, because all
            // of it is captured in one go before the first pull.
            info.BufferSizeSmpl = uint32_t(kFrames);
            ErrInfo ei = recorder->Init(info);
            ASSERT_TRUE(ei.IsOk()) << text::UTF16_UTF8(ei.FormatErrorText(true));
            const std::vector<float> samples = ProgrammeFloats(kFrames);
            system.lastCapture->Capture(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
            source = recorder;  // its buffers carry no stream id
        } else {
            auto file = media::OpenMediaFile(text::UTF8_UTF16(wave.string()));
            ASSERT_TRUE(file);
            file->SetDefaultBufferSize(480);
            ASSERT_TRUE(file->SetupAudioStreaming(0, kStereoFloat48k, L"programme"));
            // The id has to equal the name given to SetupAudioStreaming, otherwise the node would
            // not take the file's buffers as its selected stream.
            stream = media::MediaStreamID(std::wstring(L"programme"));
            source = file;
        }
        auto node = media::CreateMpxEncoder(MpxParams());
        // For the capture the id is the default one, which matches buffers that carry none.
        node->SelectStreamToProcess(stream, media::MediaType::Audio);
        node->ConnectMediaSource(source);
        ASSERT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM32Float, stream), AudioCodecType::PCM32Float);
        node->EnableStatistic(row.statistics);
        std::vector<double> delivered;
        // Pulls 0 and 1 give full blocks, pull 2 the padded one, and pulls 3 and 4 no audio. The
        // last three make up the count of 3 expected from the capture.
        for (int block = 0; block < 5; ++block) {
            const media::MediaBuffer out = node->GetMediaData();
            EXPECT_EQ(out.streamId, stream) << block;
            if (block >= 3) {
                EXPECT_FALSE(out.audio) << block;
                continue;
            }
            ASSERT_TRUE(out.audio) << block;
            const std::vector<double> samples = Samples(*out.audio);
            ASSERT_EQ(samples.size(), 1024u) << block;
            delivered.insert(delivered.end(), samples.begin(), samples.end());
        }
        std::vector<double> expected = reference;
        expected.resize(delivered.size(), 0.0);
        EXPECT_EQ(delivered, expected);
        // Switched on here for all rows, since CollectStatistic writes nothing while the
        // statistics are off.
        node->EnableStatistic(true);
        std::wostringstream first;
        node->CollectStatistic(first);
        const std::wstring text = first.str();
        // Takes everything from the underrun entry to the end of the text, so the comparison also
        // fails if something follows the count.
        const size_t figures = text.find(L"; UnderrunCnt=");
        EXPECT_EQ(figures == std::wstring::npos ? std::wstring() : text.substr(figures), row.shown) << text;
        std::wostringstream again;  // the count was read and reset
        node->CollectStatistic(again);
        EXPECT_EQ(again.str().find(L"UnderrunCnt"), std::wstring::npos) << again.str();
    }
}

// The MPX settings change from a control thread while the output pulls (run under
// ThreadSanitizer too).
TEST(MpxEncoderNode, ControlCallsDuringPulls) {
    Watchdog watchdog(std::chrono::seconds(60), "MpxEncoderNode.ControlCallsDuringPulls");
    SourceSettings settings = Settings(AudioCodecType::PCM32Float, 2, 480);
    settings.constant = 0.25;
    auto source = std::make_shared<ScriptedSource>(settings);
    // Once its script is done the source goes on giving audio, so none of the 500 pulls below runs
    // dry.
    source->SetTail(Step::Audio);
    auto node = media::CreateMpxEncoder(MpxParams());
    node->SelectStreamToProcess(source->StreamId(), media::MediaType::Audio);
    node->ConnectMediaSource(source);
    node->SuggestAudioFormat(AudioCodecType::PCM32Float, source->StreamId());
    std::atomic<bool> stop{false};
    std::thread control([&] {
        mpx::MpxEncoderParams p;
        for (int i = 0; !stop.load(); ++i) {
            p.GainMpx = double(i % 10) / 10.0;
            node->SetParameters(p);
            // Cycles through 1.0, 1.0001 and 1.0002, so the ratio keeps changing while blocks are
            // being encoded.
            node->SetIoRatio(1.0f + float(i % 3) * 1e-4f, 4800);
            node->GetNumClipperTriggers();
            // No other thread sets parameters, so the value read back must be the one just
            // written, and exact comparison of the doubles is right.
            if (node->GetParameters().GainMpx != p.GainMpx)
                ADD_FAILURE() << "parameters lost";
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 500; ++i) {
        const media::MediaBuffer out = node->GetMediaData();
        ASSERT_TRUE(out.audio);
        ASSERT_EQ(out.audio->GetNumPcmSamples(), 1024);
    }
    // The control thread works on references to locals of this test, so it has to end before they
    // go out of scope.
    stop.store(true);
    control.join();
}

// The same stereo buffer on every pull: a source that itself allocates nothing.
class RepeatedBlockSource final : public media::IMediaSource {
public:
    explicit RepeatedBlockSource(const media::MediaStreamID& stream) {
        _buffer.audio = media::AudioBuffer::Allocate(
            std::make_shared<media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2), media::SampleCounter(480));
        // 480 frames of two channels are 960 interleaved samples. The buffer is filled once here
        // and handed out again on each pull.
        std::vector<float> samples(960, 0.25f);
        _buffer.audio->PutAudioSamplesToBufferInterleaved(samples.data(), 0, 480);
        _buffer.streamId = stream;
    }
    // Returns the prepared buffer with the same audio object each time, so allocations counted
    // during a pull come from the node and not from its input.
    media::MediaBuffer GetMediaData() override { return _buffer; }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return AudioCodecType::PCM32Float; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(480);
    }

private:
    media::MediaBuffer _buffer;
};

// The MPX output's thread pulls the node for every block: once running, a pull allocates
// nothing, as long as the consumer lets go of the block it played.
TEST(MpxEncoderNode, SteadyPullsAllocateNothing) {
    const media::MediaStreamID stream(L"programme");
    auto node = media::CreateMpxEncoder(MpxParams());
    node->SelectStreamToProcess(stream, media::MediaType::Audio);
    node->ConnectMediaSource(std::make_shared<RepeatedBlockSource>(stream));
    ASSERT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM32Float, stream), AudioCodecType::PCM32Float);
    // Warm-up: buffers that the node creates on first use and then keeps are allocated here,
    // before the counting starts.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(node->GetMediaData().audio);
    size_t allocations = 0;
    {
        // Counts inside this scope only. The total is copied out before the scope ends, so
        // allocations by the final check do not matter.
        karbis_test::AllocationCounter count;
        // The result is dropped at once, which gives the played block back before the next pull.
        // Holding on to it would force the node to allocate another.
        for (int i = 0; i < 500; ++i)
            (void)node->GetMediaData();
        allocations = count.Allocations();
    }
    EXPECT_EQ(allocations, 0u);
}

}  // namespace mpx_encoder_test
