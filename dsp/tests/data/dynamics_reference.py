#!/usr/bin/python3
"""Independent reference for the dynamics chain tests (numpy and scipy of /usr/bin/python3).

  sidechain FILE...  for each float64 file: type, normalised frequency, gain dB, quality, shelf dB, n, then n
                  side-chain samples and the n levels (dB) our chain detected with an instant
                  follower. Runs the Cookbook biquad (filter_reference.cookbook) and the 5 Hz
                  DC-blocking high-pass in scipy lfilter and prints the largest difference (dB)
                  where the reference envelope is at least 1e-4, and the count compared, one
                  line per file.
"""
import math
import sys

import numpy as np
from scipy import signal

from filter_reference import TYPES, cookbook


def cmd_sidechain(path):
    data = np.fromfile(path, dtype=np.float64)
    kind, f, gain_db, q, shelf_db, n = data[:6]
    n = int(n)
    x, ours = data[6:6 + n], data[6 + n:6 + 2 * n]
    if int(kind) == 0:
        y = x
    else:
        q = min(max(q, 0.01), 100.0)
        shelf = min(max(10 ** (shelf_db / 20), 0.00001), 0.99999)
        b, a = cookbook(TYPES[int(kind)], f, q, shelf)
        gain = 10 ** (gain_db / 20)
        y = signal.lfilter([gain * v / a[0] for v in b], [1.0, a[1] / a[0], a[2] / a[0]], x)
    pole = 1 - 31.41592653589793 / 48000
    env = np.abs(signal.lfilter([1.0, -1.0], [1.0, -pole], y))
    mask = env >= 1e-4
    ref = 20 * np.log10(env[mask])
    print(repr(float(np.max(np.abs(ours[mask] - ref)))), int(np.count_nonzero(mask)))


if __name__ == "__main__":
    if sys.argv[1] == "sidechain":
        for path in sys.argv[2:]:
            cmd_sidechain(path)
    else:
        sys.exit("unknown command " + sys.argv[1])
