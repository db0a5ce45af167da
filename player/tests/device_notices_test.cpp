// The player's device-notice ring: a timeline mixer that removes an ended source, and the live
// channels' DTMF and silence callbacks, report on a device thread without allocating; the removed
// source's chain is freed on the consumer's thread; a full ring loses and counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "AllocationCounter.h"
#include "DeviceNotices.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "media-buffer.h"
#include "timeline-mixer.h"
#include "wait_until.h"

namespace device_notices_test {

// Drives the notice ring from both ends: through the callbacks it gives to a mixer and a device
// thread, and by direct pushes until it is full. A removed source travels as a shared pointer from
// the mixer into the ring, and from there into the notice that Pop fills; resetting that notice
// drops the last reference. EndingSource stores the id of the thread that destroys it, which shows
// where this happened. The first test needs a warm-up round before it counts allocations, and
// joins the device thread before it reads the results.
constexpr uint32_t kRate = 48000;
// At 48000 frames a second, 480 frames are 10 ms.
constexpr int64_t kFrames = 480;

std::shared_ptr<media::AudioFormat> Stereo() {
    return std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, kRate, 2);
}

// A finite source of `buffers` prepared buffers of silence; its destructor notes its thread.
class EndingSource final : public media::IMediaSource {
public:
    // The one buffer is allocated here, on the test's thread, so that later pulls need no new one.
    EndingSource(int buffers, std::atomic<std::thread::id>& freedOn) : _left(buffers), _freedOn(freedOn) {
        _buffer.audio = media::AudioBuffer::Allocate(Stereo(), media::SampleCounter(kFrames));
        _buffer.audio->ClearAudioChannels(~0u);
    }
    ~EndingSource() override { _freedOn.store(std::this_thread::get_id()); }
    // Hands out the same buffer with a new position: 0, 480 and 960 for a source of three. After
    // that the answer is an empty MediaBuffer.
    media::MediaBuffer GetMediaData() override {
        if (_left == 0)
            return {};
        _buffer.audio->SetAudioPositionCounter(media::SampleCounter(_next));
        _next += kFrames;
        --_left;
        return _buffer;
    }
    // True as soon as the last buffer is handed out, without a further empty pull; a source of 0
    // buffers has ended from the start.
    bool HasEnded() override { return _left == 0; }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType c, media::MediaStreamID) override { return c; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(kFrames);
    }

private:
    media::MediaBuffer _buffer;
    int _left;
    int64_t _next = 0;
    // Belongs to the test and must outlive the source, whose destructor writes to it.
    std::atomic<std::thread::id>& _freedOn;
};

std::shared_ptr<media::ITimelineMixer> Mixer(VexoPlayer::DeviceNotices& notices) {
    media::TimelineMixerInfo info;
    info.AudioStreamId = media::MediaStreamID(L"Main");
    info.AudioFormatPtr = Stereo();
    info.AudioBufferSampleSize = media::SampleCounter(kFrames);
    // Links the mixer to the ring: a source that the mixer removes becomes a SourceRemoved notice.
    info.OnSourceRemoved = notices.SourceRemovedCallback();
    return media::CreateTimelineMixer(info);
}

TEST(DeviceNotices, DeviceThreadReportsWithoutAllocatingAndTheRemovedSourceIsFreedOnTheConsumer) {
    std::atomic<int> wakes{0};
    VexoPlayer::DeviceNotices notices(16, [&] { ++wakes; });
    const auto mixer = Mixer(notices);
    ASSERT_TRUE(mixer);
    const auto dtmf = notices.DtmfCallback();
    const auto silent = notices.SilenceCallback();
    // Built before the device thread runs, so making the string is not among the counted
    // allocations.
    const std::string text = "12*#";
    std::atomic<std::thread::id> warmFreedOn{}, freedOn{};
    VexoPlayer::DeviceNotice notice;

    // Warm: the mixer's output buffers are made by its first pulls.
    mixer->AddMediaSource(std::make_shared<EndingSource>(3, warmFreedOn), media::MediaStreamMode::Finite);
    // Eight pulls outlast the source's three buffers, so it ends and is removed on the way, while
    // the mixer must go on giving audio.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(mixer->GetMediaData().audio);
    ASSERT_TRUE(notices.Pop(notice));
    notice.Source.reset();
    EXPECT_EQ(warmFreedOn.load(), std::this_thread::get_id());

    // Only the mixer holds the source now.
    mixer->AddMediaSource(std::make_shared<EndingSource>(3, freedOn), media::MediaStreamMode::Finite);
    // Starts at 1 so that a thread which returns early, on a pull without audio, fails the check
    // for 0.
    size_t allocations = 1;
    std::thread device([&] {
        karbis_test::AllocationCounter count;
        for (int i = 0; i < 8; ++i)
            if (!mixer->GetMediaData().audio)
                return;
        // Called after the pulls, which fixes the order of the pops below: removal, DTMF, silence.
        dtmf(2, text);
        silent(1, true);
        allocations = count.Allocations();
    });
    device.join();
    EXPECT_EQ(allocations, 0u);
    // A default id stands for no thread, so the destructor has not run yet.
    EXPECT_EQ(freedOn.load(), std::thread::id());  // still held by the ring
    // One wake is enough here; the test does not ask for a wake per notice.
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return wakes.load() >= 1; }, std::chrono::seconds(30)));

    ASSERT_TRUE(notices.Pop(notice));
    EXPECT_EQ(notice.What, VexoPlayer::DeviceNotice::Kind::SourceRemoved);
    EXPECT_FALSE(notice.When.IsZero());
    notice.Source.reset();
    EXPECT_EQ(freedOn.load(), std::this_thread::get_id());
    ASSERT_TRUE(notices.Pop(notice));
    EXPECT_EQ(notice.What, VexoPlayer::DeviceNotice::Kind::Dtmf);
    EXPECT_EQ(notice.Channel, 2);
    EXPECT_EQ(notice.TextString(), text);
    ASSERT_TRUE(notices.Pop(notice));
    EXPECT_EQ(notice.What, VexoPlayer::DeviceNotice::Kind::Silence);
    EXPECT_EQ(notice.Channel, 1);
    EXPECT_TRUE(notice.Silent);
    EXPECT_FALSE(notices.Pop(notice));
    // Taking a count also resets it, as the next test shows.
    EXPECT_EQ(notices.TakeLostRemovals() + notices.TakeLostOthers(), 0u);
}

TEST(DeviceNotices, AFullRingLosesAndCountsByKindAndTakesNoticesAgainOnceEmptied) {
    std::atomic<int> wakes{0};
    VexoPlayer::DeviceNotices notices(3, [&] { ++wakes; });  // four slots
    ASSERT_EQ(notices.Capacity(), 4u);
    std::atomic<std::thread::id> freedOn{};
    // Never given to a mixer; it just serves as a pointer to push and compare.
    auto source = std::make_shared<EndingSource>(0, freedOn);
    const std::string longText(100, '5');
    // Too long a text is shortened, not refused: the push still answers true.
    EXPECT_TRUE(notices.PushDtmf(1, longText));
    EXPECT_TRUE(notices.PushSilence(0, false));
    EXPECT_TRUE(notices.PushSilence(0, true));
    EXPECT_TRUE(notices.PushSilence(1, true));
    EXPECT_FALSE(notices.PushSilence(1, false));
    // A second reference, so that source is still there to compare with at the end.
    std::shared_ptr<media::IMediaSource> refused = source;
    // std::move by itself moves nothing; the pointer is taken when the ring accepts it, so after a
    // refusal the same one can be pushed again.
    EXPECT_FALSE(notices.PushSourceRemoved(std::move(refused)));
    EXPECT_TRUE(refused);  // a refused source stays with the caller
    // Removals and other notices are counted apart: the refused silence is here, the refused
    // source in the next count.
    EXPECT_EQ(notices.TakeLostOthers(), 1u);
    EXPECT_EQ(notices.TakeLostRemovals(), 1u);
    EXPECT_EQ(notices.TakeLostOthers(), 0u);
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return wakes.load() >= 1; }, std::chrono::seconds(30)));

    VexoPlayer::DeviceNotice notice;
    ASSERT_TRUE(notices.Pop(notice));
    EXPECT_EQ(notice.TextString(), std::string(VexoPlayer::DeviceNotice::kTextBytes, '5'));  // cut
    // The last of these three pops leaves the fourth accepted notice, channel 1 silent, so the
    // refused fifth has not overwritten it.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(notices.Pop(notice));
    EXPECT_TRUE(notice.Silent);
    EXPECT_EQ(notice.Channel, 1);
    EXPECT_FALSE(notices.Pop(notice));
    EXPECT_TRUE(notices.PushSourceRemoved(std::move(refused)));
    ASSERT_TRUE(notices.Pop(notice));
    EXPECT_EQ(notice.Source, source);
}

}  // namespace device_notices_test
