#pragma once

// Silences a mono or stereo signal while it stays below a threshold. The open/closed decision is
// the noise-gate control's (a peak detector with attack and release, a threshold and a hold
// time); the element opens the gate at once from the frame after the control reports open, and
// closes it along a short exponential ramp once the control's hold has run out. An output gain
// follows the gate; a bypass keeps the gate open. Two read-only parameters show the detector
// level (held until a read finds it older than 20 ms) and the gain applied in the last frame.
//
// Threads: setters run on control threads, one at a time under the element's own lock, which the
// cycle never takes. The gate settings reach the cycle whole through the control's own hand-over;
// the bypass and the output-gain target are atomics taken at the start of the next cycle. The
// cycle never allocates, locks or waits.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "audioprocessor/held-extreme.h"
#include "audioprocessor/parameter-table.h"
#include "audioprocessor/work-area-element.h"
#include "dynamics/noise_gate_control.h"

namespace audioprocessor {

template <class T>
class NoiseGateElement final : public TableParameters<T, WorkAreaElement<T>, NoiseGateElement<T>> {
    using Base = TableParameters<T, WorkAreaElement<T>, NoiseGateElement<T>>;

public:
    enum Param : uint32_t {
        kBypass,
        kThreshold,
        kDelay,
        kAttack,
        kRelease,
        kGain,
        kControlChain,
        kCurrentGain,
        kNumParameters
    };

    NoiseGateElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs);

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::NoiseGate; }
    std::string GetDescription() const override { return "Noise Gate Element"; }
    // One channel or two: the stereo path reads the frame as a pair of samples.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && (this->_numChans == 1 || this->_numChans == 2);
    }

    static constexpr const char* kParameterNameMethod = "audioprocessor::NoiseGateElement::GetParameterName()";
    static constexpr uint32_t kGuiRowPastTable = 3;
    static constexpr uint32_t kGuiClrPastTable = 0;
    static const ParamRow& Row(uint32_t index);
    void SetDefaultParameterValues() override;

    bool GetParameterValue(uint32_t index, int32_t& value) const override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const int32_t& value) override;
    bool SetParameterValue(uint32_t index, const T& value) override;
    uint32_t GetEnumParameterNumValues(uint32_t index) const override;
    std::string EnumParameterToString(uint32_t index, int32_t value) const override;
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override;

    void SetBypass(bool bypass) { _bypass.store(bypass, std::memory_order_relaxed); }
    // The gate settings: a value the control refuses (a threshold outside -130 ... -6 dB, an
    // attack or release not above 0, a negative hold, NaN) returns false and the old one stays.
    // None clamps.
    bool SetNgThresholdDb(T db);
    bool SetNgOffDelay(T ms);
    bool SetNgPdAttack(T ms);
    bool SetNgPdRelease(T ms);
    // Not clamped; a gain that is not finite is ignored (false).
    bool SetOutputGainDb(T db);

    // The frames of the closing glide.
    uint32_t RampSteps() const { return _steps; }

    void _ProvideOutputBlockForSource() override;

private:
    bool _SetGateValue(double dsp::NoiseGateControlPars::*field, T value);
    template <uint32_t N>
    void _Process();

    const uint32_t _holdFrames;
    const T _pull;
    const uint32_t _steps;

    // Control side, under _lock.
    mutable std::mutex _lock;
    dsp::NoiseGateControlPars _pars;
    // Read by both sides.
    std::atomic<bool> _bypass{false};
    std::atomic<T> _outTarget{T(1)};
    std::atomic<uint32_t> _outChanges{0};
    std::atomic<T> _applied{T(0)};
    mutable HeldMaximum<T> _level{T(0)};

    // Processing side. Index 0 the gate gain, 1 the output gain.
    dsp::NoiseGateControl _control;
    bool _open = false;
    T _current[2] = {T(0), T(1)};
    T _active[2] = {T(0), T(1)};
    T _pending[2] = {T(0), T(1)};
    uint32_t _stepsLeft = 0;
    bool _changed = false;
    bool _jump = false;
    uint32_t _outTaken = 0;
};

extern template class NoiseGateElement<float>;
extern template class NoiseGateElement<double>;

}  // namespace audioprocessor
