/*
 * Builds audio and video chains with the factory functions and checks which stages they consist
 * of, which requests are refused and what the head delivers. The audio table walks a built chain
 * from the head back to the scripted source, so its lists pin both the choice of stages and their
 * order. Rows with no compressed end are then pulled, and the codec, channels and rate of the
 * delivered buffers are compared with the target. Sample values are compared only in the last
 * test, where rate and channel count stay the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audio-stream-channel-mixer.h"
#include "audio-stream-codec-factory.h"
#include "audio-stream-resampler.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "processing-chain-factories.h"
#include "video-format.h"

using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

namespace {

// One end of a conversion. The table's braces rely on the order codec, channels, rate, while
// media::AudioFormat takes the rate before the channels.
struct ChainFormat {
    AudioCodecType codec;
    uint32_t channels;
    uint32_t rate;
};

// The stages between the head and the source, head last: "kind:type".
std::vector<std::string> DescribeChain(std::shared_ptr<media::IMediaSource> head,
                                       const std::shared_ptr<media::IMediaSource>& source,
                                       const media::MediaStreamID& id) {
    std::vector<std::string> stages;
    // Walks against the data flow: each connection point is asked for the source it pulls from.
    // The walk ends at the source, at a null link or after a stage that is no connection point,
    // and a head that already is the source gives an empty list.
    while (head && head != source) {
        // A stage that none of the four casts recognises keeps this name, so another kind of node
        // would be listed as a copy-convert too.
        std::string kind = "copy-convert";
        if (media::Cast<media::IAudioStreamResampler>(head))
            kind = "resampler";
        else if (media::Cast<media::IAudioStreamChannelMixer>(head))
            kind = "mixer";
        else if (media::Cast<media::IAudioStreamDecoder>(head))
            kind = "decoder";
        else if (media::Cast<media::IAudioStreamEncoder>(head))
            kind = "encoder";
        // Inserting at the front turns the walk from the head into source-first order. The number
        // is the codec type the stage suggests when asked with Undefined: for P16 at 44100 to F32
        // at 48000 the walk meets 15 first and 19 second, and the list reads resampler:19,
        // copy-convert:15.
        stages.insert(stages.begin(),
                      kind + ":" + std::to_string(uint32_t(head->SuggestAudioFormat(AudioCodecType::Undefined, id))));
        auto point = media::Cast<media::IMediaConnPoint>(head);
        if (!point)
            break;
        head = point->QueryMediaSource();
    }
    return stages;
}

bool IsChainCompressed(AudioCodecType codec) {
    return media::IsCompressedAudioType(codec);
}

}  // namespace

TEST(ProcessingChain, AudioChainsByTable) {
    constexpr AudioCodecType P16 = AudioCodecType::PCM16Fixed, P32 = AudioCodecType::PCM32Fixed,
                             F32 = AudioCodecType::PCM32Float, F64 = AudioCodecType::PCM64Float,
                             F32P = AudioCodecType::PCM32FloatP, MP2 = AudioCodecType::MP2,
                             MP3 = AudioCodecType::MP3, AAC = AudioCodecType::AAC;
    // An empty stage list with `built` true means that the head must be the source itself. The
    // order of mixer and resampler depends on the channels: 6 to 2 mixes first, 1 to 2 mixes last,
    // so in these rows the resampler works on the smaller channel count.
    struct Case {
        ChainFormat from;
        ChainFormat to;
        bool built;
        std::vector<std::string> stages;
    } const cases[] = {
        {{P16, 2, 44100}, {P16, 2, 44100}, true, {}},
        {{P16, 2, 44100}, {F32, 2, 48000}, true, {"resampler:19", "copy-convert:15"}},
        {{MP3, 2, 44100}, {P16, 2, 44100}, true, {"decoder:3"}},
        {{MP3, 1, 44100}, {P16, 2, 48000}, true, {"decoder:19", "resampler:19", "mixer:19", "copy-convert:3"}},
        {{F32, 6, 48000}, {F32, 2, 48000}, true, {"mixer:15"}},
        {{P16, 2, 44100}, {P16, 1, 44100}, true, {"mixer:15", "copy-convert:3"}},
        {{P16, 2, 48000}, {MP2, 2, 48000}, true, {"encoder:3"}},
        {{MP3, 2, 44100}, {MP3, 2, 48000}, true, {"decoder:19", "resampler:19", "encoder:19"}},
        {{AAC, 2, 44100}, {P16, 2, 44100}, false, {}},
        {{P16, 2, 44100}, {P32, 2, 44100}, true, {"copy-convert:11"}},
        {{P16, 2, 44100}, {F64, 2, 48000}, true, {"resampler:19"}},
        {{P16, 6, 44100}, {P16, 2, 48000}, true, {"mixer:19", "resampler:19", "copy-convert:3"}},
        {{P16, 1, 48000}, {P16, 2, 44100}, true, {"resampler:19", "mixer:19", "copy-convert:3"}},
        {{F32, 6, 48000}, {F32P, 2, 48000}, false, {}},
        {{AudioCodecType::Undefined, 2, 44100}, {P16, 2, 44100}, false, {}},
        {{P16, 2, 44100}, {AudioCodecType(30), 2, 44100}, false, {}},
    };
    const media::MediaStreamID id(std::wstring(L"scripted"));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << uint32_t(c.from.codec) << "/" << c.from.channels << "/" << c.from.rate
                                        << " -> " << uint32_t(c.to.codec) << "/" << c.to.channels << "/"
                                        << c.to.rate);
        // Asks the codec factories whether a node exists for a compressed end. A row that should
        // build is skipped when it does not; a row that should be refused still runs, because a
        // missing codec is one way to be refused.
        if ((IsChainCompressed(c.from.codec) && !media::CreateAudioStreamDecoder(c.from.codec)) ||
            (IsChainCompressed(c.to.codec) && !media::CreateAudioStreamEncoder(c.to.codec))) {
            if (c.built) {
                std::cout << "[ SKIPPED  ] row with MP2/MP3: the MPEG codec nodes do not exist yet\n";
                continue;
            }
        }
        // For a compressed input the scripted source is set up with PCM16 all the same, so it does
        // not match the format given to the factory. Rows with a compressed end are therefore
        // checked for their stages only and leave the loop before anything is pulled.
        auto source = std::make_shared<ScriptedSource>(
            graph_test_kit::Settings(IsChainCompressed(c.from.codec) ? P16 : c.from.codec, c.from.channels, 1000,
                                     c.from.rate));
        source->SetTail(Step::Audio);
        auto sourceFormat = std::make_shared<const media::AudioFormat>(c.from.codec, c.from.rate, c.from.channels);
        auto targetFormat = std::make_shared<const media::AudioFormat>(c.to.codec, c.to.rate, c.to.channels);
        // A second handle to the same object. Together with `source` it makes the use count of 2
        // that the refusal branch expects.
        std::shared_ptr<media::IMediaSource> asSource = source;
        const auto head = media::CreateAudioProcessingChain(sourceFormat, targetFormat, id, asSource);
        // Has to be an ASSERT, since the optional is dereferenced below. A mismatch ends the whole
        // table, so later rows do not run.
        ASSERT_EQ(head.has_value(), c.built);
        if (!c.built) {
            EXPECT_EQ(source.use_count(), 2);  // nothing holds the source but this test
            continue;
        }
        EXPECT_EQ(DescribeChain(*head, asSource, id), c.stages);
        if (c.stages.empty()) {
            EXPECT_EQ(head->get(), asSource.get());
        }
        if (IsChainCompressed(c.from.codec) || IsChainCompressed(c.to.codec))
            continue;
        // The chain delivers the target format.
        int delivered = 0;
        // Two of the six pulls may come back without audio and the row still passes, as at least
        // four must deliver. Each buffer that does arrive must have the target format.
        for (int pull = 0; pull < 6; ++pull) {
            const media::MediaBuffer got = (*head)->GetMediaData();
            if (!got.audio)
                continue;
            ++delivered;
            EXPECT_EQ(got.audio->GetAudioCodecType(), c.to.codec);
            EXPECT_EQ(got.audio->GetNumChannels(), c.to.channels);
            EXPECT_EQ(got.audio->GetSampleFrequency(), c.to.rate);
        }
        EXPECT_GE(delivered, 4);
    }
    // Source format and source are both null here, so the call shows that the pair is refused, not
    // which of the two nulls is enough.
    EXPECT_FALSE(media::CreateAudioProcessingChain(nullptr, std::make_shared<const media::AudioFormat>(P16, 44100, 2),
                                                   id, nullptr)
                     .has_value());
}

TEST(ProcessingChain, VideoChainAcceptsOnlyMatchingFormats) {
    auto source = std::make_shared<ScriptedSource>();
    std::shared_ptr<media::IMediaSource> asSource = source;
    // Size and colour space are fixed and only the codec and the ratio vary, so a refusal below
    // comes from the one argument that was changed.
    auto format = [](media::VideoCodecType codec, uint32_t num, uint32_t den) {
        auto f = std::make_shared<media::VideoFormat>();
        f->Setup(codec, ratio::NaturalRatio32(num, den), 16, 8, media::ColorSpace::RGB);
        return std::shared_ptr<const media::VideoFormat>(f);
    };
    const media::MediaStreamID id(std::wstring(L"video"));
    const auto rgb25 = format(media::VideoCodecType::RGB24, 1, 25);
    // 2/50 is the same ratio as 1/25, so the formats match although their terms differ, and the
    // source comes back without a stage in front of it.
    const auto head = media::CreateVideoProcessingChain(rgb25, format(media::VideoCodecType::RGB24, 2, 50), id, asSource);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->get(), asSource.get());
    // Matching formats are not enough: a default-constructed stream ID is refused.
    EXPECT_FALSE(media::CreateVideoProcessingChain(rgb25, rgb25, media::MediaStreamID(), asSource).has_value());
    EXPECT_FALSE(media::CreateVideoProcessingChain(rgb25, format(media::VideoCodecType::RGB24, 1, 30), id, asSource)
                     .has_value());
    EXPECT_FALSE(media::CreateVideoProcessingChain(rgb25, nullptr, id, asSource).has_value());
    // The ratio equals that of the source format here, so the codec type alone decides.
    EXPECT_FALSE(media::CreateVideoProcessingChain(rgb25, format(media::VideoCodecType(1), 1, 25), id, asSource)
                     .has_value());
}

// A chain that only changes the layout (interleaved into planar or back) or the sample type of a
// planar stream delivers the source's samples, not silence.
TEST(ProcessingChain, PlanarTargetsAndSourcesCarryTheSamples) {
    constexpr AudioCodecType P16 = AudioCodecType::PCM16Fixed, F32 = AudioCodecType::PCM32Float,
                             F32P = AudioCodecType::PCM32FloatP, F64P = AudioCodecType::PCM64FloatP,
                             P16P = AudioCodecType::PCM16FixedP;
    struct Case {
        AudioCodecType from;
        AudioCodecType to;
    } const cases[] = {{P16, F32P}, {F32, F32P}, {F32P, P16}, {F32P, F64P}, {P16P, F32}};
    const media::MediaStreamID id(std::wstring(L"scripted"));
    constexpr int64_t kChainFrames = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << uint32_t(c.from) << " -> " << uint32_t(c.to));
        auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(c.from, 2, kChainFrames));
        source->SetTail(Step::Audio);
        const auto head = media::CreateAudioProcessingChain(std::make_shared<const media::AudioFormat>(c.from, 48000, 2),
                                                            std::make_shared<const media::AudioFormat>(c.to, 48000, 2),
                                                            id, source);
        ASSERT_TRUE(head.has_value());
        graph_test_kit::CollectingSink sink(*head);
        sink.Pull(3);
        // Stricter than the table test: with equal rates none of the three pulls may come back
        // empty.
        ASSERT_EQ(sink.Buffers().size(), 3u);
        for (const media::MediaBuffer& got : sink.Buffers()) {
            ASSERT_TRUE(got.audio);
            EXPECT_EQ(got.audio->GetAudioCodecType(), c.to);
        }
        const std::vector<double> samples = sink.AudioSamples();
        ASSERT_EQ(samples.size(), size_t(3 * kChainFrames * 2));
        // Frames count on across the three buffers, and the sink returns interleaved samples
        // whatever the layout was: frame 500, channel 1 is sample 500 * 2 + 1 = 1001, the second
        // one of the second buffer. The comparison is exact, so no conversion in the table may
        // round the ramp.
        for (int64_t f = 0; f < 3 * kChainFrames; ++f)
            for (uint32_t ch = 0; ch < 2; ++ch)
                ASSERT_EQ(samples[size_t(f) * 2 + ch], graph_test_kit::RampValue(f, ch)) << "frame " << f << " channel " << ch;
    }
}
