/*
 * Checks how an AudioBuffer sizes, shares, resizes, fades and clears its sample memory, with
 * expected numbers small enough to work out by hand. Helpers write known samples through the raw
 * memory pointer, a test calls buffer methods, and the memory is copied back out for comparison.
 * Where layout matters, the same operation runs on interleaved and planar buffers, because a
 * frame's samples lie side by side in one and a whole plane apart in the other. The tests share no
 * state, but within a test later checks often build on what earlier calls left in the buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "video-position.h"

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::AudioCodecType;
using media::AudioFormat;
using media::ByteCount;
using media::SampleCounter;

namespace audio_buffer_test {

// A planar stereo float buffer holding L0..L3 = 1..4 and R0..R3 = 11..14.
AudioBufferPtr PlanarStereoOfFour() {
    AudioBufferPtr b = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32FloatP, 48000, 2), SampleCounter(4));
    float* s = reinterpret_cast<float*>(b->GetMemoryPtr());
    for (int i = 0; i < 4; ++i) {
        s[i] = float(1 + i);
        // The second plane starts right after the first, at an index equal to the frame count, so
        // a change of the frame count has to move this plane.
        s[4 + i] = float(11 + i);
    }
    return b;
}

// count is in single samples over the channels together, not in frames, and is not checked here:
// the caller must keep it within the buffer's memory.
std::vector<float> Floats(const AudioBuffer& b, size_t count) {
    const float* s = reinterpret_cast<const float*>(b.GetMemoryPtr());
    return std::vector<float>(s, s + count);
}

// The length comes from the data size in bytes, so padding behind the data is left out and a wrong
// frame count shows up as a vector of another length.
std::vector<double> Doubles(const AudioBuffer& b) {
    const double* s = reinterpret_cast<const double*>(b.GetMemoryPtr());
    return std::vector<double>(s, s + b.GetDataSize() / sizeof(double));
}

// Each sample takes 8 bytes, so type must be a 64-bit float type, and samples.size() must be a
// multiple of channels, because Allocate gives no buffer for a size that ends inside a frame.
AudioBufferPtr DoublesBuffer(AudioCodecType type, uint32_t channels, const std::vector<double>& samples) {
    AudioBufferPtr b = AudioBuffer::Allocate(AudioFormat(type, 48000, channels), ByteCount(samples.size() * 8));
    std::copy(samples.begin(), samples.end(), reinterpret_cast<double*>(b->GetMemoryPtr()));
    return b;
}

TEST(AudioBuffer, AllocationRequirements) {
    const AudioFormat stereo16(AudioCodecType::PCM16Fixed, 48000, 2);
    AudioBufferPtr b = AudioBuffer::Allocate(stereo16, SampleCounter(480));
    ASSERT_TRUE(b);
    // 480 frames * 2 channels * 2 bytes = 1920 bytes.
    EXPECT_EQ(b->GetDataSize(), 1920u);
    EXPECT_EQ(b->GetNumPcmSamples(), 480);
    EXPECT_EQ(b->GetAudioPosition(), media::AudioPosition(0, 48000));
    EXPECT_TRUE(b->IsValidAudioBuffer());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->GetMemoryPtr()) % 32, 0u);
    EXPECT_EQ(b->GetBufferDuration(), media::AudioPosition(480, 48000));
    EXPECT_EQ(b->GetEndingAudioPosition(), media::AudioPosition(480, 48000));

    // A 16-bit stereo frame takes 4 bytes, so 1922 bytes would end halfway through a frame, while
    // 1920 hold exactly 480.
    EXPECT_FALSE(AudioBuffer::Allocate(stereo16, ByteCount(1922)));
    EXPECT_TRUE(AudioBuffer::Allocate(stereo16, ByteCount(1920)));
    // Compressed data has no fixed number of bytes per sample, so an MP3 buffer is sized in bytes
    // and a request in samples is refused.
    EXPECT_TRUE(AudioBuffer::Allocate(AudioFormat(AudioCodecType::MP3, 44100, 2), ByteCount(417)));
    EXPECT_FALSE(AudioBuffer::Allocate(AudioFormat(AudioCodecType::MP3, 44100, 2), SampleCounter(10)));
    EXPECT_FALSE(AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM16Fixed, 48000, 0)));
    EXPECT_FALSE(AudioBuffer::Allocate(AudioFormat()));

    // Called without arguments, Allocate still returns an object, just one without memory. Passing
    // a default AudioFormat, as above, yields no buffer at all.
    AudioBufferPtr empty = AudioBuffer::Allocate();
    EXPECT_FALSE(empty->IsValidAudioBuffer());
    EXPECT_EQ(empty->GetNumPcmSamples(), 0);
    EXPECT_EQ(empty->GetMemoryPtr(), nullptr);

    // A failed setup keeps the previous format but leaves the buffer invalid and empty.
    EXPECT_FALSE(b->SetupAudioBuffer(std::make_shared<AudioFormat>()));
    EXPECT_FALSE(b->IsValidAudioBuffer());
    EXPECT_EQ(b->GetAudioCodecType(), AudioCodecType::PCM16Fixed);
    EXPECT_EQ(b->GetDataSize(), 0u);
}

TEST(AudioBuffer, AttachedMemoryAndSharedBuffers) {
    std::vector<float> external(64, 0.0f);
    const AudioFormat stereo16(AudioCodecType::PCM16Fixed, 48000, 2);
    // The memory is passed as a float pointer, so a 16-bit format does not match it and nothing is
    // attached.
    EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(std::make_shared<AudioFormat>(stereo16), external.data(),
                                                      SampleCounter(32), SampleCounter(0)));
    const auto stereoFloat = std::make_shared<AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
    AudioBufferPtr attached =
        AudioBuffer::AllocateAndAttachMemory(stereoFloat, external.data(), SampleCounter(32), SampleCounter(0));
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->GetDataSize(), attached->GetMemorySize());
    EXPECT_EQ(attached->GetMemoryPtr(), reinterpret_cast<uint8_t*>(external.data()));
    EXPECT_FALSE(attached->SetPcmSampleSize(33, false));  // the caller's memory cannot grow
    EXPECT_EQ(AudioBuffer::AllocateAndAttachMemory(stereoFloat, external.data(), SampleCounter(0), SampleCounter(0)),
              nullptr);

    // Allocating from an existing buffer shares its memory block instead of copying the samples,
    // so the write through shared appears in external.
    AudioBufferPtr shared = AudioBuffer::Allocate(*attached);
    EXPECT_EQ(shared->GetBufferPtr(), attached->GetBufferPtr());
    reinterpret_cast<float*>(shared->GetMemoryPtr())[3] = 0.75f;
    EXPECT_EQ(external[3], 0.75f);
    attached.reset();
    shared.reset();  // the caller's memory is not freed (ASan would report it)
}

TEST(AudioBuffer, PlanarPlanesMoveWhenTheFrameCountChanges) {
    AudioBufferPtr b = PlanarStereoOfFour();
    // Growing from 4 to 6 frames moves the start of the right plane from index 4 to 6. The two new
    // frames at the end of each plane are not compared.
    ASSERT_TRUE(b->SetPcmSampleSize(6, false));
    const std::vector<float> grown = Floats(*b, 12);
    EXPECT_EQ(std::vector<float>(grown.begin(), grown.begin() + 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<float>(grown.begin() + 6, grown.begin() + 10), (std::vector<float>{11, 12, 13, 14}));

    AudioBufferPtr c = PlanarStereoOfFour();
    // Shrinking to 2 frames pulls the right plane forward to index 2. The data is then 2 * 2 * 4 =
    // 16 bytes, in 32 bytes of memory.
    ASSERT_TRUE(c->SetPcmSampleSize(2, true));
    EXPECT_EQ(Floats(*c, 4), (std::vector<float>{1, 2, 11, 12}));
    EXPECT_EQ(c->GetMemorySize(), 32u);
}

TEST(AudioBuffer, DropFrontOnEveryLayout) {
    AudioBufferPtr planar = PlanarStereoOfFour();
    // A position other than 0 lets the check below show that dropping frames does not advance it;
    // a caller that needs the new first frame's position has to add the dropped count.
    planar->SetAudioPositionCounter(100);
    // The return value is the number of frames left. Each plane loses its first sample and the
    // right plane moves to index 3, so the six samples are contiguous again.
    EXPECT_EQ(planar->DropFrontAudioSamples(1), 3);
    EXPECT_EQ(Floats(*planar, 6), (std::vector<float>{2, 3, 4, 12, 13, 14}));
    EXPECT_EQ(planar->GetAudioPositionCounter(), 100);

    AudioBufferPtr interleaved = DoublesBuffer(AudioCodecType::PCM64Float, 2, {1, 11, 2, 12, 3, 13});
    EXPECT_EQ(interleaved->DropFrontAudioSamples(2), 1);
    EXPECT_EQ(Doubles(*interleaved), (std::vector<double>{3, 13}));
    EXPECT_EQ(interleaved->DropFrontAudioSamples(1), 0);
    EXPECT_EQ(interleaved->GetDataSize(), 0u);
    // Asking for 9 of 4 frames empties the buffer; the result stops at 0 and does not go negative.
    EXPECT_EQ(PlanarStereoOfFour()->DropFrontAudioSamples(9), 0);
}

TEST(AudioBuffer, SampleAddressesPositionsAndWritingSpace) {
    AudioBufferPtr b = DoublesBuffer(AudioCodecType::PCM64Float, 2, {1, 2, 3, 4});
    // One stereo frame of doubles is 16 bytes. Offset 2 equals the frame count, so there is no
    // frame to point at. A planar buffer gives null even at offset 0, since its frames have no
    // single address.
    EXPECT_EQ(b->GetSampleMemoryPtrByOffset(1), b->GetMemoryPtr() + 16);
    EXPECT_EQ(b->GetSampleMemoryPtrByOffset(2), nullptr);
    EXPECT_EQ(PlanarStereoOfFour()->GetSampleMemoryPtrByOffset(0), nullptr);

    // Room for 2 frames at offset 3 makes the 2-frame buffer grow to 5. The space starts at 3 * 16
    // = 48 bytes and is 2 * 16 = 32 bytes long. GetMemoryPtr is read after the call, because a
    // pointer taken before the growth need not hold.
    auto [space, bytes] = b->GetBufferSpaceForWriting(3, 2);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(bytes, 32u);
    EXPECT_EQ(b->GetNumPcmSamples(), 5);
    EXPECT_EQ(space, b->GetMemoryPtr() + 48);

    // One tick of 1/25 s becomes 48000 / 25 = 1920 frames at the buffer's own rate.
    b->SetAudioPosition(media::VideoPosition(1, ratio::NaturalRatio32(1, 25)));
    EXPECT_EQ(b->GetAudioPositionCounter(), 1920);
    b->AddAudioPosition(media::AudioPosition(1, 96000));
    EXPECT_EQ(b->GetAudioPositionCounter(), 1920);  // half a frame rounds down
    // 1920 + 80 = 2000 frames are 41.67 ms, reported as 42, so milliseconds are not simply cut
    // off.
    b->AddAudioPositionCounter(80);
    EXPECT_EQ(b->GetAudioPositionMillisecs(), 42);
    b->CleanupAudioBuffer();
    EXPECT_FALSE(b->IsValidAudioBuffer());
    EXPECT_EQ(b->GetAudioFormatPtr(), nullptr);
    EXPECT_EQ(b->GetMemoryPtr(), nullptr);
}

TEST(AudioBufferGain, FadesWithTheWorkedValuesOnEveryLayout) {
    struct Case {
        // Inside the ramp, the gain at frame f is g0 + (g1 - g0) * (f - offset) / count.
        double g0, g1;
        int64_t offset, count;
        std::vector<double> expected;
    };
    // The samples start at 1, so each expected value is the gain itself. An offset of -2 means two
    // frames of the ramp are already past: frame 0 gets 2/4 = 0.5, and frames behind the end take
    // g1. With offset 2, the frames before the ramp stay untouched. A count of 0 stretches the
    // ramp over the rest of the buffer.
    const Case cases[] = {
        {0.0, 1.0, 0, 4, {0.0, 0.25, 0.5, 0.75}},
        {0.0, 1.0, -2, 4, {0.5, 0.75, 1.0, 1.0}},
        {0.0, 1.0, 2, 4, {1.0, 1.0, 0.0, 0.25}},
        {0.5, 0.5, 0, 0, {0.5, 0.5, 0.5, 0.5}},
        {0.0, 1.0, 4, 4, {1.0, 1.0, 1.0, 1.0}},
        {0.0, 1.0, -4, 4, {1.0, 1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.g0 << "->" << c.g1 << " at " << c.offset << " for " << c.count);
        AudioBufferPtr mono = DoublesBuffer(AudioCodecType::PCM64Float, 1, {1, 1, 1, 1});
        mono->ApplyGainFade(c.g0, c.g1, c.offset, c.count);
        EXPECT_EQ(Doubles(*mono), c.expected);

        // Stereo interleaved: both samples of a frame take the frame's gain.
        AudioBufferPtr stereo = DoublesBuffer(AudioCodecType::PCM64Float, 2, std::vector<double>(8, 1.0));
        stereo->ApplyGainFade(c.g0, c.g1, c.offset, c.count);
        // Planar: every plane takes the same ramp.
        AudioBufferPtr planar = DoublesBuffer(AudioCodecType::PCM64FloatP, 2, std::vector<double>(8, 1.0));
        planar->ApplyGainFade(c.g0, c.g1, c.offset, c.count);
        std::vector<double> inter, planes;
        for (double g : c.expected)
            inter.insert(inter.end(), {g, g});
        planes = c.expected;
        planes.insert(planes.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(Doubles(*stereo), inter);
        EXPECT_EQ(Doubles(*planar), planes);

        // Single precision keeps the same worked values.
        AudioBufferPtr floats = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32FloatP, 48000, 2),
                                                      SampleCounter(4));
        std::fill_n(reinterpret_cast<float*>(floats->GetMemoryPtr()), 8, 1.0f);
        floats->ApplyGainFade(c.g0, c.g1, c.offset, c.count);
        EXPECT_EQ(Floats(*floats, 4), std::vector<float>(c.expected.begin(), c.expected.end()));
        // Index 7 is the last sample of the second plane, which shows that the ramp restarted
        // there instead of running on from the first.
        EXPECT_EQ(Floats(*floats, 8)[7], float(c.expected[3]));
    }

    AudioBufferPtr halves = DoublesBuffer(AudioCodecType::PCM64Float, 1, {1, -2, 4});
    halves->ApplyGain(0.5, 0, 0);
    EXPECT_EQ(Doubles(*halves), (std::vector<double>{0.5, -1, 2}));

    AudioBufferPtr ints = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM16Fixed, 48000, 1), SampleCounter(2));
    reinterpret_cast<short*>(ints->GetMemoryPtr())[0] = 1000;
    // A 16-bit buffer keeps its samples, so integer audio has to be converted to a float type
    // before it can be scaled this way.
    ints->ApplyGain(0.5, 0, 0);
    EXPECT_EQ(reinterpret_cast<short*>(ints->GetMemoryPtr())[0], 1000);
}

TEST(AudioBufferGain, ATenMinuteFadeEndsOnItsTarget) {
    // Ten minutes at 8 kHz, mono single precision: 4.8 million frames of 1.0 faded from 1 to 0.25.
    constexpr int64_t kFrames = 8000 * 600;
    AudioBufferPtr fade = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32Float, 8000, 1),
                                                SampleCounter(kFrames));
    ASSERT_TRUE(fade);
    float* samples = reinterpret_cast<float*>(fade->GetMemoryPtr());
    std::fill_n(samples, kFrames, 1.0f);
    fade->ApplyGainFade(1.0, 0.25, 0, 0);
    // Computed afresh from the frame number in double, so the reference gathers no rounding error.
    // The last frame is one step short of the target, about 1.6e-7 above 0.25, which is why it can
    // pass both checks at the end.
    const auto expected = [](int64_t f) { return 1.0 - 0.75 * double(f) / double(kFrames); };
    double worst = 0;
    // About 4800 probes over the whole length catch an error that grows from frame to frame, as
    // when a rounded step is added again and again. Rounding a single float near 1 costs only
    // about 6e-8.
    for (int64_t f = 0; f < kFrames; f += 997)
        worst = std::max(worst, std::fabs(double(samples[f]) - expected(f)));
    EXPECT_LE(worst, 1e-6);
    EXPECT_NEAR(samples[kFrames - 1], expected(kFrames - 1), 1e-6);
    EXPECT_NEAR(samples[kFrames - 1], 0.25, 1e-6);
}

TEST(AudioBufferGain, CrossFadeChecksAndCarriesItsWeight) {
    // With 1.0 on this side and 0 on the other, each mixed sample equals this buffer's weight at
    // that frame. The other side is 16-bit, so the sample types need not match.
    AudioBufferPtr mine = DoublesBuffer(AudioCodecType::PCM64Float, 1, {1, 1, 1, 1});
    AudioBufferPtr theirs = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM16Fixed, 48000, 1), SampleCounter(4));
    std::fill_n(reinterpret_cast<short*>(theirs->GetMemoryPtr()), 4, short(0));

    struct Refusal {
        double weight, step;
        int64_t mineOffset, theirsOffset, count;
    };
    // The weight must be above 0 and at most 1, and the step must not be 0. A count of 0 means up
    // to the end, and then both buffers need the same number of frames left: offsets 1 and 0 leave
    // 3 and 4.
    const Refusal refusals[] = {
        {0.0, 0.25, 0, 0, 0}, {1.5, 0.25, 0, 0, 0}, {1.0, 0.0, 0, 0, 0},
        {1.0, 0.25, 1, 0, 0},  // the rests differ
        {1.0, 0.25, 2, 0, 3},  // past this buffer's end
        {1.0, 0.25, -1, 0, 2},
    };
    for (const Refusal& r : refusals) {
        // The weight is passed by reference and updated on success, so a copy is used to see that
        // a refusal leaves it unchanged.
        double weight = r.weight;
        EXPECT_EQ(mine->XFadeAudioSamplesBufferPartInterleaved(*theirs, weight, r.step, r.mineOffset, r.theirsOffset,
                                                               r.count),
                  0);
        EXPECT_EQ(weight, r.weight);
    }
    double weight = 1.0;
    // Two frames at 0.25 each take the weight from 1.0 to 0.5, and the second call carries on from
    // there, so a cross fade can be split over several calls.
    EXPECT_EQ(mine->XFadeAudioSamplesBufferPartInterleaved(*theirs, weight, 0.25, 0, 0, 2), 2);
    EXPECT_EQ(weight, 0.5);
    EXPECT_EQ(mine->XFadeAudioSamplesBufferPartInterleaved(*theirs, weight, 0.25, 2, 2, 0), 2);
    EXPECT_EQ(Doubles(*mine), (std::vector<double>{1.0, 0.75, 0.5, 0.25}));

    // Integer receivers and planar layouts are refused.
    weight = 1.0;
    EXPECT_EQ(theirs->XFadeAudioSamplesBufferPartInterleaved(*mine, weight, 0.25, 0, 0, 0), 0);
    AudioBufferPtr planar = DoublesBuffer(AudioCodecType::PCM64FloatP, 2, std::vector<double>(8, 1.0));
    AudioBufferPtr stereo = DoublesBuffer(AudioCodecType::PCM64Float, 2, std::vector<double>(8, 0.0));
    EXPECT_EQ(planar->XFadeAudioSamplesBufferPartInterleaved(*stereo, weight, 0.25, 0, 0, 0), 0);
    EXPECT_EQ(stereo->XFadeAudioSamplesBufferPartInterleaved(*planar, weight, 0.25, 0, 0, 0), 0);
}

TEST(AudioBufferGain, ClearingChannelsAndWindows) {
    AudioBufferPtr u8 = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM8FixedU, 48000, 2), SampleCounter(3));
    std::fill_n(u8->GetMemoryPtr(), 6, uint8_t(200));
    // The argument is a bit mask: bit 0 is the first channel and bit 1 the second, so 3 clears
    // both. Unsigned 8-bit audio is centred on 128, so silence is 128 and not 0.
    u8->ClearAudioChannels(3);
    EXPECT_EQ(std::vector<uint8_t>(u8->GetMemoryPtr(), u8->GetMemoryPtr() + 6), std::vector<uint8_t>(6, 128));

    AudioBufferPtr stereo = DoublesBuffer(AudioCodecType::PCM64Float, 2, {1, 2, 3, 4, 5, 6});
    stereo->ClearAudioChannels(2);
    EXPECT_EQ(Doubles(*stereo), (std::vector<double>{1, 0, 3, 0, 5, 0}));
    AudioBufferPtr planar = DoublesBuffer(AudioCodecType::PCM64FloatP, 2, {1, 2, 3, 4, 5, 6});
    planar->ClearAudioChannels(1);
    EXPECT_EQ(Doubles(*planar), (std::vector<double>{0, 0, 0, 4, 5, 6}));

    AudioBufferPtr window = DoublesBuffer(AudioCodecType::PCM64FloatP, 2, {1, 2, 3, 4, 5, 6});
    window->ClearAudioSamples(1, 5);  // cut to the two frames left
    EXPECT_EQ(Doubles(*window), (std::vector<double>{1, 0, 0, 4, 0, 0}));
    // A negative start or a count of 0 clears nothing. The gain methods differ: there a count of 0
    // means the rest of the buffer.
    window->ClearAudioSamples(-1, 2);
    window->ClearAudioSamples(0, 0);
    EXPECT_EQ(Doubles(*window), (std::vector<double>{1, 0, 0, 4, 0, 0}));

    // The whole window clears the whole memory, past the data too.
    AudioBufferPtr whole = DoublesBuffer(AudioCodecType::PCM64Float, 1, {1, 2, 3});
    // 3 doubles are 24 bytes, so byte 31 lies in the 8 bytes behind the data.
    ASSERT_EQ(whole->GetMemorySize(), 32u);
    whole->GetMemoryPtr()[31] = 0x7F;
    whole->ClearAudioSamples(0, 3);
    EXPECT_EQ(Doubles(*whole), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(whole->GetMemoryPtr()[31], 0);
}

}  // namespace audio_buffer_test
