// Sample access of AudioBuffer: moving PCM samples between a buffer and caller memory or another
// buffer. Every conversion is one call of the dsp sample families; this file chooses the family
// by the two layouts, sizes the windows and grows the buffer.

#include <algorithm>
#include <cstring>

#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "convert/copy_convert_audio.h"
#include "convert/copy_convert_samples.h"
#include "convert/layout_convert.h"
#include "masks/channel_mask.h"
#include "masks/interleaved_by_mask.h"
#include "masks/interleaved_to_planar_by_mask.h"
#include "masks/planar_by_mask.h"
#include "masks/planar_to_interleaved_by_mask.h"
#include "mix/converting_add.h"
#include "mix/gather.h"
#include "mix/mono_mixdown.h"
#include "mix/scatter.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_buffer_samples_library_holder;

dsp::AudioChannelPlacement PlacementOf(bool planar) {
    return planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
}

// The buffer side of a whole-buffer operation.
struct BufferSide {
    uint8_t* memory = nullptr;
    uint32_t bits = 0;
    bool isFloat = false;
    bool planar = false;
    uint32_t channels = 0;
    uint32_t bytesPerSample = 0;
    int64_t frames = 0;  // frames held
};

// Null memory when the buffer has no valid PCM format.
BufferSide DescribeBuffer(const AudioBuffer& buffer) {
    BufferSide side;
    const AudioFormat* format = buffer.PeekAudioFormat();
    if (!format || !format->IsValidAudioFormat() || !format->IsPcmAudioFormat())
        return side;
    const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
    side.memory = buffer.GetMemoryPtr();
    side.bits = info.bitsPerSample;
    side.isFloat = info.isFloat;
    side.planar = info.isPlanar;
    side.channels = format->GetNumberOfChannels();
    side.bytesPerSample = info.bytesPerSample;
    side.frames = buffer.GetNumPcmSamples();
    return side;
}

bool HasPcmFormat(const BufferSide& side) {
    return side.bits != 0;
}

uint8_t* PlaneOf(const BufferSide& side, uint32_t channel) {
    return side.memory + uint64_t(channel) * uint64_t(side.frames) * side.bytesPerSample;
}

// The whole-buffer copies by layout pair; `toBuffer` names the direction.
bool CopyByLayouts(void* dst, uint32_t dstBits, bool dstFloat, bool dstPlanar, const void* src, uint32_t srcBits,
                   bool srcFloat, bool srcPlanar, uint64_t frames, uint32_t channels) {
    if (dstPlanar == srcPlanar)
        return dsp::CopyConvertSamples(dst, dstBits, dstFloat, src, srcBits, srcFloat, frames, channels);
    if (dstPlanar)
        return dsp::CopyConvertInterleavedToPlanar(dst, dstBits, dstFloat, src, frames, channels, srcBits, srcFloat);
    return dsp::CopyConvertPlanarToInterleaved(dst, dstBits, dstFloat, src, frames, channels, srcBits, srcFloat);
}

// Channel selection by layout pair: the masked channels of the source (srcChannels wide) go
// packed into the destination.
bool SelectByLayouts(void* dst, uint32_t dstBits, bool dstFloat, bool dstPlanar, const void* src, uint32_t srcBits,
                     bool srcFloat, bool srcPlanar, uint64_t frames, uint32_t srcChannels, uint32_t mask) {
    if (dstPlanar && srcPlanar)
        return dsp::CopyConvertPlanarChannelsSelByMask(dst, dstBits, dstFloat, src, frames, srcChannels, mask,
                                                       srcBits, srcFloat);
    if (srcPlanar)
        return dsp::CopyConvertPlanarChannelsToInterleavedSelByMask(dst, dstBits, dstFloat, src, frames,
                                                                    srcChannels, mask, srcBits, srcFloat);
    if (dstPlanar)
        return dsp::CopyConvertInterleavedChannelsToPlanarSelByMask(dst, dstBits, dstFloat, src, frames,
                                                                    srcChannels, mask, srcBits, srcFloat);
    return dsp::CopyConvertInterleavedChannelsSelByMask(dst, dstBits, dstFloat, src, frames, srcChannels, mask,
                                                        srcBits, srcFloat);
}

// Channel insertion by layout pair: the packed source fills the masked channels of the
// destination (dstChannels wide).
bool InsertByLayouts(void* dst, uint32_t dstBits, bool dstFloat, bool dstPlanar, const void* src, uint32_t srcBits,
                     bool srcFloat, bool srcPlanar, uint64_t frames, uint32_t dstChannels, uint32_t mask) {
    if (dstPlanar && srcPlanar)
        return dsp::CopyConvertPlanarChannelsInsByMask(dst, dstBits, dstFloat, src, frames, dstChannels, mask,
                                                       srcBits, srcFloat);
    if (srcPlanar)
        return dsp::CopyConvertPlanarChannelsToInterleavedInsByMask(dst, dstBits, dstFloat, src, frames,
                                                                    dstChannels, mask, srcBits, srcFloat);
    if (dstPlanar)
        return dsp::CopyConvertInterleavedChannelsToPlanarInsByMask(dst, dstBits, dstFloat, src, frames,
                                                                    dstChannels, mask, srcBits, srcFloat);
    return dsp::CopyConvertInterleavedChannelsInsByMask(dst, dstBits, dstFloat, src, frames, dstChannels, mask,
                                                        srcBits, srcFloat);
}

// The frames of a part operation on a source: count, or the rest of the source when count is 0
// or larger.
int64_t SourceRest(const BufferSide& source, SampleCounter sourceOffset, SampleCounter count) {
    const int64_t rest = source.frames - sourceOffset;
    return (count <= 0 || count > rest) ? rest : int64_t(count);
}

// The source of a part operation is read as interleaved frames, so a planar source of several
// channels cannot be one.
bool IsInterleavedPartSource(const BufferSide& source, SampleCounter sourceOffset) {
    return HasPcmFormat(source) && source.memory && sourceOffset >= 0 && sourceOffset < source.frames &&
        (!source.planar || source.channels == 1);
}

const uint8_t* FrameOf(const BufferSide& side, SampleCounter offset) {
    return side.memory + uint64_t(offset.value) * side.channels * side.bytesPerSample;
}

}  // namespace

// Growing this buffer could move the memory the source is read from.
bool AudioBuffer::_SharesMemoryWith(const AudioBuffer& source) const {
    return &source == this || (_memory && _memory == source._memory);
}

bool AudioBuffer::_SetExactFrames(SampleCounter frames) {
    const uint32_t frameSize = _FrameSize();
    return frameSize != 0 && frames >= 0 && _EnsureMemoryObject() &&
        _memory->SetDataSize(uint64_t(frames.value) * frameSize);
}

uint8_t* AudioBuffer::_PrepareCopyConvertFromBuf(CopyConvertInfo& info) const {
    info.frames = 0;
    if (!_HasValidPcmFormat() || !_memory || _memory->GetDataSize() == 0 || info.offset < 0 || info.count < 0)
        return nullptr;
    const PcmFormatInfo& pcm = GetPcmFormatInfo(GetAudioCodecType());
    const uint32_t channels = GetNumChannels();
    if (channels > 1 && (info.monoOnly || (pcm.isPlanar && info.offset != 0)))
        return nullptr;
    info.channels = int32_t(channels);
    info.bits = int32_t(pcm.bitsPerSample);
    info.isFloat = pcm.isFloat;
    info.planar = pcm.isPlanar;
    const uint32_t frameSize = _FrameSize();
    if (frameSize == 0)
        return nullptr;
    info.framesHeld = int64_t(_memory->GetDataSize() / frameSize);
    if (info.offset >= info.framesHeld)
        return nullptr;
    info.frames = info.count != 0 ? std::min<int64_t>(info.offset + info.count, info.framesHeld) - info.offset
                                  : info.framesHeld - info.offset;
    return _memory->GetMemoryPtr() + uint64_t(info.offset.value) * frameSize;
}

uint8_t* AudioBuffer::_PrepareCopyConvertToBuf(CopyConvertInfo& info) {
    info.frames = 0;
    if (!_HasValidPcmFormat() || info.count <= 0 || info.offset < 0 || !_EnsureMemoryObject())
        return nullptr;
    const PcmFormatInfo& pcm = GetPcmFormatInfo(GetAudioCodecType());
    const uint32_t channels = GetNumChannels();
    if (channels > 1 && (info.monoOnly || pcm.isPlanar))
        return nullptr;
    info.channels = int32_t(channels);
    info.bits = int32_t(pcm.bitsPerSample);
    info.isFloat = pcm.isFloat;
    info.planar = pcm.isPlanar;
    const uint32_t frameSize = _FrameSize();
    if (frameSize == 0)
        return nullptr;
    const uint64_t oldData = _memory->GetDataSize();
    const int64_t held = int64_t(oldData / frameSize);
    info.frames = info.count;
    const int64_t end = info.offset + info.count;
    if (held < end) {
        if (_memory->SetDataSize(uint64_t(end) * frameSize)) {
            if (info.zeroFill)
                std::memset(_memory->GetMemoryPtr() + oldData, 0, uint64_t(end) * frameSize - oldData);
        } else {
            info.frames = std::max<int64_t>(held, info.offset) - info.offset;
        }
    }
    if (info.frames == 0)
        return nullptr;
    return _memory->GetMemoryPtr() + uint64_t(info.offset.value) * frameSize;
}

// ---- reading out of the buffer ------------------------------------------------------------------

SampleCounter AudioBuffer::GetAudioSamplesFromBufferInterleaved(void* memory, uint32_t bits, bool isFloat,
                                                                SampleCounter offset, SampleCounter count) const {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    const uint8_t* window = _PrepareCopyConvertFromBuf(info);
    if (!window)
        return 0;
    (void)dsp::CopyConvertSamples(memory, bits, isFloat, window, uint32_t(info.bits), info.isFloat,
                                  uint64_t(info.frames.value), uint32_t(info.channels));
    return info.frames;
}

SampleCounter AudioBuffer::GetAudioFromBuffer(void* memory, uint32_t bits, bool isFloat, SampleCounter memoryFrames,
                                              uint32_t memoryChannels, bool memoryPlanar, SampleCounter bufferOffset,
                                              SampleCounter memoryOffset, SampleCounter count) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || memoryOffset < 0 || memoryOffset >= memoryFrames ||
        bufferOffset < 0 || bufferOffset >= self.frames || count < 0)
        return 0;
    const int64_t n = count != 0 ? int64_t(count) : self.frames - bufferOffset;
    return int64_t(dsp::CopyConvertAudio(memory, bits, isFloat, uint64_t(memoryOffset.value),
                                         uint64_t(memoryFrames.value), memoryChannels, PlacementOf(memoryPlanar),
                                         self.memory, self.bits, self.isFloat, uint64_t(bufferOffset.value),
                                         uint64_t(self.frames), self.channels, PlacementOf(self.planar), uint64_t(n)));
}

SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* memory, uint32_t bits, bool isFloat, uint32_t channels,
                                                       bool memoryPlanar) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || channels != self.channels || self.frames < 1)
        return 0;
    return CopyByLayouts(memory, bits, isFloat, memoryPlanar, self.memory, self.bits, self.isFloat, self.planar,
                         uint64_t(self.frames), channels)
        ? self.frames
        : 0;
}

SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                       uint32_t channels) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || channels != self.channels || self.frames < 1)
        return 0;
    const bool ok = self.planar
        ? dsp::ConvertScatterPlanarChannels(channelMemory, bits, isFloat, 0, self.memory, self.bits, self.isFloat, 0,
                                            uint64_t(self.frames), channels)
        : dsp::ConvertScatterInterleavedChannels(channelMemory, bits, isFloat, 0, self.memory, self.bits,
                                                 self.isFloat, 0, uint64_t(self.frames), channels);
    return ok ? self.frames : 0;
}

SampleCounter AudioBuffer::ScatterAudioFromBuffer(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                  SampleCounter memoryOffset, SampleCounter count,
                                                  SampleCounter bufferOffset) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || count <= 0 || memoryOffset < 0 || bufferOffset < 0 ||
        bufferOffset >= self.frames)
        return 0;
    // Never past the frames held, whatever the caller asks.
    const SampleCounter frames = std::min<int64_t>(count, self.frames - bufferOffset);
    bool ok = true;
    if (!self.planar) {
        ok = dsp::ConvertScatterInterleavedChannels(channelMemory, bits, isFloat, uint64_t(memoryOffset.value),
                                                    self.memory, self.bits, self.isFloat, uint64_t(bufferOffset.value),
                                                    uint64_t(frames), self.channels);
    } else {
        // Plane by plane: each plane is as long as the frames held, not as the window.
        for (uint32_t k = 0; k < self.channels && ok; ++k)
            ok = dsp::ConvertScatterPlanarChannels(channelMemory + k, bits, isFloat, uint64_t(memoryOffset.value),
                                                   PlaneOf(self, k), self.bits, self.isFloat,
                                                   uint64_t(bufferOffset.value), uint64_t(frames), 1);
    }
    return ok ? frames : SampleCounter(0);
}

SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* memory, uint32_t bits, bool isFloat,
                                                         uint32_t memoryChannels, uint32_t mask,
                                                         bool memoryPlanar) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || memoryChannels == 0 ||
        memoryChannels != dsp::MaskToNumChannels(self.channels, mask, nullptr))
        return 0;
    (void)SelectByLayouts(memory, bits, isFloat, memoryPlanar, self.memory, self.bits, self.isFloat, self.planar,
                          uint64_t(self.frames), self.channels, mask);
    return self.frames;
}

SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                         uint32_t memoryChannels, uint32_t mask) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || memoryChannels == 0 ||
        memoryChannels != dsp::MaskToNumChannels(self.channels, mask, nullptr))
        return 0;
    const uint64_t frames = uint64_t(self.frames);
    if (dsp::isChannelMaskFull(self.channels, mask)) {
        if (self.planar)
            (void)dsp::ConvertScatterPlanarChannels(channelMemory, bits, isFloat, 0, self.memory, self.bits,
                                                    self.isFloat, 0, frames, self.channels);
        else
            (void)dsp::ConvertScatterInterleavedChannels(channelMemory, bits, isFloat, 0, self.memory, self.bits,
                                                         self.isFloat, 0, frames, self.channels);
    } else if (self.planar) {
        (void)dsp::ConvertScatterPlanarChannelsSel(channelMemory, bits, isFloat, self.memory, self.bits, self.isFloat,
                                                   frames, self.channels, mask);
    } else {
        (void)dsp::ConvertScatterInterleavedChannelsSel(channelMemory, bits, isFloat, self.memory, self.bits,
                                                        self.isFloat, frames, self.channels, mask);
    }
    return self.frames;
}

SampleCounter AudioBuffer::InsertAudioChannelsFromBuffer(void* memory, uint32_t bits, bool isFloat,
                                                         uint32_t memoryChannels, uint32_t mask,
                                                         bool memoryPlanar) const {
    const BufferSide self = DescribeBuffer(*this);
    if (!HasPcmFormat(self) || !self.memory || self.channels != dsp::MaskToNumChannels(memoryChannels, mask, nullptr))
        return 0;
    (void)InsertByLayouts(memory, bits, isFloat, memoryPlanar, self.memory, self.bits, self.isFloat, self.planar,
                          uint64_t(self.frames), memoryChannels, mask);
    return self.frames;
}

// ---- writing into the buffer from memory -----------------------------------------------------------

SampleCounter AudioBuffer::PutAudioSamplesToBufferInterleaved(const void* memory, uint32_t bits, bool isFloat,
                                                              SampleCounter offset, SampleCounter count) {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    uint8_t* window = _PrepareCopyConvertToBuf(info);
    if (!window)
        return 0;
    (void)dsp::CopyConvertSamples(window, uint32_t(info.bits), info.isFloat, memory, bits, isFloat,
                                  uint64_t(info.frames.value), uint32_t(info.channels));
    return info.frames;
}

SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleaved(const void* memory, uint32_t bits, bool isFloat,
                                                              SampleCounter offset, SampleCounter count,
                                                              double bufferGain, double sourceGain) {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    info.zeroFill = true;
    uint8_t* window = _PrepareCopyConvertToBuf(info);
    if (!window)
        return 0;
    (void)dsp::ConvertAddInterleavedChannels(window, uint32_t(info.bits), info.isFloat, memory, bits, isFloat,
                                             uint64_t(info.frames.value), uint32_t(info.channels), bufferGain,
                                             sourceGain);
    return info.frames;
}

SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleavedByMask(const void* memory, uint32_t bits, bool isFloat,
                                                                    uint32_t mask, SampleCounter offset,
                                                                    SampleCounter count, double bufferGain,
                                                                    double sourceGain) {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    info.zeroFill = true;
    uint8_t* window = _PrepareCopyConvertToBuf(info);
    if (!window)
        return 0;
    (void)dsp::ConvertAddInterleavedChannelsByMask(window, uint32_t(info.bits), info.isFloat, memory, bits, isFloat,
                                                   uint64_t(info.frames.value), uint32_t(info.channels), mask,
                                                   bufferGain, sourceGain);
    return info.frames;
}

SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* memory, uint32_t channels, uint32_t bits,
                                                         bool isFloat, SampleCounter offset, SampleCounter count) {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    info.monoOnly = true;
    uint8_t* window = _PrepareCopyConvertToBuf(info);
    if (!window || info.channels != 1)
        return 0;
    (void)dsp::MixConvertSamples(window, uint32_t(info.bits), info.isFloat, memory, bits, isFloat,
                                 uint64_t(info.frames.value), channels);
    return info.frames;
}

SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* const* channelMemory, uint32_t bits,
                                                         bool isFloat, uint32_t channels, SampleCounter offset,
                                                         SampleCounter count) {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    info.monoOnly = true;
    uint8_t* window = _PrepareCopyConvertToBuf(info);
    if (!window || info.channels != 1)
        return 0;
    (void)dsp::ConvertMixScatteredChannels(window, uint32_t(info.bits), info.isFloat, channelMemory, bits, isFloat,
                                           uint64_t(info.frames.value), channels);
    return info.frames;
}

SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t channels, bool memoryPlanar) {
    if (!_HasValidPcmFormat() || frames <= 0 || channels != GetNumChannels() || !_SetExactFrames(frames))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    return CopyByLayouts(self.memory, self.bits, self.isFloat, self.planar, memory, bits, isFloat, memoryPlanar,
                         uint64_t(frames.value), channels)
        ? frames
        : SampleCounter(0);
}

SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t channels) {
    if (!_HasValidPcmFormat() || frames <= 0 || channels != GetNumChannels() || !_SetExactFrames(frames))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    const bool ok = self.planar
        ? dsp::ConvertGatherChannelsToPlanar(self.memory, self.bits, self.isFloat, 0, channelMemory, bits, isFloat, 0,
                                             uint64_t(frames.value), channels)
        : dsp::ConvertGatherChannelsToInterleave(self.memory, self.bits, self.isFloat, 0, channelMemory, bits,
                                                 isFloat, 0, uint64_t(frames.value), channels);
    return ok ? frames : SampleCounter(0);
}

SampleCounter AudioBuffer::SelectAudioChannelsToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t memoryChannels, uint32_t mask,
                                                       bool memoryPlanar) {
    if (!_HasValidPcmFormat() || frames <= 0 || memoryChannels == 0 || mask == 0 ||
        GetNumChannels() != dsp::MaskToNumChannels(memoryChannels, mask, nullptr) || !_SetExactFrames(frames))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    (void)SelectByLayouts(self.memory, self.bits, self.isFloat, self.planar, memory, bits, isFloat, memoryPlanar,
                          uint64_t(frames.value), memoryChannels, mask);
    return frames;
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t memoryChannels, uint32_t mask,
                                                       bool memoryPlanar) {
    if (!_HasValidPcmFormat() || frames <= 0 || memoryChannels == 0 || mask == 0 ||
        memoryChannels != dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr) || !_SetExactFrames(frames))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    (void)InsertByLayouts(self.memory, self.bits, self.isFloat, self.planar, memory, bits, isFloat, memoryPlanar,
                          uint64_t(frames.value), self.channels, mask);
    return frames;
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t memoryChannels, uint32_t mask) {
    if (!_HasValidPcmFormat() || frames <= 0 || memoryChannels == 0 || mask == 0 ||
        memoryChannels != dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr) || !_SetExactFrames(frames))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    const uint64_t n = uint64_t(frames.value);
    if (dsp::isChannelMaskFull(self.channels, mask)) {
        if (self.planar)
            (void)dsp::ConvertGatherChannelsToPlanar(self.memory, self.bits, self.isFloat, 0, channelMemory, bits,
                                                     isFloat, 0, n, self.channels);
        else
            (void)dsp::ConvertGatherChannelsToInterleave(self.memory, self.bits, self.isFloat, 0, channelMemory, bits,
                                                         isFloat, 0, n, self.channels);
    } else if (self.planar) {
        (void)dsp::ConvertGatherChannelsToPlanarIns(self.memory, self.bits, self.isFloat, channelMemory, bits, isFloat,
                                                    n, self.channels, mask);
    } else {
        (void)dsp::ConvertGatherChannelsToInterleaveIns(self.memory, self.bits, self.isFloat, channelMemory, bits,
                                                        isFloat, n, self.channels, mask);
    }
    return frames;
}

SampleCounter AudioBuffer::PutAudioToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                            SampleCounter memoryFrames, uint32_t memoryChannels, bool memoryPlanar,
                                            SampleCounter bufferOffset, SampleCounter memoryOffset,
                                            SampleCounter count) {
    if (!_HasValidPcmFormat() || memoryOffset < 0 || memoryOffset >= memoryFrames || bufferOffset < 0)
        return 0;
    const int64_t rest = memoryFrames - memoryOffset;
    const int64_t n = (count > 0 && count < rest) ? int64_t(count) : rest;
    if (GetNumPcmSamples() < bufferOffset + n &&
        !SetDataBufferSize(uint64_t(bufferOffset + n) * _FrameSize(), false))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    return int64_t(dsp::CopyConvertAudio(self.memory, self.bits, self.isFloat, uint64_t(bufferOffset.value),
                                         uint64_t(self.frames), self.channels, PlacementOf(self.planar), memory, bits,
                                         isFloat, uint64_t(memoryOffset.value), uint64_t(memoryFrames.value),
                                         memoryChannels, PlacementOf(memoryPlanar), uint64_t(n)));
}

SampleCounter AudioBuffer::GatherAudioToBuffer(SampleCounter bufferOffset, const void* const* channelMemory,
                                               uint32_t bits, bool isFloat, SampleCounter memoryOffset,
                                               SampleCounter count) {
    if (!_HasValidPcmFormat() || bufferOffset < 0 || memoryOffset < 0 || count <= 0)
        return 0;
    SampleCounter frames = count;
    if (GetNumPcmSamples() < bufferOffset + frames &&
        !SetDataBufferSize(uint64_t(bufferOffset + frames) * _FrameSize(), false)) {
        // Whatever of the window the data already holds.
        const int64_t held = GetNumPcmSamples();
        if (!GetMemoryPtr() || bufferOffset >= held)
            return 0;
        frames = held - bufferOffset;
    }
    const BufferSide self = DescribeBuffer(*this);
    bool ok = true;
    if (!self.planar) {
        ok = dsp::ConvertGatherChannelsToInterleave(self.memory, self.bits, self.isFloat, uint64_t(bufferOffset.value),
                                                    channelMemory, bits, isFloat, uint64_t(memoryOffset.value),
                                                    uint64_t(frames), self.channels);
    } else {
        // Plane by plane, so that a window at an offset stays inside each channel's own plane.
        for (uint32_t k = 0; k < self.channels && ok; ++k)
            ok = dsp::ConvertGatherChannelsToPlanar(PlaneOf(self, k), self.bits, self.isFloat,
                                                    uint64_t(bufferOffset.value), channelMemory + k, bits, isFloat,
                                                    uint64_t(memoryOffset.value), uint64_t(frames), 1);
    }
    return ok ? frames : SampleCounter(0);
}

// ---- buffer to buffer ------------------------------------------------------------------------------

SampleCounter AudioBuffer::CopyAudio(const AudioBuffer& source, SampleCounter destinationOffset,
                                     SampleCounter sourceOffset, SampleCounter count) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!_HasValidPcmFormat() || !HasPcmFormat(src) || !src.memory || sourceOffset < 0 ||
        sourceOffset >= src.frames || destinationOffset < 0)
        return 0;
    const int64_t rest = src.frames - sourceOffset;
    const int64_t n = (count > 0 && count < rest) ? int64_t(count) : rest;
    if (GetNumPcmSamples() < destinationOffset + n &&
        !SetDataBufferSize(uint64_t(destinationOffset + n) * _FrameSize(), false))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    return int64_t(dsp::CopyConvertAudio(self.memory, self.bits, self.isFloat, uint64_t(destinationOffset.value),
                                         uint64_t(self.frames), self.channels, PlacementOf(self.planar), src.memory,
                                         src.bits, src.isFloat, uint64_t(sourceOffset.value), uint64_t(src.frames),
                                         src.channels, PlacementOf(src.planar), uint64_t(n)));
}

SampleCounter AudioBuffer::CopyAudioSamplesFrom(const AudioBuffer& source) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!_HasValidPcmFormat() || !HasPcmFormat(src) || !src.memory || src.channels != GetNumChannels() ||
        src.planar != _format->IsPcmPlanarAudioFormat() || !_SetExactFrames(src.frames))
        return 0;
    const BufferSide self = DescribeBuffer(*this);
    (void)dsp::CopyConvertSamples(self.memory, self.bits, self.isFloat, src.memory, src.bits, src.isFloat,
                                  uint64_t(src.frames), src.channels);
    return src.frames;
}

SampleCounter AudioBuffer::CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                                     SampleCounter sourceOffset,
                                                                     SampleCounter destinationOffset,
                                                                     SampleCounter count) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!_HasValidPcmFormat() || !IsInterleavedPartSource(src, sourceOffset) || src.channels != GetNumChannels() ||
        count <= 0)
        return 0;
    const int64_t n = std::min<int64_t>(count, src.frames - sourceOffset);
    return PutAudioSamplesToBufferInterleaved(FrameOf(src, sourceOffset), src.bits, src.isFloat, destinationOffset, n);
}

SampleCounter AudioBuffer::MixAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                                    SampleCounter sourceOffset,
                                                                    SampleCounter destinationOffset,
                                                                    SampleCounter count, double bufferGain,
                                                                    double sourceGain) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!_HasValidPcmFormat() || !IsInterleavedPartSource(src, sourceOffset) || src.channels != GetNumChannels())
        return 0;
    return MixAudioSamplesToBufferInterleaved(FrameOf(src, sourceOffset), src.bits, src.isFloat, destinationOffset,
                                              SourceRest(src, sourceOffset, count), bufferGain, sourceGain);
}

SampleCounter AudioBuffer::MixAudioSamplesByMaskFromBufferPartInterleaved(const AudioBuffer& source, uint32_t mask,
                                                                          SampleCounter sourceOffset,
                                                                          SampleCounter destinationOffset,
                                                                          SampleCounter count, double bufferGain,
                                                                          double sourceGain) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    // The source must hold exactly the masked channels, or the add would read past its frames.
    if (!_HasValidPcmFormat() || !IsInterleavedPartSource(src, sourceOffset) || GetNumChannels() < src.channels ||
        src.channels != dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr))
        return 0;
    return MixAudioSamplesToBufferInterleavedByMask(FrameOf(src, sourceOffset), src.bits, src.isFloat, mask,
                                                    destinationOffset, SourceRest(src, sourceOffset, count),
                                                    bufferGain, sourceGain);
}

SampleCounter AudioBuffer::MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& source,
                                                                       SampleCounter sourceOffset,
                                                                       SampleCounter destinationOffset,
                                                                       SampleCounter count) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!_HasValidPcmFormat() || GetNumChannels() != 1 || !IsInterleavedPartSource(src, sourceOffset))
        return 0;
    return MixChannelsAndPutToMonoBuffer(FrameOf(src, sourceOffset), src.channels, src.bits, src.isFloat,
                                         destinationOffset, SourceRest(src, sourceOffset, count));
}

SampleCounter AudioBuffer::SelectAudioChannelsFrom(const AudioBuffer& source, uint32_t mask) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!HasPcmFormat(src) || !src.memory)
        return 0;
    return SelectAudioChannelsToBuffer(src.memory, src.bits, src.isFloat, src.frames, src.channels, mask, src.planar);
}

SampleCounter AudioBuffer::InsertAudioChannelsFrom(const AudioBuffer& source, uint32_t mask) {
    if (_SharesMemoryWith(source))
        return 0;
    const BufferSide src = DescribeBuffer(source);
    if (!HasPcmFormat(src) || !src.memory)
        return 0;
    return InsertAudioChannelsToBuffer(src.memory, src.bits, src.isFloat, src.frames, src.channels, mask, src.planar);
}

}  // namespace media
