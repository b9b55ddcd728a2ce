#!/usr/bin/python3
"""Renders the glyph pictures the detector commands label their boxes with: data/labels/<code>_<size>.png for the
printable codes 32-126 and sizes 0-7, white characters on black (the label colour multiplies them), from the
DejaVu Sans font of Debian's fonts-dejavu-core. Deterministic; writes nothing that already exists.
   scripts/make_glyphs.py [output folder, default data/labels]"""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "data/labels"
    os.makedirs(out, exist_ok=True)
    for size in range(8):
        height = 12 + 6 * size  # every glyph of one size has this height, so labels line up
        font = ImageFont.truetype(FONT, int(height * 0.75))
        ascent, descent = font.getmetrics()
        top = (height - ascent - descent) // 2
        for code in range(32, 127):
            path = os.path.join(out, "%d_%d.png" % (code, size))
            if os.path.exists(path):
                continue
            ch = chr(code)
            width = max(1, int(round(font.getlength(ch))) + 1)
            picture = Image.new("RGB", (width, height), (0, 0, 0))
            ImageDraw.Draw(picture).text((0, top), ch, font=font, fill=(255, 255, 255))
            picture.save(path + ".tmp", format="PNG")
            os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
