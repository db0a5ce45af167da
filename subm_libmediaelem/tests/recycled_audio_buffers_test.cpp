/*
 * Checks when the recycler may hand out a buffer object again and that a buffer may outlive it. An
 * object comes back only after its last handle, strong or weak, is gone; it is then reset and set
 * up for the newly requested format without allocating.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "AllocationCounter.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "recycled-audio-buffers.h"

namespace recycled_buffers_test {

using media::AudioCodecType;

std::shared_ptr<const media::AudioFormat> Format(AudioCodecType codec, uint32_t channels) {
    return std::make_shared<const media::AudioFormat>(codec, 48000, channels);
}

TEST(RecycledAudioBuffers, TakesABufferAgainOnlyWhenNoHandleIsLeft) {
    const auto stereo = Format(AudioCodecType::PCM16Fixed, 2);
    media::impl::RecycledAudioBuffers buffers;
    media::AudioBufferPtr first = buffers.Take(stereo, 100);
    ASSERT_TRUE(first);
    // A raw address, kept only for comparison: a second owning handle would itself prevent the
    // reuse.
    media::AudioBuffer* const object = first.get();
    // What a consumer may do to a buffer it holds; the next lease starts afresh all the same.
    first->SetAudioPositionCounter(777);
    ASSERT_TRUE(first->SetPcmSampleSize(10, false));

    media::AudioBufferPtr other = buffers.Take(stereo, 100);
    EXPECT_NE(other.get(), object) << "a held buffer is not handed out twice";
    other.reset();

    // Taken before the strong handle goes, so that the next Take finds this weak handle as the
    // only one left.
    std::weak_ptr<media::AudioBuffer> watcher = first.shared();
    first.reset();
    media::AudioBufferPtr whileWatched = buffers.Take(stereo, 100);
    EXPECT_NE(whileWatched.get(), object) << "a weak handle still holds the lease";
    whileWatched.reset();
    watcher.reset();

    // Made before the counting starts, because creating the format allocates. 50 mono float
    // samples need 200 bytes, which the earlier stereo lease had room for.
    const auto mono = Format(AudioCodecType::PCM32Float, 1);
    media::AudioBufferPtr again;
    {
        karbis_test::AllocationCounter count;
        again = buffers.Take(mono, 50);
        EXPECT_EQ(count.Allocations(), 0u) << "a recycled buffer is handed out without allocating";
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), object);
    EXPECT_EQ(again->GetAudioCodecType(), AudioCodecType::PCM32Float);
    EXPECT_EQ(again->GetNumChannels(), 1u);
    EXPECT_EQ(int64_t(again->GetNumPcmSamples()), 50);
    EXPECT_EQ(int64_t(again->GetAudioPositionCounter()), 0);
}

TEST(RecycledAudioBuffers, ALeaseOutlivesTheRecycler) {
    media::AudioBufferPtr kept;
    {
        media::impl::RecycledAudioBuffers buffers;
        kept = buffers.Take(Format(AudioCodecType::PCM32Float, 2), 256);
        ASSERT_TRUE(kept);
        // Declared after the recycler, so it is released while the recycler still exists, whereas
        // `kept` is released after it is gone.
        media::AudioBufferPtr dropped = buffers.Take(Format(AudioCodecType::PCM32Float, 2), 256);
        ASSERT_TRUE(dropped);
    }
    // The sanitizers see any use of freed memory here and any leak at the end.
    std::memset(kept->GetMemoryPtr(), 0x5A, kept->GetDataSize());
    EXPECT_EQ(kept->GetMemoryPtr()[kept->GetDataSize() - 1], 0x5A);
    kept.reset();
}

}  // namespace recycled_buffers_test
