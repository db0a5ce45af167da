#pragma once

// A group of N values carried from the side that changes parameters (control threads) to the
// side that processes audio, where they glide to each new request, one step per frame, and land
// on it exactly after a fixed number of steps.
//
//     double coeffs[5] = {...};                  // the live values, owned by the element
//     dsp::ParGroupXP<double> group(5, coeffs, dsp::ExpPullFactor<double>(1.5, 48000),
//                                   dsp::ParGroupInit::FromLive);
//     group.RequestValues(newCoeffs);             // control thread
//     ... filter a frame with coeffs ...; group.AdvanceOneSample();   // audio thread
//
// Hand-over: a request is written into a slot under a sequence count (odd while it is written).
// The processing side takes a request only when the count was even and unchanged across its
// copy, so a request is never taken half-written (a torn coefficient set could put a pole
// outside the unit circle for good); when it was being written the processing side takes it at
// the next frame instead of waiting. The slot holds one request: of two made before the next
// frame only the second is taken, and the last request made is always taken. Requesting threads
// exclude each other on the count; the processing side never waits, allocates or locks.
//
// Only the processing side touches the live values, the destination and the steps after
// construction. The group allocates at construction only.

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "smoothing/exp_pull_factor.h"

namespace dsp {

enum class ParGroupInit {
    Zeroed,    // live values, destination and request all zero
    FromLive,  // all three take the owner's live values
};

template <class T>
class ParGroupXP {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

public:
    ParGroupXP(uint32_t numValues, T* liveValues, ExpPullFactor<T> pull, ParGroupInit mode);
    ~ParGroupXP();
    ParGroupXP(const ParGroupXP&) = delete;
    ParGroupXP& operator=(const ParGroupXP&) = delete;

    // Requesting side. Values equal to the request in the slot (byte for byte) change nothing.
    void RequestValues(const T* values) { Request(values, false); }
    // As RequestValues, applied at once at the next frame without a glide. A RequestValues
    // made while it is still untaken keeps the jump.
    void RequestValuesNow(const T* values) { Request(values, true); }
    // One value of the request; ignored for an index at or past N; a value equal as a number
    // to the one requested changes nothing (NaN always differs).
    void RequestValue(uint32_t index, T value);

    // Processing side, once per frame after the frame was computed with the live values: takes
    // a new request (its first step in the same frame, or the whole jump), then steps the glide.
    void AdvanceOneSample() {
        // Idle (nothing new, no glide): one load, one compare. The count is read again with
        // acquire order before a request is copied.
        if (_seq.load(std::memory_order_relaxed) == _idleKey)
            return;
        AdvanceBusy();
    }

    uint32_t NumValues() const { return _numValues; }
    uint32_t NumSteps() const { return _numSteps; }
    // Processing side: steps still to go; 0 when the live values equal the destination.
    uint32_t StepsLeft() const { return _stepsLeft; }
    T PullFactor() const { return _pullFactor; }
    // Requesting side: true from a request that changed the slot until the processing side has
    // taken it (also while a request is being written).
    bool ChangePending() const {
        return _seq.load(std::memory_order_acquire) != _takenSeq.load(std::memory_order_acquire);
    }

private:
    void Request(const T* values, bool jump);
    uint64_t BeginWrite();
    void AdvanceBusy();
    // True when the frame ends with the take (a jump).
    bool Take();
    void Step();

    uint32_t _numValues;
    uint32_t _numBytes;
    T* _liveValues;
    // 3 N values: the destination, the request slot, and the processing side's copy of a request
    // while it checks that the copy is whole.
    T* _workValues;
    T _pullFactor;
    T* _requestedValues;
    T* _incomingValues;
    uint32_t _stepsLeft = 0;
    uint32_t _numSteps;
    // Even when no request is being written; +2 for every request.
    std::atomic<uint64_t> _seq{0};
    // The count of the latest RequestValuesNow (written under the count with the values).
    std::atomic<uint64_t> _jumpSeq{0};
    // Processing side: the count of the request taken last; and the count at which a frame has
    // nothing to do: that one while no glide runs, none (an odd count no request leaves) while
    // one does.
    uint64_t _taken = 0;
    uint64_t _idleKey = 0;
    // _taken, published for ChangePending.
    std::atomic<uint64_t> _takenSeq{0};
};

extern template class ParGroupXP<float>;
extern template class ParGroupXP<double>;

}  // namespace dsp
