#!/usr/bin/python3
"""Measurements of multiplex recordings for the MPX encoder tests (numpy of /usr/bin/python3).

The recording is raw float64, one channel at RATE Hz. Every measurement takes the last SECONDS
of it, a whole number of periods of every frequency asked for, as one rectangular DFT bin.

  bins FILE RATE SECONDS F...    prints "F AMPLITUDE" per frequency
  stereo FILE RATE SECONDS F     decodes left and right at F coherently with the pilot: the
                                 38 kHz reference is sin(2 theta) with theta the pilot's phase;
                                 prints "pilot A", "carrier A" (38 kHz), "mono A", "side A"
                                 (the sum and difference signals' amplitudes at F, in output
                                 units before GainMono and GainStereo), and "left A" and
                                 "right A" as mono + side and mono - side
"""
import sys

import numpy as np


def tail(path, rate, seconds):
    x = np.fromfile(path, dtype=np.float64)
    n = int(round(rate * seconds))
    if len(x) < n:
        sys.exit("recording holds %d samples, %d needed" % (len(x), n))
    return x[-n:], np.arange(n) / rate


def amplitude(x, t, f):
    """Complex amplitude c with x ~ Re(c exp(j 2 pi f t))."""
    return 2.0 * np.mean(x * np.exp(-2j * np.pi * f * t))


def main():
    cmd, path, rate, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    x, t = tail(path, rate, seconds)
    if cmd == "bins":
        for f in sys.argv[5:]:
            print("%s %.9g" % (f, abs(amplitude(x, t, float(f)))))
    elif cmd == "stereo":
        f = float(sys.argv[5])
        pilot = amplitude(x, t, 19000.0)
        theta = 2 * np.pi * 19000.0 * t + np.angle(pilot) + np.pi / 2
        mono = amplitude(x, t, f)
        side = 2.0 * amplitude(x * np.sin(2 * theta), t, f)
        print("pilot %.9g" % abs(pilot))
        print("carrier %.9g" % abs(amplitude(x, t, 38000.0)))
        print("mono %.9g" % abs(mono))
        print("side %.9g" % abs(side))
        print("left %.9g" % abs(mono + side))
        print("right %.9g" % abs(mono - side))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
