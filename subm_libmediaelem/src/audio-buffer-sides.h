#pragma once

// Internal to AudioBuffer's sample operations: the two sides of an operation (a buffer's samples,
// caller memory) described alike, and the one place where byte order is dealt with.
//
// The bytes of a buffer whose codec type is MSB-first are big-endian samples; the dsp sample
// families read and write machine order only. An operation whose sides are all in machine order
// runs directly on them. Otherwise it runs over windows of a few thousand bytes: each side's
// window is copied onto the stack (swapped to machine order where the side is MSB-first), the
// operation runs on the copies, and the destination's copy goes back (swapped again). Caller
// memory is always machine order. Nothing is allocated either way, and the source is never
// written, so a buffer read on two threads at once stays as it was.

#include <cstdint>

#include "audio-buffer.h"

namespace media::impl {

// One side of a sample operation: a block of samples (interleaved frames, or planes each
// `capacity` frames long), or one array per channel; neither for an absent side.
struct SampleSide {
    uint8_t* block = nullptr;
    void* const* arrays = nullptr;
    uint32_t bits = 0;
    bool isFloat = false;
    bool planar = false;
    bool msbFirst = false;
    uint32_t channels = 0;
    uint32_t bytesPerSample = 0;
    int64_t capacity = 0;

    bool IsPcm() const { return bits != 0; }
    bool HasSamples() const { return block || arrays; }
    uint64_t FrameBytes() const { return uint64_t(channels) * bytesPerSample; }
    uint8_t* Plane(uint32_t channel) const { return block + uint64_t(channel) * uint64_t(capacity) * bytesPerSample; }
    uint8_t* Frame(int64_t frame) const { return block + uint64_t(frame) * FrameBytes(); }
};

// The window of an operation: frames of the destination from dstOffset, of the source from
// srcOffset. `done` counts the frames of the operation before this window (0 when it runs in one
// go), for operations whose arithmetic depends on a frame's place in the whole.
struct SampleWindow {
    int64_t dstOffset = 0;
    int64_t srcOffset = 0;
    int64_t frames = 0;
    int64_t done = 0;
};

// The buffer's samples; absent (bits 0) when it has no valid PCM format.
SampleSide BufferSamples(const AudioBuffer& buffer);
// Caller memory in machine order: a block, or one array per channel.
SampleSide MemoryBlock(const void* memory, uint32_t bits, bool isFloat, uint32_t channels, bool planar,
                       int64_t capacity);
SampleSide MemoryArrays(const void* const* arrays, uint32_t bits, bool isFloat, uint32_t channels);
// A block read as one run of samples: capacity x channels samples of a single channel.
SampleSide AsSampleRun(SampleSide side);

// Non-owning reference to an operation on two sides and a window; true when it succeeded.
class SampleOpRef {
public:
    template <class F>
    explicit SampleOpRef(F& op)
        : _op(&op), _call([](void* o, const SampleSide& d, const SampleSide& s, const SampleWindow& w) {
              return (*static_cast<F*>(o))(d, s, w);
          }) {}
    bool operator()(const SampleSide& d, const SampleSide& s, const SampleWindow& w) const {
        return _call(_op, d, s, w);
    }

private:
    void* _op;
    bool (*_call)(void*, const SampleSide&, const SampleSide&, const SampleWindow&);
};

// The staged form of RunInMachineOrder. False, with nothing written, when a side has more
// channels than a stack window holds a frame of; otherwise the operation's answer, the windows
// done before a refusal staying written.
bool RunStagedInMachineOrder(const SampleSide& dst, const SampleSide& src, const SampleWindow& window,
                             SampleOpRef op);

// Runs op(dst, src, window) on sides in machine order; the source (possibly absent) is only read.
template <class F>
bool RunInMachineOrder(const SampleSide& dst, const SampleSide& src, const SampleWindow& window, F&& op) {
    if (!dst.msbFirst && !src.msbFirst)
        return bool(op(dst, src, window));
    auto call = [&op](const SampleSide& d, const SampleSide& s, const SampleWindow& w) { return bool(op(d, s, w)); };
    return RunStagedInMachineOrder(dst, src, window, SampleOpRef(call));
}

}  // namespace media::impl
