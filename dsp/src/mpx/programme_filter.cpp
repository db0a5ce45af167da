#include "mpx/programme_filter.h"

#include "mpx/run_widest.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace mpx {

namespace {

constexpr double kPreEmphasisMatchHz = 14000.0;
constexpr double kCutEdgeHz = 15000.0;
constexpr int kCutOrder = 8;
constexpr double kCutRippleDb = 0.5;

template <class T>
dsp::_BiquadCoeffs<T> ToPrecision(const dsp::_BiquadCoeffs<double>& c) {
    dsp::_BiquadCoeffs<T> out;
    out.a2 = T(c.a2);
    out.b2 = T(c.b2);
    out.a1 = T(c.a1);
    out.b1 = T(c.b1);
    out.b0 = T(c.b0);
    out.type = c.type;
    return out;
}

}  // namespace

namespace programme_filter_detail {

// The pre-emphasis recursion over a block, its coefficients and state held in registers; without
// pre-emphasis it passes the frame on.
template <bool kEmphasis, class Pair>
struct EmphasisRun {
    Pair b0, b1, a1, x, y;
    Pair operator()(Pair v) {
        if constexpr (kEmphasis) {
            y = b0 * v + b1 * x - a1 * y;
            x = v;
            return y;
        } else {
            return v;
        }
    }
};

}  // namespace programme_filter_detail

dsp::_BiquadCoeffs<double> PreEmphasisSection(double tau, double rate) {
    const double k = 2.0 * rate;
    const double wm = 2.0 * std::numbers::pi * kPreEmphasisMatchHz;
    const double warped = k * std::tan(wm / k);
    // |1 + j warped tau| / |1 + j warped tau_p| = |1 + j wm tau|
    const double r = (1.0 + tau * tau * warped * warped) / (1.0 + tau * tau * wm * wm);
    const double tauP = std::sqrt(std::max(r - 1.0, 0.0)) / warped;
    const double norm = 1.0 + k * tauP;
    dsp::_BiquadCoeffs<double> c;
    c.b0 = (1.0 + k * tau) / norm;
    c.b1 = (1.0 - k * tau) / norm;
    c.a1 = (1.0 - k * tauP) / norm;
    c.b2 = 0.0;
    c.a2 = 0.0;
    c.type = dsp::BiquadFilterType::HPS;
    return c;
}

std::vector<dsp::_BiquadCoeffs<double>> CutFilterSections(double rate) {
    const double eps2 = std::pow(10.0, kCutRippleDb / 10.0) - 1.0;
    const double mu = std::asinh(1.0 / std::sqrt(eps2)) / kCutOrder;
    const double k = 2.0 * rate;
    const double edge = k * std::tan(std::numbers::pi * kCutEdgeHz / rate);
    // Each section passes DC at 1, which puts an even order's ripple between 0 and +0.5 dB:
    // lowered by half the ripple, spread over the sections.
    const double centre = std::pow(1.0 + eps2, -0.25 / (kCutOrder / 2));
    std::vector<dsp::_BiquadCoeffs<double>> sections;
    for (int i = 1; i <= kCutOrder / 2; ++i) {
        const double theta = std::numbers::pi * (2 * i - 1) / (2.0 * kCutOrder);
        const double sigma = -std::sinh(mu) * std::sin(theta) * edge;
        const double omega = std::cosh(mu) * std::cos(theta) * edge;
        const double p2 = sigma * sigma + omega * omega;
        const double a0 = k * k - 2.0 * sigma * k + p2;
        dsp::_BiquadCoeffs<double> c;
        c.a1 = 2.0 * (p2 - k * k) / a0;
        c.a2 = (k * k + 2.0 * sigma * k + p2) / a0;
        c.b0 = p2 / a0 * centre;
        c.b1 = 2.0 * c.b0;
        c.b2 = c.b0;
        c.type = dsp::BiquadFilterType::LPF;
        sections.push_back(c);
    }
    return sections;
}

template <class T>
ProgrammeFilter<T>::ProgrammeFilter(double rate, double preEmphasisTau, bool cut) {
    if (preEmphasisTau > 0.0) {
        const auto c = PreEmphasisSection(preEmphasisTau, rate);
        _emphasis = true;
        _eb0 = T(c.b0);
        _eb1 = T(c.b1);
        _ea1 = T(c.a1);
    }
    if (cut) {
        const auto designs = CutFilterSections(rate);
        static_assert(kCutOrder / 2 == kCutSections);
        _cut = true;
        double gain = 1.0;
        for (size_t k = 0; k < kCutSections; ++k) {
            _coeffs[k] = ToPrecision<T>(designs[k]);
            gain *= designs[k].b0;
        }
        if constexpr (std::is_same_v<T, float>)
            _cutGain = T(gain);
    }
}

template <class T>
void ProgrammeFilter<T>::Process(T* first, T* second, size_t frames) {
    const Pair gain = Pair{} + _cutGain;
    _Dispatch([=](size_t i) { return Pair{first[i], second[i]} * gain; }, first, second, frames);
}

template <class T>
size_t ProgrammeFilter<T>::ProcessStereo(const T* stereo, T* sum, T* difference, size_t frames) {
    const Pair half = Pair{} + T(0.5) * _cutGain;
    Mask finite = {};
    _Dispatch(
        [=, &finite](size_t i) {
            const Pair x = {stereo[2 * i], stereo[2 * i + 1]};
            // x - x is 0 for a finite sample and NaN otherwise; a lane's mask is -1 or 0.
            const Mask keep = (x - x) == Pair{};
            finite += keep;
            const Pair v = Pair(Mask(x) & keep);
            return Pair{v[0] + v[1], v[0] - v[1]} * half;
        },
        sum, difference, frames);
    return 2 * frames - size_t(-finite[0]) - size_t(-finite[1]);
}

template <class T>
template <class Read>
void ProgrammeFilter<T>::_Dispatch(Read&& read, T* first, T* second, size_t frames) {
    RunWidest([&](auto wide) {
        constexpr bool kWide = decltype(wide)::value;
        if (_emphasis && _cut)
            _Run<true, true, kWide>(read, first, second, frames);
        else if (_emphasis)
            _Run<true, false, kWide>(read, first, second, frames);
        else if (_cut)
            _Run<false, true, kWide>(read, first, second, frames);
        else
            _Run<false, false, kWide>(read, first, second, frames);
    });
}

template <class T>
template <bool kEmphasis, class Read>
void ProgrammeFilter<T>::_RunEightLanes(Read&& read, float* first, float* second, size_t frames) {
    // At tick t lanes 2k and 2k + 1 carry frame t - k through section k, whose input is what
    // section k - 1 gave at tick t - 1: every lane computes what the two-lane loop computes for
    // its section and frame, in the same order, as in four lanes. In the first three ticks and
    // the three after the last frame some sections have no frame: those ticks put the idle
    // lanes' states back.
    typedef float Oct __attribute__((vector_size(8 * sizeof(float))));
    typedef int32_t OctMask __attribute__((vector_size(8 * sizeof(int32_t))));
    constexpr size_t kBehind = kCutSections - 1;
    if (frames == 0)
        return;
    const Pair eb0 = Pair{} + _eb0, eb1 = Pair{} + _eb1, ea1 = Pair{} + _ea1;
    const dsp::_BiquadCoeffs<T>* c = _coeffs;
    const Oct a1 = {c[0].a1, c[0].a1, c[1].a1, c[1].a1, c[2].a1, c[2].a1, c[3].a1, c[3].a1};
    const Oct a2 = {c[0].a2, c[0].a2, c[1].a2, c[1].a2, c[2].a2, c[2].a2, c[3].a2, c[3].a2};
    Oct w1, w2;
    for (size_t k = 0; k < kCutSections; ++k) {
        for (size_t lane = 0; lane < 2; ++lane) {
            w1[2 * k + lane] = _w1[k][lane];
            w2[2 * k + lane] = _w2[k][lane];
        }
    }
    programme_filter_detail::EmphasisRun<kEmphasis, Pair> emphasis{eb0, eb1, ea1, _ex, _ey};
    auto frame = read;  // as in _RunFourLanes
    Oct out = {};
    // The input carries the four sections' b0 (_cutGain); the sums as in four lanes.
    auto step = [&](Pair v) {
        const Oct wide = {v[0], v[1]};
        const Oct in = __builtin_shuffle(out, wide, OctMask{8, 9, 0, 1, 2, 3, 4, 5});
        const Oct w = in - (a1 * w1 + a2 * w2);
        out = w + (w2 + (w1 + w1));
        w2 = w1;
        w1 = w;
    };
    const OctMask section = {0, 0, 1, 1, 2, 2, 3, 3};
    auto edgeTick = [&](size_t t) {
        const Pair v = t < frames ? emphasis(frame(t)) : Pair{};
        const Oct h1 = w1, h2 = w2;
        step(v);
        // Section k has a frame when t - k is one: 0 <= t - k < frames.
        const OctMask since = OctMask{} + int32_t(t) - section;
        const OctMask active = since >= 0 && since < int32_t(frames);
        w1 = active ? w1 : h1;
        w2 = active ? w2 : h2;
        if (t >= kBehind && t - kBehind < frames) {
            first[t - kBehind] = out[6];
            second[t - kBehind] = out[7];
        }
    };
    size_t t = 0;
    for (; t < kBehind; ++t)
        edgeTick(t);
    for (; t < frames; ++t) {
        step(emphasis(frame(t)));
        first[t - kBehind] = out[6];
        second[t - kBehind] = out[7];
    }
    for (; t < frames + kBehind; ++t)
        edgeTick(t);
    _ex = emphasis.x;
    _ey = emphasis.y;
    for (size_t k = 0; k < kCutSections; ++k) {
        _w1[k] = Pair{w1[2 * k], w1[2 * k + 1]};
        _w2[k] = Pair{w2[2 * k], w2[2 * k + 1]};
    }
}

template <class T>
template <bool kEmphasis, class Read>
void ProgrammeFilter<T>::_RunFourLanes(Read&& read, float* first, float* second, size_t frames) {
    // Lanes 0-1 carry frame i through sections 0 and 1 while lanes 2-3 carry frame i - 1 through
    // sections 2 and 3: half the operations of the two-lane loop, and every lane computes what
    // the two-lane loop computes for its section and frame, in the same order. The first frame
    // of a block enters without a frame behind it and the last one leaves alone: those steps
    // run on all lanes and the idle lanes' states are put back.
    typedef float Quad __attribute__((vector_size(4 * sizeof(float))));
    if (frames == 0)
        return;
    auto lanes = [](float low, float high) { return Quad{low, low, high, high}; };
    const Pair eb0 = Pair{} + _eb0, eb1 = Pair{} + _eb1, ea1 = Pair{} + _ea1;
    const dsp::_BiquadCoeffs<T>* c = _coeffs;
    const Quad a1A = lanes(c[0].a1, c[2].a1), a2A = lanes(c[0].a2, c[2].a2);
    const Quad a1B = lanes(c[1].a1, c[3].a1), a2B = lanes(c[1].a2, c[3].a2);
    auto join = [](Pair low, Pair high) { return Quad{low[0], low[1], high[0], high[1]}; };
    Quad w1A = join(_w1[0], _w1[2]), w2A = join(_w2[0], _w2[2]);
    Quad w1B = join(_w1[1], _w1[3]), w2B = join(_w2[1], _w2[3]);
    programme_filter_detail::EmphasisRun<kEmphasis, Pair> emphasis{eb0, eb1, ea1, _ex, _ey};
    // The input carries the four sections' b0 (_cutGain). What needs only the states is summed
    // apart, so that a frame waits for the section before it through one subtraction and one
    // addition.
    auto step = [&](Quad in) {
        const Quad wA = in - (a1A * w1A + a2A * w2A);
        const Quad outA = wA + (w2A + (w1A + w1A));
        w2A = w1A;
        w1A = wA;
        const Quad wB = outA - (a1B * w1B + a2B * w2B);
        const Quad outB = wB + (w2B + (w1B + w1B));
        w2B = w1B;
        w1B = wB;
        return outB;
    };
    // `keepLow`: the step moves lanes 2-3 only; otherwise lanes 0-1 only.
    auto idleStep = [&](Quad in, bool keepLow) {
        const Quad h1A = w1A, h2A = w2A, h1B = w1B, h2B = w2B;
        const Quad out = step(in);
        auto back = [keepLow](Quad moved, Quad held) {
            return keepLow ? Quad{held[0], held[1], moved[2], moved[3]} : Quad{moved[0], moved[1], held[2], held[3]};
        };
        w1A = back(w1A, h1A);
        w2A = back(w2A, h2A);
        w1B = back(w1B, h1B);
        w2B = back(w2B, h2B);
        return out;
    };
    // A copy whose address is not taken: its captured values stay in registers, where a store to
    // `first` or `second` might otherwise change them.
    auto frame = read;
    const Pair none = {};
    Quad prev = idleStep(join(emphasis(frame(0)), none), false);
    for (size_t i = 1; i < frames; ++i) {
        const Pair v = emphasis(frame(i));
        prev = step(Quad{v[0], v[1], prev[0], prev[1]});
        first[i - 1] = prev[2];
        second[i - 1] = prev[3];
    }
    prev = idleStep(Quad{0, 0, prev[0], prev[1]}, true);
    first[frames - 1] = prev[2];
    second[frames - 1] = prev[3];
    _ex = emphasis.x;
    _ey = emphasis.y;
    _w1[0] = Pair{w1A[0], w1A[1]};
    _w1[2] = Pair{w1A[2], w1A[3]};
    _w2[0] = Pair{w2A[0], w2A[1]};
    _w2[2] = Pair{w2A[2], w2A[3]};
    _w1[1] = Pair{w1B[0], w1B[1]};
    _w1[3] = Pair{w1B[2], w1B[3]};
    _w2[1] = Pair{w2B[0], w2B[1]};
    _w2[3] = Pair{w2B[2], w2B[3]};
}

template <class T>
template <bool kEmphasis, bool kCut, bool kWide, class Read>
void ProgrammeFilter<T>::_Run(Read&& read, T* first, T* second, size_t frames) {
    if constexpr (std::is_same_v<T, float> && kCut) {
        static_assert(kCutSections == 4);
        if constexpr (kWide)
            _RunEightLanes<kEmphasis>(read, first, second, frames);
        else
            _RunFourLanes<kEmphasis>(read, first, second, frames);
        return;
    }
    // All sections of a frame in one pass: each recursion waits only for its own previous
    // sample, so that those of the sections overlap. Local copies of the state stay in
    // registers for the block.
    // The coefficients too, broadcast to both lanes once: read from the object, they would be
    // loaded and broadcast again for every frame, as a store to `first` or `second` might have
    // changed them.
    const Pair eb0 = Pair{} + _eb0, eb1 = Pair{} + _eb1, ea1 = Pair{} + _ea1;
    Pair a1[kCutSections], a2[kCutSections], b0[kCutSections], b1[kCutSections], b2[kCutSections];
    for (size_t k = 0; k < kCutSections; ++k) {
        a1[k] = Pair{} + _coeffs[k].a1;
        a2[k] = Pair{} + _coeffs[k].a2;
        b0[k] = Pair{} + _coeffs[k].b0;
        b1[k] = Pair{} + _coeffs[k].b1;
        b2[k] = Pair{} + _coeffs[k].b2;
    }
    programme_filter_detail::EmphasisRun<kEmphasis, Pair> emphasis{eb0, eb1, ea1, _ex, _ey};
    Pair w1[kCutSections], w2[kCutSections];
    for (size_t k = 0; k < kCutSections; ++k) {
        w1[k] = _w1[k];
        w2[k] = _w2[k];
    }
    auto frame = read;  // as in _RunFourLanes
    for (size_t i = 0; i < frames; ++i) {
        Pair v = emphasis(frame(i));
        if constexpr (kCut) {
            for (size_t k = 0; k < kCutSections; ++k) {
                const Pair w = v - a1[k] * w1[k] - a2[k] * w2[k];
                v = b0[k] * w + b1[k] * w1[k] + b2[k] * w2[k];
                w2[k] = w1[k];
                w1[k] = w;
            }
        }
        first[i] = v[0];
        second[i] = v[1];
    }
    _ex = emphasis.x;
    _ey = emphasis.y;
    for (size_t k = 0; k < kCutSections; ++k) {
        _w1[k] = w1[k];
        _w2[k] = w2[k];
    }
}

template class ProgrammeFilter<float>;
template class ProgrammeFilter<double>;

}  // namespace mpx
