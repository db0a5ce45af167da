// The general reader's opening half: the module hooks, probing a file through a custom I/O
// context, the streams with their durations, the tags, and releasing the FFmpeg objects.

#include "mediafile/lavx-media-file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "audio-format-lavx.h"
#include "audio-format.h"
#include "create-lavx-audio-format.h"
#include "create-lavx-video-format.h"
#include "fs/FileSystem.h"
#include "media-metadata.h"
#include "stats/Statistics.h"
#include "text/text_conv.h"
#include "time/hrt.h"
#include "video-format.h"

namespace media {

const wchar_t* const supported_file_ext[] = {
    L"WAV", L"MP2",  L"MP3",  L"AAC", L"WMA",  L"MPA", L"M4A", L"AC3", L"OGG",  L"AIF", L"AIFF", L"AIFC",
    L"FLAC", L"RA",  L"RMJ",  L"RMM", L"RAX",  L"AVI", L"TS",  L"M2TS", L"MPG", L"MPEG", L"MP4", L"MOV",
    L"FLV", L"MPE",  L"3GP",  L"ASF", L"WMV",  L"SWF", L"WEBM", L"MXF", L"VOB", L"RM",   L"RMVB", L"RV",
    L"RMX", L"BMP",  L"GIF",  L"JPG", L"JPEG", L"TGA", L"PNG", L"TIF", L"TIFF", nullptr};

// FFmpeg's tag keys and the metadata names they are stored under; read-only between the module
// hooks.
std::map<std::wstring, std::wstring>* metadata_name_mapper = nullptr;

namespace {

const impl::LibraryInitTerm lavx_media_file_library_holder;

constexpr int kLavxIoBufferSize = 262144;
// The channel masks that place decoded planes are 32 bits wide.
constexpr int kLavxMaxAudioChannels = 32;

// No file's content may make FFmpeg open another file or URL: playlists, concat scripts and
// references are refused here, and nested contexts that bring their own opener find no protocol
// on their whitelist.
int LavxRefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}
constexpr const char* kLavxNoProtocol = "karbis-none";

// A file of one picture: the image sequence reader, or one of the single-image readers
// ("jpeg_pipe", "png_pipe", ...) that probing by content finds.
bool LavxIsSingleImageFormat(const AVInputFormat* format) {
    if (!format || !format->name)
        return false;
    const size_t n = std::strlen(format->name);
    return std::strcmp(format->name, "image2") == 0 || (n > 5 && std::strcmp(format->name + n - 5, "_pipe") == 0);
}

}  // namespace

namespace impl {

void _my_lavx_logger(void*, int, const char*, va_list) {
    // FFmpeg's own messages are not wanted in any log.
}

void init_metadata_name_mapper() {
    metadata_name_mapper = new std::map<std::wstring, std::wstring>();
    const std::pair<const wchar_t*, const wchar_t*> rows[] = {
        {L"performer", L"Artist"}, {L"artist", L"Author"}, {L"title", L"Title"},
        {L"album", L"Album"},      {L"album_artist", L"AlbumArtist"}, {L"genre", L"Genre"},
        {L"date", L"Date"},        {L"creation_time", L"Date"},       {L"comment", L"Comment"}};
    for (const auto& [key, name] : rows)
        metadata_name_mapper->emplace(key, name);
}

void init_module_lavx_mediafile() {
    av_log_set_callback(&_my_lavx_logger);
    init_metadata_name_mapper();
}

void term_module_lavx_mediafile() {
    delete metadata_name_mapper;
    metadata_name_mapper = nullptr;
    av_log_set_callback(&av_log_default_callback);
}

}  // namespace impl

// ---- packets ----

MyAvPacket::MyAvPacket(AVPacket* from) : _packet(av_packet_alloc()) {
    if (_packet)
        av_packet_move_ref(_packet, from);
    else
        av_packet_unref(from);
}

MyAvPacket& MyAvPacket::operator=(MyAvPacket&& other) noexcept {
    if (this != &other) {
        av_packet_free(&_packet);
        _packet = other._packet;
        other._packet = nullptr;
    }
    return *this;
}

MyAvPacket::~MyAvPacket() {
    av_packet_free(&_packet);
}

// ---- life ----

LavxMediaFile::LavxMediaFile(fs::IFile* file, std::wstring path, uint64_t byteSize)
    : MediaFile(file, std::move(path), byteSize) {
    _decoderSendStatistic =
        std::make_unique<DurStatistic>(L"Statistic (microsec) LavxMediaFile Video DecoderSnd: " + GetFilePath());
    _decoderReceiveStatistic =
        std::make_unique<DurStatistic>(L"Statistic (microsec) LavxMediaFile Video DecoderRcv: " + GetFilePath());
    _resamplerStatistic =
        std::make_unique<DurStatistic>(L"Statistic (microsec) LavxMediaFile Video Resampler : " + GetFilePath());
    _statisticsOn = _StatisticsSwitch();
    if (_statisticsOn) {
        const double scale = 1000000.0 / static_cast<double>(hrt::GetClockFreq());
        _decoderSendStatistic->Init(1, scale);
        _decoderReceiveStatistic->Init(1, scale);
        _resamplerStatistic->Init(1, scale);
    }
    // A throw out of here would let the base close a file the probe still owns; an opening that
    // throws is an opening that failed.
    try {
        _OpenMediaFile();
    } catch (...) {
        _ClearChannelsQueueMeta();
    }
}

LavxMediaFile::~LavxMediaFile() {
    _CloseFileCleanup();
    _streamMap.clear();
    if (_statisticsOn) {
        _decoderSendStatistic->Log();
        _decoderReceiveStatistic->Log();
        _resamplerStatistic->Log();
    }
}

std::shared_ptr<IMediaFile> LavxMediaFile::CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                       uint64_t byteSize, const ReadCallback&) {
    bool known = false;
    for (const wchar_t* const* ext = supported_file_ext; *ext && !known; ++ext)
        known = IsFileExtEqual(*ext, path);
    if (!file || !known)
        return {};
    return OpenedReaderOrNull<LavxMediaFile>(file, path, byteSize);
}

std::shared_ptr<_MediaFile_AudioChannel_Impl> LavxMediaFile::_CreateAudioChannelInfo(uint64_t index) {
    return std::make_shared<_LavxMediaFile_AudioChannel_Impl>(this, index);
}

std::shared_ptr<_MediaFile_VideoChannel_Impl> LavxMediaFile::_CreateVideoChannelInfo(uint64_t index) {
    return std::make_shared<_LavxMediaFile_VideoChannel_Impl>(this, index);
}

namespace {

// The channel at `index` as the kind this reader created, null past the end.
template <class Channel, class Channels>
Channel* LavxChannelAt(Channels& channels, uint64_t index) {
    return index < channels.size() ? static_cast<Channel*>(channels[index].get()) : nullptr;
}

// A stream's time base as a reduced ratio.
ratio::NaturalRatio32 LavxTimeBase(const AVRational& base) {
    ratio::NaturalRatio32 reduced{static_cast<uint32_t>(base.num), static_cast<uint32_t>(base.den)};
    reduced.Reduce();
    return reduced;
}

}  // namespace

_LavxMediaFile_AudioChannel_Impl* LavxMediaFile::_GetAudioChannel(uint64_t index) {
    return LavxChannelAt<_LavxMediaFile_AudioChannel_Impl>(AudioChannels(), index);
}

_LavxMediaFile_VideoChannel_Impl* LavxMediaFile::_GetVideoChannel(uint64_t index) {
    return LavxChannelAt<_LavxMediaFile_VideoChannel_Impl>(VideoChannels(), index);
}

// ---- opening ----

bool LavxMediaFile::_SetupStreams() {
    _streamMap.clear();
    _formatContext = avformat_alloc_context();
    if (!_formatContext)
        return false;
    _formatContext->io_open = &LavxRefuseNestedOpen;
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kLavxIoBufferSize));
    if (!ioBuffer)
        return _ReleaseAvfmtContextReturnFalse();
    _ioContext = avio_alloc_context(ioBuffer, kLavxIoBufferSize, 0, this, &_avfmt_ReadFile, nullptr, &_avfmt_SeekFile);
    if (!_ioContext) {
        av_free(ioBuffer);
        return _ReleaseAvfmtContextReturnFalse();
    }
    _formatContext->pb = _ioContext;
    _formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;

    // The name serves probing and FFmpeg's own messages only.
    const std::string name = text::UTF16_UTF8(GetFilePath());
    AVProbeData probe{};
    probe.filename = name.c_str();
    const AVInputFormat* format = av_probe_input_format(&probe, 0);
    if (!format) {
        std::vector<uint8_t> head(kLavxIoBufferSize + AVPROBE_PADDING_SIZE, 0);
        uint32_t got = 0;
        if (!ReadRawFileBytes(head.data(), kLavxIoBufferSize, got))
            got = 0;
        probe.buf = got ? head.data() : nullptr;
        probe.buf_size = static_cast<int>(got);
        format = av_probe_input_format(&probe, 1);
    }
    uint64_t at = 0;
    if (format) {
        // The I/O context has read nothing yet: the file at its start is where it begins.
        if (!SetFilePointer(0, 0, at))
            return _ReleaseAvfmtContextReturnFalse();
    } else {
        if (!SetFilePointer(0, 0, at) ||
            av_probe_input_buffer(_ioContext, &format, name.c_str(), nullptr, 0, _formatContext->probesize) < 0 ||
            !format)
            return _ReleaseAvfmtContextReturnFalse();
        // The probe's bytes stay in the I/O context's buffer and the file stands after them:
        // rewind the context, not the file, so that both keep agreeing.
        if (avio_seek(_ioContext, 0, SEEK_SET) < 0)
            return _ReleaseAvfmtContextReturnFalse();
    }
    _formatContext->iformat = format;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kLavxNoProtocol, 0);
    const int opened = avformat_open_input(&_formatContext, name.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened != 0)
        return _ReleaseAvfmtContextReturnFalse();
    if (avformat_find_stream_info(_formatContext, nullptr) < 0 || _formatContext->nb_streams == 0)
        return _ReleaseAvfmtContextReturnFalse();

    _streamMap.assign(_formatContext->nb_streams, MappingIndexItem{});
    bool ok = true;
    for (uint32_t i = 0; i < _formatContext->nb_streams; ++i) {
        AVStream* stream = _formatContext->streams[i];
        if (!stream || !stream->codecpar)
            return _ReleaseAvfmtContextReturnFalse();
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ok = _SetupVideoStream(*stream, i) && ok;
        } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ok = _SetupAudioStream(*stream, i) && ok;
        }
    }
    return ok && (!AudioChannels().empty() || !VideoChannels().empty());
}

bool LavxMediaFile::_SetupAudioStream(AVStream& stream, uint32_t i) {
    auto format = lavx::CreateLavxAudioFormat(stream);
    if (!format || format->GetNumberOfChannels() > kLavxMaxAudioChannels)
        return false;
    const uint64_t index = _AddAudioStream(format);
    auto* channel = _GetAudioChannel(index);
    if (!channel)
        return false;
    _streamMap[i] = {static_cast<uint32_t>(index), static_cast<uint32_t>(MediaType::Audio)};
    const uint32_t rate = format->GetSampleFrequency();
    const uint32_t alignment = stream.codecpar->block_align > 0 ? static_cast<uint32_t>(stream.codecpar->block_align) : 0;
    int64_t duration = stream.duration == AV_NOPTS_VALUE ? 0 : stream.duration;
    if (duration != 0) {
        RecalculatePosition(stream.time_base, {1, rate}, duration, alignment);
    } else if (stream.codecpar->codec_id == AV_CODEC_ID_MP2 || stream.codecpar->codec_id == AV_CODEC_ID_MP3) {
        duration = stream.nb_frames;
        RecalculatePosition(stream.time_base, {1, rate}, duration, alignment);
    } else if (_formatContext->duration > 0) {
        duration = _formatContext->duration;
        RecalculatePosition(AVRational{1, 1000000}, {1, rate}, duration, alignment);
    }
    channel->originPosition = AudioPosition(0, rate);
    channel->originDuration = AudioPosition(duration, rate);
    channel->avStreamIndex = static_cast<int32_t>(i);
    channel->frameSize = stream.codecpar->frame_size;
    channel->timeBase = LavxTimeBase(stream.time_base);
    return true;
}

bool LavxMediaFile::_SetupVideoStream(AVStream& stream, uint32_t i) {
    auto format = lavx::CreateLavxVideoFormat(stream);
    if (!format)
        return false;
    ratio::NaturalRatio32 rate = format->GetFrameRate();
    const bool still = (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ||
                       (_formatContext->nb_streams == 1 && LavxIsSingleImageFormat(_formatContext->iformat));
    if (still) {
        rate = {1, 25};
        format->SetFrameRate(rate);
    }
    const uint64_t index = _AddVideoStream(format);
    auto* channel = _GetVideoChannel(index);
    if (!channel)
        return false;
    _streamMap[i] = {static_cast<uint32_t>(index), static_cast<uint32_t>(MediaType::Video)};
    int64_t duration = 1;
    if (!still) {
        duration = stream.duration == AV_NOPTS_VALUE ? 0 : stream.duration;
        RecalculatePosition(stream.time_base, rate, duration, 1);
    }
    channel->originPosition = VideoPosition(0, rate);
    channel->originDuration = VideoPosition(duration, rate);
    channel->avStreamIndex = static_cast<int32_t>(i);
    channel->stillImage = still;
    channel->timeBase = still ? ratio::NaturalRatio32{1, 25} : LavxTimeBase(stream.time_base);
    return true;
}

void RecalculatePosition(const AVRational& from, ratio::NaturalRatio32 to, int64_t& value, uint32_t alignment) {
    if (value == 0)
        return;
    using Wide = __int128;
    const Wide fn = from.num, fd = from.den, tn = to.numerator, td = to.denominator;
    Wide v = value;
    if (!(fn == tn && fd == td)) {
        if (fn <= 0 || fd <= 0 || tn == 0 || td == 0)
            return;
        if (td % fd != 0) {
            v = (v * fn * td + fd * tn / 2) / (fd * tn);
        } else {
            const Wide m = fn * (td / fd);
            if (tn == 1)
                v = v * m;
            else if (m % tn == 0)
                v = v * (m / tn);
            else
                v = (v * m + tn - 1) / tn;
        }
    }
    if (alignment > 1)
        v = Wide(alignment) * ((v + alignment / 2) / alignment);
    value = v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : static_cast<int64_t>(v);
}

// ---- tags ----

void LavxMediaFile::_SetupMetadata() {
    const auto metadata = GetFileMetadata();
    if (!_formatContext || !metadata)
        return;
    // `keepSet`: a name the file's own tags already gave stays as they gave it.
    const auto take = [&](const AVDictionary* tags, bool keepSet) {
        const AVDictionaryEntry* entry = nullptr;
        while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            if (!entry->key || !entry->value)
                continue;
            const std::wstring key = text::UTF8_UTF16(entry->key);
            std::wstring name = key;
            if (metadata_name_mapper) {
                const auto mapped = metadata_name_mapper->find(key);
                if (mapped != metadata_name_mapper->end())
                    name = mapped->second;
            }
            if (keepSet && !metadata->Get(name).empty())
                continue;
            metadata->Set(name, text::UTF8_UTF16(entry->value));
        }
    };
    take(_formatContext->metadata, false);
    // Ogg Vorbis and Opus keep their comments with the audio stream, not the container: without a
    // title or artist of the file, the first audio stream's tags are read.
    const auto has = [&](const char* key) {
        return av_dict_get(_formatContext->metadata, key, nullptr, 0) != nullptr;
    };
    if (has("title") || has("artist"))
        return;
    for (unsigned i = 0; i < _formatContext->nb_streams; ++i) {
        const AVStream* stream = _formatContext->streams[i];
        if (stream && stream->codecpar && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            take(stream->metadata, true);
            break;
        }
    }
}

void MediaFile::_SetupMetadataViaTempLavxFileObject() {
    const int64_t noted = GetFilePointer();
    fs::IFile* second = fs::FsPointer()->OpenFile(_path.c_str(), fs::kOpenRead, 0);
    std::shared_ptr<IMediaMetadata> tags;
    {
        LavxMediaFile temporary(second, _path, _byteSize);
        tags = temporary.GetFileMetadata();
    }
    // A temporary reader that could not open leaves this file's own empty object in place.
    if (tags)
        _metadata = tags;
    uint64_t at = 0;
    if (noted >= 0)
        SetFilePointer(static_cast<uint64_t>(noted), 0, at);
}

// ---- release and I/O ----

bool LavxMediaFile::_ReleaseAvfmtContextReturnFalse() {
    if (_ioContext) {
        if (_formatContext && _formatContext->pb == _ioContext)
            _formatContext->pb = nullptr;
        _ioContext->opaque = nullptr;
        _ioContext->read_packet = nullptr;
        _ioContext->write_packet = nullptr;
        _ioContext->seek = nullptr;
        av_freep(&_ioContext->buffer);
        avio_context_free(&_ioContext);
    }
    if (_formatContext)
        avformat_close_input(&_formatContext);
    return false;
}

void LavxMediaFile::_CloseFileCleanup() {
    _ReleaseAvfmtContextReturnFalse();
    av_packet_free(&_packet);
    av_frame_free(&_frame);
}

int LavxMediaFile::_avfmt_ReadFile(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<LavxMediaFile*>(opaque);
    if (!self || !self->IsFileOpened() || size < 0)
        return -1;
    uint32_t got = 0;
    if (!self->ReadRawFileBytes(buffer, static_cast<uint32_t>(size), got))
        return -1;
    if (got == 0 && size > 0)
        return AVERROR_EOF;
    return static_cast<int>(got);
}

int64_t LavxMediaFile::_avfmt_SeekFile(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<LavxMediaFile*>(opaque);
    if (!self || !self->IsFileOpened())
        return -1;
    if (whence == AVSEEK_SIZE)
        return static_cast<int64_t>(self->GetFileByteSize());
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    uint64_t at = 0;
    if (!self->SetFilePointer(static_cast<uint64_t>(offset), whence, at))
        return -1;
    return static_cast<int64_t>(at);
}

}  // namespace media
