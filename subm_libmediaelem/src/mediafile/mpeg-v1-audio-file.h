#pragma once

// The MP2 and MP3 file reader: finds the MPEG data between the tags at the head and the tail of
// the file and offers it as one compressed audio stream, frame by frame, through the stream
// parser. Decoding happens in the processing chain the base builds for a PCM stream format.

#include <functional>
#include <memory>
#include <string>

#include "mediafile/media-file.h"
#include "mediafile/mpeg1-audio-stream-parser.h"

namespace media {

class MpegV1AudioFile : public MediaFile {
public:
    using ReadCallback = std::function<bool(uint64_t, void*, uint64_t)>;

    MpegV1AudioFile(fs::IFile* file, std::wstring path, uint64_t byteSize);
    ~MpegV1AudioFile() override;

    static std::shared_ptr<IMediaFile> CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                    uint64_t byteSize, const ReadCallback& read);

    // Where the MPEG data lies once the tags are taken off (file offset and bytes).
    uint64_t DataStart() const { return _dataStart; }
    uint64_t DataSize() const { return _dataSize; }
    std::shared_ptr<IMpeg1AudioStreamParser> Parser() const { return _parser; }

    // Sizes of the tags, each 0 when absent. The tail probes look backwards from the current end
    // of the data, so each finds its tag in front of those already taken off.
    uint64_t GetTagSizeID3V2();
    uint64_t GetTagSizeID3V1();
    uint64_t GetTagSizeLyrics200();
    uint64_t GetTagSizeApeV2();

protected:
    bool _SetupStreams() override;
    void _SetupMetadata() override;
    void _FinalSetupAtOpenFile() override;
    bool _SetupAudioStreamingStart(uint64_t index) override;
    bool _SetupVideoStreamingStart(uint64_t) override { return true; }
    AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
    VideoBufferPtr _TryReadFileVideoData(uint64_t) override { return {}; }
    bool _SetMediaPosition(const AudioPosition& position) override;
    bool _SetMediaPositionInternal(double seconds) override;
    double _GetPrerollValue(double seconds) override;
    double _AlignMediaPosition(double seconds) override;
    AudioPosition _AlignMediaPosition(const AudioPosition& position) override;
    VideoPosition _AlignMediaPosition(const VideoPosition& position) override;

private:
    bool _LocateMpegStreamData();
    bool _ImplSetMediaPosition(const AudioPosition& position);
    // False unless `count` bytes were read at `offset`.
    bool _ReadAt(uint64_t offset, void* destination, uint32_t count);
    uint32_t _StreamRate() const { return _parser ? _parser->GetSampleRate() : 0; }

    std::shared_ptr<IMpeg1AudioStreamParser> _parser;
    uint64_t _streamIndex = UINT64_MAX;
    uint64_t _dataStart = 0;
    uint64_t _dataSize = 0;
    uint64_t _id3v1Size = 0;
    uint64_t _id3v2Size = 0;
    uint64_t _lyricsSize = 0;
    uint64_t _apeSize = 0;
};

}  // namespace media
