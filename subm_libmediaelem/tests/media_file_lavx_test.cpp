/*
 * Tests media::LavxMediaFile against ffmpeg and ffprobe: the tools make the input files and tell
 * what should come out, and the reader has to agree on streams, durations, tags, samples, pictures
 * and seek targets. LavxMade produces a file on first use, LavxOpen opens it through
 * media::OpenMediaFile, LavxSetupAudio and LavxSetupVideo switch streams on, and LavxPullAll reads
 * buffers until the end. A stream has to be set up before its buffers are pulled. The made files
 * are shared by the tests of one program run, so a test must not change them. The last tests look
 * at other files touched and at descriptors left open.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/rational.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "fs/FileSystem.h"
#include "lavx_test_tools.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-metadata.h"
#include "mediafile/lavx-media-file.h"
#include "mediafile/media-file-iface.h"
#include "text/text_conv.h"
#include "video-buffer.h"
#include "video-codec-type.h"
#include "video-format.h"

namespace lavx_reader_test {

using lavx_test::RunTool;

// The static folder is created at the first call and lives until the program exits, so the files
// in it outlast the test that made them and the returned reference stays valid.
const std::filesystem::path& LavxFolder() {
    static const lavx_test::TempFolder folder;
    return folder.Path();
}

const char* const kToneInput = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2";
const char* const kClipInput =
    "-f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i sine=frequency=300:sample_rate=44100:duration=3";

// The fixed seed gives the same noise in each run. The pan filter is in single quotes because the
// shell would take its bars as pipes; it makes the right channel 0.6 of the left, so swapped
// channels would differ.
const char* const kNoiseInput = "-f lavfi -i anoisesrc=d=6:c=pink:a=0.3:r=48000:seed=11 -af "
                                "'pan=stereo|c0=c0|c1=0.6*c0' -ar 48000";

// The files of these tests, made by ffmpeg once per test program.
const std::map<std::string, std::string>& LavxRecipes() {
    // Maps a file name to the ffmpeg arguments between the common options and the output path.
    // ffmpeg picks the container from the extension unless the recipe names one, as "tone.mpa"
    // does with -f mp3. In "clip.mp4", -g 12 puts key frames at most 12 frames apart, so most seek
    // targets lie between key frames and need earlier frames decoded first.
    static const std::map<std::string, std::string> recipes = {
        {"tone.flac", std::string(kToneInput) +
                          " -c:a flac -metadata performer=Perf -metadata artist=Art -metadata TITLE=Tit"
                          " -metadata date=2021 -metadata creation_time=2021-05-06T07:08:09Z"},
        {"tone.mp3", std::string(kToneInput) + " -c:a libmp3lame -metadata performer=Perf -metadata title=Tit"},
        // MP3 data under a name that only this reader takes (".mp3" goes to the MPEG reader).
        {"tone.mpa", std::string(kToneInput) + " -c:a libmp3lame -f mp3"},
        {"tagged.wav", "-f lavfi -i sine=sample_rate=44100:duration=1 -metadata title=WavTitle -metadata artist=WavArt"},
        {"tone.m4a", std::string(kToneInput) + " -c:a aac"},
        {"cover.m4a", std::string(kToneInput) +
                          " -f lavfi -i testsrc=size=64x64:rate=1:duration=1 -map 0:a -map 1:v -c:a aac -c:v mjpeg"
                          " -disposition:v attached_pic"},
        {"tone.ogg", std::string(kToneInput) + " -c:a libvorbis"},
        {"opus.ogg", std::string(kToneInput) + " -c:a libopus"},
        // Vorbis and Opus comments live with the stream in Ogg.
        {"tagged-vorbis.ogg", std::string(kToneInput) +
                                  " -c:a libvorbis -metadata title=VorbisTitle -metadata artist=VorbisArtist"},
        {"tagged-opus.ogg", std::string(kToneInput) +
                                " -c:a libopus -metadata title=OpusTitle -metadata artist=OpusArtist"},
        {"noise-opus.ogg", std::string(kNoiseInput) + " -c:a libopus -b:a 128k"},
        // Without noise substitution, whose random generator a decode from the start and one
        // after a seek run differently.
        {"noise.m4a", std::string(kNoiseInput) + " -c:a aac -b:a 160k -aac_pns 0"},
        {"tone.ac3", std::string(kToneInput) + " -c:a ac3"},
        {"tone.aiff", std::string(kToneInput) + " -c:a pcm_s16be"},
        {"clip.mp4", std::string(kClipInput) + " -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac"},
        {"clip.ts", std::string(kClipInput) + " -c:v mpeg2video -c:a mp2"},
        {"offset.flv", std::string(kToneInput) + " -c:a pcm_s16le -output_ts_offset 0.5"},
        // One stream ends after a second, the other goes on for ten.
        {"short-video.mov", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                            "sine=frequency=300:sample_rate=44100:duration=10 -c:v mpeg4 -c:a pcm_s16le"},
        {"short-audio.mov", "-f lavfi -i testsrc=size=64x48:rate=25:duration=10 -f lavfi -i "
                            "sine=frequency=300:sample_rate=44100:duration=1 -c:v mpeg4 -c:a pcm_s16le"},
        {"still.jpg", "-f lavfi -i testsrc=size=64x48 -frames:v 1"},
        {"still.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1"},
    };
    return recipes;
}

// Makes the file at the first request and afterwards only returns its path. The path comes back
// even when ffmpeg failed; the failure is reported here, in the test that asked first.
std::filesystem::path LavxMade(const std::string& name) {
    static std::set<std::string> made;
    const auto path = LavxFolder() / name;
    if (!made.count(name)) {
        const auto recipe = LavxRecipes().find(name);
        // The test for end() comes first, so a name without a recipe is reported as a failure and
        // recipe->second is not read.
        if (recipe == LavxRecipes().end() ||
            !RunTool("ffmpeg -nostdin -v error -y " + recipe->second + " '" + path.string() + "'"))
            ADD_FAILURE() << "ffmpeg could not make " << name;
        // Noted after a failure as well, so a broken recipe is not run again by each test that
        // uses it.
        made.insert(name);
    }
    return path;
}

std::shared_ptr<media::IMediaFile> LavxOpen(const std::filesystem::path& path) {
    return media::OpenMediaFile(text::UTF8_UTF16(path.string()));
}

// Copies the bytes instead of casting the pointer, since the characters of a string need not be
// aligned for floats. The size is rounded down: 10 bytes give two floats and the last two bytes
// are ignored.
std::vector<float> LavxFloatsOf(const std::string& bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// What ffmpeg itself decodes, as interleaved 32-bit float.
std::vector<float> LavxFfmpegFloats(const std::filesystem::path& path, const std::string& before = "",
                                const std::string& after = "") {
    std::string bytes;
    // The place of the arguments matters to ffmpeg: before acts on the input, such as a start
    // time, and after on the output, such as a length. Rate and channels are not given, so they
    // stay those of the stream. EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function
    // that returns a value.
    EXPECT_TRUE(RunTool("ffmpeg -nostdin -v error " + before + " -i '" + path.string() + "' -map 0:a:0 " + after +
                            " -f f32le -",
                        &bytes));
    return LavxFloatsOf(bytes);
}

std::vector<std::string> LavxLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Asks for float at the stream's own rate and channel count, so that no resampling or mixing comes
// between the decoder and a comparison with ffmpeg's output. Returns false when there is no audio
// stream at the index.
bool LavxSetupAudio(media::IMediaFile& file, uint64_t index = 0) {
    const auto origin = file.GetOriginAudioFormat(index);
    if (!origin)
        return false;
    auto format = std::make_shared<media::AudioFormat>();
    format->Setup(media::AudioCodecType::PCM32Float, origin->GetSampleFrequency(), origin->GetNumberOfChannels());
    return file.SetupAudioStreaming(index, format, L"audio");
}

// Keeps the frame rate and colour space of stream 0 but lets the caller choose the size, which
// decides whether the picture is copied or scaled. Returns false when the file has no video.
bool LavxSetupVideo(media::IMediaFile& file, uint32_t width, uint32_t height) {
    const auto origin = file.GetOriginVideoFormat(0);
    if (!origin)
        return false;
    auto format = std::make_shared<media::VideoFormat>();
    format->Setup(media::VideoCodecType::YUV420P, origin->GetFrameRate(), width, height, origin->GetColorSpace());
    return file.SetupVideoStreaming(0, format, L"video");
}

// Audio starts are counted in sample frames and not in floats: in stereo, frame 100 begins 200
// floats after frame 0. Video entries are frame numbers.
struct LavxPulled {
    std::vector<float> samples;
    std::vector<int64_t> audioStarts;
    std::vector<int64_t> videoFrames;
};

// Every buffer until the file ends (bounded), audio as interleaved float.
LavxPulled LavxPullAll(media::IMediaFile& file, size_t maxBuffers = 100000,
               const std::function<void()>& afterEach = {}) {
    LavxPulled out;
    for (size_t i = 0; i < maxBuffers; ++i) {
        const media::MediaBuffer b = file.GetMediaData();
        if (b.IsEmpty())
            break;
        if (b.audio) {
            out.audioStarts.push_back(b.audio->GetAudioPositionCounter());
            // Right only for a stream set up as PCM32Float, as LavxSetupAudio does; another format
            // would be misread here. The byte size divided by 4 counts the floats of all channels
            // together.
            const auto* f = reinterpret_cast<const float*>(b.audio->GetMemoryPtr());
            out.samples.insert(out.samples.end(), f, f + b.audio->GetDataSize() / sizeof(float));
        }
        if (b.video)
            out.videoFrames.push_back(b.video->GetVideoPositionCounter());
        // Runs once the buffer has been handed out, so a callback that looks at the reader's queue
        // sees what GetMediaData left in it.
        if (afterEach)
            afterEach();
    }
    return out;
}

// Lists the process's open descriptors through Linux's /proc. The directory's own descriptor is in
// the list too, but takes the lowest free number each time, so two snapshots agree when nothing
// leaked. With 0 to 2 open it is 3; if a leaked file holds 3, it becomes 4 and the sets differ.
std::set<std::string> OpenDescriptors() {
    std::set<std::string> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            fds.insert(entry->d_name);
        closedir(dir);
    }
    return fds;
}

}  // namespace lavx_reader_test

using namespace lavx_reader_test;

TEST(LavxMediaFile, StreamsAndDurationsAgreeWithFfprobe) {
    // Stands before the first LavxMade, which would report a failure instead of a skip on a
    // machine without ffmpeg.
    SKIP_WITHOUT_FFMPEG_TOOLS();
    struct Row {
        const char* name;
        bool stillVideo;  // its one video stream is a still picture
    };
    const Row rows[] = {{"tone.flac", false}, {"tone.m4a", false}, {"cover.m4a", true}, {"tone.ogg", false},
                        {"opus.ogg", false},  {"tone.ac3", false}, {"tone.aiff", false}, {"clip.mp4", false},
                        {"clip.ts", false},   {"still.jpg", true}, {"still.png", true},  {"tone.mpa", false}};
    for (const Row& r : rows) {
        const auto path = LavxMade(r.name);
        std::string probed;
        ASSERT_TRUE(RunTool("ffprobe -v error -show_entries stream=index,codec_type,duration:format=duration -of csv=p=0 '" +
                                path.string() + "'",
                            &probed));
        // Lines of streams are "index,type,duration" (a stream of a program comes twice); the
        // container's line is its duration alone.
        std::set<std::string> seen;
        size_t audio = 0, video = 0;
        double audioSeconds = -1, videoSeconds = -1, formatSeconds = -1;
        for (const std::string& line : LavxLines(probed)) {
            const auto comma = line.find(',');
            if (comma == std::string::npos) {
                formatSeconds = std::atof(line.c_str());
                continue;
            }
            // The stream index is the key, so a stream that ffprobe lists again under a program is
            // counted once.
            if (!seen.insert(line.substr(0, comma)).second)
                continue;
            const auto second = line.find(',', comma + 1);
            // For "0,audio,3.000000" the commas are at 1 and 7, which gives the five letters of
            // "audio" and then 3.0. Without a second comma the length is huge and substr stops at
            // the end of the line.
            const std::string kind = line.substr(comma + 1, second - comma - 1);
            const double seconds = second == std::string::npos ? -1 : std::atof(line.c_str() + second + 1);
            if (kind == "audio" && audio++ == 0)
                audioSeconds = seconds;
            else if (kind == "video" && video++ == 0)
                videoSeconds = seconds;
        }
        auto file = LavxOpen(path);
        ASSERT_TRUE(file) << r.name;
        EXPECT_NE(dynamic_cast<media::LavxMediaFile*>(file.get()), nullptr) << r.name;
        EXPECT_EQ(file->GetNumberOfStreams(media::MediaType::Audio), audio) << r.name;
        EXPECT_EQ(file->GetNumberOfStreams(media::MediaType::Video), video) << r.name;
        if (audio) {
            // A container without durations per stream makes ffprobe print a word instead of a
            // number, which atof turns into 0. The duration of the whole container is then the one
            // to compare with.
            const double expected = audioSeconds > 0 ? audioSeconds : formatSeconds;
            EXPECT_NEAR(file->GetOriginAudioDuration(0).GetSeconds(), expected, 0.03) << r.name;
        }
        if (video) {
            const auto format = file->GetOriginVideoFormat(0);
            ASSERT_TRUE(format) << r.name;
            if (r.stillVideo) {
                // A still picture is held to fixed values and not to ffprobe's duration: one
                // frame, lasting 1/25 s.
                EXPECT_EQ(format->GetFrameRate(), ratio::NaturalRatio32(1, 25)) << r.name;
                EXPECT_EQ(file->GetOriginVideoDuration(0).GetCount(), 1) << r.name;
            } else {
                EXPECT_NEAR(file->GetOriginVideoDuration(0).GetSeconds(), videoSeconds, 0.05) << r.name;
            }
        }
    }
}

TEST(LavxMediaFile, RecalculatePositionConvertsAndAligns) {
    struct Row {
        AVRational from;
        ratio::NaturalRatio32 to;
        int64_t value;
        uint32_t alignment;
        int64_t expected;
    };
    // The first row is 1000 ms, so 1 s, and 1 / (1001/30000) = 29.97 gives frame 30. With an
    // alignment of 2230, 48,000 is 21.52 multiples, which rounds to 22 * 2230 = 49,060. Alignments
    // of 0 and 1 both leave the converted value alone.
    const Row rows[] = {
        {{1, 1000}, {1001, 30000}, 1000, 1, 30},      // rounded up
        {{1, 1000}, {1, 48000}, 1000, 1, 48000},      // a plain multiple
        {{1, 90000}, {1, 48000}, 90000, 1, 48000},    // nearest
        {{1, 90000}, {1, 48000}, 90000, 2230, 49060}, // then to the nearest multiple of the alignment
        {{1, 1000000}, {1, 44100}, 2500000, 0, 110250},
        {{1, 1000000}, {1, 44100}, 2500000, 1, 110250},
        {{1, 25}, {1, 25}, 7, 4, 8},                  // equal units: only the alignment
        {{1, 25}, {1, 25}, 0, 4, 0},                  // zero stays
        {{0, 25}, {1, 25}, 7, 1, 7},                  // a ratio without value changes nothing
        {{1, 25}, {1, 0}, 7, 1, 7},
    };
    for (const Row& r : rows) {
        int64_t v = r.value;
        media::RecalculatePosition(r.from, r.to, v, r.alignment);
        EXPECT_EQ(v, r.expected) << r.from.num << "/" << r.from.den << " -> " << r.to.numerator << "/"
                                 << r.to.denominator << " of " << r.value;
    }
}

TEST(LavxMediaFile, MapsContainerTagsAndReadsWaveTagsThroughATemporaryReader) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    struct Row {
        const char* file;
        const wchar_t* name;
        const wchar_t* value;
    };
    // "TITLE" in capitals is no key of the map; "date" and then "creation_time" both set Date.
    const Row rows[] = {
        {"tone.flac", L"Artist", L"Perf"}, {"tone.flac", L"Author", L"Art"},
        {"tone.flac", L"TITLE", L"Tit"},   {"tone.flac", L"Title", L""},
        {"tone.flac", L"Date", L"2021-05-06T07:08:09Z"}, {"tone.flac", L"encoder", L"Lavf"},
        {"tone.mp3", L"Artist", L"Perf"},  {"tone.mp3", L"Title", L"Tit"},
        {"tagged.wav", L"Title", L"WavTitle"}, {"tagged.wav", L"Author", L"WavArt"},
        {"tagged-vorbis.ogg", L"Title", L"VorbisTitle"}, {"tagged-vorbis.ogg", L"Author", L"VorbisArtist"},
        {"tagged-opus.ogg", L"Title", L"OpusTitle"}, {"tagged-opus.ogg", L"Author", L"OpusArtist"},
    };
    // ffprobe shows the Ogg titles and artists as the audio stream's tags.
    for (const char* ogg : {"tagged-vorbis.ogg", "tagged-opus.ogg"}) {
        std::string tags;
        ASSERT_TRUE(RunTool("ffprobe -v error -select_streams a:0 -show_entries stream_tags=title,artist -of csv=p=0 '" +
                                LavxMade(ogg).string() + "'",
                            &tags));
        // The tags are compared with what ffprobe reads from the audio stream, which shows that
        // they come from there and not from the container.
        auto file = LavxOpen(LavxMade(ogg));
        ASSERT_TRUE(file && file->GetFileMetadata()) << ogg;
        const std::string title = text::UTF16_UTF8(file->GetFileMetadata()->Get(L"Title"));
        const std::string artist = text::UTF16_UTF8(file->GetFileMetadata()->Get(L"Author"));
        EXPECT_NE(tags.find(title), std::string::npos) << ogg << ": " << tags;
        EXPECT_NE(tags.find(artist), std::string::npos) << ogg << ": " << tags;
    }
    for (const Row& r : rows) {
        auto file = LavxOpen(LavxMade(r.file));
        ASSERT_TRUE(file) << r.file;
        ASSERT_TRUE(file->GetFileMetadata()) << r.file;
        const std::wstring got = file->GetFileMetadata()->Get(r.name);
        // Only the beginning is compared, because the "encoder" tag goes on with a version number
        // after "Lavf".
        EXPECT_EQ(got.substr(0, std::wcslen(r.value)), r.value) << r.file << " " << text::UTF16_UTF8(r.name);
        // An empty prefix matches any text, so a name that should have no value needs this check
        // of its own.
        if (!*r.value) {
            EXPECT_TRUE(got.empty()) << r.file << " " << text::UTF16_UTF8(r.name);
        }
    }
    auto wave = LavxOpen(LavxMade("tagged.wav"));
    ASSERT_TRUE(wave);
    EXPECT_EQ(dynamic_cast<media::LavxMediaFile*>(wave.get()), nullptr) << "read by the WAVE reader";
    ASSERT_TRUE(LavxSetupAudio(*wave));
    // One second of mono at 44,100 Hz is 44,100 samples. Had the reading of the tags moved the
    // file position, the count would fall short.
    EXPECT_EQ(LavxPullAll(*wave).samples.size(), 44100u) << "the tags' reader left the file where reading starts";
}

TEST(LavxMediaFile, DecodesLosslessStreamsBitExact) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    for (const char* name : {"tone.flac", "tone.aiff"}) {
        const auto path = LavxMade(name);
        auto file = LavxOpen(path);
        ASSERT_TRUE(file) << name;
        ASSERT_TRUE(LavxSetupAudio(*file)) << name;
        const LavxPulled ours = LavxPullAll(*file);
        // Both sides turn the same integers into floats, so the samples are compared without a
        // tolerance. Sizes are compared first, so that a missing tail is told apart from a wrong
        // sample: 3 s of stereo are 264,600 floats.
        const std::vector<float> theirs = LavxFfmpegFloats(path);
        ASSERT_EQ(ours.samples.size(), theirs.size()) << name;
        EXPECT_TRUE(ours.samples == theirs) << name;
        ASSERT_FALSE(ours.audioStarts.empty());
        EXPECT_EQ(ours.audioStarts.front(), 0) << name;
    }
}

TEST(LavxMediaFile, CompressedStreamsDeliverEverySampleTheDecoderGives) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    for (const char* name : {"tone.m4a", "tone.ogg", "opus.ogg", "tone.ac3", "cover.m4a"}) {
        const auto path = LavxMade(name);
        auto file = LavxOpen(path);
        ASSERT_TRUE(file) << name;
        ASSERT_TRUE(LavxSetupAudio(*file)) << name;
        const LavxPulled ours = LavxPullAll(*file);
        // Only the number of samples is compared here, not their values. Decoders hold back
        // samples until they are flushed, so a reader that stopped at the last packet would come
        // out short.
        EXPECT_EQ(ours.samples.size(), LavxFfmpegFloats(path).size()) << name << ": the decoders' tails are drained";
        for (size_t i = 1; i < ours.audioStarts.size(); ++i)
            ASSERT_GT(ours.audioStarts[i], ours.audioStarts[i - 1]) << name;
    }
    // The first buffer stands at its frame's time stamp, not at 0.
    const auto offset = LavxMade("offset.flv");
    std::string firstPts;
    // The interval %+#1 makes ffprobe stop after one packet, so a single time stamp is printed. It
    // should be the 0.5 s of the recipe, which at 44,100 Hz is sample 22,050.
    ASSERT_TRUE(RunTool("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -read_intervals %+#1 -of csv=p=0 '" +
                            offset.string() + "'",
                        &firstPts));
    auto file = LavxOpen(offset);
    ASSERT_TRUE(file);
    ASSERT_TRUE(LavxSetupAudio(*file));
    const media::MediaBuffer first = file->GetMediaData();
    ASSERT_TRUE(first.audio);
    EXPECT_EQ(first.audio->GetAudioPositionCounter(), std::llround(std::atof(firstPts.c_str()) * 44100));
    EXPECT_EQ(first.audio->GetAudioPositionCounter(), 22050);
}

TEST(LavxMediaFile, SeeksStartAtTheAlignedTargetAndMatchFfmpeg) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const auto path = LavxMade("tone.flac");
    auto file = LavxOpen(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(LavxSetupAudio(*file));
    // Whole hundredths of a second, so that ffmpeg's microsecond start is exact too; the order
    // goes back and forth.
    for (int64_t hundredths : {137, 12, 250, 3, 199, 71}) {
        // A hundredth of a second is 441 samples at 44,100 Hz, so 137 becomes sample 60,417, with
        // nothing to round on either side.
        const int64_t sample = hundredths * 441;
        ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(sample, 44100))) << hundredths;
        const media::MediaBuffer first = file->GetMediaData();
        ASSERT_TRUE(first.audio) << hundredths;
        EXPECT_EQ(first.audio->GetAudioPositionCounter(), sample) << hundredths;
        char start[32];
        std::snprintf(start, sizeof start, "-ss %.2f", hundredths / 100.0);
        const std::vector<float> theirs = LavxFfmpegFloats(path, start, "-t 0.05");
        const auto* ours = reinterpret_cast<const float*>(first.audio->GetMemoryPtr());
        // The reader's first buffer and ffmpeg's 0.05 s, which is 4,410 floats, need not have the
        // same length, so the shared part is compared. The check that n is above 0 keeps an empty
        // result from passing.
        const size_t n = std::min<size_t>(theirs.size(), first.audio->GetDataSize() / sizeof(float));
        ASSERT_GT(n, 0u);
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(n), ours)) << hundredths;
    }
}

TEST(LavxMediaFile, TwentyFourBitMsbFirstPcmReadsAsItsByteSwappedLsbFirstCopy) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed";
    const auto aiff = LavxFolder() / "msb24.aiff";
    const auto wave = LavxFolder() / "lsb24.wav";
    // With -R sox repeats the same noise in each run. The order of the redirections matters: error
    // text goes where the output went before, and only then is the output thrown away.
    ASSERT_TRUE(RunTool("sox -R -n -r 48000 -b 24 -c 2 '" + aiff.string() +
                        "' synth 1.3 pinknoise pinknoise vol 0.5 2>&1 >/dev/null"));
    ASSERT_TRUE(RunTool("sox '" + aiff.string() + "' -e signed-integer -b 24 -L '" + wave.string() + "' 2>&1 >/dev/null"));
    std::vector<std::vector<uint8_t>> bytes;
    // Both files hold the same samples, AIFF with the most significant byte first and the other
    // with the least. Asking for PCM24Fixed leaves the 24-bit values as they are, so the two reads
    // have to agree byte for byte.
    for (const auto& path : {aiff, wave}) {
        auto file = LavxOpen(path);
        ASSERT_TRUE(file && file->GetOriginAudioFormat(0)) << path;
        auto format = std::make_shared<media::AudioFormat>();
        format->Setup(media::AudioCodecType::PCM24Fixed, 48000, 2);
        ASSERT_TRUE(file->SetupAudioStreaming(0, format, L"audio")) << path;
        std::vector<uint8_t> all;
        for (int guard = 0; guard < 10000; ++guard) {
            const media::MediaBuffer b = file->GetMediaData();
            if (!b.audio)
                break;
            all.insert(all.end(), b.audio->GetMemoryPtr(), b.audio->GetMemoryPtr() + b.audio->GetDataSize());
        }
        bytes.push_back(std::move(all));
    }
    // 1.3 s at 48,000 Hz are 62,400 frames of two channels with three bytes each, 374,400 bytes.
    // It also rules out that two empty reads count as equal.
    EXPECT_EQ(bytes[0].size(), size_t(62400) * 2 * 3);
    EXPECT_TRUE(bytes[0] == bytes[1]);
}

TEST(LavxMediaFile, AfterASeekOpusAndAacMatchTheDecodeFromTheStart) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    for (const char* name : {"noise-opus.ogg", "noise.m4a"}) {
        SCOPED_TRACE(name);
        const auto path = LavxMade(name);
        auto whole = LavxOpen(path);
        ASSERT_TRUE(whole && LavxSetupAudio(*whole));
        const LavxPulled reference = LavxPullAll(*whole);
        ASSERT_FALSE(reference.audioStarts.empty());
        // The stream's first buffer need not stand at 0, so this position is taken off before a
        // frame number becomes an index into the reference.
        const int64_t origin = reference.audioStarts.front();
        double worst = 999;
        for (const double t : {0.5, 1.7371, 3.0, 4.25}) {
            // A new reader is opened for each target, so the decoder carries no state over from
            // the seek before.
            auto file = LavxOpen(path);
            ASSERT_TRUE(file && LavxSetupAudio(*file));
            ASSERT_TRUE(file->SetMediaPosition(t));
            const LavxPulled got = LavxPullAll(*file, 8);
            ASSERT_FALSE(got.audioStarts.empty());
            // The target is the whole frame at or before t: 1.7371 s is 83,380.8 frames and gives
            // 83,380. The small addend keeps a product that falls a hair below a whole number from
            // losing a frame.
            const int64_t frame = static_cast<int64_t>(std::floor(t * 48000 + 1e-6));
            EXPECT_EQ(got.audioStarts.front(), frame) << t;
            const size_t from = static_cast<size_t>(frame - origin) * 2;
            // Compares at most 4,096 stereo frames after the target, where a decoder that has not
            // settled would differ most. The lower limit of 2,048 frames keeps a very short read
            // from passing.
            const size_t n = std::min<size_t>(4096 * 2, got.samples.size());
            ASSERT_GE(n, 2048u * 2);
            ASSERT_LE(from + n, reference.samples.size());
            double signal = 0, noise = 0;
            for (size_t i = 0; i < n; ++i) {
                const double r = reference.samples[from + i];
                signal += r * r;
                noise += (got.samples[i] - r) * (got.samples[i] - r);
            }
            // Identical samples have no noise to divide by, so they get a fixed 999. The limit of
            // 60 dB below means that the energy of the error is at most a millionth of the
            // signal's.
            const double snr = noise == 0 ? 999.0 : 10 * std::log10(signal / noise);
            EXPECT_GE(snr, 60.0) << "at " << t << " s";
            worst = std::min(worst, snr);
        }
        RecordProperty(std::string("worst SNR after a seek, ") + name, std::to_string(worst));
        std::printf("[ figures  ] %s: worst SNR after a seek %.1f dB\n", name, worst);
    }
}

TEST(LavxMediaFile, VideoFramesMatchFfprobeAndSeeksLandOnTheFrame) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const auto path = LavxMade("clip.mp4");
    std::string probed;
    ASSERT_TRUE(RunTool("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of csv=p=0 '" +
                            path.string() + "'",
                        &probed));
    std::vector<int64_t> expected;
    for (const std::string& line : LavxLines(probed))
        expected.push_back(std::llround(std::atof(line.c_str()) * 25));
    ASSERT_EQ(expected.size(), 75u);

    auto file = LavxOpen(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(LavxSetupVideo(*file, 320, 240)) << "same size and pixel type: copied";
    ASSERT_TRUE(LavxSetupAudio(*file));
    LavxPulled all = LavxPullAll(*file);
    EXPECT_EQ(all.videoFrames, expected);
    EXPECT_EQ(all.samples.size(), LavxFfmpegFloats(path).size());

    // A seek by frames lands on that frame, whose picture is the one ffmpeg decodes there.
    const int64_t target = 37;
    ASSERT_TRUE(file->SetMediaPosition(media::VideoPosition(target, {1, 25})));
    media::VideoBufferPtr picture;
    // Audio buffers may come before the picture after the seek, so a few buffers are passed over
    // until the first video appears.
    for (int i = 0; i < 10 && !picture; ++i)
        picture = file->GetMediaData().video;
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetVideoPositionCounter(), target);
    std::string raw;
    ASSERT_TRUE(RunTool("ffmpeg -nostdin -v error -ss 1.48 -i '" + path.string() +
                            "' -frames:v 1 -f rawvideo -pix_fmt yuv420p -",
                        &raw));
    // In YUV420P the two colour planes have half the width and height: 76,800 bytes plus twice
    // 19,200 make 115,200.
    ASSERT_EQ(raw.size(), 320u * 240 * 3 / 2);
    size_t at = 0;
    for (uint32_t plane = 0; plane < 3; ++plane) {
        const uint32_t w = plane ? 160 : 320, h = plane ? 120 : 240;
        // Goes line by line because a line of the buffer may be longer in memory than the picture
        // is wide, while ffmpeg writes the lines without gaps. The offset at moves on by the
        // visible width only.
        for (uint32_t y = 0; y < h; ++y, at += w)
            ASSERT_EQ(std::memcmp(picture->GetPlaneMemoryPtr(plane) + y * picture->GetPlaneLineSize(plane),
                                  raw.data() + at, w),
                      0)
                << "plane " << plane << " line " << y;
    }
}

TEST(LavxMediaFile, ConvertsPicturesAndKeepsUnplayedStreamsOutOfMemory) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    {
        auto file = LavxOpen(LavxMade("clip.ts"));
        ASSERT_TRUE(file);
        ASSERT_TRUE(LavxSetupVideo(*file, 160, 120)) << "half size: through the scaler";
        const media::MediaBuffer b = file->GetMediaData();
        ASSERT_TRUE(b.video);
        EXPECT_EQ(b.video->GetPixelWidth(), 160u);
        EXPECT_EQ(b.video->GetPixelHeight(), 120u);
    }
    // Only the audio of a video file: the video packets are dropped as they are read.
    auto file = LavxOpen(LavxMade("clip.mp4"));
    ASSERT_TRUE(file);
    auto* reader = dynamic_cast<media::LavxMediaFile*>(file.get());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(LavxSetupAudio(*file));
    size_t mostQueued = 0;
    const LavxPulled audio = LavxPullAll(*file, 100000, [&] {
        // Looked at after each audio buffer and not at the end, when the queue could be empty even
        // if video packets had piled up on the way.
        mostQueued = std::max(mostQueued, reader->_GetVideoChannel(0)->packets.size());
    });
    EXPECT_EQ(mostQueued, 0u);
    EXPECT_TRUE(audio.videoFrames.empty());
    EXPECT_EQ(audio.samples.size(), LavxFfmpegFloats(LavxMade("clip.mp4")).size());

    // A picture alone is one still frame and cannot be positioned.
    for (const char* name : {"still.jpg", "still.png"}) {
        auto still = LavxOpen(LavxMade(name));
        ASSERT_TRUE(still) << name;
        ASSERT_TRUE(LavxSetupVideo(*still, 64, 48)) << name;
        const LavxPulled frames = LavxPullAll(*still);
        EXPECT_EQ(frames.videoFrames, std::vector<int64_t>{0}) << name;
        // The seek is refused even to time 0, where the only frame stands.
        EXPECT_FALSE(still->SetMediaPosition(0.0)) << name;
    }
}

// When one of two streams ends early, the other is not read ahead for it until the file ends:
// the queue stays within a second or two of media, and every buffer of both streams comes out.
TEST(LavxMediaFile, AStreamThatEndsEarlyLeavesTheQueueBounded) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    for (const char* name : {"short-video.mov", "short-audio.mov"}) {
        SCOPED_TRACE(name);
        auto file = LavxOpen(LavxMade(name));
        ASSERT_TRUE(file);
        auto* reader = dynamic_cast<media::LavxMediaFile*>(file.get());
        ASSERT_TRUE(reader);
        ASSERT_TRUE(LavxSetupAudio(*file));
        ASSERT_TRUE(LavxSetupVideo(*file, 64, 48));
        size_t mostQueued = 0;
        const LavxPulled pulled =
            LavxPullAll(*file, 100000, [&] { mostQueued = std::max(mostQueued, reader->MediaQueueSize()); });
        // About two seconds of media at most: 50 frames, or 86 audio buffers of 1,024 frames;
        // the nine seconds of the longer stream would be more than twice that.
        EXPECT_LE(mostQueued, 100u);
        EXPECT_EQ(pulled.samples.size(), LavxFfmpegFloats(LavxMade(name)).size());
        const size_t frames = std::string(name) == "short-video.mov" ? 25 : 250;
        EXPECT_EQ(pulled.videoFrames.size(), frames);
    }
}

TEST(LavxMediaFile, ContainersThatReferToOtherFilesOpenNothing) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const auto dir = LavxFolder() / "refs";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(LavxMade("tone.flac"), dir / "secret.flac", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(LavxMade("clip.ts"), dir / "secret.ts", std::filesystem::copy_options::overwrite_existing);
    // The lists are text under the names of media files, so a library that goes by content could
    // take them for a concat script or a playlist and open what they name. They refer to the files
    // in different ways: relative, absolute and with a file: prefix.
    std::ofstream(dir / "concat.mp4") << "ffconcat version 1.0\nfile secret.flac\nfile " << (dir / "secret.flac").string()
                                      << "\n";
    std::ofstream(dir / "playlist.ts") << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.0,\nsecret.ts\n#EXT-X-ENDLIST\n";
    std::ofstream(dir / "playlist.m4a") << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.0,\nfile:secret.ts\n";

    // The watches are set after the copies are made, so the copying itself leaves no events.
    // IN_NONBLOCK is needed because a read without events would otherwise wait for ever.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir / "secret.flac").c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(watch, (dir / "secret.ts").c_str(), IN_OPEN | IN_ACCESS), 0);
    for (const char* name : {"concat.mp4", "playlist.ts", "playlist.m4a"}) {
        auto file = LavxOpen(dir / name);
        // Whether such a file opens at all is left open here. If it does, it is read as well,
        // since a reference might be followed only when data is asked for.
        if (file && LavxSetupAudio(*file))
            LavxPullAll(*file, 1000);
    }
    char events[4096];
    // With no event waiting, a non-blocking read returns -1. A result above 0 would mean that one
    // of the two files was opened or read.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "a referenced file was opened";
    close(watch);
}

TEST(LavxMediaFile, IoCallbacksAndFailedOpensReleaseEverythingOnce) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const auto path = LavxMade("tone.flac");
    const auto size = std::filesystem::file_size(path);
    {
        const std::wstring wpath = text::UTF8_UTF16(path.string());
        media::LavxMediaFile reader(fs::FsPointer()->OpenFile(wpath.c_str(), fs::kOpenRead, 0), wpath, size);
        ASSERT_TRUE(reader.IsOpened());
        uint8_t buffer[64];
        // The callbacks are called directly, with the reader as their opaque pointer. AVSEEK_SIZE
        // asks for the file's size; combined with AVSEEK_FORCE, neither it nor a plain seek is
        // accepted.
        EXPECT_EQ(media::LavxMediaFile::_avfmt_SeekFile(&reader, 0, AVSEEK_SIZE), static_cast<int64_t>(size));
        EXPECT_EQ(media::LavxMediaFile::_avfmt_SeekFile(&reader, 0, SEEK_SET | AVSEEK_FORCE), -1);
        EXPECT_EQ(media::LavxMediaFile::_avfmt_SeekFile(&reader, 0, AVSEEK_SIZE | AVSEEK_FORCE), -1);
        // The reads that follow depend on this position: ten bytes from the end, a read of 64
        // gives 10 and the next gives AVERROR_EOF, which libavformat expects at the end of a file
        // instead of 0. A request for no bytes still returns 0.
        EXPECT_EQ(media::LavxMediaFile::_avfmt_SeekFile(&reader, -10, SEEK_END), static_cast<int64_t>(size) - 10);
        EXPECT_EQ(media::LavxMediaFile::_avfmt_ReadFile(&reader, buffer, 64), 10);
        EXPECT_EQ(media::LavxMediaFile::_avfmt_ReadFile(&reader, buffer, 64), AVERROR_EOF);
        EXPECT_EQ(media::LavxMediaFile::_avfmt_ReadFile(&reader, buffer, 0), 0);
        EXPECT_EQ(media::LavxMediaFile::_avfmt_SeekFile(&reader, 0, 7), -1);
    }
    // Cut, unknown and mislabelled files are declined and closed exactly once.
    const auto dir = LavxFolder() / "bad";
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> bytes = lavx_test::ReadFileBytes(LavxMade("clip.mp4"));
    const std::string clip(bytes.begin(), bytes.end());
    // The cut file keeps 2,000 bytes of an MP4 whose index ffmpeg writes at the end, so the index
    // is lost. The others have contents that do not belong to their extension: MP4 data named as
    // Matroska, plain letters, and subtitles.
    std::ofstream(dir / "cut.mp4", std::ios::binary) << clip.substr(0, 2000);
    std::ofstream(dir / "clip.mkv", std::ios::binary) << clip;
    std::ofstream(dir / "text.ogg") << std::string(5000, 'x');
    std::ofstream(dir / "subtitles.mp4") << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
    for (const char* name : {"cut.mp4", "clip.mkv", "text.ogg", "subtitles.mp4"}) {
        // The snapshots are taken around a single open, so a descriptor that a refused file leaves
        // behind is reported under that file's name.
        const auto before = OpenDescriptors();
        EXPECT_FALSE(LavxOpen(dir / name)) << name;
        EXPECT_EQ(OpenDescriptors(), before) << name;
    }
}
