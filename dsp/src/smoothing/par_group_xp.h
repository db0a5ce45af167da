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
//
// The glide is computed in closed form: after k steps from the start value s toward the
// destination d the live value is s + (d - s) * (1 - (1 - a)^k), the fraction taken from a table
// of powers of (1 - a) for the steps within a run of 64 and one running power per run.
// This is the exponential approach of the step "live += (d - live) * a" (the first step equal to
// it bit for bit), but no frame depends on the previous one, so a block of frames is computed
// side by side (AdvanceBlock) and the per-frame and block forms give the same values bit for bit.
// The last step lands on the destination exactly.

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

    // Processing side, the block form of AdvanceOneSample over `frames` frames: false when the live
    // values stay as they are for all of them (no request to take, no glide running): the caller
    // computes the block with the live values and `rows` is left alone (one load and a compare).
    // Otherwise true, with rows[f * N + i] the value i that frame f is to be computed with (row 0
    // the live values now), and the live values, steps and glide left as computing each frame and
    // then calling AdvanceOneSample would leave them, bit for bit. A request is looked for once,
    // at the first frame: one arriving during the block is taken at the next call. `rows` holds
    // frames * N values. Gains per channel lie like the interleaved frames they scale, so `rows`
    // can be the output block itself, multiplied there by the input: the loop then touches no
    // more memory than one with fixed gains (a separate rows array of a large block of doubles
    // pushes input, output and rows out of the first-level cache).
    bool AdvanceBlock(uint32_t frames, T* rows) {
        if (frames == 0 || _seq.load(std::memory_order_relaxed) == _idleKey)
            return false;
        return AdvanceBlockBusy(frames, rows);
    }

    // Processing side: true when AdvanceOneSample would change nothing now (no request to take,
    // no glide running), so that a block may be computed with the live values held in registers.
    // A request arriving meanwhile is taken by the next AdvanceOneSample or AdvanceBlock.
    bool Idle() const { return _seq.load(std::memory_order_relaxed) == _idleKey; }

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
    bool AdvanceBlockBusy(uint32_t frames, T* rows);
    // True when the frame ends with the take (a jump).
    bool Take();
    // One step of the glide into the live values (past its landing: the destination).
    void GlideStep();
    // `count` steps of the glide, the values after each into rows, one row of N each. Past the
    // landing the rows take the destination; the live values are left alone.
    void GlideRows(uint32_t count, T* rows);

    // Rows of a run of the glide, rows[j * N + i] = start[i] + distance[i] * T(reach[j] + power[j]
    // * covered); one kernel per small N, chosen at construction.
    using FillRowsFn = void (*)(uint32_t count, const double* reach, const double* power, double covered,
                                const T* start, const T* distance, T* rows, uint32_t numValues);

    uint32_t _numValues;
    uint32_t _numBytes;
    T* _liveValues;
    // Steps per run of the glide: the fractions of the steps within a run come from the tables,
    // so they are independent of each other; one multiply per run carries the glide on.
    static constexpr uint32_t kGlideRun = 64;

    // 5 N values: the destination, the request slot, the processing side's copy of a request
    // while it checks that the copy is whole, the start of the glide and its distance to the
    // destination.
    T* _workValues;
    T _pullFactor;
    T* _requestedValues;
    T* _incomingValues;
    T* _glideStart;
    T* _glideDistance;
    uint32_t _stepsLeft = 0;
    uint32_t _numSteps;
    // Processing side: steps taken in the present run; (1 - a)^k at the start of the run (k its
    // first step) and 1 minus that, the fraction of the distance covered when the run began.
    uint32_t _runStep = 0;
    double _runRemaining = 1;
    double _runCovered = 0;
    // Allocated at construction: (1 - a)^m and 1 - (1 - a)^m for m = 0 ... kGlideRun (the second
    // exactly a at m = 1).
    double* _runPower;
    double* _runReach;
    FillRowsFn _fillRows;
    void (*_stepRow)(double covered, const T* start, const T* distance, T* row, uint32_t numValues);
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
