/*
 * Checks the two-way mapping between FFmpeg's codec, sample and pixel identifiers and the media
 * library's own types, and the audio and video formats built from FFmpeg streams. The table tests
 * call the lookup functions directly. The format tests then go through CreateLavxAudioFormat and
 * CreateLavxVideoFormat, which are given an AVStream, first one filled in by hand and then one
 * opened from a generated file. For generated files, ffmpeg writes the file, ffprobe describes it
 * as JSON, and the same file is opened through libavformat so that both readings can be compared.
 * Each stream belongs to its format context, so the formats are built and examined while that
 * context is still open.
 */
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio-format-lavx.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "create-lavx-audio-format.h"
#include "create-lavx-video-format.h"
#include "json/json_value.h"
#include "lavx_test_tools.h"
#include "video-format-lavx.h"
#include "video-format.h"

using media::AudioCodecType;
using media::ColorSpace;
using media::VideoCodecType;
namespace lavx = media::lavx;

// Codec ids are checked in one direction only, from FFmpeg to the library, because several ids
// share a type and could not be turned back. Sample formats are checked both ways.
TEST(LavxBridges, AudioTablesBothWays) {
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_NONE), AudioCodecType::Undefined);
    // Byte order and layout are part of the library's type: the big-endian ids give the M types,
    // and a planar big-endian id gives PM.
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S24LE), AudioCodecType::PCM24Fixed);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S16BE_PLANAR), AudioCodecType::PCM16FixedPM);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_PCM_F64BE), AudioCodecType::PCM64FloatM);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_MP2), AudioCodecType::MP2);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_AC3), AudioCodecType::AC3);
    // An audio codec without a type of its own becomes AC_OTHER, and this includes plain 8-bit
    // signed PCM. Undefined is kept for ids that are not audio at all, such as the video and text
    // ids below.
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_OPUS), AudioCodecType::AC_OTHER);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S8), AudioCodecType::AC_OTHER);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_H264), AudioCodecType::Undefined);
    EXPECT_EQ(lavx::MatchLavxAudioCodecType(AV_CODEC_ID_TEXT), AudioCodecType::Undefined);

    // The plain sample formats map both ways; the others only one way or not at all.
    for (int f = AV_SAMPLE_FMT_U8; f <= AV_SAMPLE_FMT_DBLP; ++f) {
        // The loop relies on FFmpeg's enum order: five packed formats from U8 to DBL, then the
        // same five as planar, ending at DBLP. The 64-bit integer formats come after DBLP, so they
        // are outside the range and S64 is tested separately.
        const auto fmt = static_cast<AVSampleFormat>(f);
        const AudioCodecType type = lavx::MatchLavxAudioSampleFmt(fmt);
        // This has to stop the test, since the checks below ask for the PCM layout of the type and
        // need a real one.
        ASSERT_NE(type, AudioCodecType::Undefined) << f;
        EXPECT_EQ(lavx::GetLavxAudioSampleFmt(type), fmt) << f;
        EXPECT_EQ(media::IsPcmPlanarAudioType(type), av_sample_fmt_is_planar(fmt) != 0) << f;
        EXPECT_EQ(media::GetPcmFormatInfo(type).bytesPerSample, uint32_t(av_get_bytes_per_sample(fmt))) << f;
    }
    EXPECT_EQ(lavx::MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_S64), AudioCodecType::Undefined);
    EXPECT_EQ(lavx::MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_NONE), AudioCodecType::Undefined);
    // FFmpeg has no sample format for packed 24-bit samples, a fixed big-endian order or
    // compressed data, so the lookup must answer NONE and not the nearest match.
    for (auto t : {AudioCodecType::PCM24Fixed, AudioCodecType::PCM16FixedM, AudioCodecType::PCM32FloatPM,
                   AudioCodecType::MP3, AudioCodecType::Undefined})
        EXPECT_EQ(lavx::GetLavxAudioSampleFmt(t), AV_SAMPLE_FMT_NONE);
}

TEST(LavxBridges, VideoTablesBothWays) {
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_NONE), VideoCodecType::Undefined);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_MPEG1VIDEO), VideoCodecType::MPEG2);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_MPEG2VIDEO), VideoCodecType::MPEG2);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_MPEG4), VideoCodecType::MPEG4P2);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_H264), VideoCodecType::H264AVC);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_HEVC), VideoCodecType::H265HEVC);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_RAWVIDEO), VideoCodecType::VC_OTHER);
    EXPECT_EQ(lavx::MatchLavxVideoCodecType(AV_CODEC_ID_MP3), VideoCodecType::Undefined);

    // The loop counts on the numeric values of VideoCodecType: 1 to 12 must be exactly types that
    // have an FFmpeg pixel format. Inserting or renumbering an enumerator in that range breaks
    // this test.
    for (uint32_t t = 1; t <= 12; ++t) {
        const auto type = static_cast<VideoCodecType>(t);
        const AVPixelFormat fmt = lavx::GetLavxVideoPixelType(type);
        ASSERT_NE(fmt, AV_PIX_FMT_NONE) << t;
        EXPECT_EQ(lavx::MatchLavxVideoPixelType(fmt), type) << t;
    }
    // The full-range J formats fold into the ordinary YUV types, so the type alone no longer tells
    // the range. That information reaches the format through its colour space, as the YUVJ422P
    // case further down shows.
    EXPECT_EQ(lavx::MatchLavxVideoPixelType(AV_PIX_FMT_YUVJ420P), VideoCodecType::YUV420P);
    EXPECT_EQ(lavx::MatchLavxVideoPixelType(AV_PIX_FMT_YUVJ444P), VideoCodecType::YUV444P);
    for (auto f : {AV_PIX_FMT_GRAY8, AV_PIX_FMT_UYVY422, AV_PIX_FMT_ARGB, AV_PIX_FMT_PAL8, AV_PIX_FMT_NONE,
                   AV_PIX_FMT_YUV420P10LE})
        EXPECT_EQ(lavx::MatchLavxVideoPixelType(f), VideoCodecType::Undefined) << f;
    for (auto t : {VideoCodecType::Undefined, VideoCodecType::H264AVC, VideoCodecType::VC_OTHER})
        EXPECT_EQ(lavx::GetLavxVideoPixelType(t), AV_PIX_FMT_NONE);
}

namespace {

// A stream of our own making for the descriptions that no real file gives.
struct LavxBridgeStream {
    // The context must be declared before the stream, because members are initialised in
    // declaration order and the stream is created inside the context. Freeing the context also
    // frees its streams, so the stream gets no release of its own.
    AVFormatContext* ctx = avformat_alloc_context();
    AVStream* stream = avformat_new_stream(ctx, nullptr);
    ~LavxBridgeStream() { avformat_free_context(ctx); }
};

}  // namespace

TEST(LavxBridges, FormatsFromStreamDescriptions) {
    {
        // One stream serves all the steps of this block. Only the fields assigned between steps
        // change, so the rate, channel layout and audio codec type set here still hold for the
        // later codecs.
        LavxBridgeStream s;
        s.stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        s.stream->codecpar->codec_id = AV_CODEC_ID_PCM_S24LE;
        s.stream->codecpar->sample_rate = 48000;
        av_channel_layout_default(&s.stream->codecpar->ch_layout, 2);
        auto f = lavx::CreateLavxAudioFormat(*s.stream);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->GetCodecType(), AudioCodecType::PCM24Fixed);
        EXPECT_EQ(f->GetSampleFrequency(), 48000u);
        EXPECT_EQ(f->GetNumberOfChannels(), 2u);
        // PCM is fully described by type, rate and channel count, so no codec-specific record is
        // attached. The same audio stream must also be refused as a video format.
        EXPECT_FALSE(f->GetCodecSpecificParameters());
        EXPECT_FALSE(lavx::CreateLavxVideoFormat(*s.stream));

        s.stream->codecpar->codec_id = AV_CODEC_ID_MP3;
        // The record keeps kilobits per second, cut down by integer division: 999 / 1000 gives 0,
        // where rounding would have given 1.
        s.stream->codecpar->bit_rate = 999;
        f = lavx::CreateLavxAudioFormat(*s.stream);
        auto* mp3 = static_cast<media::Mp3AudioCodecParameters*>(*f->GetCodecSpecificParameters());
        ASSERT_NE(mp3, nullptr);
        EXPECT_EQ(mp3->BitRate, 0u);
        EXPECT_EQ(mp3->Flags, media::Mpeg1AudioFmtFlag::Original);
        EXPECT_EQ(mp3->Layer, media::Mpeg1AudioLayer::Undefined);

        // The mp3 pointer was taken from the previous format, so it is not read again once f is
        // replaced.
        s.stream->codecpar->codec_id = AV_CODEC_ID_OPUS;
        f = lavx::CreateLavxAudioFormat(*s.stream);
        EXPECT_EQ(f->GetCodecType(), AudioCodecType::AC_OTHER);
        auto* other = static_cast<media::LavxAudioCodecParameters*>(*f->GetCodecSpecificParameters());
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->GetAvCodecParameters()->codec_id, AV_CODEC_ID_OPUS);
        // A different address shows that the record holds its own parameters object and does not
        // point at the stream's, which goes away with the context.
        EXPECT_NE(other->GetAvCodecParameters(), s.stream->codecpar);

        // The stream's codec_type still says audio here, so the codec id alone is enough to make
        // the creation fail.
        s.stream->codecpar->codec_id = AV_CODEC_ID_H264;
        EXPECT_FALSE(lavx::CreateLavxAudioFormat(*s.stream));
    }
    {
        // The colour-space rules, first that applies.
        struct Case {
            AVColorSpace space;
            AVColorRange range;
            AVPixelFormat pix;
            ColorSpace expected;
        };
        // The first two rows fix the order. Full range wins over the BT.709 matrix and gives JPEG,
        // but RGB wins over full range. With limited range the matrix decides, and FCC and SMPTE
        // 240M count as BT.601. With nothing specified, a J pixel format still means JPEG, and a
        // plain one leaves the space Undefined.
        const Case cases[] = {
            {AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, ColorSpace::JPEG},
            {AVCOL_SPC_RGB, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, ColorSpace::RGB},
            {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, ColorSpace::BT_709},
            {AVCOL_SPC_FCC, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, ColorSpace::BT_601},
            {AVCOL_SPC_SMPTE240M, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, ColorSpace::BT_601},
            {AVCOL_SPC_BT2020_CL, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, ColorSpace::BT_2020},
            {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ422P, ColorSpace::JPEG},
            {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, ColorSpace::Undefined},
        };
        for (const auto& c : cases) {
            // A fresh stream for each row keeps the colour fields of one case from leaking into
            // the next.
            LavxBridgeStream s;
            s.stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            s.stream->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
            s.stream->codecpar->color_space = c.space;
            s.stream->codecpar->color_range = c.range;
            s.stream->codecpar->format = c.pix;
            s.stream->codecpar->width = 32;
            s.stream->codecpar->height = 16;
            // The format stores the frame period, not the rate, so 25/1 frames per second is
            // expected back as numerator 1 and denominator 25.
            s.stream->r_frame_rate = {25, 1};
            auto f = lavx::CreateLavxVideoFormat(*s.stream);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->GetColorSpace(), c.expected) << c.space << " " << c.range << " " << c.pix;
            EXPECT_EQ(f->GetCodecType(), VideoCodecType::VC_OTHER);
            EXPECT_EQ(f->GetFrameRate().numerator, 1u);
            EXPECT_EQ(f->GetFrameRate().denominator, 25u);
            EXPECT_NE(static_cast<media::LavxVideoCodecParameters*>(*f->GetCodecSpecificParameters()), nullptr);
        }
    }
}

namespace {

// Fields that ffprobe leaves out stay zero or empty, which lets the comparisons work for both
// audio and video streams.
struct ProbedStream {
    std::string codecName;
    int sampleRate = 0, channels = 0, width = 0, height = 0, extradataSize = 0;
    long bitRate = 0;
    std::string frameRate, colorSpace, colorRange;
};

// The first stream of the file as ffprobe reports it.
bool ProbeFirstStream(const std::string& path, ProbedStream& out) {
    std::string text;
    if (!lavx_test::RunTool("ffprobe -v error -show_streams -of json " + path, &text))
        return false;
    JSON::Value json;
    if (!JSON::Value::Parse(std::string_view(text), json))
        return false;
    const JSON::Value& s = json[L"streams"][0];
    auto str = [&s](const wchar_t* key) {
        // Characters are narrowed one by one, which is enough for the ASCII codec names, numbers
        // and ratios read here but would spoil other text.
        std::wstring w = s.TryGet<std::wstring>(key, L"");
        return std::string(w.begin(), w.end());
    };
    out.codecName = str(L"codec_name");
    // ffprobe writes the sample rate and bit rate as JSON strings but channels, width and height
    // as numbers, hence the two ways of reading. A missing string comes back empty, and atoi turns
    // that into 0.
    out.sampleRate = std::atoi(str(L"sample_rate").c_str());
    out.channels = s.TryGet<int>(L"channels", 0);
    out.width = s.TryGet<int>(L"width", 0);
    out.height = s.TryGet<int>(L"height", 0);
    out.extradataSize = s.TryGet<int>(L"extradata_size", 0);
    out.bitRate = std::atol(str(L"bit_rate").c_str());
    out.frameRate = str(L"r_frame_rate");
    out.colorSpace = str(L"color_space");
    out.colorRange = str(L"color_range");
    return true;
}

// Opens the file and hands its first stream to check.
template <class Check>
void WithFirstStream(const std::string& path, Check check) {
    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* ctx = nullptr;
    // A failed ASSERT returns only from this helper, not from the test that called it, so the
    // caller's loop goes on to its next file. The macro also requires the function to return void.
    ASSERT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0) << path;
    ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    ASSERT_GE(ctx->nb_streams, 1u);
    // The stream lives only until the context is closed below, so check must not keep a reference
    // to it. An ASSERT failing inside a lambda leaves just the lambda, and the close still runs.
    check(*ctx->streams[0]);
    avformat_close_input(&ctx);
}

}  // namespace

// Files made by ffmpeg's own generators: the formats made from their streams agree with what
// ffprobe reports of them.
TEST(LavxBridges, FormatsOfRealFilesAgreeWithFfprobe) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    lavx_test::TempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    // The sine source is mono, so -ac 2 is what makes these files stereo.
    const std::string sine = "-f lavfi -i sine=f=440:r=44100:d=0.3 -ac 2 ";
    struct AudioCase {
        // The extension makes ffmpeg choose the container. The output path is appended after args,
        // so args must hold the whole input and encoder part of the command.
        const char* file;
        std::string args;
        AudioCodecType type;
    };
    const AudioCase audio[] = {
        {"pcm.wav", sine + "-c:a pcm_s16le", AudioCodecType::PCM16Fixed},
        {"pcm24.wav", "-f lavfi -i sine=r=48000:d=0.3 -ac 1 -c:a pcm_s24le", AudioCodecType::PCM24Fixed},
        {"a.mp3", sine + "-c:a libmp3lame -b:a 128k", AudioCodecType::MP3},
        {"a.mp2", sine + "-c:a mp2 -b:a 192k", AudioCodecType::MP2},
        {"a.m4a", sine + "-c:a aac -b:a 96k", AudioCodecType::AAC},
        {"a.ac3", "-f lavfi -i sine=r=48000:d=0.3 -ac 2 -c:a ac3 -b:a 192k", AudioCodecType::AC3},
        {"a.flac", sine + "-c:a flac", AudioCodecType::AC_OTHER},
    };
    for (const auto& c : audio) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir.Path() / c.file).string();
        ASSERT_TRUE(lavx_test::RunTool("ffmpeg -v error -y " + c.args + " " + path));
        ProbedStream probe;
        ASSERT_TRUE(ProbeFirstStream(path, probe));
        WithFirstStream(path, [&](const AVStream& stream) {
            auto f = lavx::CreateLavxAudioFormat(stream);
            ASSERT_TRUE(f);
            EXPECT_TRUE(f->IsValidAudioFormat());
            EXPECT_EQ(f->GetCodecType(), c.type);
            EXPECT_EQ(int(f->GetSampleFrequency()), probe.sampleRate);
            EXPECT_EQ(int(f->GetNumberOfChannels()), probe.channels);
            auto pars = f->GetCodecSpecificParameters();
            // A codec record must be present exactly when the type counts as compressed. The casts
            // below dereference pars and rely on this for their codec types.
            EXPECT_EQ(bool(pars), media::IsCompressedAudioType(c.type));
            if (c.type == AudioCodecType::MP3 || c.type == AudioCodecType::MP2) {
                // The MP3 record is cast to its own class first and then to the shared MPEG-1
                // base, so that both branches of the conditional end in one pointer type.
                auto* mp = c.type == AudioCodecType::MP3
                               ? static_cast<media::Mpeg1AudioCodecParameters*>(static_cast<media::Mp3AudioCodecParameters*>(*pars))
                               : static_cast<media::Mp2AudioCodecParameters*>(*pars);
                ASSERT_NE(mp, nullptr);
                // ffprobe gives bits per second and the record kilobits, so a probed 192000 must
                // match 192.
                EXPECT_EQ(long(mp->BitRate), probe.bitRate / 1000);
            }
            // Stays null for PCM, MP3 and MP2, whose records are not read for FFmpeg parameters
            // here, and the comparison below is then skipped.
            const AVCodecParameters* held = nullptr;
            if (c.type == AudioCodecType::AAC)
                held = static_cast<media::AacAudioCodecParameters*>(*pars)->GetAvCodecParameters();
            if (c.type == AudioCodecType::AC3)
                held = static_cast<media::AC3AudioCodecParameters*>(*pars)->GetAvCodecParameters();
            if (c.type == AudioCodecType::AC_OTHER)
                held = static_cast<media::LavxAudioCodecParameters*>(*pars)->GetAvCodecParameters();
            if (held) {
                EXPECT_EQ(std::string(avcodec_get_name(held->codec_id)), probe.codecName);
                // Checks that the codec's setup bytes were carried over in full. If ffprobe
                // reports none, both sides are 0.
                EXPECT_EQ(held->extradata_size, probe.extradataSize);
                EXPECT_EQ(held->ch_layout.nb_channels, probe.channels);
            }
        });
    }

    const std::string testsrc = "-f lavfi -i testsrc=s=320x240:r=25:d=0.4 ";
    struct VideoCase {
        const char* file;
        std::string args;
        VideoCodecType type;
        ColorSpace cs;
    };
    // The rows reach the colour rules through real encoders: limited-range BT.709 keeps its
    // matrix, untagged MPEG video stays Undefined, and full-range MJPEG gives JPEG. The 30000/1001
    // rate checks that the fraction stays exact: it is stored as the period 1001/30000 and turned
    // back over for the comparison.
    const VideoCase video[] = {
        {"v.mp4", testsrc + "-c:v libx264 -pix_fmt yuv420p -colorspace bt709 -color_range tv", VideoCodecType::H264AVC,
         ColorSpace::BT_709},
        {"v.mpg", testsrc + "-c:v mpeg2video", VideoCodecType::MPEG2, ColorSpace::Undefined},
        {"v.avi", testsrc + "-c:v mjpeg", VideoCodecType::VC_OTHER, ColorSpace::JPEG},
        {"v2.mp4", "-f lavfi -i testsrc=s=176x144:r=30000/1001:d=0.2 -c:v mpeg4", VideoCodecType::MPEG4P2,
         ColorSpace::Undefined},
    };
    for (const auto& c : video) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir.Path() / c.file).string();
        ASSERT_TRUE(lavx_test::RunTool("ffmpeg -v error -y " + c.args + " " + path));
        ProbedStream probe;
        ASSERT_TRUE(ProbeFirstStream(path, probe));
        WithFirstStream(path, [&](const AVStream& stream) {
            auto f = lavx::CreateLavxVideoFormat(stream);
            ASSERT_TRUE(f);
            EXPECT_TRUE(f->IsValidVideoFormat());
            EXPECT_EQ(f->GetCodecType(), c.type);
            EXPECT_EQ(int(f->GetPixelWidth()), probe.width);
            EXPECT_EQ(int(f->GetPixelHeight()), probe.height);
            // The format keeps the frame period: ffprobe's rate upside down.
            EXPECT_EQ(std::to_string(f->GetFrameRate().denominator) + "/" + std::to_string(f->GetFrameRate().numerator),
                      probe.frameRate);
            EXPECT_EQ(f->GetColorSpace(), c.cs) << probe.colorSpace << " " << probe.colorRange;
            // Unlike PCM audio, each of these video codecs must carry a record, whether it has a
            // type of its own or falls under VC_OTHER.
            ASSERT_TRUE(f->GetCodecSpecificParameters());
            // The record's description names the codec ffprobe names.
            EXPECT_NE(f->GetCodecDecriptionString().find(L": lavc:" + std::wstring(probe.codecName.begin(), probe.codecName.end())),
                      std::wstring::npos);
        });
    }
}
