#!/usr/bin/env python3
"""Draws the Tavrin Relay icon with nothing but the standard library.

The picture is described once, as shapes in a unit square, and rasterised at any size with
supersampled coverage, so every size of the icon is drawn from the same shapes rather than
scaled from one bitmap.

    draw-icons.py png OUT.png [--size 256]    one RGBA PNG (the page's relay-icon.png)
    draw-icons.py ico OUT.ico                 the tray's icon file: 16 to 256 pixels, as PNGs
"""

import argparse
import math
import struct
import sys
import zlib

# Colours as (r, g, b) in 0..255.
TOP = (20, 184, 166)      # teal
BOTTOM = (37, 99, 235)    # blue
MARK = (255, 255, 255)

# Shapes in unit coordinates (0..1, y downwards).
TILE_INSET = 0.04
TILE_RADIUS = 0.22
NODES = ((0.24, 0.66, 0.085), (0.76, 0.66, 0.085))  # the two ends: app and home
HUB = (0.50, 0.36, 0.125)                            # the relay in the middle
HUB_HOLE = 0.055
LINK_WIDTH = 0.045


def rounded_square(x, y):
    """Signed distance to the rounded tile (negative inside)."""
    half = 0.5 - TILE_INSET
    qx = abs(x - 0.5) - (half - TILE_RADIUS)
    qy = abs(y - 0.5) - (half - TILE_RADIUS)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - TILE_RADIUS


def segment(x, y, ax, ay, bx, by):
    """Distance from (x, y) to the segment a-b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def in_mark(x, y):
    """Whether a point lies on the white mark: two end nodes linked through a ring."""
    hx, hy, hr = HUB
    hub = math.hypot(x - hx, y - hy)
    if HUB_HOLE < hub <= hr:
        return True
    for nx, ny, nr in NODES:
        if math.hypot(x - nx, y - ny) <= nr:
            return True
        # Each link runs from an end node to the rim of the ring.
        if hub > hr and segment(x, y, nx, ny, hx, hy) <= LINK_WIDTH / 2:
            return True
    return False


def pixel(size, px, py, samples):
    """Premultiplied coverage of one pixel, returned as straight RGBA bytes."""
    tile = mark = 0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / size
            y = (py + (sy + 0.5) / samples) / size
            if rounded_square(x, y) <= 0:
                tile += 1
                if in_mark(x, y):
                    mark += 1
    if tile == 0:
        return b"\0\0\0\0"
    total = samples * samples
    t = (py + 0.5) / size
    background = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    share = mark / tile
    colour = bytes(round(background[i] * (1 - share) + MARK[i] * share) for i in range(3))
    return colour + bytes([round(255 * tile / total)])


def draw(size):
    """Rows of RGBA bytes for a square icon of the given size."""
    samples = 4 if size >= 64 else 6
    return [b"".join(pixel(size, px, py, samples) for px in range(size)) for py in range(size)]


def png(rows):
    """A PNG file (8-bit RGBA, no interlace) holding the rows."""
    height, width = len(rows), len(rows[0]) // 4

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


# The sizes of the icon file, in this order: the tray reads its third entry (32 pixels).
ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)


def ico(sizes):
    """An icon file whose images are PNGs, as Windows has read them since Vista."""
    images = [png(draw(size)) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main(argv):
    parser = argparse.ArgumentParser(description="Draw the Tavrin Relay icon.")
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("png", help="write one PNG")
    one.add_argument("output")
    one.add_argument("--size", type=int, default=256)
    icon = commands.add_parser("ico", help="write the tray's icon file")
    icon.add_argument("output")
    args = parser.parse_args(argv)
    if args.command == "png":
        with open(args.output, "wb") as out:
            out.write(png(draw(args.size)))
    if args.command == "ico":
        with open(args.output, "wb") as out:
            out.write(ico(ICO_SIZES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
