/*
 * Runs a table of buffer operations twice, once on buffers of an LSB-first type and once on their
 * MSB-first twins, and requires matching results. MakeSubject fills buffers and plain memory with
 * repeatable noise, and MsbTwinOf derives the MSB-first set from the same bytes. A case then
 * changes both sets through the same calls, after which answers, buffers and memory are compared.
 * A case overwrites its set, so a new pair is built for every case and type. This comparison would
 * also pass if the two byte orders were exchanged, so the last test pins literal bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "sample_model.h"

// The samples of an MSB-first buffer are big-endian: every operation on such a buffer gives what
// the same operation gives on its LSB-first twin, with the bytes of every MSB-first sample turned
// round.

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::AudioCodecType;
using media::AudioFormat;
using media::SampleCounter;

namespace audio_buffer_byte_order_test {

// Longer than the windows in which MSB-first samples are worked on, so that every operation
// crosses from one window into the next.
constexpr uint32_t kFrames = 1500;
// With three channels a mask can leave out the middle one, so a channel's number in the buffer
// differs from its place in packed memory: channel 2 becomes the second of two.
constexpr uint32_t kChannels = 3;
constexpr uint32_t kMask = 5;  // channels 0 and 2 of three

// An entry added here needs its LSB-first twin directly before it in the enumeration, because
// LsbTwin finds it by subtracting one.
const AudioCodecType kMsbTypes[] = {
    AudioCodecType::PCM16FixedM, AudioCodecType::PCM16FixedPM, AudioCodecType::PCM24FixedM,
    AudioCodecType::PCM24FixedPM, AudioCodecType::PCM32FixedM, AudioCodecType::PCM32FixedPM,
    AudioCodecType::PCM32FloatM, AudioCodecType::PCM32FloatPM, AudioCodecType::PCM64FloatM,
    AudioCodecType::PCM64FloatPM,
};

// Each MSB-first type follows its LSB-first twin in the enumeration.
AudioCodecType LsbTwin(AudioCodecType msb) {
    return AudioCodecType(uint32_t(msb) - 1);
}

// Hands the library's format data to the scalar model. No byte order is passed on, so MSB-first
// bytes have to be turned round before the model loads them.
sample_model::SampleType SampleTypeOf(AudioCodecType type) {
    const media::PcmFormatInfo& info = media::GetPcmFormatInfo(type);
    return {info.bitsPerSample, info.isFloat, info.bytesPerSample};
}

// Values in [-1, 1) with every bit of every sample type in play.
std::vector<double> Noise(size_t n, uint32_t seed) {
    std::vector<double> v(n);
    // The whole sequence follows from the seed, so a failing sample shows up at the same place in
    // every run.
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (double& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves a 53-bit integer, taking away 2^52 centres it on zero and the division
        // scales it. The smallest integer, 0, gives -1 and the largest gives 1 - 2^-52; a double
        // holds each of these steps without rounding.
        x = double(int64_t(s >> 11) - (int64_t(1) << 52)) / double(int64_t(1) << 52);
    }
    return v;
}

void TurnSamplesRound(uint8_t* bytes, uint64_t size, uint32_t bytesPerSample) {
    // The test is on the end of a sample, so leftover bytes at the tail stay as they are: with 7
    // bytes and 3-byte samples, bytes 0 to 5 are turned and byte 6 is not. bytesPerSample is also
    // the step and must not be zero. A second run restores the input, so the helper converts in
    // both directions.
    for (uint64_t i = 0; i + bytesPerSample <= size; i += bytesPerSample)
        std::reverse(bytes + i, bytes + i + bytesPerSample);
}

// Everything an operation works on. The buffers `self`, `peer`, `pair` and `mono` have the type
// under test; `floats` and all caller memory are machine order.
struct Subject {
    // MakeSubject gives self, peer and floats three channels, pair two and mono one. The selecting
    // and inserting cases rely on these counts matching the bits in their masks.
    AudioBufferPtr self, peer, pair, mono, floats;
    std::vector<double> memory;   // 4 channels of kFrames frames, interleaved or planar as a case reads it
    std::vector<double> out;      // the same size, for results
    std::vector<float> planes[kChannels];
    std::vector<float> outPlanes[kChannels];

    void* planeArray[kChannels] = {};
    void* outArray[kChannels] = {};
    // Fills the pointer array anew on every call. Copying a Subject also copies the pointers,
    // which then still lead into the vectors of the source, so the array is to be used only
    // through this method.
    void* const* Planes() {
        for (uint32_t k = 0; k < kChannels; ++k)
            planeArray[k] = planes[k].data();
        return planeArray;
    }
    void* const* OutPlanes() {
        for (uint32_t k = 0; k < kChannels; ++k)
            outArray[k] = outPlanes[k].data();
        return outArray;
    }
    // The buffer floats is left out: it is in machine order in both subjects and must not be
    // compared as turned bytes. The order matters, since entry i of one subject is checked against
    // entry i of the other.
    std::vector<AudioBufferPtr*> TypedBuffers() { return {&self, &peer, &pair, &mono}; }
};

AudioBufferPtr NoiseBuffer(AudioCodecType type, uint32_t channels, uint32_t seed) {
    AudioBufferPtr b = AudioBuffer::Allocate(AudioFormat(type, 48000, channels));
    // The noise depends on the seed and the sample count but not on the type, and is read as
    // interleaved doubles that the buffer converts to its own type.
    const std::vector<double> v = Noise(size_t(channels) * kFrames, seed);
    // An ASSERT would not compile here, as it needs a function that returns nothing; a failure is
    // recorded and the buffer is returned all the same.
    EXPECT_EQ(b->CopyAudioFromMemoryToBuffer(v.data(), int64_t(kFrames), channels, false), kFrames);
    return b;
}

// The subject of an LSB-first or machine-order type, from values alone.
Subject MakeSubject(AudioCodecType type) {
    Subject s;
    // Every source gets its own seed, so if just one of the twins reads the wrong buffer, the
    // values differ.
    s.self = NoiseBuffer(type, kChannels, 1);
    s.peer = NoiseBuffer(type, kChannels, 2);
    s.pair = NoiseBuffer(type, 2, 3);
    s.mono = NoiseBuffer(type, 1, 4);
    s.floats = NoiseBuffer(AudioCodecType::PCM32Float, kChannels, 5);
    s.memory = Noise(4 * kFrames, 6);
    // Results start from fixed values other than zero, which MsbTwinOf copies. A place that
    // neither run writes still compares equal, while one written or cleared in a single run stands
    // out.
    s.out = std::vector<double>(4 * kFrames, 0.375);
    for (uint32_t k = 0; k < kChannels; ++k) {
        const std::vector<double> v = Noise(kFrames, 7 + k);
        s.planes[k].assign(v.begin(), v.end());
        s.outPlanes[k].assign(kFrames, -0.625f);
    }
    return s;
}

// The same buffer with the MSB-first type: its bytes turned round.
AudioBufferPtr ToMsbFirst(const AudioBuffer& lsb, AudioCodecType msb) {
    // Allocating with the source's frame count gives the new buffer its memory before the bytes
    // are copied in. Twins share sample width and layout, so only the order of bytes inside each
    // sample has to change.
    AudioBufferPtr b = AudioBuffer::Allocate(AudioFormat(msb, 48000, lsb.GetNumChannels()), lsb.GetNumPcmSamples());
    std::memcpy(b->GetMemoryPtr(), lsb.GetMemoryPtr(), lsb.GetDataSize());
    TurnSamplesRound(b->GetMemoryPtr(), b->GetDataSize(), SampleTypeOf(msb).bytes);
    return b;
}

Subject MsbTwinOf(const Subject& lsb, AudioCodecType msb) {
    // The copy takes over memory, out and the plane vectors by value. The five buffers are then
    // replaced by newly allocated ones, because the LSB-first run changes its buffers and the
    // MSB-first run must still start from the original samples.
    Subject s = lsb;
    s.self = ToMsbFirst(*lsb.self, msb);
    s.peer = ToMsbFirst(*lsb.peer, msb);
    s.pair = ToMsbFirst(*lsb.pair, msb);
    s.mono = ToMsbFirst(*lsb.mono, msb);
    s.floats = AudioBuffer::Allocate(*lsb.floats->GetAudioFormatPtr(), lsb.floats->GetNumPcmSamples());
    std::memcpy(s.floats->GetMemoryPtr(), lsb.floats->GetMemoryPtr(), lsb.floats->GetDataSize());
    return s;
}

// A buffer's samples as values, its bytes first turned round when it is MSB-first.
std::vector<double> Values(const AudioBuffer& b) {
    const media::PcmFormatInfo& info = media::GetPcmFormatInfo(b.GetAudioCodecType());
    // The bytes are turned in a copy, so reading the values leaves the buffer as it was for later
    // comparisons.
    std::vector<uint8_t> bytes(b.GetMemoryPtr(), b.GetMemoryPtr() + b.GetDataSize());
    if (info.isMsbFirst)
        TurnSamplesRound(bytes.data(), bytes.size(), info.bytesPerSample);
    const sample_model::SampleType t = SampleTypeOf(b.GetAudioCodecType());
    std::vector<double> v;
    for (size_t i = 0; i + t.bytes <= bytes.size(); i += t.bytes)
        v.push_back(sample_model::Load(bytes.data() + i, t));
    return v;
}

void ExpectNear(const std::vector<double>& msb, const std::vector<double>& lsb, const std::string& what) {
    // The sizes are checked first because the loop indexes both vectors by the length of msb. A
    // failed ASSERT leaves just this helper, and the caller goes on to its next comparison.
    ASSERT_EQ(msb.size(), lsb.size()) << what;
    for (size_t i = 0; i < msb.size(); ++i)
        ASSERT_NEAR(msb[i], lsb[i], 1e-6) << what << " sample " << i;
}

// Buffers of the type under test: the MSB-first bytes are the LSB-first bytes turned round; exact
// cases bit for bit, the others by value.
void ExpectTwins(const AudioBuffer& msb, const AudioBuffer& lsb, bool exact, const std::string& what) {
    ASSERT_EQ(msb.GetDataSize(), lsb.GetDataSize()) << what;
    if (!exact)
        return ExpectNear(Values(msb), Values(lsb), what);
    std::vector<uint8_t> turned(lsb.GetMemoryPtr(), lsb.GetMemoryPtr() + lsb.GetDataSize());
    // The LSB-first bytes are turned rather than the MSB-first ones, so the buffer under test is
    // compared exactly as it lies in memory. The comparison is by bits: 0.0 and -0.0 count as
    // different here, although they are equal as values.
    TurnSamplesRound(turned.data(), turned.size(), SampleTypeOf(msb.GetAudioCodecType()).bytes);
    ASSERT_EQ(std::memcmp(msb.GetMemoryPtr(), turned.data(), turned.size()), 0) << what;
}

// Machine-order results: the same bytes (exact) or values.
template <class T>
void ExpectSame(const std::vector<T>& msb, const std::vector<T>& lsb, bool exact, const std::string& what) {
    if (!exact)
        return ExpectNear(std::vector<double>(msb.begin(), msb.end()), std::vector<double>(lsb.begin(), lsb.end()),
                          what);
    ASSERT_EQ(msb.size(), lsb.size()) << what;
    ASSERT_EQ(std::memcmp(msb.data(), lsb.data(), msb.size() * sizeof(T)), 0) << what;
}

// One row of the table. The function run is called once on each twin and may change it freely, so
// its answers must depend on nothing but the Subject it is given.
struct ByteOrderCase {
    const char* entryPoint;
    // False where an MSB-first operation runs in windows whose arithmetic differs in the last place
    // from one run over the whole.
    bool exact;
    // The answers of the calls made.
    std::function<std::vector<int64_t>(Subject&)> run;
};

using V = std::vector<int64_t>;

// The calls of a case mostly stand inside braces, which C++ evaluates from left to right. A later
// call therefore works on what an earlier one left behind, in the same order for both twins, and
// where two calls write the same part of out the later one wins.
const ByteOrderCase kCases[] = {
    {"GetAudioSamplesFromBufferInterleaved", true,
     [](Subject& s) {
         return V{s.self->GetAudioSamplesFromBufferInterleaved(s.out.data(), 0, 0),
                  s.self->GetAudioSamplesFromBufferInterleaved(s.out.data() + 7, 5, 1400)};
     }},
    {"GetAudioFromBuffer", true,
     [](Subject& s) {
         return V{s.self->GetAudioFromBuffer(s.out.data(), kFrames, 4, true, 9, 4, 1480),
                  s.self->GetAudioFromBuffer(s.out.data(), kFrames, 2, false, 3, 1, 0)};
     }},
    {"CopyAudioFromBufferToMemory", true,
     [](Subject& s) {
         const int64_t planar = s.self->CopyAudioFromBufferToMemory(s.out.data(), kChannels, true);
         const int64_t interleaved = s.self->CopyAudioFromBufferToMemory(s.out.data() + 2, kChannels, false);
         return V{planar, interleaved, s.self->CopyAudioFromBufferToMemory<float>(
                                           reinterpret_cast<float* const*>(s.OutPlanes()), kChannels)};
     }},
    {"ScatterAudioFromBuffer", true,
     [](Subject& s) { return V{s.self->ScatterAudioFromBuffer(s.OutPlanes(), 32, true, 3, 1400, 11)}; }},
    {"SelectAudioChannelsFromBuffer", true,
     [](Subject& s) {
         // Mask 5 sends channels 0 and 2 to two-channel memory, while mask 7 takes all three. The
         // pointer-array forms receive void pointers, so 32 and true have to state that outPlanes
         // holds 32-bit floats.
         return V{s.self->SelectAudioChannelsFromBuffer(s.out.data(), 2, kMask, true),
                  s.self->SelectAudioChannelsFromBuffer(s.out.data() + 1, 2, kMask, false),
                  s.self->SelectAudioChannelsFromBuffer(s.OutPlanes(), 32, true, 2, kMask),
                  s.self->SelectAudioChannelsFromBuffer(s.OutPlanes(), 32, true, 3, 7)};
     }},
    {"InsertAudioChannelsFromBuffer", true,
     [](Subject& s) {
         // Mask 0xB is binary 1011, so the three channels of self land in channels 0, 1 and 3 of
         // four. The second call starts one three-channel frame in and ends at 3 + 1500 * 3 = 4503
         // of the 6000 doubles.
         return V{s.self->InsertAudioChannelsFromBuffer(s.out.data(), 4, 0xB, true),
                  s.pair->InsertAudioChannelsFromBuffer(s.out.data() + 3, 3, kMask, false)};
     }},
    {"PutAudioSamplesToBufferInterleaved", true,
     [](Subject& s) { return V{s.self->PutAudioSamplesToBufferInterleaved(s.memory.data(), 7, kFrames)}; }},
    {"MixAudioSamplesToBufferInterleaved", true,
     [](Subject& s) {
         // Writing 1500 frames from frame 7 on ends at 1507, so the buffer has to grow by seven
         // frames. The first weight, 0.5, is for the samples already there and the second, 0.25,
         // for the incoming ones.
         return V{s.self->MixAudioSamplesToBufferInterleaved(s.memory.data(), 7, kFrames, 0.5, 0.25)};
     }},
    {"MixAudioSamplesToBufferInterleavedByMask", true,
     [](Subject& s) {
         return V{s.self->MixAudioSamplesToBufferInterleavedByMask(s.memory.data(), kMask, 11, 1400, 0.75, -0.5)};
     }},
    {"MixChannelsAndPutToMonoBuffer", true,
     [](Subject& s) {
         return V{s.mono->MixChannelsAndPutToMonoBuffer(s.memory.data(), 4, 5, 1450),
                  s.mono->MixChannelsAndPutToMonoBuffer<float>(reinterpret_cast<const float* const*>(s.Planes()),
                                                               kChannels, 13, 1450)};
     }},
    {"CopyAudioFromMemoryToBuffer", true,
     [](Subject& s) {
         const int64_t planar = s.self->CopyAudioFromMemoryToBuffer(s.memory.data(), kFrames - 3, kChannels, true);
         return V{planar, s.peer->CopyAudioFromMemoryToBuffer<float>(reinterpret_cast<const float* const*>(s.Planes()),
                                                                     kFrames, kChannels)};
     }},
    {"SelectAudioChannelsToBuffer", true,
     [](Subject& s) {
         // Mask 0xD is binary 1101: channels 0, 2 and 3 of the four in memory fill the three of
         // self. The mask has to have as many bits set as the receiving buffer has channels.
         return V{s.self->SelectAudioChannelsToBuffer(s.memory.data(), kFrames, 4, 0xD, true),
                  s.pair->SelectAudioChannelsToBuffer(s.memory.data(), kFrames - 1, 3, kMask, false)};
     }},
    {"InsertAudioChannelsToBuffer", true,
     [](Subject& s) {
         return V{s.self->InsertAudioChannelsToBuffer(s.memory.data(), kFrames, 2, kMask, true),
                  s.peer->InsertAudioChannelsToBuffer(s.Planes(), 32, true, kFrames, 2, kMask),
                  s.pair->InsertAudioChannelsToBuffer(s.Planes(), 32, true, kFrames, 2, 3)};
     }},
    {"PutAudioToBuffer", true,
     [](Subject& s) {
         return V{s.self->PutAudioToBuffer(s.memory.data(), kFrames, 4, true, 13, 2, 1450),
                  s.peer->PutAudioToBuffer(s.memory.data(), kFrames, 2, false, 100, 0, 0)};
     }},
    {"GatherAudioToBuffer", true,
     [](Subject& s) { return V{s.self->GatherAudioToBuffer(13, s.Planes(), 32, true, 2, 1490)}; }},
    {"CopyAudio", true,
     [](Subject& s) {
         // The first three calls form a chain from peer to self, self to floats and floats back to
         // peer. In the MSB-first run this covers a copy within one byte order and conversions to
         // and from machine order, and an error in one step carries on into the next.
         return V{s.self->CopyAudio(*s.peer, 17, 3, 0), s.floats->CopyAudio(*s.self, 4, 9, 1400),
                  s.peer->CopyAudio(*s.floats, 0, 21, 1200), s.pair->CopyAudio(*s.mono, 1, 2, 0)};
     }},
    {"CopyAudioSamplesFrom", true,
     [](Subject& s) {
         return V{s.self->CopyAudioSamplesFrom(*s.peer), s.floats->CopyAudioSamplesFrom(*s.self),
                  s.peer->CopyAudioSamplesFrom(*s.floats)};
     }},
    {"CopyAudioSamplesFromBufferPartInterleaved", true,
     [](Subject& s) {
         // The last call gives mono as its own source. No particular answer is asked for, just the
         // same one from both twins.
         return V{s.self->CopyAudioSamplesFromBufferPartInterleaved(*s.peer, 3, 17, 1480),
                  s.floats->CopyAudioSamplesFromBufferPartInterleaved(*s.self, 9, 0, 1400),
                  s.mono->CopyAudioSamplesFromBufferPartInterleaved(*s.mono, 0, 0, 10)};
     }},
    {"MixAudioSamplesFromBufferPartInterleaved", true,
     [](Subject& s) {
         // A count of 0 means the rest of the source here: 1500 - 3 = 1497 frames go to frame 17
         // onwards, which makes self 1514 frames long.
         return V{s.self->MixAudioSamplesFromBufferPartInterleaved(*s.peer, 3, 17, 0, 0.5, 0.5),
                  s.floats->MixAudioSamplesFromBufferPartInterleaved(*s.self, 9, 4, 1400, 1.0, -0.25),
                  s.peer->MixAudioSamplesFromBufferPartInterleaved(*s.floats, 0, 0, 0, 0.25, 1.0)};
     }},
    {"MixAudioSamplesByMaskFromBufferPartInterleaved", true,
     [](Subject& s) {
         // The mask names channels of the receiving buffer, one for each channel of pair: 5 stands
         // for channels 0 and 2, and 6 for channels 1 and 2.
         return V{s.self->MixAudioSamplesByMaskFromBufferPartInterleaved(*s.pair, kMask, 3, 17, 0, 0.5, 0.5),
                  s.floats->MixAudioSamplesByMaskFromBufferPartInterleaved(*s.pair, 6, 1, 2, 1400, 1.0, 0.75)};
     }},
    {"MixChannelsFromBufferPartAndPutToMonoBuffer", true,
     [](Subject& s) {
         return V{s.mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*s.self, 3, 8, 1400),
                  s.mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*s.floats, 1, 0, 0)};
     }},
    {"SelectAudioChannelsFrom", true,
     [](Subject& s) {
         return V{s.pair->SelectAudioChannelsFrom(*s.self, kMask), s.mono->SelectAudioChannelsFrom(*s.floats, 2)};
     }},
    {"InsertAudioChannelsFrom", true,
     [](Subject& s) {
         return V{s.self->InsertAudioChannelsFrom(*s.pair, kMask), s.floats->InsertAudioChannelsFrom(*s.mono, 2)};
     }},
    {"ApplyGainFade", true,
     [](Subject& s) {
         // These calls give no answers, so the list stays empty and the comparison of the buffers
         // does all the checking.
         s.self->ApplyGainFade(0.9, 0.1, 20, 1400);
         s.peer->ApplyGainFade(1.5, -0.5, -10, 0);
         s.mono->ApplyGain(0.3, 0, 0);
         return V{};
     }},
    {"XFadeAudioSamplesBufferPartInterleaved", false,
     [](Subject& s) {
         double w1 = 0.8, w2 = 1.0, w3 = 0.6;
         const int64_t a = s.self->XFadeAudioSamplesBufferPartInterleaved(*s.peer, w1, 0.0004, 17, 3, 1400);
         const int64_t b = s.floats->XFadeAudioSamplesBufferPartInterleaved(*s.self, w2, 0.0009, 0, 0, 0);
         const int64_t c = s.peer->XFadeAudioSamplesBufferPartInterleaved(*s.floats, w3, 0.0001, 5, 5, 1490);
         // The weights are read again after the calls, so that any change made to them is compared
         // too. Rounding to nine decimals turns 0.24 into 240000000, which normally hides
         // differences in the last place and allows a comparison as integers.
         return V{a, b, c, std::lround(w1 * 1e9), std::lround(w2 * 1e9), std::lround(w3 * 1e9)};
     }},
    {"ClearAudioChannels, ClearAudioSamples", true,
     [](Subject& s) {
         s.self->ClearAudioChannels(2);
         s.peer->ClearAudioSamples(30, 100);
         return V{};
     }},
};

TEST(AudioBufferByteOrder, EveryEntryPointOnAnMsbFirstBufferIsTheByteSwappedLsbFirstResult) {
    for (const AudioCodecType msb : kMsbTypes) {
        for (const ByteOrderCase& c : kCases) {
            const std::string what = std::string(c.entryPoint) + " on " +
                std::string(media::AudioCodecTypeToName(msb).begin(), media::AudioCodecTypeToName(msb).end());
            SCOPED_TRACE(what);
            // Both subjects are made before either run: once run has worked on lsb it holds
            // results, and a twin derived from it would start from the wrong input.
            Subject lsb = MakeSubject(LsbTwin(msb));
            Subject big = MsbTwinOf(lsb, msb);
            const V lsbAnswers = c.run(lsb);
            const V msbAnswers = c.run(big);
            // A mismatch here does not stop the test, so the buffers and memory are still compared
            // and show where the samples part.
            EXPECT_EQ(msbAnswers, lsbAnswers);
            const std::vector<AudioBufferPtr*> mine = big.TypedBuffers(), theirs = lsb.TypedBuffers();
            for (size_t i = 0; i < mine.size(); ++i)
                ExpectTwins(**mine[i], **theirs[i], c.exact, what + ", buffer " + std::to_string(i));
            // Widening finite floats to doubles loses nothing, so comparing the bytes of the
            // widened values is still an exact check.
            ExpectSame(Values(*big.floats), Values(*lsb.floats), c.exact, what + ", float buffer");
            ExpectSame(big.out, lsb.out, c.exact, what + ", memory");
            for (uint32_t k = 0; k < kChannels; ++k)
                ExpectSame(big.outPlanes[k], lsb.outPlanes[k], c.exact, what + ", array " + std::to_string(k));
        }
    }
}

// The byte order itself: the first byte of an MSB-first sample is its most significant.
TEST(AudioBufferByteOrder, MsbFirstSamplesAreBigEndian) {
    struct Expected {
        AudioCodecType type;
        double value;
        std::vector<uint8_t> bytes;
    };
    // The negative entry shows two's complement in 24 bits: 0x1000000 - 0x123456 = 0xEDCBAA. The
    // float 0.75 is 1.5 * 2^-1, which gives 0x3F400000, and the double -0.5 has sign and exponent
    // bits 0xBFE.
    const Expected expected[] = {
        {AudioCodecType::PCM16FixedM, 0x1234 / 32768.0, {0x12, 0x34}},
        {AudioCodecType::PCM24FixedPM, -0x123456 / 8388608.0, {0xED, 0xCB, 0xAA}},
        {AudioCodecType::PCM32FixedM, 0x12345678 / 2147483648.0, {0x12, 0x34, 0x56, 0x78}},
        {AudioCodecType::PCM32FloatM, 0.75, {0x3F, 0x40, 0x00, 0x00}},
        {AudioCodecType::PCM64FloatPM, -0.5, {0xBF, 0xE0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Expected& e : expected) {
        // With a single channel the planar and interleaved types store the sample at the same
        // place, so the expected bytes need no layout.
        AudioBufferPtr b = AudioBuffer::Allocate(AudioFormat(e.type, 48000, 1));
        ASSERT_EQ(b->CopyAudioFromMemoryToBuffer(&e.value, 1, 1, false), 1);
        EXPECT_EQ(std::vector<uint8_t>(b->GetMemoryPtr(), b->GetMemoryPtr() + b->GetDataSize()), e.bytes)
            << int(e.type);
        double back = 0;
        EXPECT_EQ(b->GetAudioSamplesFromBufferInterleaved(&back, 0, 0), 1);
        // Exact equality works because each value is a fraction its type can hold; 0.1 in a 16-bit
        // sample would come back rounded.
        EXPECT_EQ(back, e.value);
    }
}

}  // namespace audio_buffer_byte_order_test
