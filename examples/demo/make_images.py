#!/usr/bin/env python3
"""Writes the demo's pictures as raw RGBA8 files (hzc1tool --raw turns them
into HZC1 images). The colours are the ones the end-to-end tests sample:

  title.rgba  256x96  left half opaque yellow (255,200,0,255),
                      right half the same yellow at alpha 128
  star.rgba    32x32  an opaque white disc (radius 14) on transparent pixels
  block.rgba   64x64  opaque blue (0,0,160,255)
  rule.rgba   640x480 the scene-change rule image: alpha grows from 0 at the
                      left edge to 255 at the right (a left-to-right wipe)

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


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "title.rgba"), 256, 96, title)
    write(os.path.join(out, "star.rgba"), 32, 32, star)
    write(os.path.join(out, "block.rgba"), 64, 64, lambda x, y: (0, 0, 160, 255))
    write(os.path.join(out, "rule.rgba"), 640, 480, lambda x, y: (0, 0, 0, x * 255 // 639))


if __name__ == "__main__":
    main()
