#!/usr/bin/env python3
"""Writes the reference data of the text conversion tests from Python's own codecs.

    codepages.txt   one line per byte of Windows-1251 and code page 866:
                    "<codec> <byte hex> <code point hex or ->" ("-" where the codec has none)
    utf8_cases.txt  one line per byte string: "<input hex> <verdict> <code points hex ...>"
                    verdict "ok" (well-formed), "cut" (well-formed up to a sequence cut off by the
                    end; the code points are those before it) or "bad" (ill-formed, no code points)

Run it from any folder; it rewrites both files next to itself. The byte strings are drawn with a
fixed seed, so the output only changes when this script does.
"""
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def codepages():
    lines = []
    for codec in ("cp1251", "cp866"):
        for b in range(256):
            try:
                ch = bytes([b]).decode(codec)
                lines.append(f"{codec} {b:02X} {ord(ch):04X}")
            except UnicodeDecodeError:
                lines.append(f"{codec} {b:02X} -")
    return lines


def fragments(rng):
    """Pieces that are valid, almost valid or plainly wrong UTF-8."""
    valid_cp = rng.choice([
        rng.randrange(0x20, 0x80), rng.randrange(0x80, 0x800), rng.randrange(0x800, 0xD800),
        rng.randrange(0xE000, 0x10000), rng.randrange(0x10000, 0x110000),
        rng.choice([0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFEFF, 0xFFFF, 0x10000, 0x10FFFF]),
    ])
    enc = chr(valid_cp).encode("utf-8")
    if rng.random() < 0.93:
        return enc
    return rng.choice([
        enc[:-1] if len(enc) > 1 else enc,                        # cut sequence
        bytes([rng.randrange(0x80, 0xC2)]),                        # stray continuation / C0, C1
        bytes([rng.randrange(0xF5, 0x100)]),                       # never a lead byte
        bytes([0xED, rng.randrange(0xA0, 0xC0), rng.randrange(0x80, 0xC0)]),  # surrogate
        bytes([0xE0, rng.randrange(0x80, 0xA0), rng.randrange(0x80, 0xC0)]),  # overlong 3
        bytes([0xF0, rng.randrange(0x80, 0x90), 0x80, 0x80]),      # overlong 4
        bytes([0xF4, rng.randrange(0x90, 0xC0), 0x80, 0x80]),      # above U+10FFFF
        bytes([rng.randrange(0xC2, 0xF5), rng.randrange(0, 0x80)]),  # lead without continuation
        bytes([rng.randrange(256)]),
    ])


def utf8_cases():
    rng = random.Random(20240611)
    lines = []
    for _ in range(3000):
        data = b"".join(fragments(rng) for _ in range(rng.randrange(1, 8)))
        if rng.random() < 0.1:
            tail = chr(rng.randrange(0x80, 0x110000)).encode("utf-8", "surrogatepass")
            data += tail[: rng.randrange(1, len(tail))]           # cut off by the end
        try:
            verdict, text = "ok", data.decode("utf-8")
        except UnicodeDecodeError as e:
            if e.reason == "unexpected end of data" and e.end == len(data):
                verdict, text = "cut", data[:e.start].decode("utf-8")
            else:
                verdict, text = "bad", ""
        cps = " ".join(f"{ord(c):X}" for c in text)
        lines.append(f"{data.hex().upper()} {verdict} {cps}".rstrip())
    return lines


def write(name, lines):
    with open(os.path.join(HERE, name), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    write("codepages.txt", codepages())
    write("utf8_cases.txt", utf8_cases())
