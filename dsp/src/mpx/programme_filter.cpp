#include "mpx/programme_filter.h"

#include "mpx/run_widest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>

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

// Four samples in one vector register: two frames of both channels.
template <class T>
struct QuadOf;
template <>
struct QuadOf<float> {
    typedef float type __attribute__((vector_size(4 * sizeof(float))));
    typedef int32_t mask __attribute__((vector_size(4 * sizeof(int32_t))));
};
template <>
struct QuadOf<double> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
    typedef int64_t mask __attribute__((vector_size(4 * sizeof(int64_t))));
};
template <class T>
using Quad = typename QuadOf<T>::type;
template <class T>
using QuadMask = typename QuadOf<T>::mask;

// The two channels of frame i, times a gain: Process's input. Two(i) gives frames i and i + 1.
template <class T, class Pair>
struct ChannelsRead {
    const T* first;
    const T* second;
    Pair gain;
    Pair operator()(size_t i) const { return Pair{first[i], second[i]} * gain; }
    Quad<T> Two(size_t i) const {
        return Quad<T>{first[i], second[i], first[i + 1], second[i + 1]} * Quad<T>{gain[0], gain[1], gain[0], gain[1]};
    }
    // Frames i to i + 3, two to a Quad.
    void Four(size_t i, Quad<T>& low, Quad<T>& high) const {
        low = Two(i);
        high = Two(i + 2);
    }
};

// Sum and difference of the interleaved stereo frame i, times a gain, a non-finite sample taken
// as 0 and counted: ProcessStereo's input. Two(i) gives frames i and i + 1, by the same
// operations on each sample.
template <class T, class Pair, class Mask>
struct StereoRead {
    const T* stereo;
    Pair half;
    // A lane's mask is -1 for each finite sample it saw.
    Mask finite = {};
    QuadMask<T> finiteTwo = {};
    Pair operator()(size_t i) {
        const Pair x = {stereo[2 * i], stereo[2 * i + 1]};
        // x - x is 0 for a finite sample and NaN otherwise; a lane's mask is -1 or 0.
        const Mask keep = (x - x) == Pair{};
        finite += keep;
        const Pair v = Pair(Mask(x) & keep);
        return Pair{v[0] + v[1], v[0] - v[1]} * half;
    }
    Quad<T> Two(size_t i) {
        using Q = Quad<T>;
        using M = QuadMask<T>;
        Q x;
        std::memcpy(&x, stereo + 2 * i, sizeof x);
        const M keep = (x - x) == Q{};
        finiteTwo += keep;
        const Q v = Q(M(x) & keep);
        // The difference as the sum with the right sample's sign turned: the same bits.
        using Lane = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;
        constexpr Lane kSign = std::numeric_limits<Lane>::min();
        const M turn = {0, kSign, 0, kSign};
        const Q left = __builtin_shuffle(v, M{0, 0, 2, 2});
        const Q right = Q(M(__builtin_shuffle(v, M{1, 1, 3, 3})) ^ turn);
        return (left + right) * Q{half[0], half[1], half[0], half[1]};
    }
    // Frames i to i + 3, two to a Quad: the channels parted, the sums and differences of four
    // frames in one operation each, then put back in pairs.
    void Four(size_t i, Quad<T>& low, Quad<T>& high) {
        using Q = Quad<T>;
        using M = QuadMask<T>;
        Q x0, x1;
        std::memcpy(&x0, stereo + 2 * i, sizeof x0);
        std::memcpy(&x1, stereo + 2 * i + 4, sizeof x1);
        const M keep0 = (x0 - x0) == Q{}, keep1 = (x1 - x1) == Q{};
        finiteTwo += keep0;
        finiteTwo += keep1;
        const Q v0 = Q(M(x0) & keep0), v1 = Q(M(x1) & keep1);
        const Q left = __builtin_shuffle(v0, v1, M{0, 2, 4, 6});
        const Q right = __builtin_shuffle(v0, v1, M{1, 3, 5, 7});
        const Q h = {half[0], half[1], half[0], half[1]};
        const Q sum = (left + right) * h, difference = (left - right) * h;
        low = __builtin_shuffle(sum, difference, M{0, 4, 1, 5});
        high = __builtin_shuffle(sum, difference, M{2, 6, 3, 7});
    }
    // The finite samples seen.
    size_t Finite() const {
        size_t n = size_t(-finite[0]) + size_t(-finite[1]);
        for (size_t k = 0; k < 4; ++k)
            n += size_t(-finiteTwo[k]);
        return n;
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
    programme_filter_detail::ChannelsRead<T, Pair> read{first, second, Pair{} + _cutGain};
    _Dispatch(read, first, second, frames);
}

template <class T>
size_t ProgrammeFilter<T>::ProcessStereo(const T* stereo, T* sum, T* difference, size_t frames) {
    programme_filter_detail::StereoRead<T, Pair, Mask> read{stereo, Pair{} + T(0.5) * _cutGain};
    _Dispatch(read, sum, difference, frames);
    return 2 * frames - read.Finite();
}

template <class T>
template <class Read>
void ProgrammeFilter<T>::_Dispatch(Read& read, T* first, T* second, size_t frames) {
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
void ProgrammeFilter<T>::_RunEightLanes(Read& read, float* first, float* second, size_t frames) {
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
    auto frame = read;  // as in _RunFourLanesChunk; handed back at the end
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
    read = frame;
    _ex = emphasis.x;
    _ey = emphasis.y;
    for (size_t k = 0; k < kCutSections; ++k) {
        _w1[k] = Pair{w1[2 * k], w1[2 * k + 1]};
        _w2[k] = Pair{w2[2 * k], w2[2 * k + 1]};
    }
}

template <class T>
template <bool kEmphasis, class Read>
void ProgrammeFilter<T>::_RunFourLanes(Read& read, float* first, float* second, size_t frames) {
    for (size_t at = 0; at < frames; at += kFourLaneChunk)
        _RunFourLanesChunk<kEmphasis>(read, at, first + at, second + at, std::min(kFourLaneChunk, frames - at));
}

template <class T>
template <bool kEmphasis, class Read>
void ProgrammeFilter<T>::_RunFourLanesChunk(Read& read, size_t at, float* first, float* second, size_t frames) {
    // Lanes 0-1 carry frame i through sections 0 and 1 while lanes 2-3 carry frame i - 1 through
    // sections 2 and 3: half the operations of the two-lane loop, and every lane computes what
    // the two-lane loop computes for its section and frame, in the same order. The first frame
    // of a chunk enters without a frame behind it and the last one leaves alone: those steps
    // run on all lanes and the idle lanes' states are put back.
    // What does not recur runs ahead over the chunk two frames at a time: the input and the
    // pre-emphasis's numerator, b0 v + b1 x (its recursion stays in the loop). The loop's
    // outputs gather interleaved and are parted after it.
    using Quad = programme_filter_detail::Quad<float>;
    if (frames == 0)
        return;
    // A copy whose address is not taken: what it holds stays in registers, where a store might
    // otherwise change it; handed back after the pass.
    auto frame = read;
    alignas(16) float ahead[2 * kFourLaneChunk];
    alignas(16) float out[2 * kFourLaneChunk];
    const Pair eb0 = Pair{} + _eb0, eb1 = Pair{} + _eb1;
    {
        const Quad eb0Two = Quad{} + _eb0, eb1Two = Quad{} + _eb1;
        Quad v = {0, 0, _ex[0], _ex[1]};  // lanes 2-3: the frame before
        size_t i = 0;
        using Lanes = programme_filter_detail::QuadMask<float>;
        for (; i + 4 <= frames; i += 4) {
            Quad low, high;
            frame.Four(at + i, low, high);
            Quad u0 = low, u1 = high;
            if constexpr (kEmphasis) {
                u0 = eb0Two * low + eb1Two * __builtin_shuffle(v, low, Lanes{2, 3, 4, 5});
                u1 = eb0Two * high + eb1Two * __builtin_shuffle(low, high, Lanes{2, 3, 4, 5});
            }
            v = high;
            std::memcpy(ahead + 2 * i, &u0, sizeof u0);
            std::memcpy(ahead + 2 * i + 4, &u1, sizeof u1);
        }
        for (; i + 2 <= frames; i += 2) {
            const Quad next = frame.Two(at + i);
            Quad u = next;
            if constexpr (kEmphasis)
                u = eb0Two * next + eb1Two * __builtin_shuffle(v, next, Lanes{2, 3, 4, 5});
            v = next;
            std::memcpy(ahead + 2 * i, &u, sizeof u);
        }
        Pair last = {v[2], v[3]};
        if (i < frames) {
            const Pair next = frame(at + i);
            const Pair u = kEmphasis ? eb0 * next + eb1 * last : next;
            last = next;
            std::memcpy(ahead + 2 * i, &u, sizeof u);
        }
        _ex = last;
        read = frame;
    }
    auto lanes = [](float low, float high) { return Quad{low, low, high, high}; };
    const dsp::_BiquadCoeffs<T>* c = _coeffs;
    const Quad a1A = lanes(c[0].a1, c[2].a1), a2A = lanes(c[0].a2, c[2].a2);
    const Quad a1B = lanes(c[1].a1, c[3].a1), a2B = lanes(c[1].a2, c[3].a2);
    auto join = [](Pair low, Pair high) { return Quad{low[0], low[1], high[0], high[1]}; };
    Quad w1A = join(_w1[0], _w1[2]), w2A = join(_w2[0], _w2[2]);
    Quad w1B = join(_w1[1], _w1[3]), w2B = join(_w2[1], _w2[3]);
    // The pre-emphasis's output for frame i in lanes 0-1 (b0 v + b1 x - a1 y, as EmphasisRun
    // sums it).
    Quad y = {_ey[0], _ey[1], 0, 0};
    const Quad ea1Two = Quad{} + _ea1;
    auto emphasis = [&](size_t i) {
#if defined(DSP_HAVE_SSE2_KERNELS)
        Quad u = Quad(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ahead + 2 * i))));
#else
        Quad u = {};
        std::memcpy(&u, ahead + 2 * i, sizeof(Pair));
#endif
        if constexpr (kEmphasis) {
            y = u - ea1Two * y;
            return y;
        } else {
            return u;
        }
    };
    using Lanes = programme_filter_detail::QuadMask<float>;
    // Frame i's emphasised input in lanes 0-1, the previous step's sections 0-1 output in 2-3.
    // The recursion goes on from the step's input, whose lanes 0-1 are its output, so that the
    // output needs no copy of its own (lanes 2-3 of y are never read).
    auto enter = [&](size_t i, Quad before) {
        const Quad in = __builtin_shuffle(emphasis(i), before, Lanes{0, 1, 4, 5});
        if constexpr (kEmphasis)
            y = in;
        return in;
    };
    // The input carries the four sections' b0 (_cutGain). What needs only the states is summed
    // apart, so that a frame waits for the section before it through one subtraction and one
    // addition. The newest states go where the oldest were: the caller swaps the roles.
    auto stepOver = [&](Quad in, Quad& newA, Quad& oldA, Quad& newB, Quad& oldB) {
        const Quad wA = in - (a1A * newA + a2A * oldA);
        const Quad outA = wA + (oldA + (newA + newA));
        oldA = wA;
        const Quad wB = outA - (a1B * newB + a2B * oldB);
        const Quad outB = wB + (oldB + (newB + newB));
        oldB = wB;
        return outB;
    };
    auto step = [&](Quad in) {
        const Quad out = stepOver(in, w1A, w2A, w1B, w2B);
        std::swap(w1A, w2A);
        std::swap(w1B, w2B);
        return out;
    };
    // `keepLow`: the step moves lanes 2-3 only; otherwise lanes 0-1 only.
    auto idleStep = [&](Quad in, bool keepLow) {
        const Quad h1A = w1A, h2A = w2A, h1B = w1B, h2B = w2B;
        const Quad moved = step(in);
        auto back = [keepLow](Quad m, Quad held) {
            return keepLow ? Quad{held[0], held[1], m[2], m[3]} : Quad{m[0], m[1], held[2], held[3]};
        };
        w1A = back(w1A, h1A);
        w2A = back(w2A, h2A);
        w1B = back(w1B, h1B);
        w2B = back(w2B, h2B);
        return moved;
    };
    // Frame i's output, lanes 2-3 of q.
    auto keep = [&out](size_t i, Quad q) {
#if defined(DSP_HAVE_SSE2_KERNELS)
        _mm_storeh_pi(reinterpret_cast<__m64*>(out + 2 * i), q);
#else
        const Pair high = {q[2], q[3]};
        std::memcpy(out + 2 * i, &high, sizeof high);
#endif
    };
    Quad prev = idleStep(enter(0, Quad{}), false);
    size_t i = 1;
    // Two frames a turn, so that the states change roles instead of places.
    for (; i + 1 < frames; i += 2) {
        prev = stepOver(enter(i, prev), w1A, w2A, w1B, w2B);
        keep(i - 1, prev);
        prev = stepOver(enter(i + 1, prev), w2A, w1A, w2B, w1B);
        keep(i, prev);
    }
    if (i < frames) {
        prev = step(enter(i, prev));
        keep(i - 1, prev);
    }
    prev = idleStep(__builtin_shuffle(Quad{}, prev, Lanes{0, 1, 4, 5}), true);
    keep(frames - 1, prev);
    for (size_t k = 0; k < frames; ++k) {
        first[k] = out[2 * k];
        second[k] = out[2 * k + 1];
    }
    _ey = Pair{y[0], y[1]};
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
void ProgrammeFilter<T>::_Run(Read& read, T* first, T* second, size_t frames) {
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
    auto frame = read;  // as in _RunFourLanesChunk; handed back at the end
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
    read = frame;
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
