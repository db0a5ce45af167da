#!/usr/bin/python3
"""Independent references for the filter tests (numpy and scipy of Debian's /usr/bin/python3).

  cookbook FILE   lines "precision type f gain q shelf b0 b1 b2 a1 a2": designs each line's
                  section from the Audio EQ Cookbook and compares both responses (scipy freqz);
                  prints "worst <relative error>" per precision and one line per failure
  roots FILE      lines "a1 a2": prints the largest pole magnitude (numpy.roots) per line
  lr FILE RATE    float64 file: frequency, sample rate, n, then n noise samples, n low and n high
                  outputs of our split; prints the largest difference to scipy lfilter of the
                  transcribed formulas
  pink FILE RATE  float32 pink noise: prints the largest deviation (dB) of third-octave band
                  levels from a -3 dB/octave line between 40 Hz and 16 kHz (scipy welch)
"""
import math
import sys

import numpy as np
from scipy import signal

TYPES = {1: "LPF", 2: "HPF", 3: "LPS", 4: "HPS", 5: "RES", 6: "REJ", 7: "ROT", 8: "BND"}


def cookbook(kind, f, q, shelf):
    """Numerator and denominator before normalising by a0."""
    w0 = 2 * math.pi * f
    cs, sn = math.cos(w0), math.sin(w0)
    alpha = sn / (2 * q)
    a = [1 + alpha, -2 * cs, 1 - alpha]
    if kind == "LPF":
        b = [(1 - cs) / 2, 1 - cs, (1 - cs) / 2]
    elif kind == "HPF":
        b = [(1 + cs) / 2, -(1 + cs), (1 + cs) / 2]
    elif kind == "BND":  # constant skirt gain, peak gain Q
        b = [sn / 2, 0, -sn / 2]
    elif kind == "RES":  # 0 dB peak
        b = [alpha, 0, -alpha]
    elif kind == "REJ":
        b = [1, -2 * cs, 1]
    elif kind == "ROT":
        b = [1 - alpha, -2 * cs, 1 + alpha]
    elif kind in ("LPS", "HPS"):
        A = math.sqrt(shelf)
        k = 2 * math.sqrt(A) * alpha
        if kind == "LPS":  # high shelf
            b = [A * ((A + 1) + (A - 1) * cs + k), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - k)]
            a = [(A + 1) - (A - 1) * cs + k, 2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - k]
        else:  # low shelf
            b = [A * ((A + 1) - (A - 1) * cs + k), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - k)]
            a = [(A + 1) + (A - 1) * cs + k, -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - k]
    else:
        raise ValueError(kind)
    return b, a


def cmd_cookbook(path):
    worst = {"f": 0.0, "d": 0.0}
    tolerance = {"f": 1e-5, "d": 1e-9}
    failures = 0
    w = np.linspace(0.0005, 0.9995, 400) * math.pi
    for line in open(path):
        p = line.split()
        prec, kind = p[0], TYPES[int(p[1])]
        f, gain, q, shelf = map(float, p[2:6])
        ours_b = [float(v) for v in p[6:9]]
        ours_a = [1.0, float(p[9]), float(p[10])]
        q = min(max(q, 0.01), 100.0)
        shelf = min(max(shelf, 0.00001), 0.99999)
        b, a = cookbook(kind, f, q, shelf)
        b = [gain * v / a[0] for v in b]
        a = [1.0, a[1] / a[0], a[2] / a[0]]
        if prec == "f":
            b = [float(np.float32(v)) for v in b]
            a = [float(np.float32(v)) for v in a]
        _, h_ref = signal.freqz(b, a, worN=w)
        _, h = signal.freqz(ours_b, ours_a, worN=w)
        err = float(np.max(np.abs(h - h_ref)) / max(np.max(np.abs(h_ref)), 1e-12))
        worst[prec] = max(worst[prec], err)
        if not err <= tolerance[prec]:
            failures += 1
            if failures <= 20:
                print("FAIL", line.strip(), "error", err)
    for prec in ("f", "d"):
        print("worst", prec, worst[prec])
    print("failures", failures)


def cmd_roots(path):
    for line in open(path):
        a1, a2 = map(float, line.split())
        print(repr(float(np.max(np.abs(np.roots([1.0, a1, a2]))))))


def lr_reference(frequency, rate, x):
    t = math.tan(math.pi * frequency / rate)
    low, high = x, x
    for g in (1.9, 2.1, 2.3):
        q = 1 / math.sqrt(math.sqrt(10 ** (0.1 * g) - 1))
        for K, sigma, which in ((1 / (t * q), 1.0, "low"), (t / q, -1.0, "high")):
            r = math.sqrt(2) * K
            h = 1 / (K * K + r + 1)
            a2 = (K * K + 1 - r) * h
            a1 = 2 * h * (1 - K * K) * sigma
            b = [sigma * h, 2 * h, sigma * h]
            if which == "low":
                low = signal.lfilter(b, [1.0, a1, a2], low)
            else:
                high = signal.lfilter(b, [1.0, a1, a2], high)
    return low, high


def cmd_lr(path):
    data = np.fromfile(path, dtype=np.float64)
    frequency, rate, n = data[0], data[1], int(data[2])
    x, low, high = data[3:3 + n], data[3 + n:3 + 2 * n], data[3 + 2 * n:3 + 3 * n]
    ref_low, ref_high = lr_reference(frequency, rate, x)
    print(repr(float(max(np.max(np.abs(low - ref_low)), np.max(np.abs(high - ref_high))))))


def cmd_pink(path, rate):
    y = np.fromfile(path, dtype=np.float32).astype(np.float64)
    f, pxx = signal.welch(y, fs=rate, nperseg=32768)
    centres = [1000 * 2 ** (k / 3) for k in range(-14, 13)]  # 40 Hz ... 16 kHz
    levels = []
    for c in centres:
        band = (f >= c * 2 ** (-1 / 6)) & (f < c * 2 ** (1 / 6))
        levels.append(10 * math.log10(np.mean(pxx[band])) + 10 * math.log10(c))
    offset = np.mean(levels)
    print(repr(float(np.max(np.abs(np.array(levels) - offset)))))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "cookbook":
        cmd_cookbook(sys.argv[2])
    elif command == "roots":
        cmd_roots(sys.argv[2])
    elif command == "lr":
        cmd_lr(sys.argv[2])
    elif command == "pink":
        cmd_pink(sys.argv[2], float(sys.argv[3]))
    else:
        sys.exit("unknown command " + command)
