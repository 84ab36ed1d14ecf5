#!/usr/bin/env python3
"""Draws CorvaneLink's artwork as anti-aliased PNG files.

Run it from this directory to regenerate the images; the PNGs are kept in
the tree and embedded with linktool/common/linkart.qrc. Every picture is a
scene of signed-distance shapes in its own unit coordinates, sampled at
each output size (and at twice the size for the @2x files), so the small
icons are drawn for their size rather than scaled down.

  program-<n>.png   the program icon: a handheld with a link arc to a globe
  busy-<i>.png      the busy-window icon in four turns (i = 0..3)
  wizard.png        the picture on the left of the add-server wizard
  dialog.png        the decoration at the top of the main dialog
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../..", "tools", "art"))
from artshapes import circle, clip, png, rgb, ring, round_rect, seg_dist, segment  # noqa: E402


def arc(cx, cy, r, w, start, end):
    """A ring piece from angle start to end (degrees, counter-clockwise, y up)."""
    a0, a1 = math.radians(start), math.radians(end)
    ends = [(cx + r * math.cos(a), cy - r * math.sin(a)) for a in (a0, a1)]

    def f(x, y):
        a = math.atan2(cy - y, x - cx)
        span = (a1 - a0) % (2 * math.pi)
        if (a - a0) % (2 * math.pi) <= span:
            return abs(math.hypot(x - cx, y - cy) - r) - w / 2
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - w / 2
    return f


def triangle(ax, ay, bx, by, cx, cy):
    pts = [(ax, ay), (bx, by), (cx, cy)]

    def f(x, y):
        d = min(seg_dist(x, y, *pts[i], *pts[(i + 1) % 3]) for i in range(3))
        inside = all(cross(pts[i], pts[(i + 1) % 3], (x, y)) >= 0 for i in range(3)) or \
            all(cross(pts[i], pts[(i + 1) % 3], (x, y)) <= 0 for i in range(3))
        return -d if inside else d
    return f


def cross(a, b, p):
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])


def render(path, width, height, layers, background=None, ss=4):
    """layers: (shape, colour) in unit coordinates scaled by height."""
    scale = height
    pixels = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / scale
                    y = (py + (sy + 0.5) / ss) / scale
                    colour = background(x, y) if background else None
                    for shape, c in layers:
                        if shape(x, y) <= 0:
                            colour = c(x, y) if callable(c) else c
                    if colour is not None:
                        a = colour[3] if len(colour) > 3 else 255
                        for i in range(3):
                            acc[i] += colour[i] * a / 255
                        acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                row += [round(acc[i] / n * 255 / alpha) for i in range(3)] + [round(alpha)]
            else:
                row += [0, 0, 0, 0]
        pixels.append(row)
    png(path, width, height, pixels)


BODY = rgb("#2f4256")
BODY_EDGE = rgb("#1c2a38")
SCREEN = rgb("#bfe3c8")
SCREEN_LINE = rgb("#5c8a6a")
LINK = rgb("#f08a24")
GLOBE = rgb("#2f7fd1")
GLOBE_LINE = rgb("#d6e9fb")


def handheld(x0, y0, w, h):
    """A handheld in the box (x0, y0, w, h)."""
    body = round_rect(x0, y0, x0 + w, y0 + h, w * 0.16)
    edge = round_rect(x0 - 0.012, y0 - 0.012, x0 + w + 0.012, y0 + h + 0.012, w * 0.18)
    screen = round_rect(x0 + w * 0.14, y0 + h * 0.1, x0 + w * 0.86, y0 + h * 0.62, w * 0.05)
    lines = [segment(x0 + w * 0.25, y0 + h * t, x0 + w * 0.75, y0 + h * t, h * 0.035)
             for t in (0.24, 0.36, 0.48)]
    buttons = [circle(x0 + w * t, y0 + h * 0.8, w * 0.08) for t in (0.3, 0.7)]
    layers = [(edge, BODY_EDGE), (body, BODY), (screen, SCREEN)]
    layers += [(clip(line, screen), SCREEN_LINE) for line in lines]
    layers += [(b, rgb("#8fa3b6")) for b in buttons]
    return layers


def globe(cx, cy, r):
    g = circle(cx, cy, r)
    lines = [clip(ring(cx, cy, r * 0.55, r * 0.14), g),
             clip(segment(cx - r, cy, cx + r, cy, r * 0.14), g),
             clip(segment(cx, cy - r, cx, cy + r, r * 0.14), g)]
    return [(circle(cx, cy, r + 0.02), rgb("#1d5a99")), (g, GLOBE)] + [(l, GLOBE_LINE) for l in lines]


def program_layers():
    layers = handheld(0.1, 0.2, 0.42, 0.72)
    layers.append((arc(0.43, 0.62, 0.36, 0.075, 25, 115), LINK))
    layers += globe(0.76, 0.3, 0.17)
    return layers


def busy_layers(turn):
    """A circular arrow in one of four turns, around a globe."""
    layers = globe(0.5, 0.5, 0.2)
    start = 90 - 90 * turn
    layers.append((arc(0.5, 0.5, 0.36, 0.09, start - 250, start), LINK))
    a = math.radians(start)
    tip = (0.5 + 0.36 * math.cos(a), 0.5 - 0.36 * math.sin(a))
    # Arrow head pointing along the direction of travel (clockwise).
    tx, ty = math.sin(a), math.cos(a)
    nx, ny = math.cos(a), -math.sin(a)
    head = triangle(tip[0] + tx * 0.13, tip[1] + ty * 0.13,
                    tip[0] + nx * 0.11, tip[1] + ny * 0.11,
                    tip[0] - nx * 0.11, tip[1] - ny * 0.11)
    layers.append((head, LINK))
    return layers


def gradient(top, bottom, span):
    t0, t1 = rgb(top), rgb(bottom)

    def f(x, y):
        t = max(0.0, min(1.0, y / span))
        return tuple(round(t0[i] + (t1[i] - t0[i]) * t) for i in range(3)) + (255,)
    return f


def wizard_layers(aspect):
    # Unit height 1; width = aspect. The globe above, the handheld below,
    # joined by a dotted link.
    w = aspect
    layers = globe(w * 0.5, 0.2, w * 0.22)
    for i in range(3):
        layers.append((circle(w * 0.5, 0.355 + i * 0.045, 0.014), LINK))
    layers += handheld(w * 0.25, 0.5, w * 0.5, 0.36)
    return layers


def dialog_layers(aspect):
    # The handheld on the left, the globe on the right, a dotted link.
    layers = handheld(0.16, 0.14, 0.4, 0.72)
    start, end = 0.85, aspect - 0.95
    count = int((end - start) / 0.32) + 1
    for i in range(count):
        x = start + i * (end - start) / max(1, count - 1)
        layers.append((circle(x, 0.5, 0.075), LINK))
    layers += globe(aspect - 0.5, 0.5, 0.3)
    return layers


def draw_wizard():
    wizard_w, wizard_h = 120, 240
    for factor, suffix in ((1, ""), (2, "@2x")):
        render("wizard%s.png" % suffix, wizard_w * factor, wizard_h * factor,
               wizard_layers(wizard_w / wizard_h), gradient("#e8f1f8", "#b9d3e8", 1.0), ss=2)


def draw_dialog():
    dialog_w, dialog_h = 360, 48
    for factor, suffix in ((1, ""), (2, "@2x")):
        render("dialog%s.png" % suffix, dialog_w * factor, dialog_h * factor,
               dialog_layers(dialog_w / dialog_h), None, ss=2)


def main(only=None):
    """Draws every picture, or only the one named (e.g. "wizard")."""
    if only == "wizard":
        draw_wizard()
        return
    if only == "dialog":
        draw_dialog()
        return
    for size in (16, 24, 32, 48, 64, 128, 256):
        for factor, suffix in ((1, ""), (2, "@2x")):
            n = size * factor
            render("program-%d%s.png" % (size, suffix), n, n, program_layers(), ss=4 if n <= 128 else 2)
    for turn in range(4):
        for factor, suffix in ((1, ""), (2, "@2x")):
            n = 32 * factor
            render("busy-%d%s.png" % (turn, suffix), n, n, busy_layers(turn))
    draw_wizard()
    draw_dialog()


if __name__ == "__main__":
    import sys
    main(sys.argv[1] if len(sys.argv) > 1 else None)
