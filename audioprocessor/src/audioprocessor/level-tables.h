#pragma once

// The table logarithm and exponential that the dynamics elements convert levels with on the
// audio thread: one of each for the whole process, built when the first element that uses them
// is constructed (never on the audio thread), read-only afterwards.

#include "math/table_exp.h"
#include "math/table_ln.h"

namespace audioprocessor {

// 20 / ln 10: natural logarithm to dB.
inline constexpr double kLnToDb = 8.685889638065037;

// ln of an envelope: full table precision (0.01 dB) from 1e-3 to 1000 (-60 to +60 dB), and
// within 0.1 dB down to 1e-4 (-80 dB, the displays' floor).
inline const dsp::math::TableLn& LevelLnTable() {
    static const dsp::math::TableLn table(1000.0, 12);
    return table;
}

// e^x of a gain reduction (x <= 0): steps of 0.017 dB down to -69.5 dB, exact beyond.
inline const dsp::math::TableExp& GainExpTable() {
    static const dsp::math::TableExp table(8.0, false, 12);
    return table;
}

}  // namespace audioprocessor
