#!/usr/bin/python3
"""Draws the application icon (a rounded blue square with a white lightning bolt) at every size
the program and the desktop entry use, anti-aliased by supersampling, with no library beyond the
standard one. Writes icons/<n>x<n>.png and icons/32x32.rgba (raw RGBA rows, for the window icon).

Run from anywhere: /usr/bin/python3 tools/make_icons.py [output-dir]
"""

import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
BLUE = (0x3B, 0x82, 0xF6)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in unit coordinates (0..1, y down), so every size is the same picture.
MARGIN = 1.0 / 32.0
CORNER = 0.22
BOLT = (
    (0.57, 0.12),
    (0.26, 0.56),
    (0.47, 0.56),
    (0.40, 0.88),
    (0.74, 0.42),
    (0.53, 0.42),
    (0.63, 0.12),
)


def in_rounded_square(x, y):
    lo, hi = MARGIN, 1.0 - MARGIN
    if x < lo or x > hi or y < lo or y > hi:
        return False
    # Distance to the nearest corner centre decides only inside the corner boxes.
    cx = min(max(x, lo + CORNER), hi - CORNER)
    cy = min(max(y, lo + CORNER), hi - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER * CORNER


def in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def render(size):
    """Returns straight (not premultiplied) RGBA octets, rows top to bottom."""
    ss = max(4, 64 // size)  # more subsamples where a pixel is a large part of the picture
    step = 1.0 / (size * ss)
    out = bytearray()
    for py in range(size):
        for px in range(size):
            square = bolt = 0
            for sy in range(ss):
                y = (py * ss + sy + 0.5) * step
                for sx in range(ss):
                    x = (px * ss + sx + 0.5) * step
                    if in_rounded_square(x, y):
                        square += 1
                        if in_polygon(x, y, BOLT):
                            bolt += 1
            if square == 0:
                out += b"\0\0\0\0"
                continue
            w = bolt / square
            rgb = [round(WHITE[c] * w + BLUE[c] * (1.0 - w)) for c in range(3)]
            alpha = round(255 * square / (ss * ss))
            out += bytes(rgb + [alpha])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    stride = size * 4
    raw = b"".join(b"\0" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    for size in SIZES:
        rgba = render(size)
        with open(os.path.join(out_dir, f"{size}x{size}.png"), "wb") as f:
            f.write(png(size, rgba))
        if size == 32:
            with open(os.path.join(out_dir, "32x32.rgba"), "wb") as f:
                f.write(rgba)


if __name__ == "__main__":
    main()
