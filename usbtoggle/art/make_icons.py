#!/usr/bin/env python3
"""Draws UsbToggle's tray icons as anti-aliased PNG files.

A handheld in its cradle; the switched variant lights the cradle's lamp
green. Run from this directory to regenerate; the PNGs are kept in the tree
and embedded with icons.qrc. Shapes are signed-distance functions sampled
4x4 per pixel on a 32-unit canvas scaled to each size.
"""
import struct
import zlib

SS = 4


def png(path, size, pixels):
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def rounded_box(x, y, x0, y0, x1, y1, r):
    cx, cy = min(max(x, x0 + r), x1 - r), min(max(y, y0 + r), y1 - r)
    d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5 - r
    inside = x0 + r <= x <= x1 - r or y0 + r <= y <= y1 - r
    if x0 <= x <= x1 and y0 <= y <= y1 and inside:
        return -1.0
    return d


def circle(x, y, cx, cy, r):
    return ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5 - r


def layers(lamp):
    # (shape, colour) from back to front, in 32-unit coordinates.
    return [
        (lambda x, y: rounded_box(x, y, 3, 21, 29, 30, 3), (70, 78, 92)),      # cradle
        (lambda x, y: rounded_box(x, y, 9, 2, 23, 26, 3), (36, 44, 58)),       # handheld
        (lambda x, y: rounded_box(x, y, 11, 4.5, 21, 15.5, 1), (176, 212, 196)),  # screen
        (lambda x, y: circle(x, y, 13.5, 20, 1.6), (120, 130, 150)),           # buttons
        (lambda x, y: circle(x, y, 18.5, 20, 1.6), (120, 130, 150)),
        (lambda x, y: circle(x, y, 25, 26, 2.2), lamp),                        # lamp
    ]


def draw(size, lamp):
    scale = 32.0 / size
    rows = []
    shapes = layers(lamp)
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) * scale
                    y = (py + (sy + 0.5) / SS) * scale
                    colour = None
                    for shape, c in shapes:
                        if shape(x, y) <= 0:
                            colour = c
                    if colour:
                        r += colour[0]; g += colour[1]; b += colour[2]; a += 255
            n = SS * SS
            if a:
                row += [int(r / (a / 255)), int(g / (a / 255)), int(b / (a / 255)), int(a / n)]
            else:
                row += [0, 0, 0, 0]
        rows.append(row)
    return rows


if __name__ == "__main__":
    for name, lamp in (("idle", (150, 156, 168)), ("switched", (60, 200, 90))):
        for size in (16, 22, 24, 32, 48):
            png(f"tray-{name}-{size}.png", size, draw(size, lamp))
            png(f"tray-{name}-{size}@2x.png", size * 2, draw(size * 2, lamp))
