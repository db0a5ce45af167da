/*
 * Converts interleaved PCM between sample rates and formats with libsoxr, and holds the converted
 * frames in one byte store until the caller takes them. Both sides are described first, then Start
 * creates the converter from them. Put runs input through it and appends the result at _end, while
 * Get and DropSamples consume from _begin. Flush draws out the tail at the end of a stream, after
 * which Clear or Start must come before more input. Nothing here locks, so calls on one object
 * must not overlap.
 */
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "resample/audio_resampler.h"

namespace dsp {

namespace {

struct SoxrSampleFormat {
    unsigned int bits;
    bool isFloat;
    unsigned int bytes;
    soxr_datatype_t type;
};

// Searched by bits and isFloat together, since 32 bits occurs both as integer and as float. The _I
// types are interleaved, which is why one pointer per buffer is enough for any channel count.
constexpr SoxrSampleFormat kSoxrSampleFormats[] = {
    {16, false, 2, SOXR_INT16_I},
    {32, false, 4, SOXR_INT32_I},
    {32, true, 4, SOXR_FLOAT32_I},
    {64, true, 8, SOXR_FLOAT64_I},
};

// The byte size and the type must describe the same format: the first sizes the buffers here, the
// second tells libsoxr how to read and write them.
constexpr unsigned int kSoxrDefaultBytes = 4;
constexpr soxr_datatype_t kSoxrDefaultType = SOXR_INT32_I;
constexpr unsigned int kSoxrDefaultChannels = 2;
constexpr size_t kSoxrZeroBlockBytes = 4096;

}  // namespace

class AudioResamplerSoX final : public IAudioResampler {
public:
    AudioResamplerSoX() = default;
    ~AudioResamplerSoX() override { _DeleteHandle(); }
    // The object owns a raw libsoxr handle, and a copy would delete it a second time.
    AudioResamplerSoX(const AudioResamplerSoX&) = delete;
    AudioResamplerSoX& operator=(const AudioResamplerSoX&) = delete;

    void Reset() override;
    bool SetPcmInFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) override {
        return _SetSide(_in, rate, channels, bits, isFloat);
    }
    bool SetPcmOutFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) override {
        return _SetSide(_out, rate, channels, bits, isFloat);
    }
    bool Start(unsigned long prefillFrames, bool variableRate, double maxRatio) override;
    long long GetDelay() const override { return static_cast<long long>(_delay); }
    bool Put(const void* input, unsigned long frames) override;
    void PutZeros(unsigned long frames) override;
    bool Flush() override;
    unsigned long GetAvailableOutputSamples() const override {
        // The frame size is 0 until the input side has channels, so this guards the division.
        const size_t frame = _OutFrameBytes();
        return frame ? static_cast<unsigned long>((_end - _begin) / frame) : 0;
    }
    bool Get(void* output, unsigned long frames) override;
    const void* GetPtrToOutSamples(unsigned long frames) const override;
    bool DropSamples(unsigned long frames) override;
    void Clear() override;
    bool SetIoRatio(double ratio, unsigned long slewLength) override;

private:
    // A rate or channel count of 0 means not set yet; Start replaces a missing channel count with
    // 2.
    struct Side {
        unsigned int bytes = kSoxrDefaultBytes;
        soxr_datatype_t type = kSoxrDefaultType;
        double rate = 0.0;
        unsigned int channels = 0;
    };

    static bool _SetSide(Side& side, unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat);
    void _DeleteHandle() {
        if (_handle)
            soxr_delete(_handle);
        _handle = nullptr;
    }
    // Uses the input's channel count for the output too, because Start creates a converter only
    // when both sides have the same count.
    size_t _OutFrameBytes() const { return size_t(_out.bytes) * _in.channels; }
    size_t _InFrameBytes() const { return size_t(_in.bytes) * _in.channels; }
    // Only the offsets go back to 0; the store keeps its size, so later calls reuse the memory.
    void _EmptyStore() { _begin = _end = 0; }
    // Moves the held frames to the front, so the spare room lies after them.
    void _Compact();

    soxr_t _handle = nullptr;
    Side _in;
    Side _out;
    double _delay = 0.0;
    // Held frames are the bytes [_begin, _end) of _store; its size is the capacity.
    std::vector<uint8_t> _store;
    size_t _begin = 0;
    size_t _end = 0;
    bool _variableRate = false;
    // Only sizes the output room in Put; it is not passed to libsoxr.
    double _maxRatio = 2.0;
    double _ioRatio = 1.0;
    // libsoxr takes no input after it was told the input has ended (it crashes on it), so Put
    // refuses until Clear or Start.
    bool _flushed = false;
};

// An unlisted format returns false but still leaves the side usable: 24-bit integer, for example,
// stores the new rate and falls back to 32-bit integer with 4 bytes. A channel count of 0 keeps
// the earlier one.
bool AudioResamplerSoX::_SetSide(Side& side, unsigned int rate, unsigned int channels, unsigned int bits,
                                 bool isFloat) {
    side.bytes = kSoxrDefaultBytes;
    side.type = kSoxrDefaultType;
    side.rate = rate;
    if (channels != 0)
        side.channels = channels;
    for (const SoxrSampleFormat& format : kSoxrSampleFormats) {
        if (format.bits == bits && format.isFloat == isFloat) {
            side.bytes = format.bytes;
            side.type = format.type;
            return true;
        }
    }
    return false;
}

// The ratio from SetIoRatio survives this and is applied by the next variable-rate Start.
void AudioResamplerSoX::Reset() {
    _DeleteHandle();
    _flushed = false;
    _in = Side{};
    _out = Side{};
    _EmptyStore();
}

bool AudioResamplerSoX::Start(unsigned long prefillFrames, bool variableRate, double maxRatio) {
    if (_in.channels == 0)
        _in.channels = kSoxrDefaultChannels;
    if (_out.channels == 0)
        _out.channels = kSoxrDefaultChannels;
    _EmptyStore();
    if (_in.channels != _out.channels)
        return false;
    _DeleteHandle();
    _variableRate = variableRate;
    _maxRatio = maxRatio;
    const soxr_io_spec_t io = soxr_io_spec(_in.type, _out.type);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, variableRate ? SOXR_VR : 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    _handle = soxr_create(_in.rate, _out.rate, _in.channels, &error, &io, &quality, &runtime);
    if (!_handle)
        return false;
    // A new converter knows nothing of a ratio set before it existed, so the remembered one is
    // handed over, with no slew.
    if (_variableRate)
        (void)SetIoRatio(_ioRatio, 0);
    // Must precede PutZeros, which goes through Put and would be refused while the flag is set.
    _flushed = false;
    // Read before the prefill, so GetDelay does not count those zeros.
    _delay = soxr_delay(_handle);
    PutZeros(prefillFrames);
    return true;
}

void AudioResamplerSoX::_Compact() {
    if (_begin == 0)
        return;
    // Source and destination may overlap, hence memmove. With _begin 400 and _end 1000, 600 bytes
    // move to the front and _end becomes 600.
    std::memmove(_store.data(), _store.data() + _begin, _end - _begin);
    _end -= _begin;
    _begin = 0;
}

bool AudioResamplerSoX::Put(const void* input, unsigned long frames) {
    if (frames == 0)
        return true;
    if (!_handle || !input || _in.rate <= 0.0 || _flushed)
        return false;
    // For 480 frames from 48000 to 44100 Hz the estimate is 441 + 1 = 442 and the room 442 + 27 +
    // 16 = 485 frames. With a variable rate and a largest ratio of 2, they become 885 and 956.
    uint64_t estimate = static_cast<uint64_t>(double(frames) * _out.rate / _in.rate + 1.0);
    // A variable-rate converter may produce up to the largest ratio more.
    if (_variableRate && _maxRatio > 1.0)
        estimate = static_cast<uint64_t>(double(estimate) * _maxRatio) + 1;
    const uint64_t room = estimate + estimate / 16 + 16;
    const size_t frameBytes = _OutFrameBytes();
    const size_t roomBytes = room * frameBytes;
    // Held frames move to the front only when the room after them is short.
    if (_store.size() - _end < roomBytes)
        _Compact();
    if (_store.size() - _end < roomBytes) {
        // Exactly what this Put needs: a steady stream settles at one size and stops growing.
        _store.reserve(_end + roomBytes);
        _store.resize(_end + roomBytes);
    }
    const uint8_t* in = static_cast<const uint8_t*>(input);
    size_t inLeft = frames;
    size_t outLeft = room;
    size_t produced = 0;
    bool ok = true;
    // One call may take only part of the input, so the loop goes on from where libsoxr stopped, in
    // both buffers.
    while (inLeft > 0) {
        size_t used = 0;
        size_t done = 0;
        soxr_error_t error = soxr_process(_handle, in, inLeft, &used, _store.data() + _end + produced * frameBytes,
                                          outLeft, &done);
        if (error || done > outLeft || used > inLeft) {
            ok = false;
            break;
        }
        in += used * _InFrameBytes();
        inLeft -= used;
        produced += done;
        outLeft -= done;
        if (used == 0 && done == 0) {
            ok = false;  // a converter that takes nothing and gives nothing would spin forever
            break;
        }
    }
    // Frames produced before a failure are kept and stay readable, even though Put then returns
    // false.
    _end += produced * frameBytes;
    return ok;
}

void AudioResamplerSoX::PutZeros(unsigned long frames) {
    const size_t frameBytes = _InFrameBytes();
    // A frame larger than the zero block would make perBlock 0, and the loop below would never
    // end.
    if (!_handle || frames == 0 || frameBytes == 0 || frameBytes > kSoxrZeroBlockBytes)
        return;
    static const uint8_t kZeros[kSoxrZeroBlockBytes] = {};
    // Stereo 32-bit input gives 4096 / 8 = 512 frames a block, so 1000 frames go in as 512 and
    // 488.
    const unsigned long perBlock = kSoxrZeroBlockBytes / frameBytes;
    while (frames > 0) {
        const unsigned long now = frames < perBlock ? frames : perBlock;
        (void)Put(kZeros, now);
        frames -= now;
    }
}

bool AudioResamplerSoX::Flush() {
    const size_t frameBytes = _OutFrameBytes();
    if (!_handle || frameBytes == 0)
        return false;
    // Set before the first drain call, so Put refuses input even if the flush fails part way.
    _flushed = true;
    _Compact();
    // Room for all that libsoxr still holds, so the tail is never cut off. Its delay is an
    // estimate (a variable-rate converter reports less than it gives), so the store grows again
    // while the converter fills it; each round adds at least 16 frames, and the loop is bounded.
    constexpr int kMaxRounds = 1024;
    for (int round = 0; round < kMaxRounds; ++round) {
        const double pending = soxr_delay(_handle);
        const size_t want = (pending > 0.0 ? static_cast<size_t>(std::ceil(pending)) : 0) + 16;
        if ((_store.size() - _end) / frameBytes < want) {
            _store.reserve(_end + want * frameBytes);
            _store.resize(_end + want * frameBytes);
        }
        const size_t spare = (_store.size() - _end) / frameBytes;
        size_t done = 0;
        // A null input tells libsoxr that the signal has ended. Filling the whole spare room does
        // not prove the converter empty, so only a short result ends the loop.
        soxr_error_t error = soxr_process(_handle, nullptr, 0, nullptr, _store.data() + _end, spare, &done);
        if (error || done > spare)
            return false;
        _end += done * frameBytes;
        if (done < spare)
            return true;  // the converter is empty
    }
    return false;
}

// All or nothing: if fewer frames are held than asked for, nothing is copied or consumed.
bool AudioResamplerSoX::Get(void* output, unsigned long frames) {
    const void* oldest = GetPtrToOutSamples(frames);
    if (!oldest || !output)
        return false;
    const size_t bytes = size_t(frames) * _OutFrameBytes();
    std::memcpy(output, oldest, bytes);
    _begin += bytes;
    // Rewinding an empty store gives the next Put the full room without moving any bytes.
    if (_begin == _end)
        _EmptyStore();
    return true;
}

// Consumes nothing; DropSamples does that afterwards. The pointer holds only until the next Put or
// Flush, which may move or reallocate the store. An empty store gives null even for 0 frames.
const void* AudioResamplerSoX::GetPtrToOutSamples(unsigned long frames) const {
    if (_end == _begin || GetAvailableOutputSamples() < frames)
        return nullptr;
    return _store.data() + _begin;
}

bool AudioResamplerSoX::DropSamples(unsigned long frames) {
    const unsigned long held = GetAvailableOutputSamples();
    // Asking for more than is held drops everything and returns false: 150 of 100 held frames
    // leaves none.
    if (frames >= held) {
        _EmptyStore();
        return frames == held;
    }
    _begin += size_t(frames) * _OutFrameBytes();
    return true;
}

// Keeps the converter and its settings for a new stream, dropping both its inner signal and the
// held output.
void AudioResamplerSoX::Clear() {
    if (_handle)
        (void)soxr_clear(_handle);
    _flushed = false;
    _EmptyStore();
}

// Without a running variable-rate converter the ratio is only remembered. The result is true
// either way, so it does not tell whether the ratio took effect.
bool AudioResamplerSoX::SetIoRatio(double ratio, unsigned long slewLength) {
    _ioRatio = ratio;
    if (_variableRate && _handle)
        (void)soxr_set_io_ratio(_handle, ratio, slewLength);
    return true;
}

// Put and Flush return false on the new object until Start has created a converter, except that a
// Put of 0 frames succeeds.
std::shared_ptr<IAudioResampler> CreateAudioResamplerSoX() {
    return std::make_shared<AudioResamplerSoX>();
}

}  // namespace dsp
