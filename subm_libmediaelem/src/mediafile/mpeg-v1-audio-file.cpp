/*
 * Opens an MP2 or MP3 file, cuts the tags off both ends and offers the bytes between them as one
 * compressed audio stream. The constructor starts the open; _SetupStreams then locates the data
 * range, gives it to a stream parser and registers the stream with the parser's format and length.
 * From then on reads and seeks go through that parser, while the methods here keep the channel's
 * position in samples at the stream's rate. Until a parser exists the rate counts as 0, and seeks
 * and reads are refused.
 */
#include "mediafile/mpeg-v1-audio-file.h"

#include <algorithm>
#include <cstring>

#include "audio-format.h"
#include "fs/FileSystem.h"

namespace media {

namespace {

const impl::LibraryInitTerm mpeg_v1_file_library_holder;

constexpr uint64_t kId3v1TagBytes = 128;
// Six decimal digits of size followed by the nine characters LYRICS200.
constexpr uint64_t kLyrics200FooterBytes = 15;
constexpr uint64_t kApeFooterBytes = 32;

}  // namespace

MpegV1AudioFile::MpegV1AudioFile(fs::IFile* file, std::wstring path, uint64_t byteSize)
    : MediaFile(file, std::move(path), byteSize) {
    // A throw out of here would let the base close a file the probe still owns.
    try {
        // Called in this constructor's body, when the base is complete, so virtual calls made on
        // the way reach the overrides of this class.
        _OpenMediaFile();
    } catch (...) {
        // With no parser left _StreamRate() gives 0, which turns down later seeks and reads.
        _parser.reset();
    }
}

MpegV1AudioFile::~MpegV1AudioFile() {
    // Parser() hands out shared ownership, so the parser may live on after the reset below;
    // Cleanup drops its index and buffers even then.
    if (_parser)
        _parser->Cleanup();
    _parser.reset();
}

std::shared_ptr<IMediaFile> MpegV1AudioFile::CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path,
                                                                         uint64_t byteSize, const ReadCallback&) {
    // The file extension decides here, before a byte is read; whether the content fits is found
    // out while the new object opens.
    if (!file || !(IsFileExtEqual(L"MP3", path) || IsFileExtEqual(L"MP2", path)))
        return {};
    return OpenedReaderOrNull<MpegV1AudioFile>(file, path, byteSize);
}

bool MpegV1AudioFile::_ReadAt(uint64_t offset, void* destination, uint32_t count) {
    if (!IsFileOpened())
        return false;
    // One positional read, as the WAVE reader does, in place of a seek and read pair.
    Lock();
    uint32_t got = 0;
    const bool ok = ReadRawFileBytesAt(offset, destination, count, got) && got == count;
    Unlock();
    return ok;
}

// Walks over tags that follow one another at the head and returns their summed length. A short
// read or a header that does not fit ends the walk and keeps the sum so far.
uint64_t MpegV1AudioFile::GetTagSizeID3V2() {
    const uint64_t fileSize = GetFileByteSize();
    uint64_t total = 0;
    for (;;) {
        uint8_t h[10];
        if (!_ReadAt(total, h, sizeof h))
            break;
        // The four size bytes carry seven bits each, so a set top bit means this is no tag header;
        // neither version byte may be 0xFF.
        if (std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF || (h[6] | h[7] | h[8] | h[9]) & 0x80)
            break;
        // The stored size leaves out the ten header bytes: size bytes 0, 0, 2, 1 give 2 * 128 + 1
        // = 257, so the tag takes 267 bytes.
        const uint64_t length = 10 + ((uint64_t(h[6]) << 21) | (uint64_t(h[7]) << 14) | (uint64_t(h[8]) << 7) | h[9]);
        // A tag reaching the end of the file is not believed; it stays data.
        if (total + length >= fileSize)
            break;
        total += length;
    }
    return total;
}

// Needs _dataStart and _dataSize set beforehand, since it looks 128 bytes before their sum. An end
// of 128 or less returns early, which keeps the subtraction from wrapping.
uint64_t MpegV1AudioFile::GetTagSizeID3V1() {
    const uint64_t end = _dataStart + _dataSize;
    if (end <= kId3v1TagBytes)
        return 0;
    char tag[3];
    return _ReadAt(end - kId3v1TagBytes, tag, 3) && std::memcmp(tag, "TAG", 3) == 0 ? kId3v1TagBytes : 0;
}

uint64_t MpegV1AudioFile::GetTagSizeLyrics200() {
    const uint64_t end = _dataStart + _dataSize;
    if (_dataSize <= kLyrics200FooterBytes)
        return 0;
    char footer[kLyrics200FooterBytes];
    if (!_ReadAt(end - kLyrics200FooterBytes, footer, sizeof footer) || std::memcmp(footer + 6, "LYRICS200", 9) != 0)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < 6; ++i)
        size = size * 10 + static_cast<uint64_t>(static_cast<int64_t>(footer[i]) - '0');
    // The digits do not count the footer itself: "000123" gives 123 + 15 = 138 bytes.
    return size + kLyrics200FooterBytes;
}

uint64_t MpegV1AudioFile::GetTagSizeApeV2() {
    const uint64_t end = _dataStart + _dataSize;
    if (_dataSize <= kApeFooterBytes)
        return 0;
    uint8_t footer[kApeFooterBytes];
    if (!_ReadAt(end - kApeFooterBytes, footer, sizeof footer) || std::memcmp(footer, "APETAGEX", 8) != 0)
        return 0;
    // The size is stored low byte first, and one more 32 byte block is added for a header: bytes
    // 0, 1, 0, 0 give 256 + 32 = 288.
    uint32_t size = uint32_t(footer[12]) | uint32_t(footer[13]) << 8 | uint32_t(footer[14]) << 16 |
                    uint32_t(footer[15]) << 24;
    size += static_cast<uint32_t>(kApeFooterBytes);
    return size;
}

bool MpegV1AudioFile::_LocateMpegStreamData() {
    if (!IsFileOpened())
        return false;
    // The probes work out the end of the data from these two fields, so they must cover the whole
    // file before the first probe runs.
    _dataStart = 0;
    _dataSize = GetFileByteSize();
    _id3v1Size = GetTagSizeID3V1();
    _id3v2Size = GetTagSizeID3V2();
    // At least one byte must remain. In a file of 1000000 bytes with 267 bytes of ID3v2 and 128 of
    // ID3v1, the data starts at 267 and is 999605 bytes long.
    if (_id3v1Size >= _dataSize || _id3v2Size >= _dataSize || _id3v1Size + _id3v2Size >= _dataSize)
        return false;
    _dataStart += _id3v2Size;
    _dataSize -= _id3v1Size + _id3v2Size;
    _lyricsSize = 0;
    // A lyrics block is looked for only in front of an ID3v1 tag.
    if (_id3v1Size != 0) {
        _lyricsSize = GetTagSizeLyrics200();
        if (_lyricsSize >= _dataSize)
            return false;
    }
    // Must come before the APE probe, which measures back from the shortened end.
    _dataSize -= _lyricsSize;
    _apeSize = GetTagSizeApeV2();
    if (_apeSize >= _dataSize)
        return false;
    _dataSize -= _apeSize;
    return true;
}

bool MpegV1AudioFile::_SetupStreams() {
    if (!_LocateMpegStreamData())
        return false;
    // The parser reads through this object and keeps a reference to it, not a share in it.
    _parser = CreateMpeg1AudioStreamParser(*this, _dataStart, _dataSize);
    if (!_parser->Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded))
        return false;
    const AudioCodecType type = _parser->GetCodecType();
    const uint32_t rate = _parser->GetSampleRate();
    if ((type != AudioCodecType::MP2 && type != AudioCodecType::MP3) || rate == 0 || _parser->GetNumChannels() == 0)
        return false;
    auto format = std::make_shared<AudioFormat>();
    format->Setup(type, rate, _parser->GetNumChannels(), _parser->GetCodecParameters());
    _streamIndex = _AddAudioStream(format);
    if (_streamIndex >= AudioChannels().size())
        return false;
    auto& channel = *AudioChannels()[_streamIndex];
    channel.originPosition = AudioPosition(0, rate);
    channel.originDuration = AudioPosition(static_cast<int64_t>(_parser->GetNumSamples()), rate);
    return true;
}

void MpegV1AudioFile::_SetupMetadata() {
    _SetupMetadataViaTempLavxFileObject();
}

// Makes frame 0 the next one whatever was read while opening; the parser does nothing when it
// already stands there.
void MpegV1AudioFile::_FinalSetupAtOpenFile() {
    if (_parser)
        _parser->SetSamplePos(0);
}

bool MpegV1AudioFile::_SetupAudioStreamingStart(uint64_t index) {
    return _parser && index == _streamIndex && _parser->SetSamplePos(0);
}

AudioBufferPtr MpegV1AudioFile::_TryReadFileAudioData(uint64_t index) {
    if (MediaQueueSize() != 0 || !IsFileOpened() || index != _streamIndex || index >= AudioChannels().size() ||
        !_parser)
        return {};
    AudioBufferPtr frame = _parser->GetMpegAudioFrame();
    // The parser has moved on by now, so this is the end of the returned frame: after frame 0 of
    // 1152 samples it is 1152.
    if (frame)
        AudioChannels()[index]->originPosition.SetCount(_parser->GetCurrentSamplePos());
    return frame;
}

bool MpegV1AudioFile::_ImplSetMediaPosition(const AudioPosition& p) {
    if (!IsFileOpened() || !_parser || _streamIndex >= AudioChannels().size())
        return false;
    auto& channel = *AudioChannels()[_streamIndex];
    if (channel.originDuration.GetSampleRate() != p.GetSampleRate())
        return false;
    // The parser rounds down to a frame start, so a request for sample 5000 puts it at frame 4,
    // sample 4608.
    if (!_parser->SetSamplePos(std::min(p.GetCount(), channel.originDuration.GetCount())))
        return false;
    // Holds the position asked for, not the frame start, until the next frame read replaces it
    // with the parser's count.
    channel.originPosition = p;
    if (channel.streamPosition.IsValid())
        channel.streamPosition.Set(p);
    return true;
}

bool MpegV1AudioFile::_SetMediaPosition(const AudioPosition& position) {
    const uint32_t rate = _StreamRate();
    if (rate == 0)
        return false;
    AudioPosition p(0, rate);
    p.Set(position);
    return _ImplSetMediaPosition(p);
}

bool MpegV1AudioFile::_SetMediaPositionInternal(double seconds) {
    const uint32_t rate = _StreamRate();
    if (rate == 0)
        return false;
    AudioPosition p(0, rate);
    p.SetSeconds(seconds);
    return _ImplSetMediaPosition(p);
}

// Gives the parser's preroll in seconds, whatever the target: 4 frames of 1152 samples at 44100 Hz
// are about 0.104 s.
double MpegV1AudioFile::_GetPrerollValue(double) {
    const uint32_t rate = _StreamRate();
    return rate ? static_cast<double>(_parser->GetPrerollSamples()) / rate : 0;
}

double MpegV1AudioFile::_AlignMediaPosition(double seconds) {
    const uint32_t rate = _StreamRate();
    if (rate == 0)
        return seconds;
    AudioPosition p(0, rate);
    p.SetSeconds(seconds);
    return p.GetSeconds();
}

AudioPosition MpegV1AudioFile::_AlignMediaPosition(const AudioPosition& position) {
    const uint32_t rate = _StreamRate();
    if (rate == 0)
        return position;
    AudioPosition p(0, rate);
    p.Set(position);
    return p;
}

// Passes the time through an audio position at the stream's rate; writing it back into a copy
// leaves the caller's position untouched.
VideoPosition MpegV1AudioFile::_AlignMediaPosition(const VideoPosition& position) {
    const uint32_t rate = _StreamRate();
    if (rate == 0)
        return position;
    AudioPosition p(0, rate);
    p.SetSeconds(position.GetSeconds());
    VideoPosition out = position;
    out.SetSeconds(p.GetSeconds());
    return out;
}

}  // namespace media
