#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<reader>/.

    python3 fuzz/make_seeds.py

The scene seeds are our example scenes with every mesh renamed cube.obj and every texture
checker.bmp, the two small fixtures the scene target puts next to its input; the other seeds
are small meshes and images written here, each showing one feature of its format.
"""

import os
import re
import struct
import sys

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
    return 0


if __name__ == "__main__":
    sys.exit(main())
