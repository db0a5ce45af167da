#pragma once

// Sums N inputs of one channel count into one output. Every input is in the mix, muted or solo
// and has a gain in dB; gain and mode changes glide along one short exponential ramp shared by
// all inputs. For display the element measures the loudness (BS.1770) of every input after its
// gain and of the output, as momentary, short-term, 10-second integrated loudness or the upper
// bound of the loudness range, and holds the loudest value until a read finds it older than
// 20 ms. The sum is neither clipped nor limited.
//
// Threads: setters run on control threads, one at a time under the element's own lock, which the
// cycle never takes. Gain dB, modes and the indication are atomics; the linear gain targets reach
// the cycle as one whole set through a parameter group, taken at the start of a cycle. The
// cycle never allocates, locks or waits: meters, frames and ramp rows are made at construction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/held-extreme.h"
#include "audioprocessor/typical-element-bases.h"
#include "levels/level_helpers.h"
#include "meters/loudness_meter.h"
#include "smoothing/par_group_xp.h"

namespace audioprocessor {

enum class MixerInMode : int32_t { InMix = 0, Muted = 1, Solo = 2 };

template <class T>
class MixerNx1Element final : public MultyDstSingleSrcBasicElement<T> {
    using Base = MultyDstSingleSrcBasicElement<T>;

public:
    // Presets are outside input: more inputs than this make the constructor throw
    // std::invalid_argument.
    static constexpr uint32_t kMaxInputs = 64;

    MixerNx1Element(AArranger& arranger, std::string_view const& name, uint32_t numInputs, uint32_t numch,
                    T pullmsecs);
    ~MixerNx1Element() override;

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::MixerNx1; }
    std::string GetDescription() const override { return "Nx1 Mixer Element"; }

    size_t GetRequiredBuffer32Size() const override;
    size_t GetRequiredBuffer64Size() const override;
    bool CompleteSetup() override;
    bool CheckElementSetup() override;

    uint32_t GetNumberOfParameters() const override { return 3 * _numInputs + 2; }
    std::string GetParameterName(uint32_t index) const override;
    ParameterType GetParameterType(uint32_t index) const override;
    ParameterRange GetParameterRange(uint32_t index) const override;
    uint32_t GetParameterGuiRow(uint32_t index) const override;
    float GetParameterGuiWidthFactor(uint32_t index) const override;
    uint32_t GetParameterGuiClr(uint32_t index) const override;
    void SetDefaultParameterValues() override;

    // Wrong index or type: the "wrong parameter index" invalid-argument error.
    bool GetParameterValue(uint32_t index, int32_t& value) const override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const int32_t& value) override;
    // A gain that is not finite is refused (false, nothing changes).
    bool SetParameterValue(uint32_t index, const T& value) override;
    uint32_t GetEnumParameterNumValues(uint32_t index) const override;
    std::string EnumParameterToString(uint32_t index, int32_t value) const override;
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override;

    // An input at or beyond N is ignored; so is a gain that is not finite. Neither clamps: a mode
    // number outside the enumeration is stored and changes no gain.
    void SetGainDb(uint32_t input, T db);
    void SetChMode(uint32_t input, MixerInMode mode);

    // The frames of every glide.
    uint32_t RampSteps() const { return _ramp.NumSteps(); }

    void _ProvideOutputBlockForSource() override;

private:
    // Input i's meter and held loudness; record N is the output's.
    struct MeterRecord {
        BS1770::AudioLoudnessMeter meter{10, 7};
        HeldMaximum<T> held{T(-70), T(-200)};
    };

    static uint32_t _CheckedInputs(uint32_t numInputs);
    bool _IsMode(uint32_t index) const { return index < 2 * _numInputs && index % 2 == 0; }
    bool _IsIndication(uint32_t index) const { return index == 2 * _numInputs; }
    [[noreturn]] void _WrongIndex(const char* method, uint32_t index) const {
        this->_ThrowExceptionInvalid(method, "wrong parameter index", index);
    }
    // Under _lock: the target of input i from its gain, or 0.
    void _TargetFromGain(uint32_t i) { _pending[i] = dsp::DbToValue(_gainDb[i].load(std::memory_order_relaxed)); }
    // Under _lock: hands the pending targets to the cycle (nothing when none changed).
    void _Publish() { _ramp.RequestValues(_pending.get()); }
    T _Indicated(const BS1770::AudioLoudnessMeter& meter, int32_t indication) const;
    // Frames [first, first + count) of the cycle, none of them past the end of a meter block
    // but maybe the last.
    void _MixSegment(uint32_t first, uint32_t count, const T* rows, int32_t indication);
    void _Measure(MeterRecord& record, const T* frames, uint32_t count, int32_t indication);

    const uint32_t _numInputs;
    const uint32_t _holdFrames;
    const uint32_t _cycleFrames;
    // Frames of one meter block (100 ms): meter values change only at the end of one.
    const uint32_t _meterBlock;
    std::vector<std::string> _names;

    // Control side.
    mutable std::mutex _lock;
    std::unique_ptr<std::atomic<T>[]> _gainDb;
    std::unique_ptr<std::atomic<int32_t>[]> _mode;
    std::unique_ptr<T[]> _pending;
    std::atomic<int32_t> _indication{0};

    // Processing side: the current gains the ramp moves, one row of them per frame while it runs,
    // the meters, and the weighted frames of one input.
    std::unique_ptr<T[]> _gains;
    dsp::ParGroupXP<T> _ramp;
    std::unique_ptr<T[]> _rows;
    std::unique_ptr<MeterRecord[]> _meters;
    std::unique_ptr<T[]> _weighted;
    uint32_t _toBlockEnd;
    T* _outBegin = nullptr;
    T* _outEnd = nullptr;
};

extern template class MixerNx1Element<float>;
extern template class MixerNx1Element<double>;

}  // namespace audioprocessor
