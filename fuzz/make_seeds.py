#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<reader>/.

    python3 fuzz/make_seeds.py

    python3 fuzz/make_seeds.py path/to/jpeg_from_ppm   (also writes the JPEG seeds)

The scene seeds are our example scenes with every mesh renamed cube.obj and every texture
checker.bmp, the two small fixtures the scene target puts next to its input; the other seeds
are small meshes and images written here, each showing one feature of its format.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")


def write(reader, name, data):
    folder = os.path.join(OUT, reader)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def scenes():
    folder = os.path.join(ROOT, "scenes")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".txt"):
            continue
        with open(os.path.join(folder, name)) as f:
            text = f.read()
        text = re.sub(r"obj_file\s+\S+", "obj_file cube.obj", text)
        text = re.sub(r"texture\s+\S+", "texture checker.bmp", text)
        write("scene", name, text)
    # Every transform item and both material keywords in one block each.
    write("scene", "items.txt",
          "PerspectiveCamera { center 0 0 5 direction 0 0 -1 up 0 1 0 angle 40 }\n"
          "Lights { numLights 2 PointLight { position 1 2 3 color 1 1 1 }\n"
          "  DirectionalLight { direction 0 -1 -1 color 0.5 0.5 0.5 } }\n"
          "Background { ambientLight 0.1 0.1 0.1 color 0 0 0 }\n"
          "Materials { numMaterials 2 Material { texture checker.bmp }\n"
          "  PhongMaterial { diffuseColor 1 0 0 specularColor 1 1 1 shininess 9 } }\n"
          "Group { numObjects 3 MaterialIndex 0\n"
          "  Transform { Scale 1 2 1 UniformScale 0.5 Translate 0 0 1 XRotate 10 YRotate 20\n"
          "    ZRotate 30 Rotate { 0 1 1 45 } Matrix4f { 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 }\n"
          "    Group { numObjects 1 TriangleMesh { obj_file cube.obj } } }\n"
          "  MaterialIndex 1 Plane { normal 0 1 0 offset -2 }\n"
          "  Triangle { vertex0 0 0 0 vertex1 1 0 0 vertex2 0 1 0 } }\n")


def meshes():
    with open(os.path.join(ROOT, "scenes", "cube.obj")) as f:
        write("obj", "cube.obj", f.read())
    write("obj", "plain.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4 3\n")
    write("obj", "textured.obj",
          "# comment\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
          "vn 0 0 1\ng group\nf 1/1 2/2 3/3\nf 1/1/1 2/2/1 3/3/1\n")
    write("obj", "odd.obj",
          "v 1e-3 -2.5E+2 .5\nv 1 0\nv\t0\t1\t0\r\nvt 0.5\nf -1 -2 -3\nf 1//1 2//1 3//1\nf 3 2 1")
    # Every corner form, relative numbers, polygons, CRLF ends and no final line end.
    write("obj", "corners.obj",
          "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0\r\nv 0 1 0\r\nvt 0 0\r\nvt 1 0\r\nvt 1 1\r\n"
          "vt 0 1\r\nvn 0 0 1\r\nf 1/1/1 2/2/1 3/3/1 4/4/1\r\nf -4//1 -3//1 -2//1\r\n"
          "f 1/ 2/2/ 3 4/-1\r\nf -4/-4/-1 -3/-3/-1 -2/-2/-1 -1/-1/-1\r\nf 1 2\r\n"
          "f 1/1/1/1 2 3\r\nf 4 3 2 1")
    write("obj", "polygon.obj",
          "v 0 0 0\nv 2 0 0\nv 3 1 0\nv 1 2 0\nv -1 1 0\nf 1 2 3 4 5\n"
          "v 0 0 1\nv 1 0 1\nv 1 1 1\nf -3 -2 -1 -6 -7\nf -1 -2 -9\n")


def bmp(width, height, colour, top_down=False, gap=0):
    """colour(x, y) gives (r, g, b) with y = 0 the top row."""
    row_size = (3 * width + 3) // 4 * 4
    image_size = row_size * height
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + gap + image_size, 0, 0, 54 + gap,
                         40, width, -height if top_down else height, 1, 24, 0, image_size,
                         0, 0, 0, 0)
    rows = []
    for y in (range(height) if top_down else reversed(range(height))):
        row = bytearray()
        for x in range(width):
            r, g, b = colour(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + bytes(row_size - 3 * width))
    return header + bytes(gap) + b"".join(rows)


def png(width, height, colour_type, depth, rows, interlace=0, chunks=()):
    """rows: the raw bytes of each row (without the filter byte), top row first."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, interlace)
    if interlace:
        # Adam7 passes of a picture this small: written as libpng would, pass by pass.
        passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                  (1, 0, 2, 2), (0, 1, 1, 2)]
        bpp = max(1, depth * {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type] // 8)
        raw = b""
        for x0, y0, dx, dy in passes:
            for y in range(y0, height, dy):
                picked = b"".join(rows[y][x * bpp:(x + 1) * bpp] for x in range(x0, width, dx))
                if picked:
                    raw += b"\0" + picked
    else:
        raw = b"".join(b"\0" + r for r in rows)
    body = b"".join(chunk(k, d) for k, d in chunks)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + body +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_seeds():
    rgb = [bytes(v for x in range(3) for v in (40 * x, 70 * y, 200)) for y in range(2)]
    write("png", "rgb.png", png(3, 2, 2, 8, rgb))
    write("png", "rgba16.png",
          png(2, 2, 6, 16, [bytes(range(16 * y, 16 * y + 16)) for y in range(2)]))
    write("png", "grey1.png", png(9, 2, 0, 1, [b"\xa5\x80", b"\x5a\x00"]))
    write("png", "greyalpha.png", png(2, 2, 4, 8, [b"\x10\xff\x80\x00", b"\xf0\x40\x00\x00"]))
    write("png", "palette.png",
          png(4, 2, 3, 2, [b"\x1b", b"\xe4"],
              chunks=[(b"PLTE", bytes((255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9))),
                      (b"tRNS", b"\x00\x80")]))
    write("png", "interlaced.png", png(5, 5, 2, 8, [bytes(range(15 * y, 15 * y + 15)) for y in range(5)],
                                       interlace=1))


def jpeg_seeds(encoder):
    """Small JPEGs from our own encoder: colour, grey, progressive, restart markers."""
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        w, h = 16, 8
        with open(ppm, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (w, h))
            f.write(bytes(v % 256 for y in range(h) for x in range(w)
                          for v in (16 * x, 32 * y, 255 - 8 * (x + y))))
        for name, options in (("colour.jpg", ["50"]), ("grey.jpg", ["50", "grey"]),
                              ("progressive.jpg", ["50", "progressive"]),
                              ("restart.jpg", ["50", "restart"])):
            out = os.path.join(tmp, name)
            subprocess.run([encoder, ppm, out] + options, check=True)
            with open(out, "rb") as f:
                write("jpeg", name, f.read())


def pictures():
    shade = lambda x, y: (40 * x % 256, 70 * y % 256, 255 - 30 * (x + y) % 256)
    write("bmp", "1x1.bmp", bmp(1, 1, lambda x, y: (255, 128, 0)))
    write("bmp", "3x2.bmp", bmp(3, 2, shade))
    write("bmp", "4x1.bmp", bmp(4, 1, shade))
    write("bmp", "topdown.bmp", bmp(2, 2, shade, top_down=True))
    write("bmp", "offset.bmp", bmp(2, 3, shade, gap=6))

    for w, h in ((1, 1), (3, 2)):
        pixels = bytes(v % 256 for v in range(3 * w * h))
        tga = bytes([0, 0, 2] + [0] * 9 + [w % 256, w // 256, h % 256, h // 256, 24, 32])
        write("tga", "%dx%d.tga" % (w, h), tga + pixels)
        ppm = b"P6\n# Creator: Image::SavePPM()\n%d %d\n255\n" % (w, h)
        write("ppm", "%dx%d.ppm" % (w, h), ppm + pixels)


def main():
    scenes()
    meshes()
    pictures()
    png_seeds()
    if len(sys.argv) > 1:
        jpeg_seeds(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
