// The MP2/MP3 reader and its stream parser against files made by ffmpeg, with ffprobe's packet
// counts as the oracle; tags and damage are written as bytes here.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "mediafile/lavx-media-file.h"
#include "mediafile/media-file-iface.h"
#include "mediafile/mpeg-v1-audio-file.h"
#include "mediafile/mpeg1-audio-stream-parser.h"
#include "mediafile/riff-wave-audio-file.h"
#include "text/text_conv.h"

namespace mpeg_file_test {

using Bytes = std::vector<uint8_t>;
using lavx_test::RunTool;
using lavx_test::TempFolder;
namespace fsys = std::filesystem;

// The parser's view of a file, counting what it reads.
class MpegTestFileReader : public media::IAbstractFileReader {
public:
    // A failed open leaves _fd at -1, which IsFileOpened reports and the destructor leaves alone.
    // O_CLOEXEC keeps the descriptor out of programs the process starts while a reader is alive.
    explicit MpegTestFileReader(const fsys::path& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~MpegTestFileReader() override {
        if (_fd >= 0)
            ::close(_fd);
    }
    void Lock() override {}
    void Unlock() override {}
    bool IsFileOpened() const override { return _fd >= 0; }
    // Origin 0 is absolute and any other value is relative to the current position; there is no
    // end-relative form. A failed lseek returns -1, so newOffset then holds a huge number and only
    // the false result tells the caller.
    bool SetFilePointer(uint64_t offset, int origin, uint64_t& newOffset) override {
        const off_t at = ::lseek(_fd, static_cast<off_t>(offset), origin == 0 ? SEEK_SET : SEEK_CUR);
        newOffset = static_cast<uint64_t>(at);
        return at >= 0;
    }
    int64_t GetFilePointer() const override { return ::lseek(_fd, 0, SEEK_CUR); }
    // End of file is no failure: read() gives 0, so the result is true with bytesRead at 0. Only a
    // negative return makes it false.
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& bytesRead) override {
        const ssize_t n = ::read(_fd, buffer, size);
        bytesRead = n > 0 ? static_cast<uint32_t>(n) : 0;
        // Counts bytes delivered, not bytes asked for, so a short read at the end of the file adds
        // its true size.
        bytesRead_ += bytesRead;
        return n >= 0;
    }
    // Grows over the reader's whole life and is never reset; a test that measures one operation
    // takes the difference of two readings.
    uint64_t bytesRead_ = 0;

private:
    int _fd;
};

// Truncates a file of the same name, which lets a table loop reuse one path. The stream closes on
// return, so the bytes are written out before a reader opens the file.
void WriteBytes(const fsys::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The parts are laid down in the order given, so the list at the call reads like the file's layout
// from front to back.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ffmpeg's encoding of a tone; `options` select codec, rate, channels and bit rate.
bool MakeMpeg(const fsys::path& path, const std::string& options, double seconds = 4, int rate = 44100,
              int channels = 2) {
    // The sine source is mono, and pan copies it to both channels when two are wanted. The options
    // stand after the input and so apply to the output, and -y lets a test overwrite its earlier
    // file. The redirections work in this order: errors go to the command's standard output, then
    // normal output is dropped.
    return RunTool("ffmpeg -v error -nostdin -y -f lavfi -i 'sine=f=440:r=" + std::to_string(rate) +
                   ":d=" + std::to_string(seconds) + "' -af 'pan=" + (channels == 1 ? "mono|c0=c0" : "stereo|c0=c0|c1=c0") +
                   "' " + options + " '" + path.string() + "' 2>&1 >/dev/null");
}

// Counts packets by reading through the file, not from a length stated in it. It returns -1 when
// ffprobe fails, which no caller can mistake for a real count. atoll stops at the first non-digit,
// so the trailing newline does no harm.
int64_t FfprobePackets(const fsys::path& path) {
    std::string out;
    if (!RunTool("ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 '" +
                     path.string() + "'",
                 &out))
        return -1;
    return std::atoll(out.c_str());
}

// Builds a tag whose `body` excludes the ten header bytes, so it takes up body + 10. The size is
// stored seven bits to a byte, highest group first: 300 becomes 0, 0, 2, 44, since 2 * 128 + 44 =
// 300. Bodies of 2^28 or more would lose their top bits.
Bytes Id3v2Tag(uint32_t body) {
    // Copied into a vector of the full size: a resize after the header draws a false
    // -Warray-bounds from g++ 12 at -O3.
    const uint8_t header[10] = {'I', 'D', '3', 3, 0, 0, uint8_t((body >> 21) & 0x7F),
                                uint8_t((body >> 14) & 0x7F), uint8_t((body >> 7) & 0x7F),
                                uint8_t(body & 0x7F)};
    Bytes tag(10 + size_t(body), 0);
    std::copy(std::begin(header), std::end(header), tag.begin());
    return tag;
}

// The tag has a fixed length of 128 bytes and is known by its first three, so it has to be the
// last part of a file to be found.
Bytes Id3v1Tag() {
    Bytes tag(128, ' ');
    std::memcpy(tag.data(), "TAG", 3);
    return tag;
}

// `body` includes the 11 bytes of LYRICSBEGIN, so it must be at least 11. The footer adds 15
// bytes, six digits of size and nine of end mark: a body of 200 ends in 000200LYRICS200 and takes
// 215 bytes in all. A size above 999999 would not fit the six digits.
Bytes Lyrics3v2Tag(uint32_t body) {
    Bytes tag(body, 'x');
    std::memcpy(tag.data(), "LYRICSBEGIN", 11);
    // One byte more than the 15 that are copied, for the terminator snprintf writes.
    char footer[16];
    std::snprintf(footer, sizeof footer, "%06uLYRICS200", body);
    tag.insert(tag.end(), footer, footer + 15);
    return tag;
}

// The same 32 bytes serve as header and as footer. The size field at offset 12 counts the items
// and one of the two blocks: 100 bytes of items give 132, although the whole tag takes 164. The
// memcpy stores it in the machine's byte order, which matches the format on little-endian
// machines.
Bytes ApeV2Block(uint32_t items) {
    Bytes block(32, 0);
    std::memcpy(block.data(), "APETAGEX", 8);
    const uint32_t size = items + 32;
    std::memcpy(block.data() + 12, &size, 4);
    return block;
}

Bytes ApeV2Tag(uint32_t items) {
    return Join({ApeV2Block(items), Bytes(items, 'a'), ApeV2Block(items)});
}

// positions and sizes have one entry per frame, in the order pulled. The sizes are also the key to
// `joined`: frame i starts there at the sum of the sizes before it.
struct PulledFrames {
    Bytes joined;
    std::vector<int64_t> positions;
    std::vector<uint64_t> sizes;
};

// Starts wherever the parser stands and takes frames until it returns null, so afterwards the
// parser is at its end and needs SetSamplePos before it can be used again. The limit only keeps a
// parser that never ends from hanging the test.
PulledFrames PullFrames(media::IMpeg1AudioStreamParser& parser, size_t limit = 400000) {
    PulledFrames out;
    for (size_t i = 0; i < limit; ++i) {
        media::AudioBufferPtr frame = parser.GetMpegAudioFrame();
        if (!frame)
            break;
        out.positions.push_back(frame->GetAudioPositionCounter());
        out.sizes.push_back(frame->GetDataSize());
        out.joined.insert(out.joined.end(), frame->GetMemoryPtr(), frame->GetMemoryPtr() + frame->GetDataSize());
    }
    return out;
}

// The tests learn which reader took the file by a dynamic_cast of the result. The cast gives null
// both for another reader and for an empty pointer, so a null check alone does not tell the two
// apart.
std::shared_ptr<media::IMediaFile> OpenMedia(const fsys::path& path) {
    return media::OpenMediaFile(text::UTF8_UTF16(path.string()));
}

TEST(MpegFileTags, DataLiesBetweenTheTagsOrTheFileIsRefused) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    const fsys::path plain = dir.Path() / "plain.mp3";
    // With neither a Xing frame nor an ID3v2 tag the file is audio frames from the first byte to
    // the last, so its size n is the exact data size to expect once tags are put around it.
    ASSERT_TRUE(MakeMpeg(plain, "-c:a libmp3lame -b:a 128k -ar 48000 -write_xing 0 -id3v2_version 0", 2, 48000));
    const Bytes audio = lavx_test::ReadFileBytes(plain);
    ASSERT_GT(audio.size(), 10000u);
    const uint64_t n = audio.size();
    // An ID3v2 header whose size reaches past the end of the file.
    Bytes huge = Id3v2Tag(0);
    // The highest size byte counts units of 2^21, so 0x7F announces about 266 million bytes, far
    // more than the file holds.
    huge[6] = 0x7F;

    // `start` is the sum of the tags in front: 310 + 60 = 370 for the two ID3v2 tags. `size` is n
    // wherever every tag is recognised, and larger where one counts as data: 200 + 15 bytes for
    // the lyrics block, 10 for the oversized header. Neither is looked at in a row that should not
    // open.
    struct Row {
        const char* name;
        Bytes file;
        bool opens;
        uint64_t start;
        uint64_t size;
    } rows[] = {
        {"no tags", audio, true, 0, n},
        {"two ID3v2", Join({Id3v2Tag(300), Id3v2Tag(50), audio}), true, 370, n},
        {"ID3v1", Join({audio, Id3v1Tag()}), true, 0, n},
        {"ID3v2 and ID3v1", Join({Id3v2Tag(1000), audio, Id3v1Tag()}), true, 1010, n},
        {"Lyrics3v2 before ID3v1", Join({audio, Lyrics3v2Tag(200), Id3v1Tag()}), true, 0, n},
        {"Lyrics3v2 without ID3v1 stays data", Join({audio, Lyrics3v2Tag(200)}), true, 0, n + 215},
        {"APEv2 before ID3v1", Join({audio, ApeV2Tag(100), Id3v1Tag()}), true, 0, n},
        {"APEv2 at the end", Join({audio, ApeV2Tag(100)}), true, 0, n},
        {"APEv2 before Lyrics3v2 and ID3v1", Join({Id3v2Tag(20), audio, ApeV2Tag(64), Lyrics3v2Tag(40), Id3v1Tag()}),
         true, 30, n},
        {"ID3v2 past the end counts as data", Join({huge, audio}), true, 0, n + 10},
        {"tags cover the whole file", Join({ApeV2Tag(200), Id3v1Tag()}), false, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fsys::path path = dir.Path() / "tagged.mp3";
        WriteBytes(path, row.file);
        auto media = OpenMedia(path);
        auto* mpeg = dynamic_cast<media::MpegV1AudioFile*>(media.get());
        // The file may still go to another reader or to none; the row only asks that this reader
        // does not take it.
        if (!row.opens) {
            EXPECT_EQ(mpeg, nullptr);
            continue;
        }
        ASSERT_NE(mpeg, nullptr);
        EXPECT_EQ(mpeg->DataStart(), row.start);
        EXPECT_EQ(mpeg->DataSize(), row.size);
        // 48 kHz at 128 kbit/s: 384-byte frames without padding.
        EXPECT_EQ(mpeg->Parser()->GetNumFrames(), n / 384);
        // Kind 3 is what constant bit rate gives when all frames have one size. The frame count
        // checked above is the same in all rows, because the 10 or 215 tag bytes that count as
        // data are less than one 384-byte frame.
        EXPECT_EQ(mpeg->Parser()->GetStreamKind(), 3u);
    }

    // Tags as ffmpeg writes them.
    const fsys::path tagged = dir.Path() / "ffmpeg-tags.mp3";
    ASSERT_TRUE(MakeMpeg(tagged,
                         "-c:a libmp3lame -b:a 128k -ar 48000 -write_xing 0 -id3v2_version 3 -write_id3v1 1 "
                         "-metadata title=Morning -metadata artist=Someone",
                         2, 48000));
    const Bytes bytes = lavx_test::ReadFileBytes(tagged);
    // The inverse of Id3v2Tag: four groups of seven bits, plus the ten header bytes the stored
    // size leaves out.
    const uint64_t id3 = 10 + (uint64_t(bytes[6]) << 21 | uint64_t(bytes[7]) << 14 | uint64_t(bytes[8]) << 7 | bytes[9]);
    auto media = OpenMedia(tagged);
    auto* mpeg = dynamic_cast<media::MpegV1AudioFile*>(media.get());
    ASSERT_NE(mpeg, nullptr);
    EXPECT_EQ(mpeg->DataStart(), id3);
    // The 128 bytes are the ID3v1 tag ffmpeg put at the end.
    EXPECT_EQ(mpeg->DataSize(), bytes.size() - id3 - 128);
    // If ffprobe fails, its -1 turns into the largest unsigned value here and the comparison
    // fails, as it should.
    EXPECT_EQ(mpeg->Parser()->GetNumFrames(), static_cast<uint64_t>(FfprobePackets(tagged)));
}

// Three checks work together on each file: the number of frames pulled must equal ffprobe's, their
// positions must rise by one frame at a time, and their bytes laid end to end must equal the file
// from the stream's start. A frame lost, repeated, cut or out of order breaks at least one of
// them.
TEST(MpegStreamParser, KindsAndFrameCountsMatchFfprobeAndFramesJoinToTheFile) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    // rate and channels are used twice, to make the tone and as the values the parser must report.
    // The kinds expected are 3 for constant bit rate with equal frames, 1 for constant bit rate
    // where some frames carry a padding byte, and 4 for variable or average bit rate.
    struct Row {
        const char* name;
        const char* ext;
        std::string options;
        int rate;
        int channels;
        uint32_t kind;
        uint32_t frameSamples;
        media::AudioCodecType type;
    } rows[] = {
        {"CBR 48 kHz", "mp3", "-c:a libmp3lame -b:a 128k", 48000, 2, 3, 1152, media::AudioCodecType::MP3},
        {"CBR 44.1 kHz", "mp3", "-c:a libmp3lame -b:a 128k", 44100, 2, 1, 1152, media::AudioCodecType::MP3},
        {"CBR mono", "mp3", "-c:a libmp3lame -b:a 64k", 44100, 1, 1, 1152, media::AudioCodecType::MP3},
        {"VBR", "mp3", "-c:a libmp3lame -q:a 4", 44100, 2, 4, 1152, media::AudioCodecType::MP3},
        {"ABR", "mp3", "-c:a libmp3lame -abr 1 -b:a 128k", 44100, 2, 4, 1152, media::AudioCodecType::MP3},
        {"MPEG-2 24 kHz", "mp3", "-c:a libmp3lame -b:a 64k", 24000, 2, 3, 576, media::AudioCodecType::MP3},
        {"MPEG-2 22.05 kHz mono", "mp3", "-c:a libmp3lame -b:a 32k", 22050, 1, 1, 576, media::AudioCodecType::MP3},
        {"MPEG-2.5 8 kHz", "mp3", "-c:a libmp3lame -b:a 16k", 8000, 1, 3, 576, media::AudioCodecType::MP3},
        {"MPEG-2.5 11.025 kHz", "mp3", "-c:a libmp3lame -b:a 24k", 11025, 2, 1, 576, media::AudioCodecType::MP3},
        {"MP2 48 kHz", "mp2", "-c:a mp2 -b:a 192k", 48000, 2, 3, 1152, media::AudioCodecType::MP2},
        {"MP2 44.1 kHz", "mp2", "-c:a mp2 -b:a 192k", 44100, 2, 1, 1152, media::AudioCodecType::MP2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fsys::path path = dir.Path() / (std::string("tone.") + row.ext);
        // Twelve seconds give well over a hundred frames in every row: the fewest come at 8 kHz,
        // where 96000 samples in frames of 576 make about 166.
        ASSERT_TRUE(MakeMpeg(path, row.options + " -ar " + std::to_string(row.rate) + " -id3v2_version 0", 12,
                             row.rate, row.channels));
        const int64_t packets = FfprobePackets(path);
        ASSERT_GT(packets, 100);
        const Bytes file = lavx_test::ReadFileBytes(path);
        MpegTestFileReader reader(path);
        auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, file.size());
        // Setup has to succeed before anything else is asked of the parser, hence the ASSERT.
        ASSERT_TRUE(parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
        EXPECT_EQ(parser->GetStreamKind(), row.kind);
        EXPECT_EQ(parser->GetCodecType(), row.type);
        EXPECT_EQ(parser->GetSampleRate(), static_cast<uint32_t>(row.rate));
        EXPECT_EQ(parser->GetNumChannels(), static_cast<uint32_t>(row.channels));
        EXPECT_EQ(parser->GetFrameSamples(), row.frameSamples);
        // For kind 4 there is no single bit rate, and the parser returns 1 in its place; the other
        // kinds must return something else.
        EXPECT_EQ(parser->GetBitRate() == 1, row.kind == 4);
        // At 128 kbit/s and 44.1 kHz the mean frame is 417.96 bytes, so frames are 417 or 418 long
        // and the count has to come from a mean size. It may be one off; for the other kinds it
        // must be exact.
        if (row.kind == 1)
            EXPECT_NEAR(static_cast<double>(parser->GetNumFrames()), static_cast<double>(packets), 1.0);
        else
            EXPECT_EQ(parser->GetNumFrames(), static_cast<uint64_t>(packets));
        EXPECT_EQ(parser->GetNumSamples(), parser->GetNumFrames() * row.frameSamples);

        // Pulling has no such tolerance: even where GetNumFrames may be one off, the frames handed
        // out must number exactly what ffprobe counts.
        const PulledFrames frames = PullFrames(*parser);
        EXPECT_EQ(static_cast<int64_t>(frames.positions.size()), packets);
        for (size_t i = 0; i < frames.positions.size(); ++i)
            ASSERT_EQ(frames.positions[i], static_cast<int64_t>(i * row.frameSamples));
        // ffmpeg writes a tag frame in front of MP3: skipped, the data starts at the first audio frame.
        const uint64_t start = parser->GetStreamStartOffset();
        // MP2 has no tag frame, so there the stream must start at byte 0.
        EXPECT_EQ(start > 0, row.type == media::AudioCodecType::MP3);
        // The sizes must agree before the comparison below, which takes its length from `joined`
        // and would otherwise run past the end of `file`.
        ASSERT_EQ(frames.joined.size(), file.size() - start);
        EXPECT_TRUE(std::equal(frames.joined.begin(), frames.joined.end(), file.begin() + static_cast<long>(start)));
        // Asking again after the end must give null again, not start over or repeat the last
        // frame.
        EXPECT_FALSE(parser->GetMpegAudioFrame());
    }
}

TEST(MpegStreamParser, JunkWithAFalseHeaderRestartsOneByteOn) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    const fsys::path plain = dir.Path() / "plain.mp3";
    ASSERT_TRUE(MakeMpeg(plain, "-c:a libmp3lame -b:a 128k -ar 48000 -write_xing 0 -id3v2_version 0", 2, 48000));
    const Bytes audio = lavx_test::ReadFileBytes(plain);
    // A valid-looking MPEG-1 Layer III header (48 kHz, 128 kbit/s) with no frame behind it.
    Bytes junk(700, 0x11);
    const uint8_t header[4] = {0xFF, 0xFB, 0x94, 0x00};
    // The false header at 100 announces 384 bytes and so promises the next header at 484, where
    // the junk holds 0x11. The search has to give it up and still find the first real frame at
    // 700.
    std::memcpy(junk.data() + 100, header, 4);
    const fsys::path path = dir.Path() / "junk.mp3";
    WriteBytes(path, Join({junk, audio}));
    MpegTestFileReader reader(path);
    auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, junk.size() + audio.size());
    ASSERT_TRUE(parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_EQ(parser->GetStreamStartOffset(), junk.size());
    EXPECT_EQ(parser->GetNumFrames(), audio.size() / 384);
    const PulledFrames frames = PullFrames(*parser);
    // Equality with the untouched audio shows both that no junk is handed out and that the first
    // real frame is not lost with it.
    EXPECT_EQ(frames.joined, audio);

    // A single frame has no second header to confirm it: it cannot be told from bytes that only
    // look like a header, and is no stream; two frames are.
    const fsys::path one = dir.Path() / "one.mp3";
    // At 48 kHz no frame is padded, so 384 bytes are exactly one frame and 768 exactly two.
    WriteBytes(one, Bytes(audio.begin(), audio.begin() + 384));
    MpegTestFileReader oneReader(one);
    auto single = media::CreateMpeg1AudioStreamParser(oneReader, 0, 384);
    EXPECT_FALSE(single->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
    const fsys::path two = dir.Path() / "two.mp3";
    WriteBytes(two, Bytes(audio.begin(), audio.begin() + 768));
    MpegTestFileReader twoReader(two);
    auto pair = media::CreateMpeg1AudioStreamParser(twoReader, 0, 768);
    ASSERT_TRUE(pair->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_EQ(pair->GetNumFrames(), 2u);
    EXPECT_EQ(PullFrames(*pair).joined.size(), 768u);
}

TEST(MpegStreamParser, OpeningAnHourOfConstantBitRateReadsOnlyBothEnds) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    // 48 kHz frames are all one size; at 44.1 kHz most frames carry the padding byte, which makes
    // the mean of the smallest and largest frame a poor guess at the mean frame. Opening reads a
    // hundred frames at each end in 16 KiB blocks: under 64 KiB for 192-byte frames, under 128 KiB
    // for 418-byte ones.
    struct HourRow {
        const char* options;
        int rate;
        uint32_t kind;
        uint64_t openBytes;
    };
    const HourRow rows[] = {{"-b:a 64k -ar 48000", 48000, 3u, 64u * 1024},
                            {"-b:a 128k -ar 44100", 44100, 1u, 128u * 1024}};
    TempFolder dir;
    for (const HourRow& row : rows) {
        SCOPED_TRACE(row.options);
        const fsys::path plain = dir.Path() / "plain.mp3";
        ASSERT_TRUE(MakeMpeg(plain, std::string("-c:a libmp3lame ") + row.options + " -write_xing 0 -id3v2_version 0",
                             24, row.rate));
        const Bytes audio = lavx_test::ReadFileBytes(plain);
        const int64_t plainFrames = FfprobePackets(plain);
        // The count is the divisor below, so a failed ffprobe (-1) or an empty file has to stop
        // the test here.
        ASSERT_GT(plainFrames, 0);
        // Whole copies of the plain stream, an hour or a little more.
        const uint64_t copies = (3600ull * row.rate / 1152 + plainFrames - 1) / plainFrames;
        // The copies are rounded up to reach the hour. At 48 kHz an hour is 150000 frames; a plain
        // stream of 1001 frames would be written 150 times and give 150150. The copies join into
        // one stream because the plain file holds nothing but frames.
        const uint64_t frames = copies * static_cast<uint64_t>(plainFrames);
        const fsys::path path = dir.Path() / "hour.mp3";
        {
            // The enclosing block closes the stream, so the whole file is written out before the
            // reader opens it.
            std::ofstream out(path, std::ios::binary);
            for (uint64_t i = 0; i < copies; ++i)
                out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size()));
        }
        MpegTestFileReader reader(path);
        auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, copies * audio.size());
        ASSERT_TRUE(parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // Read straight after Setup, before any other call can add to the counter.
        EXPECT_LT(reader.bytesRead_, row.openBytes);
        EXPECT_EQ(parser->GetStreamKind(), row.kind);
        if (row.kind == 1)
            EXPECT_NEAR(static_cast<double>(parser->GetNumFrames()), static_cast<double>(frames), 1.0);
        else
            EXPECT_EQ(parser->GetNumFrames(), frames);
        // Seeking near the end reads a bounded window, not the file.
        const uint64_t before = reader.bytesRead_;
        // Asks for sample 7 inside the tenth frame from the end, so that the seek has to round
        // down to the frame's first sample.
        ASSERT_TRUE(parser->SetSamplePos(static_cast<int64_t>((frames - 10) * 1152 + 7)));
        const media::AudioBufferPtr frame = parser->GetMpegAudioFrame();
        ASSERT_TRUE(frame);
        // The counter is that of the frame's start, without the 7 samples. It must be exact for
        // kind 1 as well, although the frame count there may be one off.
        EXPECT_EQ(frame->GetAudioPositionCounter(), static_cast<int64_t>((frames - 10) * 1152));
        // The bound covers the seek and the one frame pulled after it.
        EXPECT_LT(reader.bytesRead_ - before, 64u * 1024);
    }
}

TEST(MpegStreamParser, PlaybackGoesOnPastDamagedBytes) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    for (const char* options : {"-c:a libmp3lame -b:a 128k", "-c:a libmp3lame -q:a 2"}) {
        SCOPED_TRACE(options);
        const fsys::path path = dir.Path() / "damaged.mp3";
        ASSERT_TRUE(MakeMpeg(path, std::string(options) + " -ar 44100 -id3v2_version 0", 20));
        Bytes file = lavx_test::ReadFileBytes(path);
        // Kept from before the damage, as the reference for the file's last frame.
        const Bytes original = file;
        // The fixed seed makes the damage the same in every run.
        std::mt19937 random(7);
        for (size_t i = 0; i < 2048; ++i)
            file[file.size() / 2 + i] = static_cast<uint8_t>(random());
        WriteBytes(path, file);
        MpegTestFileReader reader(path);
        auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, file.size());
        ASSERT_TRUE(parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // The tolerance of 24 checked next comes from 2048 / 100, about 21 frames, and a few
        // beside them. It is added to the frames pulled, not taken from the total, so the unsigned
        // values cannot wrap below zero.
        const PulledFrames frames = PullFrames(*parser);
        // At most the damaged frames (2 KiB of frames of 100 bytes or more) and their neighbours go.
        EXPECT_GE(frames.positions.size() + 24, parser->GetNumFrames());
        ASSERT_FALSE(frames.sizes.empty());
        // The last frame handed out is the file's last frame.
        const uint64_t last = frames.sizes.back();
        // Compared from the back, because dropped bytes shift all later offsets counted from the
        // front, while the overwriting kept the file's length and its end.
        EXPECT_TRUE(std::equal(frames.joined.end() - static_cast<long>(last), frames.joined.end(),
                               original.end() - static_cast<long>(last)));
        // Read only after all frames have been pulled. The test takes a preroll shorter than three
        // frames as the sign that the parser did not notice the damage.
        EXPECT_GE(parser->GetPrerollSamples(), 3u * 1152) << "no error was raised";
    }
}

TEST(MpegStreamParser, SetSamplePosLandsOnTheFrameHoldingTheSample) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    for (const char* options : {"-c:a libmp3lame -b:a 128k -ar 48000", "-c:a libmp3lame -b:a 128k -ar 44100",
                                "-c:a libmp3lame -q:a 4 -ar 44100"}) {
        SCOPED_TRACE(options);
        const fsys::path path = dir.Path() / "seek.mp3";
        ASSERT_TRUE(MakeMpeg(path, std::string(options) + " -id3v2_version 0", 10, 48000));
        const uint64_t size = fsys::file_size(path);
        MpegTestFileReader reader(path);
        auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, size);
        ASSERT_TRUE(parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // This first pass gives the reference for all the seeks below. It leaves the parser at the
        // end, so the first row must also bring it back.
        const PulledFrames all = PullFrames(*parser);
        const int64_t fs = parser->GetFrameSamples();
        const int64_t frames = static_cast<int64_t>(all.positions.size());
        ASSERT_GT(frames, 100);
        // Running sums of the sizes, with one entry more than there are frames: sizes 417 and 418
        // give 0, 417, 835. Frame m lies between starts[m] and starts[m + 1].
        std::vector<uint64_t> starts(1, 0);
        for (uint64_t s : all.sizes)
            starts.push_back(starts.back() + s);
        // Takes m from 0 to frames - 1 and checks nothing, so the callers that look at
        // neighbouring frames must stay inside that range.
        auto FrameBytes = [&](int64_t m) {
            return Bytes(all.joined.begin() + static_cast<long>(starts[m]),
                         all.joined.begin() + static_cast<long>(starts[m + 1]));
        };
        // For kind 1 a byte position is worked out from a mean frame size, so a seek may land on a
        // neighbouring frame; for the other kinds it must hit the frame itself.
        const bool exact = parser->GetStreamKind() != 1;
        // A sample before the start counts as 0, and one inside a frame belongs to that frame:
        // with 1152 samples a frame, 57 * 1152 + 13 = 65677 must give frame 57.
        struct Row {
            const char* name;
            int64_t sample;
            int64_t frame;  // -1: past the end
        } rows[] = {
            {"negative", -5000, 0},
            {"middle", 57 * fs + 13, 57},
            {"last whole search", (frames - 4) * fs, frames - 4},
            {"past the end", frames * fs * 2, -1},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Seeking past the end still succeeds; the end shows only in the null frame that
            // follows.
            ASSERT_TRUE(parser->SetSamplePos(row.sample));
            const media::AudioBufferPtr frame = parser->GetMpegAudioFrame();
            if (row.frame < 0) {
                EXPECT_FALSE(frame);
                continue;
            }
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->GetAudioPositionCounter(), row.frame * fs);
            const Bytes got(frame->GetMemoryPtr(), frame->GetMemoryPtr() + frame->GetDataSize());
            // Frame 0 is compared exactly for every kind: its place is known without any estimate,
            // and it has no frame before it to look up.
            if (exact || row.frame == 0)
                EXPECT_EQ(got, FrameBytes(row.frame));
            else
                EXPECT_TRUE(got == FrameBytes(row.frame) || got == FrameBytes(row.frame - 1) ||
                            got == FrameBytes(row.frame + 1));
        }
        // The current frame: nothing moves.
        ASSERT_TRUE(parser->SetSamplePos(20 * fs));
        ASSERT_TRUE(parser->GetMpegAudioFrame());
        // Frame 20 has just been pulled, so the parser stands at the start of frame 21. The next
        // seek asks for a sample inside that frame and must leave the byte position as it is.
        const uint64_t at = parser->GetCurrentBytePos();
        ASSERT_TRUE(parser->SetSamplePos(21 * fs + 100));
        EXPECT_EQ(parser->GetCurrentBytePos(), at);
        // Within three frames of the end: the frames asked for still play, up to the last one.
        for (const int64_t back : {2, 1}) {
            SCOPED_TRACE(back);
            ASSERT_TRUE(parser->SetSamplePos((frames - back) * fs));
            // Checked before the frame is pulled, since pulling it moves the position on.
            EXPECT_EQ(parser->GetCurrentSamplePos(), (frames - back) * fs);
            const media::AudioBufferPtr frame = parser->GetMpegAudioFrame();
            ASSERT_TRUE(frame);
            const Bytes got(frame->GetMemoryPtr(), frame->GetMemoryPtr() + frame->GetDataSize());
            // With back at 1 the frame sought is the last, and looking up the one after it would
            // read past the end of `starts`; the back > 1 test comes first to prevent that.
            if (exact)
                EXPECT_EQ(got, FrameBytes(frames - back));
            else
                EXPECT_TRUE(got == FrameBytes(frames - back) || got == FrameBytes(frames - back - 1) ||
                            (back > 1 && got == FrameBytes(frames - back + 1)));
        }
    }
}

// maxSamples counts single floats over all channels. Whole buffers are appended, so the result can
// be longer than asked for, and it is shorter when the file ends first. SIZE_MAX reads to the end,
// and the guard stops a file that never delivers an end.
std::vector<float> PullFloats(media::IMediaFile& file, size_t maxSamples) {
    std::vector<float> out;
    for (int guard = 0; guard < 100000 && out.size() < maxSamples; ++guard) {
        const media::MediaBuffer b = file.GetMediaData();
        if (b.IsEmpty())
            break;
        // A buffer can be non-empty and still carry no audio; it is passed over and does not end
        // the loop.
        if (!b.audio)
            continue;
        // The bytes may be read as floats only because SetupFloat asked for PCM32Float before.
        const auto* f = reinterpret_cast<const float*>(b.audio->GetMemoryPtr());
        out.insert(out.end(), f, f + b.audio->GetDataSize() / sizeof(float));
    }
    return out;
}

// Keeps the file's own sample rate and channel count, so the decoded floats can be compared index
// by index with another decode and no resampling comes between. Returns false when there is no
// format for stream 0.
bool SetupFloat(media::IMediaFile& file) {
    const auto origin = file.GetOriginAudioFormat(0);
    if (!origin)
        return false;
    auto format = std::make_shared<media::AudioFormat>();
    format->Setup(media::AudioCodecType::PCM32Float, origin->GetSampleFrequency(), origin->GetNumberOfChannels());
    return file.SetupAudioStreaming(0, format, L"mpeg-test");
}

TEST(MpegV1AudioFile, DecodingFromAPositionEqualsTheWholeFileDecode) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    // `preroll` is in seconds: four frames of 1152 samples at 44100 Hz are about 104 ms for the
    // MP3, two frames at 48000 Hz are 48 ms for the MP2.
    struct Row {
        const char* name;
        const char* file;
        const char* options;
        double preroll;
    } rows[] = {
        // 313-byte frames carry 275 bytes of main data: the 511-byte reservoir reaches two frames
        // back, and two more settle the decoder.
        {"MP3 with bit reservoir", "music.mp3", "-c:a libmp3lame -b:a 96k -ar 44100", 4.0 * 1152 / 44100},
        {"MP2", "music.mp2", "-c:a mp2 -b:a 192k -ar 48000", 2.0 * 1152 / 48000},
    };
    // Noise seed 1, and seeds whose MP3 holds audio data that looks like a free-format frame
    // header between the place a seek starts its frame search and the frame sought (before the
    // target of 3.37 s, before that of 6.0 s): such bytes once made the search give up, and the
    // file could not be positioned there. About one random seed in a hundred did so.
    for (const char* seed : {"1", "594922396", "1028950311"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(seed);
            SCOPED_TRACE(row.name);
            const fsys::path path = dir.Path() / row.file;
            ASSERT_TRUE(RunTool(
                std::string("ffmpeg -v error -nostdin -y -f lavfi -i 'anoisesrc=d=8:c=pink:a=0.3:seed=") +
                seed + "' -af 'pan=stereo|c0=c0|c1=0.5*c0' " + row.options + " '" + path.string() +
                "' 2>&1 >/dev/null"));
            auto whole = OpenMedia(path);
            auto* mpeg = dynamic_cast<media::MpegV1AudioFile*>(whole.get());
            ASSERT_NE(mpeg, nullptr);
            EXPECT_NEAR(
                static_cast<double>(mpeg->Parser()->GetPrerollSamples()) / mpeg->Parser()->GetSampleRate(),
                row.preroll, 1e-12);
            ASSERT_TRUE(SetupFloat(*whole));
            const uint32_t rate = whole->GetOriginAudioFormat(0)->GetSampleFrequency();
            // The reference is one decode from the start without any seek, so every frame in it
            // had its predecessors decoded before it.
            const std::vector<float> reference = PullFloats(*whole, SIZE_MAX);
            // Both channels of seven seconds. The latest seek is at 6.0 s and compares 4096
            // samples, less than a tenth of a second, so the reference is long enough for every
            // index used below.
            ASSERT_GT(reference.size(), 2u * rate * 7);
            for (const double t : {0.5, 3.37, 6.0}) {
                SCOPED_TRACE(t);
                // A fresh file for each position, so that no decoder state from an earlier seek
                // can help or harm.
                auto file = OpenMedia(path);
                ASSERT_TRUE(file && SetupFloat(*file));
                ASSERT_TRUE(file->SetMediaPosition(t));
                const std::vector<float> got = PullFloats(*file, 2 * 4096);
                // The floats are interleaved in two channels, so the index is twice the sample
                // number: 3.37 s at 44100 Hz is sample 148617 and index 297234. llround takes up
                // the tiny error of the floating-point product.
                const size_t from = 2 * static_cast<size_t>(std::llround(t * rate));
                ASSERT_GE(got.size(), 2u * 4096);
                double worst = 0;
                for (size_t i = 0; i < 2 * 4096; ++i)
                    worst = std::max(worst, std::fabs(double(got[i]) - reference[from + i]));
                // One step of a 16-bit sample is the largest difference allowed.
                EXPECT_LE(worst, 1.0 / 32768);
            }
        }
    }
}

TEST(MpegV1AudioFile, FactoryHandsLayerIAndFramelessFilesOnAndReadsMpegInWave) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    TempFolder dir;
    // Layer I, 48 kHz mono at 288 kbit/s: 288-byte frames of silence (all allocations zero).
    Bytes layer1;
    for (int i = 0; i < 200; ++i) {
        // The frame length follows from the header: 12 * 288000 / 48000 = 72 slots of four bytes,
        // 288 in all. Each header thus stands where the one before it promises.
        Bytes frame(288, 0);
        frame[0] = 0xFF, frame[1] = 0xFF, frame[2] = 0x94, frame[3] = 0xC0;
        layer1.insert(layer1.end(), frame.begin(), frame.end());
    }
    const fsys::path mp1 = dir.Path() / "layer1.mp2";
    WriteBytes(mp1, layer1);
    {
        MpegTestFileReader reader(mp1);
        auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, layer1.size());
        ASSERT_TRUE(parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded));
        EXPECT_EQ(parser->GetCodecType(), media::AudioCodecType::Undefined);
        EXPECT_EQ(parser->GetNumFrames(), 200u);
    }
    auto opened = OpenMedia(mp1);
    EXPECT_EQ(dynamic_cast<media::MpegV1AudioFile*>(opened.get()), nullptr);
    EXPECT_NE(dynamic_cast<media::LavxMediaFile*>(opened.get()), nullptr);

    const fsys::path text = dir.Path() / "notes.mp3";
    // No byte is 0xFF, so a frame header cannot begin anywhere.
    WriteBytes(text, Bytes(5000, 'n'));
    opened = OpenMedia(text);
    EXPECT_EQ(dynamic_cast<media::MpegV1AudioFile*>(opened.get()), nullptr);

    const fsys::path wav = dir.Path() / "mpeg.wav";
    ASSERT_TRUE(MakeMpeg(wav, "-c:a libmp3lame -b:a 128k -ar 44100 -f wav", 3));
    opened = OpenMedia(wav);
    ASSERT_NE(dynamic_cast<media::RiffWaveAudioFile*>(opened.get()), nullptr);
    ASSERT_TRUE(opened->GetOriginAudioFormat(0));
    EXPECT_EQ(opened->GetOriginAudioFormat(0)->GetCodecType(), media::AudioCodecType::MP3);
    // The duration is in samples, so dividing by the 1152 of a frame gives the number of frames.
    EXPECT_EQ(opened->GetOriginAudioDuration(0).GetCount() / 1152, FfprobePackets(wav));
    ASSERT_TRUE(SetupFloat(*opened));
    const std::vector<float> pcm = PullFloats(*opened, SIZE_MAX);
    // The decode is a little longer than the tone because of the encoder's delay and padding; 0.1
    // s leaves room for almost four frames.
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 2 / 44100, 3.0, 0.1);

    // The same data announced at 48000 Hz.
    Bytes bytes = lavx_test::ReadFileBytes(wav);
    const auto fmt = std::search(bytes.begin(), bytes.end(), std::begin("fmt "), std::begin("fmt ") + 4);
    ASSERT_NE(fmt, bytes.end());
    const uint32_t rate = 48000;
    // Twelve bytes from the chunk's name lie the name and size (8), the format tag (2) and the
    // channel count (2); the sample rate comes next.
    std::memcpy(&*(fmt + 12), &rate, 4);
    const fsys::path wrong = dir.Path() / "wrong-rate.wav";
    WriteBytes(wrong, bytes);
    // The frames still say 44100 Hz, so the header contradicts them and the wave reader must not
    // be the one that opens the file.
    opened = OpenMedia(wrong);
    EXPECT_EQ(dynamic_cast<media::RiffWaveAudioFile*>(opened.get()), nullptr);
}

// ---- files made by the encoders users have: decoded length, damaged frames, seeks ----

bool HaveEncoderTools() {
    // The shell returns 0 only when all three programs are found.
    return std::system("command -v lame >/dev/null 2>&1 && command -v twolame >/dev/null 2>&1 && "
                       "command -v sox >/dev/null 2>&1") == 0;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body;
// inside a helper only the helper would end. The do/while makes it a single statement.
#define SKIP_WITHOUT_ENCODER_TOOLS()                                                      \
    do {                                                                                  \
        SKIP_WITHOUT_FFMPEG_TOOLS();                                                      \
        if (!HaveEncoderTools())                                                          \
            GTEST_SKIP() << "lame, twolame or sox is not installed";                      \
    } while (0)

// Pink noise (stereo: two different channels, so that joint stereo has work) through an encoder
// command line ("lame --quiet -b 128", "twolame --quiet -b 192"), into `path`.
bool EncodeNoise(const fsys::path& path, const std::string& encoder, int rate, int channels, double seconds) {
    // The source file lies beside the output under its own name. It is removed whether or not the
    // encoder succeeded, and the error_code form of remove does not throw when sox never made it.
    const fsys::path wav = path.string() + ".src.wav";
    // -R makes sox repeat the same random noise in every run. The encoder runs only if sox
    // succeeded, and it gets the input and then the output path appended to its command line.
    const bool ok = RunTool("sox -R -n -r " + std::to_string(rate) + " -b 16 -c " + std::to_string(channels) + " '" +
                            wav.string() + "' synth " + std::to_string(seconds) +
                            " pinknoise pinknoise vol 0.4 2>&1 >/dev/null") &&
                    RunTool(encoder + " '" + wav.string() + "' '" + path.string() + "' 2>&1 >/dev/null");
    std::error_code ec;
    fsys::remove(wav, ec);
    return ok;
}

// ffmpeg's decode as interleaved floats, every frame kept (no trimming of the encoder delay and
// padding a Xing/Info tag states: our reader keeps those samples too).
std::vector<float> FfmpegFloats(const fsys::path& path) {
    std::string out;
    // The floating-point decoders, as ours synthesises in float.
    const std::string decoder = path.extension() == ".mp2" ? "-c:a mp2float " : "-c:a mp3float ";
    // Standard output carries the samples here, so unlike in the other commands the error text is
    // not sent there.
    if (!RunTool("ffmpeg -v error -nostdin -flags2 skip_manual " + decoder + "-i '" + path.string() + "' -f f32le -",
                 &out))
        return {};
    // Rounds down to whole floats. The bytes are then copied as they stand, which fits f32le on
    // little-endian machines.
    std::vector<float> samples(out.size() / sizeof(float));
    std::memcpy(samples.data(), out.data(), samples.size() * sizeof(float));
    return samples;
}

// The whole file through the media-file factory and its decoder node, as floats.
std::vector<float> ReadWholeFile(const fsys::path& path) {
    // A file that cannot be opened or set up gives an empty vector, which the callers catch by
    // comparing sizes.
    auto file = OpenMedia(path);
    if (!file || !SetupFloat(*file))
        return {};
    return PullFloats(*file, SIZE_MAX);
}

// Signal-to-noise ratio in dB of `got` against `reference` over `count` values from the starts.
double SnrDb(const float* got, const float* reference, size_t count) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < count; ++i) {
        signal += double(reference[i]) * reference[i];
        noise += (double(got[i]) - reference[i]) * (double(got[i]) - reference[i]);
    }
    // Equal input would divide by zero, so 999 stands for no difference at all. Otherwise 60 dB
    // means a noise energy of one millionth of the signal's. A count of 0 also gives 999, so
    // callers check their lengths first.
    return noise == 0 ? 999.0 : 10 * std::log10(signal / noise);
}

// The extension in `file` also selects the decoder in FfmpegFloats, and `encoder` is the start of
// a command that EncodeNoise completes. `rate` is that of the noise going in; the encoded file may
// have another.
struct EncodedFixture {
    const char* name;
    const char* file;
    const char* encoder;
    int rate;
    int channels;
};

const EncodedFixture kEncodedFixtures[] = {
    {"lame CBR with Info tag", "cbr.mp3", "lame --quiet -b 128", 44100, 2},
    {"lame CBR without tag", "plain.mp3", "lame --quiet -t -b 96", 44100, 2},
    {"lame VBR", "vbr.mp3", "lame --quiet -V 2", 44100, 2},
    {"lame low-rate VBR mono", "low.mp3", "lame --quiet -V 5 -m m", 48000, 1},
    {"lame MPEG-2 24 kHz", "lsf.mp3", "lame --quiet -b 48", 24000, 2},
    {"twolame MP2", "layer2.mp2", "twolame --quiet -b 192", 48000, 2},
};

TEST(MpegFileDecoding, EveryFrameUpToTheEndIsPlayedAsFfmpegDecodesIt) {
    SKIP_WITHOUT_ENCODER_TOOLS();
    TempFolder dir;
    for (const EncodedFixture& row : kEncodedFixtures) {
        SCOPED_TRACE(row.name);
        const fsys::path path = dir.Path() / row.file;
        // 3.3 seconds are no whole number of frames: 145530 samples at 44100 Hz make 126.3, so the
        // last frame is only partly filled by the source.
        ASSERT_TRUE(EncodeNoise(path, row.encoder, row.rate, row.channels, 3.3));
        const std::vector<float> reference = FfmpegFloats(path);
        const std::vector<float> ours = ReadWholeFile(path);
        // 4608 samples are four frames of 1152 or eight of 576. Having more than that keeps the
        // tail pointers below inside the vectors.
        ASSERT_GT(reference.size(), 4608u * row.channels);
        ASSERT_EQ(ours.size(), reference.size());
        auto file = OpenMedia(path);
        ASSERT_TRUE(file);
        // GetCount is per channel, while `ours` holds the values of all channels.
        EXPECT_EQ(static_cast<size_t>(file->GetOriginAudioDuration(0).GetCount()) * row.channels, ours.size());
        const size_t tail = 4608u * row.channels;
        // Only the end is compared. Since the lengths are equal, counting back from both ends
        // pairs up the same samples.
        EXPECT_GE(SnrDb(ours.data() + ours.size() - tail, reference.data() + reference.size() - tail, tail), 90.0);
    }
}

// The file offset and size of every frame the parser hands out.
std::vector<std::pair<uint64_t, uint64_t>> FrameSpans(const fsys::path& path) {
    MpegTestFileReader reader(path);
    auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, fsys::file_size(path));
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    if (!parser->Setup(media::Mpeg1StreamIndexUsage::IndexWhenNeeded))
        return spans;
    // The parser hands out sizes but no offsets, so these are summed from the stream's start. That
    // holds for undamaged files, whose frames follow one another without a gap. A failed Setup
    // gives an empty list.
    uint64_t at = parser->GetStreamStartOffset();
    for (const uint64_t size : PullFrames(*parser).sizes) {
        spans.emplace_back(at, size);
        at += size;
    }
    return spans;
}

TEST(MpegFileDecoding, AFrameWithGarbledSideInformationPlaysAsSilenceAndTheStreamGoesOn) {
    SKIP_WITHOUT_ENCODER_TOOLS();
    TempFolder dir;
    const EncodedFixture rows[] = {
        {"CBR", "cbr.mp3", "lame --quiet -b 128", 44100, 2},
        {"VBR", "vbr.mp3", "lame --quiet -V 2", 44100, 2},
        {"MP2", "layer2.mp2", "twolame --quiet -b 192", 48000, 2},
    };
    for (const EncodedFixture& row : rows) {
        SCOPED_TRACE(row.name);
        const fsys::path path = dir.Path() / row.file;
        ASSERT_TRUE(EncodeNoise(path, row.encoder, row.rate, row.channels, 6));
        const std::vector<float> intact = ReadWholeFile(path);
        const auto spans = FrameSpans(path);
        ASSERT_GT(spans.size(), 100u);
        auto intactFile = OpenMedia(path);
        ASSERT_TRUE(intactFile);
        const int64_t duration = intactFile->GetOriginAudioDuration(0).GetCount();
        intactFile.reset();
        // Frame k's 32 bytes after the header (the side information of a stereo MPEG-1 Layer III
        // frame, bit allocations and scale factors of a Layer II one) all ones.
        const size_t k = spans.size() * 2 / 5;
        // With 230 frames k is 92, well away from both ends. The damage goes in behind the four
        // header bytes, so the frame keeps its length and the next header is still where it is
        // expected.
        Bytes bytes = lavx_test::ReadFileBytes(path);
        std::fill_n(bytes.begin() + static_cast<long>(spans[k].first) + 4, 32, uint8_t(0xFF));
        const fsys::path damaged = dir.Path() / (std::string("damaged-") + row.file);
        WriteBytes(damaged, bytes);

        auto file = OpenMedia(damaged);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->GetOriginAudioDuration(0).GetCount(), duration);
        const std::vector<float> got = ReadWholeFile(damaged);
        // The damaged frame must still yield its full number of samples; if it were dropped,
        // everything after it would shift and the comparison by index would mean nothing.
        ASSERT_EQ(got.size(), intact.size());
        // Every frame but the damaged one and the next (which overlaps it) decodes as before.
        const size_t frame = 1152u * row.channels;
        size_t differing = 0;
        // Decoded frame f comes from spans[f], because a leading tag frame appears neither in the
        // spans nor in the output.
        for (size_t f = 0; f * frame < got.size(); ++f) {
            if (f == k || f == k + 1)
                continue;
            const size_t n = std::min(frame, got.size() - f * frame);
            double worst = 0;
            for (size_t i = f * frame; i < f * frame + n; ++i)
                worst = std::max(worst, std::fabs(double(got[i]) - intact[i]));
            // Records the failure and goes on, so one run lists all the frames that differ and not
            // just the first.
            if (worst > 1e-6) {
                ++differing;
                ADD_FAILURE() << "frame " << f << " (damaged: " << k << ") differs by " << worst;
            }
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(MpegFileDecoding, AfterASeekThePrerollCoversTheBitReservoir) {
    SKIP_WITHOUT_ENCODER_TOOLS();
    TempFolder dir;
    for (const EncodedFixture& row : kEncodedFixtures) {
        SCOPED_TRACE(row.name);
        const fsys::path path = dir.Path() / row.file;
        ASSERT_TRUE(EncodeNoise(path, row.encoder, row.rate, row.channels, 6));
        const std::vector<float> whole = ReadWholeFile(path);
        // The encoder may have chosen a lower rate for a low bit rate.
        auto probe = OpenMedia(path);
        ASSERT_TRUE(probe && probe->GetOriginAudioFormat(0));
        // Taken from the encoded file and not from the table, because it turns seconds into sample
        // indexes below.
        const uint32_t rate = probe->GetOriginAudioFormat(0)->GetSampleFrequency();
        double worst = 999;
        // Some of these times fall between two samples: 1.00001 s at 44100 Hz is 44100.44.
        for (const double t : {0.5, 1.00001, 2.5, 3.7371, 4.9}) {
            auto file = OpenMedia(path);
            ASSERT_TRUE(file && SetupFloat(*file));
            ASSERT_TRUE(file->SetMediaPosition(t));
            const std::vector<float> got = PullFloats(*file, 4096u * row.channels);
            ASSERT_TRUE(file->GetStreamAudioPosition(0).IsValid());
            // A time between two samples belongs to the earlier one, so 44100.44 gives 44100. The
            // small addition keeps a product that comes out just under a whole number from
            // dropping to the sample before.
            const size_t from = static_cast<size_t>(std::floor(t * rate + 1e-6)) * row.channels;
            ASSERT_GE(got.size(), 4096u * row.channels);
            // Keeps the comparison inside the reference, which ends with the file.
            ASSERT_LE(from + got.size(), whole.size());
            const double snr = SnrDb(got.data(), whole.data() + from, 4096u * row.channels);
            EXPECT_GE(snr, 60.0) << "at " << t << " s";
            // Keeps the lowest ratio over all positions; it starts at 999, the value SnrDb gives
            // for equal data.
            worst = std::min(worst, snr);
        }
        RecordProperty(std::string("worst SNR after a seek, ") + row.name, std::to_string(worst));
        std::printf("[ figures  ] %s: worst SNR after a seek %.1f dB\n", row.name, worst);
    }
}

}  // namespace mpeg_file_test
