#!/usr/bin/python3
"""Independent reference for the crossover element tests (scipy of Debian's /usr/bin/python3).

  crossover_reference.py RATE FREQS PATH...
      FREQS  comma-separated frequencies in Hz
      PATH   the splits a band passes, e.g. "L1000" (low part of a split at 1000 Hz) or
             "H275/L3000/H1000"; each split is three low-pass or three high-pass biquads
  Prints one line per PATH: the magnitude in dB at each frequency (scipy.signal.sosfreqz).
"""
import math
import sys

import numpy as np
from scipy import signal


def split_sections(frequency, rate, low):
    """The three biquads of one side of a Linkwitz-Riley split, as sos rows."""
    t = math.tan(math.pi * frequency / rate)
    rows = []
    for g in (1.9, 2.1, 2.3):
        q = 1 / math.sqrt(math.sqrt(10 ** (0.1 * g) - 1))
        if low:
            k, sigma = 1 / (t * q), 1.0
        else:
            k, sigma = t / q, -1.0
        r = math.sqrt(2) * k
        h = 1 / (k * k + r + 1)
        a2 = (k * k + 1 - r) * h
        a1 = 2 * h * (1 - k * k) * sigma
        rows.append([sigma * h, 2 * h, sigma * h, 1.0, a1, a2])
    return rows


def main():
    rate = float(sys.argv[1])
    freqs = np.array([float(f) for f in sys.argv[2].split(",")])
    for path in sys.argv[3:]:
        sos = []
        for step in path.split("/"):
            sos += split_sections(float(step[1:]), rate, step[0] == "L")
        _, h = signal.sosfreqz(np.array(sos), worN=freqs, fs=rate)
        print(" ".join(repr(float(20 * math.log10(max(abs(v), 1e-300)))) for v in h))


if __name__ == "__main__":
    main()
