#!/usr/bin/python3
"""Runs fp_gallery into a temporary folder and checks that it wrote every screen's PNG and the
pictures of its walk (WALK_STEPS of them), each decoding (zlib, struct) to 512 x 256 grey pixels.

usage: check_gallery.py FP_GALLERY [NAME...]
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
WALK_STEPS = 24


def decode(path):
    """Width, height and the number of scanline bytes of a grey 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in " + kind.decode("ascii", "replace"))
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None:
        raise ValueError("no IHDR")
    width, height, depth, colour = header[:4]
    if depth != 8 or colour != 0:
        raise ValueError(f"depth {depth} colour type {colour}, not 8-bit grey")
    raw = zlib.decompress(idat)
    if len(raw) != height * (width + 1):
        raise ValueError(f"{len(raw)} bytes of pixels for {width} x {height}")
    return width, height


def main(argv):
    program = argv[1]
    names = argv[2:] or ["main", "network", "frequencies", "device", "pfl-on", "pfl-off", "menu"]
    with tempfile.TemporaryDirectory(prefix="fp-gallery-") as folder:
        subprocess.run([program, folder], check=True, timeout=120)
        walk = sorted(n[:-4] for n in os.listdir(folder) if n.startswith("walk-") and n.endswith(".png"))
        bad = 0
        if len(walk) != WALK_STEPS:
            print(f"{len(walk)} walk pictures, not {WALK_STEPS}")
            bad += 1
        names = names + walk
        for name in names:
            path = os.path.join(folder, name + ".png")
            try:
                size = decode(path)
            except (OSError, ValueError) as e:
                print(f"{name}: {e}")
                bad += 1
                continue
            if size != (512, 256):
                print(f"{name}: {size[0]} x {size[1]}, not 512 x 256")
                bad += 1
        print(f"{len(names) - bad} of {len(names)} pictures good")
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
