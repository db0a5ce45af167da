#!/usr/bin/python3
"""Onsets of sine tones in a raw recording, for the schedule playback tests.

    tone_onsets.py <raw float32 interleaved file> <rate> <channels> <freq> [<freq> ...]

For each frequency prints one line "<freq> <onset seconds>" (or "<freq> none"): the first time
the tone's amplitude, measured over sliding windows of 480 frames in steps of 8 frames on the
first channel, reaches half of its highest value. Tones at multiples of 100 Hz are orthogonal
over such a window at 48 kHz, so overlapping tones do not disturb each other; the window's
delay is the same for every tone and cancels in differences between onsets.
"""
import sys

import numpy as np


def main():
    path, rate, channels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    freqs = [float(f) for f in sys.argv[4:]]
    data = np.fromfile(path, dtype="<f4")
    data = data[: len(data) // channels * channels].reshape(-1, channels)[:, 0].astype(np.float64)
    window, hop = 480, 8
    if len(data) < window:
        for f in freqs:
            print(f"{f:g} none")
        return
    starts = np.arange(0, len(data) - window, hop)
    t = np.arange(window) / rate
    for f in freqs:
        ref = np.exp(-2j * np.pi * f * t)
        # Correlation of every window with the tone: a convolution, strided afterwards.
        corr = np.convolve(data, ref[::-1], mode="valid")[starts]
        amp = np.abs(corr) * 2.0 / window
        peak = amp.max() if len(amp) else 0.0
        if peak < 0.2:  # tones are made at 0.4; less is spill from neighbours
            print(f"{f:g} none")
            continue
        first = int(np.argmax(amp >= peak * 0.5))
        print(f"{f:g} {starts[first] / rate:.6f}")


if __name__ == "__main__":
    main()
