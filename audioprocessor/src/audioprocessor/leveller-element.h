#pragma once

// Automatic level control: two gains that multiply bring the programme towards a target level.
// The slow leveller compares a measured level (frame peak, true peak, or momentary, short-term
// or integrated loudness) with a tolerance window around the target and follows the gain that
// would bring it into the window with time constants of seconds; it freezes while the programme
// pauses and returns to 0 dB after a long silence, which also restarts the loudness measurement.
// The fast leveller compares momentary with short-term loudness every 100 ms and corrects short
// deviations within +-15 dB. The product reaches the samples along a short exponential ramp,
// optionally applied to the input delayed by 400 ms (look-ahead). At most 8 channels.
//
// Threads: setters run on control threads, one at a time under the element's own lock, which the
// cycle never takes. Everything the cycle works with crosses as one record (targets, gain bounds,
// detector and fast factors, timeout, mode and flags) through a sequence-counted slot, taken at
// the start of a cycle; the loudness window crosses by a flag that the cycle takes at its end, so
// the meter is set up again only on the audio thread, within the storage reserved at
// construction. Meters cross back as atomics. The cycle never allocates, locks or waits.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "audioprocessor/parameter-table.h"
#include "audioprocessor/typical-element-bases.h"
#include "dynamics/peak_detector.h"
#include "dynamics/seq_slot.h"
#include "math/table_exp.h"
#include "meters/loudness_meter.h"
#include "meters/true_peak_meter.h"

namespace audioprocessor {

enum class LevellerMode : int32_t {
    PeakMeter = 0,
    TruePeakMeter = 1,
    MLoudness = 2,
    SLoudness = 3,
    ILoudness = 4,
    RmsMeter = 5,  // a text only: selecting it selects I-Loudness
};

// The fast-gain meter's hold: the processing side offers the fast gain after each update and the
// hold takes it when it lies further from 1 than the held value; a display read releases the hold
// to 1 once it is older than the hold time. The processing side writes under a sequence count
// and never waits; a read copies value and age consistently and releases exactly the value it
// read, never one the processing side held after it.
template <class T>
class FastGainHold {
public:
    // Processing side: the fast gain after an update made in frame `frame` (counted from 0).
    void Offer(T gain, uint64_t frame) {
        const uint64_t seq = _seq.load(std::memory_order_relaxed);
        const T held =
            seq == _released.load(std::memory_order_relaxed) ? T(1) : _value.load(std::memory_order_relaxed);
        if (!((gain > T(1) && gain > held) || (gain < T(1) && gain < held)))
            return;
        _seq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        _value.store(gain, std::memory_order_relaxed);
        _changedAt.store(frame, std::memory_order_relaxed);
        _seq.store(seq + 2, std::memory_order_release);
    }
    // Processing side: the frames processed so far (the end of the last cycle).
    void SetFramesDone(uint64_t frames) { _framesDone.store(frames, std::memory_order_relaxed); }

    // Reading side: the held gain; released to 1 afterwards when it changed more than
    // `holdFrames` frames ago.
    T Read(uint32_t holdFrames) {
        uint64_t seq = 0, at = 0;
        T value = T(1);
        // The writer holds the count odd for a few stores once per 100 ms at most.
        for (int tries = 0; tries < 1000; ++tries) {
            seq = _seq.load(std::memory_order_acquire);
            value = _value.load(std::memory_order_relaxed);
            at = _changedAt.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((seq & 1) == 0 && _seq.load(std::memory_order_relaxed) == seq)
                break;
        }
        if (seq == _released.load(std::memory_order_relaxed))
            return T(1);
        if (_framesDone.load(std::memory_order_relaxed) - at > holdFrames)
            _released.store(seq, std::memory_order_relaxed);
        return value;
    }

private:
    std::atomic<uint64_t> _seq{0};
    std::atomic<uint64_t> _released{UINT64_MAX};
    std::atomic<T> _value{T(1)};
    std::atomic<uint64_t> _changedAt{0};
    std::atomic<uint64_t> _framesDone{0};
};

template <class T>
class LevellerElement final : public TableParameters<T, SingleDstSingleSrcBasicElement<T>, LevellerElement<T>> {
    using Base = TableParameters<T, SingleDstSingleSrcBasicElement<T>, LevellerElement<T>>;

public:
    enum Param : uint32_t {
        kBypass,
        kMode,
        kTargetLevel,
        kLowerTolerance,
        kUpperTolerance,
        kPauseThreshold,
        kRet0dBThreshold,
        kMaxAmplification,
        kMinAttenuation,
        kEnvelopeRaising,
        kEnvelopeFalling,
        kPauseDetTime,
        kRet0dBTimeout,
        kILoudnessWindow,
        kFastTolerance,
        kFastRaising,
        kFastFalling,
        kLookAhead,
        kControlChainValue,
        kControlPauseValue,
        kSlowLevellerGain,
        kFastLevellerGain,
        kNumParameters
    };
    // The frame work area: more channels fail set-up.
    static constexpr uint32_t kMaxChannels = 8;

    LevellerElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs);

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::Leveller; }
    std::string GetDescription() const override { return "Leveller Element"; }

    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? _AreaSamples() : 0; }
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? _AreaSamples() : 0; }
    bool CompleteSetup() override;
    // 1 to 8 channels, with its work memory laid out.
    bool CheckElementSetup() override;

    static constexpr const char* kParameterNameMethod = "audioprocessor::LevellerElement::GetParameterName()";
    static constexpr uint32_t kGuiRowPastTable = 8;
    static constexpr uint32_t kGuiClrPastTable = 0;
    static const ParamRow& Row(uint32_t index);
    bool DoesElementHaveBuiltinParameterCheck() const override { return true; }
    void SetDefaultParameterValues() override;

    bool GetParameterValue(uint32_t index, int32_t& value) const override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const int32_t& value) override;
    bool SetParameterValue(uint32_t index, const T& value) override;
    uint32_t GetEnumParameterNumValues(uint32_t index) const override;
    std::string EnumParameterToString(uint32_t index, int32_t value) const override;
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override;

    // Setters: a value that is not finite is refused (false); others are clamped to the
    // parameter's range and true.
    void SetBypass(bool bypass);
    void SetDelayOn(bool on);
    // 0 to 4 as they are; any other value selects 4 (I-Loudness).
    void SetLevellerMode(int32_t mode);
    bool SetLevellerTargetDbfs(T dbfs);
    bool SetLevellerLowerToleranceDb(T db);
    bool SetLevellerUpperToleranceDb(T db);
    // At most LowerTolerance and at least Ret0dBThreshold.
    bool SetLevellerPauseThresholdDb(T db);
    // At most PauseThreshold.
    bool SetLevellerRevert0dbThresholdDb(T db);
    bool SetLevellerMaxAmplificationDb(T db);
    bool SetLevellerMinAttenuationDb(T db);
    bool SetLevellerEnvelopeRaisingTime(T seconds);
    bool SetLevellerEnvelopeFallingTime(T seconds);
    bool SetLevellerPauseDynamicTime(T ms);
    // Also restarts the count of silent frames.
    bool SetLevellerRevert0dbTimeout(T ms);
    // Taken by the loudness meter at the end of the next cycle (which restarts its measurement).
    bool SetLevellerILoudnessWindow(T seconds);
    bool SetFastLevellerToleranceDb(T db);
    bool SetFastLevellerRaisingTime(T ms);
    bool SetFastLevellerFallingTime(T ms);

    // Processing side, for tests and measurements (read between cycles): the two gains, the
    // returns to 0 dB so far, the look-ahead in frames, and the window the loudness meter uses.
    T SlowGain() const { return _run.slowGain; }
    T FastGain() const { return _run.fastGain; }
    uint64_t ReturnsToUnity() const { return _returnsToUnity; }
    uint32_t DelayFrames() const { return _delayFrames; }
    unsigned MeterWindowSeconds() const { return _meterWindow; }

    void _ProvideOutputBlockForSource() override;

private:
    // Control side, under _lock.
    struct Settings {
        bool bypass = false;
        bool delayOn = true;
        int32_t mode = int32_t(LevellerMode::SLoudness);
        T target = T(-15);
        T lowerTol = T(-1);
        T upperTol = T(3);
        T pauseThr = T(-20);
        T ret0Thr = T(-32);
        T maxAmp = T(20);
        T minAtt = T(-24);
        T envRaising = T(20);
        T envFalling = T(16);
        T pauseTime = T(999);
        T ret0Timeout = T(250);
        T window = T(10);
        T fastTol = T(2);
        T fastRaising = T(100);
        T fastFalling = T(500);
    };
    // What the cycle works with, handed over whole.
    struct Live {
        T lower, upper, freeze, ret0, minGain, maxGain;
        T fastRaise, fastFall, fastTol;
        dsp::PeakDetector::Factors envelope, pause;
        // The envelope's initialisation: n feedings of 1.0, n = whole (1 + EnvelopeRaising) s.
        uint64_t envelopeInitFrames;
        uint32_t timeoutFrames;
        uint32_t timeoutGeneration;
        int32_t mode;
        bool bypass, delayOn;
    };
    // The meter's values for the frames between two of its block ends, as the cycle reads them.
    struct MeterView {
        double m, s;
        T level;  // modes 2 to 4: the measured level, linear
        // Modes 2 to 4: the meter has a value (none for the first 400 ms or 3 s after a start or
        // a return to 0 dB, or before the first gated block); always for the peak modes.
        bool known;
    };

    size_t _AreaSamples() const {
        return (size_t(_delayFrames) + this->GetArranger().GetCycleFrames()) * this->_numChans;
    }
    // Under _lock: the record from the settings, published.
    void _Publish();
    // Stores a clamped value into `field` and publishes, unless it is unchanged.
    bool _Store(T Settings::*field, uint32_t index, T value);
    T _LevelFromDb(double db) const;
    MeterView _ReadMeter(int32_t mode) const;
    void _FeedMeter(const T* frames, uint32_t count, T gain);
    void _SetupMeterWindow(unsigned seconds);
    void _InitialiseEnvelope(dsp::PeakDetector& envelope) const;
    template <uint32_t N>
    void _Process(const T* in, T gIn, uint32_t numch);

    const uint32_t _rate;
    const uint32_t _holdFrames;
    const uint32_t _fastInterval;
    const uint32_t _delayFrames;
    const T _rampFactor;
    const uint32_t _rampLength;
    const dsp::math::TableExp& _exp;

    mutable std::mutex _lock;
    Settings _settings;
    uint32_t _timeoutGeneration = 0;
    dsp::SeqSlot<Live> _slot;
    std::atomic<unsigned> _windowSeconds{10};
    std::atomic<bool> _windowChanged{false};

    // Processing side.
    Live _live{};
    uint64_t _liveTaken = 0;
    // The state that runs from frame to frame: copied into the loop, so that the stores into the
    // output area leave it in registers, and back after it.
    struct Running {
        dsp::PeakDetector envelope;
        dsp::PeakDetector pause;
        T slowGain = T(1);
        T fastGain = T(1);
        T gainTarget = T(1);
        T gain = T(1);
        uint32_t rampLeft = 0;
        uint32_t fastCount = 0;
        uint32_t silentFrames = 0;
        // Returned to 0 dB and still silent: the loudness is measured afresh when the programme
        // comes back, not over the silence before it.
        bool afterReturn = false;
        T level = T(1);       // the last measured level
        T pauseLevel = T(1);  // the last pause envelope
    };
    Running _run;
    BS1770::AudioLoudnessMeter _meter;
    BS1770::AudioLevelTruePeakMeter _truePeak;
    unsigned _meterWindow = 10;
    MeterView _view{};
    uint64_t _frames = 0;
    uint64_t _returnsToUnity = 0;
    T* _outBegin = nullptr;
    T* _outEnd = nullptr;
    T* _delayBegin = nullptr;
    T* _delayEnd = nullptr;
    T* _delayPos = nullptr;

    // Written by the processing side at a cycle's end, read by displays.
    std::atomic<T> _levelOut{T(1)};
    std::atomic<T> _pauseOut{T(1)};
    std::atomic<T> _slowOut{T(1)};
    mutable FastGainHold<T> _hold;
};

extern template class LevellerElement<float>;
extern template class LevellerElement<double>;

}  // namespace audioprocessor
