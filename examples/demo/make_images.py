#!/usr/bin/env python3
"""Writes the demo's pictures as raw RGBA8 files (hzc1tool --raw turns them
into HZC1 images). The colours are the ones the end-to-end tests sample:

  title.rgba  256x96  left half opaque yellow (255,200,0,255),
                      right half the same yellow at alpha 128
  star.rgba    32x32  an opaque white disc (radius 14) on transparent pixels
  block.rgba   64x64  opaque blue (0,0,160,255)
  rule.rgba   640x480 the scene-change rule image: alpha grows from 0 at the
                      left edge to 255 at the right (a left-to-right wipe)
  pointer0.rgba,      the button's cursor, two frames of anitool's
  pointer1.rgba 32x32 cursor1.ani: an arrow pointing up-left (hot spot at its
                      tip, 1,2) with a black outline, white, then pale yellow

usage: make_images.py OUT_DIR
"""
import os
import sys


def write(path, width, height, pixel):
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes(pixel(x, y))
    with open(path, "wb") as f:
        f.write(data)


def title(x, y):
    return (255, 200, 0, 255 if x < 128 else 128)


def star(x, y):
    dx, dy = x - 15.5, y - 15.5
    return (255, 255, 255, 255) if dx * dx + dy * dy <= 14 * 14 else (0, 0, 0, 0)


# The arrow's outline, clockwise from its tip.
ARROW = [(1, 1), (17, 17), (10.5, 17), (14.5, 26), (11.5, 27.5), (7.5, 18.5), (1, 24)]


def inside(poly, x, y):
    """Even-odd rule at the point (x, y)."""
    hit = False
    for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1]):
        if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
            hit = not hit
    return hit


def pointer(fill):
    def pixel(x, y):
        if not inside(ARROW, x + 0.5, y + 0.5):
            return (0, 0, 0, 0)
        edge = any(not inside(ARROW, x + 0.5 + dx, y + 0.5 + dy) for dx, dy in ((-1, 0), (1, 0), (0, -1), (0, 1)))
        return (0, 0, 0, 255) if edge else fill
    return pixel


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "title.rgba"), 256, 96, title)
    write(os.path.join(out, "star.rgba"), 32, 32, star)
    write(os.path.join(out, "block.rgba"), 64, 64, lambda x, y: (0, 0, 160, 255))
    write(os.path.join(out, "rule.rgba"), 640, 480, lambda x, y: (0, 0, 0, x * 255 // 639))
    write(os.path.join(out, "pointer0.rgba"), 32, 32, pointer((255, 255, 255, 255)))
    write(os.path.join(out, "pointer1.rgba"), 32, 32, pointer((255, 240, 160, 255)))


if __name__ == "__main__":
    main()
