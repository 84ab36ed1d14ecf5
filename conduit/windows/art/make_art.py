#!/usr/bin/env python3
"""Draws the conduit's window artwork as small anti-aliased PNG files.

Run it from this directory to regenerate the images; the PNGs are kept in
the tree and embedded with windows.qrc. Shapes are signed-distance
functions sampled 4x4 per pixel.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "tools", "art"))
from artshapes import circle, clip, png as write_png, rgb, ring, round_rect, segment  # noqa: E402

SIZE = 32
SS = 4


def png(path, pixels):
    write_png(path, SIZE, SIZE, pixels)


def half_above(y0):
    return lambda x, y: y - y0


def draw(layers):
    """layers: list of (shape, colour, alpha). Later layers paint over."""
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x, y = px + (sx + 0.5) / SS, py + (sy + 0.5) / SS
                    c, a = (0.0, 0.0, 0.0), 0.0
                    for shape, colour, alpha in layers:
                        if shape(x, y) <= 0:
                            out = alpha + a * (1 - alpha)
                            c = tuple((colour[i] * alpha + c[i] * a * (1 - alpha)) / out for i in range(3))
                            a = out
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                row += [round(acc[i] / acc[3]) for i in range(3)] + [round(alpha * 255)]
            else:
                row += [0, 0, 0, 0]
        pixels.append(row)
    return pixels


SLATE, SCREEN, LINE = rgb("#2f3b4c"), rgb("#cfe8c8"), rgb("#6f8f6a")
BLUE, LIGHT, WHITE = rgb("#2f6fd0"), rgb("#9cc3f5"), rgb("#ffffff")
GOLD, STEEL, DARK = rgb("#e0a526"), rgb("#8a94a3"), rgb("#3b2a08")
GREEN, RED, GREY = rgb("#2e9e4f"), rgb("#d0342c"), rgb("#9aa1ab")


def handheld(body=SLATE, screen=SCREEN, line=LINE):
    return [
        (round_rect(8, 2, 24, 30, 3), body, 1.0),
        (round_rect(10.5, 5, 21.5, 19, 1), screen, 1.0),
        (segment(12.5, 9, 19.5, 9, 1.2), line, 1.0),
        (segment(12.5, 12, 17.5, 12, 1.2), line, 1.0),
        (segment(12.5, 15, 18.5, 15, 1.2), line, 1.0),
        (circle(12.5, 24.5, 1.6), screen, 0.8),
        (circle(19.5, 24.5, 1.6), screen, 0.8),
    ]


def arrow_arc(cx, cy, r, a0, a1, colour, w=2.6):
    """An arc from angle a0 to a1 (degrees, clockwise on screen) with a head at a1."""
    layers = []
    steps = 12
    pts = [(cx + r * math.cos(math.radians(a0 + (a1 - a0) * i / steps)),
            cy + r * math.sin(math.radians(a0 + (a1 - a0) * i / steps))) for i in range(steps + 1)]
    for (ax, ay), (bx, by) in zip(pts, pts[1:]):
        layers.append((segment(ax, ay, bx, by, w), colour, 1.0))
    ex, ey = pts[-1]
    t = math.radians(a1 + (90 if a1 > a0 else -90))
    tx, ty = math.cos(t), math.sin(t)
    nx, ny = -ty, tx
    tip = (ex + tx * 4.2, ey + ty * 4.2)
    for side in (1, -1):
        bx, by = ex - tx * 0.5 + nx * 3.6 * side, ey - ty * 0.5 + ny * 3.6 * side
        layers.append((segment(tip[0], tip[1], bx, by, w), colour, 1.0))
    return layers


images = {
    "product.png": handheld() + [(circle(24, 24, 7), WHITE, 1.0), (circle(24, 24, 6), BLUE, 1.0)]
    + arrow_arc(24, 24, 3.4, 200, 430, WHITE, 1.6),
    "secure.png": [
        (clip(ring(16, 13, 6.2, 3), half_above(14)), STEEL, 1.0),
        (round_rect(7, 13, 25, 29, 3), GOLD, 1.0),
        (circle(16, 19.5, 2.4), DARK, 1.0),
        (segment(16, 20, 16, 25, 2), DARK, 1.0),
    ],
    "idle.png": [
        (circle(16, 16, 13), BLUE, 1.0),
        (ring(16, 16, 13, 1.6), rgb("#1d4e99"), 1.0),
        (lambda x, y: abs(math.hypot((x - 16) / 0.45, y - 16) - 13) - 1.6, LIGHT, 1.0),
        (clip(circle(16, 16, 12.2), lambda x, y: abs(y - 16) - 0.7), LIGHT, 1.0),
        (clip(circle(16, 16, 12.2), lambda x, y: abs(y - 9.5) - 0.7), LIGHT, 1.0),
        (clip(circle(16, 16, 12.2), lambda x, y: abs(y - 22.5) - 0.7), LIGHT, 1.0),
        (clip(circle(16, 16, 12.2), lambda x, y: abs(x - 16) - 0.7), LIGHT, 1.0),
    ],
    "sync.png": arrow_arc(16, 16, 9, 200, 340, GREEN) + arrow_arc(16, 16, 9, 20, 160, GREEN),
    "handheld_off.png": handheld(GREY, rgb("#e6e8eb"), GREY),
    "nothing.png": [
        (ring(16, 16, 10.5, 3.2), RED, 1.0),
        (clip(segment(8.6, 8.6, 23.4, 23.4, 3.2), circle(16, 16, 11)), RED, 1.0),
    ],
}

for i in range(8):
    layers = []
    for k in range(8):
        a = math.radians(k * 45 - 90)
        age = (i - k) % 8
        colour = BLUE if age == 0 else (LIGHT if age in (1, 2) else rgb("#d5dce6"))
        layers.append((circle(16 + 10.5 * math.cos(a), 16 + 10.5 * math.sin(a), 3.2 if age == 0 else 2.6), colour, 1.0))
    images["frame%d.png" % i] = layers

if __name__ == "__main__":
    for name, layers in images.items():
        png(name, draw(layers))
