#pragma once

// The measuring points of a processor. A meter element has one input and no output: each cycle,
// after the outputs, it pulls the block of the element it listens to (which makes the graph
// compute that branch even when no output needs it) and feeds it to a universal meter, then
// copies the readings into the record the caller handed it for the cycle.
//
// UniMeterElement measures into the caller's record; NullUniMeterElement asks for none, so it
// only pulls its branch; TestUniMeterElement measures everything into a record of its own (the
// generator's tester).
//
// ConfigureMeter may run on a control thread while cycles run. It and the measurement exclude
// each other through two flags: each side raises its own flag first and only then looks at the
// other's (sequentially consistent), so at most one of them proceeds; a measurement that finds
// a reconfiguration under way is skipped, and ConfigureMeter waits (1 ms polls) for a running
// measurement to end.

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/element-connections.h"
#include "levels/level_helpers.h"
#include "meters/audio_uni_meter.h"

namespace audioprocessor {

// One cycle's readings; room for two channels.
struct MeterResultData {
    dsp::LoudnessValuesMS loudness;
    double plainPeak[2];
    double truePeak[2];
    double rms[2];
    double correlation;

    // Every level -6140, the loudness flag 0, correlation 0.
    MeterResultData& Clear() {
        loudness.Clear();
        for (int c = 0; c < 2; ++c) {
            plainPeak[c] = -6140.0;
            truePeak[c] = -6140.0;
            rms[c] = -6140.0;
        }
        correlation = 0.0;
        return *this;
    }
};

template <class T, class R>
class AMeasureElementBase : public AElementWithDestination<T, AMeasureElement> {
    using Dst = AElementWithDestination<T, AMeasureElement>;

public:
    AMeasureElementBase(AArranger& arranger, std::string_view const& name) : Dst(arranger, name) {}

    void StartCycle() override {
        _measureBuffer = nullptr;
        this->_inBlock.data = nullptr;
    }
    void _SetMeasureBuffer(void* buffer) override { _measureBuffer = buffer; }
    void _DoCycleAndPerformMeasurement() override {
        this->_PullSourceBlock();
        _PerformMeasurement(static_cast<R*>(_measureBuffer));
    }
    virtual void _PerformMeasurement(R* result) = 0;

protected:
    void* _measureBuffer = nullptr;
};

template <class T>
class UniMeterElement : public AMeasureElementBase<T, MeterResultData> {
    using Base = AMeasureElementBase<T, MeterResultData>;

public:
    UniMeterElement(AArranger& arranger, std::string_view const& name, const dsp::AudioUniMeterConfig& config)
        : Base(arranger, name), _meter(dsp::CreateAudioUniMeter(&config)) {
        _meter->Start();
    }

    ElementType GetElementType() const override { return ElementType::UniMeter; }
    std::string GetDescription() const override { return "Metering Point Element"; }

    // A null source keeps the channel count of the previous one.
    void ConnectSource(IElementSource<T>* source) override {
        this->_connectedSource = source;
        if (source != nullptr)
            _numChans = source->GetSourceNumChans();
    }
    uint32_t GetDestNumChans() const override { return _numChans; }
    bool IsMeasureBufferNeeded() const override { return true; }
    // The record has room for two channels.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && (_numChans == 1 || _numChans == 2);
    }

    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    void SetDefaultParameterValues() override {}

    // Control side: a new configuration, every reading cleared, measuring restarted. Waits for
    // a measurement under way to end; measurements that start meanwhile are skipped.
    void ConfigureMeter(const dsp::AudioUniMeterConfig* config) {
        std::lock_guard<std::mutex> lock(_configureLock);
        _reconfiguring.store(true);
        while (_measuring.load()) {
            timespec wait{0, 1000000};
            timespec left{};
            while (nanosleep(&wait, &left) != 0 && errno == EINTR)
                wait = left;
        }
        _meter->MeterConfigure(config);
        _meter->ClearEverything();
        _meter->Start();
        _reconfiguring.store(false);
    }
    // Cycle thread or between cycles.
    void ClearEverything() { _meter->ClearEverything(); }
    void ClearMaxValues() { _meter->ClearMaxValues(); }
    void ResetStart() {
        _meter->implClearIntegralValues();
        _meter->Start();
    }

    void _PerformMeasurement(MeterResultData* result) override {
        if (result == nullptr || this->_inBlock.data == nullptr)
            return;
        _measuring.store(true);
        if (_reconfiguring.load()) {
            _measuring.store(false);
            return;
        }
        const T g = this->_inBlock.gain;
        const double gainDb = g == T(1) ? 0.0 : double(dsp::ValueToDb(g));
        const AArranger& a = this->GetArranger();
        _meter->ProcessAudioData(this->_inBlock.data, a.GetCycleFrames(), a.GetSampleRate(), _numChans,
                                 sizeof(T) * 8, true, nullptr, gainDb);
        _meter->GetLoudnessValuesMS(result->loudness);
        result->correlation = _meter->GetCorrelation();
        for (uint32_t c = 0; c < _numChans && c < 2; ++c) {
            result->plainPeak[c] = _meter->GetPlainPeak(c);
            result->truePeak[c] = _meter->GetTruePeak(c);
            result->rms[c] = _meter->GetRmsValue(c);
        }
        _measuring.store(false);
    }

protected:
    uint32_t _numChans = 0;
    std::unique_ptr<dsp::IAudioUniMeter> _meter;
    std::atomic<bool> _measuring{false};
    std::atomic<bool> _reconfiguring{false};
    // Two control threads must not reconfigure at once.
    std::mutex _configureLock;
};

template <class T>
class NullUniMeterElement final : public UniMeterElement<T> {
public:
    using UniMeterElement<T>::UniMeterElement;
    ElementType GetElementType() const override { return ElementType::NullUniMeter; }
    std::string GetDescription() const override { return "Null Metering Point Element"; }
    bool IsMeasureBufferNeeded() const override { return false; }
};

template <class T>
class TestUniMeterElement final : public UniMeterElement<T> {
public:
    TestUniMeterElement(AArranger& arranger, std::string_view const& name)
        : UniMeterElement<T>(arranger, name, AllComponents()) {
        _meterResult.Clear();
        this->_measureBuffer = &_meterResult;
    }

    ElementType GetElementType() const override { return ElementType::TestUniMeter; }
    std::string GetDescription() const override { return "Test Metering Point Element"; }
    bool IsMeasureBufferNeeded() const override { return false; }
    void StartCycle() override { this->_inBlock.data = nullptr; }
    // The readings of the last measurement.
    const MeterResultData* GetMeterResult() const { return &_meterResult; }

private:
    static dsp::AudioUniMeterConfig AllComponents() {
        dsp::AudioUniMeterConfig config{};
        config.Init();
        return config;
    }

    MeterResultData _meterResult;
};

}  // namespace audioprocessor
