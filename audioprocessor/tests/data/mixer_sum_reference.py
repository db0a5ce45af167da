#!/usr/bin/python3
"""Independent reference for the mixer's sum (numpy of /usr/bin/python3).

  DTYPE OUT GAIN1 IN1 [GAIN2 IN2 ...]  DTYPE is f4 or f8; OUT and every IN hold interleaved raw
                                       samples of that type. Each input is multiplied by its
                                       gain (rounded to DTYPE) and the products are added in
                                       input order. Prints the largest absolute difference
                                       between OUT and that sum, and the sample count.
"""
import sys

import numpy as np


def main():
    dtype = np.dtype(sys.argv[1])
    out = np.fromfile(sys.argv[2], dtype=dtype)
    pairs = sys.argv[3:]
    total = None
    for k in range(0, len(pairs), 2):
        gain = dtype.type(float(pairs[k]))
        x = np.fromfile(pairs[k + 1], dtype=dtype)
        term = x * gain
        total = term if total is None else total + term
    print(repr(float(np.max(np.abs(out - total)))), out.size)


if __name__ == "__main__":
    main()
