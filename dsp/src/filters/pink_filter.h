#pragma once

// Pink noise from white noise: six one-pole sections, a delayed direct term and a direct term
// whose sum falls by 3 dB per octave across the audio band.
//
//     dsp::PinkFilter pink(1.0);
//     double y = pink.NextSample(white);   // white in [-1, 1)

namespace dsp {

class PinkFilter {
public:
    // Every input weight is multiplied by 0.4216965 * scale.
    explicit PinkFilter(double scale);

    double NextSample(double white) {
        _s[0] = 0.99886 * _s[0] + white * _w[0];
        _s[1] = 0.99332 * _s[1] + white * _w[1];
        _s[2] = 0.969 * _s[2] + white * _w[2];
        _s[3] = 0.8665 * _s[3] + white * _w[3];
        _s[4] = 0.55 * _s[4] + white * _w[4];
        _s[5] = -0.7616 * _s[5] + white * _w[5];
        const double pink = _s[0] + _s[1] + _s[2] + _s[3] + _s[4] + _s[5] + _delayed + white * _w[7];
        _delayed = white * _w[6];
        return pink;
    }

private:
    double _w[8];
    double _s[6] = {};
    double _delayed = 0.0;
};

}  // namespace dsp
