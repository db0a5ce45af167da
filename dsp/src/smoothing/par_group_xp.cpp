#include "smoothing/par_group_xp.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace dsp {

namespace {

template <class T>
T ParGroupLoad(T& v) {
    return std::atomic_ref<T>(v).load(std::memory_order_acquire);
}

template <class T>
void ParGroupStore(T& v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_release);
}

// The rows of a run of the glide; kN is N, or 0 for any N. The fraction covered after step k =
// (run start) + m is 1 - (1 - a)^k = reach[m] + power[m] * covered(run start); one step of the
// per-frame form is a run of one through the same code, so both forms agree bit for bit.
template <class T, uint32_t kN>
void ParGroupFillRows(uint32_t count, const double* reach, const double* power, double covered,
                      const T* __restrict start, const T* __restrict distance, T* __restrict rows,
                      uint32_t numValues) {
    const uint32_t n = kN != 0 ? kN : numValues;
    for (uint32_t j = 0; j < count; ++j, rows += n) {
        const T c = T(reach[j] + power[j] * covered);
        for (uint32_t i = 0; i < n; ++i)
            rows[i] = start[i] + distance[i] * c;
    }
}

// One row: the per-frame form's step, the same expression as a row of the run above.
template <class T, uint32_t kN>
void ParGroupStepRow(double covered, const T* __restrict start, const T* __restrict distance, T* __restrict row,
                     uint32_t numValues) {
    const uint32_t n = kN != 0 ? kN : numValues;
    const T c = T(covered);
    for (uint32_t i = 0; i < n; ++i)
        row[i] = start[i] + distance[i] * c;
}

template <class T, uint32_t... kN>
constexpr auto ParGroupFillTable(std::integer_sequence<uint32_t, kN...>) {
    return std::array{&ParGroupFillRows<T, kN>...};
}

template <class T, uint32_t... kN>
constexpr auto ParGroupStepTable(std::integer_sequence<uint32_t, kN...>) {
    return std::array{&ParGroupStepRow<T, kN>...};
}

}  // namespace

template <class T>
ParGroupXP<T>::ParGroupXP(uint32_t numValues, T* liveValues, ExpPullFactor<T> pull, ParGroupInit mode)
    : _numValues(numValues),
      _numBytes(uint32_t(numValues * sizeof(T))),
      _liveValues(liveValues),
      _workValues(new T[5 * size_t(numValues)]()),
      _pullFactor(pull.value),
      _requestedValues(_workValues + numValues),
      _incomingValues(_workValues + 2 * size_t(numValues)),
      _glideStart(_workValues + 3 * size_t(numValues)),
      _glideDistance(_workValues + 4 * size_t(numValues)),
      _numSteps(pull.GlideSteps()),
      _runPower(new double[2 * (kGlideRun + 1)]),
      _runReach(_runPower + kGlideRun + 1) {
    // The powers from the logarithm of (1 - a), so that the fraction covered is accurate however
    // small a is (1 - (1 - a)^m computed directly would lose a's low bits).
    const double a = double(_pullFactor);
    const double lnKeep = a < 1 ? std::log1p(-a) : -std::numeric_limits<double>::infinity();
    for (uint32_t m = 0; m <= kGlideRun; ++m) {
        _runPower[m] = m == 0 ? 1.0 : std::exp(double(m) * lnKeep);
        _runReach[m] = m == 0 ? 0.0 : -std::expm1(double(m) * lnKeep);
    }
    _runReach[1] = a;  // the first step is the plain one, bit for bit
    // Kernels with N fixed for the small groups (gains per channel, one filter's coefficients),
    // where a loop over a run-time N would not be vectorised.
    static constexpr auto kFill = ParGroupFillTable<T>(std::make_integer_sequence<uint32_t, 9>());
    static constexpr auto kStep = ParGroupStepTable<T>(std::make_integer_sequence<uint32_t, 9>());
    _fillRows = numValues < kFill.size() ? kFill[numValues] : kFill[0];
    _stepRow = numValues < kStep.size() ? kStep[numValues] : kStep[0];
    if (mode == ParGroupInit::Zeroed) {
        std::memset(_liveValues, 0, _numBytes);
    } else {
        std::memcpy(_requestedValues, _liveValues, _numBytes);
        std::memcpy(_workValues, _requestedValues, _numBytes);
    }
}

template <class T>
ParGroupXP<T>::~ParGroupXP() {
    delete[] _workValues;
    delete[] _runPower;
}

template <class T>
uint64_t ParGroupXP<T>::BeginWrite() {
    uint64_t seq = _seq.load(std::memory_order_relaxed);
    for (;;) {
        if ((seq & 1) != 0) {  // another requesting thread is writing
            std::this_thread::yield();
            seq = _seq.load(std::memory_order_relaxed);
            continue;
        }
        if (_seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return seq;
    }
}

template <class T>
void ParGroupXP<T>::Request(const T* values, bool jump) {
    const uint64_t seq = BeginWrite();
    // Only requesting threads write the slot, and they one at a time: reading it here is safe.
    bool differs = false;
    for (uint32_t i = 0; i < _numValues && !differs; ++i) {
        const T old = ParGroupLoad(_requestedValues[i]);
        differs = std::memcmp(&old, &values[i], sizeof(T)) != 0;
    }
    if (!differs) {
        // Nothing written: the count goes back, and a copy under way stays valid.
        _seq.store(seq, std::memory_order_release);
        return;
    }
    for (uint32_t i = 0; i < _numValues; ++i)
        ParGroupStore(_requestedValues[i], values[i]);
    if (jump)
        _jumpSeq.store(seq + 2, std::memory_order_release);
    _seq.store(seq + 2, std::memory_order_release);
}

template <class T>
void ParGroupXP<T>::RequestValue(uint32_t index, T value) {
    if (index >= _numValues)
        return;
    const uint64_t seq = BeginWrite();
    const T old = ParGroupLoad(_requestedValues[index]);
    if (old == value) {  // NaN on either side differs
        _seq.store(seq, std::memory_order_release);
        return;
    }
    ParGroupStore(_requestedValues[index], value);
    _seq.store(seq + 2, std::memory_order_release);
}

template <class T>
inline void ParGroupXP<T>::GlideStep() {
    if (_stepsLeft <= 1) {
        _stepsLeft = 0;
        std::memcpy(_liveValues, _workValues, _numBytes);  // lands exactly
        return;
    }
    const uint32_t m = _runStep + 1;
    // Stored by a kernel for N, as wide as a reader of the live values loads them (a wide load of
    // values stored one by one is not forwarded and stalls).
    _stepRow(_runReach[m] + _runPower[m] * _runCovered, _glideStart, _glideDistance, _liveValues, _numValues);
    --_stepsLeft;
    if (m == kGlideRun) {
        _runRemaining *= _runPower[kGlideRun];
        _runCovered = 1.0 - _runRemaining;
        _runStep = 0;
    } else {
        _runStep = m;
    }
}

template <class T>
void ParGroupXP<T>::AdvanceBusy() {
    if (!(_seq.load(std::memory_order_relaxed) != _taken && Take()) && _stepsLeft != 0)
        GlideStep();
    _idleKey = _stepsLeft == 0 ? _taken : ~uint64_t(0);
}

template <class T>
bool ParGroupXP<T>::AdvanceBlockBusy(uint32_t frames, T* rows) {
    // The first frame's advance may take a request; the others only step.
    const bool jumped = _seq.load(std::memory_order_relaxed) != _taken && Take();
    const bool changes = jumped || _stepsLeft != 0;
    if (jumped) {
        // Row 0 is the live values as they were (kept as the glide's start); a jump has moved them
        // to the destination already.
        std::memcpy(rows, _glideStart, _numBytes);
        for (uint32_t f = 1; f < frames; ++f)
            std::memcpy(rows + size_t(f) * _numValues, _liveValues, _numBytes);
    } else if (changes) {
        std::memcpy(rows, _liveValues, _numBytes);
        GlideRows(frames - 1, rows + _numValues);
        GlideStep();
    }
    _idleKey = _stepsLeft == 0 ? _taken : ~uint64_t(0);
    return changes;
}

template <class T>
bool ParGroupXP<T>::Take() {
    const uint64_t seq = _seq.load(std::memory_order_acquire);
    if (seq == _taken || (seq & 1) != 0)
        return false;  // being written: next frame
    for (uint32_t i = 0; i < _numValues; ++i)
        _incomingValues[i] = ParGroupLoad(_requestedValues[i]);
    const uint64_t jumpSeq = _jumpSeq.load(std::memory_order_acquire);
    if (_seq.load(std::memory_order_relaxed) != seq)
        return false;  // overwritten during the copy: next frame
    // A jump requested after the request taken last applies to this one too.
    const bool jump = jumpSeq > _taken;
    _taken = seq;
    _takenSeq.store(seq, std::memory_order_release);
    std::memcpy(_workValues, _incomingValues, _numBytes);
    // The glide starts from the live values (a jump keeps them there for a block's first row).
    std::memcpy(_glideStart, _liveValues, _numBytes);
    if (jump) {
        std::memcpy(_liveValues, _workValues, _numBytes);
        _stepsLeft = 0;
        return true;
    }
    for (uint32_t i = 0; i < _numValues; ++i)
        _glideDistance[i] = _workValues[i] - _glideStart[i];
    _runStep = 0;
    _runRemaining = 1;
    _runCovered = 0;
    _stepsLeft = _numSteps;
    return false;
}

template <class T>
void ParGroupXP<T>::GlideRows(uint32_t count, T* rows) {
    while (count != 0) {
        if (_stepsLeft <= 1) {
            // The landing step, and any after it: the destination exactly.
            _stepsLeft = 0;
            for (; count != 0; --count, rows += _numValues)
                std::memcpy(rows, _workValues, _numBytes);
            return;
        }
        // Up to the end of the run, of the rows, or the step before the landing.
        uint32_t run = kGlideRun - _runStep;
        run = run < count ? run : count;
        run = run < _stepsLeft - 1 ? run : _stepsLeft - 1;
        const uint32_t m = _runStep + 1;
        _fillRows(run, _runReach + m, _runPower + m, _runCovered, _glideStart, _glideDistance, rows, _numValues);
        rows += size_t(run) * _numValues;
        count -= run;
        _stepsLeft -= run;
        _runStep += run;
        if (_runStep == kGlideRun) {
            _runRemaining *= _runPower[kGlideRun];
            _runCovered = 1.0 - _runRemaining;
            _runStep = 0;
        }
    }
}

template class ParGroupXP<float>;
template class ParGroupXP<double>;

}  // namespace dsp
