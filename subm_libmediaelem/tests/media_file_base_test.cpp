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

namespace media_file_base_test {

constexpr uint32_t kBaseTestRate = 48000;
constexpr int64_t kBaseTestFrames = 20 * kBaseTestRate;
constexpr int64_t kBaseTestChunk = 1024;

// A reader of a made-up stream: 20 s of float stereo whose samples count the frames, with a
// preroll of 0.05 s, as a decoder that needs to settle would ask for.
class TableReader : public media::MediaFile {
public:
    TableReader(fs::IFile* file, const std::wstring& path, uint64_t size) : MediaFile(file, path, size) {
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
    media::AudioBufferPtr _TryReadFileAudioData(uint64_t index) override {
        if (index != 0 || !MayReadFile() || _next >= kBaseTestFrames)
            return {};
        const int64_t count = std::min(kBaseTestChunk, kBaseTestFrames - _next);
        auto buffer = media::AudioBuffer::Allocate(AudioChannels()[0]->sourceFormat, media::SampleCounter(count));
        auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
        for (int64_t i = 0; i < count; ++i)
            samples[2 * i] = samples[2 * i + 1] = static_cast<float>(_next + i);
        buffer->SetAudioPosition(media::AudioPosition(_next, kBaseTestRate));
        _next += count;
        return buffer;
    }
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

struct OpenedTableReader {
    lavx_test::TempFolder dir;
    std::shared_ptr<TableReader> reader;

    OpenedTableReader() {
        const auto path = dir.Path() / "table.bin";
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

}  // namespace media_file_base_test

using namespace media_file_base_test;

TEST(MediaFileBase, PrerollsBeforeASeekAndStartsExactlyAtTheTarget) {
    OpenedTableReader t;
    ASSERT_TRUE(t.streaming);
    EXPECT_DOUBLE_EQ(t.reader->GetMediaDuration(), 20.0);
    struct Row {
        double target;
        double readerAt;
        int64_t firstFrame;
    };
    // Seconds become whole frames rounded down from the double's own value: 0.03 is a hair
    // below 0.03 s, so it lands on frame 1439.
    const Row rows[] = {{10.0, 9.95, 480000}, {0.03, 0.0, 1439}, {19.99, 19.94, 959519}, {0.5, 0.45, 24000}};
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
    int64_t expected = 955199;  // 19.9 s rounded down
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
    EXPECT_EQ(countWith(L"MediaFile: GetMediaData returns audio pos = 0.021333 : \""), 1u);
    EXPECT_EQ(countWith(L"MediaFile: Set position by audiopos to -99999.000000 seconds Failed : \""), 1u);
    EXPECT_EQ(countWith(L"Statistic (microsec) MediaFile::GetMediaData(): "), 1u);
    EXPECT_EQ(countWith(L"MediaFile: destructed: \""), 1u);
}
