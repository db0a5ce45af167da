#!/usr/bin/python3
"""Prints "<width> <height>" of each PNG file named, read from its IHDR chunk.

Exits with status 1 when a file is missing or is no PNG.
"""
import struct
import sys

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(8 + 8 + 13)
    if len(head) < 29 or head[:8] != SIGNATURE or head[12:16] != b"IHDR":
        raise ValueError(path + ": not a PNG file")
    length, = struct.unpack(">I", head[8:12])
    if length != 13:
        raise ValueError(path + ": bad IHDR length")
    return struct.unpack(">II", head[16:24])


def main(paths):
    status = 0
    for path in paths:
        try:
            width, height = png_size(path)
            print(width, height)
        except (OSError, ValueError) as e:
            print("error:", e)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
