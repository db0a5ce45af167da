// The general reader's reading half: decoders per streaming channel, demultiplexing into the
// channels' packet queues, decoded frames as buffers (pictures converted to the size and pixel
// type asked for), seeking, preroll and position alignment.

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include "_libmediaelem-init.h"
#include "audio-format-lavx.h"
#include "audio-format.h"
#include "create-lavx-audio-format.h"
#include "create-lavx-video-format.h"
#include "mediafile/lavx-media-file.h"
#include "stats/Statistics.h"
#include "time/hrt.h"
#include "video-format.h"

namespace media {

namespace {

const impl::LibraryInitTerm lavx_media_file_decoding_library_holder;

// Seconds of audio a decoder needs to settle after a seek, in coded frames, by codec.
uint32_t LavxPrerollFrames(AudioCodecType type) {
    switch (type) {
        case AudioCodecType::MP2:
        case AudioCodecType::AC3:
        case AudioCodecType::AC_OTHER:
            return 2;
        case AudioCodecType::MP3:
        case AudioCodecType::AAC:
            return 3;
        default:
            return 1;
    }
}

void LavxDropPackets(LavxPacketQueue& queue) {
    queue.clear();
}

// The decoding state that audio and video channels share, released alike.
template <class Channel>
void LavxReleaseDecoding(Channel& channel) {
    avcodec_free_context(&channel.decoder);
    LavxDropPackets(channel.packets);
    channel.flushSent = false;
}

// Nothing read before a seek may come out after it: queued packets go, the decoder forgets.
template <class Channel>
void LavxForgetBeforeSeek(Channel& channel) {
    LavxDropPackets(channel.packets);
    channel.flushSent = false;
    if (channel.decoder)
        avcodec_flush_buffers(channel.decoder);
    if (channel.IsStreaming())
        channel.originPosition.SetInvalid();
}

// Measures one call with a statistic when the switch is on.
template <class Call>
auto LavxTimed(bool on, DurStatistic& statistic, Call call) {
    if (!on)
        return call();
    statistic.Begin(static_cast<int64_t>(hrt::GetClock()));
    auto result = call();
    statistic.End(static_cast<int64_t>(hrt::GetClock()));
    return result;
}

}  // namespace

// ---- audio channel ----

_LavxMediaFile_AudioChannel_Impl::_LavxMediaFile_AudioChannel_Impl(LavxMediaFile* owner, uint64_t index)
    : _MediaFile_AudioChannel_Impl(owner, index) {}

_LavxMediaFile_AudioChannel_Impl::~_LavxMediaFile_AudioChannel_Impl() {
    ReleaseChannelLavxResources();
}

void _LavxMediaFile_AudioChannel_Impl::ReleaseChannelLavxResources() {
    LavxReleaseDecoding(*this);
}

bool _LavxMediaFile_AudioChannel_Impl::CreateSourceFormat() {
    if (!decoder || !originFormat)
        return false;
    const AudioCodecType type = lavx::MatchLavxAudioSampleFmt(av_get_packed_sample_fmt(decoder->sample_fmt));
    const int channels = decoder->ch_layout.nb_channels;
    // Channels are placed by 32-bit masks.
    if (!IsPcmAudioType(type) || channels <= 0 || channels > 32 || originFormat->GetSampleFrequency() == 0)
        return false;
    auto format = std::make_shared<AudioFormat>();
    format->Setup(type, originFormat->GetSampleFrequency(), static_cast<uint32_t>(channels));
    sourceFormat = format;
    if (decoder->sample_rate <= 0)
        return false;
    const auto rate = static_cast<uint32_t>(decoder->sample_rate);
    uint32_t prerollSamples = 1;
    if (decoder->frame_size > 1)
        prerollSamples = static_cast<uint32_t>(decoder->frame_size) * LavxPrerollFrames(originFormat->GetCodecType());
    // A codec that states its own pre-roll after a discontinuity (Opus: 80 ms, as its frames
    // carry state that one frame does not rebuild) gets at least that.
    if (decoder->seek_preroll > 0)
        prerollSamples = std::max(prerollSamples, static_cast<uint32_t>(decoder->seek_preroll));
    preroll = {prerollSamples, rate};
    preroll.Reduce();
    return true;
}

AudioBufferPtr _LavxMediaFile_AudioChannel_Impl::CreateAudioBuffer(AVFrame& frame) {
    if (!sourceFormat || frame.nb_samples <= 0)
        return {};
    const int64_t n = frame.nb_samples;
    AudioBufferPtr buffer = AudioBuffer::Allocate(sourceFormat, SampleCounter(n));
    if (!buffer)
        return {};
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const uint32_t bits = static_cast<uint32_t>(av_get_bytes_per_sample(format)) * 8;
    const bool isFloat = format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_DBL || format == AV_SAMPLE_FMT_FLTP ||
                         format == AV_SAMPLE_FMT_DBLP;
    const uint32_t channels = sourceFormat->GetNumberOfChannels();
    if (!av_sample_fmt_is_planar(format)) {
        buffer->PutAudioSamplesToBufferInterleaved(frame.data[0], bits, isFloat, 0, SampleCounter(n));
    } else if (static_cast<int>(channels) <= frame.ch_layout.nb_channels) {
        // All planes in one call: each plane lands in its own channel, as one insert per plane
        // with the mask 1 << c would place it.
        buffer->CopyAudioFromMemoryToBuffer(reinterpret_cast<const void* const*>(frame.extended_data), bits, isFloat,
                                            SampleCounter(n), channels);
    } else {
        return {};
    }
    if (!originPosition.IsValid()) {
        int64_t pts = frame.pts;
        if (pts == AV_NOPTS_VALUE)
            pts = frame.best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE)
            pts = 0;
        const uint32_t rate = sourceFormat->GetSampleFrequency();
        int64_t count = 0;
        if (!ratio::ResampleCounter(pts, timeBase, {1, rate}, count, ratio::RoundDown))
            count = 0;
        originPosition = AudioPosition(count, rate);
    }
    buffer->SetAudioPosition(originPosition);
    originPosition.SetCount(originPosition.GetCount() + n);
    return buffer;
}

// ---- video channel ----

_LavxMediaFile_VideoChannel_Impl::_LavxMediaFile_VideoChannel_Impl(LavxMediaFile* owner, uint64_t index)
    : _MediaFile_VideoChannel_Impl(owner, index) {}

_LavxMediaFile_VideoChannel_Impl::~_LavxMediaFile_VideoChannel_Impl() {
    ReleaseChannelLavxResources();
}

void _LavxMediaFile_VideoChannel_Impl::ReleaseChannelLavxResources() {
    LavxReleaseDecoding(*this);
    sws_freeContext(scaler);
    scaler = nullptr;
    decodeFormat.reset();
}

bool _LavxMediaFile_VideoChannel_Impl::CreateDecodeFormat() {
    if (!decoder || !originFormat)
        return false;
    const VideoCodecType type = lavx::MatchLavxVideoPixelType(decoder->pix_fmt);
    const ratio::NaturalRatio32 rate = originFormat->GetFrameRate();
    if (!IsRasterVideoType(type) || decoder->width <= 0 || decoder->height <= 0 || rate.numerator == 0 ||
        rate.denominator == 0)
        return false;
    auto format = std::make_shared<VideoFormat>();
    format->Setup(type, rate, static_cast<uint32_t>(decoder->width), static_cast<uint32_t>(decoder->height),
                  originFormat->GetColorSpace());
    decodeFormat = format;
    return true;
}

bool _LavxMediaFile_VideoChannel_Impl::CreateSourceFormat() {
    if (!decodeFormat || !streamFormat)
        return false;
    auto format = std::make_shared<VideoFormat>();
    format->Setup(streamFormat->GetCodecType(), decodeFormat->GetFrameRate(), streamFormat->GetPixelWidth(),
                  streamFormat->GetPixelHeight(), decodeFormat->GetColorSpace());
    sourceFormat = format;
    return true;
}

bool _LavxMediaFile_VideoChannel_Impl::CheckAndCreateResampler() {
    if (!sourceFormat || !decodeFormat || !sourceFormat->IsRasterVideoFormat() || !decodeFormat->IsRasterVideoFormat())
        return false;
    const AVPixelFormat from = lavx::GetLavxVideoPixelType(decodeFormat->GetCodecType());
    const AVPixelFormat to = lavx::GetLavxVideoPixelType(sourceFormat->GetCodecType());
    const RectSize fromSize = decodeFormat->GetPixelSize();
    const RectSize toSize = sourceFormat->GetPixelSize();
    if (from == to && fromSize.width == toSize.width && fromSize.height == toSize.height)
        return true;
    scaler = sws_getContext(static_cast<int>(fromSize.width), static_cast<int>(fromSize.height), from,
                            static_cast<int>(toSize.width), static_cast<int>(toSize.height), to, SWS_BILINEAR,
                            nullptr, nullptr, nullptr);
    return scaler != nullptr;
}

bool _LavxMediaFile_VideoChannel_Impl::_SetupGroupOfPictures() {
    // Decoders of this FFmpeg generation often leave their time base unset; one frame of the
    // stream then stands for one tick.
    uint64_t num = static_cast<uint64_t>(std::max(decoder->time_base.num, 0));
    uint64_t den = static_cast<uint64_t>(std::max(decoder->time_base.den, 0));
    uint64_t ticks = static_cast<uint64_t>(std::max(decoder->ticks_per_frame, 1));
    if (num == 0 || den == 0) {
        num = decodeFormat->GetFrameRate().numerator;
        den = decodeFormat->GetFrameRate().denominator;
        ticks = 1;
    }
    const uint64_t product = static_cast<uint64_t>(std::max(decoder->gop_size, 0)) * num * ticks;
    if (product == 0 || den == 0 || product > UINT32_MAX || den > UINT32_MAX)
        return false;
    groupOfPictures = {static_cast<uint32_t>(product), static_cast<uint32_t>(den)};
    groupOfPictures.Reduce();
    return true;
}

bool _LavxMediaFile_VideoChannel_Impl::CreateChannelFormatsAndConvertor() {
    return CreateDecodeFormat() && CreateSourceFormat() && CheckAndCreateResampler() && _SetupGroupOfPictures();
}

VideoBufferPtr _LavxMediaFile_VideoChannel_Impl::CopyToVideoBuffer(AVFrame& frame) {
    VideoBufferPtr buffer = VideoBuffer::Allocate(sourceFormat, VideoBuffer::RasterAllocated);
    if (!buffer)
        return buffer;
    const unsigned lineSizes[4] = {static_cast<unsigned>(frame.linesize[0]), static_cast<unsigned>(frame.linesize[1]),
                                   static_cast<unsigned>(frame.linesize[2]), static_cast<unsigned>(frame.linesize[3])};
    if (!buffer->PutVideoPixelsToBuffer(lavx::MatchLavxVideoPixelType(static_cast<AVPixelFormat>(frame.format)),
                                        frame.data, lineSizes, static_cast<unsigned>(frame.width),
                                        static_cast<unsigned>(frame.height), 0, 0, true))
        return {};
    return buffer;
}

VideoBufferPtr _LavxMediaFile_VideoChannel_Impl::ResampleToVideoBuffer(AVFrame& frame) {
    VideoBufferPtr buffer = VideoBuffer::Allocate(sourceFormat, VideoBuffer::RasterAllocated);
    if (!buffer)
        return buffer;
    const VideoCodecType type = lavx::MatchLavxVideoPixelType(static_cast<AVPixelFormat>(frame.format));
    if (type != decodeFormat->GetCodecType() || frame.width != static_cast<int>(decodeFormat->GetPixelWidth()) ||
        frame.height != static_cast<int>(decodeFormat->GetPixelHeight())) {
        buffer->MakeBlack();
        return buffer;
    }
    uint8_t* planes[4] = {};
    int lineSizes[4] = {};
    for (uint32_t p = 0; p < sourceFormat->GetNumberOfPlanes() && p < 4; ++p) {
        planes[p] = buffer->GetPlaneMemoryPtr(p);
        lineSizes[p] = static_cast<int>(buffer->GetPlaneLineSize(p));
    }
    if (sws_scale(scaler, frame.data, frame.linesize, 0, static_cast<int>(decodeFormat->GetPixelHeight()), planes,
                  lineSizes) < 0)
        buffer->MakeBlack();
    return buffer;
}

VideoBufferPtr _LavxMediaFile_VideoChannel_Impl::CreateVideoBuffer(AVFrame& frame) {
    if (!sourceFormat || !decodeFormat)
        return {};
    VideoBufferPtr buffer = scaler ? ResampleToVideoBuffer(frame) : CopyToVideoBuffer(frame);
    if (!buffer)
        return buffer;
    if (!originPosition.IsValid()) {
        int64_t t = frame.pts;
        if (t == AV_NOPTS_VALUE)
            t = frame.best_effort_timestamp;
        if (t == AV_NOPTS_VALUE)
            t = 0;
        originPosition = VideoPosition(0, sourceFormat->GetFrameRate());
        originPosition.Set(VideoPosition(t, timeBase));
    }
    buffer->SetVideoPosition(originPosition);
    originPosition.SetCount(originPosition.GetCount() + 1);
    return buffer;
}

// ---- streaming set-up ----

bool LavxMediaFile::_DoOpenAvCodecContext(uint32_t streamIndex, AVCodecContext*& context, AVDictionary** options) {
    if (!_formatContext || streamIndex >= _formatContext->nb_streams)
        return false;
    const AVStream* stream = _formatContext->streams[streamIndex];
    if (!stream || !stream->codecpar)
        return false;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return false;
    context = avcodec_alloc_context3(codec);
    if (!context)
        return false;
    if (avcodec_parameters_to_context(context, stream->codecpar) < 0) {
        avcodec_free_context(&context);
        return false;
    }
    context->pkt_timebase = stream->time_base;
    if (codec->type == AVMEDIA_TYPE_VIDEO)
        context->thread_count = 0;  // FFmpeg chooses
    if (avcodec_open2(context, codec, options) < 0) {
        avcodec_free_context(&context);
        return false;
    }
    return true;
}

template <class Channel, class CreateFormats>
bool LavxMediaFile::_OpenChannelDecoder(Channel* channel, CreateFormats createFormats) {
    if (!_formatContext || !channel)
        return false;
    channel->ReleaseChannelLavxResources();
    if (channel->avStreamIndex < 0 ||
        !_DoOpenAvCodecContext(static_cast<uint32_t>(channel->avStreamIndex), channel->decoder, nullptr))
        return false;
    if (!createFormats(*channel)) {
        channel->ReleaseChannelLavxResources();
        return false;
    }
    return true;
}

bool LavxMediaFile::_SetupAudioStreamingReader(uint64_t index) {
    return _OpenChannelDecoder(_GetAudioChannel(index),
                               [](_LavxMediaFile_AudioChannel_Impl& opened) { return opened.CreateSourceFormat(); });
}

bool LavxMediaFile::_SetupVideoStreamingReader(uint64_t index) {
    auto* channel = _GetVideoChannel(index);
    if (channel && !channel->originFormat)
        return false;
    if (!_OpenChannelDecoder(channel, [](_LavxMediaFile_VideoChannel_Impl& opened) {
            return opened.CreateChannelFormatsAndConvertor();
        }))
        return false;
    _LogVideoFormat(index, L"decoder", channel->decodeFormat);
    return true;
}

void LavxMediaFile::_SetupAvBuffers() {
    if (!_packet)
        _packet = av_packet_alloc();
    if (!_frame)
        _frame = av_frame_alloc();
}

template <class Channel>
bool LavxMediaFile::_StartChannelStreaming(Channel* channel) {
    _SetupAvBuffers();
    if (!channel || !_packet || !_frame)
        return false;
    channel->originPosition.SetInvalid();
    return true;
}

bool LavxMediaFile::_SetupAudioStreamingStart(uint64_t index) {
    return _StartChannelStreaming(_GetAudioChannel(index));
}

bool LavxMediaFile::_SetupVideoStreamingStart(uint64_t index) {
    return _StartChannelStreaming(_GetVideoChannel(index));
}

// ---- reading ----

int LavxMediaFile::_SendPacket(AVCodecContext* decoder, const AVPacket* packet) {
    if (decoder->codec_type != AVMEDIA_TYPE_VIDEO)
        return avcodec_send_packet(decoder, packet);
    return LavxTimed(_statisticsOn, *_decoderSendStatistic, [&] { return avcodec_send_packet(decoder, packet); });
}

bool LavxMediaFile::_TryReadFramesFromFile(MediaType type, uint64_t index) {
    if (!_formatContext || !_packet)
        return false;
    int32_t budget = _packetLimit;
    for (;;) {
        const int read = av_read_frame(_formatContext, _packet);
        if (read != 0) {
            av_packet_unref(_packet);
            if (read == AVERROR_EOF)
                _endOfFile = true;
            return false;
        }
        const int streamIndex = _packet->stream_index;
        if (streamIndex < 0 || static_cast<size_t>(streamIndex) >= _streamMap.size()) {
            av_packet_unref(_packet);
            continue;
        }
        const MappingIndexItem item = _streamMap[static_cast<size_t>(streamIndex)];
        AVCodecContext* decoder = nullptr;
        LavxPacketQueue* queue = nullptr;
        if (item.mediaType == static_cast<uint32_t>(MediaType::Audio)) {
            if (auto* channel = _GetAudioChannel(item.channelIndex); channel && channel->IsStreaming())
                decoder = channel->decoder, queue = &channel->packets;
        } else if (item.mediaType == static_cast<uint32_t>(MediaType::Video)) {
            if (auto* channel = _GetVideoChannel(item.channelIndex); channel && channel->IsStreaming())
                decoder = channel->decoder, queue = &channel->packets;
        }
        // Packets of streams nobody plays are dropped, so that playing only one stream of a
        // file keeps memory flat.
        if (!queue) {
            av_packet_unref(_packet);
            continue;
        }
        if (item.mediaType == static_cast<uint32_t>(type) && item.channelIndex == index) {
            const int sent = _SendPacket(decoder, _packet);
            if (sent == 0) {
                av_packet_unref(_packet);
                return true;
            }
            if (sent != AVERROR(EAGAIN)) {
                av_packet_unref(_packet);
                return false;
            }
        }
        queue->emplace_back(_packet);
        if (--budget <= 0)
            return false;
    }
}

LavxMediaFile::QueueFeed LavxMediaFile::_TryFeedDecoderFromChanQueue(AVCodecContext* decoder,
                                                                      LavxPacketQueue& queue) {
    if (queue.empty())
        return QueueFeed::Nothing;
    const int sent = _SendPacket(decoder, queue.front().Get());
    if (sent == AVERROR(EAGAIN))
        return QueueFeed::Stalled;
    queue.pop_front();
    return sent == 0 ? QueueFeed::Sent : QueueFeed::Nothing;
}

bool LavxMediaFile::_SendFlushPacketAtEnd(AVCodecContext* decoder, LavxPacketQueue& queue, bool& flushSent) {
    // After the last packet a decoder gets one empty packet, so that it gives the frames it
    // still holds back (the tail of AAC, Vorbis, Opus, reordered pictures).
    if (!_endOfFile || flushSent || !queue.empty())
        return false;
    flushSent = true;
    return _SendPacket(decoder, nullptr) == 0;
}

template <class Buffer, class Channel, class TakeFrame>
Buffer LavxMediaFile::_DecodeNextBuffer(Channel* channel, MediaType type, uint64_t index, TakeFrame takeFrame) {
    if (!IsFileOpened() || !_formatContext || !channel || !channel->decoder || !_frame)
        return {};
    if (!MayReadFile() && channel->packets.empty())
        return {};
    // Where audio and video part: only video decoding is timed; a picture that cannot be taken
    // is passed over, while audio stops at such a frame; and a queued packet the decoder does
    // not take yet has video ask the decoder again at once, audio wait for the next call.
    const bool video = type == MediaType::Video;
    AVCodecContext* decoder = channel->decoder;
    for (;;) {
        const int received = LavxTimed(video && _statisticsOn, *_decoderReceiveStatistic,
                                       [&] { return avcodec_receive_frame(decoder, _frame); });
        if (received == 0) {
            Buffer buffer = takeFrame(*_frame);
            av_frame_unref(_frame);
            if (buffer || !video)
                return buffer;
            continue;
        }
        av_frame_unref(_frame);
        if (received != AVERROR(EAGAIN))
            return {};  // an error, or the decoder gave everything after the end
        const QueueFeed fed = _TryFeedDecoderFromChanQueue(decoder, channel->packets);
        if (fed == QueueFeed::Sent || (fed == QueueFeed::Stalled && video))
            continue;
        if (fed == QueueFeed::Stalled)
            return {};  // neither side moves: wait for the next call
        if (MayReadFile() && _TryReadFramesFromFile(type, index))
            continue;
        if (_SendFlushPacketAtEnd(decoder, channel->packets, channel->flushSent))
            continue;
        return {};
    }
}

AudioBufferPtr LavxMediaFile::_TryReadFileAudioData(uint64_t index) {
    auto* channel = _GetAudioChannel(index);
    return _DecodeNextBuffer<AudioBufferPtr>(channel, MediaType::Audio, index,
                                             [&](AVFrame& frame) { return channel->CreateAudioBuffer(frame); });
}

VideoBufferPtr LavxMediaFile::_TryReadFileVideoData(uint64_t index) {
    auto* channel = _GetVideoChannel(index);
    return _DecodeNextBuffer<VideoBufferPtr>(channel, MediaType::Video, index, [&](AVFrame& frame) {
        return LavxTimed(_statisticsOn, *_resamplerStatistic, [&] { return channel->CreateVideoBuffer(frame); });
    });
}

// ---- positioning ----

uint32_t LavxMediaFile::_SelectAvStreamForPositioning(ratio::NaturalRatio32& timeBase) {
    if (!IsFileOpened())
        return UINT32_MAX;
    for (uint64_t i = 0; auto* channel = _GetVideoChannel(i); ++i) {
        if (channel->IsStreaming() && !channel->stillImage && channel->avStreamIndex >= 0) {
            timeBase = channel->timeBase;
            return static_cast<uint32_t>(channel->avStreamIndex);
        }
    }
    for (uint64_t i = 0; auto* channel = _GetAudioChannel(i); ++i) {
        if (channel->IsStreaming() && channel->avStreamIndex >= 0) {
            timeBase = channel->timeBase;
            return static_cast<uint32_t>(channel->avStreamIndex);
        }
    }
    return UINT32_MAX;
}

bool LavxMediaFile::_SetMediaPosition(double seconds) {
    ratio::NaturalRatio32 timeBase;
    const uint32_t stream = _SelectAvStreamForPositioning(timeBase);
    // Whole ticks, with the slack that keeps a time made from a tick count on that count.
    return stream != UINT32_MAX &&
           _SetAvPosition(stream, static_cast<int64_t>(std::floor(seconds * timeBase.GetInversionValue() + 1e-6)),
                          timeBase, timeBase);
}

bool LavxMediaFile::_SetMediaPosition(const AudioPosition& position) {
    ratio::NaturalRatio32 timeBase;
    const uint32_t stream = _SelectAvStreamForPositioning(timeBase);
    return stream != UINT32_MAX &&
           _SetAvPosition(stream, position.GetCount(), {1, position.GetSampleRate()}, timeBase);
}

bool LavxMediaFile::_SetMediaPosition(const VideoPosition& position) {
    ratio::NaturalRatio32 timeBase;
    const uint32_t stream = _SelectAvStreamForPositioning(timeBase);
    return stream != UINT32_MAX && _SetAvPosition(stream, position.GetCount(), position.GetFramePeriod(), timeBase);
}

bool LavxMediaFile::_SetAvPosition(uint32_t streamIndex, int64_t value, ratio::NaturalRatio32 unit,
                                   ratio::NaturalRatio32 timeBase) {
    if (!_formatContext || streamIndex >= _streamMap.size() || streamIndex >= _formatContext->nb_streams)
        return false;
    int64_t ts = 0;
    if (!ratio::ResampleCounter(value, unit, timeBase, ts, ratio::RoundDown))
        return false;
    const int stream = static_cast<int>(streamIndex);
    if (av_seek_frame(_formatContext, stream, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(_formatContext, stream, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
        return false;
    _endOfFile = false;
    for (uint64_t i = 0; auto* channel = _GetVideoChannel(i); ++i)
        LavxForgetBeforeSeek(*channel);
    for (uint64_t i = 0; auto* channel = _GetAudioChannel(i); ++i)
        LavxForgetBeforeSeek(*channel);
    return true;
}

double LavxMediaFile::_GetPrerollValue(double) {
    double preroll = 0;
    for (uint64_t i = 0; auto* channel = _GetVideoChannel(i); ++i) {
        if (channel->IsStreaming())
            preroll = std::max(preroll, channel->groupOfPictures.GetValue());
    }
    for (uint64_t i = 0; auto* channel = _GetAudioChannel(i); ++i) {
        if (channel->IsStreaming())
            preroll = std::max(preroll, channel->preroll.GetValue());
    }
    return preroll;
}

namespace {

// The first streaming video channel with a valid origin frame rate, null when there is none.
template <class Reader>
_LavxMediaFile_VideoChannel_Impl* LavxGridChannel(Reader& reader) {
    for (uint64_t i = 0; auto* channel = reader._GetVideoChannel(i); ++i) {
        if (channel->IsStreaming() && channel->originFormat) {
            const ratio::NaturalRatio32 rate = channel->originFormat->GetFrameRate();
            if (rate.numerator != 0 && rate.denominator != 0)
                return channel;
        }
    }
    return nullptr;
}

}  // namespace

double LavxMediaFile::_AlignMediaPosition(double seconds) {
    const auto* grid = LavxGridChannel(*this);
    if (!grid)
        return seconds;
    VideoPosition frames(0, grid->originFormat->GetFrameRate());
    frames.SetSeconds(seconds);
    return frames.GetSeconds();
}

AudioPosition LavxMediaFile::_AlignMediaPosition(const AudioPosition& position) {
    AudioPosition aligned = position;
    for (uint64_t i = 0; auto* channel = _GetAudioChannel(i); ++i) {
        if (channel->IsStreaming() && channel->originFormat && channel->originFormat->GetSampleFrequency() != 0) {
            aligned = AudioPosition(0, channel->originFormat->GetSampleFrequency());
            aligned.Set(position);
            break;
        }
    }
    if (const auto* grid = LavxGridChannel(*this)) {
        VideoPosition frames(0, grid->originFormat->GetFrameRate());
        frames.Set(aligned);
        aligned.Set(frames);
    }
    return aligned;
}

VideoPosition LavxMediaFile::_AlignMediaPosition(const VideoPosition& position) {
    const auto* grid = LavxGridChannel(*this);
    if (!grid)
        return position;
    VideoPosition aligned(0, grid->originFormat->GetFrameRate());
    aligned.Set(position);
    return aligned;
}

}  // namespace media
