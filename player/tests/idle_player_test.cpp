// The player with nothing to play: what it leaves asleep.

#include <gtest/gtest.h>

#include <memory>

#include "PlayerController.h"
#include "audio-position.h"
#include "brain/VexoPlayerBrain.h"
#include "render_test_util.h"
#include "timeline-mixer.h"
#include "wait_until.h"
#include "wakeup_count.h"

namespace idle_player_test {

using render_test_util::Device;
using render_test_util::Record;
using render_test_util::RenderBrain;
using VexoPlayer::DeviceRole;

bool PlaySeconds(media::ITimelineMixer& mixer, double seconds) {
    const double from = mixer.GetPlaybackAudioPosition().GetSeconds();
    return karbis_test::WaitUntil([&] { return mixer.GetPlaybackAudioPosition().GetSeconds() >= from + seconds; },
                                  render_test_util::kLong);
}

// With an empty schedule a preload pass has nothing to look for: over two seconds of programme
// the brain thread wakes for its own seconds and little else, not for each of the twenty passes.
TEST(IdlePlayer, AnEmptyScheduleLeavesTheBrainAsleepBetweenItsOwnEvents) {
    RenderBrain owner;
    owner.Store(Record({Device(L"Main", L"Null", DeviceRole::Program)}));
    ASSERT_TRUE(owner.StartAndWaitForRender());
    long brainTid = 0;
    owner.Brain().DoVoidFuncSync([&] { brainTid = karbis_test::CurrentThreadId(); });
    const auto mixer = owner.player->GetTimelineMixer();
    ASSERT_TRUE(mixer);
    // The start-up's own work first.
    ASSERT_TRUE(PlaySeconds(*mixer, 1.0));
    const long first = karbis_test::VoluntarySwitches(brainTid);
    ASSERT_TRUE(PlaySeconds(*mixer, 2.0));
    const long wakeUps = karbis_test::VoluntarySwitches(brainTid) - first;
    ASSERT_GE(first, 0);
    EXPECT_LE(wakeUps, 6);
}

}  // namespace idle_player_test
