// Decoding a 10-minute 320 kbit/s MP3 to float: MPEG::Decoder, libmpg123 alone and FFmpeg's MP3
// decoder. Encoding 10 s of stereo: MPEG::Encoder against LAME and twolame called directly.
// The MP3 is made once by ffmpeg in the temporary folder.

#include <benchmark/benchmark.h>
#include <lame.h>
#include <mpg123.h>
#include <twolame.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mpeg/decoder.h"
#include "mpeg/encoder.h"

namespace {

// The MP3 is made on the first call and kept for the rest of the process, so every decode
// benchmark reads the same bytes. Callers fetch it before their timed loop, which keeps the ffmpeg
// run out of the measurement. When the command fails the vector is empty, and the decode loops
// then have nothing to feed.
const std::vector<uint8_t>& BenchMp3() {
    static const std::vector<uint8_t> bytes = [] {
        // The process id in the name keeps two runs at the same time from overwriting each other's
        // file.
        const auto path = std::filesystem::temp_directory_path() / ("karbis-bench-mpeg-" + std::to_string(::getpid()) + ".mp3");
        // The sine source is mono; aeval turns it into two channels at gains 0.5 and 0.4, so left
        // and right differ. Leaving out the ID3v2 tag and the Xing header makes the data start
        // directly with audio frames.
        const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                "'sine=frequency=1000:sample_rate=44100:duration=600' -af 'aeval=val(0)*0.5|val(0)*0.4' "
                                "-ac 2 -c:a libmp3lame -b:a 320k -id3v2_version 0 -write_xing 0 '" +
                                path.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            return std::vector<uint8_t>();
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The bytes are already in memory here, so nothing stays behind in the temporary folder.
        std::filesystem::remove(path);
        return data;
    }();
    return bytes;
}

// Input bytes per feed. A 320 kbit/s frame at 44100 Hz takes about 144 * 320000 / 44100 = 1045
// bytes, so one chunk holds between 15 and 16 frames.
constexpr size_t kBenchChunk = 16384;

void BM_DecodeMpegDecoder(benchmark::State& state) {
    const auto& mp3 = BenchMp3();
    std::unique_ptr<MPEG::Decoder> decoder(MPEG::Decoder::Create(nullptr));
    // Room for 8 stereo frames of 1152 samples, 18432 floats. A chunk decodes to more than that,
    // which is why the inner loop has to drain the decoder.
    std::vector<float> out(1152 * 2 * 8);
    for (auto _ : state) {
        // The one decoder serves all iterations, so its state is reset before the stream starts
        // again from the first byte.
        decoder->ResetDecoder(false);
        size_t samples = 0;
        for (size_t at = 0; at < mp3.size(); at += kBenchChunk) {
            unsigned produced = 0;
            const unsigned n = unsigned(std::min(kBenchChunk, mp3.size() - at));
            int code = decoder->Decode(mp3.data() + at, n, out.data(), unsigned(out.size()), produced);
            samples += produced;
            // A completely filled output buffer means more may be waiting, so the decoder is
            // called again without input until it fills less than the whole buffer or returns
            // another code.
            while (code == 3 && produced == out.size()) {
                code = decoder->Decode(nullptr, 0, out.data(), unsigned(out.size()), produced);
                samples += produced;
            }
        }
        benchmark::DoNotOptimize(samples);
    }
    // Throughput counts compressed MP3 bytes, not decoded samples; the three decode benchmarks
    // share this measure and can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mp3.size()));
}

void BM_DecodeLibmpg123(benchmark::State& state) {
    const auto& mp3 = BenchMp3();
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    mpg123_param(mh, MPG123_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT, 0);
    // Clearing the accepted formats first leaves the next call's 44100 Hz stereo float as the only
    // one allowed, so no other output format can be chosen.
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    std::vector<float> out(1152 * 2 * 8);
    for (auto _ : state) {
        mpg123_open_feed(mh);
        size_t bytes = 0;
        for (size_t at = 0; at < mp3.size(); at += kBenchChunk) {
            size_t done = 0;
            const size_t n = std::min(kBenchChunk, mp3.size() - at);
            int rc = mpg123_decode(mh, mp3.data() + at, n, reinterpret_cast<unsigned char*>(out.data()),
                                   out.size() * sizeof(float), &done);
            bytes += done;
            // MPG123_NEW_FORMAT reports the stream's format and is not an end of data, so draining
            // goes on after it as after MPG123_OK. The loop ends on any other code, normally
            // MPG123_NEED_MORE, and the next chunk is fed.
            while (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) {
                rc = mpg123_decode(mh, nullptr, 0, reinterpret_cast<unsigned char*>(out.data()), out.size() * sizeof(float),
                                   &done);
                bytes += done;
            }
        }
        mpg123_close(mh);
        benchmark::DoNotOptimize(bytes);
    }
    mpg123_delete(mh);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mp3.size()));
}

void BM_DecodeFfmpeg(benchmark::State& state) {
    const auto& mp3 = BenchMp3();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // FFmpeg may read past the end of its input, so the copy carries extra bytes, which the vector
    // sets to zero. They are not counted in left and are never parsed as MP3 data.
    std::vector<uint8_t> padded(mp3.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::copy(mp3.begin(), mp3.end(), padded.begin());
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_open2(ctx, codec, nullptr);
        size_t samples = 0;
        const uint8_t* data = padded.data();
        size_t left = mp3.size();
        while (left > 0) {
            // The parser cuts the byte stream into whole frames, at most one per call, and returns
            // how many bytes it took. That can be less than the chunk offered, so the position
            // advances by used. A packet size of 0 means the frame is not complete yet.
            const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size, data, int(std::min<size_t>(left, kBenchChunk)),
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            data += used;
            left -= size_t(used);
            if (packet->size > 0 && avcodec_send_packet(ctx, packet) == 0) {
                while (avcodec_receive_frame(ctx, frame) == 0) {
                    // nb_samples counts per channel: a stereo frame adds 1152 here, but 2304
                    // floats in the interleaved output of the other decoders.
                    samples += size_t(frame->nb_samples);
                }
            }
        }
        avcodec_free_context(&ctx);
        benchmark::DoNotOptimize(samples);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_parser_close(parser);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mp3.size()));
}

// 441000 stereo frames. In blocks of 1152 that is 383 encode calls, the last one with 441000 - 382
// * 1152 = 936 frames.
constexpr unsigned kBenchEncodeFrames = 44100 * 10;

const std::vector<short>& BenchPcm() {
    static const std::vector<short> pcm = [] {
        std::vector<short> v(size_t(kBenchEncodeFrames) * 2);
        for (unsigned i = 0; i < kBenchEncodeFrames; ++i) {
            // Interleaved, left at even and right at odd indices. The channels carry different
            // tones, and the peaks of 12000 and 9000 stay within the range of short.
            v[2 * i] = short(12000 * std::sin(2 * M_PI * 1000.0 * i / 44100));
            v[2 * i + 1] = short(9000 * std::sin(2 * M_PI * 440.0 * i / 44100));
        }
        return v;
    }();
    return pcm;
}

void BM_EncodeMpegEncoder(benchmark::State& state) {
    const auto& pcm = BenchPcm();
    MPEG::EncoderSettings s;
    s.SetDefaults(unsigned(state.range(0)));
    s.CheckSelectEncodingParameters();
    std::unique_ptr<MPEG::Encoder> encoder(MPEG::Encoder::Create(s));
    // Sized for 1152 frames per call, so the block length in the loop below must not grow without
    // changing this too.
    std::vector<unsigned char> out(encoder->GetOutputBufferSize(1152));
    for (auto _ : state) {
        // Starts a new stream on the same encoder; its construction stays outside the timed loop.
        encoder->InitStream();
        size_t bytes = 0;
        for (unsigned at = 0; at < kBenchEncodeFrames; at += 1152) {
            unsigned produced = 0;
            encoder->Encode(pcm.data() + size_t(at) * 2, std::min(1152u, kBenchEncodeFrames - at), out.data(),
                            unsigned(out.size()), produced);
            bytes += produced;
        }
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_EncodeLameDirect(benchmark::State& state) {
    const auto& pcm = BenchPcm();
    std::vector<unsigned char> out(16384);
    for (auto _ : state) {
        // A LAME handle encodes one stream, so creating, configuring and closing it is part of
        // each timed iteration.
        lame_global_flags* gf = lame_init();
        lame_set_in_samplerate(gf, 44100);
        lame_set_num_channels(gf, 2);
        lame_set_mode(gf, JOINT_STEREO);
        lame_set_brate(gf, 192);
        lame_set_quality(gf, 3);
        lame_set_error_protection(gf, 1);  // the defaults' flags 0x14 ask for CRC protection
        lame_set_bWriteVbrTag(gf, 0);
        lame_set_write_id3tag_automatic(gf, 0);
        // Must follow all the setters and come before the first encode call, since it fixes the
        // settings.
        lame_init_params(gf);
        size_t bytes = 0;
        for (unsigned at = 0; at < kBenchEncodeFrames; at += 1152) {
            // LAME's interface takes a non-const pointer, hence the cast on the shared samples.
            // The count is per channel, while the offset is doubled for interleaving.
            bytes += size_t(lame_encode_buffer_interleaved(gf, const_cast<short*>(pcm.data()) + size_t(at) * 2,
                                                           int(std::min(1152u, kBenchEncodeFrames - at)), out.data(),
                                                           int(out.size())));
        }
        lame_close(gf);
        benchmark::DoNotOptimize(bytes);
    }
}

void BM_EncodeTwolameDirect(benchmark::State& state) {
    const auto& pcm = BenchPcm();
    std::vector<unsigned char> out(16384);
    for (auto _ : state) {
        twolame_options* opts = twolame_init();
        twolame_set_in_samplerate(opts, 44100);
        twolame_set_out_samplerate(opts, 44100);
        twolame_set_num_channels(opts, 2);
        twolame_set_mode(opts, TWOLAME_JOINT_STEREO);
        twolame_set_bitrate(opts, 192);
        twolame_set_psymodel(opts, 3);
        twolame_set_error_protection(opts, 1);
        twolame_init_params(opts);
        size_t bytes = 0;
        for (unsigned at = 0; at < kBenchEncodeFrames; at += 1152) {
            bytes += size_t(twolame_encode_buffer_interleaved(opts, pcm.data() + size_t(at) * 2,
                                                              int(std::min(1152u, kBenchEncodeFrames - at)), out.data(),
                                                              int(out.size())));
        }
        // Takes the address of the pointer, unlike lame_close.
        twolame_close(&opts);
        benchmark::DoNotOptimize(bytes);
    }
}

}  // namespace

BENCHMARK(BM_DecodeMpegDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibmpg123)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFfmpeg)->Unit(benchmark::kMillisecond);
// Registers two runs; the argument, 2 or 3, reaches SetDefaults through state.range(0).
BENCHMARK(BM_EncodeMpegEncoder)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLameDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeTwolameDirect)->Unit(benchmark::kMillisecond);
