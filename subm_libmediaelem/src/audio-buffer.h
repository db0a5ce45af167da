#pragma once

// One block of audio travelling through the media graph: PCM samples (interleaved or planar) or
// compressed bytes, the shared format that describes them and the stream position of the first
// frame. Buffers are made only through the static Allocate operations and held by AudioBufferPtr
// handles. A planar buffer keeps one plane per channel, each as long as the frames held, so the
// planes move whenever the data size changes.
//
// Sample access: the buffer side takes its sample type and layout from its format; caller memory
// is described by a pointer with bits per sample and an is-float flag (8, 16, 24, 32 integer;
// 32, 64 floating point), or typed by a pointer to unsigned char, short, dsp::Sample24, int,
// float or double. Results are frame counts; 0 means nothing was done. A buffer is used by one
// thread at a time.

#include <bit>
#include <cstdint>
#include <memory>
#include <utility>

#include "aligned-memory-buffer.h"
#include "audio-format.h"
#include "audio-position.h"
#include "convert/sample_types.h"
#include "debuglog/UsageCounter.h"
#include "mix/float_sample.h"
#include "object-pool.h"

namespace media {

class AudioBuffer;
class VideoPosition;

namespace impl {
struct SampleSide;
}

using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;
using AudioFormatPtr = std::shared_ptr<const AudioFormat>;

// A count of bytes, kept apart from frame counts where an operation takes either.
struct ByteCount {
    uint64_t value = 0;
    constexpr explicit ByteCount(uint64_t v) : value(v) {}
};

namespace impl {
template <class T>
struct PcmSampleTraits;
template <>
struct PcmSampleTraits<unsigned char> {
    static constexpr uint32_t bits = 8;
    static constexpr bool isFloat = false;
};
template <>
struct PcmSampleTraits<short> {
    static constexpr uint32_t bits = 16;
    static constexpr bool isFloat = false;
};
template <>
struct PcmSampleTraits<dsp::Sample24> {
    static constexpr uint32_t bits = 24;
    static constexpr bool isFloat = false;
};
template <>
struct PcmSampleTraits<int> {
    static constexpr uint32_t bits = 32;
    static constexpr bool isFloat = false;
};
template <>
struct PcmSampleTraits<float> {
    static constexpr uint32_t bits = 32;
    static constexpr bool isFloat = true;
};
template <>
struct PcmSampleTraits<double> {
    static constexpr uint32_t bits = 64;
    static constexpr bool isFloat = true;
};
}  // namespace impl

class AudioBuffer {
public:
    virtual ~AudioBuffer();

    // ---- creation: null when a requirement fails. The overloads taking a format by reference
    // ---- share a deep copy of it.
    static AudioBufferPtr Allocate();
    // Shares the other's format and memory object and takes its position; copies no bytes.
    static AudioBufferPtr Allocate(const AudioBuffer& other);
    static AudioBufferPtr Allocate(const AudioFormatPtr& format);
    static AudioBufferPtr Allocate(const AudioFormat& format);
    // Valid PCM format; frames x frame size data bytes.
    static AudioBufferPtr Allocate(const AudioFormatPtr& format, SampleCounter frames);
    static AudioBufferPtr Allocate(const AudioFormat& format, SampleCounter frames);
    // Valid format; for PCM a whole number of frames.
    static AudioBufferPtr Allocate(const AudioFormatPtr& format, ByteCount bytes);
    static AudioBufferPtr Allocate(const AudioFormat& format, ByteCount bytes);
    // The caller's memory, which stays the caller's; a data size of 0 stands for the memory size.
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormatPtr& format, uint8_t* memory,
                                                  uint64_t memoryBytes, uint64_t dataBytes);
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, uint8_t* memory,
                                                  uint64_t memoryBytes, uint64_t dataBytes);
    // The format's sample type must be exactly (bits, is-float).
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormatPtr& format, void* memory, uint32_t bits,
                                                  bool isFloat, SampleCounter memoryFrames, SampleCounter dataFrames);
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormat& format, void* memory, uint32_t bits,
                                                  bool isFloat, SampleCounter memoryFrames, SampleCounter dataFrames);
    template <dsp::PcmSample T>
    static AudioBufferPtr AllocateAndAttachMemory(const AudioFormatPtr& format, T* memory, SampleCounter memoryFrames,
                                                  SampleCounter dataFrames) {
        return AllocateAndAttachMemory(format, memory, impl::PcmSampleTraits<T>::bits,
                                       impl::PcmSampleTraits<T>::isFloat, memoryFrames, dataFrames);
    }

    // ---- setup and sizing
    // A valid format: taken, position 0 at its rate, true. Otherwise the position becomes invalid,
    // the data empty, the previous format stays, false.
    bool SetupAudioBuffer(const AudioFormatPtr& format);
    bool SetupAudioBuffer(const AudioFormatPtr& format, ByteCount bytes);
    bool SetupAudioBuffer(const AudioFormatPtr& format, SampleCounter frames);
    // Resizes the data; the planes of a planar buffer move to the new plane length.
    bool SetDataBufferSize(uint64_t bytes, bool exact);
    bool SetPcmSampleSize(SampleCounter frames, bool exact);
    // Frees owned memory; format and position stay.
    void ReleaseDataBuffer();
    // Drops the format, invalidates the position and empties the data, keeping the memory.
    void ResetAudioBuffer();
    // As ResetAudioBuffer, and frees owned memory.
    void CleanupAudioBuffer();
    // Drops frames from the front (every plane of a planar buffer); returns the frames left.
    SampleCounter DropFrontAudioSamples(SampleCounter count);
    // Interleaved room for count frames at the offset, growing the data when needed.
    std::pair<uint8_t*, uint32_t> GetBufferSpaceForWriting(SampleCounter offset, SampleCounter count);

    // ---- reading the state
    AudioFormatPtr GetAudioFormatPtr() const { return _format; }
    std::shared_ptr<AlignedMemoryBuffer> GetBufferPtr() const { return _memory; }
    // The format, and the holders of the memory object, without copying a handle: checks on
    // pull paths touch no reference count. The format stays valid while this buffer keeps it.
    const AudioFormat* PeekAudioFormat() const { return _format.get(); }
    long MemoryHolders() const { return _memory.use_count(); }
    // The getters below are inline: every node asks several of them of every buffer it passes.
    uint8_t* GetMemoryPtr() const { return _memory ? _memory->GetMemoryPtr() : nullptr; }
    uint64_t GetDataSize() const { return _memory ? _memory->GetDataSize() : 0; }
    uint64_t GetMemorySize() const { return _memory ? _memory->GetMemorySize() : 0; }
    bool IsValidAudioBuffer() const;
    bool IsPcmAudioBuffer() const { return _format && _format->IsPcmAudioFormat(); }
    bool IsCompressedAudioBuffer() const { return _format && _format->IsCompressedAudioFormat(); }
    AudioCodecType GetAudioCodecType() const { return _format ? _format->GetCodecType() : AudioCodecType::Undefined; }
    uint32_t GetNumChannels() const { return _format ? _format->GetNumberOfChannels() : 0; }
    uint32_t GetSampleFrequency() const { return _format ? _format->GetSampleFrequency() : 0; }
    SampleCounter GetNumPcmSamples() const {
        const uint32_t frameSize = _FrameSize();
        if (!_format || !_format->IsPcmAudioFormat() || !_memory || frameSize == 0)
            return 0;
        // Frames of a power-of-two size (stereo float, 16-bit stereo) take a shift instead of a
        // 64-bit division.
        const uint64_t bytes = _memory->GetDataSize();
        if ((frameSize & (frameSize - 1)) == 0)
            return int64_t(bytes >> std::countr_zero(frameSize));
        return int64_t(bytes / frameSize);
    }
    // Interleaved PCM only; null past the data.
    uint8_t* GetSampleMemoryPtrByOffset(SampleCounter offset) const;
    AudioPosition GetEndingAudioPosition() const;
    AudioPosition GetBufferDuration() const;

    // ---- position
    const AudioPosition& GetAudioPosition() const { return _position; }
    double GetAudioPositionSeconds() const { return _position.GetSeconds(); }
    int64_t GetAudioPositionMillisecs() const { return _position.GetMillisecs(); }
    int64_t GetAudioPositionMicrosecs() const { return _position.GetMicrosecs(); }
    SampleCounter GetAudioPositionCounter() const { return _position.GetSampleCounter(); }
    void SetAudioPositionCounter(SampleCounter count) { _position.SetCount(count); }
    bool SetAudioPosition(const AudioPosition& position) { return _position.Set(position); }
    bool SetAudioPosition(const VideoPosition& position);
    bool SetAudioPosition(double seconds) { return _position.SetSeconds(seconds); }
    void AddAudioPosition(const AudioPosition& position) { _position += position; }
    void AddAudioPosition(const VideoPosition& position);
    void AddAudioPosition(double seconds) { _position.AddSeconds(seconds); }
    void AddAudioPositionCounter(SampleCounter count) { _position.SetCount(_position.GetCount() + count); }

    // ---- reading samples out of the buffer
    // Frames offset .. offset + count (0: to the end), in the buffer's layout, converted.
    SampleCounter GetAudioSamplesFromBufferInterleaved(void* memory, uint32_t bits, bool isFloat, SampleCounter offset,
                                                       SampleCounter count) const;
    // Window copy into memory of either layout; channel counts may differ.
    SampleCounter GetAudioFromBuffer(void* memory, uint32_t bits, bool isFloat, SampleCounter memoryFrames,
                                     uint32_t memoryChannels, bool memoryPlanar, SampleCounter bufferOffset,
                                     SampleCounter memoryOffset, SampleCounter count) const;
    // The whole buffer; the channel counts must match.
    SampleCounter CopyAudioFromBufferToMemory(void* memory, uint32_t bits, bool isFloat, uint32_t channels,
                                              bool memoryPlanar) const;
    SampleCounter CopyAudioFromBufferToMemory(void* const* channelMemory, uint32_t bits, bool isFloat,
                                              uint32_t channels) const;
    // Count frames from the buffer offset, each channel into its own memory from the memory offset;
    // never reads past the frames held.
    SampleCounter ScatterAudioFromBuffer(void* const* channelMemory, uint32_t bits, bool isFloat,
                                         SampleCounter memoryOffset, SampleCounter count,
                                         SampleCounter bufferOffset) const;
    // The masked channels, packed in ascending order.
    SampleCounter SelectAudioChannelsFromBuffer(void* memory, uint32_t bits, bool isFloat, uint32_t memoryChannels,
                                                uint32_t mask, bool memoryPlanar) const;
    SampleCounter SelectAudioChannelsFromBuffer(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                uint32_t memoryChannels, uint32_t mask) const;
    // The buffer's channels into the masked channels of the memory.
    SampleCounter InsertAudioChannelsFromBuffer(void* memory, uint32_t bits, bool isFloat, uint32_t memoryChannels,
                                                uint32_t mask, bool memoryPlanar) const;

    // ---- writing samples into the buffer from memory
    SampleCounter PutAudioSamplesToBufferInterleaved(const void* memory, uint32_t bits, bool isFloat,
                                                     SampleCounter offset, SampleCounter count);
    SampleCounter MixAudioSamplesToBufferInterleaved(const void* memory, uint32_t bits, bool isFloat,
                                                     SampleCounter offset, SampleCounter count, double bufferGain,
                                                     double sourceGain);
    SampleCounter MixAudioSamplesToBufferInterleavedByMask(const void* memory, uint32_t bits, bool isFloat,
                                                           uint32_t mask, SampleCounter offset, SampleCounter count,
                                                           double bufferGain, double sourceGain);
    // Average of the memory frame's channels into a mono buffer.
    SampleCounter MixChannelsAndPutToMonoBuffer(const void* memory, uint32_t channels, uint32_t bits, bool isFloat,
                                                SampleCounter offset, SampleCounter count);
    // Sum of the channels into a mono buffer.
    SampleCounter MixChannelsAndPutToMonoBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                                uint32_t channels, SampleCounter offset, SampleCounter count);
    // The data becomes exactly the frames written.
    SampleCounter CopyAudioFromMemoryToBuffer(const void* memory, uint32_t bits, bool isFloat, SampleCounter frames,
                                              uint32_t channels, bool memoryPlanar);
    SampleCounter CopyAudioFromMemoryToBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                              SampleCounter frames, uint32_t channels);
    SampleCounter SelectAudioChannelsToBuffer(const void* memory, uint32_t bits, bool isFloat, SampleCounter frames,
                                              uint32_t memoryChannels, uint32_t mask, bool memoryPlanar);
    SampleCounter InsertAudioChannelsToBuffer(const void* memory, uint32_t bits, bool isFloat, SampleCounter frames,
                                              uint32_t memoryChannels, uint32_t mask, bool memoryPlanar);
    SampleCounter InsertAudioChannelsToBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                              SampleCounter frames, uint32_t memoryChannels, uint32_t mask);
    SampleCounter PutAudioToBuffer(const void* memory, uint32_t bits, bool isFloat, SampleCounter memoryFrames,
                                   uint32_t memoryChannels, bool memoryPlanar, SampleCounter bufferOffset,
                                   SampleCounter memoryOffset, SampleCounter count);
    // Each channel from its own memory into the buffer at the offset, growing it when needed.
    SampleCounter GatherAudioToBuffer(SampleCounter bufferOffset, const void* const* channelMemory, uint32_t bits,
                                      bool isFloat, SampleCounter memoryOffset, SampleCounter count);

    // ---- buffer to buffer (this buffer is the destination)
    SampleCounter CopyAudio(const AudioBuffer& source, SampleCounter destinationOffset, SampleCounter sourceOffset,
                            SampleCounter count);
    SampleCounter CopyAudioSamplesFrom(const AudioBuffer& source);
    SampleCounter CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source, SampleCounter sourceOffset,
                                                            SampleCounter destinationOffset, SampleCounter count);
    SampleCounter MixAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source, SampleCounter sourceOffset,
                                                           SampleCounter destinationOffset, SampleCounter count,
                                                           double bufferGain, double sourceGain);
    SampleCounter MixAudioSamplesByMaskFromBufferPartInterleaved(const AudioBuffer& source, uint32_t mask,
                                                                 SampleCounter sourceOffset,
                                                                 SampleCounter destinationOffset, SampleCounter count,
                                                                 double bufferGain, double sourceGain);
    SampleCounter MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& source, SampleCounter sourceOffset,
                                                              SampleCounter destinationOffset, SampleCounter count);
    SampleCounter SelectAudioChannelsFrom(const AudioBuffer& source, uint32_t mask);
    SampleCounter InsertAudioChannelsFrom(const AudioBuffer& source, uint32_t mask);

    // ---- gains, fades, cross-fade and clearing
    // Floating-point PCM only. A linear ramp from g0 over the window (count 0: to the end); the
    // window is cut to the buffer keeping the ramp's slope, and g1 is the gain of the frame after
    // the window. Planar buffers take the same ramp in every plane.
    void ApplyGainFade(double startGain, double endGain, SampleCounter offset, SampleCounter count);
    void ApplyGain(double gain, SampleCounter offset, SampleCounter count);
    // Interleaved floating-point PCM here, interleaved PCM there. The weight goes down by step per
    // frame; it is updated for the next buffer. 0 (weight unchanged) when a check fails.
    SampleCounter XFadeAudioSamplesBufferPartInterleaved(const AudioBuffer& other, double& weight, double step,
                                                         SampleCounter thisOffset, SampleCounter otherOffset,
                                                         SampleCounter count);
    // Clears to the silence of the sample type (128 for unsigned 8-bit samples).
    void ClearAudioChannels(uint32_t mask);
    void ClearAudioSamples(SampleCounter offset, SampleCounter count);

    // ---- typed forms
    template <dsp::PcmSample T>
    SampleCounter GetAudioSamplesFromBufferInterleaved(T* memory, SampleCounter offset, SampleCounter count) const {
        return GetAudioSamplesFromBufferInterleaved(memory, Bits<T>(), IsFloat<T>(), offset, count);
    }
    template <dsp::PcmSample T>
    SampleCounter GetAudioFromBuffer(T* memory, SampleCounter memoryFrames, uint32_t memoryChannels,
                                     bool memoryPlanar, SampleCounter bufferOffset, SampleCounter memoryOffset,
                                     SampleCounter count) const {
        return GetAudioFromBuffer(memory, Bits<T>(), IsFloat<T>(), memoryFrames, memoryChannels, memoryPlanar,
                                  bufferOffset, memoryOffset, count);
    }
    template <dsp::FloatSample T>
    SampleCounter CopyAudioFromBufferToMemory(T* memory, uint32_t channels, bool memoryPlanar) const {
        return CopyAudioFromBufferToMemory(memory, Bits<T>(), IsFloat<T>(), channels, memoryPlanar);
    }
    template <dsp::PcmSample T>
    SampleCounter CopyAudioFromBufferToMemory(T* const* channelMemory, uint32_t channels) const {
        return CopyAudioFromBufferToMemory(reinterpret_cast<void* const*>(channelMemory), Bits<T>(), IsFloat<T>(),
                                           channels);
    }
    template <dsp::PcmSample T>
    SampleCounter SelectAudioChannelsFromBuffer(T* memory, uint32_t memoryChannels, uint32_t mask,
                                                bool memoryPlanar) const {
        return SelectAudioChannelsFromBuffer(memory, Bits<T>(), IsFloat<T>(), memoryChannels, mask, memoryPlanar);
    }
    template <dsp::PcmSample T>
    SampleCounter SelectAudioChannelsFromBuffer(T* const* channelMemory, uint32_t memoryChannels, uint32_t mask) const {
        return SelectAudioChannelsFromBuffer(reinterpret_cast<void* const*>(channelMemory), Bits<T>(), IsFloat<T>(),
                                             memoryChannels, mask);
    }
    template <dsp::PcmSample T>
    SampleCounter InsertAudioChannelsFromBuffer(T* memory, uint32_t memoryChannels, uint32_t mask,
                                                bool memoryPlanar) const {
        return InsertAudioChannelsFromBuffer(memory, Bits<T>(), IsFloat<T>(), memoryChannels, mask, memoryPlanar);
    }
    template <dsp::PcmSample T>
    SampleCounter PutAudioSamplesToBufferInterleaved(const T* memory, SampleCounter offset, SampleCounter count) {
        return PutAudioSamplesToBufferInterleaved(memory, Bits<T>(), IsFloat<T>(), offset, count);
    }
    template <dsp::PcmSample T>
    SampleCounter MixAudioSamplesToBufferInterleaved(const T* memory, SampleCounter offset, SampleCounter count,
                                                     double bufferGain, double sourceGain) {
        return MixAudioSamplesToBufferInterleaved(memory, Bits<T>(), IsFloat<T>(), offset, count, bufferGain,
                                                  sourceGain);
    }
    template <dsp::PcmSample T>
    SampleCounter MixAudioSamplesToBufferInterleavedByMask(const T* memory, uint32_t mask, SampleCounter offset,
                                                           SampleCounter count, double bufferGain,
                                                           double sourceGain) {
        return MixAudioSamplesToBufferInterleavedByMask(memory, Bits<T>(), IsFloat<T>(), mask, offset, count,
                                                        bufferGain, sourceGain);
    }
    template <dsp::PcmSample T>
    SampleCounter MixChannelsAndPutToMonoBuffer(const T* memory, uint32_t channels, SampleCounter offset,
                                                SampleCounter count) {
        return MixChannelsAndPutToMonoBuffer(memory, channels, Bits<T>(), IsFloat<T>(), offset, count);
    }
    template <dsp::PcmSample T>
    SampleCounter MixChannelsAndPutToMonoBuffer(const T* const* channelMemory, uint32_t channels,
                                                SampleCounter offset, SampleCounter count) {
        return MixChannelsAndPutToMonoBuffer(reinterpret_cast<const void* const*>(channelMemory), Bits<T>(),
                                             IsFloat<T>(), channels, offset, count);
    }
    template <dsp::FloatSample T>
    SampleCounter CopyAudioFromMemoryToBuffer(const T* memory, SampleCounter frames, uint32_t channels,
                                              bool memoryPlanar) {
        return CopyAudioFromMemoryToBuffer(memory, Bits<T>(), IsFloat<T>(), frames, channels, memoryPlanar);
    }
    template <dsp::PcmSample T>
    SampleCounter CopyAudioFromMemoryToBuffer(const T* const* channelMemory, SampleCounter frames, uint32_t channels) {
        return CopyAudioFromMemoryToBuffer(reinterpret_cast<const void* const*>(channelMemory), Bits<T>(),
                                           IsFloat<T>(), frames, channels);
    }
    template <dsp::PcmSample T>
    SampleCounter SelectAudioChannelsToBuffer(const T* memory, SampleCounter frames, uint32_t memoryChannels,
                                              uint32_t mask, bool memoryPlanar) {
        return SelectAudioChannelsToBuffer(memory, Bits<T>(), IsFloat<T>(), frames, memoryChannels, mask,
                                           memoryPlanar);
    }
    template <dsp::PcmSample T>
    SampleCounter InsertAudioChannelsToBuffer(const T* memory, SampleCounter frames, uint32_t memoryChannels,
                                              uint32_t mask, bool memoryPlanar) {
        return InsertAudioChannelsToBuffer(memory, Bits<T>(), IsFloat<T>(), frames, memoryChannels, mask,
                                           memoryPlanar);
    }
    template <dsp::PcmSample T>
    SampleCounter InsertAudioChannelsToBuffer(const T* const* channelMemory, SampleCounter frames,
                                              uint32_t memoryChannels, uint32_t mask) {
        return InsertAudioChannelsToBuffer(reinterpret_cast<const void* const*>(channelMemory), Bits<T>(),
                                           IsFloat<T>(), frames, memoryChannels, mask);
    }
    template <dsp::PcmSample T>
    SampleCounter PutAudioToBuffer(const T* memory, SampleCounter memoryFrames, uint32_t memoryChannels,
                                   bool memoryPlanar, SampleCounter bufferOffset, SampleCounter memoryOffset,
                                   SampleCounter count) {
        return PutAudioToBuffer(memory, Bits<T>(), IsFloat<T>(), memoryFrames, memoryChannels, memoryPlanar,
                                bufferOffset, memoryOffset, count);
    }

    // The working record of the windowed interleaved operations.
    struct CopyConvertInfo {
        SampleCounter offset;
        SampleCounter count;
        bool zeroFill = false;
        bool monoOnly = false;
        SampleCounter framesHeld;
        SampleCounter frames;
        int32_t channels = 0;
        int32_t bits = 0;
        bool isFloat = false;
        bool planar = false;
    };

protected:
    AudioBuffer();
    AudioBuffer(const AudioBuffer& other);
    AudioBuffer& operator=(const AudioBuffer&) = delete;
    friend class ObjectPool<AudioBuffer>;

private:
    template <class T>
    static constexpr uint32_t Bits() {
        return impl::PcmSampleTraits<T>::bits;
    }
    template <class T>
    static constexpr bool IsFloat() {
        return impl::PcmSampleTraits<T>::isFloat;
    }

    static AudioBufferPtr _Wrap(AudioBuffer* buffer);
    bool _HasValidPcmFormat() const { return _format && _format->IsValidAudioFormat() && _format->IsPcmAudioFormat(); }
    uint32_t _FrameSize() const { return _format ? _format->GetPcmFrameSize() : 0; }
    bool _EnsureMemoryObject();
    bool _SharesMemoryWith(const AudioBuffer& source) const;
    // The data becomes exactly frames x frame size, creating the memory object when needed.
    bool _SetExactFrames(SampleCounter frames);
    void _RelocatePLanarPcmData(uint64_t oldBytes, uint64_t newBytes);
    uint8_t* _PrepareCopyConvertFromBuf(CopyConvertInfo& info) const;
    uint8_t* _PrepareCopyConvertToBuf(CopyConvertInfo& info);
    // The writes shared by caller memory and another buffer as the source, from its frame
    // sourceOffset on; the byte order of each side is dealt with inside.
    SampleCounter _PutInterleaved(const impl::SampleSide& source, SampleCounter sourceOffset, SampleCounter offset,
                                  SampleCounter count);
    SampleCounter _MixInterleaved(const impl::SampleSide& source, SampleCounter sourceOffset, const uint32_t* mask,
                                  SampleCounter offset, SampleCounter count, double bufferGain, double sourceGain);
    SampleCounter _MixToMono(const impl::SampleSide& source, SampleCounter sourceOffset, SampleCounter offset,
                             SampleCounter count);
    SampleCounter _SelectChannelsTo(const impl::SampleSide& source, uint32_t mask);
    SampleCounter _InsertChannelsTo(const impl::SampleSide& source, uint32_t mask);

    AudioPosition _position;
    AudioFormatPtr _format;
    std::shared_ptr<AlignedMemoryBuffer> _memory;
    cmn::UsageCounter<AudioBuffer> _usage{"AudioBuffer"};
};

}  // namespace media
