#!/usr/bin/python3
"""Reads a raw mono float32 multiplex and prints the 19 kHz pilot's amplitude and how far it
stands above the median of the spectrum (dB): "<amplitude> <prominence_db>"."""
import sys

import numpy as np


def main():
    path, rate, skip = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    data = np.fromfile(path, dtype="<f4")[int(rate * skip):]
    n = min(len(data), rate)  # one second at most: 1 Hz bins
    if n < rate // 4:
        print("0 0")
        return
    x = data[:n] * np.hanning(n)
    spectrum = np.abs(np.fft.rfft(x)) * 2.0 / np.sum(np.hanning(n))
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    band = (freqs > 18900) & (freqs < 19100)
    pilot = float(spectrum[band].max())
    floor = float(np.median(spectrum[(freqs > 100) & (freqs < 60000)])) + 1e-12
    print("%.6f %.2f" % (pilot, 20.0 * np.log10(pilot / floor)))


if __name__ == "__main__":
    main()
