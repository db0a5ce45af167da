/*
 * Tests reading of WAVE files through media::OpenMediaFile, from the choice of a reader to seeking
 * and the end of the stream. The input is made on the spot, as a sox tone or as a hand-written
 * header with patterned data, so sox, ffmpeg and ffprobe must be runnable. The reading tests open
 * a file, set up stream 0 and then call GetMediaData until a buffer without audio comes; before a
 * set-up that call yields only empty buffers. Expected bytes come from DataChunk, which walks the
 * chunks by itself, and expected float samples from ffmpeg, so the reader is not measured against
 * its own output.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "media-format.h"
#include "mediafile/media-file-iface.h"
#include "mediafile/lavx-media-file.h"
#include "mediafile/media-file.h"
#include "text/text_conv.h"

namespace wave_file_test {

using lavx_test::RunTool;
using lavx_test::TempFolder;

// Takes a snapshot of the process's open descriptors by name. The directory's own descriptor is in
// the set too, but two snapshots still compare equal when nothing leaked, because the system hands
// out the lowest free number each time. A leaked file would hold that number and push the
// directory to the next one, so the later set would have an extra entry. The set is empty if the
// folder can't be opened.
std::set<std::string> OpenFds() {
    std::set<std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            fds.insert(entry->d_name);
        closedir(dir);
    }
    return fds;
}

std::shared_ptr<media::IMediaFile> Open(const std::filesystem::path& path) {
    return media::OpenMediaFile(text::UTF8_UTF16(path.string()));
}

// A 440 Hz tone made by sox with the given output options.
bool MakeTone(const std::filesystem::path& path, const std::string& options, double seconds, int rate = 44100,
              int channels = 2) {
    // The options stand before the output name, so sox applies them to the file it writes. The
    // path is put in single quotes for the shell and so must contain none itself.
    return RunTool("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + options + " '" +
                   path.string() + "' synth " + std::to_string(seconds) + " sine 440 vol 0.5 2>/dev/null");
}

// Sets up stream 0 with the file's own rate and channel count, so only the sample type can differ
// from the origin. Returns false if the file gives no origin format for stream 0 or refuses the
// set-up. The buffer size counts frames, not bytes.
bool SetupStream(media::IMediaFile& file, media::AudioCodecType type, uint64_t bufferFrames = 4096) {
    auto origin = file.GetOriginAudioFormat(0);
    if (!origin)
        return false;
    file.SetDefaultBufferSize(bufferFrames);
    auto format = std::make_shared<media::AudioFormat>();
    format->Setup(type, origin->GetSampleFrequency(), origin->GetNumberOfChannels());
    return file.SetupAudioStreaming(0, format, L"wave-test");
}

// The "data" chunk's bytes as they stand in the file.
std::vector<uint8_t> DataChunk(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes = lavx_test::ReadFileBytes(path);
    // The first 12 bytes are "RIFF", the size and "WAVE"; the first chunk header follows them.
    size_t at = 12;
    // A chunk header takes 8 bytes, so the walk ends when fewer are left, and a file without a
    // data chunk gives an empty vector.
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        // The end is limited to the file's size, as a header may announce more than is there: with
        // 4000 bytes announced and 1001 present, the result has 1001 bytes, including those of an
        // incomplete last frame.
        if (std::memcmp(&bytes[at], "data", 4) == 0)
            return std::vector<uint8_t>(bytes.begin() + at + 8,
                                        bytes.begin() + std::min<size_t>(bytes.size(), at + 8 + size));
        // Chunks start at even offsets, so an odd size is followed by a pad byte: a chunk of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// Joins the bytes of successive buffers until one comes without audio, and notes each buffer's
// frame count in sizes if given. Reading starts at the stream's present position, so a file
// already read to its end gives nothing more.
std::vector<uint8_t> ReadAll(media::IMediaFile& file, std::vector<int64_t>* sizes = nullptr) {
    std::vector<uint8_t> out;
    // The limit ends the loop for a reader that never reports the end, so that a test fails on its
    // comparison instead of hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        media::MediaBuffer buffer = file.GetMediaData();
        if (!buffer.audio)
            break;
        if (sizes)
            sizes->push_back(buffer.audio->GetNumPcmSamples());
        out.insert(out.end(), buffer.audio->GetMemoryPtr(), buffer.audio->GetMemoryPtr() + buffer.audio->GetDataSize());
    }
    return out;
}

// A hand-made canonical PCM header followed by the given number of data bytes (zeros).
void WriteWave(const std::filesystem::path& path, uint16_t channels, uint16_t bits, uint32_t announcedData,
               uint32_t presentData) {
    std::vector<uint8_t> file(44 + presentData, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); };
    std::memcpy(&file[0], "RIFF", 4);
    put32(4, 36 + presentData);  // the RIFF size agrees with the file
    std::memcpy(&file[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, 48000);
    // Bits are rounded up to whole bytes per sample: 20 bits take (20 + 7) / 8 = 3 bytes, so a
    // stereo frame has 6.
    const uint16_t align = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    put32(28, 48000u * align);
    put16(32, align);
    put16(34, bits);
    std::memcpy(&file[36], "data", 4);
    // Kept apart from the real length, so that a test can announce more data than the file holds.
    put32(40, announcedData);
    // The data bytes follow a pattern, the low byte of 7 times the offset: byte 44 gets 308 - 256
    // = 52, byte 45 gets 59. Neighbours differ, so data read from a shifted position doesn't
    // compare equal.
    for (size_t i = 44; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 7);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
}

}  // namespace wave_file_test

using namespace wave_file_test;

TEST(MediaFileFactory, OffersEachFileToTheRightReaderAndClosesItOnce) {
    TempFolder dir;
    ASSERT_TRUE(MakeTone(dir.Path() / "tone.Wav", "-b 16", 0.1));
    // These two are byte copies of a file that opens, so only their names can be the reason for a
    // refusal.
    std::filesystem::copy_file(dir.Path() / "tone.Wav", dir.Path() / "tone.wav.bak");
    std::filesystem::copy_file(dir.Path() / "tone.Wav", dir.Path() / "tonewav");
    std::ofstream(dir.Path() / "empty.wav").close();
    std::ofstream(dir.Path() / "text.wav") << "this is no RIFF file, only some text long enough to read";
    // 600 bytes are 100 whole frames of 2 channels with 3 bytes each.
    WriteWave(dir.Path() / "twenty.wav", 2, 20, 600, 600);
    // A frame has 33 * 2 = 66 bytes, so the file holds ten whole frames and its channel count is
    // the only unusual thing about it.
    WriteWave(dir.Path() / "many.wav", 33, 16, 66 * 10, 66 * 10);
    struct Row {
        const char* name;
        bool opens;
        bool byGeneralReader;
    };
    // The 20-bit file falls through, with the same open file, to the FFmpeg reader; more
    // channels than a channel mask holds are refused by both readers.
    const Row rows[] = {
        {"tone.Wav", true, false},  {"tone.wav.bak", false, false}, {"tonewav", false, false},
        {"empty.wav", false, false}, {"text.wav", false, false},    {"twenty.wav", true, true},
        {"many.wav", false, false},  {"missing.wav", false, false},
    };
    for (const Row& r : rows) {
        // Taken before the inner block, whose end destroys the file object; the second snapshot
        // therefore sees the state after closing. Refused files are compared as well, so an
        // attempt that fails must not leave a descriptor open either.
        const auto before = OpenFds();
        {
            auto file = Open(dir.Path() / r.name);
            EXPECT_EQ(file != nullptr, r.opens) << r.name;
            if (file) {
                // The concrete type behind the interface tells which reader took the file.
                EXPECT_EQ(dynamic_cast<media::LavxMediaFile*>(file.get()) != nullptr, r.byGeneralReader) << r.name;
                EXPECT_EQ(file->GetNumberOfStreams(media::MediaType::Audio), 1u);
                EXPECT_EQ(file->GetNumberOfStreams(media::MediaType::Video), 0u);
                EXPECT_EQ(file->GetFileByteSize(), std::filesystem::file_size(dir.Path() / r.name));
            }
        }
        EXPECT_EQ(OpenFds(), before) << r.name << ": the file is closed exactly once";
    }
}

TEST(MediaFile, ExtensionTestIgnoresOnlyAsciiCase) {
    struct Row {
        const wchar_t* ext;
        const wchar_t* path;
        bool equal;
    };
    // The dot is required: "wav" alone doesn't match, while ".wav" does although nothing stands
    // before the dot. Only the last extension counts, and a null or empty extension matches
    // nothing here.
    const Row rows[] = {
        {L"WAV", L"/a/b.wav", true}, {L"WAV", L"x.WaV", true},    {L"WAV", L"wav", false},
        {L"WAV", L".wav", true},     {L"WAV", L"a_wav", false},   {L"WAV", L"a.wav.bak", false},
        {L"", L"a.wav", false},      {nullptr, L"a.wav", false},  {L"MP3", L"a.mp3", true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(media::MediaFile::IsFileExtEqual(r.ext, r.path), r.equal) << text::UTF16_UTF8(r.path);
}

// Reads each sample type twice: once unconverted, where the bytes must equal the data chunk, and
// once as 32-bit float, where the samples must come close to ffmpeg's.
TEST(RiffWaveAudioFile, DeliversTheDataChunkInTheFilesOwnTypeAndAsFloat) {
    TempFolder dir;
    struct Row {
        const char* name;
        const char* soxOptions;
        media::AudioCodecType type;
        int channels;
    };
    const Row rows[] = {
        {"u8.wav", "-b 8 -e unsigned-integer", media::AudioCodecType::PCM8FixedU, 2},
        {"s16.wav", "-b 16 -e signed-integer", media::AudioCodecType::PCM16Fixed, 2},
        {"s24.wav", "-b 24 -e signed-integer", media::AudioCodecType::PCM24Fixed, 2},
        {"s32.wav", "-b 32 -e signed-integer", media::AudioCodecType::PCM32Fixed, 2},
        {"f32.wav", "-b 32 -e floating-point", media::AudioCodecType::PCM32Float, 2},
        {"f64.wav", "-b 64 -e floating-point", media::AudioCodecType::PCM64Float, 2},
        // sox writes the extensible header for more than two channels.
        {"ext16.wav", "-b 16 -e signed-integer", media::AudioCodecType::PCM16Fixed, 4},
        {"extf32.wav", "-b 32 -e floating-point", media::AudioCodecType::PCM32Float, 4},
    };
    for (const Row& r : rows) {
        const auto path = dir.Path() / r.name;
        ASSERT_TRUE(MakeTone(path, r.soxOptions, 0.25, 44100, r.channels)) << r.name;
        auto file = Open(path);
        ASSERT_TRUE(file) << r.name;
        ASSERT_TRUE(file->GetOriginAudioFormat(0));
        EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), r.type) << r.name;
        // 0.25 s at 44100 Hz is 11025 frames, so buffers of 1000 give eleven full ones and a rest
        // of 25; the comparison thus covers the joins and the short end.
        ASSERT_TRUE(SetupStream(*file, r.type, 1000)) << r.name;
        EXPECT_EQ(ReadAll(*file), DataChunk(path)) << r.name;

        // Opened anew because the first object has been read to its end.
        auto asFloat = Open(path);
        ASSERT_TRUE(SetupStream(*asFloat, media::AudioCodecType::PCM32Float)) << r.name;
        const std::vector<uint8_t> ours = ReadAll(*asFloat);
        std::string theirs;
        ASSERT_TRUE(RunTool("ffmpeg -v error -i '" + path.string() + "' -f f32le -", &theirs)) << r.name;
        // Must stop the test on a difference: both float vectors are sized from our bytes, and the
        // second memcpy below would overrun its vector if ffmpeg delivered more.
        ASSERT_EQ(ours.size(), theirs.size()) << r.name;
        std::vector<float> a(ours.size() / 4), b(ours.size() / 4);
        std::memcpy(a.data(), ours.data(), ours.size());
        std::memcpy(b.data(), theirs.data(), theirs.size());
        double worst = 0;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
        // In a range of -1 to 1 an 8-bit step is 1/128, so this limit is two such steps. The other
        // types must also meet 1e-4 below, about three 16-bit steps of 1/32768.
        EXPECT_LT(worst, 1.0 / 64) << r.name << ": 8-bit samples differ by their step at most";
        if (r.type != media::AudioCodecType::PCM8FixedU) {
            EXPECT_LT(worst, 1e-4) << r.name;
        }
    }
}

TEST(RiffWaveAudioFile, TenSecondsComeAsDefaultBuffersAndARemainder) {
    TempFolder dir;
    const auto path = dir.Path() / "ten.wav";
    ASSERT_TRUE(MakeTone(path, "-b 16", 10));
    std::string probe;
    // An independent count of the frames sox wrote, so that a wrong length of the input isn't
    // taken for a reader's error.
    ASSERT_TRUE(RunTool("ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=duration_ts -of "
                        "csv=p=0 '" + path.string() + "'",
                        &probe));
    EXPECT_EQ(std::stoll(probe), 441000);
    auto file = Open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetOriginAudioDuration(0), media::AudioPosition(441000, 44100));
    EXPECT_DOUBLE_EQ(file->GetMediaDuration(), 10.0);
    ASSERT_TRUE(SetupStream(*file, media::AudioCodecType::PCM16Fixed));
    std::vector<int64_t> sizes;
    const std::vector<uint8_t> all = ReadAll(*file, &sizes);
    // 441000 = 107 * 4096 + 2728, hence 107 full buffers and one remainder. At 4 bytes a frame
    // that makes 1764000 bytes.
    ASSERT_EQ(sizes.size(), 108u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i)
        ASSERT_EQ(sizes[i], 4096) << i;
    EXPECT_EQ(sizes.back(), 2728);
    EXPECT_EQ(all.size(), 1764000u);
    EXPECT_DOUBLE_EQ(file->GetStreamingPosition(), 10.0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(file->GetMediaData().IsEmpty()) << "empty for ever at the end";
    EXPECT_DOUBLE_EQ(file->GetStreamingPosition(), 10.0);
}

// The file has 96000 frames, so 95999 is the last position a seek may take.
TEST(RiffWaveAudioFile, SeeksToWholeFramesAndRefusesTheEnd) {
    TempFolder dir;
    const auto path = dir.Path() / "seek.wav";
    ASSERT_TRUE(MakeTone(path, "-b 16", 2, 48000));
    auto file = Open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(SetupStream(*file, media::AudioCodecType::PCM16Fixed));

    const media::MediaBuffer first = file->GetMediaData();
    ASSERT_TRUE(first.audio);
    const double before = file->GetStreamingPosition();
    // The first buffer covered frames 0 to 4095. Both refused seeks must leave the position there,
    // so the next buffer starts at 4096.
    EXPECT_FALSE(file->SetMediaPosition(media::AudioPosition(96000, 48000))) << "exactly the end";
    EXPECT_FALSE(file->SetMediaPosition(media::AudioPosition(5, 0))) << "no rate";
    const media::MediaBuffer next = file->GetMediaData();
    ASSERT_TRUE(next.audio);
    EXPECT_EQ(next.audio->GetAudioPositionCounter(), 4096) << "a refused seek changes nothing";
    EXPECT_GT(file->GetStreamingPosition(), before);

    ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(95999, 48000)));
    media::MediaBuffer last = file->GetMediaData();
    ASSERT_TRUE(last.audio);
    EXPECT_EQ(last.audio->GetNumPcmSamples(), 1);

    // Cleared so that the comparison below sees only what the backward seek logs.
    karbis_test::ProcessLog()->Clear();
    // 1.00001 s is frame 48000.48, cut down to 48000. The logged times are the starts of the two
    // successive buffers: 95999 / 48000 = 1.999979 and 48000 / 48000 = 1.
    ASSERT_TRUE(file->SetMediaPosition(1.00001));
    media::MediaBuffer back = file->GetMediaData();
    ASSERT_TRUE(back.audio);
    EXPECT_EQ(back.audio->GetAudioPositionCounter(), 48000);
    EXPECT_EQ(karbis_test::ProcessLog()->Texts(),
              std::vector<std::wstring>{L"PTS checker: MediaFile: Non-monotonic successive PTS detected: "
                                        L"audio.PTS1=1.999979, audio.PTS2=1.000000; " +
                                        text::UTF8_UTF16(path.string())})
        << "a backward seek is recorded once";

    // This seek goes backward too, so it has to come after the log has been compared. Half a
    // second at 48000 Hz is frame 24000.
    ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(22050, 44100)));
    back = file->GetMediaData();
    ASSERT_TRUE(back.audio);
    EXPECT_EQ(back.audio->GetAudioPositionCounter(), 24000) << "positions at other rates convert exactly";
}

TEST(RiffWaveAudioFile, ASeekInSecondsStartsOnTheFrameOfThatTime) {
    // floor(t * rate): the aligned time turned back into frames must not lose a frame to the
    // double's own error (0.7371 s at 48 kHz is frame 35380, not 35379).
    TempFolder dir;
    for (const int rate : {8000, 44100, 48000, 96000}) {
        const auto path = dir.Path() / ("seek-" + std::to_string(rate) + ".wav");
        ASSERT_TRUE(MakeTone(path, "-b 16", 3, rate, 1));
        auto file = Open(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(SetupStream(*file, media::AudioCodecType::PCM16Fixed));
        const std::vector<uint8_t> data = DataChunk(path);
        for (const double t : {0.7371, 1.00001, 2.5}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << t << " s");
            // The small addend keeps a product that lands just below a whole number from losing a
            // frame, and is far too small to lift a real fraction: 0.7371 * 8000 = 5896.8 stays
            // frame 5896.
            const auto frame = static_cast<int64_t>(std::floor(t * rate + 1e-6));
            ASSERT_TRUE(file->SetMediaPosition(t));
            const media::MediaBuffer buffer = file->GetMediaData();
            ASSERT_TRUE(buffer.audio);
            EXPECT_EQ(buffer.audio->GetAudioPositionCounter(), frame);
            // The file is mono with 2 bytes a sample, so the frame starts at byte frame * 2; the
            // check keeps the memcmp inside the data.
            ASSERT_GE(data.size(), static_cast<size_t>(frame) * 2 + 2);
            // The counter alone could be right while the samples came from another place, so the
            // first sample is compared as well.
            EXPECT_EQ(std::memcmp(buffer.audio->GetMemoryPtr(), data.data() + frame * 2, 2), 0);
        }
    }
}

TEST(RiffWaveAudioFile, ReadsAtItsOwnPositionWhereverTheFilePointerStands) {
    TempFolder dir;
    const auto path = dir.Path() / "pointer.wav";
    ASSERT_TRUE(MakeTone(path, "-b 16", 1, 48000));
    const std::vector<uint8_t> data = DataChunk(path);
    ASSERT_EQ(data.size(), 192000u);
    auto file = Open(path);
    ASSERT_TRUE(file);
    // SetFilePointer is called through media::MediaFile, as the test moves the very file the
    // reader uses.
    auto reader = std::dynamic_pointer_cast<media::MediaFile>(file);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(SetupStream(*file, media::AudioCodecType::PCM16Fixed, 1000));
    auto bytesOf = [](const media::MediaBuffer& b) {
        return std::vector<uint8_t>(b.audio->GetMemoryPtr(), b.audio->GetMemoryPtr() + b.audio->GetDataSize());
    };
    // Frames are 4 bytes here: two channels of 16 bits.
    auto chunkPart = [&](size_t frame, size_t frames) {
        return std::vector<uint8_t>(data.begin() + frame * 4, data.begin() + (frame + frames) * 4);
    };
    uint64_t at = 0;
    ASSERT_TRUE(file->GetMediaData().audio);
    // Another user of the file moves its pointer: to the start, to the end, into the data.
    const std::pair<uint64_t, int> moves[] = {{0, 0}, {0, 2}, {100, 0}};
    // The read just before took frames 0 to 999. Each round must then deliver the following 1000,
    // whatever the pointer was set to.
    size_t frame = 1000;
    for (const auto& [offset, origin] : moves) {
        ASSERT_TRUE(reader->SetFilePointer(offset, origin, at));
        const media::MediaBuffer next = file->GetMediaData();
        ASSERT_TRUE(next.audio);
        EXPECT_EQ(bytesOf(next), chunkPart(frame, 1000)) << "after a move to " << offset << " from " << origin;
        frame += 1000;
    }
    // Only 500 of the 48000 frames remain from here. Moving the pointer after the seek shows that
    // the sought position isn't kept in the file pointer, and the read after this short buffer
    // must be empty.
    ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(47500, 48000)));
    ASSERT_TRUE(reader->SetFilePointer(0, 0, at));
    const media::MediaBuffer last = file->GetMediaData();
    ASSERT_TRUE(last.audio);
    EXPECT_EQ(bytesOf(last), chunkPart(47500, 500));
    EXPECT_TRUE(file->GetMediaData().IsEmpty());
}

TEST(RiffWaveAudioFile, SteadyReadingAsFloatAllocatesNothing) {
    TempFolder dir;
    const auto path = dir.Path() / "steady.wav";
    ASSERT_TRUE(MakeTone(path, "-b 16", 1));
    auto file = Open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(SetupStream(*file, media::AudioCodecType::PCM32Float, 1024));
    // The first calls make the few buffers that steady reading cycles through.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(file->GetMediaData().audio);
    // Created after the warm-up reads, so that their allocations don't count.
    karbis_test::AllocationCounter count;
    int64_t frames = 0;
    // With the 4 warm-up reads this takes 34 * 1024 = 34816 of the 44100 frames, so the loop never
    // meets the end or a short buffer. Each buffer is released before the next read.
    for (int i = 0; i < 30; ++i) {
        const media::MediaBuffer buffer = file->GetMediaData();
        ASSERT_TRUE(buffer.audio);
        frames += buffer.audio->GetNumPcmSamples();
    }
    EXPECT_EQ(count.Allocations(), 0u);
    EXPECT_EQ(frames, 30 * 1024);
}

TEST(RiffWaveAudioFile, CutsADataChunkLongerThanTheFileToWholeFrames) {
    TempFolder dir;
    const auto path = dir.Path() / "cut.wav";
    WriteWave(path, 2, 16, 4000, 1001);  // 250 whole frames and one odd byte
    auto file = Open(path);
    ASSERT_TRUE(file);
    // The duration follows the 1001 bytes present, not the 4000 announced: 1001 / 4 gives 250
    // whole frames.
    EXPECT_EQ(file->GetOriginAudioDuration(0), media::AudioPosition(250, 48000));
    ASSERT_TRUE(SetupStream(*file, media::AudioCodecType::PCM16Fixed, 100));
    std::vector<int64_t> sizes;
    const std::vector<uint8_t> all = ReadAll(*file, &sizes);
    EXPECT_EQ(sizes, (std::vector<int64_t>{100, 100, 50}));
    // DataChunk returns all 1001 bytes, odd one included, so the comparison runs only over the
    // 1000 bytes that were delivered.
    const std::vector<uint8_t> data = DataChunk(path);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin()));
}

// Tries the refusals first and then a valid set-up on the same object, which shows that failed
// attempts leave the file usable.
TEST(RiffWaveAudioFile, RefusesStreamSetUpsItCannotServe) {
    TempFolder dir;
    const auto path = dir.Path() / "setup.wav";
    ASSERT_TRUE(MakeTone(path, "-b 16", 0.1));
    auto file = Open(path);
    ASSERT_TRUE(file);
    auto origin = file->GetOriginAudioFormat(0);
    auto pcm = origin->Clone();
    EXPECT_FALSE(file->SetupAudioStreaming(1, pcm, L"s")) << "no such stream";
    EXPECT_FALSE(file->SetupAudioStreaming(0, nullptr, L"s"));
    EXPECT_FALSE(file->SetupAudioStreaming(0, pcm, L"")) << "the chain needs a stream id";
    EXPECT_FALSE(file->GetStreamAudioFormat(0));
    auto mp3 = std::make_shared<media::AudioFormat>();
    mp3->Setup(media::AudioCodecType::MP3, 44100, 2);
    EXPECT_FALSE(file->SetupAudioStreaming(0, mp3, L"s"));
    EXPECT_TRUE(file->GetMediaData().IsEmpty()) << "a stream without chain is not read";
    EXPECT_FALSE(file->GetOriginAudioFormat(1));
    EXPECT_FALSE(file->GetStreamAudioDuration(3).IsValid());
    ASSERT_TRUE(file->SetupAudioStreaming(0, pcm, L"s"));
    EXPECT_EQ(file->GetStreamAudioDuration(0), media::AudioPosition(4410, 44100));
    // A suggestion for an id that isn't this stream's returns 0. The next one names the right id
    // and takes effect: the buffer read below has 512 frames, though no default size was set in
    // this test.
    EXPECT_EQ(file->SuggestAudioBufferSampleSize(512, media::MediaStreamID(L"other")), 0);
    EXPECT_EQ(file->SuggestAudioBufferSampleSize(512, media::MediaStreamID(L"s")), 512);
    const media::MediaBuffer b = file->GetMediaData();
    ASSERT_TRUE(b.audio);
    EXPECT_EQ(b.audio->GetNumPcmSamples(), 512);
    EXPECT_EQ(b.streamId.GetStreamId(), L"s");
}
