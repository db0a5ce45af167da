/*
 * Finds the frames of an MPEG audio stream inside a byte range of a file and hands them out
 * undecoded, each with its sample position. Setup scans the beginning, and the end of longer
 * streams, to learn the format and whether frame sizes can be predicted; if not, it indexes every
 * frame. Later reads and seeks use the index when there is one, and otherwise let the decoder find
 * the boundaries while the bytes are copied from a read buffer. That buffer and the decoder have
 * to move together, so each jump to a new position empties the one and resets the other.
 */
#include "mediafile/mpeg1-audio-stream-parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "_libmediaelem-init.h"
#include "audio-format-mpeg1.h"
#include "audio-format.h"
#include "fs/FileSystem.h"
#include "mediafile/media-file-iface.h"
#include "mpeg/decoder.h"

namespace media {

namespace {

const impl::LibraryInitTerm mpeg1_parser_library_holder;

constexpr uint64_t kMpegParseChunk = 16384;
constexpr uint64_t kMpegParseNoLimit = ~uint64_t(0);
// Tested between blocks, not after each frame, so a scan can count more than this.
constexpr uint32_t kMpegParseFrameLimit = 100;
// Fifty blocks in a row without progress, at most 800 KiB, make a scan fail.
constexpr uint32_t kMpegParseIdleLimit = 50;

// Start and length count from _streamStart. A first pass takes the stream's format from the frame
// it meets first; later passes measure against that format.
struct MpegStreamParseRequest {
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t frameLimit = kMpegParseNoLimit;
    bool buildIndex = false;
    bool firstPass = false;
};

// One result is carried through the passes of an analysis, so the scan of the end adds its frame
// sizes to those of the beginning. The smallest and largest size leave out the first frame of a
// pass.
struct MpegStreamParseResult {
    uint64_t restartSkip = 0;
    uint32_t frameCount = 0;
    uint32_t smallestSize = 0;
    uint32_t largestSize = 0;
    // Counted from the byte where the decoder was last reset, unlike lastFramePos, which counts
    // from the stream start.
    uint64_t firstFramePos = 0;
    uint32_t firstFrameSize = 0;
    uint64_t lastFramePos = 0;
    uint64_t lastFrameEnd = 0;
    uint64_t lastFrameEndData = 0;  // the same end as a data position
    uint32_t lastPadding = 0;
    uint32_t firstBitRate = 0;
    bool vbr = false;
};

// Restart drops the counts and scans again from a later byte; VbrFound ends a scan that is not
// building an index.
enum class MpegParsedFrameAction { Counted, Ignored, Restart, VbrFound };

class Mpeg1AudioStreamParser final : public IMpeg1AudioStreamParser {
public:
    // No byte is read here; Setup does that. The reader is held by reference and must stay alive
    // as long as frames are read, and dataLength becomes an end counted from baseOffset.
    Mpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t baseOffset, uint64_t dataLength)
        : _reader(reader), _baseOffset(baseOffset), _dataEnd(dataLength), _decoder(MPEG::Decoder::Create(nullptr)) {}

    ~Mpeg1AudioStreamParser() override {
        Cleanup();
        // The decoder belongs to the parser for its whole life; Cleanup leaves it alone so that
        // Setup can run again.
        delete _decoder;
    }

    bool Setup(Mpeg1StreamIndexUsage usage) override;
    void Cleanup() override;
    bool SetSamplePos(SampleCounter sample) override;
    // The start of the next frame to be handed out, not of the last one.
    SampleCounter GetCurrentSamplePos() const override {
        return SampleCounter(static_cast<int64_t>(_nextFrame * _frameSamples));
    }
    uint64_t GetCurrentBytePos() const override { return _bufferStart + _consumed; }
    AudioBufferPtr GetMpegAudioFrame() override;
    AudioCodecType GetCodecType() const override { return _codecType; }
    uint64_t GetNumSamples() const override { return _totalSamples; }
    uint32_t GetNumChannels() const override { return _channels; }
    uint32_t GetSampleRate() const override { return _sampleRate; }
    uint32_t GetBitRate() const override { return _bitRate; }
    uint32_t GetFrameSamples() const override { return _frameSamples; }
    uint32_t GetPrerollSamples() const override {
        if (_error)
            return 0;
        if (_layer == 1 || _layer == 2)
            return 2 * _frameSamples;
        return _layer == 3 ? _Layer3PrerollFrames() * _frameSamples : 0;
    }
    std::shared_ptr<CodecParameters> GetCodecParameters() const override { return _codecPars; }
    uint32_t GetStreamKind() const override { return _kind; }
    uint64_t GetNumFrames() const override { return _frameCount; }
    uint64_t GetStreamStartOffset() const override { return _baseOffset + _streamStart; }

private:
    // A start beyond the end gives 0 instead of a wrapped difference.
    uint64_t _Length() const { return _dataEnd > _streamStart ? _dataEnd - _streamStart : 0; }
    uint32_t _Layer3PrerollFrames() const;
    bool _Ready() const {
        return _reader.IsFileOpened() && _dataEnd != 0 && _decoder && _frameSamples != 0 && _refFrameSize != 0 &&
               _sampleRate != 0 && _channels != 0 && _bitRate != 0 && _kind != 0;
    }
    bool _AnalyzeMpegStream();
    bool _ParseMpegStream(const MpegStreamParseRequest& request, MpegStreamParseResult& result);
    MpegParsedFrameAction _HandleParsedFrameResult(const MPEG::StreamInfo& info, const MpegStreamParseRequest& request,
                                                   MpegStreamParseResult& result);
    bool _BuildFrameIndex(MpegStreamParseResult& result);
    bool _FinalSetDurSizeViaIndex();
    bool _SetupCodecParameters(const MPEG::StreamInfo& info);
    bool _SetupCodecPars_CopyCommonFields(Mpeg1AudioCodecParameters& pars, const MPEG::StreamInfo& info);
    bool _FindFrameBoundary(uint64_t& offset);
    int _CalculateStreamOffset(uint64_t frame, uint64_t& offset) const;
    uint64_t _CalculateBufferSize(uint64_t position, uint64_t end) const;
    // A finished index has one entry more than there are frames, since it closes with the end of
    // the last one.
    bool _IsIndexBuiltAndUsed() const { return _frameCount != 0 && _index.size() >= _frameCount; }
    AudioBufferPtr _GetMpegAudioFrameViaScanner();
    AudioBufferPtr _GetMpegAudioFrameViaIndex();
    bool _RefuelBuffer();
    bool _FillFrameBuffer(AudioBuffer& frame, uint64_t& copied, uint64_t& needed);
    bool _AppendDataFromReadBufferToFrameBuffer(AudioBuffer& frame, uint64_t& copied, uint64_t& needed);
    // The error sticks: further reads give nothing until a seek to a different frame, a Cleanup or
    // a new Setup clears it.
    AudioBufferPtr _RaiseErrorStreaming() {
        _error = true;
        return {};
    }
    // Bytes got (0 on any failure) from stream position `position`.
    uint32_t _ReadStreamBytes(uint64_t position, void* destination, uint32_t count);
    bool _PointStreamToPos(uint64_t position);
    void _LockStream() { _reader.Lock(); }
    void _UnlockStream() { _reader.Unlock(); }
    void _Rewind();

    IAbstractFileReader& _reader;
    uint64_t _baseOffset;
    // Counted from _baseOffset; the analysis pulls it in to the end of the last whole frame.
    uint64_t _dataEnd;
    Mpeg1StreamIndexUsage _usage = Mpeg1StreamIndexUsage::IndexWhenNeeded;
    MPEG::Decoder* _decoder;
    uint16_t _version = 0;
    uint16_t _layer = 0;
    uint32_t _sampleRate = 0;
    uint32_t _frameSamples = 0;
    uint32_t _channels = 0;
    // 1: one bit rate but differing frame sizes; 2: equal sizes with padding; 3: equal sizes
    // without padding; 4: changing bit rate, which needs the index.
    uint32_t _kind = 0;
    uint32_t _bitRate = 0;
    // The smallest frame size measured, or 1 in a stream of changing bit rate.
    uint32_t _refFrameSize = 0;
    uint64_t _streamStart = 0;
    std::shared_ptr<CodecParameters> _codecPars;
    AudioCodecType _codecType = AudioCodecType::Undefined;
    std::shared_ptr<AudioFormat> _format;
    uint64_t _frameCount = 0;
    uint64_t _totalSamples = 0;
    uint64_t _nextFrame = 0;
    // The stream position at which the decoder was last reset; its frame positions count from
    // here.
    uint64_t _decoderOrigin = 0;
    // The stream positions between which the bytes of _readBuffer lie.
    uint64_t _bufferStart = 0;
    uint64_t _bufferEnd = 0;
    std::vector<uint8_t> _readBuffer;
    uint64_t _consumed = 0;
    // Points into _readBuffer at a block the decoder has not been given yet, so it must be cleared
    // whenever that buffer changes.
    const uint8_t* _pendingInput = nullptr;
    uint32_t _pendingLength = 0;
    bool _error = false;
    bool _indexBuilt = false;
    // Frame starts counted from the first frame, then the end of the last: frames of 417, 418 and
    // 418 bytes give 0, 417, 835, 1253.
    std::vector<uint64_t> _index;
};

// A Layer III frame takes part of its main data from the frames before it (the bit reservoir:
// up to 511 bytes back, 255 below 32 kHz), and its first granule overlaps the frame before. After
// a seek the frames decoded ahead must cover the farthest reach the stream's smallest frame
// allows, and two frames more: the first frame after the seek brings no reservoir of its own,
// and the overlap must settle. Never fewer than three.
uint32_t Mpeg1AudioStreamParser::_Layer3PrerollFrames() const {
    constexpr uint32_t kLeast = 3;
    uint64_t smallest = _refFrameSize;
    // With an index the true sizes are compared, which matters for changing bit rates, where
    // _refFrameSize is just 1.
    if (!_index.empty()) {
        smallest = 0;
        for (size_t i = 1; i < _index.size(); ++i) {
            const uint64_t size = _index[i] - _index[i - 1];
            if (size != 0 && (smallest == 0 || size < smallest))
                smallest = size;
        }
    }
    const bool lsf = _version != 1;
    const uint64_t reach = lsf ? 255 : 511;
    // Header, CRC word and side information (the stereo size, the larger one).
    const uint64_t overhead = 4 + 2 + (lsf ? 17 : 32);
    // Stays at 1 or more, so the division below cannot be by zero; tiny frames then run into the
    // upper limit of 64.
    const uint64_t mainBytes = smallest > overhead ? smallest - overhead : 1;
    // For 417 byte frames of version 1, 417 - 38 leaves 379 bytes of main data; 511 bytes back
    // take 2 such frames, and 2 more make 4.
    const uint64_t frames = (reach + mainBytes - 1) / mainBytes + 2;
    return static_cast<uint32_t>(std::clamp<uint64_t>(frames, kLeast, 64));
}

uint32_t Mpeg1AudioStreamParser::_ReadStreamBytes(uint64_t position, void* destination, uint32_t count) {
    if (!_reader.IsFileOpened())
        return 0;
    // Seek and read share the reader's file pointer, so one lock has to span both. A position past
    // the end fails before the pointer is moved.
    _LockStream();
    uint64_t at = 0;
    uint32_t got = 0;
    const uint64_t offset = _baseOffset + _streamStart + position;
    const bool ok = position <= _Length() && _reader.SetFilePointer(offset, 0, at) &&
                    _reader.ReadRawFileBytes(destination, count, got);
    _UnlockStream();
    return ok ? got : 0;
}

bool Mpeg1AudioStreamParser::_PointStreamToPos(uint64_t position) {
    if (!_reader.IsFileOpened())
        return false;
    _LockStream();
    uint64_t at = 0;
    const bool ok = _reader.SetFilePointer(_baseOffset + _streamStart + position, 0, at);
    _UnlockStream();
    return ok;
}

// Reads end on 16 KiB boundaries of the file, so after the first read of a run every read is
// one aligned block.
uint64_t Mpeg1AudioStreamParser::_CalculateBufferSize(uint64_t position, uint64_t end) const {
    if (position >= end)
        return 0;
    const uint64_t offset = _baseOffset + _streamStart + position;
    // At file offset 267 the first read takes 16384 - 267 = 16117 bytes; an offset already on a
    // boundary gets a full block.
    const uint64_t toBoundary = kMpegParseChunk - offset % kMpegParseChunk;
    return std::min(toBoundary, end - position);
}

// Drops what was learned about frames and the buffered bytes. The decoder, _dataEnd and the plain
// format numbers such as _sampleRate stay.
void Mpeg1AudioStreamParser::Cleanup() {
    _codecPars.reset();
    _format.reset();
    _codecType = AudioCodecType::Undefined;
    _frameCount = 0;
    _totalSamples = 0;
    _nextFrame = 0;
    _decoderOrigin = 0;
    _bufferStart = 0;
    _bufferEnd = 0;
    _streamStart = 0;
    _consumed = 0;
    _readBuffer.clear();
    _index.clear();
    _indexBuilt = false;
    _pendingInput = nullptr;
    _pendingLength = 0;
    _error = false;
}

// Goes back to the stream start but keeps format and index. The decoder is reset along with the
// buffer so that its frame positions count from 0 again.
void Mpeg1AudioStreamParser::_Rewind() {
    _nextFrame = 0;
    _decoderOrigin = 0;
    _bufferStart = 0;
    _bufferEnd = 0;
    _readBuffer.clear();
    _consumed = 0;
    _pendingInput = nullptr;
    _pendingLength = 0;
    _error = false;
    _decoder->ResetDecoder(false);
}

bool Mpeg1AudioStreamParser::Setup(Mpeg1StreamIndexUsage usage) {
    if (!_reader.IsFileOpened() || _streamStart > _dataEnd || !_PointStreamToPos(0) || _dataEnd == 0 || !_decoder) {
        Cleanup();
        return false;
    }
    _usage = usage;
    // A rate that is already set tells that an earlier Setup got as far as a frame, so its
    // leftovers go first.
    if (_sampleRate != 0)
        Cleanup();
    _decoder->ResetDecoder(false);
    if (!_AnalyzeMpegStream() || _streamStart > _dataEnd || !_PointStreamToPos(0)) {
        Cleanup();
        return false;
    }
    // The analysis has run the decoder over other parts of the stream; streaming must start from a
    // fresh one.
    _Rewind();
    auto format = std::make_shared<AudioFormat>();
    format->Setup(_codecType, _sampleRate, _channels, _codecPars);
    _format = format;
    return true;
}

// Feeds the range to the decoder block by block and counts the frames it reports. Here 0 from
// SkipFrame means failure, 2 that it needs more bytes and 3 that a frame was found; other results
// just continue. True needs at least one frame and no failure.
bool Mpeg1AudioStreamParser::_ParseMpegStream(const MpegStreamParseRequest& request, MpegStreamParseResult& result) {
    if (!_decoder)
        return false;
    const uint64_t length = _Length();
    // Index entries must cover the stream from its start, so a partial range is refused.
    if (request.buildIndex && (request.start != 0 || request.length != length))
        return false;
    result.restartSkip = 0;
    std::vector<uint8_t> chunk(kMpegParseChunk);
    bool failed = false;
    // Each restart clears the counts but keeps restartSkip, which has grown by at least one byte,
    // so the scan cannot repeat itself at the same place.
    bool restart = true;
    while (restart) {
        restart = false;
        _decoder->ResetDecoder(false);
        if (request.buildIndex)
            _index.clear();
        result.frameCount = 0;
        result.firstFramePos = 0;
        result.firstFrameSize = 0;
        result.lastFramePos = 0;
        result.lastFrameEnd = 0;
        result.lastFrameEndData = 0;
        // Later passes keep these values, so that frames near the end are compared with those at
        // the beginning.
        if (request.firstPass) {
            result.smallestSize = result.largestSize = 0;
            result.firstBitRate = 0;
            result.lastPadding = 0;
            result.vbr = false;
        }
        uint32_t idle = 0;
        uint64_t bytesRead = 0;
        bool done = false;
        while (!done && !failed && !restart && bytesRead < request.length) {
            const uint64_t p = request.start + result.restartSkip + bytesRead;
            const uint64_t size = _CalculateBufferSize(p, std::min(length, request.start + request.length));
            if (p > length || size == 0)
                break;
            const uint32_t got = _ReadStreamBytes(p, chunk.data(), static_cast<uint32_t>(size));
            if (got == 0)
                break;
            bytesRead += got;
            int r = _decoder->SkipFrame(chunk.data(), got);
            for (;;) {
                if (r == 0) {
                    failed = true;
                    break;
                }
                if (r == 2) {
                    if (++idle >= kMpegParseIdleLimit)
                        failed = true;
                    else if (!request.buildIndex && result.frameCount >= request.frameLimit)
                        done = true;
                    break;
                }
                idle = 0;
                if (r == 3) {
                    const MPEG::StreamInfo& info = _decoder->GetInfo();
                    // A frame lacking one of these numbers cannot be measured, so it is passed
                    // over uncounted.
                    if (info.sampleRate != 0 && info.bitRate != 0 && info.frameBytes != 0) {
                        const MpegParsedFrameAction action = _HandleParsedFrameResult(info, request, result);
                        if (action == MpegParsedFrameAction::Restart) {
                            restart = true;
                            break;
                        }
                        if (action == MpegParsedFrameAction::VbrFound && !request.buildIndex) {
                            done = true;
                            break;
                        }
                    }
                }
                // No new input: the decoder goes on with the bytes it still holds, until it asks
                // for more.
                r = _decoder->SkipFrame(nullptr, 0);
            }
        }
    }
    const bool ok = !failed && result.frameCount > 0;
    if (request.buildIndex) {
        // The closing entry gives the last frame its size. A failed scan leaves no entries, so
        // nothing can mistake a partial index for a whole one.
        if (ok)
            _index.push_back(result.lastFrameEnd - result.firstFramePos);
        else
            _index.clear();
    }
    return ok;
}

MpegParsedFrameAction Mpeg1AudioStreamParser::_HandleParsedFrameResult(const MPEG::StreamInfo& info,
                                                                       const MpegStreamParseRequest& request,
                                                                       MpegStreamParseResult& result) {
    const uint64_t P = static_cast<uint64_t>(info.framePosition);
    const uint32_t Z = info.frameBytes;
    if (result.frameCount == 0) {
        // After a restart the count is 0 again, so the format comes from the new first frame and
        // replaces that of the false one.
        if (request.firstPass) {
            _version = info.version;
            _layer = info.layer;
            _sampleRate = info.sampleRate;
            _bitRate = info.bitRate;
            _frameSamples = info.frameSamples;
            _channels = info.channels;
            result.firstBitRate = info.bitRate;
            _SetupCodecParameters(info);
        } else if (!request.buildIndex &&
                   (info.layer != _layer || info.sampleRate != _sampleRate || info.channels != _channels)) {
            // A scan that starts in mid-stream can meet bytes that merely look like a header. A
            // frame of another format is taken for that, and the search resumes one byte after its
            // start.
            result.restartSkip += P + 1;
            return MpegParsedFrameAction::Restart;
        }
        result.firstFramePos = P;
        result.firstFrameSize = Z;
    } else if (result.frameCount == 1) {
        // The second frame must begin where the first ends: a first frame at 10 with 417 bytes
        // calls for the next at 427. If it comes at 500, the scan restarts at 11.
        if (request.start == 0 && !request.buildIndex && P != result.firstFramePos + result.firstFrameSize) {
            // The first "frame" was a false sync: look again one byte after its header.
            result.restartSkip += result.firstFramePos + 1;
            return MpegParsedFrameAction::Restart;
        }
        if (request.firstPass) {
            result.smallestSize = result.largestSize = Z;
        } else {
            result.smallestSize = result.smallestSize ? std::min(result.smallestSize, Z) : Z;
            result.largestSize = std::max(result.largestSize, Z);
        }
    } else {
        result.smallestSize = result.smallestSize ? std::min(result.smallestSize, Z) : Z;
        result.largestSize = std::max(result.largestSize, Z);
    }
    // Compared from the second frame of a pass on, with the bit rate of the very first pass. An
    // index scan notes the change and goes on, because it needs the remaining frames.
    if (result.frameCount >= 1 && info.bitRate != result.firstBitRate) {
        result.vbr = true;
        if (!request.buildIndex)
            return MpegParsedFrameAction::VbrFound;
    }
    result.lastPadding = info.paddingBytes;
    result.frameCount += 1;
    result.lastFramePos = request.start + result.restartSkip + P;
    result.lastFrameEnd = result.lastFramePos + Z;
    // Adding _streamStart makes this comparable with _dataEnd; in the first pass _streamStart is
    // still 0.
    result.lastFrameEndData = _streamStart + result.lastFrameEnd;
    // Relative to the first frame, so the first entry is 0.
    if (request.buildIndex)
        _index.push_back(request.start + P - result.firstFramePos);
    return MpegParsedFrameAction::Counted;
}

// Runs after _streamStart has been set to the first frame, and leaves the format fields as the
// first pass set them.
bool Mpeg1AudioStreamParser::_BuildFrameIndex(MpegStreamParseResult& result) {
    MpegStreamParseRequest request;
    request.start = 0;
    request.length = _Length();
    request.buildIndex = true;
    const bool ok = _ParseMpegStream(request, result);
    _indexBuilt = ok;
    return ok;
}

// Scans the beginning, checks the end if the stream is long, then settles the kind, the frame
// count and the end of the data. A bit rate change found in either scan leads to a full index, or
// to failure when an index is not allowed.
bool Mpeg1AudioStreamParser::_AnalyzeMpegStream() {
    const bool always = _usage == Mpeg1StreamIndexUsage::IndexAlways;
    MpegStreamParseResult result;
    MpegStreamParseRequest first;
    first.start = 0;
    first.length = _dataEnd;
    first.frameLimit = always ? kMpegParseNoLimit : kMpegParseFrameLimit;
    first.buildIndex = always;
    first.firstPass = true;
    _streamStart = 0;
    if (!_ParseMpegStream(first, result))
        return false;
    _indexBuilt = always;
    // Index entries of the first pass count from this same byte, so they stay valid once the start
    // moves here.
    _streamStart = result.restartSkip + result.firstFramePos;
    if (_streamStart >= _dataEnd)
        return false;
    // A stream of one frame has no second frame to measure: its own size stands for all.
    if (result.smallestSize == 0)
        result.smallestSize = result.largestSize = result.firstFrameSize;
    const uint64_t length = _Length();
    if (!result.vbr) {
        if (!always && result.smallestSize + result.largestSize != 0) {
            // Length divided by the mean of the smallest and largest frame: 4000000 bytes with 417
            // and 418 give 8000000 / 835 = 9580 frames, enough for a check of the end.
            const uint64_t estimate = 2 * length / (uint64_t(result.smallestSize) + result.largestSize);
            if (estimate > kMpegParseFrameLimit) {
                // The end check looks at the last hundred frames' worth of the smallest frame. An
                // estimate of where frame (count - 100) starts is no help: the count taken from the
                // mean of the smallest and largest frame runs long in a stream whose frames are
                // mostly padded (44.1 kHz), and in an hour-long file that offset lands past the end,
                // where an empty check would index the whole file.
                const uint64_t tail = uint64_t(kMpegParseFrameLimit) * result.smallestSize;
                MpegStreamParseRequest end;
                end.start = length > tail ? length - tail : 0;
                end.length = length > end.start ? length - end.start : 0;
                end.frameLimit = kMpegParseFrameLimit;
                if (!_ParseMpegStream(end, result)) {
                    // No frame at all near the end leads to a scan of the whole stream; a scan
                    // that breaks off after finding frames is refused.
                    if (result.frameCount > 0 || _usage == Mpeg1StreamIndexUsage::IndexNever)
                        return false;
                    if (!_BuildFrameIndex(result))
                        return false;
                }
            }
        }
    }
    if (!result.vbr) {
        // Bytes after the last whole frame are cut off, so they enter neither the count nor the
        // reads.
        if (result.lastFrameEndData != 0 && result.lastFrameEndData < _dataEnd)
            _dataEnd = result.lastFrameEndData;
        // At 128 kbit/s and 1152 samples a frame, 44100 Hz gives 417 or 418 bytes and so kind 1,
        // while 48000 Hz gives 384 each and kind 3.
        if (result.smallestSize < result.largestSize)
            _kind = 1;
        else
            _kind = result.lastPadding != 0 ? 2 : 3;
        _refFrameSize = result.smallestSize;
        if (_indexBuilt)
            return _FinalSetDurSizeViaIndex();
        const uint64_t len = _Length();
        if (_kind == 1) {
            // Frame sizes vary, so the count comes from the bit rate: 128 * 1152 / 8 * 1000 =
            // 18432000, and 4000000 bytes at 44100 Hz give 9570 frames.
            const uint64_t bytesPerFrameK = (uint64_t(_bitRate) * _frameSamples / 8) * 1000;
            _frameCount = bytesPerFrameK ? ((len + 1) * _sampleRate) / bytesPerFrameK : 0;
        } else {
            _frameCount = _refFrameSize ? len / _refFrameSize : 0;
        }
        _totalSamples = _frameCount * _frameSamples;
        return true;
    }
    if (_usage == Mpeg1StreamIndexUsage::IndexNever)
        return false;
    _kind = 4;
    // No single bit rate or size holds here. The value 1 keeps _Ready() true, and seeks take their
    // offsets from the index.
    _bitRate = 1;
    _refFrameSize = 1;
    if (!_indexBuilt && !_BuildFrameIndex(result))
        return false;
    return _FinalSetDurSizeViaIndex();
}

bool Mpeg1AudioStreamParser::_FinalSetDurSizeViaIndex() {
    const size_t n = _index.size();
    if (n == 0) {
        _frameCount = 0;
        return false;
    }
    // The last entry is an end, not a frame, so four entries stand for three frames.
    _frameCount = n - 1;
    _totalSamples = _frameCount * _frameSamples;
    if (_streamStart + _index.back() < _dataEnd)
        _dataEnd = _streamStart + _index.back();
    return true;
}

bool Mpeg1AudioStreamParser::_SetupCodecParameters(const MPEG::StreamInfo& info) {
    Mpeg1AudioCodecParameters* pars = nullptr;
    if (info.layer == 2) {
        _codecType = AudioCodecType::MP2;
        _codecPars = AudioFormat::CreateCodecParameters(_codecType);
        if (_codecPars)
            if (Mp2AudioCodecParameters* mp2 = *_codecPars)
                pars = mp2;
    } else if (info.layer == 3) {
        _codecType = AudioCodecType::MP3;
        _codecPars = AudioFormat::CreateCodecParameters(_codecType);
        if (_codecPars)
            if (Mp3AudioCodecParameters* mp3 = *_codecPars)
                pars = mp3;
    } else {
        return false;
    }
    if (!pars)
        return false;
    pars->Layer = static_cast<Mpeg1AudioLayer>(info.layer);
    return _SetupCodecPars_CopyCommonFields(*pars, info);
}

bool Mpeg1AudioStreamParser::_SetupCodecPars_CopyCommonFields(Mpeg1AudioCodecParameters& pars,
                                                              const MPEG::StreamInfo& info) {
    pars.BitRate = info.bitRate;
    pars.PaddingBytes = info.paddingBytes;
    // The masks keep each value within its few bits; the return value tells whether version, mode
    // and emphasis were in range before masking.
    pars.Flags = static_cast<uint16_t>(info.flags & 0x0F);
    pars.Version = static_cast<Mpeg1AudioVersion>(info.version & 3);
    pars.Mode = static_cast<Mpeg1AudioMode>(info.mode & 3);
    pars.Emphasis = static_cast<Mpeg1AudioEmphasis>(info.emphasis & 3);
    return info.version >= 1 && info.version <= 3 && info.mode <= 3 && info.emphasis <= 3;
}

// An empty result stands for the end of the stream as well as for an error.
AudioBufferPtr Mpeg1AudioStreamParser::GetMpegAudioFrame() {
    if (!_Ready() || _error)
        return {};
    return _IsIndexBuiltAndUsed() ? _GetMpegAudioFrameViaIndex() : _GetMpegAudioFrameViaScanner();
}

// Replaces the buffer with the block that follows it. Bytes not yet consumed are lost, so callers
// copy them out first. The new block is left pending for the decoder, which the index path does
// not use.
bool Mpeg1AudioStreamParser::_RefuelBuffer() {
    const uint64_t start = _bufferEnd;
    const uint64_t size = _CalculateBufferSize(start, _Length());
    _bufferStart = _bufferEnd = start;
    _consumed = 0;
    _pendingInput = nullptr;
    _pendingLength = 0;
    if (size == 0) {
        _readBuffer.clear();
        return false;
    }
    _readBuffer.resize(size);
    const uint32_t got = _ReadStreamBytes(start, _readBuffer.data(), static_cast<uint32_t>(size));
    _readBuffer.resize(got);
    if (got == 0)
        return false;
    _bufferEnd = start + got;
    _pendingInput = _readBuffer.data();
    _pendingLength = got;
    return true;
}

// Sizes the frame for everything it will hold, then copies what the buffer has. With 417 needed
// and 100 available, copied becomes 100 and 317 stay needed for the next block.
bool Mpeg1AudioStreamParser::_AppendDataFromReadBufferToFrameBuffer(AudioBuffer& frame, uint64_t& copied,
                                                                    uint64_t& needed) {
    if (!frame.SetDataBufferSize(copied + needed, false))
        return false;
    const uint64_t available = _readBuffer.size() > _consumed ? _readBuffer.size() - _consumed : 0;
    const uint64_t n = std::min(needed, available);
    if (n)
        std::memcpy(frame.GetMemoryPtr() + copied, _readBuffer.data() + _consumed, n);
    _consumed += n;
    copied += n;
    needed -= n;
    return true;
}

// Refills as often as it takes; false means that the stream ended or a read failed inside the
// frame.
bool Mpeg1AudioStreamParser::_FillFrameBuffer(AudioBuffer& frame, uint64_t& copied, uint64_t& needed) {
    if (!_AppendDataFromReadBufferToFrameBuffer(frame, copied, needed))
        return false;
    while (needed > 0) {
        if (!_RefuelBuffer() || !_AppendDataFromReadBufferToFrameBuffer(frame, copied, needed))
            return false;
    }
    return true;
}

AudioBufferPtr Mpeg1AudioStreamParser::_GetMpegAudioFrameViaIndex() {
    if (_nextFrame + 1 >= _index.size())
        return {};
    // Measured from start to start, so stray bytes between two frames go out with the earlier one
    // and the buffer stays in step with the index.
    uint64_t needed = _index[_nextFrame + 1] - _index[_nextFrame];
    AudioBufferPtr frame = AudioBuffer::Allocate(_format, ByteCount(needed));
    if (!frame)
        return {};
    frame->SetAudioPosition(AudioPosition(static_cast<int64_t>(_nextFrame * _frameSamples), _sampleRate));
    _nextFrame += 1;
    uint64_t copied = 0;
    if (!_FillFrameBuffer(*frame, copied, needed))
        return {};
    return frame;
}

AudioBufferPtr Mpeg1AudioStreamParser::_GetMpegAudioFrameViaScanner() {
    // One byte over the smallest frame leaves room for padding; a larger frame is given its size
    // while it is filled.
    AudioBufferPtr frame = AudioBuffer::Allocate(_format, ByteCount(_refFrameSize + 1));
    if (!frame)
        return {};
    uint64_t copied = 0;
    uint64_t needed = 0;
    // Gives the decoder the block of the last refill if it has not seen it yet; otherwise it
    // continues with what it holds.
    int r = _decoder->SkipFrame(_pendingInput, _pendingLength);
    _pendingInput = nullptr;
    _pendingLength = 0;
    for (;;) {
        // 1: bytes that only looked like a first frame were passed over; the search goes on.
        if (r == 5 || r == 1) {
            r = _decoder->SkipFrame(nullptr, 0);
            continue;
        }
        if (r == 2) {
            // The decoder holds these bytes for the frame it is still waiting for.
            needed = _readBuffer.size() > _consumed ? _readBuffer.size() - _consumed : 0;
            if (!_AppendDataFromReadBufferToFrameBuffer(*frame, copied, needed))
                return _RaiseErrorStreaming();
            // The regular end of the stream: the saved rest is dropped and no error is raised.
            if (!_RefuelBuffer())
                return {};
            r = _decoder->SkipFrame(_pendingInput, _pendingLength);
            _pendingInput = nullptr;
            _pendingLength = 0;
            continue;
        }
        if (r != 3)
            return _RaiseErrorStreaming();
        const MPEG::StreamInfo& info = _decoder->GetInfo();
        // P is where the frame starts, Z its size and C the next byte not yet copied, with P and C
        // both as stream positions.
        const uint64_t P = _decoderOrigin + static_cast<uint64_t>(info.framePosition);
        const uint64_t Z = info.frameBytes;
        const uint64_t C = _bufferStart + _consumed;
        uint64_t skip = 0;
        // The frame starts after everything saved, so the saved bytes were no part of it and are
        // thrown away.
        if (copied > 0 && P >= C) {
            frame->SetDataBufferSize(0, false);
            copied = 0;
            skip = P - C;
            needed = Z;
        } else if (copied > 0) {
            // The frame starts among the saved bytes. With 300 saved, C at 16384 and P at 16184,
            // the last 200 move to the front, and a 417 byte frame needs 217 more.
            const uint64_t k = C - P;
            if (k > copied)
                return _RaiseErrorStreaming();
            if (copied > k)
                std::memmove(frame->GetMemoryPtr(), frame->GetMemoryPtr() + (copied - k), k);
            copied = k;
            if (Z < copied)
                return _RaiseErrorStreaming();
            needed = Z - copied;
        } else {
            // With nothing saved, a start before C would mean bytes that are already gone.
            if (P < C)
                return _RaiseErrorStreaming();
            skip = P - C;
            needed = Z;
        }
        _consumed += skip;
        if (!_AppendDataFromReadBufferToFrameBuffer(*frame, copied, needed))
            return _RaiseErrorStreaming();
        // One further block has to complete the frame. It stays pending, and the next call passes
        // it to the decoder.
        if (needed > 0 && (!_RefuelBuffer() || !_AppendDataFromReadBufferToFrameBuffer(*frame, copied, needed)))
            return _RaiseErrorStreaming();
        if (needed > 0)
            return _RaiseErrorStreaming();
        frame->SetAudioPosition(AudioPosition(static_cast<int64_t>(_nextFrame * _frameSamples), _sampleRate));
        _nextFrame += 1;
        return frame;
    }
}

// Returns 0 for no answer, 1 for an estimate that still needs a search and 2 for an exact start
// from the index.
int Mpeg1AudioStreamParser::_CalculateStreamOffset(uint64_t frame, uint64_t& offset) const {
    if (_IsIndexBuiltAndUsed()) {
        if (frame >= _index.size())
            return 0;
        offset = _index[frame];
        return 2;
    }
    switch (_kind) {
        case 1: {
            // Aims a little before the frame, since the search runs forward. Frame 1000 at 128
            // kbit/s, 44100 Hz and 1152 samples lies near byte 417959, so the search starts 100
            // bytes earlier, at 417859.
            const uint64_t margin = std::min<uint64_t>(_refFrameSize / 2, 100);
            const uint64_t estimate = (uint64_t(_bitRate) * 1000 * _frameSamples * frame / _sampleRate) / 8;
            offset = estimate > margin ? estimate - margin : 0;
            return 1;
        }
        case 2:
        case 3:
            offset = uint64_t(_refFrameSize) * frame;
            return 1;
        default:
            return 0;
    }
}

// Moves offset forward to a real frame start. The caller has made sure that it does not exceed the
// stream length, so the window cannot wrap.
bool Mpeg1AudioStreamParser::_FindFrameBoundary(uint64_t& offset) {
    if (!_reader.IsFileOpened() || _dataEnd == 0 || !_decoder || _refFrameSize == 0)
        return false;
    const uint64_t length = _Length();
    // The end itself is a valid target: the next read then finds nothing left.
    if (offset == length)
        return true;
    const uint64_t window =
        std::min<uint64_t>(std::max<uint64_t>(kMpegParseChunk, 8 * uint64_t(_refFrameSize)), length - offset);
    std::vector<uint8_t> bytes(window);
    const uint32_t got = _ReadStreamBytes(offset, bytes.data(), static_cast<uint32_t>(window));
    if (window < 3 * uint64_t(_refFrameSize)) {
        // Too close to the end for a run of three frames: the first whole frame there, so that
        // a seek into the last frames plays them; the end when there is none.
        _decoder->ResetDecoder(false);
        int r = _decoder->SkipFrame(bytes.data(), got);
        while (r == 5 || r == 1)
            r = _decoder->SkipFrame(nullptr, 0);
        const uint64_t found = static_cast<uint64_t>(_decoder->GetInfo().framePosition);
        _decoder->ResetDecoder(false);
        offset = r == 3 ? offset + found : length;
        return true;
    }
    unsigned int found = 0;
    // Three frames in a row are asked for, as a single header could be chance bytes inside a
    // frame.
    if (_decoder->DetectFrame(bytes.data(), got, found, 3) != 3)
        return false;
    offset += found;
    return true;
}

bool Mpeg1AudioStreamParser::SetSamplePos(SampleCounter sample) {
    if (!_Ready())
        return false;
    // Negative positions become 0 and those past the end become the end; the division then rounds
    // down to a whole frame, so 5000 gives frame 4.
    const uint64_t s = sample.value < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(sample.value), _totalSamples);
    const uint64_t m = s / _frameSamples;
    // Already there: the buffer and the decoder's state remain usable and are kept.
    if (m == _nextFrame)
        return true;
    uint64_t offset = 0;
    const int how = _CalculateStreamOffset(m, offset);
    if (how == 0 || offset > _Length())
        return false;
    // An index entry is a frame start already; a search there would ask for three frames that
    // the last two frames of a stream do not have.
    if (how == 1 && !_FindFrameBoundary(offset))
        return false;
    _nextFrame = m;
    // The next read and the decoder's count both start from this byte; if they differed, frames
    // would be copied from the wrong place.
    _decoderOrigin = _bufferStart = _bufferEnd = offset;
    _readBuffer.clear();
    _error = false;
    _consumed = 0;
    _pendingInput = nullptr;
    _pendingLength = 0;
    _decoder->ResetDecoder(false);
    return true;
}

}  // namespace

// The returned parser knows no format until its Setup succeeds, and it does not keep the reader
// alive.
std::shared_ptr<IMpeg1AudioStreamParser> CreateMpeg1AudioStreamParser(IAbstractFileReader& reader, uint64_t baseOffset,
                                                                      uint64_t dataLength) {
    return std::make_shared<Mpeg1AudioStreamParser>(reader, baseOffset, dataLength);
}

}  // namespace media
