#include "audio-buffer-sides.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "audio-codec-type.h"
#include "convert/copy_convert_audio.h"

namespace media::impl {

namespace {

// The samples of a buffer are either machine order or MSB-first; swapping is what turns one into
// the other on the machines this runs on.
static_assert(std::endian::native == std::endian::little, "MSB-first samples are swapped to machine order");

// Bytes of one side's window on the stack; a frame of every side must fit.
constexpr uint64_t kStageBytes = 8192;
// Channel arrays of one side on the stack.
constexpr uint32_t kStageArrays = 256;

template <class U>
void SwapWords(uint8_t* bytes, uint64_t samples, U (*swap)(U)) {
    for (uint64_t i = 0; i < samples; ++i) {
        U word;
        std::memcpy(&word, bytes + i * sizeof(U), sizeof(U));
        word = swap(word);
        std::memcpy(bytes + i * sizeof(U), &word, sizeof(U));
    }
}

uint16_t Swap16(uint16_t v) {
    return __builtin_bswap16(v);
}
uint32_t Swap32(uint32_t v) {
    return __builtin_bswap32(v);
}
uint64_t Swap64(uint64_t v) {
    return __builtin_bswap64(v);
}

// Between big-endian and machine order, in place; the same swap goes either way.
void SwapSampleBytes(uint8_t* bytes, uint64_t samples, uint32_t bytesPerSample) {
    switch (bytesPerSample) {
        case 2:
            SwapWords(bytes, samples, &Swap16);
            break;
        case 3:
            for (uint64_t i = 0; i < samples; ++i)
                std::swap(bytes[i * 3], bytes[i * 3 + 2]);
            break;
        case 4:
            SwapWords(bytes, samples, &Swap32);
            break;
        case 8:
            SwapWords(bytes, samples, &Swap64);
            break;
        default:
            break;  // one byte has no order
    }
}

dsp::AudioChannelPlacement StagePlacement(const SampleSide& side) {
    return side.planar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
}

// Frames [first, first + frames) of a block between the side and a stack block of the same type
// and layout whose planes are `frames` long. No conversion happens: only the window moves.
void MoveWindow(const SampleSide& side, int64_t first, int64_t frames, uint8_t* stage, bool toStage) {
    const auto placement = StagePlacement(side);
    if (toStage)
        (void)dsp::CopyConvertAudio(stage, side.bits, side.isFloat, 0, uint64_t(frames), side.channels, placement,
                                    side.block, side.bits, side.isFloat, uint64_t(first), uint64_t(side.capacity),
                                    side.channels, placement, uint64_t(frames));
    else
        (void)dsp::CopyConvertAudio(side.block, side.bits, side.isFloat, uint64_t(first), uint64_t(side.capacity),
                                    side.channels, placement, stage, side.bits, side.isFloat, 0, uint64_t(frames),
                                    side.channels, placement, uint64_t(frames));
}

// A block is copied onto the stack when its bytes are not machine order, or when its planes are
// longer than the window (the operations take a planar block's plane length from the window).
bool NeedsStackCopy(const SampleSide& side) {
    return side.block && (side.msbFirst || (side.planar && side.channels > 1));
}

// The side's window [first, first + frames) in machine order, starting at frame 0 of the result:
// a stack copy, the block or the arrays moved on to the window, or the absent side as it is.
SampleSide StageIn(const SampleSide& side, int64_t first, int64_t frames, uint8_t* stage, void** arrays) {
    SampleSide staged = side;
    staged.msbFirst = false;
    if (NeedsStackCopy(side)) {
        MoveWindow(side, first, frames, stage, true);
        if (side.msbFirst)
            SwapSampleBytes(stage, uint64_t(frames) * side.channels, side.bytesPerSample);
        staged.block = stage;
        staged.capacity = frames;
    } else if (side.block) {
        staged.block = side.Frame(first);
        staged.capacity = frames;
    } else if (side.arrays) {
        for (uint32_t k = 0; k < side.channels; ++k)
            arrays[k] = static_cast<uint8_t*>(side.arrays[k]) + uint64_t(first) * side.bytesPerSample;
        staged.arrays = arrays;
    }
    return staged;
}

// The destination's stack copy back into its window; a block or arrays used in place are done.
void StageOut(const SampleSide& side, int64_t first, int64_t frames, uint8_t* stage) {
    if (!NeedsStackCopy(side))
        return;
    if (side.msbFirst)
        SwapSampleBytes(stage, uint64_t(frames) * side.channels, side.bytesPerSample);
    MoveWindow(side, first, frames, stage, false);
}

bool FitsStage(const SampleSide& side) {
    if (NeedsStackCopy(side))
        return side.FrameBytes() != 0 && side.FrameBytes() <= kStageBytes;
    return !side.arrays || side.channels <= kStageArrays;
}

uint64_t StackFrameBytes(const SampleSide& side) {
    return NeedsStackCopy(side) ? side.FrameBytes() : 0;
}

}  // namespace

SampleSide BufferSamples(const AudioBuffer& buffer) {
    SampleSide side;
    const AudioFormat* format = buffer.PeekAudioFormat();
    if (!format || !format->IsValidAudioFormat() || !format->IsPcmAudioFormat())
        return side;
    const PcmFormatInfo& info = GetPcmFormatInfo(format->GetCodecType());
    side.block = buffer.GetMemoryPtr();
    side.bits = info.bitsPerSample;
    side.isFloat = info.isFloat;
    side.planar = info.isPlanar;
    side.msbFirst = info.isMsbFirst;
    side.channels = format->GetNumberOfChannels();
    side.bytesPerSample = info.bytesPerSample;
    side.capacity = buffer.GetNumPcmSamples();
    return side;
}

SampleSide MemoryBlock(const void* memory, uint32_t bits, bool isFloat, uint32_t channels, bool planar,
                       int64_t capacity) {
    SampleSide side;
    side.block = static_cast<uint8_t*>(const_cast<void*>(memory));
    side.bits = bits;
    side.isFloat = isFloat;
    side.planar = planar;
    side.channels = channels;
    side.bytesPerSample = (bits + 7) / 8;
    side.capacity = capacity;
    return side;
}

SampleSide MemoryArrays(const void* const* arrays, uint32_t bits, bool isFloat, uint32_t channels) {
    SampleSide side;
    side.arrays = const_cast<void* const*>(arrays);
    side.bits = bits;
    side.isFloat = isFloat;
    side.channels = channels;
    side.bytesPerSample = (bits + 7) / 8;
    return side;
}

SampleSide AsSampleRun(SampleSide side) {
    side.capacity *= side.channels;
    side.channels = 1;
    side.planar = false;
    return side;
}

bool RunStagedInMachineOrder(const SampleSide& dst, const SampleSide& src, const SampleWindow& window,
                             SampleOpRef op) {
    if (!FitsStage(dst) || !FitsStage(src))
        return false;
    const uint64_t widest = std::max<uint64_t>({StackFrameBytes(dst), StackFrameBytes(src), 1});
    const int64_t step = int64_t(kStageBytes / widest);
    alignas(64) uint8_t dstStage[kStageBytes];
    alignas(64) uint8_t srcStage[kStageBytes];
    void* dstArrays[kStageArrays];
    void* srcArrays[kStageArrays];
    for (int64_t done = 0; done < window.frames; done += step) {
        const int64_t frames = std::min(step, window.frames - done);
        const SampleSide d = StageIn(dst, window.dstOffset + done, frames, dstStage, dstArrays);
        const SampleSide s = StageIn(src, window.srcOffset + done, frames, srcStage, srcArrays);
        const bool ok = op(d, s, SampleWindow{0, 0, frames, window.done + done});
        StageOut(dst, window.dstOffset + done, frames, dstStage);
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace media::impl
