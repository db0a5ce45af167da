#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "json/ComponentInfo.h"
#include "audio-buffer.h"
#include "media-buffer.h"
#include "media-graph-interfaces.h"
#include "network/IRtp.h"
#include "pull-thread-release.h"
#include "wakeup_count.h"

namespace pull_thread_release_test {

// A source whose destructor notes the thread it runs on: the release thread.
class DroppedWhere : public media::IMediaSource {
public:
    explicit DroppedWhere(std::atomic<long>& tid) : _tid(tid) {}
    ~DroppedWhere() override { _tid.store(karbis_test::CurrentThreadId()); }
    media::MediaBuffer GetMediaData() override { return {}; }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType codec, media::MediaStreamID) override { return codec; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType codec, media::MediaStreamID) override { return codec; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID) override {
        return frames;
    }

private:
    std::atomic<long>& _tid;
};

using karbis_test::CycleCounter;
using karbis_test::VoluntarySwitches;

// With nothing handed over the release thread sleeps: over about a second it wakes about once,
// not every tenth of a second; and what comes while it sleeps is still dropped.
TEST(PullThreadRelease, TheReleaseThreadSleepsUntilAReferenceComes) {
    media::impl::ReleaseOffPullThreadStart();
    std::atomic<long> releaseTid{0};
    media::impl::ReleaseOffPullThread(std::make_shared<DroppedWhere>(releaseTid));
    ASSERT_TRUE(media::impl::WaitForPullThreadReleases(30000));
    ASSERT_NE(releaseTid.load(), 0);

    // 100 cycles of 10 ms of a clock of its own: about a second.
    CycleCounter cycles;
    std::unique_ptr<Network::ISyncManager> clock = Network::RtpFactory::CreateSyncManager(ComponentInfo{}, false);
    ASSERT_TRUE(clock->SetSyncFreq(48000, 480).IsOk());
    clock->AddTarget(&cycles);
    ASSERT_TRUE(clock->Start().IsOk());
    ASSERT_TRUE(cycles.WaitForMore(1));
    const long first = VoluntarySwitches(releaseTid.load());
    ASSERT_TRUE(cycles.WaitForMore(100));
    const long wakeUps = VoluntarySwitches(releaseTid.load()) - first;
    ASSERT_TRUE(clock->Stop().IsOk());
    EXPECT_TRUE(clock->DelTarget(&cycles).IsOk());
    ASSERT_GE(first, 0);
    EXPECT_LE(wakeUps, 3);

    std::atomic<long> secondTid{0};
    media::impl::ReleaseOffPullThread(std::make_shared<DroppedWhere>(secondTid));
    ASSERT_TRUE(media::impl::WaitForPullThreadReleases(30000));
    EXPECT_EQ(secondTid.load(), releaseTid.load());
}

}  // namespace pull_thread_release_test
