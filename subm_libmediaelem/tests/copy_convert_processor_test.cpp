/*
 * Drives the copy-convert and transparent processors by pulling buffers from a scripted source and
 * comparing each result with what the source last delivered. The converting node adopts one
 * stream, from its first identified audio buffer or from an accepted format request, and makes new
 * audio for that stream alone. Other buffers must come out as the same objects, so pointer
 * identity tells passing from converting. The transparent node forwards both buffers and
 * suggestions. Pulls and requests change the node's state, so their order within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio-format.h"
#include "copy-convert-media-processor.h"
#include "graph_test_kit.h"
#include "media-format.h"
#include "transparent-media-processor.h"

using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;

namespace copy_convert_test {

using namespace graph_test_kit;

MediaStreamID StreamB() {
    return MediaStreamID(std::wstring(L"B"));
}

// The ramp of `frames` frames from `first`, interleaved.
std::vector<double> Ramp(int64_t first, int64_t frames, uint32_t channels) {
    // Frames form the outer loop and channels the inner one, which gives the interleaved order the
    // comparisons with Samples rely on.
    std::vector<double> v;
    for (int64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c)
            v.push_back(RampValue(first + f, c));
    }
    return v;
}

TEST(CopyConvertMediaProcessor, ConvertsSixteenBitToFloatKeepingRateChannelsFramesPositionAndId) {
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM16Fixed, 3, 300, 44100));
    source->Script({Step::Audio, Step::Audio});
    auto node = media::CreateCopyConvertMediaProcessor();
    node->ConnectMediaSource(source);

    for (int pull = 0; pull < 2; ++pull) {
        const MediaBuffer out = node->GetMediaData();
        // Stops the test here, since the lines below dereference the audio.
        ASSERT_TRUE(out.audio);
        const media::AudioBuffer& in = *source->LastDelivered().audio;
        // A separate output object is what proves a conversion took place.
        EXPECT_NE(out.audio.get(), &in);
        EXPECT_EQ(out.audio->GetAudioCodecType(), AudioCodecType::PCM32Float);
        EXPECT_EQ(out.audio->GetSampleFrequency(), 44100u);
        EXPECT_EQ(out.audio->GetNumChannels(), 3u);
        EXPECT_EQ(int64_t(out.audio->GetNumPcmSamples()), 300);
        // The position counts frames, not samples: the second buffer starts at 300 although each
        // one carries 900 samples.
        EXPECT_EQ(int64_t(out.audio->GetAudioPositionCounter()), pull * 300);
        EXPECT_EQ(out.streamId, source->StreamId());
        // Exact comparison of doubles works because 16-bit samples convert to a 32-bit float
        // without rounding.
        EXPECT_EQ(Samples(*out.audio), Ramp(pull * 300, 300, 3));
        EXPECT_EQ(in.GetAudioCodecType(), AudioCodecType::PCM16Fixed) << "the input is never changed";
    }
    EXPECT_TRUE(node->GetMediaData().IsEmpty()) << "the script has ended";
}

TEST(CopyConvertMediaProcessor, AdoptsOneStreamAndAnswersSuggestionsForItOnly) {
    auto source = std::make_shared<ScriptedSource>();
    // Two steps are used up before Reset and the third is left for the pull after reconnecting.
    source->Script({Step::Audio, Step::Audio, Step::Audio});
    auto node = media::CreateCopyConvertMediaProcessor();
    node->ConnectMediaSource(source);
    const MediaStreamID own = source->StreamId();

    struct Row {
        const char* what;
        AudioCodecType codec;
        MediaStreamID id;
        AudioCodecType answer;
    };
    // An Undefined codec makes the call a query. A query, a cleared id and a compressed codec all
    // get Undefined and leave the node without a stream.
    const Row beforeAnyStream[] = {
        {"query before any stream", AudioCodecType::Undefined, own, AudioCodecType::Undefined},
        {"cleared id", AudioCodecType::PCM64Float, MediaStreamID(), AudioCodecType::Undefined},
        {"compressed codec", AudioCodecType::MP3, own, AudioCodecType::Undefined},
    };
    for (const Row& r : beforeAnyStream)
        EXPECT_EQ(node->SuggestAudioFormat(r.codec, r.id), r.answer) << r.what;
    // Nothing above adopted a stream: the first buffer's stream becomes the node's.
    EXPECT_EQ(node->GetMediaData().audio->GetAudioCodecType(), AudioCodecType::PCM32Float);

    // The rows run in order and share the node's state: the query after the PCM64Float request
    // sees its effect, while the refused request for the other stream changes nothing. The last
    // row shows that ids match by content, not by object.
    const Row adopted[] = {
        {"query own stream", AudioCodecType::Undefined, own, AudioCodecType::PCM32Float},
        {"query other stream", AudioCodecType::Undefined, StreamB(), AudioCodecType::Undefined},
        {"request for other stream", AudioCodecType::PCM16Fixed, StreamB(), AudioCodecType::Undefined},
        {"request for own stream", AudioCodecType::PCM64Float, own, AudioCodecType::PCM64Float},
        {"query after the request", AudioCodecType::Undefined, own, AudioCodecType::PCM64Float},
        {"request with an equal but separate id", AudioCodecType::PCM24Fixed,
         MediaStreamID(source->StreamId().GetStreamId()), AudioCodecType::PCM24Fixed},
    };
    for (const Row& r : adopted)
        EXPECT_EQ(node->SuggestAudioFormat(r.codec, r.id), r.answer) << r.what;
    const MediaBuffer out = node->GetMediaData();
    EXPECT_EQ(out.audio->GetAudioCodecType(), AudioCodecType::PCM24Fixed) << "the format follows the request";
    // The second buffer of 1024 frames, so the ramp continues from frame 1024.
    EXPECT_EQ(Samples(*out.audio), Ramp(1024, 1024, 2));

    // After Reset: disconnected, stream forgotten, back to PCM32Float once connected again.
    node->Reset();
    EXPECT_FALSE(node->QueryMediaSource());
    // With no source connected the pull returns a null buffer and uses up no scripted step.
    EXPECT_TRUE(node->GetMediaData().IsNull());
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::Undefined, own), AudioCodecType::Undefined);
    node->ConnectMediaSource(source);
    EXPECT_EQ(node->GetMediaData().audio->GetAudioCodecType(), AudioCodecType::PCM32Float);
}

TEST(CopyConvertMediaProcessor, AStreamRequestBeforeTheFirstBufferAdoptsThatStream) {
    auto source = std::make_shared<ScriptedSource>();
    source->Script({Step::Audio});
    auto node = media::CreateCopyConvertMediaProcessor();
    node->ConnectMediaSource(source);
    // Accepting this request ties the node to stream B before it has seen a buffer, so the
    // source's own audio is now foreign and must come through as the same object.
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM64Float, StreamB()), AudioCodecType::PCM64Float);
    const MediaBuffer out = node->GetMediaData();
    EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get()) << "the source's stream is not the node's";
}

TEST(CopyConvertMediaProcessor, ForeignVideoOnlyAndUnidentifiedBuffersPassAsTheSameObjects) {
    auto source = std::make_shared<ScriptedSource>();
    // The leading Audio step is needed so that the node has a stream of its own; without it the
    // Foreign buffer would have nothing to differ from. The four middle steps match the labels in
    // the loop below, in that order.
    source->Script({Step::Audio, Step::Foreign, Step::Video, Step::Unidentified, Step::Empty, Step::AudioAndVideo});
    auto node = media::CreateCopyConvertMediaProcessor();
    node->ConnectMediaSource(source);

    const MediaBuffer first = node->GetMediaData();
    EXPECT_NE(first.audio.get(), source->LastDelivered().audio.get()) << "converted: the stream is adopted";
    for (const char* what : {"foreign", "video only", "cleared id", "empty"}) {
        const MediaBuffer out = node->GetMediaData();
        // Read after the pull, because LastDelivered refers to the buffer that pull fetched.
        const MediaBuffer& in = source->LastDelivered();
        EXPECT_EQ(out.audio.get(), in.audio.get()) << what;
        EXPECT_EQ(out.video.get(), in.video.get()) << what;
        EXPECT_EQ(out.streamId, in.streamId) << what;
    }
    // Audio with video: the audio is converted, the frame rides along.
    const MediaBuffer both = node->GetMediaData();
    EXPECT_NE(both.audio.get(), source->LastDelivered().audio.get());
    EXPECT_EQ(both.video.get(), source->LastDelivered().video.get());
}

TEST(CopyConvertMediaProcessor, InputItCannotCopyComesOutAsSilenceOfItsLength) {
    // The output format is made from the first buffer (stereo); a mono buffer of the same stream
    // later cannot be copied into it.
    auto stereo = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM16Fixed, 2, 64));
    auto mono = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM16Fixed, 1, 48));
    stereo->Script({Step::Audio});
    mono->Script({Step::Audio});
    auto node = media::CreateCopyConvertMediaProcessor();
    node->ConnectMediaSource(stereo);
    ASSERT_TRUE(node->GetMediaData().audio);
    // Changing the source without Reset keeps the adopted stream and the stereo output format,
    // which is what makes the mono buffer impossible to copy.
    node->ConnectMediaSource(mono);
    const MediaBuffer out = node->GetMediaData();
    ASSERT_TRUE(out.audio);
    EXPECT_EQ(out.audio->GetNumChannels(), 2u);
    // The length comes from the input and the channel count from the output format: 48 frames * 2
    // channels = 96 zeros.
    EXPECT_EQ(Samples(*out.audio), std::vector<double>(48 * 2, 0.0));

    // A planar target takes interleaved input in its own layout, samples and all.
    auto planar = media::CreateCopyConvertMediaProcessor();
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM16Fixed, 2, 16));
    source->Script({Step::Audio});
    planar->ConnectMediaSource(source);
    // Asked before the first pull, with the source's own id, so the very first buffer is already
    // converted to the planar type.
    ASSERT_EQ(planar->SuggestAudioFormat(AudioCodecType::PCM32FloatP, source->StreamId()), AudioCodecType::PCM32FloatP);
    const MediaBuffer converted = planar->GetMediaData();
    ASSERT_TRUE(converted.audio);
    EXPECT_EQ(converted.audio->GetAudioCodecType(), AudioCodecType::PCM32FloatP);
    EXPECT_EQ(int64_t(converted.audio->GetNumPcmSamples()), 16);
    // The same frame-by-frame ramp is expected from planar audio, so a mix-up of channels or
    // frames in the conversion would show.
    EXPECT_EQ(Samples(*converted.audio), Ramp(0, 16, 2));
}

TEST(CopyConvertMediaProcessor, VideoRequestsAreRefusedAndBufferSizesPassUpstream) {
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM16Fixed, 2, 480));
    auto node = media::CreateCopyConvertMediaProcessor();
    node->ConnectMediaSource(source);
    EXPECT_EQ(node->SuggestVideoFormat(media::VideoCodecType::RGB24, source->StreamId()),
              media::VideoCodecType::Undefined);
    EXPECT_EQ(source->lastVideoCodec, media::VideoCodecType::Undefined) << "not asked";
    // The size suggestion is not tied to the adopted stream: 1000 and the other stream's id reach
    // the source as given, and the source's answer of 480 comes back.
    EXPECT_EQ(int64_t(node->SuggestAudioBufferSampleSize(1000, StreamB())), 480);
    EXPECT_EQ(source->lastSampleSize, 1000);
    EXPECT_EQ(source->lastSuggestionId, StreamB());
}

TEST(TransparentMediaProcessor, ReturnsTheSourcesBuffersAndAnswersUnchanged) {
    auto source = std::make_shared<ScriptedSource>(Settings(AudioCodecType::PCM24Fixed, 2, 1024));
    source->Script({Step::Audio, Step::Foreign});
    auto node = media::CreateTransparentMediaProcessor();
    node->ConnectMediaSource(source);
    EXPECT_EQ(node->QueryMediaSource(), source);

    // Three pulls over two steps, so the last one also covers a source whose script has ended.
    for (int i = 0; i < 3; ++i) {
        const MediaBuffer out = node->GetMediaData();
        EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get());
        EXPECT_EQ(out.streamId, source->LastDelivered().streamId);
    }
    // The answer is the source's own PCM24Fixed, not the type asked for; the next line shows that
    // the request itself arrived unchanged.
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM64Float, source->StreamId()), AudioCodecType::PCM24Fixed);
    EXPECT_EQ(source->lastAudioCodec, AudioCodecType::PCM64Float);
    // Unlike the converting node, this one passes video requests on, so the Undefined here is the
    // source's answer.
    EXPECT_EQ(node->SuggestVideoFormat(media::VideoCodecType::BGR24, StreamB()), media::VideoCodecType::Undefined);
    EXPECT_EQ(source->lastVideoCodec, media::VideoCodecType::BGR24);
    EXPECT_EQ(int64_t(node->SuggestAudioBufferSampleSize(77, StreamB())), 1024);
    EXPECT_EQ(source->lastSampleSize, 77);

    node->Reset();
    EXPECT_FALSE(node->QueryMediaSource());
    EXPECT_TRUE(node->GetMediaData().IsNull());
}

}  // namespace copy_convert_test
