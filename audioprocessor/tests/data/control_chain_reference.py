#!/usr/bin/python3
"""Independent reference for the control chains of the dynamics elements (numpy and scipy of
/usr/bin/python3).

  FLOOR FILE...  for each float64 file: frames n, channels c, sample rate, b0, b1, b2, a1, a2,
                 attack ms, release ms, then n * c interleaved chain input samples and the n
                 levels (dB) the element reported after each frame. The chain hears the mean of
                 the channels, filters it with the given section (scipy lfilter), then with the
                 5 Hz DC-blocking high-pass, and follows its magnitude with the peak detector
                 (attack factor while rising or level, release factor while falling). Prints the
                 largest difference (dB) where the reference envelope is at least FLOOR, and the
                 count compared, one line per file.
"""
import math
import sys

import numpy as np
from scipy import signal


def step_factor(ms, rate):
    return 1.0 - math.exp(-1.0 / (ms * 0.001 * rate))


def run(path, floor):
    data = np.fromfile(path, dtype=np.float64)
    n, c, rate = int(data[0]), int(data[1]), float(data[2])
    b0, b1, b2, a1, a2, attack_ms, release_ms = data[3:10]
    x = data[10:10 + n * c].reshape(n, c).mean(axis=1)
    ours = data[10 + n * c:10 + n * c + n]
    y = signal.lfilter([b0, b1, b2], [1.0, a1, a2], x)
    pole = 1 - 31.41592653589793 / rate
    magnitude = np.abs(signal.lfilter([1.0, -1.0], [1.0, -pole], y))
    attack, release = step_factor(attack_ms, rate), step_factor(release_ms, rate)
    env = np.empty(n)
    e = 0.0
    for i, m in enumerate(magnitude):
        d = m - e
        e = max(e + (attack if d >= 0 else release) * d, 0.0)
        env[i] = e
    mask = env >= floor
    ref = 20 * np.log10(env[mask])
    worst = float(np.max(np.abs(ours[mask] - ref))) if mask.any() else 0.0
    print(repr(worst), int(np.count_nonzero(mask)))


if __name__ == "__main__":
    floor = float(sys.argv[1])
    for path in sys.argv[2:]:
        run(path, floor)
