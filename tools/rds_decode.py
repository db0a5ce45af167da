#!/usr/bin/python3
"""Reads the RDS data of an FM multiplex recording (python3 with numpy).

  rds_decode.py FILE RATE [float32|float64]

FILE holds the multiplex as raw samples of one channel at RATE Hz. The 19 kHz pilot gives the
carrier phase; the 57 kHz subcarrier (three times the pilot) is brought to baseband and limited
to 2.8 kHz, the low-pass falling as a raised cosine to nothing at 4 kHz (below the stereo
subcarrier's upper side band, 4 kHz away), so that its ringing from the recording's ends has
died away 50 ms inside them; the phase of the binary signal is found from its square, the bit clock
(1187.5 bit/s) from where the biphase symbols read strongest, the bits by differential
decoding, and blocks and groups by their syndromes (offsets A, B, C or C', D).

Prints, one per line:
  pilot AMPLITUDE          the pilot's amplitude
  level AMPLITUDE          the RDS subcarrier's envelope peak
  phase DEGREES            the RDS carrier's phase against three times the pilot's (0 ... 180;
                           a binary signal has no sign of its own)
  groups N                 groups read after the first whole one
  errors N                 blocks whose syndrome did not match (-1: never in sync)
  G W1 W2 W3 W4 C|C'       each group read, its words in hexadecimal
"""
import sys

import numpy as np

PILOT = 19000.0
BIT_RATE = 1187.5
BANDWIDTH = 2800.0
STOP = 4000.0
GENERATOR = 0x5B9
OFFSETS = {"A": 0x0FC, "B": 0x198, "C": 0x168, "C'": 0x350, "D": 0x1B4}


def syndrome(word):
    reg = word
    for bit in range(25, 9, -1):
        if reg >> bit & 1:
            reg ^= GENERATOR << (bit - 10)
    return reg & 0x3FF


def word_at(bits, pos):
    w = 0
    for b in bits[pos:pos + 26]:
        w = (w << 1) | int(b)
    return w


def main():
    path, rate = sys.argv[1], float(sys.argv[2])
    dtype = np.float32 if len(sys.argv) > 3 and sys.argv[3] == "float32" else np.float64
    x = np.fromfile(path, dtype=dtype).astype(np.float64)
    n = len(x)
    t = np.arange(n) / rate
    window = np.hanning(n)
    c = 2.0 * np.sum(window * x * np.exp(-2j * np.pi * PILOT * t)) / np.sum(window)
    print("pilot %.9g" % abs(c))
    theta = 2 * np.pi * PILOT * t + np.angle(c) + np.pi / 2

    # x = a b sin(3 theta + phi)  ->  2j x exp(-3j theta), low-passed = a b exp(j phi)
    z = 2j * x * np.exp(-3j * theta)
    spectrum = np.fft.fft(z)
    freqs = np.fft.fftfreq(n, 1.0 / rate)
    above = np.clip((np.abs(freqs) - BANDWIDTH) / (STOP - BANDWIDTH), 0.0, 1.0)
    spectrum *= 0.5 * (1.0 + np.cos(np.pi * above))
    z = np.fft.ifft(spectrum)
    edge = int(rate * 0.05)  # the low-pass rings at the ends
    inner = z[edge:n - edge] if n > 4 * edge else z
    print("level %.9g" % np.max(np.abs(inner)))
    phi = 0.5 * np.angle(np.sum(inner * inner))
    print("phase %.3f" % (np.degrees(phi) % 180.0))

    b = np.real(z * np.exp(-1j * phi))
    spb = rate / BIT_RATE
    cs = np.concatenate(([0.0], np.cumsum(b)))
    grid = np.arange(n + 1, dtype=np.float64)
    count = int((n - 2 * spb) / spb)
    best = None
    for k in range(32):
        starts = k * spb / 32 + np.arange(count) * spb
        first = np.interp(starts + spb / 2, grid, cs) - np.interp(starts, grid, cs)
        second = np.interp(starts + spb, grid, cs) - np.interp(starts + spb / 2, grid, cs)
        v = first - second
        strength = np.mean(np.abs(v))
        if best is None or strength > best[0]:
            best = (strength, v)
    symbols = (best[1] > 0).astype(np.uint8)
    bits = symbols[1:] ^ symbols[:-1]

    start = -1
    for p in range(len(bits) - 104):
        if (syndrome(word_at(bits, p)) == OFFSETS["A"] and syndrome(word_at(bits, p + 26)) == OFFSETS["B"]
                and syndrome(word_at(bits, p + 52)) in (OFFSETS["C"], OFFSETS["C'"])
                and syndrome(word_at(bits, p + 78)) == OFFSETS["D"]):
            start = p
            break
    if start < 0:
        print("groups 0")
        print("errors -1")
        return
    groups, errors = [], 0
    for p in range(start, len(bits) - 103, 104):
        words, good, prime = [], True, False
        for i, name in enumerate(("A", "B", "C", "D")):
            w = word_at(bits, p + 26 * i)
            s = syndrome(w)
            if name == "C" and s == OFFSETS["C'"]:
                prime = True
            elif s != OFFSETS[name]:
                good = False
                errors += 1
            words.append(w >> 10)
        if good:
            groups.append((words, prime))
    print("groups %d" % len(groups))
    print("errors %d" % errors)
    for words, prime in groups:
        print("G %04X %04X %04X %04X %s" % (words[0], words[1], words[2], words[3], "C'" if prime else "C"))


if __name__ == "__main__":
    main()
