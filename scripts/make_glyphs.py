#!/usr/bin/python3
"""Writes the glyph pictures that label text is drawn with: data/labels/<code>_<size>.png for the printable ASCII
codes 32..126 and the 8 label sizes, black characters on white (the drawing multiplies them by the box colour).
They come from Pillow's built-in bitmap font (6 x 11 pixels), enlarged by whole factors for the larger sizes, so
the same files come out on every machine.

    scripts/make_glyphs.py [OUT_DIR]      (default: data/labels under the current directory)

Needs Debian's python3-pil (scripts/setup.sh installs it).
"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont


def glyph(font, code, scale):
    w, h = 6, 11  # every character of the built-in font has this cell
    pad = 1
    small = Image.new("L", (w + 2 * pad, h + 2 * pad), 255)
    ImageDraw.Draw(small).text((pad, pad), chr(code), fill=0, font=font)
    return small.resize((small.width * scale, small.height * scale), Image.NEAREST).convert("RGB")


def main(argv):
    out = argv[0] if argv else os.path.join("data", "labels")
    os.makedirs(out, exist_ok=True)
    font = ImageFont.load_default()
    for size in range(8):
        for code in range(32, 127):
            path = os.path.join(out, "%d_%d.png" % (code, size))
            tmp = path + ".tmp.png"
            glyph(font, code, size + 1).save(tmp)
            os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
