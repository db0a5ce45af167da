/*
 * Applies fades, common gain and a gain envelope to audio buffers in place and compares the result
 * with gains worked out frame by frame. BusyMarking supplies the settings and PatternBuffer the
 * input, placed at a frame position on the source's timeline. ReferenceGains then reads the same
 * settings back from the marking and builds the expected factor for that range. Samples are read
 * before and after the call, so the snapshot has to come first. Further tests cover audio that
 * must stay untouched and the absence of allocations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "media-elem-marking-impl.h"
#include "rubber-gain-list.h"

namespace marking_gain_test {

using media::AudioCodecType;
using media::FadeType;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;

// Seconds to frames as the marks are kept: truncated, forgiving floating-point error.
int64_t Frames(double seconds) {
    // The small allowance matters for values such as 1.2 s, whose product with 44100 may come out
    // just under 52920 and would otherwise lose a frame. The sign is put back after flooring the
    // magnitude, so negative times truncate towards zero: -1.5 frames gives -1.
    const double x = seconds * kRate;
    const double m = std::floor(std::fabs(x) + 1e-6);
    return x < 0 ? -int64_t(m) : int64_t(m);
}

// The gains the marking must give the frames [p0, p0 + n), built step by step as the algorithm
// states them: a constant or a straight ramp over frame ranges, one step after the other.
std::vector<double> ReferenceGains(const media::IMediaElemMarking& m, int64_t p0, int64_t n) {
    std::vector<double> g(size_t(n), 1.0);
    const int64_t p1 = p0 + n;
    // The steps multiply into the same array, so overlapping gains combine. The range is clipped
    // to the buffer, which lets callers pass ranges that begin before it or end after it.
    const auto constant = [&](double gain, int64_t s, int64_t e) {
        for (int64_t x = std::max(s, p0); x < std::min(e, p1); ++x)
            g[size_t(x - p0)] *= gain;
    };
    // The first frame gets g0, while g1 would fall on the excluded end frame. A fade-in over
    // frames 44100 to 66150 is therefore halfway at 55125. An empty range returns early, which
    // also avoids dividing by zero when two points share a position.
    const auto ramp = [&](double g0, double g1, int64_t s, int64_t e) {
        if (e <= s)
            return;
        for (int64_t x = std::max(s, p0); x < std::min(e, p1); ++x)
            g[size_t(x - p0)] *= g0 + (g1 - g0) * double(x - s) / double(e - s);
    };
    if (m.GetCommonGain() != 1.0)
        constant(m.GetCommonGain(), p0, p1);
    const double least = m.GetFadesLeastGain();
    {
        const int64_t s = Frames(m.GetRollIn());
        const int64_t e = Frames(m.GetRollIn() + m.GetFadeIn());
        if (s <= p1 && e > p0)
            ramp(least, 1.0, s, e);
    }
    {
        // The fade-out ends at the roll-out mark, not at the end of the file. With 10 s, roll-out
        // 1 s and fade-out 2 s it covers 7 s to 9 s. Frames after 9 s get no fade gain.
        const double end = m.GetSourceDuration() - m.GetRollOut();
        const int64_t s = Frames(end - m.GetFadeOut());
        const int64_t e = Frames(end);
        if (e > p0 && s <= p1)
            ramp(1.0, least, s, e);
    }
    const auto list = m.GetRubberGainList();
    if (!list || list->GetNumPoints() == 0)
        return g;
    // Just position and gain of the points are used. Their FadeType is ignored, so the expected
    // envelope is a straight ramp in linear gain even between points marked DBLinear or None.
    const auto& pts = list->GetPoints();
    const double t0 = double(p0) / kRate;
    const double t1 = double(p1) / kRate;
    if (pts[0].position > t1) {
        constant(pts[0].gain, p0, p1);
        return g;
    }
    size_t k = 0;
    // Finds the first point strictly after the buffer start. A point exactly on the first frame
    // counts as passed: a buffer starting at 3.0 s begins on the ramp from the 3.0 s point to the
    // 7.5 s point.
    while (k < pts.size() && !(pts[k].position > t0))
        ++k;
    if (k == pts.size()) {
        constant(pts.back().gain, p0, p1);
        return g;
    }
    // From here on, c is the frame up to which the envelope has been applied. Each later ramp
    // starts at c, so no frame gets two envelope gains.
    int64_t c = Frames(pts[k].position);
    if (k == 0)
        constant(pts[0].gain, p0, c);
    else
        ramp(pts[k - 1].gain, pts[k].gain, Frames(pts[k - 1].position), c);
    for (size_t j = k + 1; j < pts.size(); ++j) {
        const int64_t e = Frames(pts[j].position);
        ramp(pts[j - 1].gain, pts[j].gain, c, e);
        if (e > p1)
            return g;
        c = e;
    }
    // Past the last point its gain is held to the end of the buffer.
    if (c < p1)
        constant(pts.back().gain, c, p1);
    return g;
}

// A marking that leaves nothing at 1.0: 10 s file, roll-in 1 s with a 0.5 s fade-in, roll-out
// 1 s with a 2 s fade-out before it, common gain 0.8, an envelope with equal positions.
std::shared_ptr<media::MediaElemMarking> BusyMarking() {
    auto m = std::make_shared<media::MediaElemMarking>();
    m->SetFreq(kRate);
    m->SetSourceDuration(10.0);
    m->SetRollIn(1.0);
    m->SetFadeIn(0.5);
    m->SetRollOut(1.0);
    m->SetFadeOut(2.0);
    m->SetCommonGain(0.8);
    m->SetFadesLeastGainDB(-30.0);
    auto list = std::make_shared<media::RubberGainList>();
    list->AddPoint(1.2, 0.5, FadeType::Linear);
    list->AddPoint(1.21, 1.5, FadeType::Linear);
    // The second point at 1.21 s makes the gain jump from 1.5 to 0.75 at frame 53361, because the
    // ramp between the two has no length.
    list->AddPoint(1.21, 0.75, FadeType::None);
    list->AddPoint(3.0, 1.0, FadeType::DBLinear);
    list->AddPoint(7.5, 0.25, FadeType::Linear);
    list->AddPoint(7.5 + 100.0 / kRate, 2.0, FadeType::Linear);
    m->SetRubberGainList(list);
    return m;
}

// A buffer of the type at the position, its samples a pattern that tells frames and channels
// apart.
media::AudioBufferPtr PatternBuffer(AudioCodecType codec, int64_t position, int64_t frames) {
    auto format = std::make_shared<media::AudioFormat>(codec, kRate, kChannels);
    media::AudioBufferPtr buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
    std::vector<double> samples(size_t(frames) * kChannels);
    // The values are eighths from -0.75 to 0.75, which float holds exactly, so filling the buffer
    // adds no rounding error of its own.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = double(int(i % 13) - 6) / 8.0;
    buffer->PutAudioToBuffer(samples.data(), frames, kChannels, false, 0, 0, frames);
    buffer->SetAudioPositionCounter(position);
    return buffer;
}


TEST(ElementMarkingGain, MatchesTheStepByStepGainsOnFloatBuffers) {
    const auto marking = BusyMarking();
    struct Where {
        const char* name;
        int64_t position;
        int64_t frames;
    };
    // Positions are in frames. The first place gets common gain times first point, 0.8 * 0.5 =
    // 0.4, with no fade. The one after the roll-out gets 0.8 * 2.0 = 1.6, since the fade-out has
    // already ended there.
    const Where places[] = {
        {"before the roll-in, all points after", 0, 1024},
        {"across the roll-in", 44100 - 300, 1024},
        {"across the fade-in end", 44100 + 22050 - 100, 1024},
        {"across the first points", Frames(1.2) - 500, 1024},
        {"one frame", Frames(1.2) + 3, 1},
        {"across a point at the buffer's first frame", Frames(3.0), 700},
        {"across the points 100 frames apart", Frames(7.5) - 30, 512},
        {"across the fade-out end", 9 * 44100 - 512, 1024},
        {"after the roll-out, all points before", 9 * 44100 + 22050, 1024},
        {"longer than one chunk of work", Frames(1.0) - 2000, 5000},
    };
    const AudioCodecType codecs[] = {AudioCodecType::PCM32Float, AudioCodecType::PCM64Float,
                                     AudioCodecType::PCM32FloatP, AudioCodecType::PCM64FloatP,
                                     AudioCodecType::PCM32FloatM, AudioCodecType::PCM64FloatPM};
    for (AudioCodecType codec : codecs) {
        const bool single = media::GetPcmFormatInfo(codec).bitsPerSample == 32;
        for (const Where& w : places) {
            media::AudioBufferPtr buffer = PatternBuffer(codec, w.position, w.frames);
            const std::vector<double> before = graph_test_kit::Samples(*buffer);
            media::MediaBuffer wrapped;
            wrapped.audio = buffer;
            marking->ApplyFadesRubberGain(wrapped);
            const std::vector<double> after = graph_test_kit::Samples(*buffer);
            const std::vector<double> gains = ReferenceGains(*marking, w.position, w.frames);
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < after.size(); ++i) {
                // Samples are interleaved here, so both channels of a frame share one gain.
                const double expected = before[i] * gains[i / kChannels];
                // The tolerance is absolute up to a magnitude of 1 and relative above it. A sample
                // of 0.75 at gain 1.6 reaches 1.2, so the second case does occur.
                const double tolerance = (single ? 1e-6 : 1e-12) * std::max(1.0, std::fabs(expected));
                ASSERT_NEAR(after[i], expected, tolerance)
                    << "codec " << int(codec) << ", " << w.name
                    << ", frame " << i / kChannels;
            }
            EXPECT_EQ(buffer->GetAudioPositionCounter(), w.position);
        }
    }
}

TEST(ElementMarkingGain, LeavesOtherAudioAndEmptyBuffersAlone) {
    const auto marking = BusyMarking();
    for (AudioCodecType codec : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32Fixed, AudioCodecType::PCM24FixedP}) {
        // The position is the start of the fade-in, where a float buffer would be scaled strongly,
        // so an unchanged result shows that fixed-point audio is skipped.
        media::AudioBufferPtr buffer = PatternBuffer(codec, 44100, 1024);
        const std::vector<double> before = graph_test_kit::Samples(*buffer);
        marking->ApplyFadesRubberGain(*buffer);
        EXPECT_EQ(graph_test_kit::Samples(*buffer), before) << int(codec);
    }
    media::MediaBuffer empty;
    marking->ApplyFadesRubberGain(empty);
    EXPECT_TRUE(empty.IsEmpty());

    // A new marking has least gain 1.0: its fades leave the sound as it is.
    auto plain = std::make_shared<media::MediaElemMarking>();
    plain->SetSourceDuration(10.0);
    plain->SetRollIn(1.0);
    plain->SetFadeIn(2.0);
    // The buffer starts at the roll-in, inside the 2 s fade-in, so the fade applies to these
    // frames but runs from 1.0 to 1.0.
    media::AudioBufferPtr buffer = PatternBuffer(AudioCodecType::PCM32Float, 44100, 1024);
    const std::vector<double> before = graph_test_kit::Samples(*buffer);
    plain->ApplyFadesRubberGain(*buffer);
    EXPECT_EQ(graph_test_kit::Samples(*buffer), before);

    // A negative fade-in is not applied.
    plain->SetFadesLeastGain(0.1);
    plain->SetFadeIn(-1.0);
    // The buffer still equals the snapshot from the previous check, so it can be reused. The fade
    // would now end at frame 0, before its start at 44100.
    plain->ApplyFadesRubberGain(*buffer);
    EXPECT_EQ(graph_test_kit::Samples(*buffer), before);
}

TEST(ElementMarkingGain, AllocatesNothing) {
    const auto marking = BusyMarking();
    std::vector<media::AudioBufferPtr> buffers;
    for (AudioCodecType codec : {AudioCodecType::PCM32Float, AudioCodecType::PCM64FloatP})
        for (int64_t position : {int64_t(0), Frames(1.2) - 500, Frames(7.5) - 30, int64_t(9 * 44100 - 512)})
            buffers.push_back(PatternBuffer(codec, position, 1024));
    media::MediaBuffer wrapped;
    wrapped.audio = buffers[0];
    // Counting starts after the marking, the buffers and the wrapper exist, so their own
    // allocations stay out of the result.
    karbis_test::AllocationCounter count;
    for (const media::AudioBufferPtr& buffer : buffers)
        marking->ApplyFadesRubberGain(*buffer);
    marking->ApplyFadesRubberGain(wrapped);
    EXPECT_EQ(count.Allocations(), 0u);
}

}  // namespace marking_gain_test
