#!/usr/bin/env python3
"""Draws the program's icon: a game pad with an upward arrow above it.

Writes res/zentiq-update.ico: one 32 x 32 image, 32 bits per pixel (BGRA
with alpha), stored as a DIB with its AND mask, the form every icon loader
reads. Pure Python so that anyone can regenerate it:

    python3 res/make_icon.py
"""

import os
import struct

SIZE = 32
SAMPLES = 4  # supersampling per axis, for smooth edges

BODY = (0x2E, 0x3A, 0x4A)     # slate
DETAIL = (0xE8, 0xEC, 0xF0)   # d-pad and face buttons
ARROW = (0x2E, 0xB8, 0x5C)    # green


def in_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_body(x, y):
    return (in_round_rect(x, y, 3.0, 14.0, 29.0, 24.5, 4.0)
            or in_circle(x, y, 8.5, 24.0, 5.0)
            or in_circle(x, y, 23.5, 24.0, 5.0))


def in_dpad(x, y):
    return ((6.0 <= x <= 12.0 and 18.0 <= y <= 20.5)
            or (7.75 <= x <= 10.25 and 16.25 <= y <= 22.25))


def in_buttons(x, y):
    return (in_circle(x, y, 23.5, 17.5, 1.5) or in_circle(x, y, 23.5, 22.0, 1.5)
            or in_circle(x, y, 21.25, 19.75, 1.5) or in_circle(x, y, 25.75, 19.75, 1.5))


def in_arrow(x, y):
    # Head: a triangle from the tip (16, 1) down to y = 7.5, 12 wide;
    # shaft: 4 wide down to just above the pad.
    if 1.0 <= y <= 7.5:
        half = (y - 1.0) / 6.5 * 6.0
        return abs(x - 16.0) <= half
    return 7.5 < y <= 12.5 and abs(x - 16.0) <= 2.0


def shade(x, y):
    """Colour and coverage of one sample point (None when empty)."""
    if in_arrow(x, y):
        return ARROW
    if in_body(x, y):
        if in_dpad(x, y) or in_buttons(x, y):
            return DETAIL
        return BODY
    return None


def render():
    """Rows top first, each pixel (b, g, r, a)."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        hits += 1
            if hits:
                row.append((b // hits, g // hits, r // hits, hits * 255 // n))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def ico_bytes(rows):
    xor = b"".join(bytes(p) for row in reversed(rows) for p in row)  # bottom-up
    mask_row_bytes = ((SIZE + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row_bytes)
        for x, p in enumerate(row):
            if p[3] == 0:  # transparent where nothing is drawn
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + bytes(mask)
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return icondir + entry + image


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zentiq-update.ico")
    with open(out, "wb") as f:
        f.write(ico_bytes(render()))


if __name__ == "__main__":
    main()
