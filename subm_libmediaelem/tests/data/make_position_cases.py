#!/usr/bin/env python3
"""Writes position_cases.txt: exact results of position conversions, arithmetic and comparisons,
computed with rational arithmetic. Run once; the output is checked in.

Each line: OP c1 n1 d1 c2 n2 d2 OK VALUE
  (c1, n1/d1)  the receiving position: count and unit period in seconds (audio: 1/rate)
  (c2, n2/d2)  the operand (for millisecond and microsecond ops: c2 is the value, n2/d2 its unit)
  OK           1 when the operation succeeds (fits a signed 64-bit count), else 0
  VALUE        the resulting count, or the boolean for comparisons
"""
import math
import random
from fractions import Fraction

MAX = 2**63 - 1
random.seed(20261217)

RATES = [8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000, 1, 7, 4294967295]
PERIODS = [(1, 25), (1, 30), (1001, 30000), (1, 50), (1001, 60000), (1, 1), (3, 2), (1, 2), (1, 4), (2, 50)]

lines = []


def fits(v):
    return -MAX <= v <= MAX


def conv(count, frm, to, up):
    exact = Fraction(count) * frm / to
    return math.ceil(exact) if up else math.floor(exact)


def add(op, c1, n1, d1, c2, n2, d2, ok, value):
    lines.append(f"{op} {c1} {n1} {d1} {c2} {n2} {d2} {int(ok)} {int(value)}")


def counts(big):
    base = [0, 1, -1, 2, -2, 999, -1000, 44099, 48000, -48001, 123456789, -987654321]
    base += [random.randint(-2**40, 2**40) for _ in range(3)]
    if big:
        base += [MAX, -MAX, MAX // 3, -(MAX // 7), 2**62 + 12345, random.randint(-MAX, MAX)]
    return base


MS = Fraction(1, 1000)
US = Fraction(1, 1000000)

for r in RATES:
    unit = Fraction(1, r)
    for c in counts(True):
        for op, u in (("A_GETMS", MS), ("A_GETUS", US)):
            v = conv(c, unit, u, True)
            add(op, c, 1, r, 0, u.numerator, u.denominator, fits(v), v if fits(v) else 0)
        for op, u in (("A_SETMS", MS), ("A_SETUS", US)):
            v = conv(c, u, unit, False)
            add(op, 5, 1, r, c, u.numerator, u.denominator, fits(v), v if fits(v) else 5)

for _ in range(60):
    r1, r2 = random.choice(RATES), random.choice(RATES)
    for c in random.sample(counts(True), 4):
        v = conv(c, Fraction(1, r2), Fraction(1, r1), False)
        add("A_SET_A", 7, 1, r1, c, 1, r2, fits(v), v if fits(v) else 7)
    n, d = random.choice(PERIODS)
    for c in random.sample(counts(True), 3):
        v = conv(c, Fraction(n, d), Fraction(1, r1), False)
        add("A_SET_V", 7, 1, r1, c, n, d, fits(v), v if fits(v) else 7)

# Arithmetic: counts small enough that the sum itself never overflows.
for _ in range(80):
    r1, r2 = random.choice(RATES[:10]), random.choice(RATES[:10])
    c1, c2 = random.choice(counts(False)), random.choice(counts(False))
    up = conv(c2, Fraction(1, r2), Fraction(1, r1), True)
    down = conv(c2, Fraction(1, r2), Fraction(1, r1), False)
    add("A_SUBEQ_A", c1, 1, r1, c2, 1, r2, 1, c1 - up)
    add("A_ADDEQ_A", c1, 1, r1, c2, 1, r2, 1, c1 + down)
    add("A_SUB_A", c1, 1, r1, c2, 1, r2, 1, c1 - down)
    t1, t2 = Fraction(c1, r1), Fraction(c2, r2)
    add("A_EQ_A", c1, 1, r1, c2, 1, r2, 1, t1 == t2)
    add("A_LT_A", c1, 1, r1, c2, 1, r2, 1, t1 < t2)
    # The same instant at another rate, and one unit away.
    c3 = c1 * r2 // math.gcd(r1, r2) if abs(c1) < 2**20 else c1
    if abs(c1) < 2**20:
        r3 = r1 * r2 // math.gcd(r1, r2)
        if r3 < 2**32:
            k = r3 // r1
            for delta in (0, 1, -1):
                t3 = Fraction(c1 * k + delta, r3)
                add("A_EQ_A", c1, 1, r1, c1 * k + delta, 1, r3, 1, t1 == t3)
                add("A_LT_A", c1, 1, r1, c1 * k + delta, 1, r3, 1, t1 < t3)
                add("A_LT_A", c1 * k + delta, 1, r3, c1, 1, r1, 1, t3 < t1)

# Large negative counts at different rates compare without overflow.
for c1, r1, c2, r2 in [(-MAX, 48000, -MAX, 44100), (-MAX, 1, MAX, 4294967295), (MAX, 7, MAX - 1, 7),
                       (-(2**62), 44100, -(2**62) - 1, 44100), (-100, 1000, -1, 48000),
                       (-2000, 1000, -48000, 48000), (MAX, 44100, MAX, 48000)]:
    t1, t2 = Fraction(c1, r1), Fraction(c2, r2)
    add("A_LT_A", c1, 1, r1, c2, 1, r2, 1, t1 < t2)
    add("A_LT_A", c2, 1, r2, c1, 1, r1, 1, t2 < t1)
    add("A_EQ_A", c1, 1, r1, c2, 1, r2, 1, t1 == t2)

for _ in range(60):
    r = random.choice(RATES[:10])
    n, d = random.choice(PERIODS)
    c2 = random.choice(counts(False))
    c1 = conv(c2, Fraction(n, d), Fraction(1, r), random.random() < 0.5) + random.choice([0, 0, 1, -1])
    add("A_EQ_V", c1, 1, r, c2, n, d, 1, Fraction(c1, r) == Fraction(c2 * n, d))
    (n1, d1), (n2, d2) = random.choice(PERIODS), random.choice(PERIODS)
    c3 = conv(c2, Fraction(n, d), Fraction(n1, d1), False) + random.choice([0, 0, 1, -1])
    add("V_EQ_V", c3, n1, d1, c2, n, d, 1, Fraction(c3 * n1, d1) == Fraction(c2 * n, d))

for n, d in PERIODS:
    p = Fraction(n, d)
    for c in counts(True):
        v = conv(c, p, MS, True)
        add("V_GETMS", c, n, d, 0, 1, 1000, fits(v), v if fits(v) else 0)
        v = conv(c, MS, p, False)
        add("V_SETMS", 3, n, d, c, 1, 1000, fits(v), v if fits(v) else 3)
    for n2, d2 in PERIODS:
        for c in random.sample(counts(True), 3):
            v = conv(c, Fraction(n2, d2), p, False)
            add("V_SET_V", 3, n, d, c, n2, d2, fits(v), v if fits(v) else 3)
        c1, c2 = random.choice(counts(False)), random.choice(counts(False))
        up = conv(c2, Fraction(n2, d2), p, True)
        add("V_SUB_V", c1, n, d, c2, n2, d2, 1, c1 - up)
    r = random.choice(RATES[:10])
    c1, c2 = random.choice(counts(False)), random.choice(counts(False))
    add("V_ADD_A", c1, n, d, c2, 1, r, 1, c1 + conv(c2, Fraction(1, r), p, False))

# A value-returning video sum whose conversion overflows gives the invalid position.
add("V_SUB_V", 1, 1, 25, MAX, 1, 1, 0, 0)

with open("position_cases.txt", "w") as f:
    f.write("# generated by make_position_cases.py; OP c1 n1 d1 c2 n2 d2 OK VALUE\n")
    f.write("\n".join(lines) + "\n")
print(len(lines), "cases")
