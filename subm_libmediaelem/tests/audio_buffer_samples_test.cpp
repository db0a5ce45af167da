/*
 * Checks copying, selecting, inserting and mixing of samples between buffers and caller memory
 * against a scalar model. Values mostly come from Signal, enter through Block memory or are stored
 * by FillBuffer straight into a buffer's bytes, pass through the call under test and are read back
 * one by one. The helpers work out sample positions themselves, so a mistake in the buffer's
 * layout code is not repeated in the check. The first test goes through the combinations of type
 * and layout; the later ones pin offsets, growth, shortened counts and refusals, which answer 0.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "audio-buffer.h"
#include "sample_model.h"

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::AudioFormat;
using media::SampleCounter;
using sample_model::Block;
using sample_model::SampleType;
using sample_model::Signal;

namespace audio_buffer_samples_test {

// The two sides vary independently, so a conversion of the sample type is also tested together
// with a change of layout.
struct Layouts {
    SampleType bufferType;
    bool bufferPlanar;
    SampleType memoryType;
    bool memoryPlanar;
};

// Gives four layout pairs for every pair of sample types, including pairs of equal types, where no
// conversion of values is needed.
std::vector<Layouts> AllLayouts() {
    std::vector<Layouts> all;
    for (const SampleType& b : sample_model::kSampleTypes)
        for (const SampleType& m : sample_model::kSampleTypes)
            for (bool bp : {false, true})
                for (bool mp : {false, true})
                    all.push_back({b, bp, m, mp});
    return all;
}

// No frame count is given, so the buffer starts empty and gets its length from the first write or
// from FillBuffer.
AudioBufferPtr MakeBuffer(const SampleType& t, bool planar, uint32_t channels) {
    return AudioBuffer::Allocate(AudioFormat(sample_model::CodecTypeOf(t, planar), 48000, channels));
}

// The buffer's own bytes seen through the model.
size_t BufferIndex(const AudioBuffer& b, bool planar, uint32_t c, uint32_t f) {
    // The length is read at each call because it is also the distance between planes: when a
    // planar buffer grows, the index of every channel but the first changes.
    const uint64_t frames = uint64_t(b.GetNumPcmSamples().value);
    // In a buffer of three channels and five frames, channel 2 at frame 1 is sample 2 * 5 + 1 = 11
    // when planar and 1 * 3 + 2 = 5 when interleaved.
    return planar ? c * frames + f : size_t(f) * b.GetNumChannels() + c;
}

// The type and layout must be those of the buffer itself. They are not checked against its format,
// and a wrong pair would read other bytes.
double BufferGet(const AudioBuffer& b, const SampleType& t, bool planar, uint32_t c, uint32_t f) {
    return sample_model::Load(b.GetMemoryPtr() + BufferIndex(b, planar, c, f) * t.bytes, t);
}

void FillBuffer(AudioBuffer& b, const SampleType& t, bool planar, uint32_t frames,
                const std::function<double(uint32_t, uint32_t)>& value) {
    // The length has to be set before the first store, since both the memory and the spacing of
    // the planes depend on it. A failure leaves just this helper, not the test that called it.
    ASSERT_TRUE(b.SetPcmSampleSize(int64_t(frames), false));
    for (uint32_t c = 0; c < b.GetNumChannels(); ++c)
        for (uint32_t f = 0; f < frames; ++f)
            sample_model::Store(b.GetMemoryPtr() + BufferIndex(b, planar, c, f) * t.bytes, t, value(c, f));
}

// Labels a failure inside the big loop, for example "buffer 16 i planar" without the space before
// the i, followed by the memory side in the same form.
std::string Describe(const Layouts& l) {
    return "buffer " + std::to_string(l.bufferType.bits) + (l.bufferType.isFloat ? "f" : "i") +
        (l.bufferPlanar ? " planar" : " interleaved") + ", memory " + std::to_string(l.memoryType.bits) +
        (l.memoryType.isFloat ? "f" : "i") + (l.memoryPlanar ? " planar" : " interleaved");
}

constexpr uint32_t kFrames = 5;
constexpr uint32_t kMask = 5;  // channels 0 and 2 of three
// The channels whose bits are set in kMask, in rising order: entry j is the channel that packed
// channel j comes from or goes to. The two constants have to be changed together.
constexpr uint32_t kSelected[] = {0, 2};
// Marks samples that a call must leave alone. One half is stored exactly by fixed-point and float
// samples alike, so it can be compared without a tolerance.
constexpr double kKeep = 0.5;

TEST(AudioBufferSamples, CopySelectInsertMatchTheScalarModelForEveryLayoutAndType) {
    for (const Layouts& l : AllLayouts()) {
        SCOPED_TRACE(Describe(l));
        const SampleType& bt = l.bufferType;
        const SampleType& mt = l.memoryType;

        // Whole-buffer copies, both ways.
        Block in(mt, l.memoryPlanar, 3, kFrames);
        // The checks below ask for equality after each conversion, so Signal has to give values
        // that even the narrowest sample type holds exactly.
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t f = 0; f < kFrames; ++f)
                in.Set(c, f, Signal(c, f));
        AudioBufferPtr b3 = MakeBuffer(bt, l.bufferPlanar, 3);
        ASSERT_EQ(b3->CopyAudioFromMemoryToBuffer(in.bytes.data(), mt.bits, mt.isFloat, kFrames, 3, l.memoryPlanar),
                  kFrames);
        ASSERT_EQ(b3->GetNumPcmSamples(), kFrames);
        // The stored bytes are read through the model and not through the buffer's own reading
        // calls. Otherwise a mistake made the same way in writing and reading would cancel out.
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t f = 0; f < kFrames; ++f)
                ASSERT_EQ(BufferGet(*b3, bt, l.bufferPlanar, c, f), Signal(c, f)) << c << "," << f;

        Block out(mt, l.memoryPlanar, 3, kFrames);
        ASSERT_EQ(b3->CopyAudioFromBufferToMemory(out.bytes.data(), mt.bits, mt.isFloat, 3, l.memoryPlanar), kFrames);
        for (uint32_t c = 0; c < 3; ++c)
            for (uint32_t f = 0; f < kFrames; ++f)
                ASSERT_EQ(out.Get(c, f), Signal(c, f));

        // Selection of channels 0 and 2, out of the buffer and into it.
        Block selected(mt, l.memoryPlanar, 2, kFrames);
        // Selection packs the chosen channels side by side: with mask 5, memory channel 1 receives
        // buffer channel 2. The memory therefore has two channels, while the buffer has three.
        ASSERT_EQ(b3->SelectAudioChannelsFromBuffer(selected.bytes.data(), mt.bits, mt.isFloat, 2, kMask,
                                                    l.memoryPlanar),
                  kFrames);
        AudioBufferPtr b2 = MakeBuffer(bt, l.bufferPlanar, 2);
        ASSERT_EQ(b2->SelectAudioChannelsToBuffer(in.bytes.data(), mt.bits, mt.isFloat, kFrames, 3, kMask,
                                                  l.memoryPlanar),
                  kFrames);
        for (uint32_t j = 0; j < 2; ++j)
            for (uint32_t f = 0; f < kFrames; ++f) {
                ASSERT_EQ(selected.Get(j, f), Signal(kSelected[j], f));
                ASSERT_EQ(BufferGet(*b2, bt, l.bufferPlanar, j, f), Signal(kSelected[j], f));
            }
        // The block has room for just two channels and is the source of an insertion further down,
        // so the refused call must not write to it.
        EXPECT_EQ(b3->SelectAudioChannelsFromBuffer(selected.bytes.data(), mt.bits, mt.isFloat, 3, kMask,
                                                    l.memoryPlanar),
                  0);  // memory channels must be the selected count

        // Insertion into channels 0 and 2; channel 1 keeps its samples.
        Block target(mt, l.memoryPlanar, 3, kFrames);
        for (uint32_t f = 0; f < kFrames; ++f)
            target.Set(1, f, kKeep);
        // Insertion is the reverse of selection: packed channel 1 goes back to channel 2. Both
        // sources, b2 and selected, were checked above, so a failure from here on points to the
        // insertion itself.
        ASSERT_EQ(b2->InsertAudioChannelsFromBuffer(target.bytes.data(), mt.bits, mt.isFloat, 3, kMask,
                                                    l.memoryPlanar),
                  kFrames);
        AudioBufferPtr b3keep = MakeBuffer(bt, l.bufferPlanar, 3);
        FillBuffer(*b3keep, bt, l.bufferPlanar, kFrames, [](uint32_t, uint32_t) { return kKeep; });
        ASSERT_EQ(b3keep->InsertAudioChannelsToBuffer(selected.bytes.data(), mt.bits, mt.isFloat, kFrames, 2, kMask,
                                                      l.memoryPlanar),
                  kFrames);
        for (uint32_t f = 0; f < kFrames; ++f) {
            // Bit 1 is not set in mask 5, so channel 1 must still hold the marker on both sides,
            // in the memory as well as in the buffer.
            ASSERT_EQ(target.Get(1, f), kKeep);
            ASSERT_EQ(BufferGet(*b3keep, bt, l.bufferPlanar, 1, f), kKeep);
            for (uint32_t j = 0; j < 2; ++j) {
                ASSERT_EQ(target.Get(kSelected[j], f), Signal(kSelected[j], f));
                ASSERT_EQ(BufferGet(*b3keep, bt, l.bufferPlanar, kSelected[j], f), Signal(kSelected[j], f));
            }
        }

        if (l.memoryPlanar)
            continue;  // the separate-channel forms do not depend on the memory layout
        // Separate channel memories.
        std::vector<Block> channels(3, Block(mt, false, 1, kFrames));
        // A block of one channel has the same sample order in either layout, so a single setting
        // is enough. The pointers lead into the blocks' bytes and hold only while those are not
        // resized.
        void* outPtrs[3] = {channels[0].bytes.data(), channels[1].bytes.data(), channels[2].bytes.data()};
        ASSERT_EQ(b3->CopyAudioFromBufferToMemory(outPtrs, mt.bits, mt.isFloat, 3), kFrames);
        AudioBufferPtr fromChannels = MakeBuffer(bt, l.bufferPlanar, 3);
        const void* inPtrs[3] = {outPtrs[0], outPtrs[1], outPtrs[2]};
        // The arrays just filled from b3 are the input here, which makes this a round trip: the
        // new buffer must end up with the samples of b3.
        ASSERT_EQ(fromChannels->CopyAudioFromMemoryToBuffer(inPtrs, mt.bits, mt.isFloat, kFrames, 3), kFrames);
        std::vector<Block> picked(2, Block(mt, false, 1, kFrames));
        void* pickedPtrs[2] = {picked[0].bytes.data(), picked[1].bytes.data()};
        ASSERT_EQ(b3->SelectAudioChannelsFromBuffer(pickedPtrs, mt.bits, mt.isFloat, 2, kMask), kFrames);
        AudioBufferPtr inserted = MakeBuffer(bt, l.bufferPlanar, 3);
        FillBuffer(*inserted, bt, l.bufferPlanar, kFrames, [](uint32_t, uint32_t) { return kKeep; });
        const void* pickedIn[2] = {pickedPtrs[0], pickedPtrs[1]};
        ASSERT_EQ(inserted->InsertAudioChannelsToBuffer(pickedIn, mt.bits, mt.isFloat, kFrames, 2, kMask), kFrames);
        for (uint32_t f = 0; f < kFrames; ++f) {
            for (uint32_t c = 0; c < 3; ++c) {
                ASSERT_EQ(channels[c].Get(0, f), Signal(c, f));
                ASSERT_EQ(BufferGet(*fromChannels, bt, l.bufferPlanar, c, f), Signal(c, f));
            }
            ASSERT_EQ(BufferGet(*inserted, bt, l.bufferPlanar, 1, f), kKeep);
            for (uint32_t j = 0; j < 2; ++j) {
                ASSERT_EQ(picked[j].Get(0, f), Signal(kSelected[j], f));
                ASSERT_EQ(BufferGet(*inserted, bt, l.bufferPlanar, kSelected[j], f), Signal(kSelected[j], f));
            }
        }
    }
}

TEST(AudioBufferSamples, GatherAndScatterAtOffsetsStayInEachChannelsPlane) {
    for (bool planar : {false, true}) {
        for (const SampleType& bt : sample_model::kSampleTypes) {
            SCOPED_TRACE(std::to_string(bt.bits) + (planar ? " planar" : " interleaved"));
            const SampleType& dt = sample_model::kSampleTypes[5];  // double channel memories
            AudioBufferPtr b = MakeBuffer(bt, planar, 3);
            // Filling all eight frames with the marker makes a write outside the requested frames
            // visible, including one that runs over into the next channel's plane.
            FillBuffer(*b, bt, planar, 8, [](uint32_t, uint32_t) { return kKeep; });
            // Three frames from channel memory offset 1 into buffer frames 4..6.
            std::vector<Block> sources(3, Block(dt, false, 1, 6));
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t f = 0; f < 6; ++f)
                    sources[c].Set(0, f, Signal(c, f));
            const void* src[3] = {sources[0].bytes.data(), sources[1].bytes.data(), sources[2].bytes.data()};
            // Source frames 1 to 3 land in buffer frames 4 to 6, so buffer frame f holds source
            // frame f - 3. The write ends before frame 8, and the length stays as it was.
            ASSERT_EQ(b->GatherAudioToBuffer(4, src, dt.bits, dt.isFloat, 1, 3), 3);
            ASSERT_EQ(b->GetNumPcmSamples(), 8);
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t f = 0; f < 8; ++f)
                    ASSERT_EQ(BufferGet(*b, bt, planar, c, f), (f >= 4 && f < 7) ? Signal(c, f - 3) : kKeep)
                        << c << "," << f;

            // Growing gather: frames 7..9 make the buffer 10 frames long, planes moved first.
            ASSERT_EQ(b->GatherAudioToBuffer(7, src, dt.bits, dt.isFloat, 0, 3), 3);
            // Frames 7 to 9 need a length of 7 + 3 = 10. In a planar buffer channel 1 then starts
            // at sample 10 and no longer at 8, so its old samples have to move before new ones are
            // written.
            ASSERT_EQ(b->GetNumPcmSamples(), 10);
            for (uint32_t c = 0; c < 3; ++c) {
                // Three frames are looked at: frame 3 was never written, frame 5 comes from the
                // first gather (5 - 3 = 2) and frame 9 from the second (9 - 7 = 2). A plane moved
                // wrongly would spoil the first two.
                EXPECT_EQ(BufferGet(*b, bt, planar, c, 3), kKeep);
                EXPECT_EQ(BufferGet(*b, bt, planar, c, 5), Signal(c, 2));
                EXPECT_EQ(BufferGet(*b, bt, planar, c, 9), Signal(c, 2));
            }

            // Scatter frames 4..6 to channel memory offset 2; a count past the end is cut.
            std::vector<Block> dest(3, Block(dt, false, 1, 8));
            void* dst[3] = {dest[0].bytes.data(), dest[1].bytes.data(), dest[2].bytes.data()};
            // The arguments after the type are the memory offset, the frame count and the first
            // buffer frame. Buffer frames 4 to 6 still hold source frames 1 to 3 from the first
            // gather.
            ASSERT_EQ(b->ScatterAudioFromBuffer(dst, dt.bits, dt.isFloat, 2, 3, 4), 3);
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t f = 0; f < 3; ++f)
                    ASSERT_EQ(dest[c].Get(0, 2 + f), Signal(c, f + 1));
            // From frame 8 of 10 just two frames are left, so 50 is cut to 2. The cut matters for
            // the caller's memory as well, which has room for eight frames.
            ASSERT_EQ(b->ScatterAudioFromBuffer(dst, dt.bits, dt.isFloat, 0, 50, 8), 2);
            EXPECT_EQ(dest[2].Get(0, 1), Signal(2, 2));
            // A start equal to the length leaves no frame to read and answers 0.
            EXPECT_EQ(b->ScatterAudioFromBuffer(dst, dt.bits, dt.isFloat, 0, 1, 10), 0);
        }
    }
}

TEST(AudioBufferSamples, InterleavedWindows) {
    const AudioFormat stereo16(media::AudioCodecType::PCM16Fixed, 48000, 2);
    AudioBufferPtr b = AudioBuffer::Allocate(stereo16, SampleCounter(100));
    for (uint32_t f = 0; f < 100; ++f) {
        // The channels are mirror images, so a swapped channel shows as a wrong sign. The largest
        // value, 99 * 64 = 6336, fits a 16-bit sample.
        reinterpret_cast<short*>(b->GetMemoryPtr())[2 * f] = short(f * 64);
        reinterpret_cast<short*>(b->GetMemoryPtr())[2 * f + 1] = short(-int(f) * 64);
    }
    std::vector<float> out(200, 7.0f);
    // Only frames 90 to 99 exist from the start given, so 50 becomes 10 frames or 20 floats. The
    // element after them, out[20], must keep its 7.
    EXPECT_EQ(b->GetAudioSamplesFromBufferInterleaved(out.data(), 90, 50), 10);
    EXPECT_EQ(out[0], 90 * 64 / 32768.0f);
    EXPECT_EQ(out[19], -99 * 64 / 32768.0f);
    EXPECT_EQ(out[20], 7.0f);
    EXPECT_EQ(b->GetAudioSamplesFromBufferInterleaved(out.data(), 100, 50), 0);

    // A window copy into planar memory of 20 frames.
    std::vector<short> window(40, 0);
    // Planar memory of 20 frames holds the first channel in elements 0 to 19 and the second from
    // 20 on, so window[20] is the second channel at buffer frame 30.
    EXPECT_EQ(b->GetAudioFromBuffer(window.data(), 20, 2, true, 30, 0, 20), 20);
    EXPECT_EQ(window[0], 30 * 64);
    EXPECT_EQ(window[19], 49 * 64);
    EXPECT_EQ(window[20], -30 * 64);

    AudioBufferPtr empty = AudioBuffer::Allocate(stereo16);
    const std::vector<short> ten(20, 100);
    EXPECT_EQ(empty->PutAudioSamplesToBufferInterleaved(ten.data(), 0, 10), 10);
    // Ten frames of two 2-byte samples make 40 bytes, so the put has grown the empty buffer to
    // just the size it needed.
    EXPECT_EQ(empty->GetDataSize(), 40u);

    AudioBufferPtr mix = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM32Float, 48000, 1),
                                               SampleCounter(4));
    for (int f = 0; f < 4; ++f)
        reinterpret_cast<float*>(mix->GetMemoryPtr())[f] = 3.0f;
    const float four[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    // Mixing four frames in at frame 8 stretches the buffer from 4 to 12 frames. The last argument
    // weighs the incoming samples, so m[8] is 0 * 1.0 + 0.25 * 2.0 = 0.5.
    EXPECT_EQ(mix->MixAudioSamplesToBufferInterleaved(four, 8, 4, 1.0, 2.0), 4);
    ASSERT_EQ(mix->GetNumPcmSamples(), 12);
    // The pointer is taken after the mix, because growing a buffer may give it other memory.
    const float* m = reinterpret_cast<const float*>(mix->GetMemoryPtr());
    EXPECT_EQ(m[3], 3.0f);
    for (int f = 4; f < 8; ++f)
        EXPECT_EQ(m[f], 0.0f);  // the gap is zeroed
    EXPECT_EQ(m[8], 0.5f);

    AudioBufferPtr planarStereo = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM16FixedP, 48000, 2));
    // Interleaved frames cannot be put into a planar buffer of two channels, and the answer is 0.
    // With one channel the two layouts are the same, so the planar mono buffer below accepts them.
    EXPECT_EQ(planarStereo->PutAudioSamplesToBufferInterleaved(ten.data(), 0, 10), 0);
    AudioBufferPtr planarMono = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM16FixedP, 48000, 1));
    EXPECT_EQ(planarMono->PutAudioSamplesToBufferInterleaved(ten.data(), 0, 10), 10);
    // The receiving buffer has to have a single channel, and b has two.
    EXPECT_EQ(b->MixChannelsAndPutToMonoBuffer(ten.data(), 2, 0, 10), 0);

    // Mixing down to mono from an interleaved source part.
    AudioBufferPtr mono = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM64Float, 48000, 1));
    EXPECT_EQ(mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*b, 10, 0, 5), 5);
    EXPECT_EQ(reinterpret_cast<const double*>(mono->GetMemoryPtr())[0], 0.0);  // (x + -x) / 2

    AudioBufferPtr copy = AudioBuffer::Allocate(stereo16);
    // A count of 0 copies nothing here, unlike in the mixing calls of the last test, where it
    // takes the rest of the source.
    EXPECT_EQ(copy->CopyAudioSamplesFromBufferPartInterleaved(*b, 10, 0, 0), 0);
    // The source ends at frame 100, so a request for ten frames from frame 95 on gives five.
    EXPECT_EQ(copy->CopyAudioSamplesFromBufferPartInterleaved(*b, 95, 0, 10), 5);
    EXPECT_EQ(reinterpret_cast<const short*>(copy->GetMemoryPtr())[0], 95 * 64);

    AudioBufferPtr planarSource = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM16FixedP, 48000, 2),
                                                        SampleCounter(4));
    EXPECT_EQ(copy->CopyAudioSamplesFrom(*planarSource), 0);
    // The whole-buffer copy takes all 100 frames, although the receiver held just five before.
    EXPECT_EQ(copy->CopyAudioSamplesFrom(*b), 100);
    EXPECT_EQ(copy->CopyAudioSamplesFrom(*copy), 0);  // reading and growing one memory
}

TEST(AudioBufferSamples, BufferToBufferWindowsConvertLayouts) {
    AudioBufferPtr src = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM32FloatP, 48000, 2));
    // The entry of kSampleTypes must describe the same type as the codec type in the line above,
    // because FillBuffer stores bytes by it. The same goes for the entries used with BufferGet.
    FillBuffer(*src, sample_model::kSampleTypes[4], true, 6, Signal);
    AudioBufferPtr dst = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM24Fixed, 48000, 2));
    // The first offset is for the receiving buffer and the second for the source: source frames 1
    // to 3 go to frames 2 to 4. The empty receiver therefore becomes 2 + 3 = 5 frames long.
    EXPECT_EQ(dst->CopyAudio(*src, 2, 1, 3), 3);
    ASSERT_EQ(dst->GetNumPcmSamples(), 5);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t f = 0; f < 3; ++f)
            EXPECT_EQ(BufferGet(*dst, sample_model::kSampleTypes[2], false, c, 2 + f), Signal(c, 1 + f));

    AudioBufferPtr planarDst = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM16FixedP, 48000, 2));
    // The planes of src lie six frames apart, so its memory can be passed as plain planar memory
    // of six frames. The final 0 asks for all of them.
    EXPECT_EQ(planarDst->PutAudioToBuffer(reinterpret_cast<const float*>(src->GetMemoryPtr()), 6, 2, true, 0, 0, 0),
              6);
    // The last frame is the one that shows a wrong plane length: taking five frames for six would
    // read channel 1 one sample too early.
    for (uint32_t c = 0; c < 2; ++c)
        EXPECT_EQ(BufferGet(*planarDst, sample_model::kSampleTypes[1], true, c, 5), Signal(c, 5));
}

TEST(AudioBufferSamples, PartSourcesMustBeReadableAsInterleavedFrames) {
    // A masked mix needs a source holding exactly the masked channels.
    AudioBufferPtr dst = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM64Float, 48000, 3));
    AudioBufferPtr two = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2));
    FillBuffer(*two, sample_model::kSampleTypes[1], false, 4, Signal);
    // Mask 7 names three channels but the source has two, so nothing is mixed.
    EXPECT_EQ(dst->MixAudioSamplesByMaskFromBufferPartInterleaved(*two, 7, 0, 0, 0, 1.0, 1.0), 0);
    // Source channels 0 and 1 go to channels 0 and 2 of the receiver. Starting at source frame 1
    // of 4 with a count of 0 mixes the remaining three frames.
    ASSERT_EQ(dst->MixAudioSamplesByMaskFromBufferPartInterleaved(*two, kMask, 1, 0, 0, 1.0, 1.0), 3);
    for (uint32_t f = 0; f < 3; ++f) {
        EXPECT_EQ(BufferGet(*dst, sample_model::kSampleTypes[5], false, 0, f), Signal(0, f + 1));
        // Channel 1 is not in the mask, and as the buffer was empty before, its new frames must be
        // zero and not whatever the memory held.
        EXPECT_EQ(BufferGet(*dst, sample_model::kSampleTypes[5], false, 1, f), 0.0);
        EXPECT_EQ(BufferGet(*dst, sample_model::kSampleTypes[5], false, 2, f), Signal(1, f + 1));
    }
    // A planar source of several channels has no interleaved frames to read.
    AudioBufferPtr planar = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM16FixedP, 48000, 2));
    FillBuffer(*planar, sample_model::kSampleTypes[1], true, 4, Signal);
    AudioBufferPtr stereo = AudioBuffer::Allocate(AudioFormat(media::AudioCodecType::PCM64Float, 48000, 2));
    EXPECT_EQ(stereo->MixAudioSamplesFromBufferPartInterleaved(*planar, 0, 0, 0, 1.0, 1.0), 0);
    EXPECT_EQ(stereo->CopyAudioSamplesFromBufferPartInterleaved(*planar, 0, 0, 4), 0);
    // The same call with an interleaved source of the same type and length mixes all four frames,
    // which shows that the layout alone caused the refusal above.
    EXPECT_EQ(stereo->MixAudioSamplesFromBufferPartInterleaved(*two, 0, 0, 0, 1.0, 1.0), 4);
}

}  // namespace audio_buffer_samples_test
