/*
 * Hands out reference-counted audio buffers and keeps each one's format, sample memory and start
 * position in step. Allocation goes through the pool while it exists, and the shared pointer's
 * deleter makes the matching choice when the last reference goes. The allocating overloads that
 * take a format check their input, take a buffer and set it up, which also restarts the position
 * at 0. Size changes on a formatted buffer meet in one routine that moves planar channel data,
 * because where each plane starts depends on the frame count.
 */
#include "audio-buffer.h"

#include <bit>
#include <cstring>
#include <new>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "aligned-memory-buffer.h"
#include "video-position.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_buffer_library_holder;

// Null before initialisation and after termination; allocation and release both test it and fall
// back to plain new and delete.
ObjectPool<AudioBuffer>* _AudioBufferPool = nullptr;

// Buffers hold their format by shared pointer, so the overloads taking a reference go through a
// clone rather than point at the caller's object.
AudioFormatPtr ShareCopyOf(const AudioFormat& format) {
    return format.Clone();
}

}  // namespace

namespace impl {

void init_module_audio_buffer() {
    _AudioBufferPool = new ObjectPool<AudioBuffer>();
}

void term_module_audio_buffer() {
    // The pointer is cleared after the delete so that a later allocation or release takes the
    // fallback branch instead of using a destroyed pool.
    delete _AudioBufferPool;
    _AudioBufferPool = nullptr;
}

}  // namespace impl

AudioBuffer::AudioBuffer() = default;
AudioBuffer::AudioBuffer(const AudioBuffer& other) = default;
AudioBuffer::~AudioBuffer() = default;

AudioBufferPtr AudioBuffer::_Wrap(AudioBuffer* buffer) {
    // The pool outlives every buffer: the deleter holds the library until it has run.
    return AudioBufferPtr(std::shared_ptr<AudioBuffer>(buffer, [holder = impl::LibraryInitTerm()](AudioBuffer* b) {
        // The pool is looked up when the buffer is released, not when it was allocated.
        if (_AudioBufferPool)
            _AudioBufferPool->ReturnObjectInstance(b);
        else
            delete b;
    }));
}

AudioBufferPtr AudioBuffer::Allocate() {
    AudioBuffer* buffer = _AudioBufferPool ? _AudioBufferPool->ObtainObjectInstance(0) : new AudioBuffer();
    return _Wrap(buffer);
}

// The new buffer shares the other's format and memory objects; no samples are copied. Writing
// samples or changing the data size through one is seen by the other, while the position is
// separate.
AudioBufferPtr AudioBuffer::Allocate(const AudioBuffer& other) {
    AudioBufferPtr buffer = Allocate();
    buffer->_format = other._format;
    buffer->_memory = other._memory;
    buffer->_position = other._position;
    return buffer;
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormatPtr& format) {
    if (!format || !format->IsValidAudioFormat())
        return {};
    AudioBufferPtr buffer = Allocate();
    // On failure the local pointer goes out of scope and its deleter gives the buffer back.
    if (!buffer->SetupAudioBuffer(format))
        return {};
    return buffer;
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format) {
    return Allocate(ShareCopyOf(format));
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormatPtr& format, SampleCounter frames) {
    if (!format || !format->IsValidAudioFormat() || !format->IsPcmAudioFormat())
        return {};
    AudioBufferPtr buffer = Allocate();
    if (!buffer->SetupAudioBuffer(format, frames))
        return {};
    return buffer;
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, SampleCounter frames) {
    return Allocate(ShareCopyOf(format), frames);
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormatPtr& format, ByteCount bytes) {
    if (!format || !format->IsValidAudioFormat())
        return {};
    // The byte count is checked against the PCM format before a buffer is taken, so a refused size
    // costs no pool traffic.
    if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, bytes.value) != 0)
        return {};
    AudioBufferPtr buffer = Allocate();
    if (!buffer->SetupAudioBuffer(format, bytes))
        return {};
    return buffer;
}

AudioBufferPtr AudioBuffer::Allocate(const AudioFormat& format, ByteCount bytes) {
    return Allocate(ShareCopyOf(format), bytes);
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormatPtr& format, uint8_t* memory,
                                                    uint64_t memoryBytes, uint64_t dataBytes) {
    // Zero data bytes means the whole block counts as data.
    if (dataBytes == 0)
        dataBytes = memoryBytes;
    if (memoryBytes == 0 || !format || !format->IsValidAudioFormat())
        return {};
    if (format->IsPcmAudioFormat() && CheckDataSizeForPcmFormat(*format, memoryBytes) != 0)
        return {};
    AudioBufferPtr buffer = Allocate();
    if (!buffer->SetupAudioBuffer(format))
        return {};
    // Setup has to come first: it creates the memory object that the block is attached to.
    buffer->_memory->AttachMemoryToBuffer(memory, memoryBytes, dataBytes);
    return buffer;
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormat& format, uint8_t* memory,
                                                    uint64_t memoryBytes, uint64_t dataBytes) {
    return AllocateAndAttachMemory(ShareCopyOf(format), memory, memoryBytes, dataBytes);
}

// Frame counts are turned into bytes for the overload above: with a 4-byte frame, 480 frames
// become 1920 bytes.
AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormatPtr& format, void* memory, uint32_t bits,
                                                    bool isFloat, SampleCounter memoryFrames,
                                                    SampleCounter dataFrames) {
    if (dataFrames == 0)
        dataFrames = memoryFrames;
    if (memoryFrames <= 0 || dataFrames < 0 || !format || !format->IsValidAudioFormat() ||
        !format->IsPcmAudioFormat())
        return {};
    const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
    // The described sample type must match the format's codec type exactly, since the memory is
    // used as it is and nothing is converted.
    if (info.bitsPerSample != bits || info.isFloat != isFloat)
        return {};
    const uint64_t frameSize = format->GetPcmFrameSize();
    return AllocateAndAttachMemory(format, static_cast<uint8_t*>(memory), frameSize * uint64_t(memoryFrames.value),
                                   frameSize * uint64_t(dataFrames.value));
}

AudioBufferPtr AudioBuffer::AllocateAndAttachMemory(const AudioFormat& format, void* memory, uint32_t bits,
                                                    bool isFloat, SampleCounter memoryFrames,
                                                    SampleCounter dataFrames) {
    return AllocateAndAttachMemory(ShareCopyOf(format), memory, bits, isFloat, memoryFrames, dataFrames);
}

// Creates the memory object on first need. Running out of memory here is reported as false rather
// than thrown.
bool AudioBuffer::_EnsureMemoryObject() {
    if (_memory)
        return true;
    try {
        _memory = std::make_shared<AlignedMemoryBuffer>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A refused format empties the buffer and invalidates its position but leaves the previous format
// in place. On success the position becomes 0 at the format's sample rate; the data size is not
// touched here.
bool AudioBuffer::SetupAudioBuffer(const AudioFormatPtr& format) {
    if (!format || !format->IsValidAudioFormat()) {
        _position.SetInvalid();
        if (_memory)
            _memory->SetDataSize(0);
        return false;
    }
    // A recycled buffer mostly gets its own format again: no reference counting then.
    if (_format != format)
        _format = format;
    if (!_EnsureMemoryObject())
        return false;
    _position = AudioPosition(0, format->GetSampleFrequency());
    return true;
}

bool AudioBuffer::SetupAudioBuffer(const AudioFormatPtr& format, ByteCount bytes) {
    return SetupAudioBuffer(format) && SetDataBufferSize(bytes.value, false);
}

bool AudioBuffer::SetupAudioBuffer(const AudioFormatPtr& format, SampleCounter frames) {
    if (!SetupAudioBuffer(format))
        return false;
    const uint32_t frameSize = _FrameSize();
    // A negative count must be stopped here, as the unsigned conversion below would make it huge.
    // The format and position are already set when this refuses.
    if (!format->IsPcmAudioFormat() || frameSize == 0 || frames < 0)
        return false;
    return SetDataBufferSize(uint64_t(frames.value) * frameSize, false);
}

// The order of steps protects planar samples. When shrinking, planes are pulled together while the
// old bytes are still there; when growing, they are spread only after the memory is large enough,
// because the last plane then ends beyond the old data.
bool AudioBuffer::SetDataBufferSize(uint64_t bytes, bool exact) {
    if (!_EnsureMemoryObject())
        return false;
    if (!_format || !_format->IsValidAudioFormat())
        return _memory->SetMemorySize(bytes, exact) && _memory->SetDataSize(bytes);
    const uint64_t old = _memory->GetDataSize();
    const bool planar = _format->IsPcmPlanarAudioFormat();
    if (planar && bytes < old)
        _RelocatePLanarPcmData(old, bytes);
    if (!_memory->SetMemorySize(bytes, exact))
        return false;
    if (planar && old > 0 && bytes > old)
        _RelocatePLanarPcmData(old, bytes);
    return _memory->SetDataSize(bytes);
}

bool AudioBuffer::SetPcmSampleSize(SampleCounter frames, bool exact) {
    const uint32_t frameSize = _FrameSize();
    if (!_HasValidPcmFormat() || frameSize == 0 || frames < 0)
        return false;
    return SetDataBufferSize(uint64_t(frames.value) * frameSize, exact);
}

// Moves planes 1 and up to the starts implied by the new size; plane 0 always starts at 0. With
// two 16-bit channels going from 16 to 8 bytes, planes shrink from 8 to 4 bytes and plane 1 moves
// from byte 8 to byte 4. Growing back moves it from 4 to 8, and the added tail of each plane is
// not cleared.
void AudioBuffer::_RelocatePLanarPcmData(uint64_t oldBytes, uint64_t newBytes) {
    const uint32_t n = GetNumChannels();
    const uint32_t b = GetPcmFormatInfo(GetAudioCodecType()).bytesPerSample;
    uint8_t* memory = GetMemoryPtr();
    if (!memory || n < 2 || b == 0)
        return;
    const uint64_t frameSize = uint64_t(n) * b;
    const uint64_t oldPlane = b * (oldBytes / frameSize);
    const uint64_t newPlane = b * (newBytes / frameSize);
    if (newPlane < oldPlane) {
        // Lowest plane first: each target ends before the next plane's source begins, so no unread
        // samples are overwritten.
        for (uint32_t k = 1; k < n; ++k)
            std::memmove(memory + k * newPlane, memory + k * oldPlane, newPlane);
    } else if (newPlane > oldPlane) {
        // Highest plane first, since a plane's new place can cover the old place of those above
        // it. Stopping at 1 also keeps the unsigned counter from wrapping.
        for (uint32_t k = n - 1; k >= 1; --k)
            std::memmove(memory + k * newPlane, memory + k * oldPlane, oldPlane);
    }
}

void AudioBuffer::ReleaseDataBuffer() {
    if (_memory)
        _memory->SetMemorySize(0, true);
}

// Forgets the format, position and data but keeps the storage for reuse; releasing that is a
// separate step.
void AudioBuffer::ResetAudioBuffer() {
    _format.reset();
    _position.SetInvalid();
    if (_memory)
        _memory->SetDataSize(0);
}

void AudioBuffer::CleanupAudioBuffer() {
    ResetAudioBuffer();
    ReleaseDataBuffer();
}

// Returns the number of frames left. The start position is not advanced, so a caller that tracks
// time must move it.
SampleCounter AudioBuffer::DropFrontAudioSamples(SampleCounter count) {
    const int64_t frames = GetNumPcmSamples();
    if (frames == 0)
        return 0;
    if (count >= frames) {
        _memory->SetDataSize(0);
        return 0;
    }
    if (count <= 0)
        return frames;
    const int64_t left = frames - count;
    const uint32_t n = GetNumChannels();
    const uint32_t frameSize = _FrameSize();
    if (!_format->IsPcmPlanarAudioFormat() || n < 2) {
        _memory->PopFront(uint64_t(count.value) * frameSize);
        return left;
    }
    const uint64_t b = frameSize / n;
    uint8_t* memory = GetMemoryPtr();
    // Closes the gap in every plane at once. Dropping 1 of 4 frames of 16-bit stereo leaves 3:
    // plane 0 moves from byte 2 to 0, plane 1 from byte 10 to 6, 6 bytes each, giving 12 bytes of
    // data.
    for (uint32_t k = 0; k < n; ++k)
        std::memmove(memory + k * left * b, memory + (k * frames + count) * b, left * b);
    _memory->SetDataSize(uint64_t(left) * frameSize);
    return left;
}

std::pair<uint8_t*, uint32_t> AudioBuffer::GetBufferSpaceForWriting(SampleCounter offset, SampleCounter count) {
    const uint32_t frameSize = _FrameSize();
    if (!_HasValidPcmFormat() || frameSize == 0 || offset < 0 || count < 0 || !_EnsureMemoryObject())
        return {nullptr, 0};
    const uint64_t end = uint64_t(offset.value + count.value) * frameSize;
    // The data size is only ever raised here, so writing inside existing data does not cut off
    // what follows. With 4-byte frames, offset 100 and count 50 need 600 bytes and yield byte 400
    // with 200 bytes of room.
    if (_memory->GetDataSize() < end && !_memory->SetDataSize(end))
        return {nullptr, 0};
    return {_memory->GetMemoryPtr() + uint64_t(offset.value) * frameSize, uint32_t(uint64_t(count.value) * frameSize)};
}

// Memory is not looked at: a buffer with a format and position but no samples is valid.
bool AudioBuffer::IsValidAudioBuffer() const {
    return _position.IsValid() && _format && _format->IsValidAudioFormat();
}

uint8_t* AudioBuffer::GetSampleMemoryPtrByOffset(SampleCounter offset) const {
    const uint32_t frameSize = _FrameSize();
    if (!_HasValidPcmFormat() || !_format->IsPcmInterleavedAudioFormat() || !_memory || frameSize == 0 ||
        offset < 0)
        return nullptr;
    const uint64_t at = uint64_t(offset.value) * frameSize;
    // An offset equal to the frame count already gives null: with 1920 bytes of 4-byte frames, 479
    // is the last one accepted.
    return at < _memory->GetDataSize() ? _memory->GetMemoryPtr() + at : nullptr;
}

AudioPosition AudioBuffer::GetEndingAudioPosition() const {
    if (!IsPcmAudioBuffer() || !_position.IsValid())
        return {};
    // The end is exclusive, the position just after the last frame.
    return _position + GetNumPcmSamples();
}

AudioPosition AudioBuffer::GetBufferDuration() const {
    if (!_format || _format->GetSampleFrequency() == 0)
        return {};
    // The duration is a frame count at the format's rate, so 480 frames at 48000 Hz are 10 ms.
    return {GetNumPcmSamples(), _format->GetSampleFrequency()};
}

bool AudioBuffer::SetAudioPosition(const VideoPosition& position) {
    return _position.Set(position);
}

void AudioBuffer::AddAudioPosition(const VideoPosition& position) {
    _position += position;
}

}  // namespace media
