#!/usr/bin/env python3
"""Draws UsbToggle's tray icons as anti-aliased PNG files.

A handheld in its cradle; the switched variant lights the cradle's lamp
green. Run from this directory to regenerate; the PNGs are kept in the tree
and embedded with icons.qrc. Shapes are signed-distance functions sampled
4x4 per pixel on a 32-unit canvas scaled to each size.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "art"))
from artshapes import circle, png, round_rect  # noqa: E402

SS = 4


def layers(lamp):
    # (shape, colour) from back to front, in 32-unit coordinates.
    return [
        (round_rect(3, 21, 29, 30, 3), (70, 78, 92)),        # cradle
        (round_rect(9, 2, 23, 26, 3), (36, 44, 58)),         # handheld
        (round_rect(11, 4.5, 21, 15.5, 1), (176, 212, 196)),  # screen
        (circle(13.5, 20, 1.6), (120, 130, 150)),            # buttons
        (circle(18.5, 20, 1.6), (120, 130, 150)),
        (circle(25, 26, 2.2), lamp),                         # lamp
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
            png(f"tray-{name}-{size}.png", size, size, draw(size, lamp))
            png(f"tray-{name}-{size}@2x.png", size * 2, size * 2, draw(size * 2, lamp))
