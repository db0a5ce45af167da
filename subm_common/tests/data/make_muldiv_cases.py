#!/usr/bin/env python3
"""Writes muldiv_cases.txt: reference results of the scaled multiplications, computed with
Python's unbounded integers. Run from this folder: python3 make_muldiv_cases.py"""
import random

I64_MIN, I64_MAX, U64_MAX = -(1 << 63), (1 << 63) - 1, (1 << 64) - 1


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def muldiv64(a, b, c):
    return 0 if c == 0 else clamp(trunc_div(a * b, c), I64_MIN, I64_MAX)


def mulshr64(a, b, n):
    return clamp(trunc_div(a * b, 1 << n), I64_MIN, I64_MAX)


def muldiv6432u(a, b, c):
    return 0 if c == 0 else min((a * b) // c, U64_MAX)


def muldiv6432s(a, b, c):
    return 0 if c == 0 else clamp(trunc_div(a * b, c), I64_MIN, I64_MAX)


rng = random.Random(20240517)


def s64():
    return rng.choice([rng.randint(I64_MIN, I64_MAX), rng.randint(-(1 << 40), 1 << 40),
                       rng.randint(-1000, 1000), I64_MIN, I64_MAX, 0, -1, 1])


def u64():
    return rng.choice([rng.randint(0, U64_MAX), rng.randint(0, 1 << 40), rng.randint(0, 1000), U64_MAX, 0, 1])


def u32():
    return rng.choice([rng.randint(0, (1 << 32) - 1), rng.randint(1, 1000), (1 << 32) - 1, 1, 48000, 44100])


lines = []
fixed = [("MulDiv6432U", 1 << 40, 1000, 3), ("MulDiv6432S", -7, 1, 2)]
for name, a, b, c in fixed:
    f = muldiv6432u if name.endswith("U") else muldiv6432s
    lines.append(f"{name} {a} {b} {c} {f(a, b, c)}")
for _ in range(400):
    a, b, c = s64(), s64(), s64()
    lines.append(f"MulDiv64 {a} {b} {c} {muldiv64(a, b, c)}")
for _ in range(300):
    a, b, n = s64(), s64(), rng.randint(0, 255)
    lines.append(f"MulShr64 {a} {b} {n} {mulshr64(a, b, n)}")
for _ in range(400):
    a, b, c = u64(), u32(), u32()
    lines.append(f"MulDiv6432U {a} {b} {c} {muldiv6432u(a, b, c)}")
for _ in range(400):
    a, b, c = s64(), u32(), u32()
    lines.append(f"MulDiv6432S {a} {b} {c} {muldiv6432s(a, b, c)}")

with open("muldiv_cases.txt", "w") as out:
    out.write("\n".join(lines) + "\n")
