/*
 * Fills one block of samples per cycle and, while a test runs, advances a small state machine in
 * the same cycle before the samples are made. Control threads change _controlState under a lock
 * and leave gain and frequency in Request objects. The cycle takes those, copies the tester's
 * readings, offers a finished graph to the worker, acts on the state and then writes the buffer. A
 * pass goes from Stop through Start and Run back to Stop. CompleteSetup has to run before the
 * first cycle, because it finds the buffer and the tester.
 */
#pragma once

// The test-signal generator: a source element without inputs that plays a sine, white noise or
// pink noise at a level in dB (and, for the sine, a frequency in Hz), both gliding to new values.
// Paired with its tester, the test meter named after it plus ".Meter" that measures what the
// processor makes of the signal, it runs measurement passes:
//   - the frequency test ("Control.Freq") plays a 0 dB sine at 96 frequencies from 10 Hz to 22 kHz;
//   - the level test ("Control.Amp") plays the set frequency at every whole level from -100 dB
//     to +20 dB.
// Each step waits until the tester's maxima stop rising for one second and records them; after
// the last step the response graph is drawn into the work folder (AFR_... or SCF_....png) by a
// worker thread.
//
// Threads: cycles run on the audio thread; parameters are read and written from a control thread
// while cycles run. Requests are refused while a pass runs (but for the running test's Stop), so
// the control side only ever hands over new targets, which the cycle takes at its start.

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "audioprocessor/arranger.h"
#include "audioprocessor/element-connections.h"
#include "audioprocessor/generator-support.h"
#include "audioprocessor/meter-elements.h"
#include "filters/pink_filter.h"
#include "generators/audio_sin_gen.h"
#include "levels/level_helpers.h"
#include "random/Random.h"
#include "smoothing/exp_pull_factor.h"
#include "smoothing/smoothed_value.h"

namespace audioprocessor {

// The source side of a generator: casts, per-cycle reset and the set-up check.
template <class T>
class AGeneratorElementBase : public AElementBase, public AElementWithSource<T> {
public:
    AGeneratorElementBase(AArranger& arranger, std::string_view const& name, uint32_t numch)
        : AElementBase(arranger, name), AElementWithSource<T>(numch) {}

    // Drops the block of the previous cycle; _ProvideOutputBlockForSource sets it again once the
    // buffer holds new samples.
    void StartCycle() override { this->_block.Clear(); }
    bool CheckElementSetup() override { return AElementBase::CheckElementSetup() && this->_numChans != 0; }
    operator IElementSource<T>*() override { return this; }
    operator AElementBase*() override { return this; }
    operator const AElementBase*() const override { return this; }
};

template <class T>
class GeneratorElement final : public AGeneratorElementBase<T> {
    using Base = AGeneratorElementBase<T>;
    using PassRecord = generator_detail::PassRecord;

public:
    static constexpr uint32_t kFrequencySteps = 96;
    static constexpr int32_t kLowestLevelDb = -100;
    static constexpr int32_t kHighestLevelDb = 20;

    GeneratorElement(AArranger& arranger, std::string_view const& name, uint32_t numch, T pullmsecs);
    ~GeneratorElement() override;

    using AElementBase::GetParameterValue;
    using AElementBase::SetParameterValue;

    ElementType GetElementType() const override { return ElementType::Generator; }
    std::string GetDescription() const override { return "Generator Element"; }

    // Just one of the two sizes is non-zero, the one for T, and CompleteSetup picks the matching
    // buffer. With 512 frames and two channels it is 1024 samples.
    size_t GetRequiredBuffer32Size() const override { return std::is_same_v<T, float> ? _AreaSamples() : 0; }
    size_t GetRequiredBuffer64Size() const override { return std::is_same_v<T, double> ? _AreaSamples() : 0; }
    bool CompleteSetup() override;
    // It writes channels 0 and 1 of a frame only: one or two channels.
    bool CheckElementSetup() override {
        return Base::CheckElementSetup() && _outBegin != nullptr && (this->_numChans == 1 || this->_numChans == 2);
    }

    // ---- parameters
    uint32_t GetNumberOfParameters() const override { return 15; }
    std::string GetParameterName(uint32_t index) const override;
    ParameterType GetParameterType(uint32_t index) const override;
    ParameterRange GetParameterRange(uint32_t index) const override;
    uint32_t GetParameterGuiRow(uint32_t index) const override;
    float GetParameterGuiWidthFactor(uint32_t index) const override;
    uint32_t GetParameterGuiClr(uint32_t index) const override;
    bool DoesElementHaveBuiltinParameterCheck() const override { return true; }
    void SetDefaultParameterValues() override;
    bool GetParameterValue(uint32_t index, int32_t& value) const override;
    bool GetParameterValue(uint32_t index, T& value) const override;
    bool SetParameterValue(uint32_t index, const int32_t& value) override;
    bool SetParameterValue(uint32_t index, const T& value) override;
    uint32_t GetEnumParameterNumValues(uint32_t index) const override;
    std::string EnumParameterToString(uint32_t index, int32_t value) const override;
    int32_t EnumParameterToValue(uint32_t index, std::string_view name) const override;

    // ---- control side; each is true when it took the value
    bool SetGeneratorControlFreq(GeneratorControl control) { return _SetControl(kFrequencyTest, control); }
    bool SetGeneratorControlAmp(GeneratorControl control) { return _SetControl(kLevelTest, control); }
    GeneratorControl GetGeneratorControlFreq() const { return _GetControl(kFrequencyTest); }
    GeneratorControl GetGeneratorControlAmp() const { return _GetControl(kLevelTest); }
    bool SetGeneratorMode(GeneratorMode mode);
    GeneratorMode GetGeneratorMode() const { return static_cast<GeneratorMode>(_mode.load()); }
    bool SetGainDB(T db);
    // Gives the level being glided to, not the one sounding at the moment. During a level test it
    // is the level of the current step, because _JumpLevel writes the same target.
    T GetGainDB() const { return dsp::ValueToDb(_levelTarget.load(std::memory_order_relaxed)); }
    bool SetFrequency(T hz);
    T GetFrequency() const { return _frequencyTarget.load(std::memory_order_relaxed); }
    std::string GetTesterName() const { return this->GetName() + ".Meter"; }
    bool HasTester() const { return _tester != nullptr; }

    // The points of the last pass (valid between passes) and what the drawing worker reports.
    const PassRecord& GetLastPass() const { return _passes[_lastPass]; }
    // The acquire pairs with the release in FinishDrawing: whoever sees a new count also sees the
    // thread id stored before it.
    uint32_t GetGraphsDrawn() const { return _stats.graphsDrawn.load(std::memory_order_acquire); }
    std::thread::id GetLastDrawThread() const { return _stats.lastDrawThread.load(); }
    // Until the graphs handed to the worker so far are written.
    void WaitForGraphs() const { generator_detail::WaitGraphDrawings(_WorkerKey()); }

    // The test frequency of step k (0...95) in Hz.
    static double TestFrequency(uint32_t k);

    void _ProvideOutputBlockForSource() override;

private:
    static constexpr uint32_t kFrequencyTest = 0;
    static constexpr uint32_t kLevelTest = 1;
    static constexpr uint32_t kMaxParameter = 14;
    // The order matters: the parameter methods compare index ranges such as index <= kMode, and
    // results start at kFirstResult = 6, so that index 14 is _results[8].
    enum Slot : uint32_t { kControlFreq, kControlAmp, kMode, kGain, kFreq, kUpdate, kFirstResult };

    // A value a control thread hands to the cycle: stored, then counted.
    struct Request {
        // Value and count are written by control threads under _controlLock, while taken belongs
        // to the audio side alone.
        std::atomic<T> value{T(0)};
        std::atomic<uint32_t> count{0};
        uint32_t taken = 0;

        void Set(T v) {
            // The value goes first and the count follows with release, so that a cycle which sees
            // the new count reads this value or a newer one. In the reverse order it could mark
            // the request as taken and keep the old target.
            value.store(v, std::memory_order_relaxed);
            count.fetch_add(1, std::memory_order_release);
        }
        // Audio side: a changed target starts a ramp.
        void TakeInto(dsp::SmoothedValue<T>& target) {
            // The counts are compared for inequality only, so wrap-around does no harm. Two
            // requests between cycles, say from count 5 to 7, give one ramp to the newest value.
            const uint32_t c = count.load(std::memory_order_acquire);
            if (c == taken)
                return;
            taken = c;
            const T v = value.load(std::memory_order_relaxed);
            // Setting the target that is already in force must not start a ramp again. This also
            // covers a value that was read one cycle ahead of its count.
            if (v != target.target)
                target.SetTarget(v);
        }
    };

    size_t _AreaSamples() const { return size_t(this->GetArranger().GetCycleFrames()) * this->_numChans; }
    // The address identifies this element's jobs in the shared worker. It is unique as long as the
    // element lives, and the destructor waits for its jobs before the address can be used again.
    uint64_t _WorkerKey() const { return reinterpret_cast<uint64_t>(this); }
    bool _SetControl(uint32_t test, GeneratorControl control);
    GeneratorControl _GetControl(uint32_t test) const;

    // Audio side.
    void _PublishResults();
    void _DoStartPass();
    bool _DoResetStep();
    void _DoCheckStep();
    void _FinishPass();
    void _PostPendingGraph();
    void _JumpLevel(T value);
    void _SetSineFrequency(uint32_t hz);
    // Mode is 0 for sine, 1 for white noise and 2 for pink noise, fixed at compile time so that
    // the sample loops hold no mode switch.
    template <int Mode>
    void _Fill(T* out, size_t frames);

    dsp::ExpPullFactor<T> _pullFactor;
    T* _outBegin = nullptr;
    T* _outEnd = nullptr;
    TestUniMeterElement<T>* _tester = nullptr;

    // Shared between the control and the audio side.
    std::mutex _controlLock;  // control threads among themselves
    // Control threads set Start or Stop; the cycle moves Start to Run and Run to Stop. Gain,
    // frequency and mode are open to callers only while this is Stop.
    std::atomic<uint32_t> _controlState{uint32_t(GeneratorControl::Stop)};
    // Tells which test _controlState speaks of. It changes only while the state is Stop, so a
    // running pass keeps its kind.
    std::atomic<uint32_t> _testKind{kFrequencyTest};
    std::atomic<uint32_t> _mode{uint32_t(GeneratorMode::SineWave)};
    // A linear factor, not dB: 1 stands for 0 dB. It serves the getters; the cycle gets its copy
    // through _levelRequest.
    std::atomic<T> _levelTarget{T(1)};
    std::atomic<T> _frequencyTarget{T(1000)};
    Request _levelRequest;
    Request _frequencyRequest;
    // Mutable because reading the UPDATE parameter, a const call, clears it.
    mutable std::atomic<bool> _updated{false};
    std::atomic<T> _results[9] = {};

    // Audio side.
    dsp::SmoothedValue<T> _level;
    dsp::SmoothedValue<T> _frequency;
    AUDIO_SIN_GEN _sine;
    Random::Generator64 _whiteRandom{true};
    Random::Generator64 _pinkRandom{true};
    dsp::PinkFilter _pinkFilter{1.0};
    // The tester's readings as copied at the start of the cycle; _DoCheckStep judges this copy,
    // not the tester itself.
    MeterResultData _meterData;
    uint32_t _passKind = kFrequencyTest;
    double _maxPeak = dsp::min_Db_value;
    double _maxTruePeak = dsp::min_Db_value;
    double _maxRms = dsp::min_Db_value;
    // The number of successive checks without a rise that ends a step. _stableCycles counts
    // towards it and falls back to 0 at each rise.
    uint32_t _stableTarget = 0;
    uint32_t _stableCycles = 0;
    uint32_t _settleCycles = 0;
    // The index of the step to be set up next: _DoResetStep has already advanced it while a step
    // is being measured.
    uint32_t _stepIndex = 0;
    uint32_t _drawCount = 0;

    // Two pass records: one fills while the other may still be drawn.
    PassRecord _passes[2];
    uint32_t _lastPass = 0;     // the pass running, or the last one
    uint32_t _pendingSlot = 0;  // with _graphPending: the finished pass not yet handed over
    bool _graphPending = false;
    // Either empty or ending in a slash. Both pass records point to this string, so it has to stay
    // unchanged while a drawing may run.
    std::string _graphFolder;
    generator_detail::DrawingStats _stats;
};

// ---------------------------------------------------------------- implementation

template <class T>
GeneratorElement<T>::GeneratorElement(AArranger& arranger, std::string_view const& name, uint32_t numch,
                                      T pullmsecs)
    : Base(arranger, name, numch), _pullFactor(double(pullmsecs), arranger.GetSampleRate()) {
    // Both glides begin at rest on the values that _levelTarget and _frequencyTarget start with,
    // so the getters are right before anything is set.
    _level.Init(_pullFactor, T(1));
    _frequency.Init(_pullFactor, T(1000));
    _sine.SetFrequency(arranger.GetSampleRate(), 1000);
    _sine.SetGain(1.0);
    _meterData.Clear();
    _graphFolder = arranger.GetWorkFolder();
    // The file name is appended to the folder without a separator, so the slash is added here. An
    // empty folder stays empty, which DrawPassRecord takes as no work folder.
    if (!_graphFolder.empty() && _graphFolder.back() != '/')
        _graphFolder.push_back('/');
    for (PassRecord& pass : _passes) {
        pass.folder = &_graphFolder;
        pass.stats = &_stats;
    }
    // Done in the constructor because it may start the worker thread and waits for a job, neither
    // of which belongs in a cycle.
    generator_detail::PrepareGraphWorker(_WorkerKey());
}

template <class T>
GeneratorElement<T>::~GeneratorElement() {
    // A drawing under way reads this element's pass record.
    generator_detail::WaitGraphDrawings(_WorkerKey());
}

template <class T>
double GeneratorElement<T>::TestFrequency(uint32_t k) {
    // Each segment is a run of evenly spaced frequencies, and k is reduced by the counts of the
    // segments passed over. For k = 13 the first two take off 5 and 7, which leaves 1 in the
    // third: 125 + 25 * 1 = 150 Hz. The counts add up to 96, so kFrequencySteps has to change
    // along with the table. A larger k gives 22000.
    struct Segment {
        uint32_t count;
        double first;
        double step;
    };
    static constexpr Segment kSegments[] = {{5, 10, 5},     {7, 40, 10},    {4, 125, 25},   {16, 250, 50},
                                            {8, 1125, 125}, {32, 2250, 250}, {24, 10500, 500}};
    for (const Segment& s : kSegments) {
        if (k < s.count)
            return s.first + s.step * k;
        k -= s.count;
    }
    return 22000.0;
}

template <class T>
bool GeneratorElement<T>::CompleteSetup() {
    if constexpr (std::is_same_v<T, float>)
        _outBegin = this->_buffer32;
    else
        _outBegin = this->_buffer64;
    // Without a buffer both pointers stay null, and CheckElementSetup then refuses the element.
    _outEnd = _outBegin != nullptr ? _outBegin + _AreaSamples() : nullptr;
    // Only a test meter of this sample type can be the tester.
    AArranger& arranger = this->GetArranger();
    // An element of another type under that name gives null as well. Set-up still succeeds, since
    // the generator can play without a tester; only the tests are then refused, by _SetControl.
    _tester = dynamic_cast<TestUniMeterElement<T>*>(arranger.GetElement(arranger.FindElementIndex(GetTesterName())));
    return true;
}

// ---- parameters

template <class T>
std::string GeneratorElement<T>::GetParameterName(uint32_t index) const {
    // The order follows Slot, and from LeftPeak on it follows the values array in _PublishResults.
    // A result added in one place has to be added in the other.
    static const char* const kNames[15] = {"Control.Freq", "Control.Amp",  "Mode",          "Gain",
                                           "Freq",         "UPDATE",       "LeftPeak",      "RightPeak",
                                           "LeftTruePeak", "RightTruePeak", "LeftRMS",      "RightRMS",
                                           "M_Loudness",   "S_Loudness",   "Correlation"};
    if (index > kMaxParameter)
        this->_ThrowExceptionInvalid("audioprocessor::GeneratorElement::GetParameterName()", "wrong parameter index",
                                     index);
    return kNames[index];
}

template <class T>
ParameterType GeneratorElement<T>::GetParameterType(uint32_t index) const {
    if (index <= kMode)
        return ParameterType::Enum32;
    if (index <= kFreq)
        return kFloatParameterType<T>;
    if (index == kUpdate)
        return ParameterType::ConstEnum32;
    if (index <= kMaxParameter)
        return std::is_same_v<T, float> ? ParameterType::ConstFloat32 : ParameterType::ConstFloat64;
    return ParameterType::None;
}

template <class T>
ParameterRange GeneratorElement<T>::GetParameterRange(uint32_t index) const {
    if (index <= kMode)
        return ParameterRange::OfInt32(0, 2);
    if (index == kGain)
        return ParameterRange::Of<T>(T(kLowestLevelDb), T(kHighestLevelDb));
    if (index == kFreq)
        return ParameterRange::Of<T>(T(10), T(22000));
    if (index == kUpdate)
        return ParameterRange::OfInt32(0, 1);
    // Indices 6 to 11 are the peak, true peak and RMS pairs, 12 and 13 the two loudness values,
    // and 14 the correlation, which has no dB scale.
    if (index <= 11)
        return ParameterRange::Of<T>(T(-100), T(6));
    if (index <= 13)
        return ParameterRange::Of<T>(T(-70), T(6));
    if (index == 14)
        return ParameterRange::Of<T>(T(-1), T(1));
    return ParameterRange();
}

template <class T>
uint32_t GeneratorElement<T>::GetParameterGuiRow(uint32_t index) const {
    // Each test's control shares a row with the value its test varies: Control.Freq with Freq in
    // row 1, Control.Amp with Gain in row 2. Left readings stand in row 3, right ones in row 4.
    static constexpr uint32_t kRows[15] = {1, 2, 0, 2, 1, 7, 3, 4, 3, 4, 3, 4, 5, 5, 6};
    return index <= kMaxParameter ? kRows[index] : 7;
}

template <class T>
float GeneratorElement<T>::GetParameterGuiWidthFactor(uint32_t index) const {
    return index <= kControlAmp ? 0.2f : 1.0f;
}

template <class T>
uint32_t GeneratorElement<T>::GetParameterGuiClr(uint32_t index) const {
    static constexpr uint32_t kColours[15] = {0, 0, 0, 0, 0, 0, 0, 0, 6, 6, 5, 5, 1, 1, 3};
    return index <= kMaxParameter ? kColours[index] : 0;
}

template <class T>
void GeneratorElement<T>::SetDefaultParameterValues() {
    // Stop has to come before the other three, because they refuse while the state is anything
    // else.
    SetGeneratorControlFreq(GeneratorControl::Stop);
    SetGeneratorMode(GeneratorMode::SineWave);
    SetGainDB(T(0));
    SetFrequency(T(1000));
}

template <class T>
bool GeneratorElement<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    switch (index) {
    case kControlFreq:
        value = int32_t(GetGeneratorControlFreq());
        return true;
    case kControlAmp:
        value = int32_t(GetGeneratorControlAmp());
        return true;
    case kMode:
        value = int32_t(_mode.load());
        return true;
    case kUpdate:
        // Reading takes the flag away: after one recorded step the first poll gives 1 and the next
        // 0. Two readers would therefore steal updates from each other.
        value = _updated.exchange(false) ? 1 : 0;
        return true;
    default:
        return false;
    }
}

template <class T>
bool GeneratorElement<T>::GetParameterValue(uint32_t index, T& value) const {
    // Gain and frequency are reported as targets, while the results are the tester's readings of
    // the latest cycle. Index 6 reads _results[0].
    if (index == kGain)
        value = GetGainDB();
    else if (index == kFreq)
        value = GetFrequency();
    else if (index >= kFirstResult && index <= kMaxParameter)
        value = _results[index - kFirstResult].load(std::memory_order_relaxed);
    else
        return false;
    return true;
}

template <class T>
bool GeneratorElement<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    switch (index) {
    case kControlFreq:
        return SetGeneratorControlFreq(static_cast<GeneratorControl>(value));
    case kControlAmp:
        return SetGeneratorControlAmp(static_cast<GeneratorControl>(value));
    case kMode:
        return SetGeneratorMode(static_cast<GeneratorMode>(value));
    default:
        return false;
    }
}

template <class T>
bool GeneratorElement<T>::SetParameterValue(uint32_t index, const T& value) {
    if (index == kGain)
        return SetGainDB(value);
    if (index == kFreq)
        return SetFrequency(value);
    return false;
}

template <class T>
uint32_t GeneratorElement<T>::GetEnumParameterNumValues(uint32_t index) const {
    if (index <= kMode)
        return 3;
    if (index == kUpdate)
        return 2;
    return AElementBase::GetEnumParameterNumValues(index);
}

template <class T>
std::string GeneratorElement<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    if (index <= kControlAmp)
        return GeneratorControlName(value);
    if (index == kMode)
        return GeneratorModeName(value);
    // Shows the live flag and ignores the value passed in; unlike GetParameterValue it leaves the
    // flag set.
    if (index == kUpdate)
        return _updated.load() ? "true" : "false";
    return AElementBase::EnumParameterToString(index, value);
}

template <class T>
int32_t GeneratorElement<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    if (index <= kControlAmp)
        return GeneratorControlValue(name);
    if (index == kMode)
        return GeneratorModeValue(name);
    if (index == kUpdate)
        return name == "true" ? 1 : 0;
    return AElementBase::EnumParameterToValue(index, name);
}

// ---- control side

template <class T>
bool GeneratorElement<T>::_SetControl(uint32_t test, GeneratorControl control) {
    // The lock makes the state checks and the stores below one step towards other control threads,
    // so two of them cannot both start a test. The audio thread does not take it and so never
    // waits here.
    std::lock_guard<std::mutex> lock(_controlLock);
    if (_tester == nullptr) {
        _controlState.store(uint32_t(GeneratorControl::Stop));
        return false;
    }
    // Every request names its test, even a Stop. While one test is busy, a Stop for the other is
    // refused and leaves the pass running.
    if (_testKind.load() != test) {
        if (_controlState.load() != uint32_t(GeneratorControl::Stop))
            return false;  // the other test is busy
        _testKind.store(test);
    }
    if (control == GeneratorControl::Stop) {
        _controlState.store(uint32_t(GeneratorControl::Stop));
        return true;
    }
    // The cast turns negative values into large ones, so this one comparison refuses them too.
    if (uint32_t(control) > uint32_t(GeneratorControl::Run))
        return false;
    // A second Start is refused, whether the first still waits for its cycle or already runs.
    if (_controlState.load() != uint32_t(GeneratorControl::Stop))
        return false;
    // Run is a request like Start: the element moves itself to Run.
    _controlState.store(uint32_t(GeneratorControl::Start));
    return true;
}

template <class T>
GeneratorControl GeneratorElement<T>::_GetControl(uint32_t test) const {
    // At most one test is active, so the one not named by _testKind always reads as Stop.
    if (_testKind.load() != test)
        return GeneratorControl::Stop;
    return static_cast<GeneratorControl>(_controlState.load());
}

template <class T>
bool GeneratorElement<T>::SetGeneratorMode(GeneratorMode mode) {
    std::lock_guard<std::mutex> lock(_controlLock);
    // Refused during a pass, as the tests measure with a sine. The unsigned comparison also
    // catches negative values.
    if (uint32_t(mode) > uint32_t(GeneratorMode::PinkNoise) ||
        _controlState.load() != uint32_t(GeneratorControl::Stop))
        return false;
    _mode.store(uint32_t(mode));
    return true;
}

template <class T>
bool GeneratorElement<T>::SetGainDB(T db) {
    std::lock_guard<std::mutex> lock(_controlLock);
    // The range is written as a negated "inside" test so that NaN, for which both comparisons are
    // false, is refused as well.
    if (_controlState.load() != uint32_t(GeneratorControl::Stop) || !(db >= T(kLowestLevelDb) && db <= T(kHighestLevelDb)))
        return false;
    const T value = dsp::DbToValue(db);
    // The same value goes two ways: this store answers GetGainDB at once, and the request below
    // starts the glide in the next cycle that takes it.
    _levelTarget.store(value, std::memory_order_relaxed);
    _levelRequest.Set(value);
    return true;
}

template <class T>
bool GeneratorElement<T>::SetFrequency(T hz) {
    std::lock_guard<std::mutex> lock(_controlLock);
    // Limits as in GetParameterRange; the negated form refuses NaN here too.
    if (_controlState.load() != uint32_t(GeneratorControl::Stop) || !(hz >= T(10) && hz <= T(22000)))
        return false;
    _frequencyTarget.store(hz, std::memory_order_relaxed);
    _frequencyRequest.Set(hz);
    return true;
}

// ---- audio side

template <class T>
void GeneratorElement<T>::_ProvideOutputBlockForSource() {
    // Requests come before the state is acted on. A gain set just before Start is thus taken first
    // and then overridden by the pass; taken after the jump it would glide away from the test
    // level.
    _levelRequest.TakeInto(_level);
    _frequencyRequest.TakeInto(_frequency);
    // Has to precede _DoCheckStep, which judges the copy made here.
    if (_tester != nullptr)
        _PublishResults();
    // Offered again in each cycle until the worker takes it, and before a start is handled, so
    // that the record may already have left the waiting state when _DoStartPass looks for a free
    // one.
    _PostPendingGraph();
    // The state is read once, so a pass started in this cycle gets its first check in the next
    // one.
    const uint32_t state = _controlState.load();
    if (state == uint32_t(GeneratorControl::Start))
        _DoStartPass();
    else if (state == uint32_t(GeneratorControl::Run))
        _DoCheckStep();

    const size_t frames = this->GetArranger().GetCycleFrames();
    // Read after the state was handled: _DoStartPass may just have switched to sine, and the first
    // block of the pass must already follow that.
    switch (static_cast<GeneratorMode>(_mode.load(std::memory_order_relaxed))) {
    case GeneratorMode::WhiteNoise:
        _Fill<1>(_outBegin, frames);
        break;
    case GeneratorMode::PinkNoise:
        _Fill<2>(_outBegin, frames);
        break;
    default:
        _Fill<0>(_outBegin, frames);
        break;
    }
    // The block points into this element's own buffer, which the next cycle overwrites.
    this->_block = AudioBlock<T>{_outBegin, T(1)};
}

// Works in two parts: sample by sample while a glide runs, then with a fixed level for the rest.
// If the glide ends after 100 of 512 frames, the first loop writes 100 and the second part 412.
template <class T>
template <int Mode>
void GeneratorElement<T>::_Fill(T* out, size_t frames) {
    // Maps a signed 64-bit number to the range -1 to 1: 2^62 gives 0.5. The cast to int64_t before
    // the scaling is what centres the noise on zero.
    constexpr double kToUnit = 1.0 / 9223372036854775808.0;  // 2^-63
    auto next = [this]() -> T {
        if constexpr (Mode == 0)
            return T(_sine.implGetNextSinValue());
        else if constexpr (Mode == 1)
            return T(double(int64_t(_whiteRandom.Generate())) * kToUnit);
        else
            return T(_pinkFilter.NextSample(double(int64_t(_pinkRandom.Generate())) * kToUnit));
    };
    const bool stereo = this->_numChans == 2;
    size_t i = 0;
    // While a glide runs, one step per frame; a frequency glide waits in the noise modes.
    for (; i < frames && (_level.remaining != 0 || (Mode == 0 && _frequency.remaining != 0)); ++i) {
        // One value is drawn per frame and written to both channels. Drawing one per channel would
        // advance the sine twice per frame and double its pitch.
        const T v = next() * _level.current;
        if (stereo) {
            out[2 * i] = v;
            out[2 * i + 1] = v;
        } else {
            out[i] = v;
        }
        _level.Step();
        if constexpr (Mode == 0) {
            _frequency.Step();
            // The sine takes whole Hz, so the fraction is cut off: 1003.7 plays as 1003. The
            // comparison below avoids setting the same frequency anew in each frame of a slow
            // glide.
            const auto hz = static_cast<uint32_t>(_frequency.current);
            if (hz != _sine.GetFrequency())
                _SetSineFrequency(hz);
        }
    }
    const T g = _level.current;
    if (stereo) {
        for (; i < frames; ++i) {
            const T v = next() * g;
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
    } else {
        for (; i < frames; ++i)
            out[i] = next() * g;
    }
}

template <class T>
void GeneratorElement<T>::_SetSineFrequency(uint32_t hz) {
    // Same rate: the table stays and the phase runs on.
    _sine.SetFrequency(this->GetArranger().GetSampleRate(), hz);
}

template <class T>
void GeneratorElement<T>::_PublishResults() {
    // Needs a tester; the caller checks for it. The whole result is copied, so one cycle's check
    // works on one set of readings.
    _meterData = *_tester->GetMeterResult();
    const double values[9] = {_meterData.plainPeak[0],         _meterData.plainPeak[1], _meterData.truePeak[0],
                              _meterData.truePeak[1],          _meterData.rms[0],       _meterData.rms[1],
                              _meterData.loudness.momentary,   _meterData.loudness.shortTerm,
                              _meterData.correlation};
    // Each value is stored by itself, so a control thread may read some results of this cycle
    // beside others of the last.
    for (int k = 0; k < 9; ++k)
        _results[k].store(T(values[k]), std::memory_order_relaxed);
}

// Sets the level without a glide and ends one that is running, so that a step is measured at its
// exact level from the first sample. The value stays in force after the pass, until a new gain is
// set.
template <class T>
void GeneratorElement<T>::_JumpLevel(T value) {
    _level.target = value;
    _level.current = value;
    _level.remaining = 0;
    _levelTarget.store(value, std::memory_order_relaxed);
}

template <class T>
void GeneratorElement<T>::_DoStartPass() {
    if (_tester == nullptr) {
        _controlState.store(uint32_t(GeneratorControl::Stop));
        return;
    }
    // A record that is neither being drawn nor waiting to be; with both busy the pass starts
    // in a later cycle.
    uint32_t slot = 2;
    // The other record is tried first, which keeps the points of the last pass readable for as
    // long as possible. The acquire pairs with the worker's release in FinishDrawing: once the
    // flag reads false, the worker is done with the vectors and they may be cleared.
    for (uint32_t k : {1 - _lastPass, _lastPass}) {
        if (!_passes[k].drawing.load(std::memory_order_acquire) && !(_graphPending && k == _pendingSlot)) {
            slot = k;
            break;
        }
    }
    if (slot == 2)
        return;
    // A plain store could overwrite a Stop that arrived since the state was read, and the pass
    // would run against the user's wish. The free record is found beforehand, so that Run is not
    // entered without one.
    uint32_t expected = uint32_t(GeneratorControl::Start);
    if (!_controlState.compare_exchange_strong(expected, uint32_t(GeneratorControl::Run)))
        return;  // stopped meanwhile
    _mode.store(uint32_t(GeneratorMode::SineWave));
    // Copied once for the whole pass, since control threads may switch _testKind after a Stop.
    _passKind = _testKind.load();
    // The frequency test is run at factor 1, which is 0 dB. The level test needs no jump here, as
    // _DoResetStep sets its first level.
    if (_passKind == kFrequencyTest)
        _JumpLevel(T(1));
    _updated.store(true);
    _stepIndex = 0;
    _lastPass = slot;
    _passes[slot].Clear();
    _passes[slot].levelTest = _passKind == kLevelTest;
    _DoResetStep();
    // The first step settles three times as long as the others: 285 instead of 95 cycles at 48000
    // Hz and 512 frames, about three seconds. This has to follow _DoResetStep, which sets the
    // plain value.
    _settleCycles *= 3;
}

// Sets up the step at _stepIndex and advances the index. False means that no step is left; the
// level and the maxima are then untouched.
template <class T>
bool GeneratorElement<T>::_DoResetStep() {
    if (_passKind == kLevelTest) {
        // Index 0 gives -100 dB and index 120 gives +20 dB; index 121 gives 21 and ends the pass
        // after 121 steps.
        const int32_t db = int32_t(_stepIndex) + kLowestLevelDb;
        ++_stepIndex;
        if (db > kHighestLevelDb)
            return false;
        _JumpLevel(dsp::DbToValue(T(db)));
    } else {
        if (_stepIndex >= kFrequencySteps)
            return false;
        const T hz = T(TestFrequency(_stepIndex));
        _frequency.target = hz;
        _frequency.current = hz;
        _frequency.remaining = 0;
        _frequencyTarget.store(hz, std::memory_order_relaxed);
        ++_stepIndex;
    }
    // Maxima, copied readings and tester all start afresh, because the maxima only ever rise
    // within a step and a louder step before would hide the new one.
    _maxPeak = _maxTruePeak = _maxRms = dsp::min_Db_value;
    _meterData.Clear();
    _tester->ClearEverything();
    _stableCycles = 0;
    const AArranger& a = this->GetArranger();
    // The cycles in one second, rounded up, plus one. At 48000 Hz and 512 frames: (48000 + 511) /
    // 512 = 94, plus 1 makes 95.
    _stableTarget = (a.GetSampleRate() + a.GetCycleFrames() - 1) / a.GetCycleFrames() + 1;
    _settleCycles = _stableTarget;
    return true;
}

template <class T>
void GeneratorElement<T>::_DoCheckStep() {
    if (_tester == nullptr) {
        _controlState.store(uint32_t(GeneratorControl::Stop));
        return;
    }
    // Readings are ignored until the count reaches 0: with 95, the first 94 calls return here and
    // the 95th goes on. After that the count stays 0 and each call is judged.
    if (_settleCycles != 0 && --_settleCycles != 0)
        return;
    // Only channel 0 is judged, which is enough as both channels get the same signal. All three
    // maxima are updated before the decision, so the record holds the highest of each.
    bool rose = false;
    if (_meterData.plainPeak[0] > _maxPeak) {
        _maxPeak = _meterData.plainPeak[0];
        rose = true;
    }
    if (_meterData.truePeak[0] > _maxTruePeak) {
        _maxTruePeak = _meterData.truePeak[0];
        rose = true;
    }
    if (_meterData.rms[0] > _maxRms) {
        _maxRms = _meterData.rms[0];
        rose = true;
    }
    // Any rise, however small, starts the wait again. With a target of 95, a step therefore takes
    // about 190 cycles at least: 95 to settle and 95 without a rise.
    if (rose) {
        _stableCycles = 0;
        return;
    }
    if (++_stableCycles < _stableTarget)
        return;

    PassRecord& pass = _passes[_lastPass];
    // The records were reserved for more steps than a pass has: recording never allocates.
    if (pass.x.size() < PassRecord::kReservedPoints) {
        // The four vectors grow together behind one size check, so they keep equal lengths. The x
        // value is the step's target, in dB or in Hz.
        pass.x.push_back(_passKind == kLevelTest ? double(dsp::ValueToDb(_level.target)) : double(_frequency.target));
        pass.peak.push_back(_maxPeak);
        // The record holds the true peak 0.1 dB and, below, the RMS 2.9 dB above the measured
        // maxima. The result parameters carry neither addition.
        pass.truePeak.push_back(_maxTruePeak + double(T(0.1)));
        pass.rms.push_back(_maxRms + double(T(2.9)));
    }
    _updated.store(true);
    if (!_DoResetStep())
        _FinishPass();
}

// Closes the pass and queues its graph. A Start that arrives right after the state change is
// handled in a later cycle on this same thread, so the record can be completed here undisturbed.
template <class T>
void GeneratorElement<T>::_FinishPass() {
    uint32_t expected = uint32_t(GeneratorControl::Run);
    if (!_controlState.compare_exchange_strong(expected, uint32_t(GeneratorControl::Stop)))
        return;  // stopped meanwhile: no graph
    PassRecord& pass = _passes[_lastPass];
    // Counted after the exchange, so a stopped pass uses no number. The number also keeps the
    // names of two graphs finished in the same second apart.
    pass.counter = ++_drawCount;
    // Taken now and not when drawing, so the file name tells the end of the pass even if the
    // worker is late.
    clock_gettime(CLOCK_REALTIME, &pass.finished);
    _pendingSlot = _lastPass;
    _graphPending = true;
    _PostPendingGraph();
}

template <class T>
void GeneratorElement<T>::_PostPendingGraph() {
    if (!_graphPending)
        return;
    PassRecord& pass = _passes[_pendingSlot];
    // Set before the job is offered: the worker may finish and clear the flag before the call
    // returns. Set afterwards, it could stay true for good and block the record.
    pass.drawing.store(true, std::memory_order_release);
    switch (generator_detail::PostGraphDrawing(_WorkerKey(), &pass)) {
    case generator_detail::GraphPost::Added:
        _graphPending = false;
        break;
    case generator_detail::GraphPost::Busy:
        // No other thread received the record, so a relaxed store is enough to take the flag back.
        pass.drawing.store(false, std::memory_order_relaxed);  // offered again next cycle
        break;
    case generator_detail::GraphPost::Refused:
        pass.drawing.store(false, std::memory_order_relaxed);
        _graphPending = false;  // no worker: the graph is lost
        break;
    }
}

}  // namespace audioprocessor
