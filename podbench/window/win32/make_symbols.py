#!/usr/bin/env python3
"""Draws PodBench's twelve 20 x 20 channel symbols and its icon.

Writes a 240 x 20 24-bit BMP strip (symbol i at x = 20 i) and a 32 x 32 icon. The
background and the frames use the three greys that the window replaces with the desktop's
button colours at start-up: silver (face), grey (shadow) and white (highlight).

    make_symbols.py STRIP.bmp ICON.ico
"""
import struct
import sys

SIZE = 20
SILVER = (0xC0, 0xC0, 0xC0)
GREY = (0x80, 0x80, 0x80)
WHITE = (0xFF, 0xFF, 0xFF)
BLACK = (0x00, 0x00, 0x00)
RED = (0xFF, 0x00, 0x00)
DARK_RED = (0x80, 0x00, 0x00)
BLUE = (0x00, 0x00, 0xC0)
GREEN = (0x00, 0x80, 0x00)
DIM = (0x60, 0x60, 0x60)


def blank():
    return [[SILVER] * SIZE for _ in range(SIZE)]


def sunken(img):
    """A pressed button's frame: shadow on the top and left, highlight on the bottom and right."""
    for i in range(SIZE):
        img[0][i] = GREY
        img[i][0] = GREY
        img[SIZE - 1][i] = WHITE
        img[i][SIZE - 1] = WHITE
    return img


def triangle(img, colour, up, shift=0):
    """An isosceles triangle, 13 rows high, pointing up or down."""
    for row in range(13):
        half = row // 2 + (1 if row else 0)
        y = 3 + (row if up else 12 - row) + shift
        for x in range(10 - half, 10 + half):
            img[y][x + shift] = colour
    return img


def plus(img, colour):
    for i in range(3, 17):
        for w in (9, 10):
            img[i][w] = colour
            img[w][i] = colour
    return img


def arrow_down(img, colour):
    for y in range(3, 11):
        for x in (9, 10):
            img[y][x] = colour
    for row in range(7):
        for x in range(3 + row, 17 - row):
            img[10 + row][x] = colour
    return img


def arrow_side(img, colour, right, shift=0):
    """A horizontal arrow: shaft and head, pointing right or left."""
    for x in range(3, 11):
        for y in (9, 10):
            img[y + shift][(x if right else 19 - x) + shift] = colour
    for col in range(7):
        x = 10 + col if right else 9 - col
        for y in range(3 + col, 17 - col):
            img[y + shift][x + shift] = colour
    return img


def symbols():
    return [
        triangle(blank(), RED, up=True),                      # 0 not sinking
        sunken(triangle(blank(), DARK_RED, up=True, shift=1)),  # 1 sink pressed
        triangle(blank(), BLACK, up=False),                   # 2 sinking
        arrow_down(blank(), BLACK),                           # 3 input low
        plus(blank(), RED),                                   # 4 input high
        blank(),                                              # 5 not used
        sunken(arrow_side(blank(), DIM, right=True, shift=1)),  # 6 direction pressed
        arrow_side(blank(), GREEN, right=False),              # 7 input
        arrow_side(blank(), BLUE, right=True),                # 8 output
        triangle(blank(), GREY, up=True),                     # 9 sink, disconnected
        arrow_side(blank(), GREY, right=True),                # 10 direction, disconnected
        plus(blank(), GREY),                                  # 11 input, not known
    ]


def bmp(path, rows):
    """A bottom-up 24-bit BMP of rows of (r, g, b)."""
    height, width = len(rows), len(rows[0])
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        pixels += line + b"\0" * (stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + info + pixels)


def icon(path, symbol):
    """A 32 x 32 icon: the symbol scaled up by 3/2 on a transparent ground."""
    n = 32
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(n)):
        bits = 0
        for x in range(n):
            sx, sy = min(SIZE - 1, x * SIZE // n), min(SIZE - 1, y * SIZE // n)
            r, g, b = symbol[sy][sx]
            clear = (r, g, b) == SILVER
            xor += bytes((b, g, r, 0 if clear else 255))
            bits = (bits << 1) | (1 if clear else 0)
        mask += struct.pack(">I", bits)
    info = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + mask
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", n, n, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as out:
        out.write(head + entry + image)


def main():
    drawn = symbols()
    strip = [sum((img[y] for img in drawn), []) for y in range(SIZE)]
    bmp(sys.argv[1], strip)
    icon(sys.argv[2], drawn[4])


if __name__ == "__main__":
    main()
