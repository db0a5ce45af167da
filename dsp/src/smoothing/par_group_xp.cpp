#include "smoothing/par_group_xp.h"

#include <cmath>
#include <cstring>
#include <thread>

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

}  // namespace

template <class T>
ParGroupXP<T>::ParGroupXP(uint32_t numValues, T* liveValues, ExpPullFactor<T> pull, ParGroupInit mode)
    : _numValues(numValues),
      _numBytes(uint32_t(numValues * sizeof(T))),
      _liveValues(liveValues),
      _workValues(new T[3 * size_t(numValues)]()),
      _pullFactor(pull.value),
      _requestedValues(_workValues + numValues),
      _incomingValues(_workValues + 2 * size_t(numValues)),
      _numSteps(pull.GlideSteps()) {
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
void ParGroupXP<T>::AdvanceBusy() {
    if (!(_seq.load(std::memory_order_relaxed) != _taken && Take()) && _stepsLeft != 0)
        Step();
    _idleKey = _stepsLeft == 0 ? _taken : ~uint64_t(0);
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
    if (jump) {
        std::memcpy(_liveValues, _workValues, _numBytes);
        _stepsLeft = 0;
        return true;
    }
    _stepsLeft = _numSteps;
    return false;
}

template <class T>
void ParGroupXP<T>::Step() {
    if (--_stepsLeft == 0) {
        std::memcpy(_liveValues, _workValues, _numBytes);
        return;
    }
    T* __restrict live = _liveValues;
    const T* __restrict destination = _workValues;
    const T pull = _pullFactor;
    for (uint32_t i = 0; i < _numValues; ++i)
        live[i] = live[i] + (destination[i] - live[i]) * pull;
}

template class ParGroupXP<float>;
template class ParGroupXP<double>;

}  // namespace dsp
