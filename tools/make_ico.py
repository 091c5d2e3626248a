#!/usr/bin/env python3
"""Packs PNG images, unchanged, into one Windows icon file, in the order given.

    make_ico.py OUT.ico IMAGE.png...

Each image must be a square 8-bit RGBA PNG of at most 256 pixels: the icon directory then
describes it as a 32-bit image, and Windows reads the PNG stream as it is.
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RGBA = 6


def png_size(data, name):
    # The IHDR chunk always comes first: length, "IHDR", width, height, depth, colour type.
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise ValueError(f"{name}: not a PNG image")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if width != height or not 1 <= width <= 256:
        raise ValueError(f"{name}: {width} x {height}; an icon image is square, 1 to 256 pixels")
    if depth != 8 or colour != RGBA:
        raise ValueError(f"{name}: an icon image is 8-bit RGBA (depth {depth}, colour type {colour})")
    return width


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: make_ico.py OUT.ico IMAGE.png...\n")
        return 2
    out, names = argv[1], argv[2:]
    images = []
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        images.append((png_size(data, name), data))

    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    offset = len(header) + 16 * len(images)
    for size, data in images:
        # 256 is written as 0 in the one-byte fields; no palette, one plane, 32 bits a pixel.
        side = size % 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(data for _, data in images))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError) as e:
        sys.stderr.write(f"make_ico.py: {e}\n")
        sys.exit(1)
