#!/usr/bin/python3
"""Independent reference for the noise gate's decision (numpy of /usr/bin/python3).

  RATE ATTACK_MS RELEASE_MS THRESHOLD_DB HOLD_MS FILE  FILE holds float64 detector input, one
      sample per frame. The detector high-passes it (DC blocking, pole 1 - 10 pi / rate), follows
      the magnitude with the attack factor while it rises (or stays) and the release factor while
      it falls, and never goes below 0. The gate opens when the envelope is above the threshold
      and closes on the HOLD-th sample at or below it counted since it opened. Prints the frame it
      first opened at, the last frame above the threshold before it closed, and the frame it
      closed at (-1 for none).
"""
import math
import sys

import numpy as np


def step_factor(ms, rate):
    return 1.0 - math.exp(-1.0 / (ms * 0.001 * rate))


def main():
    rate = float(sys.argv[1])
    attack, release = step_factor(float(sys.argv[2]), rate), step_factor(float(sys.argv[3]), rate)
    threshold = 10.0 ** (float(sys.argv[4]) / 20.0)
    hold = max(int(rate * float(sys.argv[5]) / 1000.0), 1)
    x = np.fromfile(sys.argv[6], dtype=np.float64)
    pole = 1.0 - 31.41592653589793 / rate
    prev_x = prev_y = env = 0.0
    opened = last_above = closed = -1
    is_open = False
    count = 0
    for i, v in enumerate(x):
        y = pole * prev_y + v - prev_x
        prev_x, prev_y = v, y
        d = abs(y) - env
        env = max(env + (attack if d >= 0 else release) * d, 0.0)
        if env > threshold:
            last_above = i
            if not is_open:
                is_open, count = True, hold
                if opened < 0:
                    opened = i
        elif is_open:
            count -= 1
            if count == 0:
                is_open = False
                closed = i
                break
    print(opened, last_above, closed)


if __name__ == "__main__":
    main()
