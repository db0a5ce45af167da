// Sample access of AudioBuffer: moving PCM samples between a buffer and caller memory or another
// buffer. Every conversion is one call of the dsp sample families; this file chooses the family
// by the two layouts, sizes the windows and grows the buffer. Each operation runs through
// impl::RunInMachineOrder, which hands it MSB-first samples in machine order.

#include <algorithm>
#include <cstring>

#include "aligned-memory-buffer.h"
#include "audio-buffer-sides.h"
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

// Moves PCM samples from an AudioBuffer to caller memory, from caller memory to an AudioBuffer,
// and between two buffers, converting sample type and layout on the way. A method checks the
// request, describes both ends as SampleSide values and the stretch to move as a SampleWindow,
// then hands these and a copy routine to impl::RunInMachineOrder. Writers size the buffer first
// and take its SampleSide afterwards, because resizing can change both the block's address and its
// length. Methods that take another AudioBuffer as source first refuse one that shares memory with
// the destination.
const impl::LibraryInitTerm audio_buffer_samples_library_holder;

// Translates the planar flag of a SampleSide into the form dsp::CopyConvertAudio takes, which
// wants one placement for each side.
dsp::AudioChannelPlacement PlacementOf(bool planar) {
    return planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
}

using impl::SampleSide;
using impl::SampleWindow;

// The whole-block copies by layout pair; both blocks are `frames` frames long.
bool CopyByLayouts(const SampleSide& dst, const SampleSide& src, uint64_t frames) {
    // With equal layouts the samples lie in the same order on both sides, so one linear conversion
    // does for planar and interleaved alike. The channel count is taken from src alone, so callers
    // must have checked that dst has the same number.
    if (dst.planar == src.planar)
        return dsp::CopyConvertSamples(dst.block, dst.bits, dst.isFloat, src.block, src.bits, src.isFloat, frames,
                                       src.channels);
    // The layouts differ from here on, so a planar destination implies an interleaved source.
    if (dst.planar)
        return dsp::CopyConvertInterleavedToPlanar(dst.block, dst.bits, dst.isFloat, src.block, frames, src.channels,
                                                   src.bits, src.isFloat);
    return dsp::CopyConvertPlanarToInterleaved(dst.block, dst.bits, dst.isFloat, src.block, frames, src.channels,
                                               src.bits, src.isFloat);
}

// Channel selection by layout pair: the masked channels of the source go packed into the
// destination; both blocks are `frames` frames long.
bool SelectByLayouts(const SampleSide& dst, const SampleSide& src, uint64_t frames, uint32_t mask) {
    // The channel count passed is that of the source, the side the mask refers to. The
    // destination's count follows from the mask, which is why callers compare it with
    // dsp::MaskToNumChannels beforehand.
    if (dst.planar && src.planar)
        return dsp::CopyConvertPlanarChannelsSelByMask(dst.block, dst.bits, dst.isFloat, src.block, frames,
                                                       src.channels, mask, src.bits, src.isFloat);
    if (src.planar)
        return dsp::CopyConvertPlanarChannelsToInterleavedSelByMask(dst.block, dst.bits, dst.isFloat, src.block,
                                                                    frames, src.channels, mask, src.bits,
                                                                    src.isFloat);
    // Both planar-source cases are handled above, so the source is interleaved here.
    if (dst.planar)
        return dsp::CopyConvertInterleavedChannelsToPlanarSelByMask(dst.block, dst.bits, dst.isFloat, src.block,
                                                                    frames, src.channels, mask, src.bits,
                                                                    src.isFloat);
    return dsp::CopyConvertInterleavedChannelsSelByMask(dst.block, dst.bits, dst.isFloat, src.block, frames,
                                                        src.channels, mask, src.bits, src.isFloat);
}

// Channel insertion by layout pair: the packed source fills the masked channels of the
// destination; both blocks are `frames` frames long.
bool InsertByLayouts(const SampleSide& dst, const SampleSide& src, uint64_t frames, uint32_t mask) {
    // Here the mask refers to the destination, so its channel count is passed, the reverse of
    // SelectByLayouts. The source must hold exactly as many channels as the mask names.
    if (dst.planar && src.planar)
        return dsp::CopyConvertPlanarChannelsInsByMask(dst.block, dst.bits, dst.isFloat, src.block, frames,
                                                       dst.channels, mask, src.bits, src.isFloat);
    if (src.planar)
        return dsp::CopyConvertPlanarChannelsToInterleavedInsByMask(dst.block, dst.bits, dst.isFloat, src.block,
                                                                    frames, dst.channels, mask, src.bits,
                                                                    src.isFloat);
    if (dst.planar)
        return dsp::CopyConvertInterleavedChannelsToPlanarInsByMask(dst.block, dst.bits, dst.isFloat, src.block,
                                                                    frames, dst.channels, mask, src.bits,
                                                                    src.isFloat);
    return dsp::CopyConvertInterleavedChannelsInsByMask(dst.block, dst.bits, dst.isFloat, src.block, frames,
                                                        dst.channels, mask, src.bits, src.isFloat);
}

// The windowed copy between two blocks of either layout, each with its own plane length.
bool CopyWindow(const SampleSide& dst, const SampleSide& src, const SampleWindow& w) {
    // CopyConvertAudio reports the frames it converted, and a short count is treated as failure.
    // Each side passes its whole capacity besides the window because a plane's start depends on
    // the length of the full block: with 1000 frames held, plane 1 starts at sample 1000 even if
    // the window is 100 frames long.
    return dsp::CopyConvertAudio(dst.block, dst.bits, dst.isFloat, uint64_t(w.dstOffset), uint64_t(dst.capacity),
                                 dst.channels, PlacementOf(dst.planar), src.block, src.bits, src.isFloat,
                                 uint64_t(w.srcOffset), uint64_t(src.capacity), src.channels,
                                 PlacementOf(src.planar), uint64_t(w.frames)) == uint64_t(w.frames);
}

// A run of samples in order, both sides read as one channel.
bool CopyRun(const SampleSide& dst, const SampleSide& src, const SampleWindow& w) {
    // The offsets and the length in w count single samples here, not frames. Callers therefore
    // pass sides that are one channel wide and multiply frame numbers by the channel count first.
    return dsp::CopyConvertSamples(dst.Frame(w.dstOffset), dst.bits, dst.isFloat, src.Frame(w.srcOffset), src.bits,
                                   src.isFloat, uint64_t(w.frames), 1);
}

// A buffer's channels into arrays, from the arrays' sample dstOffset on.
bool ScatterBlock(const SampleSide& dst, const SampleSide& src, const SampleWindow& w) {
    // Interleaved channels share one block, so a single call with the real channel count can
    // spread them over the arrays.
    if (!src.planar)
        return dsp::ConvertScatterInterleavedChannels(dst.arrays, dst.bits, dst.isFloat, uint64_t(w.dstOffset),
                                                      src.block, src.bits, src.isFloat, uint64_t(w.srcOffset),
                                                      uint64_t(w.frames), src.channels);
    // Plane by plane: each plane is as long as the block, not as the window.
    bool ok = true;
    // Each pass treats one plane and one array as a mono pair, so the same offsets fit every
    // channel. The loop stops at the first failure, and arrays handled before that keep what was
    // written to them.
    for (uint32_t k = 0; k < src.channels && ok; ++k)
        ok = dsp::ConvertScatterPlanarChannels(dst.arrays + k, dst.bits, dst.isFloat, uint64_t(w.dstOffset),
                                               src.Plane(k), src.bits, src.isFloat, uint64_t(w.srcOffset),
                                               uint64_t(w.frames), 1);
    // True means that each plane was converted.
    return ok;
}

// Arrays into a buffer's channels, from the arrays' sample srcOffset on.
bool GatherBlock(const SampleSide& dst, const SampleSide& src, const SampleWindow& w) {
    // An interleaved destination takes all arrays in one call, with the window's offset counted in
    // frames of the block.
    if (!dst.planar)
        return dsp::ConvertGatherChannelsToInterleave(dst.block, dst.bits, dst.isFloat, uint64_t(w.dstOffset),
                                                      src.arrays, src.bits, src.isFloat, uint64_t(w.srcOffset),
                                                      uint64_t(w.frames), dst.channels);
    // Plane by plane, so that a window at an offset stays inside each channel's own plane.
    bool ok = true;
    // This mirrors ScatterBlock: array k goes to plane k as a mono pair, and the loop ends at the
    // first failure with the earlier planes already written.
    for (uint32_t k = 0; k < dst.channels && ok; ++k)
        ok = dsp::ConvertGatherChannelsToPlanar(dst.Plane(k), dst.bits, dst.isFloat, uint64_t(w.dstOffset),
                                                src.arrays + k, src.bits, src.isFloat, uint64_t(w.srcOffset),
                                                uint64_t(w.frames), 1);
    return ok;
}

// The frames of a part operation on a source: count, or the rest of the source when count is 0
// or larger.
int64_t SourceRest(const SampleSide& source, SampleCounter sourceOffset, SampleCounter count) {
    // The offset must lie inside the source, which IsInterleavedPartSource checks before callers
    // get here; otherwise the rest would be zero or negative.
    const int64_t rest = source.capacity - sourceOffset;
    // With 1000 frames held and an offset of 900, a count of 0 or 500 gives 100 and a count of 40
    // gives 40.
    return (count <= 0 || count > rest) ? rest : int64_t(count);
}

// The source of a part operation is read as interleaved frames, so a planar source of several
// channels cannot be one.
bool IsInterleavedPartSource(const SampleSide& source, SampleCounter sourceOffset) {
    // The strict upper bound leaves at least one frame to read and also turns away an empty
    // source, since offset 0 is not below capacity 0. A planar source with one channel passes
    // because its samples lie in the same order as interleaved ones.
    return source.IsPcm() && source.block && sourceOffset >= 0 && sourceOffset < source.capacity &&
        (!source.planar || source.channels == 1);
}

}  // namespace

// Growing this buffer could move the memory the source is read from.
bool AudioBuffer::_SharesMemoryWith(const AudioBuffer& source) const {
    // Two distinct buffers can refer to the same memory object, so comparing addresses of the
    // buffers is not enough. The test for null keeps two buffers without memory from counting as
    // sharing.
    return &source == this || (_memory && _memory == source._memory);
}

// Makes the data exactly this many frames long, so it shortens a longer buffer as well as growing
// a shorter one. For example, 480 frames of 4 bytes set the size to 1920. The frame size and the
// sign are checked first, so a bad format or a negative count leaves the memory object untouched.
bool AudioBuffer::_SetExactFrames(SampleCounter frames) {
    const uint32_t frameSize = _FrameSize();
    return frameSize != 0 && frames >= 0 && _EnsureMemoryObject() &&
        _memory->SetDataSize(uint64_t(frames.value) * frameSize);
}

// Resolves a read request: offset, count and monoOnly go in, while the format fields, framesHeld
// and frames come out with the address of the first frame. A count of 0 means everything from the
// offset on. A null result means there is nothing to read or the format does not suit, and
// info.frames is then 0.
uint8_t* AudioBuffer::_PrepareCopyConvertFromBuf(CopyConvertInfo& info) const {
    info.frames = 0;
    if (!_HasValidPcmFormat() || !_memory || _memory->GetDataSize() == 0 || info.offset < 0 || info.count < 0)
        return nullptr;
    const PcmFormatInfo& pcm = GetPcmFormatInfo(GetAudioCodecType());
    const uint32_t channels = GetNumChannels();
    // The address computed at the end is offset times frame size, which finds a frame only where
    // the samples of a frame lie side by side. In a planar block of several channels it would land
    // somewhere inside a plane, so just offset 0 is accepted there.
    if (channels > 1 && (info.monoOnly || (pcm.isPlanar && info.offset != 0)))
        return nullptr;
    info.channels = int32_t(channels);
    info.bits = int32_t(pcm.bitsPerSample);
    info.isFloat = pcm.isFloat;
    info.planar = pcm.isPlanar;
    const uint32_t frameSize = _FrameSize();
    // This also protects the division below from a zero divisor.
    if (frameSize == 0)
        return nullptr;
    // Integer division ignores an incomplete frame at the end: 1923 bytes with 4-byte frames count
    // as 480 frames.
    info.framesHeld = int64_t(_memory->GetDataSize() / frameSize);
    if (info.offset >= info.framesHeld)
        return nullptr;
    // The window is cut at the last frame held. With 480 frames held, offset 400 and count 100,
    // the end is min(500, 480), which leaves 80 frames. Since the offset is below framesHeld here,
    // the result is at least 1.
    info.frames = info.count != 0 ? std::min<int64_t>(info.offset + info.count, info.framesHeld) - info.offset
                                  : info.framesHeld - info.offset;
    return _memory->GetMemoryPtr() + uint64_t(info.offset.value) * frameSize;
}

// Resolves a write request and grows the data when the window ends beyond it. Unlike the read
// counterpart, it needs a positive count, as there is no rest of the buffer to default to. When
// the buffer cannot grow, info.frames may come out smaller than info.count, so callers must use
// info.frames for the conversion and for their result.
uint8_t* AudioBuffer::_PrepareCopyConvertToBuf(CopyConvertInfo& info) {
    info.frames = 0;
    if (!_HasValidPcmFormat() || info.count <= 0 || info.offset < 0 || !_EnsureMemoryObject())
        return nullptr;
    const PcmFormatInfo& pcm = GetPcmFormatInfo(GetAudioCodecType());
    const uint32_t channels = GetNumChannels();
    // Planar data of several channels is refused at any offset: a longer block has longer planes,
    // so growing it in place would leave the existing channels at the wrong positions.
    if (channels > 1 && (info.monoOnly || pcm.isPlanar))
        return nullptr;
    info.channels = int32_t(channels);
    info.bits = int32_t(pcm.bitsPerSample);
    info.isFloat = pcm.isFloat;
    info.planar = pcm.isPlanar;
    const uint32_t frameSize = _FrameSize();
    if (frameSize == 0)
        return nullptr;
    // The old size is kept in bytes because it marks where the zero filling has to start once the
    // size has changed.
    const uint64_t oldData = _memory->GetDataSize();
    const int64_t held = int64_t(oldData / frameSize);
    info.frames = info.count;
    const int64_t end = info.offset + info.count;
    // The data is resized only when it is too short, so writing into the middle of a buffer keeps
    // the frames after the window.
    if (held < end) {
        if (_memory->SetDataSize(uint64_t(end) * frameSize)) {
            // Everything past the old end is cleared, including a gap before the offset. With
            // 4-byte frames, 400 bytes held, offset 150 and count 50, the size becomes 800 and
            // bytes 400 to 799 are set to zero. A mix needs this, as it reads the destination
            // before writing it.
            if (info.zeroFill)
                std::memset(_memory->GetMemoryPtr() + oldData, 0, uint64_t(end) * frameSize - oldData);
        } else {
            // Without more memory, the window shrinks to the part that already exists. With 120
            // frames held, offset 100 and count 50, max(120, 100) - 100 leaves 20 frames. If only
            // 80 are held, the result is 0 rather than negative, and the request is refused below.
            info.frames = std::max<int64_t>(held, info.offset) - info.offset;
        }
    }
    if (info.frames == 0)
        return nullptr;
    // The pointer is fetched after the resize because growing may have moved the block. The
    // callers here use it just as a sign of success and address the samples through a new
    // SampleSide.
    return _memory->GetMemoryPtr() + uint64_t(info.offset.value) * frameSize;
}

// ---- reading out of the buffer ------------------------------------------------------------------

SampleCounter AudioBuffer::GetAudioSamplesFromBufferInterleaved(void* memory, uint32_t bits, bool isFloat,
                                                                SampleCounter offset, SampleCounter count) const {
    // The request goes through the shared read preparation, so a count of 0 means up to the end of
    // the data and the window is already cut to the frames held.
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    if (!_PrepareCopyConvertFromBuf(info))
        return 0;
    // Frames in the buffer's own layout: one run of samples from the window's first frame.
    const int64_t channels = info.channels;
    // From here on the units are samples. For a stereo buffer with offset 100 and 50 frames, the
    // source window starts at sample 200 and is 100 samples long, while the method still returns
    // 50 frames.
    const int64_t samples = info.frames * channels;
    (void)impl::RunInMachineOrder(impl::MemoryBlock(memory, bits, isFloat, 1, false, samples),
                                  impl::AsSampleRun(impl::BufferSamples(*this)),
                                  SampleWindow{0, info.offset * channels, samples}, CopyRun);
    return info.frames;
}

// Copies a window between buffer and memory that may differ in sample type, layout and channel
// count; the counts are handed to the conversion without being compared here. Offsets and lengths
// are in frames, and memoryFrames must be the full length of the caller's block, as it also sets
// the length of its planes.
SampleCounter AudioBuffer::GetAudioFromBuffer(void* memory, uint32_t bits, bool isFloat, SampleCounter memoryFrames,
                                              uint32_t memoryChannels, bool memoryPlanar, SampleCounter bufferOffset,
                                              SampleCounter memoryOffset, SampleCounter count) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || memoryOffset < 0 || memoryOffset >= memoryFrames || bufferOffset < 0 ||
        bufferOffset >= self.capacity || count < 0)
        return 0;
    // The smallest of three limits wins: the count asked for, the frames left in the buffer and
    // the room left in memory. With 1000 frames held, bufferOffset 900, memoryFrames 480,
    // memoryOffset 400 and count 0, the limits are 100, 100 and 80, so 80 frames are copied.
    const int64_t n = std::min<int64_t>({count != 0 ? int64_t(count) : self.capacity - bufferOffset,
                                         self.capacity - bufferOffset, memoryFrames - memoryOffset});
    const SampleSide out = impl::MemoryBlock(memory, bits, isFloat, memoryChannels, memoryPlanar, memoryFrames);
    return impl::RunInMachineOrder(out, self, SampleWindow{memoryOffset, bufferOffset, n}, CopyWindow) ? n : 0;
}

// Copies the whole buffer, so the caller's block must have room for all frames held in each
// channel. The channel counts must match, because CopyByLayouts passes just one of them on.
SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* memory, uint32_t bits, bool isFloat, uint32_t channels,
                                                       bool memoryPlanar) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || channels != self.channels || self.capacity < 1)
        return 0;
    // The buffer's length becomes the length of the caller's block too, so in planar memory the
    // channels follow each other without gaps.
    const SampleSide out = impl::MemoryBlock(memory, bits, isFloat, channels, memoryPlanar, self.capacity);
    const bool ok = impl::RunInMachineOrder(out, self, SampleWindow{0, 0, self.capacity},
                                            [](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                                return CopyByLayouts(d, s, uint64_t(w.frames));
                                            });
    return ok ? self.capacity : 0;
}

// Does the same for one array per channel. Each array needs room for all frames held, and the
// buffer's own layout decides how ScatterBlock reads it.
SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                       uint32_t channels) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || channels != self.channels || self.capacity < 1)
        return 0;
    const SampleSide out = impl::MemoryArrays(channelMemory, bits, isFloat, channels);
    return impl::RunInMachineOrder(out, self, SampleWindow{0, 0, self.capacity}, ScatterBlock) ? self.capacity : 0;
}

// Here the count must be positive; 0 does not stand for the rest as it does in GetAudioFromBuffer.
// The length of the arrays is not known to this method, so the caller must provide one array per
// buffer channel, each with room for memoryOffset plus the frames copied.
SampleCounter AudioBuffer::ScatterAudioFromBuffer(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                  SampleCounter memoryOffset, SampleCounter count,
                                                  SampleCounter bufferOffset) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || count <= 0 || memoryOffset < 0 || bufferOffset < 0 ||
        bufferOffset >= self.capacity)
        return 0;
    // Never past the frames held, whatever the caller asks.
    const int64_t frames = std::min<int64_t>(count, self.capacity - bufferOffset);
    // The number of arrays is taken from the buffer, as the signature has no channel count to
    // check against it.
    const SampleSide out = impl::MemoryArrays(channelMemory, bits, isFloat, self.channels);
    return impl::RunInMachineOrder(out, self, SampleWindow{memoryOffset, bufferOffset, frames}, ScatterBlock)
        ? SampleCounter(frames)
        : SampleCounter(0);
}

// Takes some channels of the buffer and packs them into memory. memoryChannels has to equal the
// number the mask picks out of the buffer's channels: a mask naming two channels of a six-channel
// buffer requires a two-channel block. A mismatch returns 0 before anything is written.
SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* memory, uint32_t bits, bool isFloat,
                                                         uint32_t memoryChannels, uint32_t mask,
                                                         bool memoryPlanar) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || memoryChannels == 0 ||
        memoryChannels != dsp::MaskToNumChannels(self.channels, mask, nullptr))
        return 0;
    // The block is as long as the buffer, which SelectByLayouts requires of both sides.
    const SampleSide out = impl::MemoryBlock(memory, bits, isFloat, memoryChannels, memoryPlanar, self.capacity);
    (void)impl::RunInMachineOrder(out, self, SampleWindow{0, 0, self.capacity},
                                  [mask](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                      return SelectByLayouts(d, s, uint64_t(w.frames), mask);
                                  });
    return self.capacity;
}

// The variant for separate arrays expects one array for each selected channel, not for each
// channel of the buffer.
SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* const* channelMemory, uint32_t bits, bool isFloat,
                                                         uint32_t memoryChannels, uint32_t mask) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || memoryChannels == 0 ||
        memoryChannels != dsp::MaskToNumChannels(self.channels, mask, nullptr))
        return 0;
    const SampleSide out = impl::MemoryArrays(channelMemory, bits, isFloat, memoryChannels);
    // SelectByLayouts works on blocks, so a destination made of arrays needs its own choice of
    // conversion.
    auto select = [mask](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
        // When the mask covers every channel, selection is a plain scatter and no masked
        // conversion is needed.
        if (dsp::isChannelMaskFull(s.channels, mask))
            return ScatterBlock(d, s, w);
        const uint64_t frames = uint64_t(w.frames);
        // The masked conversions take no offsets, and frames also serves as the plane length. This
        // fits because the window handed over below starts at 0 and spans the whole buffer.
        if (s.planar)
            return dsp::ConvertScatterPlanarChannelsSel(d.arrays, d.bits, d.isFloat, s.block, s.bits, s.isFloat,
                                                        frames, s.channels, mask);
        return dsp::ConvertScatterInterleavedChannelsSel(d.arrays, d.bits, d.isFloat, s.block, s.bits, s.isFloat,
                                                         frames, s.channels, mask);
    };
    (void)impl::RunInMachineOrder(out, self, SampleWindow{0, 0, self.capacity}, select);
    return self.capacity;
}

// The reverse of selection: the buffer holds the packed channels and memory is the wider side. A
// stereo buffer, for example, goes into six-channel memory with a mask that names two of the six,
// so the mask is counted against memoryChannels.
SampleCounter AudioBuffer::InsertAudioChannelsFromBuffer(void* memory, uint32_t bits, bool isFloat,
                                                         uint32_t memoryChannels, uint32_t mask,
                                                         bool memoryPlanar) const {
    const SampleSide self = impl::BufferSamples(*this);
    if (!self.IsPcm() || !self.block || self.channels != dsp::MaskToNumChannels(memoryChannels, mask, nullptr))
        return 0;
    const SampleSide out = impl::MemoryBlock(memory, bits, isFloat, memoryChannels, memoryPlanar, self.capacity);
    (void)impl::RunInMachineOrder(out, self, SampleWindow{0, 0, self.capacity},
                                  [mask](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                      return InsertByLayouts(d, s, uint64_t(w.frames), mask);
                                  });
    return self.capacity;
}

// ---- writing into the buffer -------------------------------------------------------------------

SampleCounter AudioBuffer::_PutInterleaved(const SampleSide& source, SampleCounter sourceOffset,
                                           SampleCounter offset, SampleCounter count) {
    // Common end of the interleaved writes from memory and from another buffer. The caller must
    // have made sure that the source has this buffer's channel count and holds count frames from
    // sourceOffset on, as neither is checked here.
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    if (!_PrepareCopyConvertToBuf(info))
        return 0;
    // The side is taken after the preparation, so it describes the block as it is after any
    // growth. The window uses info.frames, which can be below count when the buffer could not
    // grow.
    const SampleSide self = impl::BufferSamples(*this);
    (void)impl::RunInMachineOrder(self, source, SampleWindow{offset, sourceOffset, info.frames},
                                  [](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                      return dsp::CopyConvertSamples(d.Frame(w.dstOffset), d.bits, d.isFloat,
                                                                     s.Frame(w.srcOffset), s.bits, s.isFloat,
                                                                     uint64_t(w.frames), d.channels);
                                  });
    return info.frames;
}

SampleCounter AudioBuffer::_MixInterleaved(const SampleSide& source, SampleCounter sourceOffset,
                                           const uint32_t* mask, SampleCounter offset, SampleCounter count,
                                           double bufferGain, double sourceGain) {
    // Common end of the interleaved mixes. A null mask adds channel to channel; otherwise the
    // source holds the masked channels only, packed.
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    // The add reads the samples it is going to change, so frames gained by growing must hold zeros
    // or leftover memory would be mixed in.
    info.zeroFill = true;
    if (!_PrepareCopyConvertToBuf(info))
        return 0;
    const SampleSide self = impl::BufferSamples(*this);
    auto add = [&](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
        // The two frame positions advance at different widths: s.Frame steps by the packed
        // channels of the source, d.Frame by all channels of the buffer. The conversion gets the
        // buffer's count and the mask and needs both to match the two.
        if (mask)
            return dsp::ConvertAddInterleavedChannelsByMask(d.Frame(w.dstOffset), d.bits, d.isFloat,
                                                            s.Frame(w.srcOffset), s.bits, s.isFloat,
                                                            uint64_t(w.frames), d.channels, *mask, bufferGain,
                                                            sourceGain);
        return dsp::ConvertAddInterleavedChannels(d.Frame(w.dstOffset), d.bits, d.isFloat, s.Frame(w.srcOffset),
                                                  s.bits, s.isFloat, uint64_t(w.frames), d.channels, bufferGain,
                                                  sourceGain);
    };
    (void)impl::RunInMachineOrder(self, source, SampleWindow{offset, sourceOffset, info.frames}, add);
    return info.frames;
}

// Folds all channels of the source into a one-channel buffer. The source may be a block or a set
// of arrays, and its channel count is free.
SampleCounter AudioBuffer::_MixToMono(const SampleSide& source, SampleCounter sourceOffset, SampleCounter offset,
                                      SampleCounter count) {
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    // Makes the preparation refuse a buffer with several channels before it can resize anything.
    info.monoOnly = true;
    if (!_PrepareCopyConvertToBuf(info) || info.channels != 1)
        return 0;
    const SampleSide self = impl::BufferSamples(*this);
    auto mix = [](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
        // The call for arrays uses no source offset, so such a source must come with sourceOffset
        // 0, as the overload taking arrays passes it. Blocks may start at any frame.
        if (s.arrays)
            return dsp::ConvertMixScatteredChannels(d.Frame(w.dstOffset), d.bits, d.isFloat, s.arrays, s.bits,
                                                    s.isFloat, uint64_t(w.frames), s.channels);
        return dsp::MixConvertSamples(d.Frame(w.dstOffset), d.bits, d.isFloat, s.Frame(w.srcOffset), s.bits,
                                      s.isFloat, uint64_t(w.frames), s.channels);
    };
    (void)impl::RunInMachineOrder(self, source, SampleWindow{offset, sourceOffset, info.frames}, mix);
    return info.frames;
}

// Replaces the whole content with the selected channels of the source, whose capacity becomes the
// buffer's new length. The checks stand before _SetExactFrames in the condition, so a refused mask
// or channel count leaves the old data as it was.
SampleCounter AudioBuffer::_SelectChannelsTo(const SampleSide& source, uint32_t mask) {
    const int64_t frames = source.capacity;
    if (!_HasValidPcmFormat() || frames <= 0 || source.channels == 0 || mask == 0 ||
        GetNumChannels() != dsp::MaskToNumChannels(source.channels, mask, nullptr) || !_SetExactFrames(frames))
        return 0;
    (void)impl::RunInMachineOrder(impl::BufferSamples(*this), source, SampleWindow{0, 0, frames},
                                  [mask](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                      return SelectByLayouts(d, s, uint64_t(w.frames), mask);
                                  });
    return frames;
}

// Here the mask is counted against this buffer's channels, and the source must be as wide as the
// mask. The buffer takes on the source's length before the insertion, so filling channels by
// several calls needs the same frame count each time: 480 frames followed by 240 leave a buffer of
// 240.
SampleCounter AudioBuffer::_InsertChannelsTo(const SampleSide& source, uint32_t mask) {
    const int64_t frames = source.capacity;
    if (!_HasValidPcmFormat() || frames <= 0 || source.channels == 0 || mask == 0 ||
        source.channels != dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr) || !_SetExactFrames(frames))
        return 0;
    (void)impl::RunInMachineOrder(impl::BufferSamples(*this), source, SampleWindow{0, 0, frames},
                                  [mask](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                      return InsertByLayouts(d, s, uint64_t(w.frames), mask);
                                  });
    return frames;
}

// The memory is read as interleaved frames with the buffer's channel count, starting at its first
// frame. Only the buffer side has an offset.
SampleCounter AudioBuffer::PutAudioSamplesToBufferInterleaved(const void* memory, uint32_t bits, bool isFloat,
                                                              SampleCounter offset, SampleCounter count) {
    return _PutInterleaved(impl::MemoryBlock(memory, bits, isFloat, GetNumChannels(), false, count), 0, offset,
                           count);
}

// Passing a null mask makes every buffer channel take part, so memory must hold full frames of the
// buffer's width.
SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleaved(const void* memory, uint32_t bits, bool isFloat,
                                                              SampleCounter offset, SampleCounter count,
                                                              double bufferGain, double sourceGain) {
    return _MixInterleaved(impl::MemoryBlock(memory, bits, isFloat, GetNumChannels(), false, count), 0, nullptr,
                           offset, count, bufferGain, sourceGain);
}

SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleavedByMask(const void* memory, uint32_t bits, bool isFloat,
                                                                    uint32_t mask, SampleCounter offset,
                                                                    SampleCounter count, double bufferGain,
                                                                    double sourceGain) {
    // The source holds the masked channels only.
    const uint32_t channels = dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr);
    // The source block gets the reduced channel count, which makes its frames advance by the
    // packed width. The address of the parameter is enough for the mask because it is used only
    // during this call.
    return _MixInterleaved(impl::MemoryBlock(memory, bits, isFloat, channels, false, count), 0, &mask, offset, count,
                           bufferGain, sourceGain);
}

// The channels parameter describes the memory, not the buffer, which has to be mono.
SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* memory, uint32_t channels, uint32_t bits,
                                                         bool isFloat, SampleCounter offset, SampleCounter count) {
    return _MixToMono(impl::MemoryBlock(memory, bits, isFloat, channels, false, count), 0, offset, count);
}

// Each array is one channel, read from its first sample, which is what _MixToMono needs from this
// kind of source.
SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* const* channelMemory, uint32_t bits,
                                                         bool isFloat, uint32_t channels, SampleCounter offset,
                                                         SampleCounter count) {
    return _MixToMono(impl::MemoryArrays(channelMemory, bits, isFloat, channels), 0, offset, count);
}

// Replaces the whole content with the given frames; the buffer keeps its own sample type and
// layout, and the samples are converted to them. The resize comes first, so the buffer has its new
// length even if the conversion then fails and the result is 0.
SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t channels, bool memoryPlanar) {
    if (!_HasValidPcmFormat() || frames <= 0 || channels != GetNumChannels() || !_SetExactFrames(frames))
        return 0;
    const SampleSide in = impl::MemoryBlock(memory, bits, isFloat, channels, memoryPlanar, frames);
    const bool ok = impl::RunInMachineOrder(impl::BufferSamples(*this), in, SampleWindow{0, 0, frames},
                                            [](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
                                                return CopyByLayouts(d, s, uint64_t(w.frames));
                                            });
    return ok ? frames : SampleCounter(0);
}

// Takes one array per buffer channel, each with at least the given number of samples. The buffer's
// layout selects the path inside GatherBlock.
SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t channels) {
    if (!_HasValidPcmFormat() || frames <= 0 || channels != GetNumChannels() || !_SetExactFrames(frames))
        return 0;
    const SampleSide in = impl::MemoryArrays(channelMemory, bits, isFloat, channels);
    return impl::RunInMachineOrder(impl::BufferSamples(*this), in, SampleWindow{0, 0, frames}, GatherBlock)
        ? frames
        : SampleCounter(0);
}

// The frame count becomes the capacity of the block, and _SelectChannelsTo takes the buffer's new
// length from there.
SampleCounter AudioBuffer::SelectAudioChannelsToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t memoryChannels, uint32_t mask,
                                                       bool memoryPlanar) {
    return _SelectChannelsTo(impl::MemoryBlock(memory, bits, isFloat, memoryChannels, memoryPlanar, frames), mask);
}

// As with selection, the frame count travels as the capacity of the block. memoryChannels is the
// packed width and is checked in _InsertChannelsTo.
SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t memoryChannels, uint32_t mask,
                                                       bool memoryPlanar) {
    return _InsertChannelsTo(impl::MemoryBlock(memory, bits, isFloat, memoryChannels, memoryPlanar, frames), mask);
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* const* channelMemory, uint32_t bits, bool isFloat,
                                                       SampleCounter frames, uint32_t memoryChannels, uint32_t mask) {
    // The conditions of _InsertChannelsTo are repeated here because that helper ends in
    // InsertByLayouts, which reads blocks and cannot take arrays.
    if (!_HasValidPcmFormat() || frames <= 0 || memoryChannels == 0 || mask == 0 ||
        memoryChannels != dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr) || !_SetExactFrames(frames))
        return 0;
    const SampleSide in = impl::MemoryArrays(channelMemory, bits, isFloat, memoryChannels);
    auto insert = [mask](const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
        // A full mask leaves no channel out, so the plain gather does the job.
        if (dsp::isChannelMaskFull(d.channels, mask))
            return GatherBlock(d, s, w);
        const uint64_t frames = uint64_t(w.frames);
        // As with the selection into arrays, these conversions take no offsets and read frames as
        // the plane length. The buffer was just sized to exactly that many frames, so the two
        // agree.
        if (d.planar)
            return dsp::ConvertGatherChannelsToPlanarIns(d.block, d.bits, d.isFloat, s.arrays, s.bits, s.isFloat,
                                                         frames, d.channels, mask);
        return dsp::ConvertGatherChannelsToInterleaveIns(d.block, d.bits, d.isFloat, s.arrays, s.bits, s.isFloat,
                                                         frames, d.channels, mask);
    };
    (void)impl::RunInMachineOrder(impl::BufferSamples(*this), in, SampleWindow{0, 0, frames}, insert);
    return frames;
}

// Writes a window of memory at a position in the buffer and extends the buffer if needed. The
// channel counts are not compared, since CopyWindow hands both to the conversion. A count of 0 or
// less, or one beyond the end of memory, means the rest of the memory block.
SampleCounter AudioBuffer::PutAudioToBuffer(const void* memory, uint32_t bits, bool isFloat,
                                            SampleCounter memoryFrames, uint32_t memoryChannels, bool memoryPlanar,
                                            SampleCounter bufferOffset, SampleCounter memoryOffset,
                                            SampleCounter count) {
    if (!_HasValidPcmFormat() || memoryOffset < 0 || memoryOffset >= memoryFrames || bufferOffset < 0)
        return 0;
    const int64_t rest = memoryFrames - memoryOffset;
    const int64_t n = (count > 0 && count < rest) ? int64_t(count) : rest;
    // The size changes only if the window ends past the frames held. With 1000 frames,
    // bufferOffset 900 and n 300, the buffer is sized for 1200; with n 50 it keeps its 1000.
    if (GetNumPcmSamples() < bufferOffset + n &&
        !SetDataBufferSize(uint64_t(bufferOffset + n) * _FrameSize(), false))
        return 0;
    const SampleSide in = impl::MemoryBlock(memory, bits, isFloat, memoryChannels, memoryPlanar, memoryFrames);
    // The side has to be built after the resize, because CopyWindow relies on the current capacity
    // to find the planes.
    return impl::RunInMachineOrder(impl::BufferSamples(*this), in, SampleWindow{bufferOffset, memoryOffset, n},
                                   CopyWindow)
        ? n
        : 0;
}

// Writes one array per buffer channel at bufferOffset. Unlike PutAudioToBuffer, it accepts a
// shorter result when the buffer cannot grow.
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
        // Without data, or with an offset at or past its end, no frame of the window exists and
        // the subtraction below would not give a positive count.
        if (!GetMemoryPtr() || bufferOffset >= held)
            return 0;
        // With 1000 frames held, bufferOffset 950 and count 100, a failed growth still lets 50
        // frames be written, and 50 is returned.
        frames = held - bufferOffset;
    }
    const SampleSide in = impl::MemoryArrays(channelMemory, bits, isFloat, GetNumChannels());
    return impl::RunInMachineOrder(impl::BufferSamples(*this), in, SampleWindow{bufferOffset, memoryOffset, frames},
                                   GatherBlock)
        ? frames
        : SampleCounter(0);
}

// ---- buffer to buffer ------------------------------------------------------------------------------

SampleCounter AudioBuffer::CopyAudio(const AudioBuffer& source, SampleCounter destinationOffset,
                                     SampleCounter sourceOffset, SampleCounter count) {
    // The source's side is taken before the buffer grows and holds a plain pointer to its block.
    // With shared memory that pointer could go stale at the resize, so such a source is refused
    // outright.
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    if (!_HasValidPcmFormat() || !src.IsPcm() || !src.block || sourceOffset < 0 || sourceOffset >= src.capacity ||
        destinationOffset < 0)
        return 0;
    const int64_t rest = src.capacity - sourceOffset;
    // The same rule as in PutAudioToBuffer: a count that is not positive or is too large selects
    // the rest of the source.
    const int64_t n = (count > 0 && count < rest) ? int64_t(count) : rest;
    // An existing buffer is extended but not shortened, so frames after the copied window stay.
    if (GetNumPcmSamples() < destinationOffset + n &&
        !SetDataBufferSize(uint64_t(destinationOffset + n) * _FrameSize(), false))
        return 0;
    // Source and destination may differ in layout and length, so the windowed copy with a separate
    // capacity for each side is used.
    return impl::RunInMachineOrder(impl::BufferSamples(*this), src, SampleWindow{destinationOffset, sourceOffset, n},
                                   CopyWindow)
        ? n
        : 0;
}

// Makes this buffer a copy of the whole source in its own sample type. Channel count and layout
// must agree, since the samples are converted in storage order without being rearranged.
SampleCounter AudioBuffer::CopyAudioSamplesFrom(const AudioBuffer& source) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    // _format may be used here because the check for a valid PCM format comes first in the
    // condition. The resize comes last, so a source that does not match leaves the buffer
    // unchanged.
    if (!_HasValidPcmFormat() || !src.IsPcm() || !src.block || src.channels != GetNumChannels() ||
        src.planar != _format->IsPcmPlanarAudioFormat() || !_SetExactFrames(src.capacity))
        return 0;
    // Both sides have the same layout and length: one run of samples.
    const int64_t samples = src.capacity * src.channels;
    (void)impl::RunInMachineOrder(impl::AsSampleRun(impl::BufferSamples(*this)), impl::AsSampleRun(src),
                                  SampleWindow{0, 0, samples}, CopyRun);
    return src.capacity;
}

// The count must be positive here, whereas the mixing methods below read 0 as the rest of the
// source.
SampleCounter AudioBuffer::CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                                     SampleCounter sourceOffset,
                                                                     SampleCounter destinationOffset,
                                                                     SampleCounter count) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    if (!_HasValidPcmFormat() || !IsInterleavedPartSource(src, sourceOffset) || src.channels != GetNumChannels() ||
        count <= 0)
        return 0;
    // This limits the read to the frames the source has; _PutInterleaved may reduce the number
    // again if the destination cannot grow.
    const int64_t n = std::min<int64_t>(count, src.capacity - sourceOffset);
    return _PutInterleaved(src, sourceOffset, destinationOffset, n);
}

// Source and buffer need the same channel count, because without a mask each source channel is
// added to the buffer channel in the same position.
SampleCounter AudioBuffer::MixAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                                    SampleCounter sourceOffset,
                                                                    SampleCounter destinationOffset,
                                                                    SampleCounter count, double bufferGain,
                                                                    double sourceGain) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    if (!_HasValidPcmFormat() || !IsInterleavedPartSource(src, sourceOffset) || src.channels != GetNumChannels())
        return 0;
    // The count is resolved against the source first, so _MixInterleaved sees a positive number
    // that stays within the source's data.
    return _MixInterleaved(src, sourceOffset, nullptr, destinationOffset, SourceRest(src, sourceOffset, count),
                           bufferGain, sourceGain);
}

SampleCounter AudioBuffer::MixAudioSamplesByMaskFromBufferPartInterleaved(const AudioBuffer& source, uint32_t mask,
                                                                          SampleCounter sourceOffset,
                                                                          SampleCounter destinationOffset,
                                                                          SampleCounter count, double bufferGain,
                                                                          double sourceGain) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    // The source must hold exactly the masked channels, or the add would read past its frames.
    if (!_HasValidPcmFormat() || !IsInterleavedPartSource(src, sourceOffset) || GetNumChannels() < src.channels ||
        src.channels != dsp::MaskToNumChannels(GetNumChannels(), mask, nullptr))
        return 0;
    return _MixInterleaved(src, sourceOffset, &mask, destinationOffset, SourceRest(src, sourceOffset, count),
                           bufferGain, sourceGain);
}

// The source may have several channels, but a planar one only if it is mono, since its frames are
// read side by side.
SampleCounter AudioBuffer::MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& source,
                                                                       SampleCounter sourceOffset,
                                                                       SampleCounter destinationOffset,
                                                                       SampleCounter count) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    if (!_HasValidPcmFormat() || GetNumChannels() != 1 || !IsInterleavedPartSource(src, sourceOffset))
        return 0;
    // SourceRest turns a count of 0 into the remaining frames, which _MixToMono needs because its
    // preparation refuses a count of 0.
    return _MixToMono(src, sourceOffset, destinationOffset, SourceRest(src, sourceOffset, count));
}

// The format of this buffer, the mask and the channel counts are checked in _SelectChannelsTo;
// here just the source is tested. Its whole length is used, and this buffer ends up exactly as
// long.
SampleCounter AudioBuffer::SelectAudioChannelsFrom(const AudioBuffer& source, uint32_t mask) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    if (!src.IsPcm() || !src.block)
        return 0;
    return _SelectChannelsTo(src, mask);
}

// The source is the narrower side here: it has as many channels as the mask names in this buffer,
// and _InsertChannelsTo checks that before resizing.
SampleCounter AudioBuffer::InsertAudioChannelsFrom(const AudioBuffer& source, uint32_t mask) {
    if (_SharesMemoryWith(source))
        return 0;
    const SampleSide src = impl::BufferSamples(source);
    if (!src.IsPcm() || !src.block)
        return 0;
    return _InsertChannelsTo(src, mask);
}

}  // namespace media
