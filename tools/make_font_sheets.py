#!/usr/bin/python3
"""Makes the front panel's three glyph sheets from the misc-fixed PCF fonts of xfonts-base.

Each sheet is one row of 256 cells, written as a 1-bit BMP: the glyph of Windows-1251 code c is
the glyph-width x glyph-height block at x = c * cell stride, y = 0, lit ink on dark. The source
fonts are the ISO 8859-5 encoded ones, so every Windows-1251 code is mapped through Unicode to
its ISO 8859-5 byte; a glyph sits on the font's baseline, centred in its cell's width. Codes
without a glyph in ISO 8859-5 stay blank, but every code the screens use (ASCII, the Cyrillic
letters, Ё, ё, № and §) must have one, or the tool fails.

usage: make_font_sheets.py [--fonts DIR] OUTPUT_DIR
Needs python3-pil and xfonts-base; the sheets are committed, so builds do not run this.
"""

import argparse
import gzip
import io
import os
import sys

from PIL import Image, PcfFontFile

# name, source font, glyph width, glyph height, cell stride
SHEETS = [
    ("font-small.bmp", "5x8-ISO8859-5.pcf.gz", 6, 8, 8),
    ("font-mid.bmp", "6x12-ISO8859-5.pcf.gz", 8, 12, 12),
    ("font-big.bmp", "9x15-ISO8859-5.pcf.gz", 12, 16, 16),
]

REQUIRED = [chr(c) for c in range(0x20, 0x7F)] + [chr(c) for c in range(0x410, 0x450)] + ["Ё", "ё", "№", "§"]


def iso8859_5_byte(code):
    """The ISO 8859-5 byte of the character Windows-1251 code `code` stands for, or None."""
    try:
        return bytes([code]).decode("cp1251").encode("iso8859-5")[0]
    except (UnicodeDecodeError, UnicodeEncodeError):
        return None


def make_sheet(font_path, width, height, stride):
    with gzip.open(font_path, "rb") as raw:
        font = PcfFontFile.PcfFontFile(io.BytesIO(raw.read()))
    glyphs = font.glyph
    present = [g for g in glyphs if g is not None]
    ascent = max(-g[1][1] for g in present)
    descent = max(g[1][3] for g in present)
    cell_width = max(g[0][0] for g in present)
    if ascent + descent > height or cell_width > width:
        raise SystemExit(f"{font_path}: {cell_width}x{ascent + descent} does not fit {width}x{height}")
    top = (height - ascent - descent) // 2
    left = (width - cell_width) // 2
    sheet = Image.new("1", (256 * stride, height), 0)
    missing = []
    for code in range(256):
        byte = iso8859_5_byte(code)
        glyph = glyphs[byte] if byte is not None else None
        char = bytes([code]).decode("cp1251", errors="replace")
        if glyph is None:
            if char in REQUIRED:
                missing.append(char)
            continue
        _, dst, src, bitmap = glyph
        if src[2] <= src[0] or src[3] <= src[1]:
            continue  # a blank glyph (space)
        piece = bitmap.crop(src)
        sheet.paste(piece, (code * stride + left + dst[0], top + ascent + dst[1]))
    if missing:
        raise SystemExit(f"{font_path}: no glyph for {''.join(missing)!r}")
    return sheet


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fonts", default="/usr/share/fonts/X11/misc")
    parser.add_argument("output")
    args = parser.parse_args()
    os.makedirs(args.output, exist_ok=True)
    for name, source, width, height, stride in SHEETS:
        sheet = make_sheet(os.path.join(args.fonts, source), width, height, stride)
        sheet.save(os.path.join(args.output, name), "BMP")
        print(f"{name}: {sheet.size[0]}x{sheet.size[1]} from {source}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
