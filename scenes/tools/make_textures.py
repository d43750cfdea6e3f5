#!/usr/bin/env python3
"""Writes the example scenes' texture pictures: uncompressed 24-bit BMP files, a palette PNG
and, given the path of the jpeg_from_ppm tool the build makes, a JPEG.

    python3 scenes/tools/make_textures.py [output directory] [path/to/jpeg_from_ppm]

The default output directory is scenes/, next to this tools/ folder. Both widths are
chosen so that every file row ends in fill bytes (3 * width is not a multiple of 4).
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib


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


def png_palette_bytes(width, height, colour):
    """An 8-bit palette PNG; colour(x, y) gives (r, g, b), at most 256 different ones."""
    palette, rows = [], []
    for y in range(height):
        row = bytearray(b"\0")  # filter: none
        for x in range(width):
            c = colour(x, y)
            if c not in palette:
                palette.append(c)
            row.append(palette.index(c))
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)) +
            chunk(b"PLTE", b"".join(bytes(c) for c in palette)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def stripes(x, y):
    """Diagonal bands in four colours, 8 texels wide."""
    bands = [(200, 40, 50), (240, 220, 200), (30, 90, 160), (240, 220, 200)]
    return bands[((x + y) // 8) % 4]


def marble(x, y):
    """Soft veins of grey-green, the kind of picture JPEG is made for."""
    import math
    v = math.sin(0.09 * x + 2.5 * math.sin(0.05 * y) + 1.5 * math.sin(0.13 * (x + y)))
    g = 0.5 + 0.5 * v
    return (round(90 + 140 * g), round(120 + 110 * g), round(100 + 100 * g))


def jpeg_bytes(width, height, colour, encoder):
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        out = os.path.join(tmp, "out.jpg")
        with open(ppm, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height))
            f.write(bytes(c for y in range(height) for x in range(width) for c in colour(x, y)))
        subprocess.run([encoder, ppm, out, "85"], check=True)
        with open(out, "rb") as f:
            return f.read()


TEXTURES = [
    ("checker.bmp", 66, 66, checker),
    ("gradient.bmp", 30, 20, gradient),
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(here)
    encoder = sys.argv[2] if len(sys.argv) > 2 else None
    pictures = [(name, lambda w=w, h=h, c=c: bmp_bytes(w, h, c)) for name, w, h, c in TEXTURES]
    pictures.append(("stripes.png", lambda: png_palette_bytes(64, 64, stripes)))
    if encoder:
        pictures.append(("marble.jpg", lambda: jpeg_bytes(128, 64, marble, encoder)))
    for name, make in pictures:
        path = os.path.join(out_dir, name)
        with open(path, "wb") as f:
            f.write(make())
        print(path)


if __name__ == "__main__":
    main()
