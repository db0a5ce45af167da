#pragma once

// An opened media file as the rest of the system sees it: a positionable graph source with
// per-stream origin and stream formats, made only by OpenMediaFile.

#include <cstdint>
#include <memory>
#include <string>

#include "media-graph-interfaces.h"

namespace media {

class IMediaMetadata;
class VideoFormat;

// Raw access to the file behind a media file, for the parsers and codec parts of the readers.
class IAbstractFileReader {
public:
    virtual ~IAbstractFileReader() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsFileOpened() const = 0;
    virtual bool SetFilePointer(uint64_t offset, int origin, uint64_t& newOffset) = 0;
    // All bits set when there is no file or the query fails.
    virtual int64_t GetFilePointer() const = 0;
    // Fewer bytes than asked only at the end of the file.
    virtual bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& bytesRead) = 0;
};

class IMediaFile : public IPositionableMediaSource {
public:
    operator IMediaFile*() override { return this; }

    virtual const std::wstring& GetFilePath() const = 0;
    virtual uint64_t GetFileByteSize() const = 0;
    virtual int64_t GetFileLastWriteTimestamp() const = 0;
    virtual std::shared_ptr<IMediaMetadata> GetFileMetadata() const = 0;
    virtual uint64_t GetNumberOfStreams(MediaType type) const = 0;
    virtual std::shared_ptr<const AudioFormat> GetOriginAudioFormat(uint64_t index) const = 0;
    virtual std::shared_ptr<const VideoFormat> GetOriginVideoFormat(uint64_t index) const = 0;
    virtual bool SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                     const std::wstring& streamName) = 0;
    // A raster format; the reader converts its pictures to that pixel type and size.
    virtual bool SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                     const std::wstring& streamName) = 0;
    virtual std::shared_ptr<const AudioFormat> GetStreamAudioFormat(uint64_t index) const = 0;
    virtual std::shared_ptr<const VideoFormat> GetStreamVideoFormat(uint64_t index) const = 0;
    virtual AudioPosition GetOriginAudioDuration(uint64_t index) const = 0;
    virtual VideoPosition GetOriginVideoDuration(uint64_t index) const = 0;
    virtual AudioPosition GetStreamAudioDuration(uint64_t index) const = 0;
    virtual VideoPosition GetStreamVideoDuration(uint64_t index) const = 0;
    virtual AudioPosition GetStreamAudioPosition(uint64_t index) const = 0;
    virtual VideoPosition GetStreamVideoPosition(uint64_t index) const = 0;
    // End of the last buffer returned, in seconds (0 before the first).
    virtual double GetStreamingPosition() const = 0;
    virtual void SetDefaultBufferSize(uint64_t samples) = 0;
};

// The first reader that accepts the file opens it (RIFF WAVE first); empty when none does.
std::shared_ptr<IMediaFile> OpenMediaFile(const std::wstring& path);

}  // namespace media
