// Level operations of AudioBuffer: constant gains and linear ramps over a window of frames, the
// cross-fade into another buffer's samples, and clearing channels or windows.

#include <cstring>

#include "aligned-memory-buffer.h"
#include "audio-buffer-sides.h"
#include "audio-buffer.h"
#include "convert/zero_fill.h"
#include "masks/channel_mask.h"
#include "mix/cross_fade.h"

namespace media {

namespace {

const impl::LibraryInitTerm audio_buffer_gain_library_holder;

using impl::SampleSide;
using impl::SampleWindow;

// One window of frames: `frames` frames of `width` consecutive samples each, `stride` samples
// apart, the first being frame `done` of a ramp of `count` frames. Each frame's gain is computed
// in double from its own index, so a ramp of any length (minutes of fade) ends on its target
// instead of carrying the rounding of every addition.
template <class T>
void RampFrames(T* first, uint64_t frames, uint32_t width, uint64_t stride, double startGain, double endGain,
                int64_t done, int64_t count) {
    const T g0 = T(startGain);
    const T g1 = T(endGain);
    if (g0 == g1) {
        if (stride == width) {
            // Consecutive frames: one flat run, which the compiler vectorises.
            const uint64_t samples = frames * width;
            for (uint64_t i = 0; i < samples; ++i)
                first[i] *= g0;
            return;
        }
        for (uint64_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < width; ++c)
                first[f * stride + c] *= g0;
        return;
    }
    const double step = (endGain - startGain) / double(count);
    for (uint64_t f = 0; f < frames; ++f) {
        const T g = T(startGain + step * double(done + int64_t(f)));
        for (uint32_t c = 0; c < width; ++c)
            first[f * stride + c] *= g;
    }
}

// The window of a ramp of `count` frames over the side's block.
template <class T>
void RampBuffer(const SampleSide& side, const SampleWindow& w, double g0, double g1, int64_t count) {
    T* samples = reinterpret_cast<T*>(side.block);
    const uint32_t channels = side.channels;
    if (!side.planar) {
        RampFrames(samples + uint64_t(w.dstOffset) * channels, uint64_t(w.frames), channels, channels, g0, g1, w.done,
                   count);
        return;
    }
    // Every plane takes the same ramp over its own frames.
    for (uint32_t k = 0; k < channels; ++k)
        RampFrames(samples + uint64_t(k) * uint64_t(side.capacity) + uint64_t(w.dstOffset), uint64_t(w.frames), 1, 1,
                   g0, g1, w.done, count);
}

// Silence for every byte of an unsigned 8-bit buffer is 128; for the other types it is 0, which
// reads the same in either byte order, so clearing needs no care for MSB-first buffers.
void FillSilence(uint8_t* memory, uint64_t bytes, uint32_t bitsPerSample) {
    std::memset(memory, bitsPerSample == 8 ? 128 : 0, bytes);
}

}  // namespace

void AudioBuffer::ApplyGainFade(double startGain, double endGain, SampleCounter offset, SampleCounter count) {
    if (!_HasValidPcmFormat() || !_format->IsPcmFloatAudioFormat())
        return;
    const PcmFormatInfo& info = GetPcmFormatInfo(GetAudioCodecType());
    const int64_t held = GetNumPcmSamples();
    int64_t from = offset;
    int64_t n = count == 0 ? held : int64_t(count);
    if (held == 0 || n < 0 || from >= held || from + n < 0)
        return;
    const int64_t end = from + n;
    if (from < 0) {
        // Cut the part before frame 0, keeping the ramp's slope.
        startGain += (endGain - startGain) * double(-from) / double(n);
        n = end;
        from = 0;
    }
    if (from + n > held) {
        endGain = startGain + (endGain - startGain) * double(held - from) / double(n);
        n = held - from;
    }
    if (n == 0)
        return;
    auto ramp = [&](const SampleSide& d, const SampleSide&, const SampleWindow& w) {
        if (info.bitsPerSample == 32)
            RampBuffer<float>(d, w, startGain, endGain, n);
        else
            RampBuffer<double>(d, w, startGain, endGain, n);
        return true;
    };
    (void)impl::RunInMachineOrder(impl::BufferSamples(*this), SampleSide{}, SampleWindow{from, 0, n}, ramp);
}

void AudioBuffer::ApplyGain(double gain, SampleCounter offset, SampleCounter count) {
    ApplyGainFade(gain, gain, offset, count);
}

SampleCounter AudioBuffer::XFadeAudioSamplesBufferPartInterleaved(const AudioBuffer& other, double& weight,
                                                                  double step, SampleCounter thisOffset,
                                                                  SampleCounter otherOffset, SampleCounter count) {
    const AudioFormatPtr& mine = _format;
    const AudioFormatPtr theirs = other._format;
    if (!mine || !mine->IsValidAudioFormat() || !mine->IsPcmFloatAudioFormat() || !GetMemoryPtr() || thisOffset < 0)
        return 0;
    if (!theirs || !theirs->IsValidAudioFormat() || !theirs->IsPcmAudioFormat() || !other.GetMemoryPtr() ||
        otherOffset < 0)
        return 0;
    // Both sides are read as interleaved frames.
    if (mine->IsPcmPlanarAudioFormat() || theirs->IsPcmPlanarAudioFormat())
        return 0;
    if (!(weight > 0.0 && weight <= 1.0) || !(step > 0.0))
        return 0;
    const uint32_t channels = GetNumChannels();
    if (channels == 0 || channels != other.GetNumChannels() || _FrameSize() == 0 || other._FrameSize() == 0 ||
        count < 0)
        return 0;
    const int64_t mineHeld = GetNumPcmSamples();
    const int64_t theirsHeld = other.GetNumPcmSamples();
    if (thisOffset + count > mineHeld || otherOffset + count > theirsHeld)
        return 0;
    int64_t n = count;
    if (n == 0) {
        n = mineHeld - thisOffset;
        if (n == 0 || n != theirsHeld - otherOffset)
            return 0;
    }
    // An MSB-first side is faded in windows, each starting from the weight the last one returned:
    // within a few units of the last place of the weight of one fade over the whole.
    double w = weight;
    auto fade = [&](const SampleSide& d, const SampleSide& s, const SampleWindow& win) {
        w = dsp::XFadeInterleavedChannels(d.Frame(win.dstOffset), d.bits, d.isFloat, s.Frame(win.srcOffset), s.bits,
                                          s.isFloat, uint64_t(win.frames), channels, w, step);
        return true;
    };
    (void)impl::RunInMachineOrder(impl::BufferSamples(*this), impl::BufferSamples(other),
                                  SampleWindow{thisOffset, otherOffset, n}, fade);
    weight = w;
    return n;
}

void AudioBuffer::ClearAudioChannels(uint32_t mask) {
    if (!_format || !_format->IsPcmAudioFormat())
        return;
    const uint32_t channels = GetNumChannels();
    const uint64_t data = GetDataSize();
    if (channels == 0 || _FrameSize() == 0 || !GetMemoryPtr() || data == 0)
        return;
    const PcmFormatInfo& info = GetPcmFormatInfo(GetAudioCodecType());
    if (dsp::isChannelMaskFull(channels, mask)) {
        FillSilence(GetMemoryPtr(), data, info.bitsPerSample);
        return;
    }
    const uint64_t frames = uint64_t(GetNumPcmSamples().value);
    if (info.isPlanar)
        (void)dsp::ZeroPlanarSamples(GetMemoryPtr(), info.bitsPerSample, info.isFloat, frames, channels, mask);
    else
        (void)dsp::ZeroInterleavedSamples(GetMemoryPtr(), info.bitsPerSample, info.isFloat, frames, channels, mask);
}

void AudioBuffer::ClearAudioSamples(SampleCounter offset, SampleCounter count) {
    if (!_format || !_format->IsPcmAudioFormat())
        return;
    const uint32_t channels = GetNumChannels();
    if (channels == 0 || _FrameSize() == 0 || !GetMemoryPtr() || GetDataSize() == 0)
        return;
    const int64_t held = GetNumPcmSamples();
    if (offset < 0 || offset >= held || count <= 0)
        return;
    const int64_t n = std::min<int64_t>(count, held - offset);
    const PcmFormatInfo& info = GetPcmFormatInfo(GetAudioCodecType());
    if (offset == 0 && n == held) {
        FillSilence(GetMemoryPtr(), GetMemorySize(), info.bitsPerSample);
        return;
    }
    if (info.isPlanar)
        dsp::ZeroPlanarSamplesWithOffset(GetMemoryPtr(), info.bitsPerSample, info.isFloat, uint64_t(offset.value),
                                         uint64_t(n), uint64_t(held), channels);
    else
        dsp::ZeroInterleavedSamplesWithOffset(GetMemoryPtr(), info.bitsPerSample, info.isFloat,
                                              uint64_t(offset.value), uint64_t(n), uint64_t(held), channels);
}

}  // namespace media
