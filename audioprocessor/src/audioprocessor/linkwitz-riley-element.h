/*
 * Splits one input block into a low and a high band, writes them to two buffers and measures both.
 * CompleteSetup must have divided the element's buffer between the bands before CheckElementSetup
 * can pass. The setters limit a request and pass it to a parameter group; the processing cycle
 * moves the live coefficients and gains towards it, one step per frame. Reads don't touch those
 * live values: they use atomics and the held loudness, which the cycle refreshes.
 */
#pragma once

// Two-band crossover: output 0 carries the low band, output 1 the high band of a Linkwitz-Riley
// split (three low-pass and three high-pass biquads, computed in double also in the float
// element), each after its own smoothed gain. Each band feeds a loudness meter; the held maximum
// of its short-term loudness is a read-only parameter for level displays.
//
// Coefficients and gains reach the processing side through parameter groups: a new crossover
// glides the coefficients over the group's steps, a new gain glides the band gain. At
// construction the coefficients start as pass-through and glide to the first split, so the first
// frames carry the input unfiltered on both outputs.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/crossover-support.h"
#include "audioprocessor/typical-element-bases.h"
#include "filters/linkwitz_riley.h"
#include "levels/level_helpers.h"
#include "meters/loudness_meter.h"
#include "smoothing/par_group_xp.h"

namespace audioprocessor {

template <class T>
class LinkwitzRileyElement final : public SingleDstMultySrcBasicElement<T> {
    using Base = SingleDstMultySrcBasicElement<T>;
    using Coeffs = dsp::_LinkwitzRileyCoeffs<double, 3u>;
    using Filter = dsp::_LinkwitzRileyFilter<double, Coeffs&, 3u>;

public:
    static constexpr uint32_t kNumParameters = 5;

    LinkwitzRileyElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs = T(1.5));
    ~LinkwitzRileyElement() override = default;

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    std::string GetDescription() const override { return "Two-band Crossover Element (Linkwitz-Riley)"; }
    ElementType GetElementType() const override { return ElementType::LinkwitzRiley; }
    // The size is reported only for the sample type in use; the other precision asks for 0.
    // CompleteSetup picks the matching buffer by the same test.
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? BufferValues() : 0; }
    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? BufferValues() : 0; }
    bool CompleteSetup() override;
    // The loops know one channel or two interleaved ones; any other count would overrun them.
    bool CheckElementSetup() override {
        // Two sources are required because CompleteSetup fills outputs 0 and 1. The pointer tests
        // fail until CompleteSetup has found memory.
        return Base::CheckElementSetup() && (_numch == 1 || _numch == 2) && this->_numSources == 2 &&
               _low != nullptr && _high != nullptr;
    }

    uint32_t GetNumberOfParameters() const override { return kNumParameters; }
    std::string GetParameterName(uint32_t index) const override;
    ParameterType GetParameterType(uint32_t index) const override;
    ParameterRange GetParameterRange(uint32_t index) const override;
    uint32_t GetParameterGuiRow(uint32_t index) const override;
    float GetParameterGuiWidthFactor(uint32_t index) const override;
    uint32_t GetParameterGuiClr(uint32_t index) const override;
    bool DoesElementHaveBuiltinParameterCheck() const override { return true; }
    void SetDefaultParameterValues() override {
        SetCrossFrequency(T(1000));
        SetGainDbLP(T(0));
        SetGainDbHP(T(0));
    }
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const T& value) override;

    void SetCrossFrequency(T hz);
    void SetGainDbLP(T db) { SetBandGainDb(0, db); }
    void SetGainDbHP(T db) { SetBandGainDb(1, db); }
    void SetBandGainDb(uint32_t band, T db);

    void _ProvideOutputBlocksForAllSources() override;

private:
    // Room for both bands, counted in values and not bytes: 256 frames of two channels need 2 *
    // 256 * 2 = 1024. CompleteSetup's split must add up to the same total.
    size_t BufferValues() const { return 2 * size_t(this->GetArranger().GetCycleFrames()) * _numch; }
    // The coefficient group sees the record as a flat run of 30 doubles from this address: 3
    // sections, a low-pass and a high-pass in each, 5 coefficients per biquad. A change to the
    // section count or the record's layout must be matched by the group's count.
    double* CoeffValues() { return &_coeffs.sections[0].low.a2; }

    uint32_t _numch;
    // True from the start to the end of a processing cycle; SetCrossFrequency hands it to the wait
    // that precedes a coefficient request.
    std::atomic<bool> _processing{false};
    dsp::ExpPullFactor<T> _gainPull;
    dsp::ExpPullFactor<double> _coeffPull;
    // The hold time in frames, a fiftieth of a second: 960 at 48000 Hz.
    uint32_t _loudnessHold;
    std::atomic<T> _crossFreq;
    // Live band gains (processing side) and their copy for readers, published once per cycle.
    T _gain[2] = {T(1), T(1)};
    std::atomic<T> _gainShown[2];
    dsp::ParGroupXP<T> _gainGroup;
    // One record serves both channel filters, so the channels cannot drift apart in their split.
    // It is declared before the group and the filters because they are constructed on its address
    // or a reference to it, and members initialise in declaration order.
    Coeffs _coeffs;
    dsp::ParGroupXP<double> _coeffGroup;
    // Indexed by channel, unlike _gain, _gainShown and _loudness, which are indexed by band.
    Filter _filter[2];
    BS1770::AudioLoudnessMeter _meterLow;
    BS1770::AudioLoudnessMeter _meterHigh;
    mutable HeldLoudness<T> _loudness[2];
    // Start of each band's region inside the element's buffer, not separate allocations; null
    // until CompleteSetup succeeds.
    T* _low = nullptr;
    T* _high = nullptr;
};

template <class T>
LinkwitzRileyElement<T>::LinkwitzRileyElement(AArranger& arranger, std::string_view const& name, uint32_t numch,
                                              T pullmsecs)
    : Base(arranger, name, 2, numch),
      _numch(numch),
      _gainPull(double(pullmsecs), arranger.GetSampleRate()),
      _coeffPull(double(pullmsecs), arranger.GetSampleRate()),
      _loudnessHold(arranger.GetSampleRate() / 50),
      _crossFreq(T(arranger.GetSampleRate() * 0.05)),
      _gainShown{T(1), T(1)},
      _gainGroup(2, _gain, _gainPull, dsp::ParGroupInit::FromLive),
      _coeffGroup(30, CoeffValues(), _coeffPull, dsp::ParGroupInit::Zeroed),
      _filter{Filter(_coeffs), Filter(_coeffs)},  // each resets the record to pass-through
      _meterLow(10, 5),
      _meterHigh(10, 5) {
    // Five percent of the rate lies well below the half-rate limit, so the setter accepts it at
    // usual rates: 2400 Hz at 48000. It runs in the body because it needs the finished coefficient
    // group.
    SetCrossFrequency(T(arranger.GetSampleRate() * 0.05));
    const unsigned meterChannels = numch == 1 ? 1 : 2;
    for (BS1770::AudioLoudnessMeter* m : {&_meterLow, &_meterHigh}) {
        m->Setup(arranger.GetSampleRate(), meterChannels, 10, 10, 5, _meterLow.GetMaxHistorySeconds(), nullptr);
        m->Continue();
    }
}

template <class T>
bool LinkwitzRileyElement<T>::CompleteSetup() {
    T* memory;
    if constexpr (std::is_same_v<T, float>)
        memory = this->_buffer32;
    else
        memory = this->_buffer64;
    if (memory == nullptr)
        return false;
    // The regions lie one after the other, each with interleaved channels: with 256 frames of two
    // channels the high band starts 512 values after the low one.
    const size_t region = size_t(this->GetArranger().GetCycleFrames()) * _numch;
    _low = memory;
    _high = memory + region;
    // Block gain 1, because the processing loop has already multiplied the band gain into the
    // samples.
    this->_outputs[0].block = AudioBlock<T>{_low, T(1)};
    this->_outputs[1].block = AudioBlock<T>{_high, T(1)};
    return true;
}

template <class T>
std::string LinkwitzRileyElement<T>::GetParameterName(uint32_t index) const {
    static const char* const kNames[kNumParameters] = {"Freq", "GainLP", "GainHP", "LoudnessLP", "LoudnessHP"};
    if (index >= kNumParameters)
        this->_ThrowExceptionInvalid("audioprocessor::LinkwitzRileyElement::GetParameterName()",
                                     "wrong parameter index", index);
    return kNames[index];
}

template <class T>
ParameterType LinkwitzRileyElement<T>::GetParameterType(uint32_t index) const {
    constexpr ParameterType kConst =
        std::is_same_v<T, float> ? ParameterType::ConstFloat32 : ParameterType::ConstFloat64;
    if (index <= 2)
        return kFloatParameterType<T>;
    return index < kNumParameters ? kConst : ParameterType::None;
}

template <class T>
ParameterRange LinkwitzRileyElement<T>::GetParameterRange(uint32_t index) const {
    // The ranges for frequency and gains repeat the limits in SetCrossFrequency and SetBandGainDb;
    // change them together.
    switch (index) {
        case 0:
            return ParameterRange::Of<T>(T(10), T(16000));
        case 1:
        case 2:
            return ParameterRange::Of<T>(T(-20), T(20));
        case 3:
        case 4:
            return ParameterRange::Of<T>(T(-70), T(0));
        default:
            return ParameterRange();
    }
}

template <class T>
uint32_t LinkwitzRileyElement<T>::GetParameterGuiRow(uint32_t index) const {
    static const uint32_t kRows[kNumParameters] = {1, 0, 2, 0, 2};
    return index < kNumParameters ? kRows[index] : 3;
}

template <class T>
float LinkwitzRileyElement<T>::GetParameterGuiWidthFactor(uint32_t index) const {
    // A band's gain and loudness share a row and together are as wide as the frequency row: 7 + 5
    // = 12.
    static const float kWidths[kNumParameters] = {12.0f, 7.0f, 7.0f, 5.0f, 5.0f};
    return index < kNumParameters ? kWidths[index] : 1.0f;
}

template <class T>
uint32_t LinkwitzRileyElement<T>::GetParameterGuiClr(uint32_t index) const {
    return index == 3 ? 8 : index == 4 ? 5 : 0;
}

template <class T>
bool LinkwitzRileyElement<T>::GetParameterValue(uint32_t index, T& value) const {
    // The check is made against the parameter's own type, so the read-only meters pass as well as
    // the settable values.
    if (!this->_CheckParameterIndexAndType(index, GetParameterType(index)) || index >= kNumParameters)
        return false;
    switch (index) {
        case 0:
            value = _crossFreq.load(std::memory_order_relaxed);
            break;
        case 1:
        case 2:
            // This is the live gain at the end of the last cycle, not the requested one: after a
            // step from 0 to -6 dB, reads pass through values in between until the glide ends. The
            // frequency above reads as its new target at once.
            value = dsp::ValueToDb(_gainShown[index - 1].load(std::memory_order_relaxed));
            break;
        default:
            value = _loudness[index - 3].Read(_loudnessHold);
            break;
    }
    return true;
}

template <class T>
bool LinkwitzRileyElement<T>::SetParameterValue(uint32_t index, const T& value) {
    // Only the frequency and the two gains can be set; the loudness indices 3 and 4 are refused
    // here.
    if (index > 2 || !this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        return false;
    if (index == 0)
        SetCrossFrequency(value);
    else
        SetBandGainDb(index - 1, value);
    return true;
}

template <class T>
void LinkwitzRileyElement<T>::SetCrossFrequency(T hz) {
    // NaN fails every comparison; it would poison the coefficients for good.
    if (!(hz == hz))
        return;
    hz = hz < T(10) ? T(10) : hz > T(16000) ? T(16000) : hz;
    const double rate = double(this->GetArranger().GetSampleRate());
    // Tested after the clamp, since 16000 Hz can still be too high: at a rate of 22050 the limit
    // is 11025. A refused value leaves both the shown frequency and the filters as they were.
    if (double(hz) >= 0.5 * rate)
        return;
    _crossFreq.store(hz, std::memory_order_relaxed);
    // Computed in a local record because the running filters read _coeffs. The request comes after
    // the wait; keep that order.
    Coeffs next;
    next.SetCoefficients(double(hz), rate);
    WaitForCoefficientHandOver(_coeffGroup, _processing);
    _coeffGroup.RequestValues(&next.sections[0].low.a2);
}

template <class T>
void LinkwitzRileyElement<T>::SetBandGainDb(uint32_t band, T db) {
    if (band > 1 || !(db == db))
        return;
    // In linear terms the limits are gains of 0.1 and 10, and the group glides the linear value.
    db = db < T(-20) ? T(-20) : db > T(20) ? T(20) : db;
    _gainGroup.RequestValue(band, dsp::DbToValue(db));
}

// One call fills both outputs from a single pull of the source, as each filter step yields the low
// and the high sample together.
template <class T>
void LinkwitzRileyElement<T>::_ProvideOutputBlocksForAllSources() {
    _processing.store(true, std::memory_order_release);
    this->_PullSourceBlock();
    const T* in = this->_inBlock.data;
    const T g = this->_inBlock.gain;
    const uint32_t frames = this->GetArranger().GetCycleFrames();
    const uint32_t nch = _numch == 1 ? 1 : 2;
    T* low = _low;
    T* high = _high;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < nch; ++c) {
            const T x = in[c] * g;
            const auto [l, h] = _filter[c].NextSample(double(x));
            low[c] = T(l) * _gain[0];
            high[c] = T(h) * _gain[1];
        }
        // Metering follows the band gain, so the loudness shown includes it. The meters take one
        // frame at a time so that the hold below sees the loudness after every frame and not just
        // at the end of a cycle.
        _meterLow.Process(low, 1);
        _meterHigh.Process(high, 1);
        // The groups step only after all channels of the frame are done, so left and right get the
        // same coefficients and gains.
        _coeffGroup.AdvanceOneSample();
        _gainGroup.AdvanceOneSample();
        _loudness[0].Update(T(_meterLow.Loudness_S()));
        _loudness[1].Update(T(_meterHigh.Loudness_S()));
        in += nch;
        low += nch;
        high += nch;
    }
    _gainShown[0].store(_gain[0], std::memory_order_relaxed);
    _gainShown[1].store(_gain[1], std::memory_order_relaxed);
    _processing.store(false, std::memory_order_release);
}

}  // namespace audioprocessor
