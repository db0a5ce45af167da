#pragma once

// The FM stereo multiplex encoder as the media graph drives it: pull-driven, it asks its audio
// source for interleaved stereo input whenever it needs more and writes the multiplex as one
// channel at the output rate.
//
// This encoder is a stand-in until the multiplex DSP is built: it checks its creation parameters
// exactly as the real one will, and writes the mono mix of its input held for as many output
// samples as the output rate asks (no pilot, no stereo subcarrier, no RDS), clipped to +-1 with
// every clipped sample counted as a clipper trigger.

#include <cstdint>
#include <memory>
#include <utility>

namespace mpx {

// The run-time block; the defaults are those of a freshly built encoder.
struct MpxEncoderParams {
    uint32_t ClipperType = 2;  // elastic
    double ClipperThreshold = -0.01;
    double ClipperHalfRange = 1.0;
    double GainMono = 0.8;
    double GainPilot = 0.08;
    double GainStereo = 0.8;
    double GainRds = 0.07;
    double GainMpx = 0.0;
    double Mpx0dbRef = -12.0;
    uint32_t RdsChannelShift = 0;

    bool operator==(const MpxEncoderParams&) const = default;
};

// The RDS sequencer feeds the encoder through this (not read by the stand-in).
class IMpxEncoderRdsSource {
public:
    virtual ~IMpxEncoderRdsSource() = default;
};

template <class T>
class IMpxEncoderAudioSource {
public:
    virtual ~IMpxEncoderAudioSource() = default;
    // Interleaved stereo frames, valid until the next call; (null, 0) when there is no input.
    virtual std::pair<const T*, unsigned long> GetAudioData() = 0;
};

// Pre-emphasis filter types.
enum : uint32_t {
    kPreEmphasisNone = 0,
    kPreEmphasis50us = 1,
    kPreEmphasis75us = 2,
};

struct CreateMpxEncoderParamsBase : MpxEncoderParams {
    uint32_t InSampleFreq = 48000;
    uint32_t PreEmphType = kPreEmphasis50us;
    uint32_t CutFilterType = 0;
    uint32_t OutSampleFreq = 192000;
    // The work rate is 19 kHz times this: 12, 24, 36 or 48.
    uint32_t Multiple_19K = 12;
    uint32_t Quality = 0;
    std::shared_ptr<IMpxEncoderRdsSource> RdsSource;
};

template <class T>
struct CreateMpxEncoderParams : CreateMpxEncoderParamsBase {
    std::shared_ptr<IMpxEncoderAudioSource<T>> AudioSource;
};

template <class T>
class IMpxEncoder {
public:
    virtual ~IMpxEncoder() = default;
    // Up to `count` multiplex samples, pulling input as needed; fewer (down to 0) when it runs dry.
    virtual unsigned long GetMpxOutputDataBuffer(T* out, unsigned long count) = 0;
    // Samples the clipper changed since the previous call.
    virtual uint64_t GetNumClipperTriggers() = 0;
    // The input/output ratio of the output resampler, reached over `slewSamples`.
    virtual bool SetIoRatio(T ratio, unsigned long slewSamples) = 0;
    virtual void SetParameters(const MpxEncoderParams& params) = 0;
    virtual MpxEncoderParams GetParameters() const = 0;
};

// Raises std::invalid_argument with a fixed text for unsupported parameters.
template <class T>
std::shared_ptr<IMpxEncoder<T>> CreateMpxEncoder(const CreateMpxEncoderParams<T>& params);

extern template std::shared_ptr<IMpxEncoder<float>> CreateMpxEncoder<float>(const CreateMpxEncoderParams<float>&);
extern template std::shared_ptr<IMpxEncoder<double>> CreateMpxEncoder<double>(const CreateMpxEncoderParams<double>&);

}  // namespace mpx
