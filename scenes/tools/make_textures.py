#!/usr/bin/env python3
"""Writes the example scenes' texture pictures as uncompressed 24-bit BMP files.

    python3 scenes/tools/make_textures.py [output directory]

The default output directory is scenes/, next to this tools/ folder. Both widths are
chosen so that every file row ends in fill bytes (3 * width is not a multiple of 4).
"""

import os
import struct
import sys


def bmp_bytes(width, height, colour):
    """colour(x, y) gives (r, g, b) bytes with y = 0 the top row of the picture."""
    row_size = (3 * width + 3) // 4 * 4
    fill = bytes(row_size - 3 * width)
    image_size = row_size * height
    header = struct.pack(
        "<2sIHHI" "IiiHHIIiiII",
        b"BM", 54 + image_size, 0, 0, 54,
        40, width, height, 1, 24, 0, image_size, 0, 0, 0, 0,
    )
    rows = []
    # Bottom row first, each pixel blue-green-red.
    for y in reversed(range(height)):
        row = bytearray()
        for x in range(width):
            r, g, b = colour(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + fill)
    return header + b"".join(rows)


def checker(x, y):
    """6 x 6 squares of 11 texels: warm orange and slate blue."""
    if (x // 11 + y // 11) % 2 == 0:
        return (230, 140, 40)
    return (40, 60, 110)


def gradient(x, y):
    """Red grows to the right, green towards the top, blue stays in the middle."""
    return (round(255 * x / 29), round(255 * (19 - y) / 19), 128)


TEXTURES = [
    ("checker.bmp", 66, 66, checker),
    ("gradient.bmp", 30, 20, gradient),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(here)
    for name, width, height, colour in TEXTURES:
        path = os.path.join(out_dir, name)
        with open(path, "wb") as f:
            f.write(bmp_bytes(width, height, colour))
        print(path)


if __name__ == "__main__":
    main()
