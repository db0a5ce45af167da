/*
 * Checks the arithmetic of audio positions (a sample count at a rate) and video positions (a frame
 * count with a rational frame period). A text file of cases is read line by line and each line is
 * dispatched by its operation name to one check. Hand-worked examples then pin down rounding,
 * invalid positions and comparison across rates, and a last test covers writing to and reading
 * from JSON. The rounding direction differs between operations, so the expected numbers matter
 * more than the method names.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json/json_value.h"
#include "video-position.h"

using media::AudioPosition;
using media::VideoPosition;
using ratio::NaturalRatio32;

namespace positions_test {

// One table line. An audio operand is count c at rate d and ignores n, while a video operand is
// count c with a frame period of n/d seconds. For the operations that set milliseconds or
// microseconds, c2 is that time and not a count. value holds a count, a time or a 0/1 truth value,
// depending on op.
struct TableCase {
    std::string op;
    int64_t c1;
    uint32_t n1, d1;
    int64_t c2;
    uint32_t n2, d2;
    bool ok;
    int64_t value;
};

// Checks one case of the exact-rational table; returns the count it found (or the boolean).
void CheckTableCase(const TableCase& t) {
    const AudioPosition a1(t.c1, t.d1), a2(t.c2, t.d2);
    const VideoPosition v1(t.c1, NaturalRatio32(t.n1, t.d1)), v2(t.c2, NaturalRatio32(t.n2, t.d2));
    if (t.op == "A_GETMS") {
        EXPECT_EQ(a1.GetMillisecs(), t.value);
    } else if (t.op == "A_GETUS") {
        EXPECT_EQ(a1.GetMicrosecs(), t.value);
    } else if (t.op == "A_SETMS" || t.op == "A_SETUS") {
        AudioPosition p = a1;
        EXPECT_EQ(t.op == "A_SETMS" ? p.SetMillisecs(t.c2) : p.SetMicrosecs(t.c2), t.ok);
        // The count is checked even when the call is expected to fail, so the table also fixes
        // what a refused call leaves behind.
        EXPECT_EQ(p.GetCount(), t.value);
        if (t.op == "A_SETMS") {
            const AudioPosition q = AudioPosition::FromMillisecs(t.d1, t.c2);
            // The static factory has no earlier count to keep, so a refused conversion must give
            // count 0 here, whatever the table expects of p.
            EXPECT_EQ(q.GetCount(), t.ok ? t.value : 0);
        }
    } else if (t.op == "A_SET_A") {
        AudioPosition p = a1;
        EXPECT_EQ(p.Set(a2), t.ok);
        EXPECT_EQ(p.GetCount(), t.value);
    } else if (t.op == "A_SET_V") {
        AudioPosition p = a1;
        EXPECT_EQ(p.Set(v2), t.ok);
        EXPECT_EQ(p.GetCount(), t.value);
    } else if (t.op == "A_SUBEQ_A") {
        AudioPosition p = a1;
        p -= a2;
        EXPECT_EQ(p.GetCount(), t.value);
    } else if (t.op == "A_ADDEQ_A") {
        AudioPosition p = a1;
        p += a2;
        EXPECT_EQ(p.GetCount(), t.value);
    } else if (t.op == "A_SUB_A") {
        // Comparing with a position at d1 checks that the result is expressed at the left
        // operand's rate.
        EXPECT_EQ(a1 - a2, AudioPosition(t.value, t.d1));
    } else if (t.op == "A_EQ_A") {
        EXPECT_EQ(a1 == a2, t.value != 0);
    } else if (t.op == "A_LT_A") {
        EXPECT_EQ(a1 < a2, t.value != 0);
        EXPECT_EQ(a2 > a1, t.value != 0);
    } else if (t.op == "A_EQ_V") {
        // Equality between the two types is checked in both operand orders, since each order
        // resolves to its own call.
        EXPECT_EQ(a1 == v2, t.value != 0);
        EXPECT_EQ(v2 == a1, t.value != 0);
    } else if (t.op == "V_EQ_V") {
        EXPECT_EQ(v1 == v2, t.value != 0);
    } else if (t.op == "V_GETMS") {
        EXPECT_EQ(v1.GetMillisecs(), t.value);
    } else if (t.op == "V_SETMS") {
        VideoPosition p = v1;
        EXPECT_EQ(p.SetMillisecs(t.c2), t.ok);
        EXPECT_EQ(p.GetCount(), t.value);
    } else if (t.op == "V_SET_V") {
        VideoPosition p = v1;
        EXPECT_EQ(p.Set(v2), t.ok);
        EXPECT_EQ(p.GetCount(), t.value);
    } else if (t.op == "V_SUB_V") {
        const VideoPosition r = v1 - v2;
        // For a subtraction, ok says whether the result is a valid position. There is no return
        // flag to compare.
        EXPECT_EQ(r.IsValid(), t.ok);
        EXPECT_EQ(r.GetCount(), t.value);
    } else if (t.op == "V_ADD_A") {
        EXPECT_EQ((v1 + a2).GetCount(), t.value);
    } else {
        // A misspelt operation in the table fails the test instead of being skipped unnoticed.
        ADD_FAILURE() << "unknown operation " << t.op;
    }
}

}  // namespace positions_test

TEST(MediaPositions, MatchExactRationalTable) {
    // The directory macro has to expand to a string literal, because it is joined to the file name
    // by literal concatenation.
    std::ifstream in(KARBIS_TEST_DATA_DIR "/position_cases.txt");
    ASSERT_TRUE(in) << "position_cases.txt";
    std::string line;
    size_t checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        positions_test::TableCase t;
        int ok = 0;
        fields >> t.op >> t.c1 >> t.n1 >> t.d1 >> t.c2 >> t.n2 >> t.d2 >> ok >> t.value;
        // A line with a missing or unreadable field ends the test here, before a half-filled case
        // is checked.
        ASSERT_FALSE(fields.fail()) << line;
        t.ok = ok != 0;
        SCOPED_TRACE(line);
        positions_test::CheckTableCase(t);
        ++checked;
    }
    // Without this floor, an empty or truncated table would pass with few or no checks made.
    EXPECT_GT(checked, 3000u);
}

TEST(MediaPositions, WorkedExamples) {
    EXPECT_EQ(AudioPosition(), AudioPosition());
    // A default position is equal to another default one, but is neither less than, greater than
    // nor equal to a position that has a rate, even one at count 0.
    EXPECT_FALSE(AudioPosition() < AudioPosition(5, 48000));
    EXPECT_FALSE(AudioPosition() > AudioPosition(-5, 48000));
    EXPECT_FALSE(AudioPosition(0, 48000) == AudioPosition());
    // Reading a time rounds up: 1/48000 s is about 0.0208 ms and gives 1, or 20.83 us and gives
    // 21, while -0.0208 ms gives 0.
    EXPECT_EQ(AudioPosition(1, 48000).GetMillisecs(), 1);
    EXPECT_EQ(AudioPosition(1, 48000).GetMicrosecs(), 21);
    EXPECT_EQ(AudioPosition(-1, 48000).GetMillisecs(), 0);

    AudioPosition p(0, 44100);
    // Setting a time rounds down: 1 ms at 44100 is 44.1 samples and gives 44, while -1 ms is -44.1
    // and gives -45. Rounding up on reading makes up for this, as 44 samples are 0.998 ms and read
    // back as 1.
    EXPECT_TRUE(p.SetMillisecs(1));
    EXPECT_EQ(p.GetCount(), 44);
    EXPECT_TRUE(p.SetMillisecs(-1));
    EXPECT_EQ(p.GetCount(), -45);

    AudioPosition q(0, 48000);
    EXPECT_TRUE(q.Set(AudioPosition(1, 44100)));
    EXPECT_EQ(q.GetCount(), 1);
    AudioPosition hundred(100, 48000);
    // One sample at 44100 is 1.088 samples at 48000. The compound form gives 98, the exact 98.91
    // rounded down, while the binary minus below gives 99, which is 100 less the operand already
    // rounded to 1. The two forms are therefore not interchangeable across rates.
    hundred -= AudioPosition(1, 44100);
    EXPECT_EQ(hundred.GetCount(), 98);
    EXPECT_EQ((AudioPosition(100, 48000) - AudioPosition(1, 44100)).GetCount(), 99);
    EXPECT_EQ(AudioPosition(100, 48000) - AudioPosition(), AudioPosition());
    EXPECT_EQ((AudioPosition(100, 48000) + media::SampleCounter(5)).GetCount(), 105);

    AudioPosition k(7, 1);
    // Quantify moves to a multiple of the step toward zero, so 7 becomes 4 and -7 becomes -4, not
    // -8. A step of 0 is refused.
    EXPECT_TRUE(k.Quantify(4));
    EXPECT_EQ(k.GetCount(), 4);
    AudioPosition m(-7, 1);
    EXPECT_TRUE(m.Quantify(4));
    EXPECT_EQ(m.GetCount(), -4);
    EXPECT_FALSE(m.Quantify(0));

    const VideoPosition ntsc(1, NaturalRatio32(1001, 30000));
    // 1001/30000 s is 33.37 ms, rounded up as for audio.
    EXPECT_EQ(ntsc.GetMillisecs(), 34);
    const VideoPosition pal(50, NaturalRatio32(1, 25));
    EXPECT_DOUBLE_EQ(pal.GetSeconds(), 2.0);
    EXPECT_EQ(pal.GetMillisecs(), 2000);

    EXPECT_TRUE(AudioPosition(24000, 48000) == VideoPosition(1, NaturalRatio32(1, 2)));
    EXPECT_FALSE(AudioPosition(24000, 48000) == VideoPosition(1, NaturalRatio32(1, 4)));
    EXPECT_TRUE(AudioPosition(-100, 1000) < AudioPosition(-1, 48000));
    // Times are compared, not counts: -2000 at rate 1000 is -2 s, which is before -48000 at 48000,
    // or -1 s, although its count is the larger.
    EXPECT_TRUE(AudioPosition(-2000, 1000) < AudioPosition(-48000, 48000));
    EXPECT_TRUE(VideoPosition(2, NaturalRatio32(1, 2)) == VideoPosition(1, NaturalRatio32(1, 1)));
    // This pair differs only in the numerator of the period and the next only in the denominator,
    // so an equality that skipped either part would fail.
    EXPECT_FALSE(VideoPosition(1, NaturalRatio32(1, 2)) == VideoPosition(1, NaturalRatio32(3, 2)));
    EXPECT_FALSE(VideoPosition(1, NaturalRatio32(1, 2)) == VideoPosition(1, NaturalRatio32(1, 4)));
    EXPECT_TRUE(AudioPosition(1, 48000) < VideoPosition(1, NaturalRatio32(1, 25)));
    EXPECT_TRUE(VideoPosition(1, NaturalRatio32(1, 25)) > AudioPosition(1, 48000));
    // FramesBetween gives the plain difference of the counts, 9 - 4 = 5. Measured in time, the gap
    // would be 0.36 - 0.08 = 0.28 s, or 7 frames of 1/25 s.
    EXPECT_EQ(media::FramesBetween(VideoPosition(9, NaturalRatio32(1, 25)), VideoPosition(4, NaturalRatio32(1, 50))),
              5);

    // Seconds: truncation toward zero, and counts that cannot be held are refused.
    AudioPosition s(3, 48000);
    // -0.00001 s is -0.48 samples and becomes 0, where SetMillisecs, which rounds down, would have
    // given -1.
    EXPECT_TRUE(s.SetSeconds(-0.00001));
    EXPECT_EQ(s.GetCount(), 0);
    EXPECT_TRUE(s.SetSeconds(1.5));
    EXPECT_EQ(s.GetCount(), 72000);
    EXPECT_FALSE(s.SetSeconds(1e30));
    EXPECT_EQ(s.GetCount(), 72000);
    // A default position has no usable rate to convert seconds with, so the call fails.
    EXPECT_FALSE(AudioPosition().SetSeconds(1.0));
    EXPECT_EQ(AudioPosition::FromSeconds(0, 1.0), AudioPosition());
    EXPECT_EQ(AudioPosition::FromMillisecs(48000, 10).GetCount(), 480);
    // Both calls can be chained: 72000 + 24000 - 12000 = 84000.
    s.AddSeconds(0.5).SubtractSeconds(0.25);
    EXPECT_EQ(s.GetCount(), 84000);
    VideoPosition v(0, NaturalRatio32(1, 25));
    EXPECT_TRUE(v.SetSeconds(2.0));
    EXPECT_EQ(v.GetCount(), 50);
    v.AddSeconds(1.0);
    EXPECT_EQ(v.GetCount(), 75);
}

TEST(MediaPositions, Json) {
    JSON::Value value;
    AudioPosition(4800, 48000).GetToJson(value);
    EXPECT_EQ(value.GetString(), L"{\"Fs\":48000,\"pos\":4800}");
    // The same value object is written twice. The second text has no Fs member, so GetToJson
    // replaces the earlier content instead of adding to it.
    VideoPosition(50, NaturalRatio32(1, 25)).GetToJson(value);
    EXPECT_EQ(value.GetString(), L"{\"FP\":[1,25],\"pos\":50}");

    // Each text is read as an audio and as a video position. Both share the expected count, while
    // the success flag and the rate or period are separate.
    struct Case {
        const wchar_t* json;
        bool audioOk;
        int64_t count;
        uint32_t rate;
        bool videoOk;
        NaturalRatio32 period;
    };
    const NaturalRatio32 kept(1, 30);
    // A failed read still changes the position. The count becomes the parsed one, as with pos 5
    // and no rate, or 0 if pos is unusable, and the audio rate becomes 0. The video period keeps
    // its former value, which is why those rows expect kept.
    const Case cases[] = {
        {L"{\"Fs\":44100,\"pos\":-7,\"FP\":[1001,30000]}", true, -7, 44100, true, {1001, 30000}},
        {L"{\"pos\":5}", false, 5, 0, false, kept},
        {L"{\"pos\":\"x\",\"Fs\":-1,\"FP\":[1,2,3]}", false, 0, 0, false, kept},
        {L"{\"pos\":1.5,\"Fs\":0,\"FP\":\"1/25\"}", false, 0, 0, false, kept},
        {L"[4800]", false, 0, 0, false, kept},
    };
    for (const Case& c : cases) {
        JSON::Value in;
        ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(c.json), in));
        // The starting count of 99 and rate of 8000 appear in no expected result, so a field left
        // untouched by the read shows up.
        AudioPosition a(99, 8000);
        EXPECT_EQ(a.SetFromJson(in), c.audioOk) << c.json;
        EXPECT_EQ(a.GetCount(), c.count) << c.json;
        EXPECT_EQ(a.GetSampleRate(), c.rate) << c.json;
        VideoPosition v(99, kept);
        EXPECT_EQ(v.SetFromJson(in), c.videoOk) << c.json;
        EXPECT_EQ(v.GetCount(), c.count) << c.json;
        EXPECT_EQ(v.GetFramePeriod().numerator, c.period.numerator) << c.json;
        EXPECT_EQ(v.GetFramePeriod().denominator, c.period.denominator) << c.json;
    }
}
