#include "mpeg/decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "os/SingleInitAndSingleTerm.h"

namespace MPEG {

namespace {

os::sync::SingleInitAndSingleTerm decoder_initerm_singleton;

// The synthesis library's process-wide set-up, held by every decoder and by this file.
class DecoderLibraryInitTerm {
public:
    DecoderLibraryInitTerm() {
        decoder_initerm_singleton.CallOnceFirstTime([] { mpg123_init(); });
    }
    ~DecoderLibraryInitTerm() {
        decoder_initerm_singleton.CallOnceLastTime([] {});
    }
    DecoderLibraryInitTerm(const DecoderLibraryInitTerm&) : DecoderLibraryInitTerm() {}
    DecoderLibraryInitTerm& operator=(const DecoderLibraryInitTerm&) = default;
};
const DecoderLibraryInitTerm decoder_library_holder;

// Decoded samples arrive as floats at full scale ±1.0; the output forms are defined on the
// 16-bit scale and computed in double.
inline short DecoderToShort(float value, unsigned& clipped) {
    const double s = double(value) * 32768.0;
    if (s >= 32767.5) {
        ++clipped;
        return 32767;
    }
    if (s < -32768.5) {
        ++clipped;
        return -32768;
    }
    return static_cast<short>(s < 0 ? s - 0.5 : s + 0.5);
}

inline int DecoderToInt(float value, unsigned& clipped) {
    constexpr double kLimit = 32767.99998;
    const double s = double(value) * 32768.0;
    if (s > kLimit) {
        ++clipped;
        return std::numeric_limits<int>::max();
    }
    if (s < -kLimit) {
        ++clipped;
        return std::numeric_limits<int>::min();
    }
    const double r = s * 65536.0;
    return static_cast<int>(r < 0 ? r - 0.5 : r + 0.5);
}

template <typename T>
inline T DecoderConvert(float value, unsigned& clipped) {
    if constexpr (std::is_same_v<T, short>) {
        return DecoderToShort(value, clipped);
    } else if constexpr (std::is_same_v<T, int>) {
        return DecoderToInt(value, clipped);
    } else {
        // Nothing beyond full scale leaves the decoder, in any form: the little that real
        // programme overshoots by after decoding is limited here (and counted).
        if (value > 1.0f) {
            ++clipped;
            return static_cast<T>(1.0);
        }
        if (value < -1.0f) {
            ++clipped;
            return static_cast<T>(-1.0);
        }
        return static_cast<T>(value);
    }
}

using DecoderOutputRoutine = void (*)(const float* src, size_t frames, unsigned channels, uint8_t* dst,
                                      unsigned& clipped);

// Writes `frames` frames; with kBoth a mono stream goes to both channels.
template <typename T, bool kBoth>
void DecoderWriteSamples(const float* src, size_t frames, unsigned channels, uint8_t* dst, unsigned& clipped) {
    T* out = reinterpret_cast<T*>(dst);
    if (kBoth && channels == 1) {
        for (size_t i = 0; i < frames; ++i) {
            const T v = DecoderConvert<T>(src[i], clipped);
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
        return;
    }
    const size_t values = frames * channels;
    for (size_t i = 0; i < values; ++i) {
        out[i] = DecoderConvert<T>(src[i], clipped);
    }
}

// Codes of the frame scanner.
constexpr int kError = 0;
constexpr int kDropped = 1;
constexpr int kNeedMore = 2;
constexpr int kFrame = 3;
constexpr int kTagFrame = 4;
constexpr int kFirstHeader = 5;

constexpr size_t kOverflowBytes = 18432;
constexpr unsigned kReservoirFrames = 32;
// A frame whose samples reach beyond twice full scale (+6 dBFS) is not programme: encoders keep
// their overshoot well below that, while the bytes of a false or damaged frame decode to noise
// far above it. Such a frame is discarded and plays as silence.
constexpr float kDamagedPeak = 2.0f;
// Free-format frames are measured by the distance to the next header of their kind; a
// free-format look-alike with none within this many bytes is no frame (the longest free-format
// frame, 640 kbit/s at 8 kHz, is 5760 bytes). The search itself stops there: a second look-alike
// further on would otherwise make the first a frame of any length, and the decoder would wait
// for a third header at twice that distance while the real frames between them give nothing.
constexpr size_t kMaxFreeFormatBytes = 8192;
// The most the frame search holds back while it asks for more input: a free-format candidate,
// its successor and the header after that. The input buffer has this room beyond
// kMaxPendingInput, so that a read of up to kMaxPendingInput is always taken once the decoder
// has asked for more.
constexpr size_t kLookAheadBytes = 2 * (kMaxFreeFormatBytes + 4) + 64;
constexpr size_t kInputCapacity = Decoder::kMaxPendingInput + kLookAheadBytes;

// The frame-protection CRC: polynomial 0x8005, initial value 0xFFFF, most significant bit first.
uint16_t DecoderProtectionCrc(uint16_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        }
    }
    return crc;
}

// Turns a Layer III frame whose side information is garbled into one whose granules use no
// main data: it decodes to silence and keeps its length and place. Its main-data pointer reaches
// `reservoir` bytes back, so that the synthesis library carries the earlier frames' bytes on
// through this frame, and its own bytes join them: the next frames, which reach back into both,
// find what their encoder put there.
void DecoderSilenceLayer3Frame(const FrameHeader& header, uint8_t* frame, size_t size, uint32_t reservoir) {
    const size_t start = 4 + (header.crc ? 2 : 0);
    const size_t sideBytes = header.SideInfoBytes();
    if (size < start + sideBytes) {
        return;
    }
    std::memset(frame + start, 0, sideBytes);
    if (header.version == 1) {
        reservoir = std::min<uint32_t>(reservoir, 511);
        frame[start] = static_cast<uint8_t>(reservoir >> 1);
        frame[start + 1] = static_cast<uint8_t>((reservoir & 1) << 7);
    } else {
        frame[start] = static_cast<uint8_t>(std::min<uint32_t>(reservoir, 255));
    }
    if (header.crc) {
        uint16_t crc = DecoderProtectionCrc(0xFFFF, frame + 2, 2);
        crc = DecoderProtectionCrc(crc, frame + start, sideBytes);
        frame[4] = static_cast<uint8_t>(crc >> 8);
        frame[5] = static_cast<uint8_t>(crc & 0xFF);
    }
}

class implDecoder final : public Decoder {
public:
    explicit implDecoder(const StreamInfo* preset);
    ~implDecoder() override;

    int Append(const void* data, unsigned int size) override;
    int Decode(const void* d, unsigned int n, short* o, unsigned int c, unsigned int& p, unsigned int& k) override {
        return DecodeAs(d, n, o, c, 1, p, k, &DecoderWriteSamples<short, false>);
    }
    int Decode(const void* d, unsigned int n, int* o, unsigned int c, unsigned int& p, unsigned int& k) override {
        return DecodeAs(d, n, o, c, 1, p, k, &DecoderWriteSamples<int, false>);
    }
    int Decode(const void* d, unsigned int n, float* o, unsigned int c, unsigned int& p) override {
        unsigned int k = 0;
        return DecodeAs(d, n, o, c, 1, p, k, &DecoderWriteSamples<float, false>);
    }
    int Decode(const void* d, unsigned int n, double* o, unsigned int c, unsigned int& p) override {
        unsigned int k = 0;
        return DecodeAs(d, n, o, c, 1, p, k, &DecoderWriteSamples<double, false>);
    }
    int Decode2(const void* d, unsigned int n, short* o, unsigned int c, unsigned int& p, unsigned int& k) override {
        return DecodeAs(d, n, o, c, 2, p, k, &DecoderWriteSamples<short, true>);
    }
    int Decode2(const void* d, unsigned int n, int* o, unsigned int c, unsigned int& p, unsigned int& k) override {
        return DecodeAs(d, n, o, c, 2, p, k, &DecoderWriteSamples<int, true>);
    }
    int Decode2(const void* d, unsigned int n, float* o, unsigned int c, unsigned int& p) override {
        unsigned int k = 0;
        return DecodeAs(d, n, o, c, 2, p, k, &DecoderWriteSamples<float, true>);
    }
    int Decode2(const void* d, unsigned int n, double* o, unsigned int c, unsigned int& p) override {
        unsigned int k = 0;
        return DecodeAs(d, n, o, c, 2, p, k, &DecoderWriteSamples<double, true>);
    }
    int SkipFrame(const void* data, unsigned int size) override;
    int DetectFrame(const void* data, unsigned int size, unsigned int& offset, unsigned int count) override;
    int AudioPrecedesFrames() override { return _audioPrecedes; }
    uint64_t GetDamagedFrames() const override { return _damagedFrames.load(std::memory_order_relaxed); }
    void ResetDecoder(bool keepFormat) override;
    const StreamInfo& GetInfo() const override { return _info; }
    const VbrTagData& GetVbrTagData() const override { return _tag; }

    bool IsUsable() const { return _mh != nullptr && _input != nullptr; }

private:
    // The bytes of a complete frame the scanner has just accepted.
    struct FrameBytesView {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
    };

    void CheckSetInsideAndCrash();
    void ResetInside() { _inside.store(false, std::memory_order_release); }

    template <typename T>
    int DecodeAs(const void* data, unsigned int size, T* out, unsigned int capacity, unsigned int channelsOut,
                 unsigned int& produced, unsigned int& clipped, DecoderOutputRoutine routine) {
        CheckSetInsideAndCrash();
        uint64_t producedBytes = 0;
        const uint64_t capacityBytes = uint64_t(capacity) * channelsOut * sizeof(T);
        const int code = DoDecode(data, size, reinterpret_cast<uint8_t*>(out), capacityBytes, producedBytes, clipped,
                                  routine, channelsOut == 2, sizeof(T));
        produced = static_cast<unsigned int>(producedBytes / (channelsOut * sizeof(T)));
        ResetInside();
        return code;
    }

    int DoDecode(const void* data, unsigned int size, uint8_t* dst, uint64_t capacityBytes, uint64_t& produced,
                 unsigned int& clipped, DecoderOutputRoutine routine, bool bothChannels, size_t bytesPerValue);
    bool BufferInput(const void* data, unsigned int size);
    void Consume(size_t bytes);
    // The next step of the scanner; on kFrame `frame` holds the accepted frame.
    int ScanNext(FrameBytesView& frame);
    bool FindHeader(FrameHeader& header, size_t& at);
    bool MatchesStream(const FrameHeader& header) const;
    uint32_t MeasureFrame(const FrameHeader& header, size_t at);
    // The header of the next frame: while locked, the one where the last frame ended; else the
    // first header behind which the next one (two for free format) agrees. kFrame, kNeedMore.
    int NextHeader(FrameHeader& header, uint32_t& bytes);
    int FindStreamStart(FrameHeader& header, uint32_t& bytes);
    // kFrame when the headers after the one at _head confirm it, kNeedMore, or kDropped.
    int ConfirmStart(const FrameHeader& header, uint32_t bytes);
    // The lock is gone: the next frame is a first frame again, found anew.
    void DropLock();
    // The frame just accepted was a false start: the search goes on one byte after its header.
    void RestartAfterFalseStart();
    void RestartLibrary();
    void PublishHeader(const FrameHeader& header, uint32_t frameBytes);
    void TrackReservoir(const Layer3SideInfo& side);
    // Hands a frame to the synthesis library; false on its error. `pcm` may be null (no output).
    bool Synthesize(const FrameBytesView& frame, const float*& pcm, size_t& frames, unsigned& channels);
    // `library` false keeps the synthesis library as it is (frame searches never use it).
    void ResetState(bool keepFormat, bool library = true);
    bool OpenLibrary();

    DecoderLibraryInitTerm _libraryHolder;
    mpg123_handle* _mh = nullptr;
    std::unique_ptr<uint8_t[]> _input;  // kInputCapacity bytes
    size_t _head = 0;
    size_t _tail = 0;
    int64_t _consumed = 0;  // since the last reset

    // Scanner state.
    bool _locked = false;       // frames follow each other; the next header stands at _head
    unsigned _lockFrames = 0;   // frames accepted since the lock
    size_t _frameStart = 0;     // where the header of the frame accepted last stands in _input
    int64_t _frameStartConsumed = 0;
    bool _libraryFed = false;   // the synthesis library has had frames since it was opened
    std::atomic<uint64_t> _damagedFrames{0};
    bool _firstFrame = true;
    bool _firstHeaderReported = false;
    bool _streamKnown = false;
    uint16_t _streamVersion = 0;
    uint16_t _streamLayer = 0;
    uint32_t _streamRateIndex = 0;
    bool _headerPending = false;  // a header was found at _head and published
    FrameHeader _header;
    uint32_t _frameBytes = 0;
    uint32_t _freeFormatBytes = 0;  // slot bytes of a free-format stream, without padding
    bool _libraryFreeFormat = false;  // the library was told that length
    uint16_t _reservoir[kReservoirFrames] = {};
    unsigned _reservoirCount = 0;
    unsigned _reservoirNext = 0;
    int _audioPrecedes = 0;

    StreamInfo _info;
    VbrTagData _tag;
    DecoderOutputRoutine _routine = nullptr;
    alignas(16) uint8_t _overflow[kOverflowBytes];
    size_t _overflowLength = 0;
    std::atomic<bool> _inside{false};
};

implDecoder::implDecoder(const StreamInfo* preset) {
    if (preset != nullptr) {
        _info = *preset;
    }
    _input.reset(new (std::nothrow) uint8_t[kInputCapacity]);
    int err = MPG123_OK;
    _mh = mpg123_new(nullptr, &err);
    if (_mh != nullptr) {
        // Whole frames are handed over in order: no read-ahead, resync, gapless trimming or tag
        // parsing inside the library, and float output at any of the nine rates.
        mpg123_param(_mh, MPG123_FLAGS,
                     MPG123_QUIET | MPG123_NO_RESYNC | MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME |
                         MPG123_SKIP_ID3V2 | MPG123_IGNORE_STREAMLENGTH,
                     0);
        mpg123_param(_mh, MPG123_FEEDPOOL, 4, 0);
        mpg123_param(_mh, MPG123_FEEDBUFFER, 8192, 0);
        mpg123_format_none(_mh);
        for (const uint32_t rate : kSampleRates) {
            mpg123_format(_mh, static_cast<long>(rate), MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        }
        if (!OpenLibrary()) {
            mpg123_delete(_mh);
            _mh = nullptr;
        }
    }
}

implDecoder::~implDecoder() {
    CheckSetInsideAndCrash();
    if (_mh != nullptr) {
        mpg123_close(_mh);
        mpg123_delete(_mh);
    }
    ResetInside();
}

void implDecoder::CheckSetInsideAndCrash() {
    if (_inside.exchange(true, std::memory_order_acq_rel)) {
        std::fputs("MPEG decoder: entered by a second caller while in use; aborting\n", stderr);
        std::abort();
    }
}

bool implDecoder::OpenLibrary() {
    mpg123_close(_mh);
    return mpg123_open_feed(_mh) == MPG123_OK;
}

bool implDecoder::BufferInput(const void* data, unsigned int size) {
    if (data == nullptr || size == 0) {
        return true;
    }
    if (_head == _tail) {
        _head = _tail = 0;
    }
    const size_t pending = _tail - _head;
    if (pending + size > kInputCapacity) {
        return false;
    }
    if (_tail + size > kInputCapacity) {
        // A header accepted before its frame was complete keeps its place relative to _head.
        _frameStart = _frameStart >= _head ? _frameStart - _head : 0;
        std::memmove(_input.get(), _input.get() + _head, pending);
        _head = 0;
        _tail = pending;
    }
    std::memcpy(_input.get() + _tail, data, size);
    _tail += size;
    return true;
}

void implDecoder::Consume(size_t bytes) {
    // The bytes stay where they are until the next BufferInput: a false start found after its
    // frame was taken is searched again from the byte after its header.
    _head += bytes;
    _consumed += static_cast<int64_t>(bytes);
}

int implDecoder::Append(const void* data, unsigned int size) {
    CheckSetInsideAndCrash();
    const int code = BufferInput(data, size) ? kFrame : kError;
    ResetInside();
    return code;
}

bool implDecoder::MatchesStream(const FrameHeader& header) const {
    if (!_streamKnown) {
        return true;
    }
    return header.version == _streamVersion && header.layer == _streamLayer &&
           header.sampleRateIndex == _streamRateIndex;
}

bool implDecoder::FindHeader(FrameHeader& header, size_t& at) {
    const uint8_t* base = _input.get();
    for (size_t p = _head; p + 4 <= _tail; ++p) {
        if (base[p] != 0xFF || (base[p + 1] & 0xE0) != 0xE0) {
            continue;
        }
        FrameHeader h;
        if (ParseFrameHeader(base + p, h) && MatchesStream(h)) {
            header = h;
            at = p;
            return true;
        }
    }
    return false;
}

uint32_t implDecoder::MeasureFrame(const FrameHeader& header, size_t at) {
    if (header.bitRate != 0) {
        return header.FrameBytes();
    }
    if (_freeFormatBytes == 0) {
        // Free format: the slot length is the distance to the next header of the same stream.
        const uint8_t* base = _input.get();
        const uint32_t key = header.raw & (FrameHeader::kStreamMask | 0xF000u);
        const size_t end = std::min(_tail, at + kMaxFreeFormatBytes + 4);
        for (size_t p = at + 4 + header.SideInfoBytes() + 1; p + 4 <= end; ++p) {
            FrameHeader next;
            if (base[p] == 0xFF && ParseFrameHeader(base + p, next) &&
                (next.raw & (FrameHeader::kStreamMask | 0xF000u)) == key) {
                _freeFormatBytes = static_cast<uint32_t>(p - at) - header.PaddingBytes();
                break;
            }
        }
        if (_freeFormatBytes == 0) {
            return 0;
        }
    }
    return _freeFormatBytes + header.PaddingBytes();
}

void implDecoder::PublishHeader(const FrameHeader& header, uint32_t frameBytes) {
    _info.sampleRate = header.sampleRate;
    _info.sampleRateIndex = header.sampleRateIndex;
    _info.channels = header.Channels();
    _info.frameBytes = frameBytes;
    _info.frameSamples = header.FrameSamples();
    _info.version = header.version;
    _info.layer = header.layer;
    _info.mode = header.mode;
    _info.modeExtension = header.modeExtension;
    _info.flags = (header.copyright ? 1u : 0u) | (header.original ? 2u : 0u) | (header.crc ? 4u : 0u);
    _info.bitRate = header.bitRate;
    _info.bitRateIndex = header.bitRateIndex;
    _info.privateBit = header.privateBit;
    _info.emphasis = header.emphasis;
    _info.paddingBytes = static_cast<uint16_t>(header.PaddingBytes());
    _info.framePosition = _consumed;
    if (_firstFrame) {
        _info.firstFramePosition = _consumed;
    }
}

void implDecoder::TrackReservoir(const Layer3SideInfo& side) {
    uint64_t need = side.mainDataBegin;
    int frames = 0;
    for (unsigned i = 0; i < _reservoirCount && need > 0; ++i) {
        const unsigned slot = (_reservoirNext + kReservoirFrames - 1 - i) % kReservoirFrames;
        need -= std::min<uint64_t>(need, _reservoir[slot]);
        ++frames;
    }
    if (need > 0) {
        // Reaching back before what this decoder has seen: estimate with this frame's size.
        const uint64_t per = std::max<uint32_t>(side.mainDataBytes, 1);
        frames += static_cast<int>((need + per - 1) / per);
    }
    _audioPrecedes = frames;
    _reservoir[_reservoirNext] = static_cast<uint16_t>(std::min<uint32_t>(side.mainDataBytes, 0xFFFF));
    _reservoirNext = (_reservoirNext + 1) % kReservoirFrames;
    _reservoirCount = std::min(_reservoirCount + 1, kReservoirFrames);
}

void implDecoder::DropLock() {
    _locked = false;
    _lockFrames = 0;
    _streamKnown = false;
    _firstFrame = true;
    _firstHeaderReported = false;
    _headerPending = false;
    _freeFormatBytes = 0;
    _reservoirCount = 0;
}

void implDecoder::RestartAfterFalseStart() {
    _head = _frameStart + 1;
    _consumed = _frameStartConsumed + 1;
    DropLock();
}

void implDecoder::RestartLibrary() {
    if (_mh == nullptr) {
        return;
    }
    if (_libraryFreeFormat) {
        mpg123_param(_mh, MPG123_FREEFORMAT_SIZE, -1, 0);
        _libraryFreeFormat = false;
    }
    if (!OpenLibrary()) {
        mpg123_delete(_mh);
        _mh = nullptr;
    }
    _libraryFed = false;
}

int implDecoder::ConfirmStart(const FrameHeader& header, uint32_t bytes) {
    const uint8_t* base = _input.get();
    FrameHeader current = header;
    size_t position = _head;
    uint32_t length = bytes;
    // A free-format frame is measured by the next header of its kind, so only a third one
    // standing where the second one's length puts it confirms anything.
    const int needed = header.bitRate == 0 ? 2 : 1;
    for (int k = 0; k < needed; ++k) {
        const size_t next = position + length;
        if (next + 4 > _tail) {
            return kNeedMore;
        }
        FrameHeader following;
        if (!ParseFrameHeader(base + next, following) || !HeadersAgree(current, following)) {
            return kDropped;
        }
        current = following;
        position = next;
        length = MeasureFrame(following, next);
        if (length == 0) {
            return kDropped;
        }
    }
    return kFrame;
}

int implDecoder::FindStreamStart(FrameHeader& header, uint32_t& bytes) {
    for (;;) {
        size_t at = 0;
        FrameHeader candidate;
        if (!FindHeader(candidate, at)) {
            // Keep the last three bytes: they may begin a header.
            const size_t pending = _tail - _head;
            if (pending > 3) {
                Consume(pending - 3);
            }
            return kNeedMore;
        }
        Consume(at - _head);
        if (candidate.bitRate == 0) {
            _freeFormatBytes = 0;
        }
        uint32_t length = MeasureFrame(candidate, _head);
        int verdict = kDropped;
        if (length != 0) {
            verdict = ConfirmStart(candidate, length);
        } else if (_tail - _head < kMaxFreeFormatBytes + 4) {
            // A free-format header whose successor may still come.
            verdict = kNeedMore;
        }
        if (verdict == kNeedMore) {
            _freeFormatBytes = 0;
            return kNeedMore;
        }
        if (verdict == kFrame) {
            if (_libraryFed) {
                // What a false lock fed the library must not shape the real stream's first frames.
                RestartLibrary();
            }
            _locked = true;
            _lockFrames = 0;
            header = candidate;
            bytes = length;
            return kFrame;
        }
        // Bytes of audio data that only look like a header: the search goes on after them.
        _freeFormatBytes = 0;
        Consume(1);
    }
}

int implDecoder::NextHeader(FrameHeader& header, uint32_t& bytes) {
    if (_locked) {
        if (_tail - _head < 4) {
            return kNeedMore;
        }
        FrameHeader next;
        if (ParseFrameHeader(_input.get() + _head, next) && HeadersAgree(_header, next) && MatchesStream(next)) {
            const uint32_t length = MeasureFrame(next, _head);
            if (length != 0) {
                header = next;
                bytes = length;
                return kFrame;
            }
        }
        // The stream is not where its last frame put it (a gap, damage, another stream): the
        // lock goes, and the next frame must prove itself as the first one did.
        DropLock();
    }
    return FindStreamStart(header, bytes);
}

int implDecoder::ScanNext(FrameBytesView& frame) {
    if (!_headerPending) {
        FrameHeader header;
        uint32_t bytes = 0;
        const int found = NextHeader(header, bytes);
        if (found != kFrame) {
            return found;
        }
        _header = header;
        _frameBytes = bytes;
        _headerPending = true;
        _frameStart = _head;
        _frameStartConsumed = _consumed;
        PublishHeader(header, bytes);
        if (_firstFrame && !_firstHeaderReported) {
            _firstHeaderReported = true;
            return kFirstHeader;
        }
    }
    if (_tail - _head < _frameBytes) {
        return kNeedMore;
    }
    const uint8_t* data = _input.get() + _head;
    if (_firstFrame && ReadVbrTag(_header, data, _frameBytes, _tag)) {
        _info.vbrFrames = _tag.frames;
        _info.vbrEncoderDelay = _tag.encoderDelay;
        _info.vbrEncoderPadding = _tag.encoderPadding;
        Consume(_frameBytes);
        _headerPending = false;
        _firstFrame = false;
        ++_lockFrames;
        return kTagFrame;
    }
    if (_header.layer == 3) {
        Layer3SideInfo side = ReadLayer3SideInfo(_header, data, _frameBytes);
        if (!side.consistent && _lockFrames > 0) {
            // A damaged frame inside a stream whose frames follow each other: silence for its
            // duration, so that the stream goes on and every later frame keeps its time.
            uint32_t reservoir = 0;
            for (unsigned i = 0; i < _reservoirCount; ++i) {
                reservoir += _reservoir[(_reservoirNext + kReservoirFrames - 1 - i) % kReservoirFrames];
            }
            DecoderSilenceLayer3Frame(_header, _input.get() + _head, _frameBytes, reservoir);
            side = ReadLayer3SideInfo(_header, data, _frameBytes);
        }
        if (!side.consistent) {
            // The first frame of a lock does not read as a frame: a false start.
            RestartAfterFalseStart();
            return kDropped;
        }
        TrackReservoir(side);
    } else {
        if (_header.layer == 1 && !Layer1FramePlausible(_header, data, _frameBytes)) {
            if (_lockFrames == 0) {
                RestartAfterFalseStart();
                return kDropped;
            }
            // Damaged inside the stream: no sub-band allocated, silence of the frame's length.
            std::memset(_input.get() + _head + 4 + (_header.crc ? 2 : 0), 0,
                        _frameBytes - 4 - (_header.crc ? 2 : 0));
        }
        _audioPrecedes = 0;
    }
    if (_firstFrame) {
        _firstFrame = false;
        _streamKnown = true;
        _streamVersion = _header.version;
        _streamLayer = _header.layer;
        _streamRateIndex = _header.sampleRateIndex;
    }
    ++_lockFrames;
    frame.data = data;
    frame.size = _frameBytes;
    Consume(_frameBytes);  // the bytes stay in place until the next BufferInput
    _headerPending = false;
    return kFrame;
}

int implDecoder::SkipFrame(const void* data, unsigned int size) {
    CheckSetInsideAndCrash();
    int code = kError;
    if (IsUsable() && BufferInput(data, size)) {
        FrameBytesView frame;
        code = ScanNext(frame);
    }
    ResetInside();
    return code;
}

bool implDecoder::Synthesize(const FrameBytesView& frame, const float*& pcm, size_t& frames, unsigned& channels) {
    pcm = nullptr;
    frames = 0;
    if (_freeFormatBytes != 0 && !_libraryFreeFormat) {
        // Without read-ahead the library learns a free-format length only on a fresh stream.
        mpg123_param(_mh, MPG123_FREEFORMAT_SIZE, long(_freeFormatBytes) - 4, 0);
        if (!OpenLibrary()) {
            return false;
        }
        _libraryFreeFormat = true;
    }
    _libraryFed = true;
    if (mpg123_feed(_mh, frame.data, frame.size) != MPG123_OK) {
        return false;
    }
    for (int guard = 0; guard < 4; ++guard) {
        off_t number = 0;
        unsigned char* audio = nullptr;
        size_t bytes = 0;
        const int rc = mpg123_decode_frame(_mh, &number, &audio, &bytes);
        if (rc == MPG123_NEW_FORMAT) {
            continue;
        }
        if (rc == MPG123_NEED_MORE) {
            return true;  // nothing to output for this frame (its main data lies before the reset)
        }
        if (rc != MPG123_OK) {
            return false;
        }
        long rate = 0;
        int libChannels = 0;
        int encoding = 0;
        if (mpg123_getformat2(_mh, &rate, &libChannels, &encoding, 0) != MPG123_OK || libChannels < 1) {
            return false;
        }
        channels = static_cast<unsigned>(libChannels);
        pcm = reinterpret_cast<const float*>(audio);
        frames = bytes / (sizeof(float) * channels);
        return true;
    }
    return false;
}

int implDecoder::DoDecode(const void* data, unsigned int size, uint8_t* dst, uint64_t capacityBytes,
                          uint64_t& produced, unsigned int& clipped, DecoderOutputRoutine routine,
                          bool bothChannels, size_t bytesPerValue) {
    produced = 0;
    clipped = 0;
    if (!IsUsable()) {
        return kError;
    }
    if (_routine == nullptr) {
        _routine = routine;
    } else if (_routine != routine) {
        return kError;
    }
    if (_overflowLength > 0 && capacityBytes > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(_overflowLength, capacityBytes));
        std::memcpy(dst, _overflow, n);
        std::memmove(_overflow, _overflow + n, _overflowLength - n);
        _overflowLength -= n;
        produced = n;
    }
    if (produced == capacityBytes) {
        return BufferInput(data, size) ? kFrame : kError;
    }
    if (!BufferInput(data, size)) {
        return kError;
    }
    for (;;) {
        FrameBytesView frame;
        const int code = ScanNext(frame);
        switch (code) {
        case kDropped:
        case kNeedMore:
            return produced > 0 ? kFrame : code;
        case kTagFrame:
        case kFirstHeader:
            continue;
        case kFrame:
            break;
        default:
            return kError;
        }
        const float* pcm = nullptr;
        size_t frames = 0;
        unsigned channels = 0;
        const bool refused = !Synthesize(frame, pcm, frames, channels);
        bool noise = false;
        if (!refused && pcm != nullptr) {
            float peak = 0.0f;
            for (size_t i = 0; i < frames * channels; ++i) {
                peak = std::max(peak, std::fabs(pcm[i]));
            }
            noise = !(peak <= kDamagedPeak);  // NaN too
        }
        if (refused || noise) {
            // The library refused the frame, or it decoded to noise: it is not put on air.
            _damagedFrames.fetch_add(1, std::memory_order_relaxed);
            if (refused || _lockFrames <= 1) {
                RestartLibrary();
                if (!IsUsable()) {
                    return kError;
                }
            }
            if (_lockFrames <= 1) {
                // The lock's first frame: a false start, searched again from the byte after it.
                RestartAfterFalseStart();
                continue;
            }
            // Inside the stream: silence of the frame's length keeps every later frame's time.
            // A frame the library refused ends the lock: the next one must prove it again.
            if (refused) {
                DropLock();
            }
            pcm = nullptr;
            frames = _header.FrameSamples();
            channels = _header.Channels();
        }
        if (frames == 0) {
            // The library gave nothing for this frame (its main data lies before a reset): it
            // still stands for its duration, so the samples after it keep their times.
            pcm = nullptr;
            frames = _header.FrameSamples();
            channels = _header.Channels();
        }
        const unsigned outChannels = bothChannels ? 2 : channels;
        const uint64_t frameBytes = uint64_t(frames) * outChannels * bytesPerValue;
        if (frameBytes > kOverflowBytes) {
            return kError;
        }
        unsigned frameClipped = 0;
        if (pcm == nullptr) {
            // Zero bits are zero in every output type.
            if (capacityBytes - produced >= frameBytes) {
                std::memset(dst + produced, 0, static_cast<size_t>(frameBytes));
                produced += frameBytes;
            } else {
                const size_t n = static_cast<size_t>(capacityBytes - produced);
                std::memset(dst + produced, 0, n);
                _overflowLength = static_cast<size_t>(frameBytes) - n;
                std::memset(_overflow, 0, _overflowLength);
                produced = capacityBytes;
            }
        } else if (capacityBytes - produced >= frameBytes) {
            routine(pcm, frames, channels, dst + produced, frameClipped);
            produced += frameBytes;
        } else {
            routine(pcm, frames, channels, _overflow, frameClipped);
            const size_t n = static_cast<size_t>(capacityBytes - produced);
            std::memcpy(dst + produced, _overflow, n);
            _overflowLength = static_cast<size_t>(frameBytes) - n;
            std::memmove(_overflow, _overflow + n, _overflowLength);
            produced = capacityBytes;
        }
        clipped += frameClipped;
        if (produced == capacityBytes) {
            return kFrame;
        }
    }
}

void implDecoder::ResetState(bool keepFormat, bool library) {
    _head = _tail = 0;
    _consumed = 0;
    _headerPending = false;
    _locked = false;
    _lockFrames = 0;
    _freeFormatBytes = 0;
    _reservoirCount = 0;
    _reservoirNext = 0;
    _audioPrecedes = 0;
    _routine = nullptr;
    _overflowLength = 0;
    if (keepFormat && _info.layer >= 1 && _info.layer <= 3 && _info.version >= 1 && _info.version <= 3) {
        _streamKnown = true;
        _streamVersion = _info.version;
        _streamLayer = _info.layer;
        _streamRateIndex = _info.sampleRateIndex;
        _firstFrame = false;
        _firstHeaderReported = true;
    } else {
        _info = StreamInfo{};
        _tag = VbrTagData{};
        _streamKnown = false;
        _firstFrame = true;
        _firstHeaderReported = false;
    }
    if (library) {
        RestartLibrary();
    }
}

void implDecoder::ResetDecoder(bool keepFormat) {
    CheckSetInsideAndCrash();
    ResetState(keepFormat);
    ResetInside();
}

int implDecoder::DetectFrame(const void* data, unsigned int size, unsigned int& offset, unsigned int count) {
    CheckSetInsideAndCrash();
    offset = 0;
    ResetState(false);
    const auto finish = [this](int code) {
        ResetState(false, false);
        ResetInside();
        return code;
    };
    if (data == nullptr || size == 0 || !IsUsable()) {
        return finish(data == nullptr || size == 0 ? kNeedMore : kError);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const unsigned wanted = count > 1 ? count : 3;
    size_t start = 0;
    for (;;) {
        if (start >= size) {
            return finish(kNeedMore);
        }
        ResetState(false, false);
        const size_t remaining = size - start;
        if (!BufferInput(bytes + start, static_cast<unsigned>(std::min<size_t>(remaining, kMaxPendingInput)))) {
            return finish(kError);
        }
        unsigned run = 0;
        int64_t runPosition = 0;
        int64_t runSize = 0;
        int64_t expected = 0;
        bool restart = false;
        while (!restart) {
            FrameBytesView frame;
            const int code = ScanNext(frame);
            if (code == kError) {
                return finish(kError);
            }
            if (code == kTagFrame || code == kFirstHeader) {
                continue;
            }
            const bool unusable = code == kFrame && (_info.sampleRate == 0 || _info.bitRate == 0 || _info.frameBytes == 0);
            if (code == kDropped || unusable) {
                start += 1;
                restart = true;
                break;
            }
            if (code == kNeedMore) {
                if (run == 0) {
                    // The scanner may wait on a header it found but cannot finish: a free-format
                    // one (no bit rate) whose successor never comes, or one whose frame runs past
                    // the buffer. Such a header cannot start a run; bytes of audio data that only
                    // look like one must not hide the real frames after them, so the search goes
                    // on one byte after it. Without a header only the last three bytes are kept.
                    const bool onHeader = _headerPending || _tail - _head > 3;
                    const size_t next = static_cast<size_t>(_consumed) + 1;
                    if (!onHeader || next >= remaining) {
                        return finish(kNeedMore);
                    }
                    start += next;
                    restart = true;
                    break;
                }
                if (int64_t(remaining) <= expected + runSize) {
                    return finish(kNeedMore);
                }
                start += static_cast<size_t>(runPosition) + 1;
                restart = true;
                break;
            }
            // A frame.
            if (run == 0) {
                runPosition = _info.framePosition;
                runSize = _info.frameBytes;
                expected = runPosition + runSize;
                run = 1;
            } else if (_info.framePosition == expected) {
                ++run;
                expected += _info.frameBytes;
            } else {
                if (size_t(runPosition) + 1 > remaining) {
                    return finish(kNeedMore);
                }
                start += static_cast<size_t>(runPosition) + 1;
                restart = true;
                break;
            }
            if (run >= wanted) {
                offset = static_cast<unsigned int>(start + static_cast<size_t>(runPosition));
                return finish(kFrame);
            }
        }
    }
}

}  // namespace

Decoder* Decoder::Create(const StreamInfo* preset) {
    auto* decoder = new (std::nothrow) implDecoder(preset);
    if (decoder != nullptr && !decoder->IsUsable()) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

bool Info2String(const StreamInfo& info, std::string& text) {
    static const char* const voc_mpeg_versions[] = {"1.0", "2.0", "2.5"};
    static const char* const voc_mpeg_layers[] = {"Unknown", "I", "II", "III"};
    static const char* const voc_mpeg_modes[] = {"stereo", "joint-stereo", "dual-channel", "mono"};
    const char* version = info.version >= 1 && info.version <= 3 ? voc_mpeg_versions[info.version - 1] : "X.X";
    const char* layer = info.layer <= 3 ? voc_mpeg_layers[info.layer] : "Unknown";
    const char* mode = voc_mpeg_modes[info.mode & 3];
    text = "MPEG ";
    text += version;
    text += " layer ";
    text += layer;
    text += " ";
    text += std::to_string(info.sampleRate);
    text += "Hz ";
    text += mode;
    text += " ";
    text += std::to_string(info.bitRate);
    text += "Kbps";
    return true;
}

}  // namespace MPEG
