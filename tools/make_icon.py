#!/usr/bin/python3
"""Draws freqtide's icon: a waterfall of a few spectral lines on a dark
tile, as the program paints them (low frequencies at the bottom, time to
the right, loudness as colour). Writes data/icons/freqtide.svg and the
PNGs of data/icons/NxN/ from the same shapes (Pillow, drawn at 8 times the
size and scaled down).

    tools/make_icon.py [OUT_DIR]
"""

import colorsys
import math
import os
import sys

from PIL import Image, ImageDraw

SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
UNIT = 64  # the design's grid: 64 x 64


def shapes():
    """(x, y, w, h, (r, g, b)) rectangles on the 64 x 64 grid, back first."""
    out = [(0, 0, 64, 64, (18, 20, 38))]
    # Columns of the waterfall: each a stack of cells whose colour is the
    # loudness of a tone that rises across the tile, over a noise floor.
    for col in range(12):
        x = 5 + col * 4.5
        for row in range(14):
            y = 57 - row * 4 - 3
            line = 2 + col * 0.75  # the rising tone's row
            harmonic = 2 * line + 1
            loud = max(0.0, 1 - abs(row - line) / 1.6)
            loud = max(loud, 0.6 * max(0.0, 1 - abs(row - harmonic) / 1.4))
            loud = max(loud, 0.12 + 0.08 * math.sin(col * 2.1 + row * 1.7))
            h = 0.66 * (1 - loud)  # HSV from blue (quiet) to red (loud)
            r, g, b = colorsys.hsv_to_rgb(h, 0.9, 0.25 + 0.75 * loud)
            out.append((x, y, 4, 3.5, (int(r * 255), int(g * 255), int(b * 255))))
    return out


def svg():
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">',
             '<clipPath id="tile"><rect width="64" height="64" rx="10"/></clipPath>',
             '<g clip-path="url(#tile)">']
    for x, y, w, h, (r, g, b) in shapes():
        parts.append('<rect x="%g" y="%g" width="%g" height="%g" fill="#%02x%02x%02x"/>'
                     % (x, y, w, h, r, g, b))
    parts.append("</g></svg>")
    return "\n".join(parts) + "\n"


def png(size):
    k = size * 8 / UNIT
    big = Image.new("RGBA", (size * 8, size * 8), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    for x, y, w, h, colour in shapes():
        d.rectangle([x * k, y * k, (x + w) * k - 1, (y + h) * k - 1], fill=colour + (255,))
    mask = Image.new("L", big.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle([0, 0, big.size[0] - 1, big.size[1] - 1],
                                           radius=int(10 * k), fill=255)
    big.putalpha(mask)
    return big.resize((size, size), Image.LANCZOS)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "data", "icons")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "freqtide.svg"), "w") as f:
        f.write(svg())
    for size in SIZES:
        d = os.path.join(out, "%dx%d" % (size, size))
        os.makedirs(d, exist_ok=True)
        png(size).save(os.path.join(d, "freqtide.png"), optimize=True)


main()
