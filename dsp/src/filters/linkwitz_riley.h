#pragma once

// Crossover split into a low and a high band by cascaded sections, each section a low-pass and a
// high-pass second-order biquad at the crossover frequency (the high-pass with an inverted
// numerator). One coefficient record serves all channels; each channel keeps its own state.
//
//     dsp::_LinkwitzRileyCoeffs<double, 3u> coeffs;
//     dsp::_LinkwitzRileyFilter<double, dsp::_LinkwitzRileyCoeffs<double, 3u>&, 3u> left(coeffs);
//     coeffs.SetCoefficients(200.0, 48000.0);      // after building the channels: they reset it
//     auto [low, high] = left.NextSample(x);

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace dsp {

// One biquad of a split, stored in the order a2, a1, b2, b1, b0, for
// w = x - a1 w1 - a2 w2, y = b0 w + b1 w1 + b2 w2.
template <class T>
struct _LinkwitzRileyBiquad {
    T a2 = 0;
    T a1 = 0;
    T b2 = 0;
    T b1 = 0;
    T b0 = 1;
};

template <class T>
struct _LinkwitzRileySection {
    _LinkwitzRileyBiquad<T> low;
    _LinkwitzRileyBiquad<T> high;
};

// N sections of ten coefficients: N * 10 values of T in one block.
template <class T, unsigned N>
struct _LinkwitzRileyCoeffs {
    static_assert(std::is_same_v<T, double>, "the split is built in double");
    static_assert(N == 3u, "the section constants exist for three sections");

    _LinkwitzRileySection<T> sections[N];

    // Every biquad passes its input unchanged (b0 = 1, the other four 0).
    void ResetCoefficients() {
        for (auto& s : sections)
            s = _LinkwitzRileySection<T>();
    }
    // The split at `frequency` for `sampleRate`; the caller keeps 0 < frequency < sampleRate / 2.
    void SetCoefficients(double frequency, double sampleRate);

    const T* Values() const { return &sections[0].low.a2; }
};

static_assert(std::is_standard_layout_v<_LinkwitzRileyCoeffs<double, 3u>>);
static_assert(sizeof(_LinkwitzRileyCoeffs<double, 3u>) == 30 * sizeof(double));
static_assert(offsetof(_LinkwitzRileyBiquad<double>, a2) == 0 * sizeof(double) &&
              offsetof(_LinkwitzRileyBiquad<double>, a1) == 1 * sizeof(double) &&
              offsetof(_LinkwitzRileyBiquad<double>, b2) == 2 * sizeof(double) &&
              offsetof(_LinkwitzRileyBiquad<double>, b1) == 3 * sizeof(double) &&
              offsetof(_LinkwitzRileyBiquad<double>, b0) == 4 * sizeof(double));
static_assert(offsetof(_LinkwitzRileySection<double>, low) == 0 &&
              offsetof(_LinkwitzRileySection<double>, high) == 5 * sizeof(double));

extern template struct _LinkwitzRileyCoeffs<double, 3u>;

// The state of one channel of an N-section split over a coefficient record (`Coeffs` is a
// reference to the record): the pair (w1, w2) of each biquad, in the record's order.
template <class T, class Coeffs, unsigned N>
class _LinkwitzRileyFilter {
public:
    // Clears the state and resets the record to pass-through.
    explicit _LinkwitzRileyFilter(Coeffs coeffs) : _coeffs(coeffs) {
        _coeffs.ResetCoefficients();
        ResetState();
    }

    void ResetState() {
        for (auto& s : _state)
            s = State();
    }

    // (low, high): x through the N low-pass biquads in section order, and through the N
    // high-pass biquads. A sample that is not finite enters as 0.
    std::pair<T, T> NextSample(T x) {
        x = std::isfinite(x) ? x : T(0);
        T low = x;
        T high = x;
        for (unsigned s = 0; s < N; ++s) {
            low = Step(_coeffs.sections[s].low, _state[2 * s], low);
            high = Step(_coeffs.sections[s].high, _state[2 * s + 1], high);
        }
        return {low, high};
    }

private:
    struct State {
        T w1 = 0;
        T w2 = 0;
    };

    static T Step(const _LinkwitzRileyBiquad<T>& c, State& st, T x) {
        const T w = x - c.a1 * st.w1 - c.a2 * st.w2;
        const T y = c.b0 * w + c.b1 * st.w1 + c.b2 * st.w2;
        st.w2 = st.w1;
        st.w1 = w;
        return y;
    }

    Coeffs _coeffs;
    State _state[2 * N];
};

}  // namespace dsp
