#!/usr/bin/env python3
"""Writes the test meshes of scenes/: an icosphere, a textured torus, a cube and a flag.

Every face is wound counter-clockwise seen from outside, so the cross product of its edges
points outwards. Run from anywhere: python3 scenes/tools/make_meshes.py
"""

import math
import os

SCENES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def normalized(a):
    n = math.sqrt(dot(a, a))
    return (a[0] / n, a[1] / n, a[2] / n)


def outward(verts, face, inside):
    """The face with its winding turned so that its normal points away from `inside`."""
    a, b, c = (verts[i] for i in face)
    n = cross(sub(b, a), sub(c, a))
    centre = tuple((a[k] + b[k] + c[k]) / 3 for k in range(3))
    return face if dot(n, sub(centre, inside(centre))) > 0 else (face[0], face[2], face[1])


def fmt(x):
    s = "%.6f" % x
    return "0.000000" if s == "-0.000000" else s


def write(name, header, lines, end="\n", final_end=True):
    """Each line followed by `end`; with final_end false the last line has none."""
    path = os.path.join(SCENES, name)
    text = "".join("# %s%s" % (h, end) for h in header) + end.join(lines)
    if final_end:
        text += end
    with open(path, "w", newline="") as f:
        f.write(text)
    print("wrote %s (%d lines)" % (path, len(lines)))


def icosphere(levels=3):
    t = (1 + math.sqrt(5)) / 2
    verts = [normalized(v) for v in [
        (-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0),
        (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
        (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11),
             (1, 5, 9), (5, 11, 4), (11, 10, 2), (10, 7, 6), (7, 1, 8),
             (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9),
             (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(levels):
        midpoints = {}

        def midpoint(i, j):
            key = (min(i, j), max(i, j))
            if key not in midpoints:
                a, b = verts[i], verts[j]
                verts.append(normalized(((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2)))
                midpoints[key] = len(verts) - 1
            return midpoints[key]

        split = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            split += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = split
    faces = [outward(verts, f, lambda p: (0, 0, 0)) for f in faces]
    lines = ["v %s %s %s" % tuple(fmt(x) for x in v) for v in verts]
    lines += ["f %d %d %d" % (a + 1, b + 1, c + 1) for a, b, c in faces]
    write("icosphere.obj",
          ["Unit sphere: an icosahedron split %d times, %d vertices, %d faces."
           % (levels, len(verts), len(faces))], lines)


def torus(major=1.0, minor=0.4, nu=48, nv=24):
    # The ring lies in the xz plane around the y axis. Texture u runs around the ring, v
    # around the tube; the seam gets its own texture coordinates (u = 1, v = 1) while the
    # vertices close up, so the normals stay smooth across it.
    verts, texs, faces = [], [], []
    for i in range(nu):
        a = 2 * math.pi * i / nu
        for j in range(nv):
            b = 2 * math.pi * j / nv
            r = major + minor * math.cos(b)
            verts.append((r * math.cos(a), minor * math.sin(b), r * math.sin(a)))
    for i in range(nu + 1):
        for j in range(nv + 1):
            texs.append((i / nu, j / nv))

    def vid(i, j):
        return (i % nu) * nv + (j % nv)

    def tid(i, j):
        return i * (nv + 1) + j

    def ring_point(p):
        a = math.atan2(p[2], p[0])
        return (major * math.cos(a), 0.0, major * math.sin(a))

    for i in range(nu):
        for j in range(nv):
            quad = [(i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1)]
            for tri in ((0, 1, 2), (0, 2, 3)):
                corners = [quad[k] for k in tri]
                face = tuple(vid(*c) for c in corners)
                turned = outward(verts, face, ring_point)
                if turned != face:
                    corners = [corners[0], corners[2], corners[1]]
                faces.append([(vid(*c), tid(*c)) for c in corners])
    lines = ["v %s %s %s" % tuple(fmt(x) for x in v) for v in verts]
    lines += ["vt %s %s" % (fmt(u), fmt(v)) for u, v in texs]
    lines += ["f " + " ".join("%d/%d" % (v + 1, t + 1) for v, t in f) for f in faces]
    write("torus.obj",
          ["Torus around the y axis, ring radius %g, tube radius %g." % (major, minor),
           "%d vertices, %d texture coordinates, %d faces written as vertex/texture."
           % (len(verts), len(texs), len(faces))], lines)


def cube():
    verts = [(x, y, z) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
    sides = [((1, 0, 0), 0, 1), ((-1, 0, 0), 0, -1), ((0, 1, 0), 1, 1),
             ((0, -1, 0), 1, -1), ((0, 0, 1), 2, 1), ((0, 0, -1), 2, -1)]
    lines = ["v %s %s %s" % tuple(fmt(x) for x in v) for v in verts]
    lines += ["vn %s %s %s" % tuple(fmt(x) for x in n) for n, _, _ in sides]
    for k, (n, axis, sign) in enumerate(sides):
        ids = [i for i, v in enumerate(verts) if v[axis] == sign]
        # Order the four corners around the side's centre, counter-clockwise from outside.
        u = (n[1], n[2], n[0]) if n[0] == 0 else (0, 1, 0)
        w = cross(n, u)
        ids.sort(key=lambda i: math.atan2(dot(verts[i], w), dot(verts[i], u)))
        for tri in ((ids[0], ids[1], ids[2]), (ids[0], ids[2], ids[3])):
            tri = outward(verts, tri, lambda p: (0, 0, 0))
            lines.append("f " + " ".join("%d//%d" % (i + 1, k + 1) for i in tri))
    write("cube.obj", ["Cube from -1 to 1 on every axis, 12 faces written as vertex//normal."],
          lines)


def flag(nx=24, ny=15, width=4.0, height=2.5):
    """A waving flag written the way many modelling tools export: quads with v/vt/vn corners
    and relative (negative) numbers, CRLF line ends and no line end after the last face.

    The flag lies over x in [-width/2, width/2] and y in [-height/2, height/2] and faces +z;
    its z is a wave that grows away from the pole at the left edge, so every vertical line
    of the flag stays straight. Texture u runs along x, v along y.
    """
    def wave(x):
        s = (x + width / 2) / width  # 0 at the pole, 1 at the free edge
        return 0.45 * s * math.sin(3 * math.pi * s)

    def slope(x):
        s = (x + width / 2) / width
        return 0.45 * (math.sin(3 * math.pi * s) + 3 * math.pi * s * math.cos(3 * math.pi * s)) / width

    verts, texs, norms = [], [], []
    for j in range(ny + 1):
        for i in range(nx + 1):
            x = -width / 2 + width * i / nx
            y = -height / 2 + height * j / ny
            verts.append((x, y, wave(x)))
            texs.append((i / nx, j / ny))
            norms.append(normalized((-slope(x), 0.0, 1.0)))
    lines = ["v %s %s %s" % tuple(fmt(c) for c in v) for v in verts]
    lines += ["vt %s %s" % (fmt(u), fmt(v)) for u, v in texs]
    lines += ["vn %s %s %s" % tuple(fmt(c) for c in n) for n in norms]
    count = len(verts)  # as many texture coordinates and normals

    def corner(i, j):
        k = j * (nx + 1) + i - count  # counted back from the end of each list
        return "%d/%d/%d" % (k, k, k)

    lines.append("g flag")
    for j in range(ny):
        for i in range(nx):
            # Counter-clockwise seen from +z, so the faces point at the viewer.
            lines.append("f " + " ".join(corner(*c) for c in
                                         ((i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1))))
    write("flag.obj",
          ["Flag of %d x %d quads over %g x %g, waving along z." % (nx, ny, width, height),
           "Corners written v/vt/vn with relative numbers, CRLF line ends, no final line end."],
          lines, end="\r\n", final_end=False)


def reversed_torus():
    """The torus with every face wound the other way, as some scanners and exporters write
    meshes: its smooth normals point inward, so only two-sided shading lights it."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(here, "torus.obj")) as f:
        text = f.read().splitlines()
    lines = []
    for line in text:
        if line.startswith("#"):
            continue
        if line.startswith("f "):
            a, b, c = line.split()[1:4]
            line = "f %s %s %s" % (a, c, b)
        lines.append(line)
    write("torus_cw.obj", ["The torus of torus.obj with its faces wound clockwise (normals inward)."],
          lines)


if __name__ == "__main__":
    icosphere()
    torus()
    cube()
    flag()
    reversed_torus()
