#!/usr/bin/env python3
"""Makes the example's lumps: two flats and a status bar, drawn here from
arithmetic so that the example holds nothing but its own data.

Run from anywhere: python3 example/make_lumps.py  (writes flats/ and
graphics/ beside this script; the lumps it writes are committed, so running
it again changes nothing).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

FLAT_SIZE = 64  # a flat is 64 x 64 palette indices, row by row


def flat(colour):
    """A flat of square tiles: COLOUR(x, y) gives each pixel's palette index."""
    return bytes(colour(x, y) for y in range(FLAT_SIZE) for x in range(FLAT_SIZE))


def brick(x, y):
    # Rows of bricks 8 high, offset by half a brick every other row; mortar
    # in light grey (palette 96), bricks in reds (palette 176 and up).
    row = y // 8
    shift = 8 if row % 2 else 0
    if y % 8 == 7 or (x + shift) % 16 == 15:
        return 96
    return 176 + (x * 3 + y * 5) % 8


def slime(x, y):
    # Greens (palette 112 and up) in diagonal waves.
    return 112 + ((x + y) // 4 + (x * y) % 3) % 16


def patch(width, height, colour):
    """A picture in the column format: a header, the columns' offsets, then
    each column as one post of HEIGHT pixels and the end mark 255."""
    header = struct.pack("<hhhh", width, height, 0, 0)
    columns = []
    for x in range(width):
        pixels = bytes(colour(x, y) for y in range(height))
        columns.append(bytes([0, height, 0]) + pixels + bytes([0, 255]))
    offsets, at = [], len(header) + 4 * width
    for column in columns:
        offsets.append(at)
        at += len(column)
    return header + struct.pack("<%dI" % width, *offsets) + b"".join(columns)


def status_bar(x, y):
    # The bar under the view, 320 x 32: a dark frame (palette 0), grey steel
    # (palette 96 and up) with rivets every 40 columns, and bevelled panels
    # where the engine draws its numbers and face.
    if y in (0, 31) or x in (0, 319):
        return 0
    if x % 40 == 4 and y in (4, 27):
        return 80
    panel = any(left <= x < right for left, right in ((2, 46), (104, 142), (143, 176), (178, 234), (236, 318)))
    if panel and 2 <= y <= 29:
        return 104 + (y - 2) // 7
    return 96 + (x + y) % 4


LUMPS = {
    "flats/lfbrick.lmp": flat(brick),
    "flats/lfslime.lmp": flat(slime),
    # Replaces the IWAD's STBAR: the engine draws it under every frame.
    "graphics/stbar.lmp": patch(320, 32, status_bar),
}


def main():
    for name, data in LUMPS.items():
        path = os.path.join(HERE, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
