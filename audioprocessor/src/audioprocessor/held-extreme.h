#pragma once

// The held extreme of a per-frame value that a display reads: the highest (or lowest) value the
// processing side has seen since a reader last released it. The processing side updates it once
// per frame; a read releases it to its floor once the extreme is older than the hold time, so a
// display polling slower than the hold still sees every peak once.

#include <atomic>
#include <cstdint>

namespace audioprocessor {

// Which value is beyond the held one: the highest, the lowest, or by sign.
struct HoldHighest {
    template <class T>
    static bool Beyond(T v, T held) { return v > held; }
};
struct HoldLowest {
    template <class T>
    static bool Beyond(T v, T held) { return v < held; }
};
// A negative value below the held one, or a value of 0 or more above it: the hold shows the
// deepest dip below 0 until a value of 0 or more arrives, then the highest of those.
struct HoldBySign {
    template <class T>
    static bool Beyond(T v, T held) { return v < T(0) ? v < held : v > held; }
};

template <class T, class Rule>
class HeldExtreme {
public:
    explicit HeldExtreme(T floor) : _floor(floor), _value(floor) {}
    // Holding `start` until the first read that finds it old.
    HeldExtreme(T floor, T start) : _floor(floor), _value(start) {}

    // Processing side, once per frame: a value beyond the held one is held from this frame on;
    // otherwise the hold ages by the frame.
    void Update(T v) {
        const T held = _value.load(std::memory_order_relaxed);
        if (Beyond(v, held)) {
            _value.store(v, std::memory_order_relaxed);
            _age.store(1, std::memory_order_relaxed);
        } else {
            Age();
        }
    }
    // Processing side: as `frames` calls of Update(v).
    void UpdateRun(T v, uint32_t frames) {
        if (frames == 0)
            return;
        if (Beyond(v, _value.load(std::memory_order_relaxed))) {
            _value.store(v, std::memory_order_relaxed);
            _age.store(frames, std::memory_order_relaxed);
        } else {
            _age.store(_age.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
        }
    }
    // Processing side: a frame without a value to compare.
    void Age() { _age.store(_age.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    // Processing side: the frames of one block gathered in registers and published once, at the
    // block's end, so that the loop stores nothing per frame. A read that released the hold
    // during the block leaves it to the block's own extreme (held from the block's end on).
    class Frames {
    public:
        explicit Frames(HeldExtreme& hold)
            : _hold(hold), _seen(hold._value.load(std::memory_order_relaxed)), _value(_seen),
              _age(hold._age.load(std::memory_order_relaxed)), _own(hold._floor) {}
        Frames(const Frames&) = delete;
        Frames& operator=(const Frames&) = delete;

        // A new extreme is rare: the branch is predicted, and the frame's value is not waited
        // for as a conditional move would wait for it.
        void Update(T v) {
            if (Beyond(v, _value)) [[unlikely]] {
                _value = v;
                _age = 1;
            } else {
                ++_age;
            }
            _own = Extreme(_own, v);
        }
        // As Update(num / den) for den > 0, dividing only for a quotient beyond the hold or the
        // block's own extreme, which is rare.
        void UpdateQuotient(T num, T den) {
            const bool past = Beyond(num, _value * den) || Beyond(num, _own * den);
            if (past) [[unlikely]]
                Update(num / den);
            else
                ++_age;
        }
        // As Update(value()) where value() is dear: mayBeBeyond(held) answers whether the value
        // can be beyond `held` (never false when it is), and value() is computed only then.
        template <class MayBeBeyond, class Value>
        void UpdateWhen(MayBeBeyond&& mayBeBeyond, Value&& value) {
            if (mayBeBeyond(_value) || mayBeBeyond(_own)) [[unlikely]]
                Update(value());
            else
                ++_age;
        }
        void Age() { ++_age; }
        void Publish() {
            T expected = _seen;
            if (_hold._value.compare_exchange_strong(expected, _value, std::memory_order_relaxed)) {
                _hold._age.store(_age, std::memory_order_relaxed);
                return;
            }
            _hold._value.store(_own, std::memory_order_relaxed);
            _hold._age.store(1, std::memory_order_relaxed);
        }

    private:
        HeldExtreme& _hold;
        const T _seen;
        T _value;
        uint32_t _age;
        T _own;
    };

    // Reading side: the held value; released afterwards when older than holdFrames.
    T Read(uint32_t holdFrames) {
        const T v = _value.load(std::memory_order_relaxed);
        if (_age.load(std::memory_order_relaxed) > holdFrames)
            _value.store(_floor, std::memory_order_relaxed);
        return v;
    }

private:
    static bool Beyond(T v, T held) { return Rule::Beyond(v, held); }
    // `held` unless v is beyond it (NaN never replaces).
    static T Extreme(T held, T v) { return Beyond(v, held) ? v : held; }

    const T _floor;
    std::atomic<T> _value;
    std::atomic<uint32_t> _age{0};
};

template <class T>
using HeldMaximum = HeldExtreme<T, HoldHighest>;
template <class T>
using HeldMinimum = HeldExtreme<T, HoldLowest>;
template <class T>
using HeldBySign = HeldExtreme<T, HoldBySign>;

}  // namespace audioprocessor
