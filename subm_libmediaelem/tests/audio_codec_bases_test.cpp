/*
 * Tests the pull-driven base classes for audio decoders and encoders with two fake codecs and a
 * scripted source. A GetMediaData call makes the base pull buffers, hand those of its own stream
 * to the codec hooks and return what the codec produced, while other buffers come back unchanged.
 * Samples are ramp values computed from frame position and channel, so a lost, repeated or shifted
 * frame breaks an exact comparison. Order counts: type suggestions come before the first pull, and
 * an encoder needs SetupAudioEncoder before it encodes anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio-decoding-common.h"
#include "audio-encoding-common.h"
#include "audio-format.h"
#include "graph_test_kit.h"
#include "media-format.h"

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;
using media::SampleCounter;
using T = media::AudioCodecType;

namespace audio_codec_bases_test {

using namespace graph_test_kit;

// Undefined ends the list. The codec hands it on as a bare pointer, so the end marker is the only
// sign of its length.
constexpr AudioCodecType kMpegList[] = {T::PCM64Float, T::PCM32Float, T::PCM32Fixed, T::PCM16Fixed, T::Undefined};

// A codec whose packets stand for one frame per byte: the ramp from the packet's position.
class FakeDecoder final : public media::AudioDecoderBase {
public:
    std::vector<AudioCodecType> list{std::begin(kMpegList), std::end(kMpegList)};
    int resets = 0;
    AudioCodecType written = T::Undefined;

protected:
    // _decoded and _read are reset together, because _AddSamplesToBuffer subtracts one from the
    // other as unsigned numbers.
    void _ResetDecoder() override {
        ++resets;
        _decoded.clear();
        _read = 0;
    }
    const AudioCodecType* _GetSupportedSampleFormatList() const override { return list.data(); }
    // A packet of 1152 bytes yields 1152 frames, with samples made from the packet's own position.
    // They are appended behind those not yet read, so one output buffer can span several packets.
    void _AddBytesToDecoder(const AudioBuffer& packet) override {
        _channels = packet.GetNumChannels();
        const int64_t first = packet.GetAudioPositionCounter();
        for (uint64_t f = 0; f < packet.GetDataSize(); ++f) {
            for (uint32_t c = 0; c < _channels; ++c)
                _decoded.push_back(RampValue(first + int64_t(f), c));
        }
    }
    // Writes at most count frames at offset and returns how many there were. A result below count,
    // down to 0, means the decoded data has run out and the rest of the target has to come from
    // further packets.
    SampleCounter _AddSamplesToBuffer(AudioBuffer& target, SampleCounter offset, SampleCounter count,
                                      AudioCodecType type) override {
        written = type;
        // The target must already have the announced type, since the doubles are converted to it
        // while being copied in.
        EXPECT_EQ(target.GetAudioCodecType(), type);
        // _decoded holds single samples, so the remainder is divided by the channel count to get
        // frames.
        const int64_t available = int64_t(_decoded.size() - _read) / _channels;
        const int64_t n = std::min<int64_t>(count, available);
        if (n > 0)
            target.PutAudioToBuffer(_decoded.data() + _read, n, _channels, false, offset, 0, n);
        _read += size_t(n) * _channels;
        return n;
    }

private:
    std::vector<double> _decoded;
    size_t _read = 0;
    uint32_t _channels = 1;
};

// A codec that turns every 1152 frames into one packet of 100 bytes and keeps what it was given.
class FakeEncoder final : public media::AudioEncoderBase {
public:
    static constexpr int64_t kPacketFrames = 1152;
    // Two entries far apart in precision let a test tell whether 16-bit input was taken directly
    // or widened to PCM64Float.
    std::vector<AudioCodecType> list{T::PCM64Float, T::PCM16Fixed, T::Undefined};
    std::vector<double> received;
    AudioCodecType receivedType = T::Undefined;
    int cleanups = 0;
    int stateResets = 0;

protected:
    void _CleanupEncoder() override { ++cleanups; }
    bool _SetupEncoder(const media::AudioFormat& format) override { return format.IsCompressedAudioFormat(); }
    void _ResetEncoderState() override {
        ++stateResets;
        _frames = 0;
    }
    const AudioCodecType* _GetSupportedSampleFormatList() const override { return list.data(); }
    // Takes frames from offset on, but no more than complete the current packet. With 1024-frame
    // buffers the first call takes 1024 and the next 128; the 896 left in the second buffer must
    // be offered again, with a higher offset, after the packet has been fetched.
    SampleCounter _AddSamplesToEncoder(const AudioBuffer& pcm, SampleCounter offset) override {
        receivedType = pcm.GetAudioCodecType();
        const int64_t n = std::min<int64_t>(pcm.GetNumPcmSamples() - offset, kPacketFrames - _frames);
        const uint32_t channels = pcm.GetNumChannels();
        std::vector<double> s(size_t(n) * channels);
        pcm.GetAudioFromBuffer(s.data(), n, channels, false, offset, 0, n);
        received.insert(received.end(), s.begin(), s.end());
        _frames += n;
        return n;
    }
    AudioBufferPtr _GetDataFromEncoder() override {
        // Null means that the packet is not complete yet. As _AddSamplesToEncoder stops at 1152,
        // _frames is exactly 1152 past this check and can go back to 0 without losing a remainder.
        if (_frames < kPacketFrames)
            return AudioBufferPtr();
        _frames = 0;
        AudioBufferPtr packet = _CreateOutputAudioBuffer(100);
        // The position moves on only after the packet has been created, so the first packet is at
        // 0 and the second at 1152.
        _SetOutputPosition(_GetOutputPosition() + kPacketFrames);
        return packet;
    }

private:
    int64_t _frames = 0;
};

// Interleaved reference samples, built from the same RampValue as the fake decoder's output so
// that they can be compared exactly.
std::vector<double> CodecRamp(int64_t first, int64_t frames, uint32_t channels) {
    std::vector<double> v;
    for (int64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c)
            v.push_back(RampValue(first + f, c));
    }
    return v;
}

// For FakeDecoder the bytes per packet are also the frames per packet. tail is what the source
// delivers once its script is used up; the default keeps packets coming.
std::shared_ptr<ScriptedSource> Packets(int64_t bytesPerPacket, Step tail = Step::Audio) {
    auto source = std::make_shared<ScriptedSource>(Settings(T::MP2, 2, bytesPerPacket));
    source->SetTail(tail);
    return source;
}

// Each call makes a new object, so a test that compares the pointer later has to keep the one it
// passed in.
std::shared_ptr<const media::AudioFormat> Mp2Target() {
    return std::make_shared<const media::AudioFormat>(T::MP2, 48000, 2);
}

// Rows of the cast table for the codec nodes.
TEST(AudioCodecBases, AnswerTheProcessorCastsAndTheirOwn) {
    FakeDecoder decoder;
    FakeEncoder encoder;
    using media::IMediaConnPoint;
    using media::IMediaSource;
    // The casts are asked through both base interfaces, because each is a separate way into the
    // same object and must give the same answer. A decoder must not answer as an encoder, nor the
    // reverse.
    EXPECT_EQ(CastMask(static_cast<IMediaSource&>(decoder)), kProcessorCasts | kCastAudioDecoder);
    EXPECT_EQ(CastMask(static_cast<IMediaConnPoint&>(decoder)), kProcessorCasts | kCastAudioDecoder);
    EXPECT_EQ(CastMask(static_cast<IMediaSource&>(encoder)), kProcessorCasts | kCastAudioEncoder);
    EXPECT_EQ(CastMask(static_cast<IMediaConnPoint&>(encoder)), kProcessorCasts | kCastAudioEncoder);
    EXPECT_EQ(static_cast<IMediaConnPoint&>(decoder).operator media::IAudioStreamDecoder*(), &decoder);
}

// ---- decoder --------------------------------------------------------------------------------

TEST(AudioDecoderBase, ChoosesTheNarrowestListedTypeOfTheRequestedLayout) {
    // For PCM24Fixed, 16 bits are too few, while PCM32Float and PCM32Fixed both hold 24 bits and
    // are equally wide; the later entry wins, here PCM32Fixed. The planar and M requests get
    // PCM64Float, the first entry.
    const struct {
        AudioCodecType requested;
        AudioCodecType decoded;
    } rows[] = {
        {T::PCM16Fixed, T::PCM16Fixed}, {T::PCM24Fixed, T::PCM32Fixed},   {T::PCM8FixedU, T::PCM16Fixed},
        {T::PCM32Float, T::PCM32Float}, {T::PCM32Fixed, T::PCM32Fixed},   {T::PCM64FloatP, T::PCM64Float},
        {T::PCM16FixedM, T::PCM64Float}, {T::PCM24FixedP, T::PCM64Float},
    };
    for (const auto& r : rows)
        EXPECT_EQ(media::AudioDecoderBase::ChooseDecodedType(r.requested, kMpegList), r.decoded) << int(r.requested);
    // A float request is never decoded into integers; a float entry holds 8 bits less than it has.
    const AudioCodecType wideFirst[] = {T::PCM32Fixed, T::PCM64Float, T::PCM32Float, T::Undefined};
    // PCM32Float stands behind PCM32Fixed in this list, so it wins the same tie for 24 bits.
    EXPECT_EQ(media::AudioDecoderBase::ChooseDecodedType(T::PCM24Fixed, wideFirst), T::PCM32Float);
    EXPECT_EQ(media::AudioDecoderBase::ChooseDecodedType(T::PCM64Float, wideFirst), T::PCM64Float);
    const AudioCodecType none[] = {T::Undefined};
    EXPECT_EQ(media::AudioDecoderBase::ChooseDecodedType(T::PCM16Fixed, none), T::Undefined);
}

TEST(AudioDecoderBase, DeliversFixedSizeBuffersWithContinuousPositions) {
    auto source = Packets(1152);
    source->SetMediaPosition(media::AudioPosition(1000, 48000));
    auto decoder = std::make_shared<FakeDecoder>();
    decoder->ConnectMediaSource(source);
    // Without suggestions the output is PCM32Float in buffers of 4608 frames, which is four
    // packets of 1152. Three buffers therefore take 12 pulls; a higher count would mean that the
    // base reads ahead.
    for (int64_t i = 0; i < 3; ++i) {
        const MediaBuffer out = decoder->GetMediaData();
        ASSERT_TRUE(out.audio);
        EXPECT_EQ(out.audio->GetAudioCodecType(), T::PCM32Float);
        EXPECT_EQ(int64_t(out.audio->GetNumPcmSamples()), 4608);
        EXPECT_EQ(int64_t(out.audio->GetAudioPositionCounter()), 1000 + i * 4608);
        EXPECT_EQ(out.streamId, source->StreamId());
        EXPECT_EQ(Samples(*out.audio), CodecRamp(1000 + i * 4608, 4608, 2));
    }
    EXPECT_EQ(source->Pulls(), 12);
}

TEST(AudioDecoderBase, TypeRequestsAreTakenUntilTheStreamIsSetUpAndPlanarOnesAreDeliveredAsAsked) {
    // None of these types is in the codec's list, so decoding goes into PCM64Float and the result
    // is converted. A buffer of 1000 frames takes two packets of 512 and leaves 24 frames over.
    for (AudioCodecType planarOrMsb : {T::PCM16FixedP, T::PCM16FixedM, T::PCM32FloatPM}) {
        auto source = Packets(512);
        auto decoder = std::make_shared<FakeDecoder>();
        decoder->SelectStreamToProcess(source->StreamId(), media::MediaType::Audio);
        EXPECT_EQ(decoder->SuggestAudioFormat(planarOrMsb, source->StreamId()), planarOrMsb);
        EXPECT_EQ(decoder->SuggestAudioBufferSampleSize(1000, source->StreamId()), 1000);
        decoder->ConnectMediaSource(source);

        const MediaBuffer out = decoder->GetMediaData();
        ASSERT_TRUE(out.audio);
        EXPECT_EQ(decoder->written, T::PCM64Float) << "the first list entry";
        EXPECT_EQ(out.audio->GetAudioCodecType(), planarOrMsb);
        EXPECT_EQ(Samples(*out.audio), CodecRamp(0, 1000, 2)) << int(planarOrMsb);

        // The first pull fixes the output type. From then on another type is answered with
        // Undefined, while passing Undefined just asks for the current one. ClearProcessingState
        // opens the choice again.
        EXPECT_EQ(decoder->SuggestAudioFormat(T::PCM32Float, source->StreamId()), T::Undefined) << "set up";
        EXPECT_EQ(decoder->SuggestAudioFormat(T::Undefined, source->StreamId()), planarOrMsb);
        decoder->ClearProcessingState();
        EXPECT_EQ(decoder->SuggestAudioFormat(T::PCM32Float, source->StreamId()), T::PCM32Float);
        const MediaBuffer next = decoder->GetMediaData();
        EXPECT_EQ(next.audio->GetAudioCodecType(), T::PCM32Float);
        EXPECT_EQ(decoder->written, T::PCM32Float);
    }
}

TEST(AudioDecoderBase, SuggestionsForOtherStreamsAndSizesBelowOneFrameChangeNothing) {
    auto decoder = std::make_shared<FakeDecoder>();
    const MediaStreamID a(std::wstring(L"a"));
    const MediaStreamID b(std::wstring(L"b"));
    // The order of these calls matters. The decoder has no stream at first and takes on a with the
    // first size call; after that, requests for b or an empty id change nothing. A refused size is
    // answered with the size in force, a refused type with Undefined.
    EXPECT_EQ(decoder->SuggestAudioFormat(T::Undefined, a), T::Undefined) << "no stream yet";
    EXPECT_EQ(decoder->SuggestAudioFormat(T::MP3, a), T::Undefined);
    EXPECT_EQ(decoder->SuggestAudioBufferSampleSize(0, a), 4608) << "adopts a, keeps the size";
    EXPECT_EQ(decoder->SuggestAudioBufferSampleSize(-5, a), 4608);
    EXPECT_EQ(decoder->SuggestAudioBufferSampleSize(2000, b), 4608);
    EXPECT_EQ(decoder->SuggestAudioFormat(T::PCM16Fixed, b), T::Undefined);
    EXPECT_EQ(decoder->SuggestAudioFormat(T::PCM16Fixed, MediaStreamID()), T::Undefined);
    EXPECT_EQ(decoder->SuggestAudioBufferSampleSize(2000, a), 2000);
    EXPECT_EQ(decoder->SuggestVideoFormat(media::VideoCodecType::RGB24, a), media::VideoCodecType::Undefined);
    // A null format is accepted here, unlike in SetupAudioEncoder, which refuses it.
    EXPECT_TRUE(decoder->SetupAudioDecoder(nullptr));
    EXPECT_TRUE(decoder->GetMediaData().IsNull()) << "no source";

    decoder->Reset();
    EXPECT_EQ(decoder->SuggestAudioBufferSampleSize(100, b), 100) << "Reset forgot stream a";
}

TEST(AudioDecoderBase, OtherStreamsAndEmptyBuffersPassThroughAndTheTailWaits) {
    auto source = Packets(1152, Step::Empty);
    // The first packet gives 1152 frames: 1000 go out and 152 wait. The second brings the store to
    // 1304, enough for another full buffer. The steps in between and after are not this stream's
    // audio and have to come through untouched.
    source->Script({Step::Audio, Step::Foreign, Step::Audio, Step::Unidentified, Step::Empty});
    auto decoder = std::make_shared<FakeDecoder>();
    decoder->SuggestAudioBufferSampleSize(1000, source->StreamId());
    decoder->ConnectMediaSource(source);

    EXPECT_EQ(int64_t(decoder->GetMediaData().audio->GetAudioPositionCounter()), 0);
    for (const char* what : {"foreign", "cleared id", "empty"}) {
        MediaBuffer out;
        // Full buffers of the decoder's own stream are skipped, so the loop stops at the next one
        // that was passed through. Comparing raw pointers shows that it is the source's object and
        // not a copy.
        do {
            out = decoder->GetMediaData();
        } while (out.audio && out.streamId == source->StreamId());
        EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get()) << what;
        EXPECT_EQ(out.streamId, source->LastDelivered().streamId) << what;
    }
    // 2304 frames came in: two full buffers out; the 304 left wait for more input.
    EXPECT_TRUE(decoder->GetMediaData().IsEmpty());
}

TEST(AudioDecoderBase, ReconnectingTheSameSourceKeepsTheStateAnotherClearsIt) {
    auto source = Packets(1152);
    auto decoder = std::make_shared<FakeDecoder>();
    decoder->SuggestAudioBufferSampleSize(1000, source->StreamId());
    decoder->ConnectMediaSource(source);
    const int resetsAfterConnect = decoder->resets;
    decoder->GetMediaData();

    // 152 frames are still waiting, and a reset would lose them. The next buffer has to start at
    // 1000, made of these 152 and 848 from the next packet.
    decoder->ConnectMediaSource(source);
    EXPECT_EQ(decoder->resets, resetsAfterConnect);
    EXPECT_EQ(int64_t(decoder->GetMediaData().audio->GetAudioPositionCounter()), 1000);

    auto other = Packets(1152);
    // The 304 frames left over from the first source must not end up in front of the new ones, so
    // the state is cleared once. The suggested buffer size of 1000 stays in force.
    other->SetMediaPosition(media::AudioPosition(96000, 48000));
    decoder->ConnectMediaSource(other);
    EXPECT_EQ(decoder->resets, resetsAfterConnect + 1);
    const MediaBuffer out = decoder->GetMediaData();
    EXPECT_EQ(int64_t(out.audio->GetAudioPositionCounter()), 96000);
    EXPECT_EQ(Samples(*out.audio), CodecRamp(96000, 1000, 2));
}

// ---- encoder --------------------------------------------------------------------------------

TEST(AudioEncoderBase, ChoosesTheLeastPreciseListedTypeThatHoldsTheRequest) {
    // PCM32Float counts as 24 bits, so in the wide list it is chosen over PCM32Fixed for a 24-bit
    // request. The mpeg list has only PCM64Float above 16 bits. A planar request is matched by
    // precision to an interleaved entry, and a list with nothing but the end marker gives
    // Undefined.
    const AudioCodecType mpeg[] = {T::PCM64Float, T::PCM16Fixed, T::Undefined};
    const AudioCodecType wide[] = {T::PCM16Fixed, T::PCM32Fixed, T::PCM32Float, T::PCM64Float, T::Undefined};
    const AudioCodecType none[] = {T::Undefined};
    const struct {
        const AudioCodecType* list;
        AudioCodecType requested;
        AudioCodecType chosen;
    } rows[] = {
        {mpeg, T::PCM24Fixed, T::PCM64Float}, {mpeg, T::PCM16Fixed, T::PCM16Fixed},
        {mpeg, T::Undefined, T::PCM64Float},  {wide, T::PCM24Fixed, T::PCM32Float},
        {wide, T::PCM8FixedU, T::PCM16Fixed}, {wide, T::PCM64FloatP, T::PCM64Float},
        {none, T::PCM16Fixed, T::Undefined},
    };
    for (const auto& r : rows)
        EXPECT_EQ(media::AudioEncoderBase::ChooseInputType(r.requested, r.list), r.chosen) << int(r.requested);
}

TEST(AudioEncoderBase, SetUpFailuresLeaveItWithoutFormatAndSilent) {
    auto source = std::make_shared<ScriptedSource>();
    auto encoder = std::make_shared<FakeEncoder>();
    // The source is connected first, so the pull count at the end shows that an encoder without a
    // format takes nothing from it.
    encoder->ConnectMediaSource(source);
    EXPECT_FALSE(encoder->SetupAudioEncoder(nullptr));
    // PCM is no valid target: FakeEncoder's _SetupEncoder accepts compressed formats only.
    EXPECT_FALSE(encoder->SetupAudioEncoder(std::make_shared<const media::AudioFormat>(T::PCM16Fixed, 48000, 2)));
    encoder->list = {T::Undefined};
    EXPECT_FALSE(encoder->SetupAudioEncoder(Mp2Target())) << "an empty list";
    EXPECT_FALSE(encoder->QueryEncoderAudioFormat());
    EXPECT_TRUE(encoder->GetMediaData().IsNull());
    EXPECT_EQ(source->Pulls(), 0);
}

TEST(AudioEncoderBase, EncodesItsStreamInTheChosenTypeWithPositionsFromTheCodec) {
    auto source = std::make_shared<ScriptedSource>(Settings(T::PCM16Fixed, 2, 1024));
    source->SetTail(Step::Audio);
    auto encoder = std::make_shared<FakeEncoder>();
    // Suggested before setup, so that the 16-bit input matches an entry of the list and needs no
    // conversion.
    EXPECT_EQ(encoder->SuggestAudioFormat(T::PCM16Fixed, source->StreamId()), T::PCM16Fixed);
    EXPECT_EQ(encoder->SuggestAudioFormat(T::Undefined, MediaStreamID()), T::PCM16Fixed) << "no stream yet";
    const auto target = Mp2Target();
    ASSERT_TRUE(encoder->SetupAudioEncoder(target));
    // Comparing pointers shows that the encoder keeps the caller's format object rather than a
    // copy.
    EXPECT_EQ(encoder->QueryEncoderAudioFormat(), target);
    encoder->ConnectMediaSource(source);

    // Input buffers of 1024 frames do not line up with packets of 1152: the first packet takes one
    // whole buffer and 128 frames of the next. Positions still step by 1152, as they come from the
    // codec and not from the input buffers.
    for (int64_t i = 0; i < 3; ++i) {
        const MediaBuffer out = encoder->GetMediaData();
        ASSERT_TRUE(out.audio);
        EXPECT_EQ(out.audio->GetAudioCodecType(), T::MP2);
        EXPECT_EQ(out.audio->GetDataSize(), 100u);
        EXPECT_EQ(int64_t(out.audio->GetAudioPositionCounter()), i * FakeEncoder::kPacketFrames);
        EXPECT_EQ(out.streamId, source->StreamId());
    }
    EXPECT_EQ(encoder->receivedType, T::PCM16Fixed) << "encoded straight from the input";
    EXPECT_EQ(std::vector<double>(encoder->received.begin(), encoder->received.begin() + 3 * 1152 * 2),
              CodecRamp(0, 3 * 1152, 2));
    // Another stream's request and a compressed input type are refused with Undefined; a buffer
    // size suggestion is answered with 0.
    EXPECT_EQ(encoder->SuggestAudioFormat(T::PCM32Float, MediaStreamID(std::wstring(L"other"))), T::Undefined);
    EXPECT_EQ(encoder->SuggestAudioFormat(T::MP3, source->StreamId()), T::Undefined);
    EXPECT_EQ(int64_t(encoder->SuggestAudioBufferSampleSize(4096, source->StreamId())), 0);
}

TEST(AudioEncoderBase, PlanarAndOtherTypesAreConvertedNotDropped) {
    // None of these types is in the encoder's list and none was suggested, so the input must
    // arrive converted to PCM64Float. A packet needs one buffer of 700 frames and 452 frames of
    // the next.
    for (AudioCodecType input : {T::PCM32FloatP, T::PCM16FixedPM, T::PCM24Fixed}) {
        auto source = std::make_shared<ScriptedSource>(Settings(input, 2, 700));
        source->SetTail(Step::Audio);
        auto encoder = std::make_shared<FakeEncoder>();
        ASSERT_TRUE(encoder->SetupAudioEncoder(Mp2Target()));
        encoder->ConnectMediaSource(source);
        ASSERT_TRUE(encoder->GetMediaData().audio);
        EXPECT_EQ(encoder->receivedType, T::PCM64Float);
        // Guards the iterator range below: 1152 frames of 2 channels are 2304 samples.
        ASSERT_GE(encoder->received.size(), 1152u * 2);
        EXPECT_EQ(std::vector<double>(encoder->received.begin(), encoder->received.begin() + 1152 * 2),
                  CodecRamp(0, 1152, 2))
            << int(input);
    }
}

TEST(AudioEncoderBase, ForeignBuffersPassThroughAndResetsClearWhatTheySay) {
    // One buffer holds exactly the 1152 frames of a packet, so the first call returns a packet and
    // leaves nothing over. Each call after it then meets one scripted step.
    auto source = std::make_shared<ScriptedSource>(Settings(T::PCM16Fixed, 2, 1152));
    source->Script({Step::Audio, Step::Foreign, Step::Unidentified, Step::Video, Step::Empty});
    auto encoder = std::make_shared<FakeEncoder>();
    ASSERT_TRUE(encoder->SetupAudioEncoder(Mp2Target()));
    encoder->ConnectMediaSource(source);
    // Setup and connecting together reset the codec state once. Further down, the count goes up
    // only when a different source is connected.
    EXPECT_EQ(encoder->stateResets, 1);
    ASSERT_TRUE(encoder->GetMediaData().audio);
    for (const char* what : {"foreign", "cleared id", "video", "empty"}) {
        const MediaBuffer out = encoder->GetMediaData();
        EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get()) << what;
        EXPECT_EQ(out.video.get(), source->LastDelivered().video.get()) << what;
    }
    // Compressed input is not the encoder's either.
    auto packets = Packets(300);
    encoder->ConnectMediaSource(packets);
    EXPECT_EQ(encoder->stateResets, 2);
    const MediaBuffer compressed = encoder->GetMediaData();
    EXPECT_EQ(compressed.audio.get(), packets->LastDelivered().audio.get());
    encoder->ConnectMediaSource(packets);
    EXPECT_EQ(encoder->stateResets, 2) << "the same source again";

    // Reset drops the format and the source and runs the codec's cleanup, which the change of
    // source above did not. To encode again, the encoder has to go through SetupAudioEncoder and
    // ConnectMediaSource once more.
    encoder->Reset();
    EXPECT_EQ(encoder->cleanups, 1);
    EXPECT_FALSE(encoder->QueryEncoderAudioFormat());
    EXPECT_FALSE(encoder->QueryMediaSource());
    EXPECT_EQ(encoder->SuggestAudioFormat(T::Undefined, MediaStreamID(std::wstring(L"any"))), T::Undefined);
}

}  // namespace audio_codec_bases_test
