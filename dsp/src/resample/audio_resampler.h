#pragma once

// Sample-rate conversion of interleaved PCM. The caller describes the input and output sample
// formats, starts the converter, pushes input frames with Put and takes the converted frames out
// of the converter's own output store (GetPtrToOutSamples + DropSamples, or Get). One caller at a
// time; no thread and no lock of its own. The store grows only when a Put needs more room than
// any Put before it, so a steady stream stops allocating after its first buffers.

#include <memory>

namespace dsp {

class IAudioResampler {
public:
    virtual ~IAudioResampler() = default;

    // Forgets the converter and both formats (32-bit integer, no rate, no channels) and empties
    // the store; the variable-rate settings stay.
    virtual void Reset() = 0;
    // Sample formats: 16- or 32-bit integers, 32- or 64-bit floats. Another pair is refused
    // (false) and leaves that side at 32-bit integers. The rate is always stored, the channel
    // count unless it is 0.
    virtual bool SetPcmInFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) = 0;
    virtual bool SetPcmOutFormat(unsigned int rate, unsigned int channels, unsigned int bits, bool isFloat) = 0;
    // Creates the converter (high quality, one thread) and feeds prefillFrames of silence. Channel
    // counts of 0 mean stereo; differing counts and a converter that cannot be made give false.
    virtual bool Start(unsigned long prefillFrames, bool variableRate, double maxRatio) = 0;
    // The converter's delay right after Start, in output frames.
    virtual long long GetDelay() const = 0;
    // Converts `frames` interleaved input frames and appends the output to the store. True for 0
    // frames; false before Start, after Flush (until Clear or Start), on a converter error, and
    // when the converter takes no input and gives no output (what was produced before stays).
    virtual bool Put(const void* input, unsigned long frames) = 0;
    virtual void PutZeros(unsigned long frames) = 0;
    // The end of the input: drains all that the converter holds into the store, growing it as
    // needed. False on a converter error.
    virtual bool Flush() = 0;
    virtual unsigned long GetAvailableOutputSamples() const = 0;
    // Copies and removes the oldest `frames` frames; false (nothing done) when fewer are held or
    // the store is empty.
    virtual bool Get(void* output, unsigned long frames) = 0;
    // The oldest frame when at least `frames` are held, else null; valid until the store changes.
    virtual const void* GetPtrToOutSamples(unsigned long frames) const = 0;
    // Removes the oldest frames; removing more than are held empties the store and gives false.
    virtual bool DropSamples(unsigned long frames) = 0;
    // Forgets the buffered input, the filter history and the store; the configuration stays.
    virtual void Clear() = 0;
    // Input/output ratio of a variable-rate converter, reached over slewLength output frames.
    virtual bool SetIoRatio(double ratio, unsigned long slewLength) = 0;
};

// A converter over libsoxr, not usable before Start.
std::shared_ptr<IAudioResampler> CreateAudioResamplerSoX();

}  // namespace dsp
