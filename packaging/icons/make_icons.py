#!/usr/bin/env python3
"""Draws the desktop icons in the hicolor sizes as anti-aliased PNG files.

Run it from this directory to regenerate them; the PNGs are kept in the
tree. The UsbToggle icon is the handheld of the conduit's artwork standing
in its cradle, with the USB plug below. Shapes are signed-distance
functions in a 32-unit square, sampled 4x4 per pixel at every size.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "art"))
from artshapes import circle, png as write_png, rgb, round_rect, segment  # noqa: E402

SS = 4
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def png(path, size, pixels):
    write_png(path, size, size, pixels)


def draw(size, layers):
    scale = 32.0 / size
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x, y = (px + (sx + 0.5) / SS) * scale, (py + (sy + 0.5) / SS) * scale
                    c, a = (0.0, 0.0, 0.0), 0.0
                    for shape, colour, alpha in layers:
                        if shape(x, y) <= 0:
                            out = alpha + a * (1 - alpha)
                            c = tuple((colour[i] * alpha + c[i] * a * (1 - alpha)) / out for i in range(3))
                            a = out
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            alpha = acc[3] / (SS * SS)
            row += ([round(acc[i] / acc[3]) for i in range(3)] + [round(alpha * 255)]) if alpha > 0 else [0, 0, 0, 0]
        pixels.append(row)
    return pixels


SLATE, SCREEN, LINE = rgb("#2f3b4c"), rgb("#cfe8c8"), rgb("#6f8f6a")
NAVY, BLUE, LIGHT = rgb("#1e3a5f"), rgb("#2f6fd0"), rgb("#9fc5e8")

USBTOGGLE = [
    # the handheld
    (round_rect(10, 1.5, 22, 22, 2.5), SLATE, 1.0),
    (round_rect(12, 4, 20, 13.5, 1), SCREEN, 1.0),
    (segment(13.5, 7, 18.5, 7, 1.1), LINE, 1.0),
    (segment(13.5, 9.5, 17, 9.5, 1.1), LINE, 1.0),
    (circle(13.5, 18, 1.4), SCREEN, 0.8),
    (circle(18.5, 18, 1.4), SCREEN, 0.8),
    # the cradle it stands in
    (round_rect(5, 17, 27, 25, 3), NAVY, 1.0),
    (round_rect(9, 17, 23, 20, 1), rgb("#2b4f7e"), 1.0),
    (segment(8, 22, 10, 22, 1.2), LIGHT, 1.0),
    # its USB cable and plug
    (segment(16, 25, 16, 27.5, 1.6), NAVY, 1.0),
    (round_rect(12.5, 27, 19.5, 31, 1), BLUE, 1.0),
    (round_rect(14, 28.3, 15.4, 29.7, 0.2), LIGHT, 1.0),
    (round_rect(16.6, 28.3, 18, 29.7, 0.2), LIGHT, 1.0),
]

if __name__ == "__main__":
    for size in SIZES:
        os.makedirs("%dx%d" % (size, size), exist_ok=True)
        png("%dx%d/corvane-usbtoggle.png" % (size, size), size, draw(size, USBTOGGLE))
