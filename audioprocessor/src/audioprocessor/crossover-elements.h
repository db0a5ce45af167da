/*
 * Splits a mono or interleaved stereo block into B bands and leaves each band in its own slice of
 * one buffer that the element requests. The control side turns a frequency or a gain in dB into
 * coefficients or a linear factor, notes the request in an atomic for reading back, and passes it
 * to a parameter group. The processing side works frame by frame: it runs the splits, applies the
 * live gains, meters the bands, then lets the groups advance the live values by one sample.
 * CompleteSetup has to cut the buffer into slices before the first cycle, and CheckElementSetup
 * refuses an element where that has not happened.
 */
#pragma once

// Four- and six-band crossovers: a tree of Linkwitz-Riley splits (computed in double also in the
// float element) divides the input into B bands, each after a smoothed gain of its own and each
// with a loudness meter whose held short-term maximum is a read-only parameter. A band passes
// exactly the splits on its path through the tree:
//   four bands: point 1 splits the input; point 0 its low part (bands 0, 1), point 2 its high
//               part (bands 2, 3);
//   six bands:  point 1 splits the input; point 0 its low part (bands 0, 1); point 3 its high
//               part, whose low part point 2 splits (bands 2, 3) and whose high part point 4
//               (bands 4, 5).
//
// Coefficients and gains reach the processing side through parameter groups. The first
// coefficients are applied at once at the first frame, which is therefore computed with zero
// coefficients and is silent; crossovers set before that frame (settings being loaded) apply at
// once too. Later changes glide over the group's steps.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <type_traits>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/crossover-support.h"
#include "audioprocessor/typical-element-bases.h"
#include "filters/linkwitz_riley.h"
#include "levels/level_helpers.h"
#include "meters/loudness_meter.h"
#include "smoothing/par_group_xp.h"

namespace audioprocessor {

template <class T, uint32_t B>
class XoverLRElement : public SingleDstMultySrcBasicElement<T> {
    static_assert(B == 4 || B == 6);
    using Base = SingleDstMultySrcBasicElement<T>;
    using Coeffs = dsp::_LinkwitzRileyCoeffs<double, 3u>;
    using Filter = dsp::_LinkwitzRileyFilter<double, Coeffs&, 3u>;

public:
    static constexpr uint32_t kBands = B;
    static constexpr uint32_t kPoints = B - 1;
    // Indices run through the split points first, then the band gains, then the band loudnesses.
    // With four bands that makes 11: 0 to 2 are frequencies, 3 to 6 gains, 7 to 10 loudnesses.
    // With six bands it makes 17: 0 to 4, 5 to 10 and 11 to 16.
    static constexpr uint32_t kNumParameters = 3 * B - 1;

    XoverLRElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs = T(1.5));

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    std::string GetDescription() const override {
        return B == 4 ? "4-band Crossover Element (Linkwitz-Riley)" : "6-band Crossover Element (Linkwitz-Riley)";
    }
    ElementType GetElementType() const override { return B == 4 ? ElementType::Xover4LR : ElementType::Xover6LR; }
    // Only the buffer of the element's own sample type is requested; CompleteSetup takes its
    // memory from the same one, so the two must agree.
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? BufferValues() : 0; }
    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? BufferValues() : 0; }
    bool CompleteSetup() override;
    // The loops know one channel or two interleaved ones; any other count would overrun them.
    bool CheckElementSetup() override;

    uint32_t GetNumberOfParameters() const override { return kNumParameters; }
    std::string GetParameterName(uint32_t index) const override;
    ParameterType GetParameterType(uint32_t index) const override;
    ParameterRange GetParameterRange(uint32_t index) const override;
    uint32_t GetParameterGuiRow(uint32_t index) const override;
    float GetParameterGuiWidthFactor(uint32_t index) const override;
    uint32_t GetParameterGuiClr(uint32_t index) const override;
    // The setters drop NaN and clamp by themselves. A frequency is also held between its
    // neighbouring points, which the fixed limits of GetParameterRange cannot express.
    bool DoesElementHaveBuiltinParameterCheck() const override { return true; }
    void SetDefaultParameterValues() override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const T& value) override;

    void SetCrossFrequency(uint32_t point, T hz);
    void SetBandGainDb(uint32_t band, T db);

    void _ProvideOutputBlocksForAllSources() override;

private:
    // The defaults rise with k, as the points must: SetCrossFrequency uses the neighbours of a
    // point as its limits.
    static constexpr T DefaultFrequency(uint32_t k) {
        constexpr T kFour[3] = {T(100), T(800), T(7200)};
        constexpr T kSix[5] = {T(80), T(275), T(1000), T(3000), T(8000)};
        if constexpr (B == 4)
            return kFour[k];
        else
            return kSix[k];
    }
    size_t BufferValues() const { return size_t(B) * this->GetArranger().GetCycleFrames() * _numch; }
    // Start of the run of 30 doubles that a coefficient group is built over. It depends on a2 of
    // the first low section being the first value of the record and on the others following
    // without a gap, so a change to the record's layout has to be matched here and in the
    // constructor.
    static double* Values(Coeffs& c) { return &c.sections[0].low.a2; }
    // The construction's request: applied at once at the first frame, with no range check.
    void _SetCrossFrequencyNow(uint32_t point, T hz);
    // Point k on one sample of channel c.
    std::pair<double, double> Split(uint32_t k, uint32_t c, double x) { return _filters[2 * k + c].NextSample(x); }
    template <uint32_t NCh>
    void ProcessFrames(const T* in, T g, uint32_t frames);

    uint32_t _numch;
    // True from the start to the end of a cycle. A control thread waits for a hand-over only while
    // this is set, since without a running cycle nothing would take the request.
    std::atomic<bool> _cycleRunning{false};
    // Gains glide in the sample type, coefficients in double, so each kind needs a pull factor of
    // its own, made from the same time.
    dsp::ExpPullFactor<T> _gainPull;
    dsp::ExpPullFactor<double> _coeffPull;
    // The sample rate divided by 50, the number of frames in 20 ms: 960 at 48000 Hz.
    uint32_t _loudnessHold;
    // The frequencies last requested, in Hz, not the ones the gliding coefficients currently
    // amount to.
    std::atomic<T> _crossFreq[kPoints];
    // The live linear factors that ProcessFrames multiplies with. After construction the setters
    // do not write here but go through _gainGroup, so that a change glides.
    T _bandGain[B];
    // The gains last requested, as the control side reads them back.
    std::atomic<T> _gainRequested[B];
    std::vector<std::unique_ptr<BS1770::AudioLoudnessMeter>> _meters;
    mutable HeldLoudness<T> _loudness[B];
    // Both filters of a point refer to its record here, and its group works on the same memory, so
    // one glide serves both channels. The records must therefore keep their addresses as long as
    // filters and groups exist.
    Coeffs _coeffs[kPoints];
    std::vector<Filter> _filters;  // 2 k + channel
    std::vector<std::unique_ptr<dsp::ParGroupXP<double>>> _coeffGroups;
    std::unique_ptr<dsp::ParGroupXP<T>> _gainGroup;
    // Not owned: slices of the buffer handed to the element, null until CompleteSetup has run.
    T* _bandBuffer[B] = {};
};

template <class T>
class Xover4LRElement final : public XoverLRElement<T, 4> {
public:
    using XoverLRElement<T, 4>::XoverLRElement;
};

template <class T>
class Xover6LRElement final : public XoverLRElement<T, 6> {
public:
    using XoverLRElement<T, 6>::XoverLRElement;
};

template <class T, uint32_t B>
XoverLRElement<T, B>::XoverLRElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs)
    : Base(arranger, name, B, numch),
      _numch(numch),
      _gainPull(double(pullmsecs), arranger.GetSampleRate()),
      _coeffPull(double(pullmsecs), arranger.GetSampleRate()),
      _loudnessHold(arranger.GetSampleRate() / 50) {
    for (uint32_t k = 0; k < kPoints; ++k)
        _crossFreq[k].store(DefaultFrequency(k), std::memory_order_relaxed);
    for (uint32_t b = 0; b < B; ++b) {
        _bandGain[b] = T(1);
        _gainRequested[b].store(T(1), std::memory_order_relaxed);
        _meters.push_back(std::make_unique<BS1770::AudioLoudnessMeter>(10, 5));
    }
    _filters.reserve(2 * kPoints);
    // Two filters per point are made for mono as well, which keeps the index 2 k + c the same for
    // either channel count.
    for (uint32_t k = 0; k < kPoints; ++k) {
        _filters.emplace_back(_coeffs[k]);
        _filters.emplace_back(_coeffs[k]);
    }
    // After the filters, which reset their records to pass-through: the live coefficients start
    // at zero.
    for (uint32_t k = 0; k < kPoints; ++k)
        _coeffGroups.push_back(
            std::make_unique<dsp::ParGroupXP<double>>(30, Values(_coeffs[k]), _coeffPull, dsp::ParGroupInit::Zeroed));
    // The group starts from the live values, so the ones written to _bandGain above must already
    // be there.
    _gainGroup = std::make_unique<dsp::ParGroupXP<T>>(B, _bandGain, _gainPull, dsp::ParGroupInit::FromLive);
    // SetCrossFrequency would do nothing here: _crossFreq already holds the defaults, the request
    // would count as unchanged, and the coefficients would stay at zero.
    for (uint32_t k = 0; k < kPoints; ++k)
        _SetCrossFrequencyNow(k, DefaultFrequency(k));
    // Any count but one is metered as two here, because the constructor accepts every count;
    // CheckElementSetup is what turns away more than two channels.
    const unsigned meterChannels = numch == 1 ? 1 : 2;
    for (auto& m : _meters) {
        m->Setup(arranger.GetSampleRate(), meterChannels, 10, 10, 5, m->GetMaxHistorySeconds(), nullptr);
        m->Continue();
    }
}

// Cuts the buffer into B slices of frames times channels. With 64 stereo frames a slice has 128
// values, and band 3 starts at value 384. Returns false when no buffer has been provided.
template <class T, uint32_t B>
bool XoverLRElement<T, B>::CompleteSetup() {
    T* memory;
    if constexpr (std::is_same_v<T, float>)
        memory = this->_buffer32;
    else
        memory = this->_buffer64;
    if (memory == nullptr)
        return false;
    const size_t region = size_t(this->GetArranger().GetCycleFrames()) * _numch;
    for (uint32_t b = 0; b < B; ++b) {
        _bandBuffer[b] = memory + b * region;
        // The block carries unit gain because ProcessFrames already multiplies the band gain into
        // the samples.
        this->_outputs[b].block = AudioBlock<T>{_bandBuffer[b], T(1)};
    }
    return true;
}

// Has to run after CompleteSetup, since a band without a slice fails the check.
template <class T, uint32_t B>
bool XoverLRElement<T, B>::CheckElementSetup() {
    if (!Base::CheckElementSetup() || (_numch != 1 && _numch != 2) || this->_numSources != B)
        return false;
    for (T* buffer : _bandBuffer)
        if (buffer == nullptr)
            return false;
    return true;
}

// Numbers start again at zero in each group: with four bands, index 3 is Gain0 and index 7 is
// Loudness0.
template <class T, uint32_t B>
std::string XoverLRElement<T, B>::GetParameterName(uint32_t index) const {
    if (index >= kNumParameters)
        this->_ThrowExceptionInvalid(B == 4 ? "audioprocessor::Xover4LRElement::GetParameterName()"
                                            : "audioprocessor::Xover6LRElement::GetParameterName()",
                                     "wrong parameter index", index);
    if (index < kPoints)
        return "Freq" + std::to_string(index);
    if (index < kPoints + B)
        return "Gain" + std::to_string(index - kPoints);
    return "Loudness" + std::to_string(index - kPoints - B);
}

// Loudnesses get a constant type, which marks them as read-only; SetParameterValue refuses their
// indices as well.
template <class T, uint32_t B>
ParameterType XoverLRElement<T, B>::GetParameterType(uint32_t index) const {
    constexpr ParameterType kConst =
        std::is_same_v<T, float> ? ParameterType::ConstFloat32 : ParameterType::ConstFloat64;
    if (index < kPoints + B)
        return kFloatParameterType<T>;
    return index < kNumParameters ? kConst : ParameterType::None;
}

template <class T, uint32_t B>
ParameterRange XoverLRElement<T, B>::GetParameterRange(uint32_t index) const {
    if (index < kPoints)
        return ParameterRange::Of<T>(T(10), T(16000));
    if (index < kPoints + B)
        return ParameterRange::Of<T>(T(-20), T(20));
    if (index < kNumParameters)
        return ParameterRange::Of<T>(T(-70), T(0));
    return ParameterRange();
}

// Bands take the even rows and each point the odd row between the two bands it separates. With
// four bands, gains and loudnesses sit in rows 0, 2, 4 and 6 and frequencies in rows 1, 3 and 5;
// an index past the end gets the row after the last band.
template <class T, uint32_t B>
uint32_t XoverLRElement<T, B>::GetParameterGuiRow(uint32_t index) const {
    if (index < kPoints)
        return 2 * index + 1;
    if (index < kPoints + B)
        return 2 * (index - kPoints);
    if (index < kNumParameters)
        return 2 * (index - kPoints - B);
    return B == 4 ? 7 : 11;
}

template <class T, uint32_t B>
float XoverLRElement<T, B>::GetParameterGuiWidthFactor(uint32_t index) const {
    return index < kPoints ? 12.0f : index < kPoints + B ? 7.0f : index < kNumParameters ? 5.0f : 1.0f;
}

// Only the loudnesses have a colour of their own, one per band; other indices give 0.
template <class T, uint32_t B>
uint32_t XoverLRElement<T, B>::GetParameterGuiClr(uint32_t index) const {
    static const uint32_t kFour[4] = {8, 7, 4, 5};
    static const uint32_t kSix[6] = {8, 0, 7, 4, 5, 3};
    if (index < kPoints + B || index >= kNumParameters)
        return 0;
    return B == 4 ? kFour[index - kPoints - B] : kSix[index - kPoints - B];
}

template <class T, uint32_t B>
void XoverLRElement<T, B>::SetDefaultParameterValues() {
    for (uint32_t k = 0; k < kPoints; ++k)
        SetCrossFrequency(k, DefaultFrequency(k));
    for (uint32_t b = 0; b < B; ++b)
        SetBandGainDb(b, T(0));
}

// Frequencies and gains come back as last requested, even while the live values still glide
// towards them. A gain is stored as a linear factor and converted back to dB here.
template <class T, uint32_t B>
bool XoverLRElement<T, B>::GetParameterValue(uint32_t index, T& value) const {
    if (index >= kNumParameters || !this->_CheckParameterIndexAndType(index, GetParameterType(index)))
        return false;
    if (index < kPoints)
        value = _crossFreq[index].load(std::memory_order_relaxed);
    else if (index < kPoints + B)
        value = dsp::ValueToDb(_gainRequested[index - kPoints].load(std::memory_order_relaxed));
    else
        value = _loudness[index - kPoints - B].Read(_loudnessHold);
    return true;
}

// True means that index and type fit. It is also returned when the setter clamps the value or
// drops it.
template <class T, uint32_t B>
bool XoverLRElement<T, B>::SetParameterValue(uint32_t index, const T& value) {
    if (index >= kPoints + B || !this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        return false;
    if (index < kPoints)
        SetCrossFrequency(index, value);
    else
        SetBandGainDb(index - kPoints, value);
    return true;
}

template <class T, uint32_t B>
void XoverLRElement<T, B>::_SetCrossFrequencyNow(uint32_t point, T hz) {
    Coeffs next;
    next.SetCoefficients(double(hz), double(this->GetArranger().GetSampleRate()));
    _crossFreq[point].store(hz, std::memory_order_relaxed);
    WaitForCoefficientHandOver(*_coeffGroups[point], _cycleRunning);
    _coeffGroups[point]->RequestValuesNow(Values(next));
}

template <class T, uint32_t B>
void XoverLRElement<T, B>::SetCrossFrequency(uint32_t point, T hz) {
    // NaN fails every comparison and would pass the clamps below.
    if (point >= kPoints || !(hz == hz) || hz == _crossFreq[point].load(std::memory_order_relaxed))
        return;
    // The neighbours are the limits, so the points cannot cross but may coincide. With the
    // four-band defaults, a request of 50 Hz for point 1 ends at 100 Hz, the value of point 0. The
    // outermost points are bounded by 10 and 16000 Hz instead.
    const T lower = point == 0 ? T(10) : _crossFreq[point - 1].load(std::memory_order_relaxed);
    const T upper = point == kPoints - 1 ? T(16000) : _crossFreq[point + 1].load(std::memory_order_relaxed);
    hz = hz < lower ? lower : hz;
    hz = hz > upper ? upper : hz;
    const double rate = double(this->GetArranger().GetSampleRate());
    // A split at or above half the sample rate cannot be computed. At 22050 Hz the bound is 11025
    // Hz, so a request of 12000 Hz for the last point is dropped and the old frequency stays.
    if (hz <= T(0) || double(hz) >= 0.5 * rate)
        return;
    Coeffs next;
    next.SetCoefficients(double(hz), rate);
    _crossFreq[point].store(hz, std::memory_order_relaxed);
    // This can hold the caller for about a second, and the request follows even if the wait runs
    // out. Do not call it from the thread that runs the cycle: that cycle could not go on and take
    // the pending request meanwhile.
    WaitForCoefficientHandOver(*_coeffGroups[point], _cycleRunning);
    _coeffGroups[point]->RequestValues(Values(next));
}

// Clamps to 20 dB either way and ignores NaN. Unlike a frequency change, a gain request does not
// go through the hand-over wait.
template <class T, uint32_t B>
void XoverLRElement<T, B>::SetBandGainDb(uint32_t band, T db) {
    if (band >= B || !(db == db))
        return;
    db = db < T(-20) ? T(-20) : db > T(20) ? T(20) : db;
    const T linear = dsp::DbToValue(db);
    _gainRequested[band].store(linear, std::memory_order_relaxed);
    _gainGroup->RequestValue(band, linear);
}

// The channel count is a template argument so that the inner loop has a fixed length and the
// interleaving step is known at compile time.
template <class T, uint32_t B>
template <uint32_t NCh>
void XoverLRElement<T, B>::ProcessFrames(const T* in, T g, uint32_t frames) {
    double band[B];
    for (uint32_t f = 0; f < frames; ++f) {
        const size_t at = size_t(f) * NCh;
        for (uint32_t c = 0; c < NCh; ++c) {
            // The gain of the source block is applied in the sample type; only the product is
            // widened for the double filters.
            const double x = double(T(in[at + c] * g));
            const auto [l, h] = Split(1, c, x);
            std::tie(band[0], band[1]) = Split(0, c, l);
            if constexpr (B == 4) {
                std::tie(band[2], band[3]) = Split(2, c, h);
            } else {
                const auto [m, u] = Split(3, c, h);
                std::tie(band[2], band[3]) = Split(2, c, m);
                std::tie(band[4], band[5]) = Split(4, c, u);
            }
            for (uint32_t b = 0; b < B; ++b)
                _bandBuffer[b][at + c] = T(band[b]) * _bandGain[b];
        }
        // Metering follows the gain, so the displayed loudness includes it. One frame at a time is
        // passed because the held maximum below is updated at every frame.
        for (uint32_t b = 0; b < B; ++b)
            _meters[b]->Process(_bandBuffer[b] + at, 1);
        // The groups advance only after all channels of the frame are done, so both channels of a
        // frame see the same coefficients and gains.
        for (auto& group : _coeffGroups)
            group->AdvanceOneSample();
        _gainGroup->AdvanceOneSample();
        for (uint32_t b = 0; b < B; ++b)
            _loudness[b].Update(T(_meters[b]->Loudness_S()));
    }
}

// Computes all bands in one pass, since they share the splits near the root of the tree. The
// second branch takes every count but one as stereo and so relies on CheckElementSetup.
template <class T, uint32_t B>
void XoverLRElement<T, B>::_ProvideOutputBlocksForAllSources() {
    // Set before the source is pulled, so the time spent upstream counts as part of the cycle. The
    // release store pairs with the acquire load in WaitForCoefficientHandOver.
    _cycleRunning.store(true, std::memory_order_release);
    this->_PullSourceBlock();
    const uint32_t frames = this->GetArranger().GetCycleFrames();
    if (_numch == 1)
        ProcessFrames<1>(this->_inBlock.data, this->_inBlock.gain, frames);
    else
        ProcessFrames<2>(this->_inBlock.data, this->_inBlock.gain, frames);
    _cycleRunning.store(false, std::memory_order_release);
}

}  // namespace audioprocessor
