// The MP2/MP3 decoder and encoder nodes: the factories, the encoder settings taken from the target
// format, one MPEG frame per encoder call, positions of the encoded output, and decoding real
// streams made by ffmpeg in the sample types the node offers; output buffers used again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-decoder-mpeg1.h"
#include "audio-encoder-mpeg1.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "audio-stream-codec-factory.h"
#include "graph_test_kit.h"
#include "mpeg/decoder.h"
#include "mpeg/encoder.h"
#include "mpeg/frame-header.h"

namespace mpeg1_codec_nodes_test {

using media::AudioBuffer;
using media::AudioBufferPtr;
using media::MediaBuffer;
using media::SampleCounter;
using T = media::AudioCodecType;
using namespace graph_test_kit;

// Builds the target format an encoder node is set up with. Without values the parameter pointer
// stays empty, so the node has to settle bit rate and mode itself, as in the "MP3 24 kHz no
// parameters" row further down.
std::shared_ptr<const media::AudioFormat> NodesTarget(T codec, uint32_t rate, uint32_t channels,
                                                      const media::Mpeg1AudioCodecParameters* values = nullptr) {
    std::shared_ptr<media::CodecParameters> pars;
    if (values != nullptr) {
        pars = media::AudioFormat::CreateCodecParameters(codec);
        // The inner cast picks the parameter type that belongs to the codec, the outer one goes up
        // to the base both share, so that the two branches have one type and the common fields can
        // be assigned in one go.
        auto* mpeg = codec == T::MP2 ? static_cast<media::Mpeg1AudioCodecParameters*>(static_cast<media::Mp2AudioCodecParameters*>(*pars))
                                     : static_cast<media::Mpeg1AudioCodecParameters*>(static_cast<media::Mp3AudioCodecParameters*>(*pars));
        // The whole-struct assignment below also overwrites Layer with whatever the caller's
        // generic block holds. Saving and restoring it keeps the layer that CreateCodecParameters
        // chose for this codec, so callers need not set it.
        const media::Mpeg1AudioLayer layer = mpeg->Layer;
        *mpeg = *values;
        mpeg->Layer = layer;
    }
    return std::make_shared<const media::AudioFormat>(codec, rate, channels, pars);
}

TEST(Mpeg1CodecNodes, FactoriesMakeNodesForMp2AndMp3Only) {
    for (const T codec : {T::MP2, T::MP3}) {
        // The cast yields null both for a null node and for a node of another class, so one check
        // covers existence and type.
        EXPECT_TRUE(std::dynamic_pointer_cast<media::AudioDecoderMpeg1>(media::CreateAudioStreamDecoder(codec)));
        EXPECT_TRUE(std::dynamic_pointer_cast<media::AudioEncoderMpeg1>(media::CreateAudioStreamEncoder(codec)));
    }
    for (const T codec : {T::AAC, T::AC3, T::PCM16Fixed, T::Undefined}) {
        EXPECT_FALSE(media::CreateAudioStreamDecoder(codec));
        EXPECT_FALSE(media::CreateAudioStreamEncoder(codec));
    }
}

TEST(Mpeg1CodecNodes, EncoderSettingsComeFromTheTargetFormat) {
    media::Mpeg1AudioCodecParameters stereo256;
    stereo256.BitRate = 256;
    stereo256.Mode = media::Mpeg1AudioMode::Stereo;
    // These two flags account for the 19 expected in the first row: the other accepted rows expect
    // 16, so together they add 3.
    stereo256.Flags = media::Mpeg1AudioFmtFlag::Copyright | media::Mpeg1AudioFmtFlag::Original;
    media::Mpeg1AudioCodecParameters joint;
    // Used with a one-channel target: the channel count wins over the requested mode, giving mode
    // 3 (single channel) instead of 1 (joint stereo), while the bit rate of 128 is still taken
    // over.
    joint.BitRate = 128;
    joint.Mode = media::Mpeg1AudioMode::JointStereo;
    // The same block is used for both codecs at 48 kHz with two channels; Layer II accepts it and
    // Layer III refuses it, so the refusal hangs on the layer and not on the rate or channel
    // count.
    media::Mpeg1AudioCodecParameters dual;
    dual.BitRate = 192;
    dual.Mode = media::Mpeg1AudioMode::DualChannel;
    // One row per target format. The columns after accepted are read only for accepted rows; in
    // refused rows they are zero fillers. Note that frameSize depends on the rate too: Layer III
    // has 576 samples per frame at 24 kHz, but 1152 at 32 kHz and above.
    struct Case {
        const char* name;
        T codec;
        uint32_t rate, channels;
        const media::Mpeg1AudioCodecParameters* pars;
        bool accepted;
        uint16_t layer, mode;
        uint32_t bitRate, flags;
        int64_t frameSize;
    } cases[] = {
        {"MP2 stereo 256 C+O", T::MP2, 44100, 2, &stereo256, true, 2, 0, 256, 19, 1152},
        {"MP3 24 kHz no parameters", T::MP3, 24000, 2, nullptr, true, 3, 1, 160, 16, 576},
        {"MP2 one channel, joint", T::MP2, 48000, 1, &joint, true, 2, 3, 128, 16, 1152},
        {"MP2 dual channel", T::MP2, 48000, 2, &dual, true, 2, 2, 192, 16, 1152},
        {"MP3 dual channel refused", T::MP3, 48000, 2, &dual, false, 0, 0, 0, 0, 0},
        {"MP3 96 kHz", T::MP3, 96000, 2, nullptr, false, 0, 0, 0, 0, 0},
        {"MP2 8000 Hz", T::MP2, 8000, 2, nullptr, false, 0, 0, 0, 0, 0},
        {"MP2 11025 Hz", T::MP2, 11025, 2, nullptr, false, 0, 0, 0, 0, 0},
        {"MP2 12000 Hz", T::MP2, 12000, 2, nullptr, false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media::AudioEncoderMpeg1 node;
        EXPECT_EQ(node.SetupAudioEncoder(NodesTarget(c.codec, c.rate, c.channels, c.pars)), c.accepted);
        const MPEG::EncoderSettings* s = node.GetEncoderSettings();
        // A refused setup must leave the node inert: no settings, a frame size of 0, and a pull
        // that returns a null buffer even though no source was ever connected. The loop moves on
        // here because the checks below dereference the settings.
        if (!c.accepted) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(node.GetFrameSize(), 0);
            EXPECT_TRUE(node.GetMediaData().IsNull());
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->layer, c.layer);
        EXPECT_EQ(s->mode, c.mode);
        EXPECT_EQ(s->bitRate, c.bitRate);
        EXPECT_EQ(s->flags, c.flags);
        EXPECT_EQ(s->sampleRate, c.rate);
        EXPECT_EQ(s->outputSampleRate, c.rate);
        EXPECT_EQ(s->tuningA, 0u) << "the Layer II defaults stay for both layers";
        EXPECT_EQ(s->tuningB, 5u);
        EXPECT_EQ(node.GetFrameSize(), c.frameSize);
    }
}

// Records what the encoder hook is given and answers.
class RecordingMpegEncoder : public media::AudioEncoderMpeg1 {
public:
    std::vector<std::pair<int64_t, int64_t>> calls;  // offset, consumed

protected:
    // The base class does the real work first, since the consumed count is known only afterwards.
    // It is passed on unchanged, so recording does not alter how the caller advances its offset
    // through the buffer.
    SampleCounter _AddSamplesToEncoder(const AudioBuffer& pcm, SampleCounter offset) override {
        const SampleCounter consumed = AudioEncoderMpeg1::_AddSamplesToEncoder(pcm, offset);
        calls.emplace_back(offset.value, consumed.value);
        return consumed;
    }
};

TEST(Mpeg1CodecNodes, EncoderTakesOneMpegFramePerCall) {
    auto source = std::make_shared<ScriptedSource>(Settings(T::PCM16Fixed, 2, 4000, 44100));
    source->Script({Step::Audio});
    auto node = std::make_shared<RecordingMpegEncoder>();
    ASSERT_TRUE(node->SetupAudioEncoder(NodesTarget(T::MP2, 44100, 2)));
    node->ConnectMediaSource(source);
    node->GetMediaData();
    // A single pull feeds the whole 4000-frame buffer to the encoder. Each offset is the sum of
    // what was consumed before: three full MPEG frames reach 3 * 1152 = 3456, and the last call
    // takes the remaining 4000 - 3456 = 544.
    const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 1152}, {1152, 1152}, {2304, 1152}, {3456, 544}};
    EXPECT_EQ(node->calls, expected);
}

TEST(Mpeg1CodecNodes, EncodedOutputIsMpegFramesWithPositionsOnlyForBytes) {
    for (const T codec : {T::MP2, T::MP3}) {
        SCOPED_TRACE(codec == T::MP2 ? "MP2" : "MP3");
        auto source = std::make_shared<ScriptedSource>(Settings(T::PCM64Float, 2, 1152, 48000));
        source->SetTail(Step::Audio);
        auto node = std::make_shared<media::AudioEncoderMpeg1>();
        EXPECT_EQ(node->SuggestAudioFormat(T::PCM64Float, source->StreamId()), T::PCM64Float);
        ASSERT_TRUE(node->SetupAudioEncoder(NodesTarget(codec, 48000, 2)));
        node->ConnectMediaSource(source);
        std::vector<uint8_t> stream;
        // Advances by one MPEG frame of 1152 samples for each buffer that carries audio, and stays
        // put on pulls without audio. If the node counted input instead of output, the positions
        // would run ahead after the first empty pull.
        int64_t expectedPosition = 0;
        for (int pull = 0; pull < 40; ++pull) {
            const MediaBuffer out = node->GetMediaData();
            // The encoder may take in samples without having a finished frame to hand out, so a
            // pull without audio is not a failure.
            if (!out.audio) {
                continue;
            }
            ASSERT_EQ(out.audio->GetAudioCodecType(), codec);
            ASSERT_GT(out.audio->GetDataSize(), 0u);
            EXPECT_EQ(int64_t(out.audio->GetAudioPositionCounter()), expectedPosition);
            expectedPosition += 1152;
            stream.insert(stream.end(), out.audio->GetMemoryPtr(), out.audio->GetMemoryPtr() + out.audio->GetDataSize());
        }
        // Guards the walk below, which would otherwise have little or nothing to check on a short
        // stream.
        ASSERT_GT(stream.size(), 10000u);
        // Every frame of the output is a frame of the configured layer, back to back.
        size_t at = 0;
        int frames = 0;
        // A header takes four bytes, so the walk stops when fewer are left. Each step relies on
        // the length computed from the previous header: a gap or a wrong length makes the next
        // parse start off a frame boundary and fail, which ends the test because no further length
        // could be trusted.
        while (at + 4 <= stream.size()) {
            MPEG::FrameHeader header;
            ASSERT_TRUE(MPEG::ParseFrameHeader(stream.data() + at, header)) << at;
            EXPECT_EQ(header.layer, codec == T::MP2 ? 2 : 3);
            EXPECT_EQ(header.sampleRate, 48000u);
            at += header.FrameBytes();
            ++frames;
        }
        EXPECT_GT(frames, 20);
    }
}

// The encoder's output buffers are used again once the consumer has let go of them; a consumer
// that keeps its buffers keeps what they held.
TEST(Mpeg1CodecNodes, EncoderOutputBuffersAreUsedAgainOnlyOnceReleased) {
    // What one encoding run leaves behind: the bytes copied at the moment of each pull, the
    // distinct memory addresses seen, and, if asked for, references that keep the buffers alive.
    struct Run {
        std::vector<uint8_t> stream;
        std::set<const uint8_t*> memories;
        std::vector<AudioBufferPtr> kept;
    };
    // Both runs encode the same input and differ only in whether the buffers are retained. The
    // setup is checked with EXPECT_TRUE because the fatal ASSERT macros return void and cannot be
    // used in a lambda that returns a value.
    auto Encode = [](bool keep) {
        Run run;
        auto source = std::make_shared<ScriptedSource>(Settings(T::PCM64Float, 2, 1152, 48000));
        source->SetTail(Step::Audio);
        auto node = std::make_shared<media::AudioEncoderMpeg1>();
        EXPECT_TRUE(node->SetupAudioEncoder(NodesTarget(T::MP3, 48000, 2)));
        node->ConnectMediaSource(source);
        for (int pull = 0; pull < 40; ++pull) {
            // This local is destroyed at the end of each iteration, so without keep the consumer's
            // reference is gone before the next pull and the buffer is free for reuse.
            const MediaBuffer out = node->GetMediaData();
            if (!out.audio)
                continue;
            run.memories.insert(out.audio->GetMemoryPtr());
            run.stream.insert(run.stream.end(), out.audio->GetMemoryPtr(),
                              out.audio->GetMemoryPtr() + out.audio->GetDataSize());
            if (keep)
                run.kept.push_back(out.audio);
        }
        return run;
    };
    const Run dropped = Encode(false);
    const Run kept = Encode(true);
    ASSERT_GT(dropped.stream.size(), 10000u);
    // Forty pulls may touch at most four distinct addresses when nothing is retained, which shows
    // that memory is recycled instead of allocated per output.
    EXPECT_LE(dropped.memories.size(), 4u);
    // A set drops duplicates, so equal sizes mean that no two retained buffers share memory.
    EXPECT_EQ(kept.memories.size(), kept.kept.size());
    // Reads the retained buffers after the last pull. Had the node written into one that was still
    // held, its bytes would now differ from those copied from the dropped run at pull time.
    std::vector<uint8_t> held;
    for (const AudioBufferPtr& buffer : kept.kept)
        held.insert(held.end(), buffer->GetMemoryPtr(), buffer->GetMemoryPtr() + buffer->GetDataSize());
    EXPECT_EQ(held, dropped.stream);
    EXPECT_EQ(kept.stream, dropped.stream);
}

// A source of the bytes of an MPEG file in packets of a fixed size.
class NodesByteSource : public media::IMediaSource {
public:
    NodesByteSource(std::vector<uint8_t> bytes, std::shared_ptr<const media::AudioFormat> format, size_t packet)
        : _bytes(std::move(bytes)), _format(std::move(format)), _packet(packet) {
        _id.SetStreamId(L"mpeg");
    }
    // Cuts packets without regard to MPEG frame boundaries, so the decoder has to join frames
    // across them. The last packet is shorter: 2500 bytes in packets of 1000 give 1000, 1000 and
    // 500. After that, buffers still carry the stream id but no audio.
    MediaBuffer GetMediaData() override {
        MediaBuffer out;
        out.streamId = _id;
        if (_at < _bytes.size()) {
            const size_t n = std::min(_packet, _bytes.size() - _at);
            out.audio = AudioBuffer::Allocate(_format, media::ByteCount(n));
            std::copy(_bytes.begin() + long(_at), _bytes.begin() + long(_at + n), out.audio->GetMemoryPtr());
            _at += n;
        }
        return out;
    }
    // The source can deliver nothing but its encoded bytes, so it answers any suggestion with its
    // own codec type.
    T SuggestAudioFormat(T, media::MediaStreamID) override { return _format->GetCodecType(); }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, media::MediaStreamID) override { return frames; }
    const media::MediaStreamID& Id() const { return _id; }

private:
    std::vector<uint8_t> _bytes;
    std::shared_ptr<const media::AudioFormat> _format;
    size_t _packet;
    size_t _at = 0;
    media::MediaStreamID _id;
};

// Encodes a one-second 440 Hz sine with ffmpeg and returns the file's bytes. The process id in the
// name keeps test processes running side by side apart. If ffmpeg fails, the failure is recorded
// but the function goes on; the caller's size check then stops on a stream that is too short.
std::vector<uint8_t> NodesMakeStream(const std::string& args, int rate, int channels) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("karbis-mpeg1-nodes-" + std::to_string(::getpid()) + "-" + std::to_string(rate) + ".bin");
    const std::string cmd = "timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                            "'sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1' -ac " +
                            std::to_string(channels) + " " + args + " '" + path.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

TEST(Mpeg1CodecNodes, DecoderNodeDeliversWhatTheDecoderMakesInTheRequestedType) {
    struct Case {
        const char* args;
        T codec;
        int rate, channels;
        T requested, delivered;
    } cases[] = {
        {"-c:a libmp3lame -b:a 128k -f mp3 -id3v2_version 0 -write_xing 0", T::MP3, 44100, 2, T::PCM16Fixed, T::PCM16Fixed},
        {"-c:a libtwolame -b:a 128k -f mp2", T::MP2, 48000, 1, T::PCM24Fixed, T::PCM24Fixed},
        {"-c:a libtwolame -b:a 192k -f mp2", T::MP2, 32000, 2, T::PCM64Float, T::PCM64Float},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto bytes = NodesMakeStream(c.args, c.rate, c.channels);
        ASSERT_GT(bytes.size(), 1000u);
        auto format = std::make_shared<const media::AudioFormat>(c.codec, uint32_t(c.rate), uint32_t(c.channels));
        // Packets of 1000 bytes do not line up with the frames: at 128 kbit/s and 44.1 kHz an MP3
        // frame is about 418 bytes, so the first packet ends inside the third frame.
        auto source = std::make_shared<NodesByteSource>(bytes, format, 1000);
        auto node = media::CreateAudioStreamDecoder(c.codec);
        ASSERT_TRUE(node);
        node->ConnectMediaSource(source);
        node->SuggestAudioFormat(c.requested, source->Id());
        CollectingSink sink(node);
        // One second at 192 kbit/s, the largest case, is about 24000 bytes or 24 packets, so 60
        // pulls leave room beyond the end of the source.
        sink.Pull(60);
        std::vector<double> got;
        for (const MediaBuffer& b : sink.Buffers()) {
            if (b.audio) {
                EXPECT_EQ(b.audio->GetAudioCodecType(), c.delivered);
                EXPECT_EQ(b.audio->GetNumChannels(), uint32_t(c.channels));
                EXPECT_EQ(b.audio->GetSampleFrequency(), uint32_t(c.rate));
            }
        }
        got = sink.AudioSamples();
        // The decoder itself on the same bytes, as doubles.
        std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
        // Capacity in doubles, counted over all channels: one second of stereo needs twice the
        // rate, so four times the rate leaves room for the extra frames that encoders add.
        std::vector<double> direct(size_t(c.rate) * 4);
        unsigned produced = 0;
        ASSERT_EQ(decoder->Decode(bytes.data(), unsigned(bytes.size()), direct.data(), unsigned(direct.size()), produced), 3);
        // Cuts off the unused zeros, so that the length comparison below is against real output.
        direct.resize(produced);
        ASSERT_GT(got.size(), size_t(c.rate) / 2);
        // The node may deliver less than the direct decode, but never more; the loop below
        // therefore compares only the part that was delivered.
        ASSERT_LE(got.size(), direct.size());
        // Allows one quantisation step of the delivered type: 1/32768 for 16 bits and 1/8388608
        // for 24 bits. The double case uses the 24-bit step as well.
        const double step = c.delivered == T::PCM16Fixed ? 1.0 / 32768 : 1.0 / 8388608;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], direct[i], step) << i;
        }
    }
}

}  // namespace mpeg1_codec_nodes_test
