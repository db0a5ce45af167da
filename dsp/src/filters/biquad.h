#pragma once

// Second-order IIR sections: the filter types and their names, the coefficient designer, the
// stability test of a coefficient set and one direct-form-II section over a set.
//
//     dsp::_BiquadCoeffs<double> c;
//     dsp::CalculateBiquadCoefficients(c, dsp::BiquadFilterType::LPF, 1000.0 / 48000, 1.0, 0.71, 1.0);
//     dsp::_BiquadDenomRoots<double> roots;
//     if (c.IsFilterStable(roots, 0.9999)) ...           // use it; otherwise keep the old set
//     dsp::_BiquadFilterBase<double, dsp::_BiquadCoeffs<double>&> left(c), right(c);
//     left.ProcessInterleaved(block, frames, 2);         // channel 0 of a stereo block
//     right.ProcessInterleaved(block + 1, frames, 2);
//     // or both channels in one pass (faster: the two recursions overlap)
//     decltype(left)::ProcessInterleavedPair(left, right, block, frames, 2);
//
// Designs: "RES" is a band-pass whose peak gain is the gain argument. The other types follow the
// Audio EQ Cookbook with alpha = sin(2 pi f) / (2 Q), normalised by a0, the numerator times the
// gain: "LPF", "HPF", "REJ" (notch), "ROT" (all-pass), "BND" (band-pass with constant skirt gain,
// peak gain Q), "LPS" the Cookbook's high shelf and "HPS" its low shelf, each with A = sqrt(shelf)
// (the shelf level is below 1: "LPS" lowers the highs by it, "HPS" the lows). Coefficients are
// computed in double and then stored in T.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace dsp {

enum class BiquadFilterType : uint32_t {
    Off = 0,
    LPF = 1,
    HPF = 2,
    LPS = 3,
    HPS = 4,
    RES = 5,
    REJ = 6,
    ROT = 7,
    BND = 8,
};

// The name of a type ("Off", "LPF", ...); empty for a value outside the table.
std::wstring BiquadFilterTypeEnumToName(BiquadFilterType type);
// The type whose name equals the text exactly (case included); Off for any other text.
BiquadFilterType BiquadFilterTypeNameToEnum(std::wstring_view const& name);

// What the stability test found: the discriminant a1^2 - 4 a2 of z^2 + a1 z + a2, the two real
// roots (a complex pair leaves its common real part in both) and the pole magnitude compared.
template <class T>
struct _BiquadDenomRoots {
    T discriminant = 0;
    T root1 = 0;
    T root2 = 0;
    T magnitude = 0;
};

// One coefficient set, a0 normalised to 1, for w = x - a1 w1 - a2 w2, y = b0 w + b1 w1 + b2 w2.
// The five coefficients are one contiguous block in the order a2, b2, a1, b1, b0 (asserted
// below): gliding and comparing code treats them as an array (Values()).
template <class T>
struct _BiquadCoeffs {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    static constexpr size_t kCount = 5;

    T a2 = 0;
    T b2 = 0;
    T a1 = 0;
    T b1 = 0;
    T b0 = 1;
    // The type the set was computed for.
    BiquadFilterType type = BiquadFilterType::Off;

    // The pass-through set (b0 = 1, the others 0), type Off.
    void SetIdentity() { *this = _BiquadCoeffs(); }

    T* Values() { return &a2; }
    const T* Values() const { return &a2; }

    // True when both poles lie strictly inside the circle of radius `limit`. Writes what it found
    // into `roots`. A set with a coefficient that is not finite (or a limit that is not) is
    // unstable.
    bool IsFilterStable(_BiquadDenomRoots<T>& roots, T limit) const;

    // The five coefficients (not the type).
    bool operator==(const _BiquadCoeffs& other) const {
        return a2 == other.a2 && b2 == other.b2 && a1 == other.a1 && b1 == other.b1 && b0 == other.b0;
    }
    bool operator!=(const _BiquadCoeffs& other) const { return !(*this == other); }
};

static_assert(std::is_standard_layout_v<_BiquadCoeffs<float>> && std::is_standard_layout_v<_BiquadCoeffs<double>>);
static_assert(offsetof(_BiquadCoeffs<float>, a2) == 0 * sizeof(float) &&
              offsetof(_BiquadCoeffs<float>, b2) == 1 * sizeof(float) &&
              offsetof(_BiquadCoeffs<float>, a1) == 2 * sizeof(float) &&
              offsetof(_BiquadCoeffs<float>, b1) == 3 * sizeof(float) &&
              offsetof(_BiquadCoeffs<float>, b0) == 4 * sizeof(float) &&
              offsetof(_BiquadCoeffs<float>, type) == 5 * sizeof(float));
static_assert(offsetof(_BiquadCoeffs<double>, a2) == 0 * sizeof(double) &&
              offsetof(_BiquadCoeffs<double>, b2) == 1 * sizeof(double) &&
              offsetof(_BiquadCoeffs<double>, a1) == 2 * sizeof(double) &&
              offsetof(_BiquadCoeffs<double>, b1) == 3 * sizeof(double) &&
              offsetof(_BiquadCoeffs<double>, b0) == 4 * sizeof(double) &&
              offsetof(_BiquadCoeffs<double>, type) == 5 * sizeof(double));

// Fills `coeffs` for `type` at `normFreq` (frequency / sample rate) with the linear `gain`, the
// quality `q` (limited to 0.01 ... 100) and the linear shelf level `shelf` (limited to
// 0.00001 ... 0.99999, used by LPS and HPS). Off, a type above 8, or a normalised frequency
// outside (0, 0.5) (NaN included) give the pass-through set, stored with the type asked for.
// A gain, quality or shelf level that is NaN gives a set that IsFilterStable refuses.
template <class T>
void CalculateBiquadCoefficients(_BiquadCoeffs<T>& coeffs, BiquadFilterType type, T normFreq, T gain, T q, T shelf);

extern template struct _BiquadCoeffs<float>;
extern template struct _BiquadCoeffs<double>;
extern template void CalculateBiquadCoefficients<float>(_BiquadCoeffs<float>&, BiquadFilterType, float, float,
                                                        float, float);
extern template void CalculateBiquadCoefficients<double>(_BiquadCoeffs<double>&, BiquadFilterType, double, double,
                                                         double, double);

// One direct-form-II section with its state (w1, w2), reading its coefficients from `Coeffs`:
// `_BiquadCoeffs<T>&` binds it to a set owned elsewhere (shared by the channels of one filter),
// `_BiquadCoeffs<T>` gives it its own copy.
template <class T, class Coeffs>
class _BiquadFilterBase {
public:
    explicit _BiquadFilterBase(Coeffs coeffs) : _coeffs(coeffs) {}

    void ResetState() {
        _w1 = 0;
        _w2 = 0;
    }

    T NextSample(T x) {
        const T w = x - _coeffs.a1 * _w1 - _coeffs.a2 * _w2;
        const T y = _coeffs.b0 * w + _coeffs.b1 * _w1 + _coeffs.b2 * _w2;
        _w2 = _w1;
        _w1 = w;
        return y;
    }

    // Filters `frames` samples in place, `stride` apart (the channel count of an interleaved
    // block). The coefficients are read once per call.
    void ProcessInterleaved(T* data, size_t frames, size_t stride) {
        const T a1 = _coeffs.a1, a2 = _coeffs.a2, b0 = _coeffs.b0, b1 = _coeffs.b1, b2 = _coeffs.b2;
        T w1 = _w1, w2 = _w2;
        for (size_t i = 0; i < frames; ++i, data += stride) {
            const T w = *data - a1 * w1 - a2 * w2;
            *data = b0 * w + b1 * w1 + b2 * w2;
            w2 = w1;
            w1 = w;
        }
        _w1 = w1;
        _w2 = w2;
    }

    // Two sections over two channels of one interleaved block (the first at data[0], the second
    // at data[1], frames `stride` apart) in one pass, so that their recursions overlap.
    static void ProcessInterleavedPair(_BiquadFilterBase& first, _BiquadFilterBase& second, T* data, size_t frames,
                                       size_t stride) {
        const T a1 = first._coeffs.a1, a2 = first._coeffs.a2, b0 = first._coeffs.b0, b1 = first._coeffs.b1,
                b2 = first._coeffs.b2;
        const T c1 = second._coeffs.a1, c2 = second._coeffs.a2, d0 = second._coeffs.b0, d1 = second._coeffs.b1,
                d2 = second._coeffs.b2;
        T w1 = first._w1, w2 = first._w2, v1 = second._w1, v2 = second._w2;
        for (size_t i = 0; i < frames; ++i, data += stride) {
            const T w = data[0] - a1 * w1 - a2 * w2;
            const T v = data[1] - c1 * v1 - c2 * v2;
            data[0] = b0 * w + b1 * w1 + b2 * w2;
            data[1] = d0 * v + d1 * v1 + d2 * v2;
            w2 = w1;
            w1 = w;
            v2 = v1;
            v1 = v;
        }
        first._w1 = w1;
        first._w2 = w2;
        second._w1 = v1;
        second._w2 = v2;
    }

    T W1() const { return _w1; }
    T W2() const { return _w2; }

private:
    Coeffs _coeffs;
    T _w1 = 0;
    T _w2 = 0;
};

}  // namespace dsp
