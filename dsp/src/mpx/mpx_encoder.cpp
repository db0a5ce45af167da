#include "mpx/mpx_encoder.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "debuglog/RtLog.h"
#include "mpx/output_carriers.h"
#include "mpx/programme_filter.h"
#include "mpx/rds_modulator.h"
#include "mpx/run_widest.h"

namespace mpx {

namespace mpx_encoder_impl {

// Input frames filtered per step; upsampled frames and multiplex samples held between the stages.
// The variable-rate stage's buffer takes a whole step at the largest io-ratio factor, so that
// each stage is called once per step: libsoxr moves its queues at every call.
constexpr size_t kInputChunkFrames = 1024;
constexpr size_t kVariedFrames = 2048;
constexpr size_t kWorkFrames = 8192;
constexpr size_t kMpxSamples = 2048;
constexpr size_t kOutSamples = 2048;
constexpr uint32_t kMinOutputRate = 128000;
// At an output rate other than the work rate, the programme is resampled straight to it and
// modulated there when pilot, subcarrier and RDS repeat after at most this many samples (3072
// at 192 kHz, 14112 at 176.4 kHz); at other rates the multiplex is made at the work rate and
// passes an output stage, its carriers on a channel of their own.
constexpr uint64_t kMaxOutputCarrierPeriod = 32768;
// The io-ratio factors SetIoRatio accepts. libsoxr's variable-rate stage is made for the largest
// and its band narrows with it: 5 % leaves the programme flat beyond 15 kHz.
constexpr double kMinIoFactor = 0.95;
constexpr double kMaxIoFactor = 1.05;
static_assert(double(kVariedFrames) >= kMaxIoFactor * double(kInputChunkFrames) + 64);
constexpr unsigned kDefaultRecipe = SOXR_HQ;
constexpr unsigned kMaxRecipe = SOXR_32_BITQ;
// The band a stage keeps, in Hz of the lower rate; 0: the recipe's own.
struct SoxrBand {
    double passbandEnd = 0;
    double stopbandBegin = 0;
};

// The 15 kHz cut filter as the band of the stage that takes the programme up from the input
// rate: flat to 15 kHz and fully down (96 dB and more, by the recipe's precision) from 17.5 kHz,
// linear-phase, and at no cost of its own, as the stage's band is narrowed rather than a filter
// added. The quick recipe (cubic interpolation) has no band to set; there the programme filters
// run the cut filter themselves.
constexpr SoxrBand kCutBand{15000, 17500};

unsigned Recipe(const CreateMpxEncoderParamsBase& p) {
    return p.Quality <= kMaxRecipe ? p.Quality : kDefaultRecipe;
}

bool CutInStage(const CreateMpxEncoderParamsBase& p) {
    return p.CutFilterType != kCutFilterNone && Recipe(p) != SOXR_QQ;
}
// Non-finite input is taken as silence and noted in the log at most once per this many seconds
// of input.
constexpr uint32_t kNonFiniteNoteSeconds = 10;
constexpr int kLogLevel = 1;

void CheckCreationParams(const CreateMpxEncoderParamsBase& p) {
    if (p.InSampleFreq != 44100 && p.InSampleFreq != 48000)
        throw std::invalid_argument("wrong input sample frequency; only 44100 and 48000 supported");
    if (p.Multiple_19K == 0 || p.Multiple_19K % 2 != 0 || p.Multiple_19K % 3 != 0)
        throw std::invalid_argument("wrong 'Multiple_19K' factor, must be multiple of 2 and multple of 3");
    if (p.PreEmphType > kPreEmphasis75us)
        throw std::invalid_argument("wrong FM pre-emphasis filter type");
    const uint64_t work = 19000ull * p.Multiple_19K;
    if (work != 228000 && work != 456000 && work != 684000 && work != 912000)
        throw std::invalid_argument("wrong MPX work sample frequency; only 228/456/684/912 KHz supported");
    // The stereo subcarrier's upper side band reaches 53 kHz and RDS 59.4 kHz.
    if (p.OutSampleFreq < kMinOutputRate)
        throw std::invalid_argument("wrong MPX output sample frequency; at least 128 KHz required");
}

// Every stage reads and writes each channel as an array of its own.
template <class T>
constexpr soxr_datatype_t kSoxrSplitType = std::is_same_v<T, float> ? SOXR_FLOAT32_S : SOXR_FLOAT64_S;

struct SoxrDeleter {
    void operator()(soxr_t p) const { soxr_delete(p); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

SoxrHandle MakeSoxr(double inRate, double outRate, unsigned channels, soxr_datatype_t type, unsigned recipe,
                    unsigned long flags, SoxrBand band = {}) {
    const soxr_io_spec_t io = soxr_io_spec(type, type);
    soxr_quality_spec_t quality = soxr_quality_spec(recipe, flags);
    if (band.passbandEnd > 0) {
        const double nyquist = std::min(inRate, outRate) / 2;
        quality.passband_end = band.passbandEnd / nyquist;
        quality.stopband_begin = band.stopbandBegin / nyquist;
    }
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    SoxrHandle handle(soxr_create(inRate, outRate, channels, &error, &io, &quality, &runtime));
    if (!handle || error)
        throw std::invalid_argument(std::string("libsoxr refuses to resample from ") + std::to_string(inRate) +
                                    " to " + std::to_string(outRate) + " Hz: " + (error ? error : "no converter"));
    return handle;
}

// The clippers as functions of one sample that count the samples they change; free of branches,
// so that the loops they are inlined into vectorise (each "a < b ? a : b" is one vector min or
// max). The count is 32 bits, the width of a sample's comparison, so that the lanes need no
// widening; a loop covers a few thousand samples.
template <class T>
struct NoClip {
    T operator()(T x, uint32_t&) const { return x; }
};

template <class T>
struct HardClip {
    T ceiling;
    T operator()(T x, uint32_t& clipped) const {
        const T low = x > -ceiling ? x : -ceiling;
        const T y = low < ceiling ? low : ceiling;
        clipped += (y != x);
        return y;
    }
};

// copysign for a magnitude that is never negative: its sign bit is clear, so the sign of x is
// or-ed in (one operation fewer than copysign, which clears it first).
template <class T>
T WithSignOf(T magnitude, T x) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    constexpr Bits kSign = Bits(1) << (8 * sizeof(T) - 1);
    return std::bit_cast<T>(std::bit_cast<Bits>(magnitude) | (std::bit_cast<Bits>(x) & kSign));
}

// Above the knee the excess e is bent to range e / (range + e): slope 1 at the knee, and the
// ceiling is approached but never reached. Only for a knee under the ceiling. Below the knee e
// is 0 and the magnitude passes unchanged, so no select between the two is needed; the excess
// is the magnitude less its part under the knee, which is 0 below it.
template <class T>
struct ElasticClip {
    T knee, ceiling, range;
    T operator()(T x, uint32_t& clipped) const {
        const T a = std::fabs(x);
        const T base = a < knee ? a : knee;
        const T e = a - base;
        const T bent = base + range * e / (range + e);
        clipped += (a > knee);
        return WithSignOf(bent < ceiling ? bent : ceiling, x);
    }
};

template <class T>
class MpxEncoderImpl final : public IMpxEncoder<T> {
public:
    explicit MpxEncoderImpl(const CreateMpxEncoderParams<T>& p)
        : _source(p.AudioSource),
          _multiple(p.Multiple_19K),
          _samplesPerBit(16 * p.Multiple_19K),
          _inRate(p.InSampleFreq),
          _outRate(p.OutSampleFreq),
          _filter(double(p.InSampleFreq),
                  p.PreEmphType == kPreEmphasis50us   ? 50e-6
                  : p.PreEmphType == kPreEmphasis75us ? 75e-6
                                                      : 0.0,
                  p.CutFilterType != kCutFilterNone && !CutInStage(p)) {
        const double work = 19000.0 * p.Multiple_19K;
        const unsigned recipe = Recipe(p);
        _filtered.Allocate(kInputChunkFrames);
        if (p.OutSampleFreq != uint32_t(work)) {
            // The io-ratio is varied on the programme, ahead of the carriers: pilot and subcarriers
            // stay exact against the output clock, and sum and difference signals share the
            // variable-rate stage's phase response, which keeps the separation.
            _vary = MakeSoxr(kMaxIoFactor, 1.0, 2, kSoxrSplitType<T>, recipe, SOXR_VR);
            soxr_set_io_ratio(_vary.get(), 1.0, 0);
            _varied.Allocate(kVariedFrames);
            if (OutputCarriers<T>::Period(p.OutSampleFreq) <= kMaxOutputCarrierPeriod) {
                // Sum and difference signals come at the output rate, where one pass modulates,
                // clips and adds pilot and RDS: the clip is the last step, and nothing passes
                // between stages but the programme.
                _outputCarriers.emplace(p.OutSampleFreq, p.RdsSource, p.RdsChannelShift);
                _outSubcarrier.resize(_outputCarriers->Subcarrier().size());
            } else {
                // The audio part stays apart for the clip at the output rate; pilot and RDS pass
                // the stage with it, on a second channel of the same filter, so that they keep
                // their phases.
                _down = MakeSoxr(work, p.OutSampleFreq, 2, kSoxrSplitType<T>, recipe, 0);
                _mpx.carriers.resize(kMpxSamples);
                _mpx.audio.resize(kMpxSamples);
                _outAudio.resize(kOutSamples);
                _outCarriers.resize(kOutSamples);
            }
        }
        _up = MakeSoxr(p.InSampleFreq, _outputCarriers ? double(p.OutSampleFreq) : work, 2, kSoxrSplitType<T>, recipe,
                       0, CutInStage(p) ? kCutBand : SoxrBand{});
        _work.Allocate(kWorkFrames);
        if (p.RdsSource && !_outputCarriers)
            _rds.emplace(p.RdsSource, p.Multiple_19K, p.RdsChannelShift);
        _pilot.resize(_samplesPerBit);
        _subcarrier.resize(_samplesPerBit);
        _workSubcarrier.resize(_samplesPerBit);
        _twoWaves.resize(_rds ? _samplesPerBit : 0);
        _workCarriers.resize(size_t(_rds ? 1 + 2 * RdsSymbols::kWaves : 1) * _samplesPerBit);
        const double step = 2.0 * std::numbers::pi / _multiple;
        for (unsigned k = 0; k < _samplesPerBit; ++k) {
            _pilot[k] = T(std::sin(step * (k % _multiple)));
            _subcarrier[k] = T(std::sin(2.0 * step * (k % _multiple)));
        }
        SetParameters(p);
        // The processor's vector level is read once, here rather than at the first pull.
        RunWidest([](auto) {});
    }

    unsigned long GetMpxOutputDataBuffer(T* out, unsigned long count) override;
    uint64_t GetNumClipperTriggers() override { return std::exchange(_clipped, 0); }
    bool SetIoRatio(T ratio, unsigned long slewSamples) override {
        if (!_vary || !(ratio >= T(kMinIoFactor) && ratio <= T(kMaxIoFactor)))
            return false;
        // The slew is counted in output samples; the stage counts its own, at the input rate.
        const auto slew = size_t(double(slewSamples) * _inRate / _outRate);
        return soxr_set_io_ratio(_vary.get(), double(ratio), slew) == nullptr;
    }
    void SetParameters(const MpxEncoderParams& params) override;
    MpxEncoderParams GetParameters() const override { return _params; }

private:
    // The work rate's gains and tables from the parameters; `ceiling` is the audio part's.
    void _BuildWorkTables(double ceiling);
    // Sum and difference signals, each in its own half of `data`.
    struct Buffer {
        std::vector<T> data;
        size_t capacity = 0;  // frames
        size_t pos = 0;
        size_t len = 0;
        void Allocate(size_t frames) {
            data.resize(2 * frames + kSkew);
            capacity = frames;
        }
        T* Sum() { return data.data(); }
        T* Difference() { return data.data() + capacity + kSkew; }
        // The halves a sixteenth of a page apart beyond their size, so that both at one index
        // never fall at the same place in a 4 KiB page. A whole number of pages apart, the
        // processor's check of loads against earlier stores, which compares the low 12 address
        // bits, matched them falsely in some layouts of the heap: the encoder then took 1.3x
        // its bare stages at 228 kHz instead of 1.1x.
        static constexpr size_t kSkew = 256 / sizeof(T);
        bool Empty() const { return pos == len; }
    };
    // The multiplex ahead of the output stage in its two parts, in units of 100 % modulation.
    struct MpxParts {
        std::vector<T> audio;     // clipped
        std::vector<T> carriers;  // pilot and RDS
        size_t pos = 0;
        size_t len = 0;
        bool Empty() const { return pos == len; }
    };
    using Refill = bool (MpxEncoderImpl::*)();

    bool _FillFiltered();
    void _NoteNonFinite(size_t count);
    // Converts stereo frames of `src` (refilled as needed) until `dst` holds some; false when the
    // input runs dry first.
    bool _Convert(soxr_t stage, Buffer& src, Refill refill, Buffer& dst);
    bool _FillVaried() { return _Convert(_vary.get(), _filtered, &MpxEncoderImpl::_FillFiltered, _varied); }
    bool _FillWork() {
        return _vary ? _Convert(_up.get(), _varied, &MpxEncoderImpl::_FillVaried, _work)
                     : _Convert(_up.get(), _filtered, &MpxEncoderImpl::_FillFiltered, _work);
    }
    // Multiplex samples from the programme at the work rate; n at most what _work holds. Without
    // an output stage the whole multiplex times the output gain goes to `audio`; ahead of one,
    // the clipped audio part goes to `audio` and pilot and RDS to `carriers`, without the output
    // gain.
    void _Modulate(T* audio, T* carriers, size_t n);
    template <class Clip>
    void _ModulateWith(Clip clip, T* audio, T* carriers, size_t n);
    // Calls use with the clipper of the work rate.
    template <class Use>
    void _WithClipper(Use&& use);
    // The whole multiplex times the output gain from the programme at the output rate, in one
    // pass; n at most what _work holds.
    void _ModulateAtOutput(T* out, size_t n);
    // The output stage's band limit lets the clipped audio part's peaks rise past the ceiling
    // (by a third for full-scale sweeps at 75 us): clipped again at the output rate, the
    // carriers from the stage's second channel added, output gain applied.
    void _Finish(T* out, const T* audio, size_t n);

    std::shared_ptr<IMpxEncoderAudioSource<T>> _source;
    const unsigned _multiple;
    const unsigned _samplesPerBit;
    const double _inRate;
    const double _outRate;
    ProgrammeFilter<T> _filter;
    SoxrHandle _vary;  // variable-rate, at the input rate; only with an output stage
    SoxrHandle _up;    // input rate to work rate
    SoxrHandle _down;  // work rate to output rate, when they differ
    // RDS at the work rate: without an output stage, or with one that resamples the carriers.
    std::optional<RdsModulator<T>> _rds;
    // Pilot, subcarrier and RDS at the output rate, where the programme is modulated.
    std::optional<OutputCarriers<T>> _outputCarriers;
    // Its subcarrier times GainStereo and the output gain; rebuilt by SetParameters.
    std::vector<T> _outSubcarrier;

    // The current input block, then each stage's output with its read position.
    const T* _input = nullptr;
    size_t _inputPos = 0, _inputLen = 0;
    Buffer _filtered;  // sum and difference signals
    Buffer _varied;    // the same after the variable-rate stage
    Buffer _work;      // the same at the work rate, or at the output rate with _outputCarriers
    MpxParts _mpx;     // the multiplex ahead of the output stage
    // The output stage's audio part and the carriers, before they are joined.
    std::vector<T> _outAudio;
    std::vector<T> _outCarriers;

    // One bit of RDS holds a whole number of carrier periods: the carriers are tables per
    // position in the bit.
    std::vector<T> _pilot;
    std::vector<T> _subcarrier;
    unsigned _bitPos = 0;
    // The same with the gains of the work rate applied (joined, the output gain too): the
    // stereo subcarrier times GainStereo, and pilot and RDS as they are added, row 0 the pilot
    // alone and row 1 + 2 w + (sign < 0) the pilot and RDS wave w with that sign. Rebuilt by
    // SetParameters.
    std::vector<T> _workSubcarrier;
    std::vector<T> _workCarriers;
    // Pilot and the two waves of the current bit while a group is missing; made at the bit's
    // first stretch (the parameters' next change makes it again).
    std::vector<T> _twoWaves;
    bool _twoWavesMade = false;
    // Joined, the output gain is applied at the work rate, ahead of the clipper: the audio part,
    // the clipper's levels and the carriers are scaled by it there.
    T _workMono = 0, _workPilot = 0, _workRds = 0, _workCeiling = 0, _workKnee = 0;

    MpxEncoderParams _params;
    T _gainMono = 0, _gainStereo = 0, _gainPilot = 0, _gainRds = 0, _gainOut = 0;
    T _ceiling = 0, _knee = 0;
    uint32_t _clipper = kClipperElastic;
    uint64_t _clipped = 0;
    // Non-finite input samples since the last note in the log, and input frames since it.
    uint64_t _nonFinite = 0;
    uint64_t _framesSinceNote = UINT64_MAX;
};

template <class T>
void MpxEncoderImpl<T>::SetParameters(const MpxEncoderParams& params) {
    _params = params;
    _gainMono = T(params.GainMono);
    _gainStereo = T(params.GainStereo);
    _gainPilot = T(params.GainPilot);
    _gainRds = T(params.GainRds);
    _gainOut = T(std::pow(10.0, (params.Mpx0dbRef + params.GainMpx) / 20.0));
    const double ceiling =
        std::max(0.0, std::pow(10.0, params.ClipperThreshold / 20.0) - params.GainPilot - params.GainRds);
    _ceiling = T(ceiling);
    _knee = T(ceiling * std::pow(10.0, -std::max(0.0, params.ClipperHalfRange) / 20.0));
    _clipper = params.ClipperType;
    if (_rds)
        _rds->SetPhase(params.RdsChannelShift);
    if (_outputCarriers)
        _outputCarriers->SetPhase(params.RdsChannelShift);
    _BuildWorkTables(ceiling);
    _twoWavesMade = false;
}

template <class T>
void MpxEncoderImpl<T>::_BuildWorkTables(double ceiling) {
    const double go = _down ? 1.0 : double(_gainOut);
    const T gw = T(go);
    _workMono = gw * _gainMono;
    _workCeiling = T(go * ceiling);
    _workKnee = T(go * double(_knee));
    _workPilot = gw * _gainPilot;
    _workRds = gw * _gainRds;
    const T gs = gw * _gainStereo;
    for (unsigned k = 0; k < _samplesPerBit; ++k)
        _workSubcarrier[k] = gs * _subcarrier[k];
    if (_outputCarriers) {
        _outputCarriers->SetGains(_workPilot, _workRds);
        const std::vector<T>& sub = _outputCarriers->Subcarrier();
        for (size_t k = 0; k < sub.size(); ++k)
            _outSubcarrier[k] = gs * sub[k];
    }
    T* row = _workCarriers.data();
    for (unsigned k = 0; k < _samplesPerBit; ++k)
        row[k] = _workPilot * _pilot[k];
    if (!_rds)
        return;
    for (unsigned w = 0; w < RdsSymbols::kWaves; ++w) {
        const T* wave = _rds->Row(w);
        for (const T sign : {T(1), T(-1)}) {
            row += _samplesPerBit;
            const T g = _workRds * sign;
            for (unsigned k = 0; k < _samplesPerBit; ++k)
                row[k] = _workPilot * _pilot[k] + g * wave[k];
        }
    }
}

template <class T>
bool MpxEncoderImpl<T>::_FillFiltered() {
    if (_inputPos == _inputLen) {
        const auto [data, frames] = _source ? _source->GetAudioData() : std::pair<const T*, unsigned long>{};
        if (!data || frames == 0)
            return false;
        _input = data;
        _inputLen = frames;
        _inputPos = 0;
    }
    const size_t n = std::min(kInputChunkFrames, _inputLen - _inputPos);
    const size_t nonFinite = _filter.ProcessStereo(_input + 2 * _inputPos, _filtered.Sum(), _filtered.Difference(), n);
    if (nonFinite > 0) [[unlikely]]
        _NoteNonFinite(nonFinite);
    _framesSinceNote += std::min<uint64_t>(n, UINT64_MAX - _framesSinceNote);
    _inputPos += n;
    _filtered.pos = 0;
    _filtered.len = n;
    return true;
}

template <class T>
void MpxEncoderImpl<T>::_NoteNonFinite(size_t count) {
    _nonFinite += count;
    if (_framesSinceNote < uint64_t(kNonFiniteNoteSeconds) * uint64_t(_inRate))
        return;
    rtlog::Write(kLogLevel, "MPX encoder: %llu non-finite input samples taken as silence",
                 (unsigned long long)_nonFinite);
    _nonFinite = 0;
    _framesSinceNote = 0;
}

template <class T>
bool MpxEncoderImpl<T>::_Convert(soxr_t stage, Buffer& src, Refill refill, Buffer& dst) {
    dst.pos = dst.len = 0;
    for (;;) {
        if (src.Empty() && !(this->*refill)())
            return false;
        size_t used = 0, done = 0;
        const T* const in[2] = {src.Sum() + src.pos, src.Difference() + src.pos};
        T* out[2] = {dst.Sum(), dst.Difference()};
        soxr_process(stage, in, src.len - src.pos, &used, out, dst.capacity, &done);
        src.pos += used;
        if (done > 0) {
            dst.len = done;
            return true;
        }
        if (used == 0)
            return false;  // neither taken nor given: an error of the converter
    }
}

template <class T>
template <class Use>
void MpxEncoderImpl<T>::_WithClipper(Use&& use) {
    if (_clipper == kClipperOff)
        use(NoClip<T>{});
    else if (_clipper == kClipperHard || _workKnee >= _workCeiling)
        use(HardClip<T>{_workCeiling});
    else
        use(ElasticClip<T>{_workKnee, _workCeiling, _workCeiling - _workKnee});
}

template <class T>
void MpxEncoderImpl<T>::_Finish(T* out, const T* audio, size_t n) {
    const T go = _gainOut;
    auto finish = [&](auto clip) {
        uint32_t clipped = 0;
        T* __restrict o = out;
        const T* __restrict a = audio;
        const T* __restrict c = _outCarriers.data();
        for (size_t i = 0; i < n; ++i)
            o[i] = go * (clip(a[i], clipped) + c[i]);
        _clipped += clipped;
    };
    // Hard at the output rate, at the same ceiling, whichever clipper acts at the work rate.
    RunWidest([&](auto) {
        if (_clipper == kClipperOff)
            finish(NoClip<T>{});
        else
            finish(HardClip<T>{_ceiling});
    });
}

// One stretch at the output rate: the audio part, x = gm ws + wd sub, clipped, with the
// stretch's pilot and RDS of kWaves waves added; returns the count of samples clipped. Apart
// from the stretch, so that the compiler takes the arrays as apart, as they are.
template <unsigned kWaves, class T, class Clip>
uint32_t ModulateOutputStretchArrays(Clip clip, T gm, const T* __restrict ws, const T* __restrict wd,
                                     const T* __restrict sub, const T* __restrict pilot, const T* __restrict w0,
                                     const T* __restrict w1, T g0, T g1, T* __restrict out, size_t n) {
    uint32_t clipped = 0;
    for (size_t i = 0; i < n; ++i) {
        T carrier;
        if constexpr (kWaves == 0)
            carrier = pilot[i];
        else if constexpr (kWaves == 1)
            carrier = pilot[i] + g0 * w0[i];
        else
            carrier = pilot[i] + (g0 * w0[i] + g1 * w1[i]);
        out[i] = clip(gm * ws[i] + wd[i] * sub[i], clipped) + carrier;
    }
    return clipped;
}

template <unsigned kWaves, class T, class Clip>
uint32_t ModulateOutputStretch(Clip clip, T gm, const T* ws, const T* wd, const T* sub,
                               const typename OutputCarriers<T>::Stretch& st, T* out) {
    return ModulateOutputStretchArrays<kWaves, T>(clip, gm, ws, wd, sub, st.pilot, st.first, st.second, st.firstGain,
                                                  st.secondGain, out, st.count);
}

template <class T>
void MpxEncoderImpl<T>::_ModulateAtOutput(T* out, size_t n) {
    RunWidest([&](auto) {
        _WithClipper([&](auto clip) {
            const T gm = _workMono;
            const T* const ws = _work.Sum() + _work.pos;
            const T* const wd = _work.Difference() + _work.pos;
            uint32_t clipped = 0;
            const T* const sub = _outSubcarrier.data();
            // One stretch of a bit at a time, its pilot and RDS added as they are made.
            _outputCarriers->Generate(n, [&](const typename OutputCarriers<T>::Stretch& st) {
                const size_t at = st.at;
                if (st.waves == 0)
                    clipped += ModulateOutputStretch<0, T>(clip, gm, ws + at, wd + at, sub + st.pos, st, out + at);
                else if (st.waves == 1)
                    clipped += ModulateOutputStretch<1, T>(clip, gm, ws + at, wd + at, sub + st.pos, st, out + at);
                else
                    clipped += ModulateOutputStretch<2, T>(clip, gm, ws + at, wd + at, sub + st.pos, st, out + at);
            });
            _work.pos += n;
            _clipped += clipped;
        });
    });
}

template <class T>
void MpxEncoderImpl<T>::_Modulate(T* audio, T* carriers, size_t n) {
    RunWidest([&](auto) { _WithClipper([&](auto clip) { _ModulateWith(clip, audio, carriers, n); }); });
}

// One stretch of the audio part, x = gm ws + wd sub, clipped, with the carriers' stretch added
// (kJoin) or written beside it (kApart); returns the count of samples clipped.
enum class CarrierUse { kJoin, kApart };
template <CarrierUse kUse, class T, class Clip>
uint32_t ModulateStretch(Clip clip, T gm, const T* __restrict ws, const T* __restrict wd, const T* __restrict sub,
                         const T* __restrict carrier, T* __restrict audio, T* __restrict carriers, size_t n) {
    uint32_t clipped = 0;
#pragma GCC unroll 2
    for (size_t i = 0; i < n; ++i) {
        const T a = clip(gm * ws[i] + wd[i] * sub[i], clipped);
        if constexpr (kUse == CarrierUse::kJoin) {
            audio[i] = a + carrier[i];
        } else {
            audio[i] = a;
            carriers[i] = carrier[i];
        }
    }
    return clipped;
}

template <class T>
template <class Clip>
void MpxEncoderImpl<T>::_ModulateWith(Clip clip, T* audio, T* carriers, size_t n) {
    // Joined, the carriers are added to the audio part, all of it with the output gain (in the
    // work rate's gains and tables); apart, they are written alone and the output gain comes
    // after the output stage.
    const T gm = _workMono;
    const T* const carrierRows = _workCarriers.data();
    uint32_t clipped = 0;
    size_t done = 0;
    while (done < n) {
        if (_bitPos == 0 && _rds)
            _rds->NextBit();
        const size_t seg = std::min<size_t>(n - done, _samplesPerBit - _bitPos);
        const T* ws = _work.Sum() + _work.pos;
        const T* wd = _work.Difference() + _work.pos;
        const T* sub = _workSubcarrier.data() + _bitPos;
        T* d = audio + done;
        // One wave sounding, or none: its row holds pilot and RDS together. Two (while a
        // group is missing): their sum with the pilot, made for this bit.
        const bool sounding = _rds && _rds->Sounding();
        const T* row;
        if (sounding && _rds->TwoWaves()) {
            if (_bitPos == 0 || !_twoWavesMade) {
                const T g0 = _workRds * _rds->WaveSign(0), g1 = _workRds * _rds->WaveSign(1);
                const T* __restrict w0 = _rds->Wave(0, 0);
                const T* __restrict w1 = _rds->Wave(1, 0);
                T* __restrict made = _twoWaves.data();
                for (unsigned k = 0; k < _samplesPerBit; ++k)
                    made[k] = carrierRows[k] + (g0 * w0[k] + g1 * w1[k]);
                _twoWavesMade = true;
            }
            row = _twoWaves.data();
        } else {
            row = carrierRows + (sounding ? 1 + 2 * _rds->WaveIndex(0) + (_rds->WaveSign(0) < 0) : 0) *
                                    size_t(_samplesPerBit);
        }
        if (carriers)
            clipped += ModulateStretch<CarrierUse::kApart, T>(clip, gm, ws, wd, sub, row + _bitPos, d,
                                                           carriers + done, seg);
        else
            clipped += ModulateStretch<CarrierUse::kJoin, T>(clip, gm, ws, wd, sub, row + _bitPos, d, nullptr, seg);
        _work.pos += seg;
        done += seg;
        _bitPos += unsigned(seg);
        if (_bitPos == _samplesPerBit) {
            _bitPos = 0;
            _twoWavesMade = false;
        }
    }
    _clipped += clipped;
}

template <class T>
unsigned long MpxEncoderImpl<T>::GetMpxOutputDataBuffer(T* out, unsigned long count) {
    if (!out)
        return 0;
    size_t written = 0;
    while (written < count) {
        if (!_down) {
            if (_work.Empty() && !_FillWork())
                break;
            const size_t n = std::min<size_t>(count - written, _work.len - _work.pos);
            if (_outputCarriers)
                _ModulateAtOutput(out + written, n);
            else
                _Modulate(out + written, nullptr, n);
            written += n;
            continue;
        }
        if (!_mpx.Empty()) {
            const T* const in[2] = {_mpx.audio.data() + _mpx.pos, _mpx.carriers.data() + _mpx.pos};
            T* outParts[2] = {_outAudio.data(), _outCarriers.data()};
            size_t used = 0, done = 0;
            soxr_process(_down.get(), in, _mpx.len - _mpx.pos, &used, outParts,
                         std::min<size_t>(count - written, kOutSamples), &done);
            _mpx.pos += used;
            _Finish(out + written, _outAudio.data(), done);
            written += done;
            if (used == 0 && done == 0)
                break;  // the converter takes and gives nothing: no progress this call
            continue;
        }
        if (_work.Empty() && !_FillWork())
            break;
        const size_t n = std::min(kMpxSamples, _work.len - _work.pos);
        _Modulate(_mpx.audio.data(), _mpx.carriers.data(), n);
        _mpx.pos = 0;
        _mpx.len = n;
    }
    return (unsigned long)written;
}

}  // namespace mpx_encoder_impl

template <class T>
std::shared_ptr<IMpxEncoder<T>> CreateMpxEncoder(const CreateMpxEncoderParams<T>& params) {
    mpx_encoder_impl::CheckCreationParams(params);
    return std::make_shared<mpx_encoder_impl::MpxEncoderImpl<T>>(params);
}

template std::shared_ptr<IMpxEncoder<float>> CreateMpxEncoder<float>(const CreateMpxEncoderParams<float>&);
template std::shared_ptr<IMpxEncoder<double>> CreateMpxEncoder<double>(const CreateMpxEncoderParams<double>&);

}  // namespace mpx
