#include <gtest/gtest.h>

#include <set>
#include <string>

#include "audio-buffer.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "video-buffer.h"
#include "video-format.h"

using media::MediaBuffer;
using media::MediaStreamID;

TEST(MediaStreamID, ConstructionAndClearing) {
    MediaStreamID none;
    EXPECT_TRUE(none.IsCleared());
    EXPECT_EQ(none.GetHash(), 0u);
    EXPECT_EQ(none.GetStreamId(), L"");

    // An empty text makes a fresh random identifier, not a cleared id.
    MediaStreamID random(L"");
    EXPECT_FALSE(random.IsCleared());
    ASSERT_EQ(random.GetStreamId().size(), 35u);
    EXPECT_EQ(random.GetStreamId()[8], L'-');
    EXPECT_NE(MediaStreamID(L"").GetStreamId(), random.GetStreamId());

    MediaStreamID named(L"audio-1");
    EXPECT_EQ(named.GetHash(), std::hash<std::wstring>{}(L"audio-1"));

    // SetStreamId with an empty text: a descriptor with empty text is cleared, yet not equal to
    // an id without one.
    MediaStreamID emptied;
    emptied.SetStreamId(L"");
    EXPECT_TRUE(emptied.IsCleared());
    EXPECT_FALSE(emptied == none);
    EXPECT_TRUE(MediaStreamID() == none);
}

TEST(MediaStreamID, CopiesShareAndUnsafeSettersChangeInPlace) {
    MediaStreamID a(L"first");
    MediaStreamID b = a;
    b.SetStreamId(L"second");
    EXPECT_EQ(a.GetStreamId(), L"first");
    EXPECT_EQ(b.GetStreamId(), L"second");

    MediaStreamID c = a;
    c.SetStreamIdUnsafe(L"third");
    EXPECT_EQ(a.GetStreamId(), L"third");
    EXPECT_TRUE(a == c);

    c.ClearStreamIdUnsafe();
    EXPECT_TRUE(a.IsCleared());
    c.SetRandomStreamIdUnsafe();
    EXPECT_EQ(a.GetStreamId(), c.GetStreamId());
    c.SetRandomStreamId();
    EXPECT_NE(a.GetStreamId(), c.GetStreamId());

    c.ClearStreamId();
    EXPECT_TRUE(c == MediaStreamID());
    EXPECT_FALSE(a.IsCleared());

    // Two descriptors emptied in place compare equal (same hash of the empty text).
    MediaStreamID d(L"x"), e(L"y");
    d.ClearStreamIdUnsafe();
    e.ClearStreamIdUnsafe();
    EXPECT_TRUE(d == e);

    // Unsafe setters on an id without a descriptor make one.
    MediaStreamID f;
    f.SetStreamIdUnsafe(L"made");
    EXPECT_EQ(f.GetStreamId(), L"made");
}

TEST(MediaStreamID, CloneIsIndependent) {
    MediaStreamID a(L"stream");
    MediaStreamID clone = a.Clone();
    EXPECT_TRUE(clone == a);
    clone.SetStreamIdUnsafe(L"changed");
    EXPECT_EQ(a.GetStreamId(), L"stream");
    EXPECT_FALSE(clone == a);
    EXPECT_TRUE(MediaStreamID().Clone() == MediaStreamID());
}

TEST(MediaStreamID, OrderIsByHashWithNullFirst) {
    MediaStreamID none, a(L"a"), b(L"b"), c(L"c");
    EXPECT_TRUE(none < a);
    EXPECT_FALSE(a < none);
    EXPECT_FALSE(none < MediaStreamID());
    EXPECT_FALSE(a < a);
    EXPECT_EQ(a < b, a.GetHash() < b.GetHash());
    EXPECT_NE(a < b, b < a);

    // A set keeps one entry per hash, the null id first.
    std::set<MediaStreamID> ids{c, b, a, none, MediaStreamID(L"a")};
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_TRUE(ids.begin()->IsCleared());
    uint64_t last = 0;
    for (const auto& id : ids) {
        EXPECT_GE(id.GetHash(), last);
        last = id.GetHash();
    }
}

namespace {

media::AudioBufferPtr MediaBufferTestAudio(uint32_t rate, int64_t position, int64_t frames) {
    auto format = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, rate, 2);
    media::AudioBufferPtr audio = media::AudioBuffer::Allocate(media::AudioFormatPtr(format), media::SampleCounter(frames));
    audio->SetAudioPositionCounter(position);
    return audio;
}

media::VideoBufferPtr MediaBufferTestVideo(ratio::NaturalRatio32 period, int64_t position) {
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::RGB24, period, 2, 2, media::ColorSpace::RGB);
    media::VideoBufferPtr video = media::VideoBuffer::Allocate(media::VideoFormatPtr(format), media::VideoBuffer::RasterAllocated);
    video->SetVideoPositionCounter(position);
    return video;
}

}  // namespace

TEST(MediaBuffer, EmptyNullAndTimeQueries) {
    MediaBuffer none;
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_TRUE(none.IsNull());
    EXPECT_EQ(none.GetPosSeconds(), 0.0);
    EXPECT_EQ(none.GetEndingPosMicroseconds(), 0);
    EXPECT_EQ(none.GetDurationMicrosecs(), 0);

    MediaBuffer tagged;
    tagged.streamId = MediaStreamID(L"s");
    EXPECT_TRUE(tagged.IsEmpty());
    EXPECT_FALSE(tagged.IsNull());

    // Both present: the audio times (480 frames at 48 kHz from 0.5 s).
    MediaBuffer both;
    both.audio = MediaBufferTestAudio(48000, 24000, 480);
    both.video = MediaBufferTestVideo({1, 25}, 50);
    EXPECT_DOUBLE_EQ(both.GetPosSeconds(), 0.5);
    EXPECT_EQ(both.GetPosMicroseconds(), 500000);
    EXPECT_EQ(both.GetEndingPosMicroseconds(), 510000);
    EXPECT_DOUBLE_EQ(both.GetDurationSeconds(), 0.01);
    EXPECT_EQ(both.GetDurationMicrosecs(), 10000);

    // Audio without a rate gives way to the video (frame 50 at 25 fps).
    MediaBuffer copy = both;
    copy.audio = media::AudioBuffer::Allocate();
    EXPECT_DOUBLE_EQ(copy.GetPosSeconds(), 2.0);
    EXPECT_EQ(copy.GetEndingPosMicroseconds(), 2040000);
    EXPECT_EQ(copy.GetDurationMicrosecs(), 40000);
    EXPECT_EQ(copy.video.get(), both.video.get());

    // A video position without a period gives 0.
    MediaBuffer video;
    video.video = media::VideoBuffer::Allocate();
    EXPECT_EQ(video.GetPosMicroseconds(), 0);
    EXPECT_EQ(video.GetDurationSeconds(), 0.0);
}
