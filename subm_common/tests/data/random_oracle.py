#!/usr/bin/env python3
"""Independent model of the seeded generators, from their defining formulas.

Prints the first outputs of BasicGenerator64 and Generator64 after definite seeding (and of a
Generator64 refilled once with InitRandomTank after seeding), one
hexadecimal value per line, in the format random_definite_expected.txt holds.
"""

A = [13297, 23563, 14303, 3301, 19661, 7027, 23339, 16057]
M = [32713, 32717, 32719, 32749, 32713, 32717, 32719, 32749]


class Basic:
    def __init__(self):
        self.x = [1] * 8
        self.p = 0

    def generate(self):
        self.p = (self.p * 22695477 + 1) % 2**32
        o = self.p >> 29
        out = 0
        for k in range(8):
            self.x[k] = (self.x[k] * A[k]) % M[k]
            v = ((self.x[k] - 1) * 256) // (M[k] - 1)
            out |= v << (8 * ((o + k) % 8))
        return out


class Shuffled:
    def __init__(self):
        self.basic = Basic()
        self.refill()

    def refill(self):
        self.s = 1
        self.table = [self.basic.generate() for _ in range(119)]

    def generate(self):
        self.s = (self.s * 17509) % 32719
        i = ((self.s - 1) * 119) // 32718
        out = self.table[i]
        self.table[i] = self.basic.generate()
        return out


def main():
    basic = Basic()
    shuffled = Shuffled()
    for _ in range(200):
        print("basic %016X" % basic.generate())
    for _ in range(500):
        print("shuffled %016X" % shuffled.generate())
    # A refill after seeding takes the table from where the basic generator stands.
    tank = Shuffled()
    tank.refill()
    for _ in range(50):
        print("tank %016X" % tank.generate())


if __name__ == "__main__":
    main()
