/*
 * Checks the channel mixer against an independent statement of its mixing rules, then against its
 * promises about codecs, refusals and buffer reuse. Sources deliver either a ramp, whose value
 * follows from position and channel, or buffers built by hand; the mixer is configured, connected
 * and pulled, and its output is read back as doubles or raw integers. Since the position alone
 * determines the expected ramp, a buffer can be verified long after it was pulled, even on another
 * thread. The last two tests rely on this to show that a recycled output never overwrites one
 * still in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-stream-channel-mixer.h"
#include "graph_test_kit.h"
#include "media-buffer.h"

using graph_test_kit::RampValue;
using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

namespace {

// The rule the mixer applies, written out per output sample.
double ChannelMixerExpected(int64_t p, uint32_t c, uint32_t in, uint32_t out) {
    // Mono output comes first and covers every input count: six channels give the plain sum
    // divided by six, without the surround weights used further down.
    if (out == 1) {
        double sum = 0;
        for (uint32_t k = 0; k < in; ++k)
            sum += RampValue(p, k);
        return sum / in;
    }
    // This has to precede the in < out rule, which would leave the channels after the first
    // silent. One channel to six puts the same value in all six.
    if (in == 1)
        return RampValue(p, 0);
    // Extra outputs are silent: with 2 to 4, channels 0 and 1 are copied and 2 and 3 are zero.
    if (in < out)
        return c < in ? RampValue(p, c) : 0.0;
    // Channels 2, 4 and 5 share one weight of 0.707 / 3, about 0.2357 each, and go equally to both
    // sides. Channel 3 is left out.
    if (in == 6 && out == 2)
        return RampValue(p, c) + 0.707 * (RampValue(p, 2) + RampValue(p, 4) + RampValue(p, 5)) / 3.0;
    // Otherwise the leading channels are kept and the rest dropped: 4 to 2 keeps channels 0 and 1,
    // 8 to 6 keeps the first six, and equal counts are a plain copy.
    return RampValue(p, c);
}

// Integer outputs may be off by one quantisation step: 1/32768 for 16 bits, 1/8388608 for 24. The
// shift is done in 64 bits because a 32-bit output needs 1 << 31, which does not fit a signed int.
double ChannelMixerTolerance(AudioCodecType codec) {
    const media::PcmFormatInfo& info = media::GetPcmFormatInfo(codec);
    return info.isFloat ? 1e-6 : 1.0 / double(1ull << (info.bitsPerSample - 1));
}

// Returns the buffers it was given, one per pull, then empty ones.
class MixerFixedSource : public media::IMediaSource {
public:
    // To be filled before pulling starts; nothing here guards it against concurrent use. Entries
    // stay in the list after delivery, so the source still shares the audio it handed out.
    std::vector<media::MediaBuffer> buffers;
    media::MediaBuffer GetMediaData() override {
        if (_next >= buffers.size())
            return media::MediaBuffer();
        return buffers[_next++];
    }
    // The three suggestion overrides exist only to satisfy the interface; they ignore their
    // arguments and take no part in delivery.
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return 0;
    }

private:
    size_t _next = 0;
};

}  // namespace

// Runs 12 layouts against 5 output codecs, 60 combinations, each with its own source and mixer so
// that no stream or codec choice carries over.
TEST(AudioStreamChannelMixer, RulesAcrossOutputCodecs) {
    struct Layout {
        uint32_t in, out;
        // Codec the source delivers; the output codec comes from the separate list below, so each
        // layout also exercises sample format conversion, including planar input.
        AudioCodecType input;
    } const layouts[] = {
        {2, 1, AudioCodecType::PCM16Fixed},  {6, 1, AudioCodecType::PCM16Fixed}, {1, 2, AudioCodecType::PCM16Fixed},
        {1, 6, AudioCodecType::PCM32Float},  {2, 2, AudioCodecType::PCM16Fixed}, {2, 4, AudioCodecType::PCM16Fixed},
        {6, 2, AudioCodecType::PCM16Fixed},  {6, 2, AudioCodecType::PCM32Float}, {6, 2, AudioCodecType::PCM32FloatP},
        {4, 2, AudioCodecType::PCM16Fixed},  {8, 6, AudioCodecType::PCM24Fixed}, {3, 1, AudioCodecType::PCM64FloatP},
    };
    const AudioCodecType outputs[] = {AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
                                      AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Float,
                                      AudioCodecType::PCM64Float};
    for (const Layout& layout : layouts) {
        for (AudioCodecType codec : outputs) {
            SCOPED_TRACE(testing::Message() << layout.in << " -> " << layout.out << " from codec "
                                            << uint32_t(layout.input) << " to codec " << uint32_t(codec));
            auto source =
                std::make_shared<ScriptedSource>(graph_test_kit::Settings(layout.input, layout.in, 300, 44100));
            source->Script({Step::Audio, Step::Audio});
            auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
            // The codec is requested under the source's own stream id, because the mixer serves
            // the stream it was first asked about and refuses others.
            ASSERT_EQ(mixer->SuggestAudioFormat(codec, source->StreamId()), codec);
            ASSERT_TRUE(mixer->SetupChannelMixing(layout.in, layout.out, 44100));
            mixer->ConnectMediaSource(source);
            // Two pulls show that positions continue: the second buffer must start at 300 and hold
            // the ramp from there.
            for (int64_t pull = 0; pull < 2; ++pull) {
                const media::MediaBuffer got = mixer->GetMediaData();
                ASSERT_TRUE(got.audio);
                EXPECT_TRUE(got.streamId == source->StreamId());
                EXPECT_EQ(got.audio->GetAudioCodecType(), codec);
                EXPECT_EQ(got.audio->GetNumChannels(), layout.out);
                EXPECT_EQ(got.audio->GetSampleFrequency(), 44100u);
                EXPECT_EQ(got.audio->GetAudioPositionCounter().value, pull * 300);
                const std::vector<double> samples = graph_test_kit::Samples(*got.audio);
                // Must stop the test on a mismatch, since the loops below index up to 300 * out -
                // 1.
                ASSERT_EQ(samples.size(), size_t(300) * layout.out);
                // Only the largest error is kept, so a wrong rule gives one failure per pull and
                // not hundreds.
                double worst = 0;
                for (int64_t f = 0; f < 300; ++f)
                    for (uint32_t c = 0; c < layout.out; ++c)
                        worst = std::max(worst, std::fabs(samples[size_t(f * layout.out + c)] -
                                                          ChannelMixerExpected(pull * 300 + f, c, layout.in,
                                                                               layout.out)));
                EXPECT_LE(worst, ChannelMixerTolerance(codec));
            }
            EXPECT_FALSE(mixer->GetMediaData().audio);  // the end passes through
        }
    }
}

// Isolates one source channel group per frame so that each fold weight can be read directly from
// the output.
TEST(AudioStreamChannelMixer, SurroundFoldWeightsCentreAndBacksNotLfe) {
    auto format = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 6);
    auto buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(3));
    const float frames[18] = {0.1f, -0.2f, 0.3f, 0, 0, 0,  // centre only
                              0, 0, 0, 0.5f, 0, 0,         // LFE only
                              0, 0, 0, 0, 0, 0.3f};        // right back only
    buffer->PutAudioSamplesToBufferInterleaved(frames, 0, 3);
    auto source = std::make_shared<MixerFixedSource>();
    media::MediaBuffer in;
    in.audio = buffer;
    in.streamId = media::MediaStreamID(std::wstring(L"surround"));
    source->buffers.push_back(in);
    auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    // No codec is requested in this test, so the mixer has to produce output from its
    // configuration and input alone.
    ASSERT_TRUE(mixer->SetupChannelMixing(6, 2, 48000));
    mixer->ConnectMediaSource(source);
    const media::MediaBuffer got = mixer->GetMediaData();
    ASSERT_TRUE(got.audio);
    const std::vector<double> samples = graph_test_kit::Samples(*got.audio);
    // Frame 0 adds 0.707 * 0.3 / 3 = 0.0707 to left 0.1 and right -0.2. Frame 1 holds only LFE and
    // must be silent. In frame 2 the right back channel reaches both sides with the same 0.0707.
    const double expected[6] = {0.1 + 0.0707, -0.2 + 0.0707, 0, 0, 0.0707, 0.0707};
    ASSERT_EQ(samples.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(samples[i], expected[i], 1e-6) << i;
}

TEST(AudioStreamChannelMixer, CodecSuggestionsAndRefusals) {
    const media::MediaStreamID id(std::wstring(L"scripted"));
    struct Case {
        // Codec asked for, and the answer expected both from that request and from the later query
        // with Undefined.
        AudioCodecType requested;
        AudioCodecType answer;
    } const cases[] = {
        {AudioCodecType::PCM16Fixed, AudioCodecType::PCM16Fixed},   {AudioCodecType::PCM8FixedU, AudioCodecType::PCM8FixedU},
        {AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Fixed},   {AudioCodecType::PCM64Float, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM32FloatP, AudioCodecType::Undefined},   {AudioCodecType::PCM16FixedM, AudioCodecType::Undefined},
        {AudioCodecType::MP3, AudioCodecType::Undefined},
    };
    for (const Case& c : cases) {
        // A new mixer for each row, because an accepted request ties the mixer to its stream and
        // codec.
        auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
        EXPECT_EQ(mixer->SuggestAudioFormat(c.requested, id), c.answer) << uint32_t(c.requested);
        // The query answers the output codec (Undefined after a planar or big-endian request;
        // an MP3 request does not adopt the stream).
        EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, id), c.answer);
    }
    auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM16Fixed, id), AudioCodecType::PCM16Fixed);
    // The mixer now belongs to the first stream, so another id is refused even for the same codec,
    // and a mere query for that id is refused too.
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM16Fixed, media::MediaStreamID(std::wstring(L"other"))),
              AudioCodecType::Undefined);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, media::MediaStreamID(std::wstring(L"other"))),
              AudioCodecType::Undefined);

    // A 32-bit integer output mixes in 64-bit float: no bit of the input is lost.
    graph_test_kit::SourceSettings settings = graph_test_kit::Settings(AudioCodecType::PCM32Fixed, 2, 64);
    // Equal channels make the mean the input value itself, so an exact comparison is possible. A
    // tenth of full scale is about 214748365, where neighbouring 32-bit floats are 16 apart, so
    // mixing in 32-bit float would generally change the integer.
    settings.constant = 0.1;
    auto source = std::make_shared<ScriptedSource>(settings);
    source->Script({Step::Audio});
    auto precise = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    ASSERT_EQ(precise->SuggestAudioFormat(AudioCodecType::PCM32Fixed, source->StreamId()), AudioCodecType::PCM32Fixed);
    precise->SetupChannelMixing(2, 1, 48000);
    precise->ConnectMediaSource(source);
    const media::MediaBuffer mono = precise->GetMediaData();
    ASSERT_TRUE(mono.audio);
    // The source's last delivered buffer serves as the reference, so the check does not depend on
    // how the constant was rounded to an integer.
    const int32_t* in = reinterpret_cast<const int32_t*>(source->LastDelivered().audio->GetMemoryPtr());
    const int32_t* out = reinterpret_cast<const int32_t*>(mono.audio->GetMemoryPtr());
    EXPECT_EQ(out[0], in[0]);

    // A planar request leaves the mixer without codecs: pulls return nothing and lose the input.
    auto refused = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    auto planarSource = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM16Fixed, 2, 64));
    planarSource->Script({Step::Audio, Step::Audio});
    refused->SetupChannelMixing(2, 1, 48000);
    refused->ConnectMediaSource(planarSource);
    // The refusal comes after setup and connection, showing that a valid channel layout alone is
    // not enough to get output.
    EXPECT_EQ(refused->SuggestAudioFormat(AudioCodecType::PCM32FloatP, planarSource->StreamId()),
              AudioCodecType::Undefined);
    EXPECT_TRUE(refused->GetMediaData().IsEmpty());
    // The source was still pulled once: the buffer is consumed and dropped, not left for a later
    // pull.
    EXPECT_EQ(planarSource->Pulls(), 1);

    // Output count 0 on a fresh node: the other values are kept, the answer is false.
    auto fresh = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    EXPECT_FALSE(fresh->SetupChannelMixing(2, 0, 48000));
    // Zero for the input count and frequency leaves the 2 and 48000 of the refused call standing,
    // so supplying the output count completes the setup.
    EXPECT_TRUE(fresh->SetupChannelMixing(0, 1, 0));

    // A mixer type the factory does not know yields null, not a default mixer.
    EXPECT_EQ(media::CreateAudioStreamChannelMixer(media::ChannelMixerType(2)), nullptr);
    EXPECT_EQ(graph_test_kit::CastMask(*std::static_pointer_cast<media::IMediaSource>(fresh)),
              graph_test_kit::kProcessorCasts | graph_test_kit::kCastChannelMixer);
}

// Covers both halves of output recycling: a buffer someone holds must stay untouched, and a
// released one must return fully reinitialised.
TEST(AudioStreamChannelMixer, HeldOutputsAreNeverReusedReleasedOnesAre) {
    auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, 128));
    source->SetTail(Step::Audio);
    auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    ASSERT_TRUE(mixer->SetupChannelMixing(2, 1, 48000));
    mixer->ConnectMediaSource(source);
    // Ten buffers held at once: ten different objects, each still holding its own frames.
    std::vector<media::MediaBuffer> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(mixer->GetMediaData());
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(held[i].audio);
        // Comparing with every earlier buffer covers all 45 pairs.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(held[i].audio.get(), held[j].audio.get());
        EXPECT_EQ(held[i].audio->GetAudioPositionCounter().value, int64_t(i) * 128);
        const std::vector<double> samples = graph_test_kit::Samples(*held[i].audio);
        // Frame 5 of buffer i lies at ramp position i * 128 + 5, so buffer 1 must hold the mean
        // for 133. A buffer overwritten by a later pull would show the values of a later position.
        EXPECT_NEAR(samples[5], (RampValue(int64_t(i) * 128 + 5, 0) + RampValue(int64_t(i) * 128 + 5, 1)) / 2, 1e-6);
    }
    // Released buffers come back, set up anew even after a consumer changed one in place.
    std::vector<const media::AudioBuffer*> earlier;
    const auto other = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM16Fixed, 8000, 3);
    for (const media::MediaBuffer& buffer : held) {
        // These raw pointers outlive the handles and are only compared by address, never
        // dereferenced.
        earlier.push_back(buffer.audio.get());
        // Leaves each buffer as 16-bit, 8000 Hz, three channels, so a recycled one that is not set
        // up again fails the codec and channel checks below.
        buffer.audio->SetupAudioBuffer(other);
    }
    held.clear();
    bool reused = false;
    for (int i = 0; i < 4; ++i) {
        const media::MediaBuffer got = mixer->GetMediaData();
        // One match in the four pulls is enough; which buffer returns first is not prescribed.
        reused = reused || std::find(earlier.begin(), earlier.end(), got.audio.get()) != earlier.end();
        EXPECT_EQ(got.audio->GetAudioCodecType(), AudioCodecType::PCM32Float);
        EXPECT_EQ(got.audio->GetNumPcmSamples().value, 128);
        EXPECT_EQ(got.audio->GetNumChannels(), 1u);
    }
    EXPECT_TRUE(reused);
}

// Pulls on the main thread while outputs are released on another, so buffers return to the mixer
// at the same time as it looks for free ones. A buffer reused too early would no longer match the
// ramp at its position.
TEST(AudioStreamChannelMixer, OutputsReleasedOnAnotherThreadComeBackIntact) {
    auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, 64));
    source->SetTail(Step::Audio);
    auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    ASSERT_TRUE(mixer->SetupChannelMixing(2, 1, 48000));
    mixer->ConnectMediaSource(source);
    // Guards the queue and the done flag. The error count needs no lock: only the consumer writes
    // it, and it is read after the join.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<media::MediaBuffer> queue;
    bool done = false;
    int bad = 0;
    // The consumer checks each buffer against its position, then lets it go on its own thread.
    std::thread consumer([&] {
        for (;;) {
            // Declared outside the locked block so that checking and releasing the buffer happen
            // without the mutex, leaving the producer free to pull and queue meanwhile.
            media::MediaBuffer buffer;
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wakeups and notifications sent before the wait
                // began.
                ready.wait(lock, [&] { return done || !queue.empty(); });
                // An empty queue after the wait means done is set. Testing the queue and not the
                // flag lets the consumer drain everything still queued before it leaves.
                if (queue.empty())
                    return;
                buffer = std::move(queue.front());
                queue.pop_front();
            }
            const int64_t at = buffer.audio->GetAudioPositionCounter().value;
            const std::vector<double> samples = graph_test_kit::Samples(*buffer.audio);
            for (size_t f = 0; f < samples.size(); ++f)
                if (std::fabs(samples[f] - (RampValue(at + int64_t(f), 0) + RampValue(at + int64_t(f), 1)) / 2) > 1e-6)
                    ++bad;
        }
    });
    for (int i = 0; i < 3000; ++i) {
        media::MediaBuffer buffer = mixer->GetMediaData();
        std::lock_guard lock(mutex);
        // The queue is unbounded and the producer never waits, so the number of outputs in use at
        // once varies with the timing of the two threads.
        queue.push_back(std::move(buffer));
        ready.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that it cannot fall between the consumer's predicate check and
        // its sleep, which would lose the wakeup and hang the join.
        done = true;
        ready.notify_one();
    }
    consumer.join();
    EXPECT_EQ(bad, 0);
}
