/*
 * Implements the mixer in two halves that meet in the ramp. On the control side, a gain or mode
 * change goes through SetGainDb or SetChMode, which update the linear targets under the lock and
 * publish them as one set. On the processing side, a cycle pulls the inputs, advances the ramp and
 * mixes in segments cut at the meter block ends. Each segment is weighted, measured per input,
 * summed and measured again as the output. The parameter methods translate a flat index into a
 * slot and an input through Locate, so the order of names, types and ranges all hangs on that one
 * layout.
 */
#include "audioprocessor/mixer-nx1-element.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "levels/level_helpers.h"

namespace audioprocessor {

namespace mixer_nx1_detail {

// What a parameter index names: index 2(k-1) Mode.k, 2(k-1)+1 Gain.k, 2N "Indication",
// 2N+k Loudness.k, 3N+1 "Out Loudness"; `input` is k-1 (N for the output).
enum class Slot { Mode, Gain, Indication, Loudness, OutLoudness, None };
// For a slot without an input of its own, `input` is N: a valid index into the meter records, but
// one past the end of the gain and mode arrays.
struct Where {
    Slot slot;
    uint32_t input;
};

// The tests run in ascending order and each relies on the ones before it. With n = 2, index 3 is
// Gain of input 1, 4 is Indication, 5 gives Loudness with input 5 - 4 - 1 = 0, 6 is Loudness of
// input 1, 7 is OutLoudness and 8 is None. With n = 0 only Indication (0) and OutLoudness (1)
// remain.
inline Where Locate(uint32_t index, uint32_t n) {
    if (index < 2 * n)
        return {index % 2 == 0 ? Slot::Mode : Slot::Gain, index / 2};
    if (index == 2 * n)
        return {Slot::Indication, n};
    if (index <= 3 * n)
        return {Slot::Loudness, index - 2 * n - 1};
    if (index == 3 * n + 1)
        return {Slot::OutLoudness, n};
    return {Slot::None, n};
}

// Both tables are indexed by the stored parameter value, so their order must follow MixerInMode
// and the cases of _Indicated.
const char* const kModeNames[] = {"InMix", "Muted", "Solo"};
const char* const kIndicationNames[] = {"M-Loudness", "S-Loudness", "I-Loudness 10s", "Upper LRA bound"};

// Needs j < n: the tables for two and four inputs are read without a bounds check. Other input
// counts use the eight-entry table, and from the ninth input on the colour is 1.
inline uint32_t LoudnessColour(uint32_t j, uint32_t n) {
    static const uint32_t kTwo[] = {8, 5};
    static const uint32_t kFour[] = {8, 7, 4, 5};
    static const uint32_t kOther[] = {8, 0, 7, 4, 5, 3, 2, 6};
    if (n == 2)
        return kTwo[j];
    if (n == 4)
        return kFour[j];
    return j < 8 ? kOther[j] : 1;
}

template <class T>
std::unique_ptr<T[]> Filled(size_t count, T value) {
    std::unique_ptr<T[]> values(new T[count]);
    std::fill(values.get(), values.get() + count, value);
    return values;
}

// Atomics cannot be copied, so each is stored in turn. Relaxed order is enough because the array
// is not yet shared with another thread.
template <class T>
std::unique_ptr<std::atomic<T>[]> FilledAtomics(size_t count, T value) {
    std::unique_ptr<std::atomic<T>[]> values(new std::atomic<T>[count]);
    for (size_t i = 0; i < count; ++i)
        values[i].store(value, std::memory_order_relaxed);
    return values;
}

}  // namespace mixer_nx1_detail

using mixer_nx1_detail::Locate;
using mixer_nx1_detail::Slot;

// Runs inside the base class initialiser, so an excessive count throws before any array of this
// class is sized from it.
template <class T>
uint32_t MixerNx1Element<T>::_CheckedInputs(uint32_t numInputs) {
    if (numInputs > kMaxInputs)
        throw std::invalid_argument("audioprocessor::MixerNx1Element::MixerNx1Element() : Exception : too many inputs : " +
                                    std::to_string(numInputs));
    return numInputs;
}

// Members are initialised in the order the header declares them, and several depend on earlier
// ones: _ramp takes the pointer of _gains, _rows and _weighted use _cycleFrames, and _toBlockEnd
// copies _meterBlock. At 48000 Hz the hold is 960 frames and the meter block 4800. The lower limit
// of 1 keeps the segment loop of the cycle advancing. Gains start at 0 dB, which matches the
// linear 1 in _pending and _gains.
template <class T>
MixerNx1Element<T>::MixerNx1Element(AArranger& arranger, std::string_view const& name, uint32_t numInputs,
                                    uint32_t numch, T pullmsecs)
    : Base(arranger, name, _CheckedInputs(numInputs), numch),
      _numInputs(numInputs),
      _holdFrames(arranger.GetSampleRate() / 50),
      _cycleFrames(arranger.GetCycleFrames()),
      _meterBlock(std::max(arranger.GetSampleRate() / 10, 1u)),
      _gainDb(mixer_nx1_detail::FilledAtomics<T>(numInputs, T(0))),
      _mode(mixer_nx1_detail::FilledAtomics<int32_t>(numInputs, int32_t(MixerInMode::InMix))),
      _pending(mixer_nx1_detail::Filled<T>(numInputs, T(1))),
      _gains(mixer_nx1_detail::Filled<T>(numInputs, T(1))),
      _ramp(numInputs, _gains.get(), dsp::ExpPullFactor<T>(double(pullmsecs), arranger.GetSampleRate()),
            dsp::ParGroupInit::FromLive),
      _rows(mixer_nx1_detail::Filled<T>(size_t(_cycleFrames) * numInputs, T(0))),
      _meters(new MeterRecord[size_t(numInputs) + 1]),
      _weighted(mixer_nx1_detail::Filled<T>(size_t(_cycleFrames) * numch, T(0))),
      _toBlockEnd(_meterBlock) {
    // One pass more than there are inputs: the last record belongs to the output.
    for (uint32_t i = 0; i <= numInputs; ++i) {
        BS1770::AudioLoudnessMeter& meter = _meters[i].meter;
        // 0 channels: no meter runs, and the set-up check fails.
        if (meter.Setup(arranger.GetSampleRate(), numch, 10, 10, 7, meter.GetMaxHistorySeconds(), nullptr))
            meter.Continue();
    }
    // Names are pushed in exactly the order Locate decodes, since GetParameterName indexes this
    // list directly.
    _names.reserve(GetNumberOfParameters());
    for (uint32_t k = 1; k <= numInputs; ++k) {
        _names.push_back("Mode." + std::to_string(k));
        _names.push_back("Gain." + std::to_string(k));
    }
    _names.push_back("Indication");
    for (uint32_t k = 1; k <= numInputs; ++k)
        _names.push_back("Loudness." + std::to_string(k));
    _names.push_back("Out Loudness");
}

template <class T>
MixerNx1Element<T>::~MixerNx1Element() = default;

// Only the buffer of the instance's own sample type is requested, one cycle of interleaved frames;
// the other size is 0. CompleteSetup picks the pointer by the same rule.
template <class T>
size_t MixerNx1Element<T>::GetRequiredBuffer32Size() const {
    return std::is_same_v<T, float> ? size_t(_cycleFrames) * this->_numChans : 0;
}

template <class T>
size_t MixerNx1Element<T>::GetRequiredBuffer64Size() const {
    return std::is_same_v<T, double> ? size_t(_cycleFrames) * this->_numChans : 0;
}

// Reports success even when no buffer was assigned; CheckElementSetup is what turns a null pointer
// into a failed set-up.
template <class T>
bool MixerNx1Element<T>::CompleteSetup() {
    if constexpr (std::is_same_v<T, float>)
        _outBegin = this->_buffer32;
    else
        _outBegin = this->_buffer64;
    _outEnd = _outBegin != nullptr ? _outBegin + size_t(_cycleFrames) * this->_numChans : nullptr;
    return true;
}

template <class T>
bool MixerNx1Element<T>::CheckElementSetup() {
    return Base::CheckElementSetup() && _outBegin != nullptr && _outEnd != nullptr;
}

// ---------------------------------------------------------------- parameter table

template <class T>
std::string MixerNx1Element<T>::GetParameterName(uint32_t index) const {
    if (index >= GetNumberOfParameters())
        _WrongIndex("audioprocessor::MixerNx1Element::GetParameterName()", index);
    return _names[index];
}

template <class T>
ParameterType MixerNx1Element<T>::GetParameterType(uint32_t index) const {
    // Loudness values get the constant type, which sets them apart from the gains that can be
    // written.
    constexpr ParameterType kMeter =
        std::is_same_v<T, float> ? ParameterType::ConstFloat32 : ParameterType::ConstFloat64;
    switch (Locate(index, _numInputs).slot) {
        case Slot::Mode:
        case Slot::Indication: return ParameterType::Enum32;
        case Slot::Gain: return kFloatParameterType<T>;
        case Slot::Loudness:
        case Slot::OutLoudness: return kMeter;
        case Slot::None: break;
    }
    // An index past the table yields None here, whereas GetParameterName and GetParameterRange
    // throw for it.
    return ParameterType::None;
}

template <class T>
ParameterRange MixerNx1Element<T>::GetParameterRange(uint32_t index) const {
    switch (Locate(index, _numInputs).slot) {
        case Slot::Mode: return ParameterRange::OfInt32(0, 2);
        case Slot::Gain: return ParameterRange::Of<T>(T(-40), T(20));
        case Slot::Indication: return ParameterRange::OfInt32(0, 3);
        case Slot::Loudness: return ParameterRange::Of<T>(T(-70), T(6));
        case Slot::OutLoudness: return ParameterRange::Of<T>(T(-70), T(10));
        case Slot::None: break;
    }
    _WrongIndex("audioprocessor::MixerNx1Element::GetParameterRange()", index);
}

// Mode, gain and loudness of one input share its row; the indication and the output loudness share
// row N below them.
template <class T>
uint32_t MixerNx1Element<T>::GetParameterGuiRow(uint32_t index) const {
    return Locate(index, _numInputs).input;
}

template <class T>
float MixerNx1Element<T>::GetParameterGuiWidthFactor(uint32_t index) const {
    switch (Locate(index, _numInputs).slot) {
        case Slot::Mode: return 1.5f;
        case Slot::Gain: return 4.5f;
        case Slot::Indication: return 2.0f;
        case Slot::Loudness:
        case Slot::OutLoudness: return 6.0f;
        case Slot::None: break;
    }
    return 1.0f;
}

template <class T>
uint32_t MixerNx1Element<T>::GetParameterGuiClr(uint32_t index) const {
    const auto [slot, input] = Locate(index, _numInputs);
    if (slot == Slot::Loudness)
        return mixer_nx1_detail::LoudnessColour(input, _numInputs);
    return slot == Slot::OutLoudness ? 1 : 0;
}

// ---------------------------------------------------------------- values

template <class T>
void MixerNx1Element<T>::SetDefaultParameterValues() {
    // The mode call matters for a muted input: SetGainDb only stores its dB value, and the change
    // to InMix then derives the target from it.
    for (uint32_t i = 0; i < _numInputs; ++i) {
        SetGainDb(i, T(0));
        SetChMode(i, MixerInMode::InMix);
    }
    _indication.store(0, std::memory_order_relaxed);
}

template <class T>
bool MixerNx1Element<T>::GetParameterValue(uint32_t index, int32_t& value) const {
    if (!this->_CheckParameterIndexAndType(index, ParameterType::Enum32))
        _WrongIndex("audioprocessor::MixerNx1Element::GetParameterValue()", index);
    const auto [slot, input] = Locate(index, _numInputs);
    // The indication has to be told apart before indexing, because its `input` is N and _mode
    // holds only N entries.
    value = slot == Slot::Indication ? _indication.load(std::memory_order_relaxed)
                                     : _mode[input].load(std::memory_order_relaxed);
    return true;
}

template <class T>
bool MixerNx1Element<T>::GetParameterValue(uint32_t index, T& value) const {
    const auto [slot, input] = Locate(index, _numInputs);
    if (slot == Slot::Gain && this->_CheckParameterIndexAndType(index, kFloatParameterType<T>)) {
        value = _gainDb[input].load(std::memory_order_relaxed);
        return true;
    }
    if ((slot == Slot::Loudness || slot == Slot::OutLoudness) &&
        this->_CheckParameterIndexAndType(index, GetParameterType(index))) {
        // For the output loudness `input` is N, which selects the output's record, so one line
        // serves both slots. The read takes part in the hold: it is what lets a value older than
        // _holdFrames go.
        value = _meters[input].held.Read(_holdFrames);
        return true;
    }
    _WrongIndex("audioprocessor::MixerNx1Element::GetParameterValue()", index);
}

template <class T>
bool MixerNx1Element<T>::SetParameterValue(uint32_t index, const int32_t& value) {
    if (!this->_CheckParameterIndexAndType(index, ParameterType::Enum32))
        _WrongIndex("audioprocessor::MixerNx1Element::SetParameterValue()", index);
    const auto [slot, input] = Locate(index, _numInputs);
    if (slot == Slot::Indication)
        _indication.store(value, std::memory_order_relaxed);
    else
        SetChMode(input, MixerInMode(value));
    return true;
}

template <class T>
bool MixerNx1Element<T>::SetParameterValue(uint32_t index, const T& value) {
    if (!this->_CheckParameterIndexAndType(index, kFloatParameterType<T>))
        _WrongIndex("audioprocessor::MixerNx1Element::SetParameterValue()", index);
    // SetGainDb would drop such a value silently; testing it here lets the caller see the refusal.
    if (!std::isfinite(value))
        return false;
    // Gains sit at the odd indices 2i + 1, so the integer division gives the input: index 5 is
    // input 2.
    SetGainDb(index / 2, value);
    return true;
}

template <class T>
uint32_t MixerNx1Element<T>::GetEnumParameterNumValues(uint32_t index) const {
    if (_IsMode(index))
        return 3;
    if (_IsIndication(index))
        return 4;
    _WrongIndex("audioprocessor::MixerNx1Element::GetEnumParameterNumValues()", index);
}

template <class T>
std::string MixerNx1Element<T>::EnumParameterToString(uint32_t index, int32_t value) const {
    if (_IsMode(index) && value >= 0 && value < 3)
        return mixer_nx1_detail::kModeNames[value];
    if (_IsIndication(index) && value >= 0 && value < 4)
        return mixer_nx1_detail::kIndicationNames[value];
    _WrongIndex("audioprocessor::MixerNx1Element::EnumParameterToString()", index);
}

template <class T>
int32_t MixerNx1Element<T>::EnumParameterToValue(uint32_t index, std::string_view name) const {
    // Exact comparison; a text that names nothing is the first value.
    if (_IsMode(index))
        return name == "Muted" ? 1 : name == "Solo" ? 2 : 0;
    if (_IsIndication(index)) {
        // Starts at 1 because the first name and an unknown text both end in 0.
        for (int32_t v = 1; v < 4; ++v)
            if (name == mixer_nx1_detail::kIndicationNames[v])
                return v;
        return 0;
    }
    _WrongIndex("audioprocessor::MixerNx1Element::EnumParameterToValue()", index);
}

template <class T>
void MixerNx1Element<T>::SetGainDb(uint32_t input, T db) {
    if (input >= _numInputs || !std::isfinite(db))
        return;
    std::lock_guard<std::mutex> lock(_lock);
    // Setting the same value again publishes nothing.
    if (_gainDb[input].load(std::memory_order_relaxed) == db)
        return;
    _gainDb[input].store(db, std::memory_order_relaxed);
    // A muted input keeps its target 0 until it is unmuted.
    if (_mode[input].load(std::memory_order_relaxed) == int32_t(MixerInMode::Muted))
        return;
    _TargetFromGain(input);
    _Publish();
}

// Edits modes and targets together under the lock and publishes once at the end, so a solo reaches
// the cycle as one set and all inputs glide together. With three inputs in the mix, Solo on 0
// gives the modes Solo, Muted, Muted and the targets g0, 0, 0. Solo on 1 then mutes 0 and 2, and
// InMix on 1 brings both back.
template <class T>
void MixerNx1Element<T>::SetChMode(uint32_t input, MixerInMode mode) {
    if (input >= _numInputs)
        return;
    std::lock_guard<std::mutex> lock(_lock);
    const int32_t old = _mode[input].load(std::memory_order_relaxed);
    if (old == int32_t(mode))
        return;
    _mode[input].store(int32_t(mode), std::memory_order_relaxed);
    // Leaving a solo puts every other input back into the mix, also one muted before it.
    if (old == int32_t(MixerInMode::Solo)) {
        // Targets are rebuilt from the stored dB values, so a gain changed while an input was
        // muted takes effect now. This runs before the switch, which then settles the input
        // itself.
        for (uint32_t j = 0; j < _numInputs; ++j) {
            if (j == input)
                continue;
            _TargetFromGain(j);
            _mode[j].store(int32_t(MixerInMode::InMix), std::memory_order_relaxed);
        }
    }
    switch (mode) {
        case MixerInMode::Solo:
            _TargetFromGain(input);
            for (uint32_t j = 0; j < _numInputs; ++j) {
                if (j == input)
                    continue;
                _pending[j] = T(0);
                _mode[j].store(int32_t(MixerInMode::Muted), std::memory_order_relaxed);
            }
            break;
        case MixerInMode::Muted: _pending[input] = T(0); break;
        case MixerInMode::InMix: _TargetFromGain(input); break;
        default: break;  // a number outside the enumeration changes no gain
    }
    _Publish();
}

// ---------------------------------------------------------------- cycle

template <class T>
T MixerNx1Element<T>::_Indicated(const BS1770::AudioLoudnessMeter& meter, int32_t indication) const {
    // The case numbers are the values of the Indication parameter. Any other stored number reads
    // as -1000.
    switch (indication) {
        case 0: return T(meter.Loudness_M());
        case 1: return T(meter.Loudness_S());
        case 2: return T(meter.Loudness_I_rel());
        case 3: return T(meter.LoudnessRangeHBound());
        default: return T(-1000);
    }
}

// Needs count of at least 1, since count - 1 is unsigned. The old value must be read before
// Process replaces it. For a segment of 192 frames that completes a block, 191 frames are held
// with the old value and one with the new.
template <class T>
void MixerNx1Element<T>::_Measure(MeterRecord& record, const T* frames, uint32_t count, int32_t indication) {
    // A meter's values change only at the end of a 100 ms block, and a segment ends at the
    // latest there: every frame but the last sees the value from before the segment.
    const T before = _Indicated(record.meter, indication);
    record.meter.Process(frames, count);
    record.held.UpdateRun(before, count - 1);
    record.held.Update(_Indicated(record.meter, indication));
}

// Weights one input at a time into the scratch _weighted, measures it there and adds it to the
// output, so a single scratch buffer serves all inputs. The output is measured last, once the sum
// is complete.
template <class T>
void MixerNx1Element<T>::_MixSegment(uint32_t first, uint32_t count, const T* rows, int32_t indication) {
    const uint32_t numch = this->_numChans;
    const uint32_t n = _numInputs;
    const size_t samples = size_t(count) * numch;
    T* __restrict out = _outBegin + size_t(first) * numch;
    T* __restrict w = _weighted.get();
    // With inputs present, the first one overwrites the output; without any, nothing else would
    // remove the samples of the previous cycle.
    if (n == 0)
        std::fill(out, out + samples, T(0));
    for (uint32_t i = 0; i < n; ++i) {
        const AudioBlock<T>& block = this->_inputs[i].block;
        const T b = block.gain;
        // The silence is still measured below. All meters must receive the same number of frames,
        // because the single counter _toBlockEnd stands for the block position of every one of
        // them.
        if (block.data == nullptr) {
            // No samples from this input in this cycle: silence.
            std::fill(w, w + samples, T(0));
        } else {
            const T* __restrict x = block.data + size_t(first) * numch;
            if (rows != nullptr) {
                // Rows hold one gain per input for each frame, so input i is found every n values.
                // With n = 3, first = 2 and i = 1 the gains are read at 7, 10, 13 and so on.
                const T* g = rows + size_t(first) * n + i;
                for (uint32_t f = 0; f < count; ++f)
                    for (uint32_t c = 0; c < numch; ++c)
                        w[f * numch + c] = x[f * numch + c] * g[size_t(f) * n] * b;
            } else {
                const T g = _gains[i];
                for (size_t s = 0; s < samples; ++s)
                    w[s] = x[s] * g * b;
            }
        }
        if (i == 0) {
            std::copy(w, w + samples, out);
        } else {
            for (size_t s = 0; s < samples; ++s)
                out[s] += w[s];
        }
        _Measure(_meters[i], w, count, indication);
    }
    _Measure(_meters[n], out, count, indication);
}

// Sources are pulled first because _MixSegment reads their blocks. The indication is loaded once,
// so all meters in a cycle report the same quantity even if a control thread changes it meanwhile.
template <class T>
void MixerNx1Element<T>::_ProvideOutputBlockForSource() {
    this->_PullSourceBlocks();
    // The gains of every frame while a glide runs; none (the current gains throughout) otherwise.
    const T* rows = _ramp.AdvanceBlock(_cycleFrames, _rows.get()) ? _rows.get() : nullptr;
    const int32_t indication = _indication.load(std::memory_order_relaxed);
    // _toBlockEnd carries over between cycles. At 48000 Hz with 512-frame cycles, nine cycles use
    // 4608 of the 4800 frames of a block; the tenth is split into 192 frames that finish it and
    // 320 that start the next, leaving 4480. Both operands of the minimum are at least 1, so no
    // segment is empty.
    for (uint32_t first = 0; first < _cycleFrames;) {
        const uint32_t count = std::min(_cycleFrames - first, _toBlockEnd);
        _MixSegment(first, count, rows, indication);
        first += count;
        _toBlockEnd -= count;
        if (_toBlockEnd == 0)
            _toBlockEnd = _meterBlock;
    }
    // The gains of the source blocks and of the mixer are already in the samples, hence a block
    // gain of 1.
    this->_block = AudioBlock<T>{_outBegin, T(1)};
}

// The member bodies live in this file and the header declares these two instances extern, so they
// must be instantiated here, after all the definitions. Another sample type would need its own
// line in both places.
template class MixerNx1Element<float>;
template class MixerNx1Element<double>;

}  // namespace audioprocessor
