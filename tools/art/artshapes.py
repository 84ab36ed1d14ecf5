"""What the artwork scripts share: a PNG writer and signed-distance shapes.

Each script describes its pictures as layers of shapes (functions of x and
y that are negative inside) and samples them several times per pixel; the
PNGs are kept in the tree beside the scripts. Import with

    sys.path.insert(0, <path to tools/art>)
    from artshapes import png, rgb, round_rect, circle, ...
"""
import math
import struct
import zlib


def png(path, width, height, pixels):
    """Writes rows of RGBA bytes (lists of 4 * width values) as an 8-bit PNG."""
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def rgb(h):
    """"#rrggbb" as an (r, g, b) tuple."""
    return tuple(int(h[i:i + 2], 16) for i in (1, 3, 5))


def round_rect(x0, y0, x1, y1, r):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def f(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return f


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, w):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - w / 2


def seg_dist(x, y, ax, ay, bx, by):
    px, py, dx, dy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy)


def segment(ax, ay, bx, by, w):
    return lambda x, y: seg_dist(x, y, ax, ay, bx, by) - w / 2


def clip(shape, keep):
    """shape where keep is also inside."""
    return lambda x, y: max(shape(x, y), keep(x, y))
