/*
 * Tests the source node that plays a media file between the marks of a marking, first over a
 * scripted source and then through the factories that open real files. The node seeks its source
 * to the roll-in, shifts positions so that the first buffer carries 0, applies the gains and ends
 * after the marked length. Expected values follow from one sum: source duration minus roll-in
 * minus roll-out. The factory tests call sox and ffmpeg to make their input and the reference
 * data. Seek and pull counters on the scripted source show when the node touches it.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "graph_test_kit.h"
#include "json/json_value.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "media-elem-marking.h"
#include "media-format.h"
#include "media-source-with-marking.h"
#include "mediafile/media-file-iface.h"
#include "text/text_conv.h"
#include "video-buffer.h"
#include "video-format.h"
#include "video-codec-type.h"
#include "video-codec-type.h"

namespace marking_source_test {

using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

constexpr uint32_t kRate = 44100;

// A marking of a file of `duration` seconds at 44100 Hz.
std::shared_ptr<media::IMediaElemMarking> Marking(double duration, double rollIn, double rollOut) {
    auto m = media::CreateMediaElemMarkingObject();
    m->SetFreq(kRate);
    m->SetSourceDuration(duration);
    // Both marks are in seconds, and the roll-out is counted back from the end: 10, 2 and 1 give a
    // playing length of 7 s.
    m->SetRollIn(rollIn);
    m->SetRollOut(rollOut);
    return m;
}

// A 10 s float stereo source delivering 0.1 s buffers of the constant 0.5.
std::shared_ptr<ScriptedSource> TenSeconds() {
    graph_test_kit::SourceSettings settings = graph_test_kit::Settings(AudioCodecType::PCM32Float, 2, 4410, kRate);
    settings.duration = 10.0;
    settings.constant = 0.5;
    auto source = std::make_shared<ScriptedSource>(settings);
    // The empty script leaves just the tail, so the source goes on delivering past its stated 10
    // s. An end seen by a test therefore comes from the node.
    source->Script(std::vector<Step>{});
    source->SetTail(Step::Audio);
    return source;
}

// Pulls until an empty buffer (at most `limit` pulls); the buffers with data.
std::vector<media::MediaBuffer> PullAll(media::IMediaSource& node, int limit = 500) {
    // The limit stops the loop if a node fails to end, since the source behind it may be endless.
    // The empty buffer itself is not kept, so the size of the result counts buffers with data.
    std::vector<media::MediaBuffer> out;
    for (int i = 0; i < limit; ++i) {
        media::MediaBuffer b = node.GetMediaData();
        if (b.IsEmpty())
            break;
        out.push_back(b);
    }
    return out;
}

std::wstring Wide(const std::filesystem::path& path) {
    return text::UTF8_UTF16(path.string());
}

// A listening socket on 127.0.0.1 that records whether anybody connected.
class QuietListener {
public:
    QuietListener() {
        // The port in the zeroed address is 0, which lets the system pick a free one; getsockname
        // then reads back which it was. If any step fails, the port stays 0, and the test checks
        // for that before using it.
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(_fd, 4) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        _port = ntohs(address.sin_port);
    }
    ~QuietListener() {
        // The descriptor is closed even when a later step of the constructor failed, because the
        // constructor returns normally in that case.
        if (_fd >= 0)
            close(_fd);
    }
    int Port() const { return _port; }
    // Waits up to the limit for a connection.
    bool SawConnection(int milliseconds) const {
        // A listening socket becomes readable as soon as a connection waits in its queue, so no
        // accept is needed. The call returns early when one arrives and otherwise takes the full
        // time.
        pollfd p{_fd, POLLIN, 0};
        return poll(&p, 1, milliseconds) > 0;
    }

private:
    int _fd = -1;
    int _port = 0;
};


TEST(MediaSourceWithMarking, PlaysTheFileBetweenItsMarks) {
    auto source = TenSeconds();
    auto node = media::CreateMediaSourceWithMarking(Marking(10.0, 2.0, 1.0));
    // The node must offer the positioning interfaces besides those of a plain processor, and the
    // same set whichever base interface the cast starts from.
    const uint32_t casts = graph_test_kit::kProcessorCasts | graph_test_kit::kCastPositionable |
                           graph_test_kit::kCastPositionableProcessor;
    EXPECT_EQ(graph_test_kit::CastMask(static_cast<media::IMediaSource&>(*node)), casts);
    EXPECT_EQ(graph_test_kit::CastMask(static_cast<media::IMediaConnPoint&>(*node)), casts);
    // The length comes from the marking alone at this point, as no source is connected yet;
    // pulling and positioning do nothing until one is.
    EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 7.0);
    EXPECT_TRUE(node->GetMediaData().IsNull());
    EXPECT_FALSE(node->SetMediaPosition(1.0));

    node->ConnectMediaSource(source);
    // Connecting already seeks the source to the roll-in, frame 2 * 44100 = 88200, before anything
    // is pulled.
    EXPECT_EQ(source->NextAudioFrame(), 2 * int64_t(kRate));
    EXPECT_EQ(source->Seeks(), 1);
    EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 7.0);
    // The same source again: no new seek.
    node->ConnectMediaSource(source);
    EXPECT_EQ(source->Seeks(), 1);

    const std::vector<media::MediaBuffer> buffers = PullAll(*node);
    // 7 s in buffers of 0.1 s make 70. The first comes from file frame 88200 but carries position
    // 0, and the last ends at 7 * 44100 = 308700.
    ASSERT_EQ(buffers.size(), 70u);
    EXPECT_EQ(buffers.front().audio->GetAudioPositionCounter(), 0);
    EXPECT_EQ(buffers.back().audio->GetEndingAudioPosition().GetCount(), 7 * int64_t(kRate));
    EXPECT_EQ(source->Pulls(), 70);
    EXPECT_TRUE(node->GetMediaData().IsEmpty());
    // Once ended, the node answers with an empty buffer by itself; the pull count of the source
    // stays at 70.
    EXPECT_EQ(source->Pulls(), 70);

    // Positioning moves the file by the roll-in and clears the end; at the length it ends.
    EXPECT_TRUE(node->SetMediaPosition(3.0));
    // Position 3 s in the node is 3 + 2 = 5 s in the file, frame 220500, while the buffer that
    // follows is labelled with the node's own 3 s.
    EXPECT_EQ(source->NextAudioFrame(), 5 * int64_t(kRate));
    media::MediaBuffer next = node->GetMediaData();
    ASSERT_TRUE(next.audio);
    EXPECT_EQ(next.audio->GetAudioPositionCounter(), 3 * int64_t(kRate));
    // Positioning exactly to the length succeeds, yet the next pull is empty. ClearProcessingState
    // then lifts the ended state, and data flows again without another positioning call.
    EXPECT_TRUE(node->SetMediaPosition(media::AudioPosition(7 * int64_t(kRate), kRate)));
    EXPECT_TRUE(node->GetMediaData().IsEmpty());
    node->ClearProcessingState();
    EXPECT_FALSE(node->GetMediaData().IsEmpty());

    // Suggestions go to the file.
    EXPECT_EQ(node->SuggestAudioBufferSampleSize(100, source->StreamId()), media::SampleCounter(4410));
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM16Fixed, source->StreamId()), AudioCodecType::PCM32Float);

    // Reset drops the marking and the source together, so the length falls to 0 and the
    // suggestions get the neutral answers 0 and Undefined.
    node->Reset();
    EXPECT_FALSE(node->GetMarking());
    EXPECT_FALSE(node->QueryMediaSource());
    EXPECT_EQ(node->GetMediaDuration(), 0.0);
    EXPECT_EQ(node->SuggestAudioBufferSampleSize(100, source->StreamId()), media::SampleCounter(0));
    EXPECT_EQ(node->SuggestAudioFormat(AudioCodecType::PCM16Fixed, source->StreamId()), AudioCodecType::Undefined);
}

TEST(MediaSourceWithMarking, StartsAtTheRollInSampleReadFromJson) {
    // Roll-ins of whole samples as the element JSON carries them: the file is sought to exactly
    // that frame and the first buffer carries position 0.
    for (long samples : {1L, 15L, 4409L, 88200L, 123457L}) {
        JSON::Value element;
        element[L"Freq"] = kRate;
        // The total length is given in samples too, 441000 for 10 s, so the largest roll-in used
        // here, 123457, lies well inside the file.
        element[L"SmplRealSize"] = 10L * kRate;
        element[L"FONO_INFO"][L"RollIn"] = samples;
        auto marking = media::CreateMediaElemMarkingObject(element);
        ASSERT_TRUE(marking);
        auto source = TenSeconds();
        auto node = media::CreateMediaSourceWithMarking(marking);
        node->ConnectMediaSource(source);
        // A count such as 15 / 44100 has no exact value in seconds as a double, so a conversion
        // back that merely cut off the fraction could land one frame early. The check therefore
        // asks for the exact frame.
        EXPECT_EQ(source->NextAudioFrame(), samples);
        media::MediaBuffer b = node->GetMediaData();
        ASSERT_TRUE(b.audio);
        EXPECT_EQ(b.audio->GetAudioPositionCounter(), 0) << samples;
    }
}

TEST(MediaSourceWithMarking, AppliesTheMarkingsGains) {
    auto source = TenSeconds();
    auto marking = Marking(10.0, 0.0, 0.0);
    // The constant 0.5 times the gain 0.5 is 0.25, and all three are exact in binary, so the
    // samples can be compared without a tolerance.
    marking->SetCommonGain(0.5);
    auto node = media::CreateMediaSourceWithMarking(marking);
    node->ConnectMediaSource(source);
    media::MediaBuffer b = node->GetMediaData();
    ASSERT_TRUE(b.audio);
    // Roll-in 0: positions as the file gives them.
    EXPECT_EQ(b.audio->GetAudioPositionCounter(), 0);
    EXPECT_EQ(b.streamId.GetStreamId(), source->StreamId().GetStreamId());
    for (double s : graph_test_kit::Samples(*b.audio))
        ASSERT_EQ(s, 0.25);
}

TEST(MediaSourceWithMarking, WithoutAMarkingPassesTheFileThrough) {
    auto source = TenSeconds();
    auto node = media::CreateMediaSourceWithMarking(nullptr);
    node->ConnectMediaSource(source);
    // Without a marking the length is the source's own 10 s, and connecting leaves it at frame 0.
    EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 10.0);
    EXPECT_EQ(source->NextAudioFrame(), 0);
    // The node never ends by itself: 12 s of the endless source come through unchanged.
    for (int i = 0; i < 120; ++i) {
        media::MediaBuffer b = node->GetMediaData();
        ASSERT_TRUE(b.audio) << i;
        // Positions are passed on unshifted: buffer i starts at i * 4410, also beyond the stated
        // 10 s.
        ASSERT_EQ(b.audio->GetAudioPositionCounter(), int64_t(i) * 4410);
        if (i == 0) {
            for (double s : graph_test_kit::Samples(*b.audio))
                ASSERT_EQ(s, 0.5);
        }
    }
}

TEST(MediaSourceWithMarking, SetMarkingTakesTheNewLengthBeforePositioning) {
    auto source = TenSeconds();
    auto node = media::CreateMediaSourceWithMarking(Marking(10.0, 2.0, 1.0));
    node->ConnectMediaSource(source);
    // Playing to the end first puts the node into its ended state, so the next steps also show
    // that a new marking makes it deliver again.
    PullAll(*node);

    auto shorter = Marking(10.0, 1.0, 5.0);
    node->SetMarking(shorter);
    EXPECT_EQ(node->GetMarking(), shorter);
    // 10 - 1 - 5 = 4 s, which gives the 40 buffers below. If the old length of 7 s were still in
    // force, 70 would arrive.
    EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 4.0);
    EXPECT_EQ(source->NextAudioFrame(), int64_t(kRate));
    EXPECT_EQ(PullAll(*node).size(), 40u);
    const int seeks = source->Seeks();
    node->SetMarking(shorter);
    // Setting the marking that is already in place must not seek, otherwise playback would jump
    // back to the roll-in.
    EXPECT_EQ(source->Seeks(), seeks);

    // A marking without length ends the node at once.
    node->SetMarking(Marking(0.0, 0.0, 0.0));
    EXPECT_EQ(node->GetMediaDuration(), 0.0);
    EXPECT_TRUE(node->GetMediaData().IsEmpty());

    // Mark changes reach the next pull's position at once, the length only with a new marking.
    auto moving = Marking(10.0, 2.0, 1.0);
    node->SetMarking(moving);
    // The source already stands at frame 88200 for the roll-in of 2 s. With the roll-in moved to 1
    // s afterwards, the next buffer is labelled 88200 - 44100 = 44100, and the length stays 7 s
    // instead of becoming 8.
    moving->SetRollIn(1.0);
    media::MediaBuffer b = node->GetMediaData();
    ASSERT_TRUE(b.audio);
    EXPECT_EQ(b.audio->GetAudioPositionCounter(), int64_t(kRate));
    EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 7.0);
}

class MarkingFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        _wave = _folder.Path() / "t.wav";
        // The tone lasts 10 s at 44100 Hz, matching the duration and rate that the markings state.
        // A fatal failure in SetUp keeps the test body from running without its file.
        ASSERT_TRUE(lavx_test::RunTool("sox -n -r 44100 -c 2 '" + _wave.string() + "' synth 10 sine 1000 2>/dev/null"));
    }

    lavx_test::TempFolder _folder;
    std::filesystem::path _wave;
};

TEST_F(MarkingFactoryTest, StartsTheFileAtTheRollIn) {
    auto node = media::CreateAudioSourceWithMarking(Wide(_wave), Marking(10.0, 2.0, 1.0), 4096, kRate,
                                                    AudioCodecType::PCM32Float, L"marked");
    ASSERT_TRUE(node);
    EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 7.0);
    media::MediaBuffer first = node->GetMediaData();
    ASSERT_TRUE(first.audio);
    EXPECT_EQ(first.audio->GetAudioPositionCounter(), 0);
    EXPECT_EQ(first.audio->GetAudioCodecType(), AudioCodecType::PCM32Float);
    // The block size passed to the factory sets the number of frames in a buffer, independent of
    // any block size in the file.
    EXPECT_EQ(first.audio->GetNumPcmSamples(), media::SampleCounter(4096));
    EXPECT_EQ(first.streamId.GetStreamId(), L"marked");

    // sox's own samples from frame 88200 on, as 16-bit integers.
    const std::filesystem::path raw = _folder.Path() / "from2s.raw";
    // The suffix s makes sox count in sample frames, so it skips 88200 frames and writes 64. With
    // 2 channels of 2 bytes that makes 256 bytes.
    ASSERT_TRUE(lavx_test::RunTool("sox '" + _wave.string() + "' -t s16 '" + raw.string() + "' trim 88200s 64s"));
    const std::vector<uint8_t> bytes = lavx_test::ReadFileBytes(raw);
    ASSERT_EQ(bytes.size(), 64u * 2 * 2);
    const std::vector<double> got = graph_test_kit::Samples(*first.audio);
    for (size_t i = 0; i < 128; ++i) {
        int16_t s;
        // Copying the two bytes avoids reading an int16_t through a byte pointer that may not be
        // aligned for it.
        std::memcpy(&s, &bytes[2 * i], 2);
        // Dividing by 32768 brings the integers to the range of the float samples. The tolerance
        // 1e-4 is a little over three 16-bit steps.
        ASSERT_NEAR(got[i], s / 32768.0, 1e-4) << i;
    }

    // The whole marked length, then the end.
    std::vector<media::MediaBuffer> rest = PullAll(*node);
    // The total includes the buffer already pulled. The marked length of 308700 frames is not a
    // multiple of 4096, so the last buffer may run past the end by less than one block: 76 full
    // blocks would be 311296 frames.
    int64_t frames = first.audio->GetNumPcmSamples();
    for (const media::MediaBuffer& b : rest)
        frames += b.audio->GetNumPcmSamples();
    EXPECT_GE(frames, 7 * int64_t(kRate));
    EXPECT_LT(frames, 7 * int64_t(kRate) + 4096);
}

TEST_F(MarkingFactoryTest, RefusesWhatItCannotPlay) {
    QuietListener listener;
    ASSERT_NE(listener.Port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/t.wav";
    const auto marking = Marking(10.0, 0.0, 0.0);
    struct Case {
        std::string path;
        AudioCodecType codec;
    };
    // The cases cover a compressed and an undefined codec, a missing file, and names with a
    // protocol prefix. The prefixed names are refused even where they lead to the existing wave
    // file, and both factories must agree.
    const Case cases[] = {
        {_wave.string(), AudioCodecType::MP3},
        {_wave.string(), AudioCodecType::Undefined},
        {(_folder.Path() / "missing.wav").string(), AudioCodecType::PCM32Float},
        {url, AudioCodecType::PCM32Float},
        {"concat:" + _wave.string(), AudioCodecType::PCM32Float},
        {"file:" + _wave.string(), AudioCodecType::PCM32Float},
        {"subfile,,start,0,end,0,:" + _wave.string(), AudioCodecType::PCM32Float},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(media::CreateAudioSourceWithMarking(text::UTF8_UTF16(c.path), marking, 4096, kRate, c.codec, L"a"))
            << c.path;
        EXPECT_FALSE(media::CreateAudioVideoSourceWithMarking(text::UTF8_UTF16(c.path), marking, 4096, kRate, c.codec,
                                                              L"a", media::VideoCodecType(1), L"v"))
            << c.path;
    }
    // A null result alone would not show that the network was left alone, so the listener waits
    // another 200 ms for a connection from the URL case.
    EXPECT_FALSE(listener.SawConnection(200));

    // A name that only looks like a scheme further on is a local file.
    std::filesystem::create_directory(_folder.Path() / "a:b");
    std::filesystem::copy_file(_wave, _folder.Path() / "a:b" / "t.wav");
    EXPECT_TRUE(media::CreateAudioSourceWithMarking(Wide(_folder.Path() / "a:b" / "t.wav"), marking, 4096, kRate,
                                                    AudioCodecType::PCM32Float, L"a"));
}

TEST_F(MarkingFactoryTest, AudioVideoFormOnAnAudioFileSetsUpAudioOnly) {
    struct Case {
        media::VideoCodecType video;
        std::wstring videoId;
    };
    const Case cases[] = {
        {media::VideoCodecType(1), L"v"},           // a raster type
        {media::VideoCodecType(1), L""},            // no video id: the audio form
        {media::VideoCodecType::Undefined, L"v"},  // no video type: the audio form
    };
    // All three cases must give the same result, a node with sound and no picture: the first
    // because the file has no video, the others because the video side is not fully specified.
    for (const Case& c : cases) {
        auto node = media::CreateAudioVideoSourceWithMarking(Wide(_wave), Marking(10.0, 1.0, 0.0), 2048, kRate,
                                                             AudioCodecType::PCM64Float, L"a", c.video, c.videoId);
        ASSERT_TRUE(node);
        // 10 s less the roll-in of 1 s; the roll-out is 0.
        EXPECT_DOUBLE_EQ(node->GetMediaDuration(), 9.0);
        media::MediaBuffer b = node->GetMediaData();
        ASSERT_TRUE(b.audio);
        EXPECT_FALSE(b.video);
        EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::PCM64Float);
        EXPECT_EQ(b.audio->GetAudioPositionCounter(), 0);
    }
    // A compressed video type is refused.
    EXPECT_FALSE(media::CreateAudioVideoSourceWithMarking(Wide(_wave), Marking(10.0, 0.0, 0.0), 2048, kRate,
                                                          AudioCodecType::PCM32Float, L"a",
                                                          media::VideoCodecType(13), L"v"));
}

// A video file's picture and sound both start at the roll-in: frame n of the file is grey level
// 4n, and the first picture's luma matches ffmpeg's own decode of frame 10 (1.0 s at 10 frames a second)
// better than its neighbours.
TEST_F(MarkingFactoryTest, AudioVideoFormStartsThePictureAtTheRollIn) {
    const std::filesystem::path video = _folder.Path() / "av.avi";
    // The 50 frames reach at most 4 * 49 = 196, so the grey level does not overflow 8 bits and
    // differs from frame to frame. If this ffmpeg cannot make the file, the test is skipped rather
    // than failed.
    if (!lavx_test::RunTool("ffmpeg -v error -f lavfi -i \"color=black:size=64x48:rate=10:duration=5,format=gray,"
                            "geq=lum='4*N'\" -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=5 "
                            "-c:v ffv1 -pix_fmt yuv420p -c:a pcm_s16le -shortest '" + video.string() + "'"))
        GTEST_SKIP() << "ffmpeg could not make the file";
    auto ReferenceGrey = [&](int frame) {
        std::string name = "f";
        name += std::to_string(frame);
        name += ".y";
        const std::filesystem::path raw = _folder.Path() / name;
        lavx_test::RunTool("ffmpeg -v error -y -i '" + video.string() + "' -vf 'select=eq(n\\," +
                           std::to_string(frame) + ")' -frames:v 1 -pix_fmt yuv420p -f rawvideo '" + raw.string() + "'");
        std::ifstream in(raw, std::ios::binary);
        // One byte is enough, as the picture is evenly grey and the raw data begins with the luma
        // plane.
        char luma = 0;
        in.read(&luma, 1);
        // char may be signed, so the value goes through uint8_t first; a level of 160 could
        // otherwise become -96.
        return int(uint8_t(luma));
    };
    auto node = media::CreateAudioVideoSourceWithMarking(Wide(video), Marking(5.0, 1.0, 0.0), 2048, kRate,
                                                         AudioCodecType::PCM32Float, L"a",
                                                         media::VideoCodecType::YUV420P, L"v");
    ASSERT_TRUE(node);
    media::VideoBufferPtr picture;
    media::AudioBufferPtr sound;
    // Picture and sound need not arrive in the same buffer, so the loop keeps the first of each
    // and stops when it has both, or after 200 pulls.
    for (int pull = 0; pull < 200 && (!picture || !sound); ++pull) {
        media::MediaBuffer b = node->GetMediaData();
        if (b.video && !picture)
            picture = b.video;
        if (b.audio && !sound)
            sound = b.audio;
    }
    ASSERT_TRUE(picture);
    ASSERT_TRUE(sound);
    // Both streams must be shifted by the same roll-in, or picture and sound would start apart.
    EXPECT_NEAR(picture->GetVideoPositionSeconds(), 0.0, 1e-6);
    EXPECT_EQ(sound->GetAudioPositionCounter(), 0);
    const int grey = int(picture->GetPlaneMemoryPtr(0)[0]);
    const int at = ReferenceGrey(10);
    // The conversion to yuv420p may change the grey levels, so instead of the nominal 40 the test
    // uses ffmpeg's decode of the same file. The picture must lie strictly nearer to frame 10 than
    // to frames 9 and 11, which catches a start that is off by one frame either way.
    EXPECT_LT(std::abs(grey - at), std::abs(grey - ReferenceGrey(9))) << grey << " vs " << at;
    EXPECT_LT(std::abs(grey - at), std::abs(grey - ReferenceGrey(11))) << grey << " vs " << at;
}

}  // namespace marking_source_test
