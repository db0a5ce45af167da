/*
 * Checks that ChangePending tells of a request no frame has taken yet, not of a glide still
 * running.
 */
#include <gtest/gtest.h>

#include "smoothing/par_group_xp.h"

namespace par_group_pending_test {
namespace {

TEST(ParGroupChangePending, SetByARequestClearedWhenTheProcessingSideTakesIt) {
    double live[2] = {1.0, 2.0};
    dsp::ParGroupXP<double> group(2, live, dsp::ExpPullFactor<double>(1.5, 48000), dsp::ParGroupInit::FromLive);
    EXPECT_FALSE(group.ChangePending());
    const double same[2] = {1.0, 2.0};
    group.RequestValues(same);
    EXPECT_FALSE(group.ChangePending()) << "a request equal to the slot changes nothing";
    const double next[2] = {3.0, 4.0};
    group.RequestValues(next);
    EXPECT_TRUE(group.ChangePending());
    // This takes the request and makes the first of 2429 steps, so live is still short of {3, 4}.
    group.AdvanceOneSample();
    EXPECT_FALSE(group.ChangePending()) << "taken, although the glide goes on";
    // Slot 1 holds 4.0 from the last request, so 5.0 differs and raises the flag mid-glide.
    group.RequestValue(1, 5.0);
    EXPECT_TRUE(group.ChangePending());
    group.AdvanceOneSample();
    EXPECT_FALSE(group.ChangePending());
}

}  // namespace
}  // namespace par_group_pending_test
