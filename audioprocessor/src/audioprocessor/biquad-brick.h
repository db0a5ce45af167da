#pragma once

// One second-order filter stage of the filter elements: its settings, the coefficient set the
// audio side filters with, the glide that carries each new set there, and the state of up to two
// channels.
//
// Settings change on a control thread: every change becomes a new coefficient set, which is
// refused when a pole would lie on or outside the circle of radius 0.9999 (the settings then keep
// their previous values) and otherwise glides in frame by frame on the audio side. In the filter
// elements the type decides whether the stage's output is added to its input ("RES", a boost on
// the dry signal; the audio side reads it once per block); the control chains of the dynamics
// elements only detect, and take "RES" as the plain band-pass.
//
// Control threads change the settings one at a time: an owner with several control threads
// serialises its calls of Change.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "filters/biquad.h"
#include "levels/level_helpers.h"
#include "smoothing/exp_pull_factor.h"
#include "smoothing/par_group_xp.h"

namespace audioprocessor {

template <class T>
struct BiquadParameters {
    dsp::BiquadFilterType type = dsp::BiquadFilterType::Off;
    T freq = T(1000);
    T ampDb = T(0);
    T qual = T(1);
    T shelfDb = T(-20);

    // Field by field; a NaN never equals.
    bool operator==(const BiquadParameters& o) const {
        return type == o.type && freq == o.freq && ampDb == o.ampDb && qual == o.qual && shelfDb == o.shelfDb;
    }
};

// How a brick designs "RES".
enum class BiquadResonance {
    AddedToInput,  // a boost: the band-pass of gain (amplitude - 1) that the element adds to its input
    BandPass,      // the band-pass whose peak gain is the amplitude, taken as it is
};

// The samples of one frame as the settled loops compute them: one channel as a plain value, two
// side by side in one vector register, where every operation acts on each lane as it would on
// the sample alone (no fused multiply-add: the same result to the bit). Half the operations of a
// loop over the channels, and the coefficients and states stay in registers.
template <class T, uint32_t N>
struct FrameLanes;

template <class T>
struct FrameLanes<T, 1> {
    using Type = T;
    template <class S>
    static T W1(const S* s) { return s[0].w1; }
    template <class S>
    static T W2(const S* s) { return s[0].w2; }
    template <class S>
    static void Keep(S* s, T w1, T w2) {
        s[0].w1 = w1;
        s[0].w2 = w2;
    }
    static T Load(const T* p) { return *p; }
    static void Store(T* p, T v) { *p = v; }
};

template <class T>
struct FrameLanes<T, 2> {
    typedef T Type __attribute__((vector_size(2 * sizeof(T))));
    template <class S>
    static Type W1(const S* s) { return Type{s[0].w1, s[1].w1}; }
    template <class S>
    static Type W2(const S* s) { return Type{s[0].w2, s[1].w2}; }
    template <class S>
    static void Keep(S* s, Type w1, Type w2) {
        s[0].w1 = w1[0];
        s[1].w1 = w1[1];
        s[0].w2 = w2[0];
        s[1].w2 = w2[1];
    }
    static Type Load(const T* p) {
        Type v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    }
    static void Store(T* p, Type v) { std::memcpy(p, &v, sizeof(v)); }
};

template <class T>
class BiquadBrick {
public:
    struct Section {
        T w1 = 0;
        T w2 = 0;
    };

    // The settings given; their coefficients apply at once at the first frame (no glide).
    BiquadBrick(dsp::ExpPullFactor<T> pull, const BiquadParameters<T>& params, uint32_t sampleRate,
                BiquadResonance resonance = BiquadResonance::AddedToInput)
        : _params(params), _resonance(resonance),
          _group(dsp::_BiquadCoeffs<T>::kCount, _coeffs.Values(), pull, dsp::ParGroupInit::Zeroed) {
        _coeffs.SetIdentity();
        dsp::_BiquadCoeffs<T> first;
        Calculate(first, _params, sampleRate, _resonance);
        _type.store(uint32_t(_params.type), std::memory_order_relaxed);
        _group.RequestValuesNow(first.Values());
    }
    BiquadBrick(const BiquadBrick&) = delete;
    BiquadBrick& operator=(const BiquadBrick&) = delete;

    // Control side.
    const BiquadParameters<T>& Params() const { return _params; }
    // The new settings, unless they make the filter unstable: then the previous ones stay and
    // the result is false. Settings equal to the present ones change nothing.
    bool Change(const BiquadParameters<T>& params, uint32_t sampleRate) {
        if (params == _params)
            return true;
        BiquadParameters<T> next = params;
        dsp::_BiquadCoeffs<T> coeffs;
        Calculate(coeffs, next, sampleRate, _resonance);
        dsp::_BiquadDenomRoots<T> roots;
        if (!coeffs.IsFilterStable(roots, T(0.9999)))
            return false;
        _params = next;
        _type.store(uint32_t(next.type), std::memory_order_relaxed);
        _group.RequestValues(coeffs.Values());
        return true;
    }

    // "RES" added to the input only boosts: its band-pass is added to the dry signal, so an
    // amplitude below 0 dB is raised to 0 dB (a band-pass of zero gain), and the raised value is
    // what the settings keep.
    static void Calculate(dsp::_BiquadCoeffs<T>& coeffs, BiquadParameters<T>& params, uint32_t sampleRate,
                          BiquadResonance resonance = BiquadResonance::AddedToInput) {
        const T normFreq = params.freq / T(sampleRate);
        T amp = dsp::DbToValue(params.ampDb);
        const T shelf = dsp::DbToValue(params.shelfDb);
        if (params.type == dsp::BiquadFilterType::RES && resonance == BiquadResonance::AddedToInput) {
            amp = amp - T(1);
            if (amp < T(0)) {
                params.ampDb = T(0);
                amp = T(0);
            }
        }
        dsp::CalculateBiquadCoefficients(coeffs, params.type, normFreq, amp, params.qual, shelf);
    }

    // Processing side. Only for a brick whose "RES" is added to the input.
    bool IsResonance() const { return _type.load(std::memory_order_relaxed) == uint32_t(dsp::BiquadFilterType::RES); }
    const dsp::_BiquadCoeffs<T>& Coeffs() const { return _coeffs; }
    dsp::ParGroupXP<T>& Group() { return _group; }
    // Once per cycle, after the frames: a state that a sample which is not finite reached (the
    // owner's input is not checked sample by sample) starts again from rest, rather than leave
    // the stage not a number until a reset.
    void KeepStateFinite() {
        for (Section& s : section)
            if (!std::isfinite(s.w1 + s.w2))
                s = Section();
    }
    // True when the live coefficients hold for a whole block (no glide, no request to take).
    bool Settled() const { return _group.Idle(); }
    // A settled block: `frames` interleaved frames of N channels, the coefficients and the
    // channels' states in registers for the whole block (the frame-by-frame loops keep them in
    // memory, where each store may stall a load of the next frame), the channels of a frame side
    // by side in one vector (FrameLanes). For the frame f's samples x = in[f * N ...] and the
    // section's outputs y, out[f * N ...] = emit(f, x, y), lane by lane; `out` may be `in`. The
    // same operations in the same order as one frame at a time.
    template <uint32_t N, class Emit>
    void RunSettled(const T* in, T* out, uint32_t frames, Emit&& emit) {
        using L = FrameLanes<T, N>;
        using V = typename L::Type;
        const T a1 = _coeffs.a1, a2 = _coeffs.a2, b0 = _coeffs.b0, b1 = _coeffs.b1, b2 = _coeffs.b2;
        V w1 = L::W1(section), w2 = L::W2(section);
        for (uint32_t f = 0; f < frames; ++f, in += N, out += N) {
            const V x = L::Load(in);
            const V w = x - a1 * w1 - a2 * w2;
            const V y = b0 * w + b1 * w1 + b2 * w2;
            w2 = w1;
            w1 = w;
            L::Store(out, emit(f, x, y));
        }
        L::Keep(section, w1, w2);
    }
    // Two settled bricks in one pass, `second` filtering what `first` gives (its output y plus
    // its input x when `firstAdds`): per sample the operations of the two passes in the same
    // order, the two recursions overlapping. emit as in RunSettled, for the second brick.
    template <uint32_t N, class Emit>
    static void RunSettledPair(BiquadBrick& first, bool firstAdds, BiquadBrick& second, const T* in, T* out,
                               uint32_t frames, Emit&& emit) {
        using L = FrameLanes<T, N>;
        using V = typename L::Type;
        const T a1 = first._coeffs.a1, a2 = first._coeffs.a2, b0 = first._coeffs.b0, b1 = first._coeffs.b1,
                b2 = first._coeffs.b2;
        const T c1 = second._coeffs.a1, c2 = second._coeffs.a2, d0 = second._coeffs.b0, d1 = second._coeffs.b1,
                d2 = second._coeffs.b2;
        V w1 = L::W1(first.section), w2 = L::W2(first.section);
        V v1 = L::W1(second.section), v2 = L::W2(second.section);
        for (uint32_t f = 0; f < frames; ++f, in += N, out += N) {
            const V x = L::Load(in);
            const V w = x - a1 * w1 - a2 * w2;
            V y = b0 * w + b1 * w1 + b2 * w2;
            w2 = w1;
            w1 = w;
            if (firstAdds)
                y += x;
            const V v = y - c1 * v1 - c2 * v2;
            const V z = d0 * v + d1 * v1 + d2 * v2;
            v2 = v1;
            v1 = v;
            L::Store(out, emit(f, y, z));
        }
        L::Keep(first.section, w1, w2);
        L::Keep(second.section, v1, v2);
    }

    // The channels' states on a cache line of their own, away from the settings the control
    // side writes and at the same place in the line whatever precedes the brick.
    alignas(64) Section section[2];

private:
    BiquadParameters<T> _params;
    const BiquadResonance _resonance;
    std::atomic<uint32_t> _type{0};
    dsp::_BiquadCoeffs<T> _coeffs;
    dsp::ParGroupXP<T> _group;
};

// The names of the filter types as the parameter interface spells them (ASCII).
inline std::string BiquadTypeName(int32_t value) {
    const std::wstring name = dsp::BiquadFilterTypeEnumToName(dsp::BiquadFilterType(uint32_t(value)));
    return std::string(name.begin(), name.end());
}
inline int32_t BiquadTypeValue(std::string_view text) {
    std::wstring wide;
    for (unsigned char c : text)
        wide.push_back(wchar_t(c));
    return int32_t(dsp::BiquadFilterTypeNameToEnum(wide));
}

}  // namespace audioprocessor
