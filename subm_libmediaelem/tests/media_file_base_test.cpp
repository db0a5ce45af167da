/*
 * Checks what media::MediaFile does for the readers built on it, with two readers that make up
 * their streams in memory so that positions, cuts and buffer order are known exactly. A test opens
 * a reader on a small dummy file, sets up its streams, then pulls buffers with GetMediaData and
 * moves with SetMediaPosition. The readers' protected hooks supply the data from simple counters,
 * while merging, preroll cuts and the reported position are left to the base class. The last test
 * works on the log that ProcessLog hands out, so it switches and clears it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "fs/FileSystem.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "media-format.h"
#include "mediafile/media-file.h"
#include "text/text_conv.h"
#include "video-buffer.h"
#include "video-codec-type.h"
#include "video-format.h"

namespace media_file_base_test {

constexpr uint32_t kBaseTestRate = 48000;
constexpr int64_t kBaseTestFrames = 20 * kBaseTestRate;
constexpr int64_t kBaseTestChunk = 1024;

// A reader of a made-up stream: 20 s of float stereo whose samples count the frames, with a
// preroll of 0.05 s, as a decoder that needs to settle would ask for.
class TableReader : public media::MediaFile {
public:
    TableReader(fs::IFile* file, const std::wstring& path, uint64_t size) : MediaFile(file, path, size) {
        // Opening starts here and not in the base constructor: the hooks below are virtual, and
        // while the base is being built a call would not reach the overrides of this class. By now
        // seeks and _next are initialised too.
        _OpenMediaFile();
    }

    std::vector<double> seeks;  // where the reader was moved to, in seconds

protected:
    bool _SetupStreams() override {
        auto format = std::make_shared<media::AudioFormat>();
        format->Setup(media::AudioCodecType::PCM32Float, kBaseTestRate, 2);
        const uint64_t index = _AddAudioStream(format);
        AudioChannels()[index]->originDuration = media::AudioPosition(kBaseTestFrames, kBaseTestRate);
        return true;
    }
    void _SetupMetadata() override {}
    void _FinalSetupAtOpenFile() override {}
    bool _SetupAudioStreamingStart(uint64_t) override {
        _next = 0;
        return true;
    }
    // Makes the next buffer from _next alone. The 960,000 frames are 937 chunks of 1,024 and a
    // rest of 512, so the last buffer of a read from the start is shorter. An empty pointer stands
    // for the end, for a stream other than 0, or for reading not being allowed.
    media::AudioBufferPtr _TryReadFileAudioData(uint64_t index) override {
        if (index != 0 || !MayReadFile() || _next >= kBaseTestFrames)
            return {};
        const int64_t count = std::min(kBaseTestChunk, kBaseTestFrames - _next);
        auto buffer = media::AudioBuffer::Allocate(AudioChannels()[0]->sourceFormat, media::SampleCounter(count));
        auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
        // Both channels carry the frame number. A float holds whole numbers exactly up to 2^24,
        // well above 959,999, so a test can compare samples with ==.
        for (int64_t i = 0; i < count; ++i)
            samples[2 * i] = samples[2 * i + 1] = static_cast<float>(_next + i);
        buffer->SetAudioPosition(media::AudioPosition(_next, kBaseTestRate));
        _next += count;
        return buffer;
    }
    // Refuses before it touches anything, so a failed seek leaves _next and seeks as they were. An
    // accepted time is rounded to the nearest frame, which takes out the error of the double: 9.95
    // s becomes frame 477,600.
    bool _SetMediaPositionInternal(double seconds) override {
        if (seconds < 0 || seconds >= double(kBaseTestFrames) / kBaseTestRate)
            return false;
        seeks.push_back(seconds);
        _next = static_cast<int64_t>(std::llround(seconds * kBaseTestRate));
        return true;
    }
    double _GetPrerollValue(double) override { return 0.05; }

private:
    int64_t _next = 0;
};

// Opens a TableReader and sets up its stream 0 in the reader's own format. Members are destroyed
// in reverse order, so dir has to stay declared before reader: the reader is let go before the
// folder its file lies in.
struct OpenedTableReader {
    lavx_test::TempFolder dir;
    std::shared_ptr<TableReader> reader;

    OpenedTableReader() {
        const auto path = dir.Path() / "table.bin";
        // The temporary stream is closed at the end of this statement, so the 23 bytes, the size
        // given to the reader below, are written before the file is opened.
        std::ofstream(path) << "bytes of a made-up file";
        const std::wstring wpath = text::UTF8_UTF16(path.string());
        fs::IFile* file = fs::FsPointer()->OpenFile(wpath.c_str(), fs::kOpenRead, 0);
        reader = std::make_shared<TableReader>(file, wpath, 23);
        auto format = std::make_shared<media::AudioFormat>();
        format->Setup(media::AudioCodecType::PCM32Float, kBaseTestRate, 2);
        streaming = reader->IsOpened() && reader->SetupAudioStreaming(0, format, L"table");
    }
    bool streaming = false;
};

// A made-up file with one video stream of 25 frames per second and one audio stream whose
// 1920-sample buffers last one frame each, both starting at 0, so that every video buffer starts
// at the same microsecond as an audio buffer.
constexpr int64_t kAvTestFrames = 250;
constexpr int64_t kAvTestChunk = 1920;

class AvTableReader : public media::MediaFile {
public:
    AvTableReader(fs::IFile* file, const std::wstring& path, uint64_t size) : MediaFile(file, path, size) {
        _OpenMediaFile();
    }

protected:
    bool _SetupStreams() override {
        auto audio = std::make_shared<media::AudioFormat>();
        audio->Setup(media::AudioCodecType::PCM32Float, kBaseTestRate, 1);
        AudioChannels()[_AddAudioStream(audio)]->originDuration =
            media::AudioPosition(kAvTestFrames * kAvTestChunk, kBaseTestRate);
        VideoChannels()[_AddVideoStream(AvFormat())]->originDuration = media::VideoPosition(kAvTestFrames + 1, {1, 25});
        return true;
    }
    void _SetupMetadata() override {}
    void _FinalSetupAtOpenFile() override {}
    bool _SetupAudioStreamingStart(uint64_t) override { return (_audio = 0, true); }
    bool _SetupVideoStreamingStart(uint64_t) override { return (_video = 0, true); }
    // No samples are written, nor pixels in the video hook below, because the test of this reader
    // compares positions and counts. _audio counts buffers, not samples: buffer 50 stands at
    // sample 96,000.
    media::AudioBufferPtr _TryReadFileAudioData(uint64_t) override {
        if (!MayReadFile() || _audio >= kAvTestFrames)
            return {};
        auto buffer = media::AudioBuffer::Allocate(AudioChannels()[0]->sourceFormat, media::SampleCounter(kAvTestChunk));
        buffer->SetAudioPosition(media::AudioPosition(_audio++ * kAvTestChunk, kBaseTestRate));
        return buffer;
    }
    media::VideoBufferPtr _TryReadFileVideoData(uint64_t) override {
        if (!MayReadFile() || _video >= kAvTestFrames + 1)
            return {};
        auto buffer = media::VideoBuffer::Allocate(VideoChannels()[0]->sourceFormat, media::VideoBuffer::RasterAllocated);
        buffer->SetVideoPosition(media::VideoPosition(_video++, {1, 25}));
        return buffer;
    }
    // One index serves both counters because a video frame and an audio buffer both last 40 ms:
    // 2.0 s is index 50 in each. The limit is the audio's 10 s, so frame 300, at 12 s, is refused
    // with both counters unchanged.
    bool _SetMediaPositionInternal(double seconds) override {
        if (seconds < 0 || seconds >= kAvTestFrames / 25.0)
            return false;
        _video = _audio = static_cast<int64_t>(std::llround(seconds * 25));
        return true;
    }

public:
    // Shared by the reader and the test, so that the format asked for equals the stream's own. The
    // ratio {1, 25} is the length of a frame in seconds, not the number of frames per second.
    static std::shared_ptr<media::VideoFormat> AvFormat() {
        auto video = std::make_shared<media::VideoFormat>();
        video->Setup(media::VideoCodecType::YUV420P, {1, 25}, 16, 16, media::ColorSpace::BT_601);
        return video;
    }

private:
    int64_t _audio = 0;
    int64_t _video = 0;
};

}  // namespace media_file_base_test

using namespace media_file_base_test;

TEST(MediaFileBase, MergesVideoBeforeAudioAtEqualTimesAndSeeksByFrames) {
    lavx_test::TempFolder dir;
    const auto path = dir.Path() / "av.bin";
    std::ofstream(path) << "bytes of a made-up file";
    const std::wstring wpath = text::UTF8_UTF16(path.string());
    AvTableReader reader(fs::FsPointer()->OpenFile(wpath.c_str(), fs::kOpenRead, 0), wpath, 23);
    ASSERT_TRUE(reader.IsOpened());
    EXPECT_EQ(reader.GetNumberOfStreams(media::MediaType::Video), 1u);
    EXPECT_EQ(reader.GetNumberOfStreams(static_cast<media::MediaType>(3)), 0u);
    EXPECT_DOUBLE_EQ(reader.GetMediaDuration(), 10.04) << "the longer video stream";
    EXPECT_FALSE(reader.GetOriginVideoFormat(1));
    EXPECT_FALSE(reader.GetStreamVideoPosition(0).IsValid()) << "before set-up";
    auto audio = std::make_shared<media::AudioFormat>();
    audio->Setup(media::AudioCodecType::PCM32Float, kBaseTestRate, 1);
    auto compressed = std::make_shared<media::VideoFormat>();
    compressed->Setup(media::VideoCodecType::H264AVC, {1, 25}, 16, 16, media::ColorSpace::BT_601);
    EXPECT_FALSE(reader.SetupVideoStreaming(0, compressed, L"video")) << "only raster formats";
    EXPECT_FALSE(reader.SetupVideoStreaming(0, AvTableReader::AvFormat(), L"")) << "a stream needs a name";
    ASSERT_TRUE(reader.SetupVideoStreaming(0, AvTableReader::AvFormat(), L"video"));
    ASSERT_TRUE(reader.SetupAudioStreaming(0, audio, L"audio"));
    EXPECT_EQ(reader.SuggestVideoFormat({}, media::MediaStreamID(L"video")), media::VideoCodecType::YUV420P);
    EXPECT_EQ(reader.GetStreamVideoDuration(0).GetCount(), kAvTestFrames + 1);

    // Six buffers make three pairs, at 0, 40,000 and 80,000 microseconds. Even turns have to bring
    // the video of a pair and odd turns its audio.
    for (int i = 0; i < 6; ++i) {
        const media::MediaBuffer b = reader.GetMediaData();
        const bool videoTurn = i % 2 == 0;
        ASSERT_EQ(b.video != nullptr, videoTurn) << i;
        EXPECT_EQ(b.GetPosMicroseconds(), (i / 2) * 40000) << i;
    }
    EXPECT_EQ(reader.GetStreamVideoPosition(0).GetCount(), 3);

    // A seek by frames: the reader moves to the aligned target and both prerollers cut there.
    ASSERT_TRUE(reader.SetMediaPosition(media::VideoPosition(50, {1, 25})));
    const media::MediaBuffer first = reader.GetMediaData();
    ASSERT_TRUE(first.video);
    EXPECT_EQ(first.video->GetVideoPositionCounter(), 50);
    const media::MediaBuffer second = reader.GetMediaData();
    ASSERT_TRUE(second.audio);
    EXPECT_EQ(second.audio->GetAudioPositionCounter(), 50 * kAvTestChunk);
    // The two refused seeks stand between the audio that belongs to frame 50 and the video frame
    // 51, so a failed call that moved the reader or dropped queued buffers would show in the next
    // read.
    EXPECT_FALSE(reader.SetMediaPosition(media::VideoPosition(1, {0, 25}))) << "an invalid frame rate";
    EXPECT_FALSE(reader.SetMediaPosition(media::VideoPosition(300, {1, 25}))) << "refused by the reader";
    const media::MediaBuffer next = reader.GetMediaData();
    ASSERT_TRUE(next.video) << "reading goes on where it was";
    EXPECT_EQ(next.video->GetVideoPositionCounter(), 51);
}

TEST(MediaFileBase, PrerollsBeforeASeekAndStartsExactlyAtTheTarget) {
    OpenedTableReader t;
    ASSERT_TRUE(t.streaming);
    EXPECT_DOUBLE_EQ(t.reader->GetMediaDuration(), 20.0);
    struct Row {
        double target;
        double readerAt;
        int64_t firstFrame;
    };
    // Seconds become floor(t * rate) whole frames, with slack for the double's own error: 0.03
    // is a hair below 0.03 s and still lands on frame 1440.
    const Row rows[] = {{10.0, 9.95, 480000}, {0.03, 0.0, 1440}, {19.99, 19.94, 959520}, {0.5, 0.45, 24000}};
    // The reader is sent to the target less the 0.05 s preroll, but not below 0. For 10.0 s it
    // restarts at frame 477,600 and makes chunks at 477,600, 478,624 and 479,648. The first two
    // lie wholly before frame 480,000, and the third has to lose its first 352 frames.
    for (const Row& r : rows) {
        t.reader->seeks.clear();
        ASSERT_TRUE(t.reader->SetMediaPosition(r.target)) << r.target;
        ASSERT_EQ(t.reader->seeks.size(), 1u);
        EXPECT_NEAR(t.reader->seeks[0], r.readerAt, 1e-9) << r.target;
        const media::MediaBuffer first = t.reader->GetMediaData();
        ASSERT_TRUE(first.audio) << r.target;
        EXPECT_EQ(first.audio->GetAudioPositionCounter(), r.firstFrame) << r.target;
        EXPECT_EQ(reinterpret_cast<const float*>(first.audio->GetMemoryPtr())[0], float(r.firstFrame))
            << r.target << ": the samples before the target were dropped, not the position moved";
        EXPECT_DOUBLE_EQ(t.reader->GetStreamingPosition(), first.audio->GetEndingAudioPosition().GetSeconds());
    }
}

TEST(MediaFileBase, ReadsInOrderToTheEndAndStaysEmpty) {
    OpenedTableReader t;
    ASSERT_TRUE(t.streaming);
    ASSERT_TRUE(t.reader->SetMediaPosition(19.9));
    int64_t expected = 955200;  // 19.9 s in whole frames
    // The guard only bounds the loop should the end not come; 4,800 frames are left to read. A
    // buffer has to start where the one before it ended, so a gap, an overlap or a repeat fails at
    // once.
    for (int guard = 0; guard < 1000; ++guard) {
        const media::MediaBuffer b = t.reader->GetMediaData();
        if (!b.audio)
            break;
        ASSERT_EQ(b.audio->GetAudioPositionCounter(), expected);
        expected += b.audio->GetNumPcmSamples();
    }
    EXPECT_EQ(expected, kBaseTestFrames);
    EXPECT_TRUE(t.reader->GetMediaData().IsEmpty());
    EXPECT_DOUBLE_EQ(t.reader->GetStreamingPosition(), 20.0);
    // Less the preroll this is 24.95 s, still past the 20 s that _SetMediaPositionInternal
    // accepts.
    EXPECT_FALSE(t.reader->SetMediaPosition(25.0)) << "refused by the reader";
    EXPECT_TRUE(t.reader->GetMediaData().IsEmpty()) << "a refused seek changes nothing";
}

TEST(MediaFileBase, WritesItsRecordsOnlyWhenItsStreamsAreOn) {
    auto log = karbis_test::ProcessLog();
    auto countWith = [log](const std::wstring& part) {
        size_t n = 0;
        for (const std::wstring& text : log->Texts())
            n += text.find(part) != std::wstring::npos;
        return n;
    };
    log->SetStreamState(L"MediaFile", 1);
    log->SetStreamState(L"MediaFile-Stat", 1);
    log->Clear();
    {
        OpenedTableReader t;
        ASSERT_TRUE(t.streaming);
        t.reader->GetMediaData();
    }
    EXPECT_EQ(countWith(L"MediaFile: ") + countWith(L"MediaFile::GetMediaData"), 0u) << "both streams off";

    log->SetStreamState(L"MediaFile", 2);
    log->SetStreamState(L"MediaFile-Stat", 2);
    const int32_t level = log->SetLogLevel(4);
    {
        // The inner scope destroys the reader before the counting below, so that the record of its
        // destruction is there to be counted.
        OpenedTableReader t;
        ASSERT_TRUE(t.streaming);
        t.reader->GetMediaData();
        EXPECT_FALSE(t.reader->SetMediaPosition(media::AudioPosition(1, 0)));
    }
    log->SetStreamState(L"MediaFile", 1);
    log->SetStreamState(L"MediaFile-Stat", 1);
    log->SetLogLevel(level);
    EXPECT_EQ(countWith(L"MediaFile: Opened OK"), 1u);
    EXPECT_EQ(countWith(L"MediaFile: setup audio#0 streaming OK; id=\"table\": \""), 1u);
    // The first 1,024 frames at 48,000 Hz end at 0.021333 s: the record gives the position after
    // the buffer, although the buffer itself starts at 0.
    EXPECT_EQ(countWith(L"MediaFile: GetMediaData returns audio pos = 0.021333 : \""), 1u);
    EXPECT_EQ(countWith(L"MediaFile: Set position by audiopos to -99999.000000 seconds Failed : \""), 1u);
    EXPECT_EQ(countWith(L"Statistic (microsec) MediaFile::GetMediaData(): "), 1u);
    EXPECT_EQ(countWith(L"MediaFile: destructed: \""), 1u);
}
