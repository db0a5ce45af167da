#pragma once

// The FM stereo multiplex encoder as the media graph drives it: pull-driven, it asks its audio
// source for interleaved stereo input whenever it needs more and writes the multiplex as one
// channel at the output rate.
//
// In units of 100 % modulation the multiplex is
//     mpx = GainMono (L+R)/2 + GainStereo (L-R)/2 sin 2t + GainPilot sin t + GainRds rds
// with t = 2 pi 19 kHz time, so that the 38 kHz subcarrier crosses zero with the pilot, and rds
// the RDS subcarrier (57 kHz, locked to 3t and shifted by RdsChannelShift degrees) whose envelope
// never passes 1. The clipper acts on the audio part only, at 10^(ClipperThreshold/20) -
// GainPilot - GainRds, so that pilot and RDS stay clean; the output is the clipped multiplex
// times 10^((Mpx0dbRef + GainMpx)/20).
//
// The chain: pre-emphasis and the 15 kHz cut filter on the sum and difference signals at the
// input rate (a NaN or infinite input sample is taken as silence); when the output rate differs
// from the work rate (19 kHz times Multiple_19K), a variable-rate libsoxr stage at the input rate
// that SetIoRatio steers, then libsoxr straight to the output rate, where one pass modulates the
// stereo subcarrier, clips the audio part and adds pilot and RDS, all computed for the time of
// each output sample; the clip is the last step, so the audio part stays under its ceiling in
// the output. At output rates where pilot and RDS repeat only after many samples the multiplex
// is made at the work rate instead (libsoxr up to it, modulation and clipper there) and passes
// libsoxr down to the output rate, pilot and RDS on a second channel of the same filter so that
// they keep their phases; that stage's band limit lets the clipped peaks rise past the ceiling,
// so the audio part is clipped again at the output rate (hard, at the same ceiling) before the
// carriers are added. At the work rate itself the multiplex is made there in one pass.
// The ratio is varied on the programme rather than on the multiplex so that the pilot stays at
// 19 kHz of the output clock and the stereo subcarrier keeps its phase to it (libsoxr's
// variable-rate filter is not linear-phase). The encoder is single-threaded: every call,
// including SetParameters, SetIoRatio and GetNumClipperTriggers, comes from the thread that pulls
// it. GetMpxOutputDataBuffer does not allocate, lock or wait; non-finite input is noted through
// the real-time log ring at most once per 10 s of input.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace mpx {

// Clipper types; any other value is taken as elastic.
enum : uint32_t {
    kClipperOff = 0,
    kClipperHard = 1,
    kClipperElastic = 2,
};

// The run-time block; the defaults are those of a freshly built encoder.
struct MpxEncoderParams {
    uint32_t ClipperType = kClipperElastic;
    // The ceiling of the whole multiplex in dB of 100 % modulation.
    double ClipperThreshold = -0.01;
    // The elastic clipper bends from this many dB below its ceiling.
    double ClipperHalfRange = 1.0;
    double GainMono = 0.8;
    double GainPilot = 0.08;
    double GainStereo = 0.8;
    double GainRds = 0.07;
    // The output gain in dB is Mpx0dbRef + GainMpx.
    double GainMpx = 0.0;
    double Mpx0dbRef = -12.0;
    // The phase of the 57 kHz RDS carrier against three times the pilot's, in degrees.
    uint32_t RdsChannelShift = 0;

    bool operator==(const MpxEncoderParams&) const = default;
};

// The RDS sequencer: hands the encoder one group at a time.
class IMpxEncoderRdsSource {
public:
    virtual ~IMpxEncoderRdsSource() = default;
    // The four information words of the next group (blocks 1 to 4) and whether block 3 takes
    // offset C' instead of C; false when there is no group, and the RDS carrier stays silent for
    // one group's time. Called on the encoder's thread once per group (about 88 ms of signal):
    // it must neither block nor allocate.
    virtual bool GetNextGroup(std::array<uint16_t, 4>& words, bool& cPrime) = 0;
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

// Cut filter types: none, or (any other value) a 15 kHz low-pass.
enum : uint32_t {
    kCutFilterNone = 0,
    kCutFilter15kHz = 1,
};

struct CreateMpxEncoderParamsBase : MpxEncoderParams {
    uint32_t InSampleFreq = 48000;
    uint32_t PreEmphType = kPreEmphasis50us;
    uint32_t CutFilterType = kCutFilterNone;
    // At least 128 kHz; the work rate itself means no output resampler.
    uint32_t OutSampleFreq = 192000;
    // The work rate is 19 kHz times this: 12, 24, 36 or 48.
    uint32_t Multiple_19K = 12;
    // libsoxr's quality recipe of both resampling stages, 0 (quick) to 7 (32-bit); others give
    // 4 (20-bit, libsoxr's "high quality").
    uint32_t Quality = 0;
    // May be empty: no RDS.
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
    // Up to `count` multiplex samples, pulling input as needed; fewer (down to 0) when it runs
    // dry. The next call goes on where this one stopped.
    virtual unsigned long GetMpxOutputDataBuffer(T* out, unsigned long count) = 0;
    // Samples the clipper changed since the previous call, at the work rate and, after the
    // output stage, at the output rate.
    virtual uint64_t GetNumClipperTriggers() = 0;
    // The input/output ratio as a factor of the nominal one (1.001 takes 0.1 % more input per
    // output sample), reached over `slewSamples` output samples. False when the output is at the
    // work rate (no resampler) or for a factor outside 0.95 ... 1.05.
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
