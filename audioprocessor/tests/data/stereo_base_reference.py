#!/usr/bin/python3
"""Independent reference for the stereo base element (numpy and scipy of /usr/bin/python3).

  FILE...  for each float64 file: frames n, dry ratio r, effect e, skew s, balance b, linear
           output gain g, then three sections of b0, b1, b2, a1, a2, then n interleaved stereo
           input frames (the block gain applied) and the n stereo frames the element gave.
           Each channel passes the three sections in series (scipy lfilter from rest); with
           S = left - right of the filtered channels and E = (1 - r) g e:
               left  = (g r L + (1 - s) E S) (1 - b)
               right = (g r R - (1 + s) E S) (1 + b)
           Prints the largest difference and the largest reference magnitude, one line per file.
"""
import sys

import numpy as np
from scipy import signal


def run(path):
    data = np.fromfile(path, dtype=np.float64)
    n = int(data[0])
    r, e, s, b, g = data[1:6]
    sections = data[6:21].reshape(3, 5)
    x = data[21:21 + 2 * n].reshape(n, 2)
    ours = data[21 + 2 * n:21 + 4 * n].reshape(n, 2)
    u, v = x[:, 0].copy(), x[:, 1].copy()
    for b0, b1, b2, a1, a2 in sections:
        u = signal.lfilter([b0, b1, b2], [1.0, a1, a2], u)
        v = signal.lfilter([b0, b1, b2], [1.0, a1, a2], v)
    side = u - v
    effect = (1 - r) * g * e
    ref = np.empty_like(x)
    ref[:, 0] = (g * r * x[:, 0] + (1 - s) * effect * side) * (1 - b)
    ref[:, 1] = (g * r * x[:, 1] - (1 + s) * effect * side) * (1 + b)
    print(repr(float(np.max(np.abs(ours - ref)))), repr(float(np.max(np.abs(ref)))))


if __name__ == "__main__":
    for p in sys.argv[1:]:
        run(p)
