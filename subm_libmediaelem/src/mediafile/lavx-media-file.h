#pragma once

// The general media-file reader: every audio, video or image file that the WAVE and MPEG readers
// do not take, through FFmpeg. FFmpeg never opens anything by name: it reads the media file's own
// file object through a custom I/O context, and every nested open a container may ask for
// (playlists, concat scripts, external references) is refused.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mediafile/media-file.h"
#include "ratio/NaturalRatio.h"

struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVRational;
struct AVStream;
struct SwsContext;

class DurStatistic;

namespace media {

class LavxMediaFile;

// One packet of a stream, owned; its data reference is moved in, never copied.
class MyAvPacket {
public:
    // Takes over the packet's reference, leaving the packet blank.
    explicit MyAvPacket(AVPacket* from);
    MyAvPacket(MyAvPacket&& other) noexcept : _packet(other._packet) { other._packet = nullptr; }
    MyAvPacket& operator=(MyAvPacket&& other) noexcept;
    MyAvPacket(const MyAvPacket&) = delete;
    MyAvPacket& operator=(const MyAvPacket&) = delete;
    ~MyAvPacket();

    AVPacket* Get() const { return _packet; }

private:
    AVPacket* _packet;
};

using LavxPacketQueue = std::deque<MyAvPacket>;

class _LavxMediaFile_AudioChannel_Impl : public _MediaFile_AudioChannel_Impl {
public:
    _LavxMediaFile_AudioChannel_Impl(LavxMediaFile* owner, uint64_t index);
    ~_LavxMediaFile_AudioChannel_Impl() override;

    bool CreateSourceFormat();
    AudioBufferPtr CreateAudioBuffer(AVFrame& frame);
    void ReleaseChannelLavxResources();
    bool IsStreaming() const { return decoder != nullptr && procChain != nullptr; }

    int32_t avStreamIndex = -1;
    ratio::NaturalRatio32 timeBase;
    int32_t frameSize = 0;
    ratio::NaturalRatio32 preroll;
    LavxPacketQueue packets;
    AVCodecContext* decoder = nullptr;
    bool flushSent = false;  // the decoder was told that the file has ended
};

class _LavxMediaFile_VideoChannel_Impl : public _MediaFile_VideoChannel_Impl {
public:
    _LavxMediaFile_VideoChannel_Impl(LavxMediaFile* owner, uint64_t index);
    ~_LavxMediaFile_VideoChannel_Impl() override;

    bool CreateDecodeFormat();
    bool CreateSourceFormat();
    bool CheckAndCreateResampler();
    bool CreateChannelFormatsAndConvertor();
    VideoBufferPtr CreateVideoBuffer(AVFrame& frame);
    VideoBufferPtr CopyToVideoBuffer(AVFrame& frame);
    VideoBufferPtr ResampleToVideoBuffer(AVFrame& frame);
    void ReleaseChannelLavxResources();
    bool IsStreaming() const { return decoder != nullptr && procChain != nullptr; }

    std::shared_ptr<const VideoFormat> decodeFormat;
    int32_t avStreamIndex = -1;
    ratio::NaturalRatio32 timeBase;
    ratio::NaturalRatio32 groupOfPictures;
    LavxPacketQueue packets;
    AVCodecContext* decoder = nullptr;
    SwsContext* scaler = nullptr;
    bool stillImage = false;
    bool flushSent = false;

private:
    bool _SetupGroupOfPictures();
};

class LavxMediaFile : public MediaFile {
public:
    using ReadCallback = std::function<bool(uint64_t, void*, uint64_t)>;

    struct MappingIndexItem {
        uint32_t channelIndex = UINT32_MAX;
        uint32_t mediaType = 0;  // values of MediaType
    };

    LavxMediaFile(fs::IFile* file, std::wstring path, uint64_t byteSize);
    ~LavxMediaFile() override;

    static std::shared_ptr<IMediaFile> CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                    uint64_t byteSize, const ReadCallback& read);

    _LavxMediaFile_AudioChannel_Impl* _GetAudioChannel(uint64_t index);
    _LavxMediaFile_VideoChannel_Impl* _GetVideoChannel(uint64_t index);

    // FFmpeg's I/O callbacks; the opaque pointer is the reader.
    static int _avfmt_ReadFile(void* opaque, uint8_t* buffer, int size);
    static int64_t _avfmt_SeekFile(void* opaque, int64_t offset, int whence);

    bool StatisticsOn() const { return _statisticsOn; }
    DurStatistic& DecoderSendStatistic() { return *_decoderSendStatistic; }
    DurStatistic& DecoderReceiveStatistic() { return *_decoderReceiveStatistic; }
    DurStatistic& ResamplerStatistic() { return *_resamplerStatistic; }

protected:
    bool _SetupStreams() override;
    std::shared_ptr<_MediaFile_AudioChannel_Impl> _CreateAudioChannelInfo(uint64_t index) override;
    std::shared_ptr<_MediaFile_VideoChannel_Impl> _CreateVideoChannelInfo(uint64_t index) override;
    void _SetupMetadata() override;
    void _FinalSetupAtOpenFile() override {}
    bool _SetupAudioStreamingReader(uint64_t index) override;
    bool _SetupAudioStreamingStart(uint64_t index) override;
    bool _SetupVideoStreamingReader(uint64_t index) override;
    bool _SetupVideoStreamingStart(uint64_t index) override;
    AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
    VideoBufferPtr _TryReadFileVideoData(uint64_t index) override;
    bool _SetMediaPosition(double seconds) override;
    bool _SetMediaPosition(const AudioPosition& position) override;
    bool _SetMediaPosition(const VideoPosition& position) override;
    bool _SetMediaPositionInternal(double) override { return false; }
    // A fill may find nothing while packets of other streams are read; only the demultiplexer's
    // end is the end.
    bool _AtEndOfInput() const override { return _endOfFile; }
    double _GetPrerollValue(double seconds) override;
    double _AlignMediaPosition(double seconds) override;
    AudioPosition _AlignMediaPosition(const AudioPosition& position) override;
    VideoPosition _AlignMediaPosition(const VideoPosition& position) override;

private:
    // What feeding a decoder from its channel's queue did: a packet went in, the decoder takes
    // none now, or there was nothing to give (an empty queue, or a packet it refused).
    enum class QueueFeed { Sent, Stalled, Nothing };

    bool _SetupAudioStream(AVStream& stream, uint32_t index);
    bool _SetupVideoStream(AVStream& stream, uint32_t index);
    bool _ReleaseAvfmtContextReturnFalse();
    void _CloseFileCleanup();
    bool _DoOpenAvCodecContext(uint32_t streamIndex, AVCodecContext*& context, AVDictionary** options);
    void _SetupAvBuffers();
    // The audio and video halves of setting up, starting and reading a channel, one path each.
    template <class Channel, class CreateFormats>
    bool _OpenChannelDecoder(Channel* channel, CreateFormats createFormats);
    template <class Channel>
    bool _StartChannelStreaming(Channel* channel);
    template <class Buffer, class Channel, class TakeFrame>
    Buffer _DecodeNextBuffer(Channel* channel, MediaType type, uint64_t index, TakeFrame takeFrame);
    bool _TryReadFramesFromFile(MediaType type, uint64_t index);
    QueueFeed _TryFeedDecoderFromChanQueue(AVCodecContext* decoder, LavxPacketQueue& queue);
    int _SendPacket(AVCodecContext* decoder, const AVPacket* packet);
    bool _SendFlushPacketAtEnd(AVCodecContext* decoder, LavxPacketQueue& queue, bool& flushSent);
    uint32_t _SelectAvStreamForPositioning(ratio::NaturalRatio32& timeBase);
    bool _SetAvPosition(uint32_t streamIndex, int64_t value, ratio::NaturalRatio32 unit,
                        ratio::NaturalRatio32 timeBase);

    AVFormatContext* _formatContext = nullptr;
    AVIOContext* _ioContext = nullptr;
    std::vector<MappingIndexItem> _streamMap;
    int32_t _packetLimit = 32;
    AVPacket* _packet = nullptr;
    AVFrame* _frame = nullptr;
    bool _endOfFile = false;  // the demultiplexer reported the end since the start or the last seek
    bool _statisticsOn = false;
    std::unique_ptr<DurStatistic> _decoderSendStatistic;
    std::unique_ptr<DurStatistic> _decoderReceiveStatistic;
    std::unique_ptr<DurStatistic> _resamplerStatistic;
};

// Converts a count of `from` units into `to` units (each a duration in seconds), rounded to a
// multiple of the alignment when it is above 1.
void RecalculatePosition(const AVRational& from, ratio::NaturalRatio32 to, int64_t& value, uint32_t alignment);

// The extensions the general reader accepts, upper case, ending with a null entry.
extern const wchar_t* const supported_file_ext[];

}  // namespace media
