#pragma once

// The common base of the media-file readers: one channel per audio and per video stream, each the
// raw source at the bottom of its processing chain, and a media queue that hands out the chains'
// buffers in the order of their start times. A reader supplies the streams, reading and
// positioning.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-pcm-preroller.h"
#include "audio-position.h"
#include "buffer-pts-checker.h"
#include "video-preroller.h"
#include "debuglog/UsageCounter.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "mediafile/media-file-iface.h"
#include "video-buffer.h"
#include "video-position.h"

class DurStatistic;
class IDebugLog;

namespace fs {
class IFile;
}

namespace media {

class MediaFile;

// What the audio and the video channels of a media file differ in by type.
struct MediaFileAudioKind {
    using Format = AudioFormat;
    using Position = AudioPosition;
    using BufferPtr = AudioBufferPtr;
    using Preroller = IAudioPcmPrerollProcessor;
};

struct MediaFileVideoKind {
    using Format = VideoFormat;
    using Position = VideoPosition;
    using BufferPtr = VideoBufferPtr;
    using Preroller = IVideoPrerollProcessor;
};

// One stream of a media file: the raw source at the bottom of the stream's processing chain
// (what a reader hands over ahead of time first, then the file) and the stream's state.
template <class Kind>
class _MediaFile_Channel_Impl : public IMediaSource {
public:
    using Format = typename Kind::Format;
    using Position = typename Kind::Position;
    using BufferPtr = typename Kind::BufferPtr;

    _MediaFile_Channel_Impl(MediaFile* owner, uint64_t index) : owner(owner), streamIndex(index) {}

    MediaBuffer GetMediaData() override;

    void ClearOrigin();
    void ClearStreaming();
    void CreatePreroller();
    bool SetupProcChain(const std::shared_ptr<IMediaSource>& source);
    void ResetProcChain();

    std::shared_ptr<const Format> originFormat;
    Position originPosition;
    Position originDuration;
    std::shared_ptr<const Format> sourceFormat;
    std::shared_ptr<const Format> streamFormat;
    Position streamPosition;
    Position streamDuration;
    Position decodedPosition;
    std::deque<BufferPtr> readAhead;
    std::shared_ptr<IMediaSource> procChain;
    std::shared_ptr<typename Kind::Preroller> preroller;
    MediaStreamID streamId;
    MediaFile* owner;
    uint64_t streamIndex;
    // The chain has been told that its input ended (until the next seek or setup).
    bool endOfInputSent = false;

protected:
    // A reader that reads several streams at once hands the other streams' buffers over here.
    void _Enqueue(BufferPtr buffer);
};

extern template class _MediaFile_Channel_Impl<MediaFileAudioKind>;
extern template class _MediaFile_Channel_Impl<MediaFileVideoKind>;

class _MediaFile_AudioChannel_Impl : public _MediaFile_Channel_Impl<MediaFileAudioKind> {
public:
    using _MediaFile_Channel_Impl::_MediaFile_Channel_Impl;

    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;

    void EnqueueAudioBuffer(AudioBufferPtr buffer) { _Enqueue(std::move(buffer)); }

    SampleCounter suggestedBufferSize = 0;
};

class _MediaFile_VideoChannel_Impl : public _MediaFile_Channel_Impl<MediaFileVideoKind> {
public:
    using _MediaFile_Channel_Impl::_MediaFile_Channel_Impl;

    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;

    void EnqueueVideoBuffer(VideoBufferPtr buffer) { _Enqueue(std::move(buffer)); }
};

class MediaFile : private impl::LibraryInitTerm, public IMediaFile, public IAbstractFileReader {
public:
    struct MediaQueueElem {
        uint64_t streamIndex = 0;
        MediaBuffer buffer;
        cmn::UsageCounter<MediaQueueElem> usage{"MediaQueueElem"};
    };

    ~MediaFile() override;

    static bool IsFileExtEqual(const wchar_t* ext, const std::wstring& path);

    bool IsOpened() const { return _opened; }
    // Gives the file back to the caller: a probe whose reader did not open keeps ownership.
    fs::IFile* DetachFile();

    // IMediaSource
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override;
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override;

    // IMediaFile
    const std::wstring& GetFilePath() const override { return _path; }
    uint64_t GetFileByteSize() const override { return _byteSize; }
    int64_t GetFileLastWriteTimestamp() const override { return _lastWriteTime; }
    std::shared_ptr<IMediaMetadata> GetFileMetadata() const override { return _metadata; }
    uint64_t GetNumberOfStreams(MediaType type) const override;
    std::shared_ptr<const AudioFormat> GetOriginAudioFormat(uint64_t index) const override;
    std::shared_ptr<const VideoFormat> GetOriginVideoFormat(uint64_t index) const override;
    bool SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                             const std::wstring& streamName) override;
    bool SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                             const std::wstring& streamName) override;
    std::shared_ptr<const AudioFormat> GetStreamAudioFormat(uint64_t index) const override;
    std::shared_ptr<const VideoFormat> GetStreamVideoFormat(uint64_t index) const override;
    AudioPosition GetOriginAudioDuration(uint64_t index) const override;
    VideoPosition GetOriginVideoDuration(uint64_t index) const override;
    AudioPosition GetStreamAudioDuration(uint64_t index) const override;
    VideoPosition GetStreamVideoDuration(uint64_t index) const override;
    AudioPosition GetStreamAudioPosition(uint64_t index) const override;
    VideoPosition GetStreamVideoPosition(uint64_t index) const override;
    double GetStreamingPosition() const override { return _streamingPosition; }
    void SetDefaultBufferSize(uint64_t samples) override { _defaultBufferSize = samples; }

    // IPositionable
    bool SetMediaPosition(double seconds) override;
    bool SetMediaPosition(const AudioPosition& position) override;
    bool SetMediaPosition(const VideoPosition& position) override;
    double GetMediaDuration() const override;

    // IAbstractFileReader
    void Lock() override {}
    void Unlock() override {}
    bool IsFileOpened() const override { return _file != nullptr; }
    bool SetFilePointer(uint64_t offset, int origin, uint64_t& newOffset) override;
    int64_t GetFilePointer() const override;
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& bytesRead) override;
    // A read at an offset from the start of the file that neither uses nor moves the file
    // pointer, so it needs no seek, whatever moved the file before.
    bool ReadRawFileBytesAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& bytesRead);

    // Reached by the readers' codec parts.
    std::vector<std::shared_ptr<_MediaFile_AudioChannel_Impl>>& AudioChannels() { return _audioChannels; }
    std::vector<std::shared_ptr<_MediaFile_VideoChannel_Impl>>& VideoChannels() { return _videoChannels; }
    uint64_t DefaultBufferSize() const { return _defaultBufferSize; }
    size_t MediaQueueSize() const { return _mediaQueue.size(); }
    bool MayReadFile() const { return _mayReadFile; }
    uint64_t _AddAudioStream(std::shared_ptr<const AudioFormat> format);
    uint64_t _AddVideoStream(std::shared_ptr<const VideoFormat> format);
    AudioBufferPtr ReadAudioForChannel(uint64_t index);
    VideoBufferPtr ReadVideoForChannel(uint64_t index);

protected:
    MediaFile(fs::IFile* file, std::wstring path, uint64_t byteSize);

    // How every reader's probe ends: the reader made on the probe's file, or null, with the file
    // left to the probe, when making it throws (only before the base took the file) or the reader
    // did not open.
    template <class Reader, class... Args>
    static std::shared_ptr<IMediaFile> OpenedReaderOrNull(Args&&... args) {
        std::shared_ptr<Reader> reader;
        try {
            reader = std::make_shared<Reader>(std::forward<Args>(args)...);
        } catch (...) {
            return {};
        }
        if (!reader->IsOpened()) {
            reader->DetachFile();
            return {};
        }
        return reader;
    }

    // Reader hooks.
    virtual bool _SetupStreams() = 0;
    virtual std::shared_ptr<_MediaFile_AudioChannel_Impl> _CreateAudioChannelInfo(uint64_t index);
    virtual std::shared_ptr<_MediaFile_VideoChannel_Impl> _CreateVideoChannelInfo(uint64_t index);
    virtual void _SetupMetadata() = 0;
    virtual void _FinalSetupAtOpenFile() = 0;
    virtual bool _SetupAudioStreamingReader(uint64_t) { return true; }
    virtual bool _SetupAudioStreamingStart(uint64_t index) = 0;
    virtual bool _SetupVideoStreamingReader(uint64_t) { return true; }
    // Readers without video streams never see these two called.
    virtual bool _SetupVideoStreamingStart(uint64_t) { return false; }
    virtual AudioBufferPtr _TryReadFileAudioData(uint64_t index) = 0;
    virtual VideoBufferPtr _TryReadFileVideoData(uint64_t) { return {}; }
    virtual bool _SetMediaPosition(double seconds) { return _SetMediaPositionInternal(seconds); }
    virtual bool _SetMediaPosition(const AudioPosition& position) {
        return _SetMediaPositionInternal(position.GetSeconds());
    }
    virtual bool _SetMediaPosition(const VideoPosition& position) {
        return _SetMediaPositionInternal(position.GetSeconds());
    }
    virtual bool _SetMediaPositionInternal(double seconds) = 0;
    // The reader has nothing more to give until the next seek, so a fill that found nothing is
    // the end of the streams. A reader whose fill can find nothing before its end says so here.
    virtual bool _AtEndOfInput() const { return true; }
    virtual double _GetPrerollValue(double) { return 0; }
    virtual double _AlignMediaPosition(double seconds) { return seconds; }
    virtual AudioPosition _AlignMediaPosition(const AudioPosition& position) { return position; }
    virtual VideoPosition _AlignMediaPosition(const VideoPosition& position) { return position; }

    // The reader's constructor runs this as its last step.
    void _OpenMediaFile();
    void _ClearChannelsQueueMeta();
    // The tags of this file as the general FFmpeg reader reads them, through a second file
    // object on the same path; the own file's offset is kept.
    void _SetupMetadataViaTempLavxFileObject();
    void _LogAudioFormat(uint64_t index, const wchar_t* label, const std::shared_ptr<const AudioFormat>& format);
    void _LogVideoFormat(uint64_t index, const wchar_t* label, const std::shared_ptr<const VideoFormat>& format);
    // The "MediaFile-Stat" switch, read once at construction.
    bool _StatisticsSwitch() const { return _statEnabled; }

private:
    // What SetupAudioStreaming and SetupVideoStreaming differ in besides the types.
    template <class Format>
    struct _StreamingHooks {
        const wchar_t* kind;  // "audio" or "video", for the log
        bool (MediaFile::*reader)(uint64_t);
        bool (MediaFile::*start)(uint64_t);
        void (MediaFile::*logFormat)(uint64_t, const wchar_t*, const std::shared_ptr<const Format>&);
    };
    template <class Channel, class Format>
    bool _SetupStreaming(std::vector<std::shared_ptr<Channel>>& channels, uint64_t index,
                         const std::shared_ptr<const Format>& format, const std::wstring& streamName,
                         const _StreamingHooks<Format>& hooks);
    template <class Format>
    void _LogFormat(const wchar_t* kind, uint64_t index, const wchar_t* label,
                    const std::shared_ptr<const Format>& format);

    MediaBuffer _GetMediaData();
    bool _CheckMediaQueuePosition() const;
    bool _SendEndOfInput();
    void _TryGetAudioChannels(bool untilEmpty);
    void _TryGetVideoChannels(bool untilEmpty);
    void _AfterSeek();
    void _ResetPrerollAllChannels(double seconds);
    void _ResetPrerollAllChannels(const AudioPosition& position);
    void _ResetPrerollAllChannels(const VideoPosition& position);
    void _LogLine(const std::wstring& text, int level);
    void _LogSetPosition(double seconds, const wchar_t* word, bool ok);

    cmn::UsageCounter<MediaFile> _usage{"MediaFile"};
    std::shared_ptr<IDebugLog> _debugLog;
    bool _logEnabled = false;
    bool _statEnabled = false;
    std::unique_ptr<DurStatistic> _readStatistic;  // measures GetMediaData while "MediaFile-Stat" is on
    fs::IFile* _file;
    uint64_t _knownFileOffset = ~uint64_t(0);  // where the file stands; all bits set when not known
    std::wstring _path;
    uint64_t _byteSize;
    int64_t _lastWriteTime = 0;
    std::vector<std::shared_ptr<_MediaFile_AudioChannel_Impl>> _audioChannels;
    std::vector<std::shared_ptr<_MediaFile_VideoChannel_Impl>> _videoChannels;
    std::shared_ptr<IMediaMetadata> _metadata;
    std::multimap<int64_t, MediaQueueElem> _mediaQueue;
    // The element taken out last, its buffer emptied, kept to carry the next buffer into the queue.
    std::multimap<int64_t, MediaQueueElem>::node_type _spareQueueElem;
    double _streamingPosition = 0;
    BufferPtsChecker _ptsChecker;
    MediaBuffer _lastReturned;
    uint64_t _defaultBufferSize = 4096;
    bool _mayReadFile = false;
    bool _opened = false;
};

}  // namespace media
