/*
 * Checks the PFL mixer through the audio it delivers: constant-level sources are registered under
 * string identifiers, switched on or off, and the next mixed buffer is pulled and reduced to one
 * number. Because the inputs are constant, that number is the sum of the levels being heard, which
 * shows at once who is in the mix. The reported states are compared alongside, so the sound and
 * the bookkeeping have to agree after each change. A last test runs the mixer with no timeline
 * mixer behind it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio-format.h"
#include "graph_test_kit.h"
#include "pfl-mixer.h"

using media::AudioCodecType;
using media::MediaStreamMode;

namespace pfl_mixer_test {

using namespace graph_test_kit;

// Used both for the mixer's buffer size and for the sources' buffers, so one mixed buffer spans
// the length of one source buffer.
constexpr int64_t kPflFrames = 1024;

std::shared_ptr<media::ITimelineMixer> PflTimeline() {
    media::TimelineMixerInfo info;
    info.AudioStreamId = media::MediaStreamID(std::wstring(L"pfl"));
    info.AudioFormatPtr = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    info.AudioBufferSampleSize = kPflFrames;
    return media::CreateTimelineMixer(info);
}

// The levels passed in are 0.25 and 0.125, which binary floating point holds exactly, so their sum
// 0.375 can be compared with plain equality. No script is set, only an audio tail, since the tests
// pull repeatedly.
std::shared_ptr<ScriptedSource> LiveInput(double level) {
    SourceSettings settings = Settings(AudioCodecType::PCM32Float, 2, kPflFrames);
    settings.constant = level;
    auto source = std::make_shared<ScriptedSource>(settings);
    source->SetTail(Step::Audio);
    return source;
}

// The one level every sample of the next mixed buffer has (NaN when they differ).
double NextLevel(media::IPflMixer& pfl) {
    const media::MediaBuffer out = pfl.GetMediaData();
    // No test expects a level of -1, so a buffer without audio fails the comparison instead of
    // passing for silence, which is 0.0.
    if (!out.audio)
        return -1.0;
    const std::vector<double> samples = Samples(*out.audio);
    // NaN equals nothing, itself included, so a buffer whose level changes part way fails whatever
    // value the caller expects.
    for (double v : samples)
        if (v != samples.front())
            return std::nan("");
    return samples.front();
}

// Keeps only the On flag per identifier, so a test can compare the whole map at once and a surplus
// or lost entry fails as well as a wrong flag.
std::map<std::wstring, bool> OnStates(const media::IPflMixer& pfl) {
    std::map<std::wstring, bool> states;
    for (const auto& [id, state] : pfl.GetPflStates())
        states[id] = state.On;
    return states;
}

TEST(PflMixer, SourcesStartMutedAndAreHeardFromTheNextBufferWhenTurnedOn) {
    auto pfl = media::CreatePflMixer(PflTimeline());
    EXPECT_EQ(CastMask(*pfl), kCastSource);
    pfl->AddMediaSource(L"in1", L"Studio 1", LiveInput(0.25), MediaStreamMode::Live);
    pfl->AddMediaSource(L"in2", L"Studio 2", LiveInput(0.125), MediaStreamMode::Live);
    EXPECT_EQ(NextLevel(*pfl), 0.0);
    EXPECT_EQ(OnStates(*pfl), (std::map<std::wstring, bool>{{L"in1", false}, {L"in2", false}}));

    // TurnPfl returns true for a known identifier, and the very next buffer must already carry the
    // change: 0.25 alone, then 0.25 + 0.125 = 0.375.
    EXPECT_TRUE(pfl->TurnPfl(L"in1", true));
    EXPECT_EQ(NextLevel(*pfl), 0.25);
    EXPECT_TRUE(pfl->TurnPfl(L"in2", true));
    EXPECT_EQ(NextLevel(*pfl), 0.375);
    EXPECT_EQ(OnStates(*pfl), (std::map<std::wstring, bool>{{L"in1", true}, {L"in2", true}}));

    EXPECT_TRUE(pfl->TurnPfl(L"in1", false));
    EXPECT_EQ(NextLevel(*pfl), 0.125);
    // in2 is still on when it is removed, so the drop from 0.125 to 0.0 comes from the removal
    // alone. in1 stays listed, switched off.
    pfl->DelMediaSource(L"in2");
    EXPECT_EQ(NextLevel(*pfl), 0.0);
    EXPECT_EQ(OnStates(*pfl), (std::map<std::wstring, bool>{{L"in1", false}}));
}

TEST(PflMixer, UnknownIdentifiersChangeNothing) {
    auto pfl = media::CreatePflMixer(PflTimeline());
    EXPECT_TRUE(pfl->GetPflStates().empty());
    pfl->AddMediaSource(L"in1", L"Studio 1", LiveInput(0.25), MediaStreamMode::Live);
    ASSERT_TRUE(pfl->TurnPfl(L"in1", true));
    // An unknown identifier is refused with false and must not create an entry. DelMediaSource has
    // no result to check, so the level and the states afterwards show that it did nothing.
    EXPECT_FALSE(pfl->TurnPfl(L"nobody", true));
    pfl->DelMediaSource(L"nobody");
    EXPECT_EQ(NextLevel(*pfl), 0.25);
    EXPECT_EQ(OnStates(*pfl), (std::map<std::wstring, bool>{{L"in1", true}}));
}

TEST(PflMixer, StatesComeOrderedByIdentifierWithTheirNames) {
    auto pfl = media::CreatePflMixer(PflTimeline());
    pfl->AddMediaSource(L"b", L"Second", LiveInput(0.25), MediaStreamMode::Live);
    pfl->AddMediaSource(L"c", L"Third", LiveInput(0.25), MediaStreamMode::Live);
    pfl->AddMediaSource(L"a", L"First", LiveInput(0.25), MediaStreamMode::Live);
    // Only c is switched on, though it was added second and is listed third, which ties the flag
    // to the identifier and not to the order of adding.
    pfl->TurnPfl(L"c", true);
    std::vector<std::wstring> seen;
    for (const auto& [id, state] : pfl->GetPflStates()) {
        EXPECT_EQ(state.Id, id);
        seen.push_back(state.Id + L"=" + state.Name + (state.On ? L"+" : L"-"));
    }
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a=First-", L"b=Second-", L"c=Third+"}));
}

TEST(PflMixer, AddingUnderAPresentIdentifierLeavesOneAdjusterOnTheMixer) {
    auto timeline = PflTimeline();
    auto pfl = media::CreatePflMixer(timeline);
    auto first = LiveInput(0.25);
    pfl->AddMediaSource(L"x", L"Old", first, MediaStreamMode::Live);
    ASSERT_TRUE(pfl->TurnPfl(L"x", true));
    EXPECT_EQ(NextLevel(*pfl), 0.25);

    pfl->AddMediaSource(L"x", L"New", LiveInput(0.125), MediaStreamMode::Live);
    EXPECT_EQ(NextLevel(*pfl), 0.0);  // the replacement starts muted, the old one is gone
    // The old source's pull count is taken once the replacement is in place. The next buffer must
    // not raise it, which shows that the old source is no longer read, not merely muted.
    const int firstPulls = first->Pulls();
    ASSERT_TRUE(pfl->TurnPfl(L"x", true));
    // If the old input were still mixed in at its level, the result would be 0.25 + 0.125 = 0.375.
    EXPECT_EQ(NextLevel(*pfl), 0.125);
    EXPECT_EQ(first->Pulls(), firstPulls);
    EXPECT_EQ(pfl->GetPflStates().at(L"x").Name, L"New");
    // One removal has to bring back silence. A second adjuster left under the same identifier
    // would still be heard here.
    pfl->DelMediaSource(L"x");
    EXPECT_EQ(NextLevel(*pfl), 0.0);
}

TEST(PflMixer, WithoutATimelineMixerEverythingAnswersEmpty) {
    auto pfl = media::CreatePflMixer(nullptr);
    EXPECT_TRUE(pfl->GetMediaData().IsNull());
    EXPECT_EQ(pfl->SuggestAudioFormat(AudioCodecType::PCM32Float, {}), AudioCodecType::Undefined);
    EXPECT_EQ(int64_t(pfl->SuggestAudioBufferSampleSize(10, {})), 0);
    EXPECT_FALSE(pfl->GetPlaybackAudioPosition().IsValid());
    pfl->AddMediaSource(L"x", L"X", LiveInput(0.25), MediaStreamMode::Live);
    // Registration and switching work without a timeline mixer, so the source added just before is
    // found and the call succeeds.
    EXPECT_TRUE(pfl->TurnPfl(L"x", true));
}

}  // namespace pfl_mixer_test
