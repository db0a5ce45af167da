/*
 * Checks which interfaces the media graph's nodes report, and what processors answer before a
 * source is connected. Interfaces are queried through conversion operators on a base view, and
 * media::Cast builds on the same idea for shared pointers. The cast tests compare whole interface
 * masks, pointer identity and shared ownership. The last test covers the empty answers of
 * unconnected processors.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio-format.h"
#include "copy-convert-media-processor.h"
#include "graph_test_kit.h"
#include "media-format.h"
#include "timeline-mixer.h"
#include "transparent-media-processor.h"

using media::IMediaConnPoint;
using media::IMediaIfaceBase;
using media::IMediaProcessor;
using media::IMediaSource;

namespace graph_interfaces_test {

using namespace graph_test_kit;

// Mixer with one stereo float output at 48000 Hz and 256-sample buffers; the tests here use it for
// its interfaces and pull no audio from it.
std::shared_ptr<media::ITimelineMixer> StereoMixer() {
    media::TimelineMixerInfo info;
    info.AudioStreamId = media::MediaStreamID(std::wstring(L"mix"));
    info.AudioFormatPtr = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
    info.AudioBufferSampleSize = 256;
    return media::CreateTimelineMixer(info);
}

// One row of the cast table: a label for failure messages, a getter for the view and the exact
// mask expected from it.
struct CastCase {
    const char* view;
    // The getters spell out a reference return type, because a lambda would otherwise deduce a
    // value and try to copy the node.
    std::function<IMediaIfaceBase&()> get;
    uint32_t expected;
};

// Later graph issues add their nodes and views to this table.
TEST(MediaGraphCasts, EachNodeViewAnswersExactlyItsInterfaces) {
    const std::shared_ptr<IMediaProcessor> transparent = media::CreateTransparentMediaProcessor();
    const std::shared_ptr<IMediaProcessor> converter = media::CreateCopyConvertMediaProcessor();
    const std::shared_ptr<media::ITimelineMixer> mixer = StereoMixer();
    const auto source = std::make_shared<ScriptedSource>();
    CollectingSink sink;
    // The mixer getter dereferences this pointer, so a failed creation has to stop the test here.
    ASSERT_TRUE(mixer);

    const CastCase cases[] = {
        {"transparent/source", [&]() -> IMediaIfaceBase& { return static_cast<IMediaSource&>(*transparent); },
         kProcessorCasts},
        {"transparent/connpoint", [&]() -> IMediaIfaceBase& { return static_cast<IMediaConnPoint&>(*transparent); },
         kProcessorCasts},
        {"converter/source", [&]() -> IMediaIfaceBase& { return static_cast<IMediaSource&>(*converter); },
         kProcessorCasts},
        {"converter/connpoint", [&]() -> IMediaIfaceBase& { return static_cast<IMediaConnPoint&>(*converter); },
         kProcessorCasts},
        {"mixer/source", [&]() -> IMediaIfaceBase& { return static_cast<IMediaSource&>(*mixer); }, kCastSource},
        {"scripted positionable source", [&]() -> IMediaIfaceBase& { return *source; },
         kCastSource | kCastPositionable | kCastPositionableSource},
        {"collecting sink", [&]() -> IMediaIfaceBase& { return sink; }, kCastConnPoint},
    };
    // Wrapping the masks in bitsets makes a mismatch print as binary digits, so the differing
    // interface bit can be read off.
    for (const CastCase& c : cases)
        EXPECT_EQ(std::bitset<30>(CastMask(c.get())), std::bitset<30>(c.expected)) << c.view;
}

// Calling the operators by name runs the node's own query from each view. The resulting pointers
// must equal those of the ordinary base conversions, so crossing from one side to the other stays
// on one object.
TEST(MediaGraphCasts, ViewsOfOneProcessorAreTheSameObject) {
    const std::shared_ptr<IMediaProcessor> node = media::CreateCopyConvertMediaProcessor();
    IMediaSource& asSource = *node;
    IMediaConnPoint& asConn = *node;
    EXPECT_EQ(asSource.operator IMediaProcessor*(), node.get());
    EXPECT_EQ(asConn.operator IMediaProcessor*(), node.get());
    EXPECT_EQ(asConn.operator IMediaSource*(), &asSource);
    EXPECT_EQ(asSource.operator IMediaConnPoint*(), &asConn);
}

// The mixer does implement statistics, yet its source view answers null for them. Callers need a
// pointer obtained from the mixer type itself, as the implicit conversion below does.
TEST(MediaGraphCasts, StatisticsOnlyThroughTheNodesOwnInterface) {
    const std::shared_ptr<media::ITimelineMixer> mixer = StereoMixer();
    IMediaSource& base = *mixer;
    EXPECT_EQ(base.operator media::IMediaStreamStatistics*(), nullptr);
    EXPECT_EQ(base.operator IMediaProcessor*(), nullptr);
    media::IMediaStreamStatistics* stats = mixer.get();
    EXPECT_EQ(stats->operator media::IMediaStreamStatistics*(), stats);
}

// A successful cast must share the original's ownership, and an unsupported one must give an empty
// pointer.
TEST(MediaGraphCasts, CastSharesOwnershipAndAnswersNullForOtherKinds) {
    std::shared_ptr<IMediaSource> node = media::CreateTransparentMediaProcessor();
    std::shared_ptr<IMediaProcessor> processor = media::Cast<IMediaProcessor>(node);
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor.use_count(), node.use_count());
    EXPECT_EQ(static_cast<IMediaSource*>(processor.get()), node.get());
    // Watches the node without owning it. After node is reset, the cast result is the owner left,
    // so the watch expires when that goes too.
    std::weak_ptr<IMediaSource> watch = node;
    node.reset();
    EXPECT_FALSE(watch.expired()) << "the cast keeps the node alive";
    processor.reset();
    EXPECT_TRUE(watch.expired());

    std::shared_ptr<IMediaSource> mixer = StereoMixer();
    EXPECT_FALSE(media::Cast<IMediaProcessor>(mixer));
    EXPECT_FALSE(media::Cast<IMediaConnPoint>(mixer));
    // An empty pointer casts to an empty pointer, so callers need no null check beforehand.
    EXPECT_FALSE(media::Cast<IMediaProcessor>(std::shared_ptr<IMediaSource>()));
    // A conversion to a base needs no query.
    const std::shared_ptr<IMediaProcessor> converter = media::CreateCopyConvertMediaProcessor();
    EXPECT_EQ(media::Cast<IMediaSource>(converter).get(), static_cast<IMediaSource*>(converter.get()));
}

// Runs the same checks on both processor kinds with no source attached.
TEST(MediaGraphNodes, NeverConnectedProcessorsAnswerEmptyAndUndefined) {
    const media::MediaStreamID id(std::wstring(L"s"));
    for (const auto& node : {media::CreateTransparentMediaProcessor(), media::CreateCopyConvertMediaProcessor()}) {
        const media::MediaBuffer b = node->GetMediaData();
        EXPECT_TRUE(b.IsNull());
        EXPECT_EQ(node->SuggestAudioFormat(media::AudioCodecType::Undefined, id), media::AudioCodecType::Undefined);
        // A real codec goes in and Undefined comes out, so the suggestion is not simply echoed;
        // likewise 1024 samples below give 0.
        EXPECT_EQ(node->SuggestVideoFormat(media::VideoCodecType::RGB24, id), media::VideoCodecType::Undefined);
        EXPECT_EQ(int64_t(node->SuggestAudioBufferSampleSize(1024, id)), 0);
        EXPECT_FALSE(node->QueryMediaSource());
    }
}

}  // namespace graph_interfaces_test
