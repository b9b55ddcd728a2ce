#!/usr/bin/python3
"""Makes a synthetic detection set: pictures of a few shape classes on varied backgrounds, each with its label
file beside it ("class x y w h" per line, relative centre and size of the shape's exact bounding box), the
train and valid list files, the names file and a data file. The same seed always gives the same set.

    scripts/make_synthetic_set.py OUT_DIR [--count 200] [--seed 1] [--valid 0.1] [--ext png|jpg]

Needs Debian's python3-numpy and python3-pil (scripts/setup.sh installs them).
"""
import argparse
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

CLASSES = ["rectangle", "ellipse", "triangle", "frame"]


def background(rng, w, h):
    """A plain, gradient, striped or noisy background in darker colours, so the shapes keep their contrast."""
    kind = rng.integers(4)
    base = rng.uniform(0.05, 0.4, size=3)
    if kind == 0:
        img = np.broadcast_to(base, (h, w, 3)).copy()
    elif kind == 1:
        other = rng.uniform(0.05, 0.4, size=3)
        t = np.linspace(0, 1, w if rng.integers(2) else h)
        ramp = base + (other - base) * t[:, None]
        img = np.broadcast_to(ramp[None, :, :] if len(t) == w else ramp[:, None, :], (h, w, 3)).copy()
    elif kind == 2:
        period = int(rng.integers(6, 24))
        stripes = ((np.arange(w) // period) % 2).astype(float)
        img = base + 0.08 * stripes[None, :, None]
        img = np.broadcast_to(img, (h, w, 3)).copy()
    else:
        img = base + rng.normal(0, 0.04, size=(h, w, 3))
    return (np.clip(img, 0, 1) * 255).astype(np.uint8)


def shape_colour(rng):
    """A bright colour: its largest channel is near full, whatever the hue."""
    c = rng.uniform(0.3, 1.0, size=3)
    c[rng.integers(3)] = 1.0
    return tuple(int(v * 255) for v in c)


def place(rng, w, h, taken, margin):
    """A box (x0, y0, x1, y1), x1 and y1 exclusive, clear of the taken ones by margin; None when none fits."""
    for _ in range(50):
        bw = int(rng.integers(max(8, w // 12), max(9, w // 2)))
        bh = int(rng.integers(max(8, h // 12), max(9, h // 2)))
        x0 = int(rng.integers(margin, max(margin + 1, w - margin - bw)))
        y0 = int(rng.integers(margin, max(margin + 1, h - margin - bh)))
        box = (x0, y0, x0 + bw, y0 + bh)
        if box[2] > w - margin or box[3] > h - margin:
            continue
        if all(box[0] >= t[2] + margin or t[0] >= box[2] + margin or box[1] >= t[3] + margin or
               t[1] >= box[3] + margin for t in taken):
            return box
    return None


def draw_shape(draw, cls, box, colour):
    """Draws the shape so that it touches every side of its box (PIL's corners are inclusive)."""
    x0, y0, x1, y1 = box
    if cls == 0:
        draw.rectangle((x0, y0, x1 - 1, y1 - 1), fill=colour)
    elif cls == 1:
        draw.ellipse((x0, y0, x1 - 1, y1 - 1), fill=colour)
    elif cls == 2:
        draw.polygon([(x0, y1 - 1), (x1 - 1, y1 - 1), ((x0 + x1 - 1) // 2, y0)], fill=colour)
    else:
        width = max(2, min(x1 - x0, y1 - y0) // 6)
        draw.rectangle((x0, y0, x1 - 1, y1 - 1), outline=colour, width=width)


def write_text(path, text):
    """Written to a temporary name and renamed, so a reader never sees half a file."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def make_picture(rng, index, folder, ext, classes, margin):
    w, h = int(rng.integers(160, 640)), int(rng.integers(120, 480))
    image = Image.fromarray(background(rng, w, h))
    draw = ImageDraw.Draw(image)
    taken, lines = [], []
    for _ in range(int(rng.integers(1, 6))):
        box = place(rng, w, h, taken, margin)
        if box is None:
            break
        cls = int(rng.integers(classes))
        draw_shape(draw, cls, box, shape_colour(rng))
        taken.append(box)
        x0, y0, x1, y1 = box
        lines.append("%d %.6f %.6f %.6f %.6f\n" % (cls, (x0 + x1) / 2 / w, (y0 + y1) / 2 / h, (x1 - x0) / w,
                                                   (y1 - y0) / h))
    stem = os.path.join(folder, "%06d" % index)
    picture = stem + "." + ext
    tmp = stem + ".tmp." + ext
    image.save(tmp, quality=95) if ext == "jpg" else image.save(tmp)
    os.replace(tmp, picture)
    write_text(stem + ".txt", "".join(lines))
    return os.path.abspath(picture)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--valid", type=float, default=0.1, help="share of the pictures listed for validation")
    parser.add_argument("--classes", type=int, default=len(CLASSES), choices=range(1, len(CLASSES) + 1))
    parser.add_argument("--ext", choices=["png", "jpg"], default="png")
    parser.add_argument("--margin", type=int, default=4, help="pixels between shapes and from the borders")
    args = parser.parse_args(argv)
    if args.count < 1:
        parser.error("--count must be at least 1")

    rng = np.random.default_rng(args.seed)
    folder = os.path.join(args.out_dir, "obj")
    os.makedirs(folder, exist_ok=True)
    paths = [make_picture(rng, i, folder, args.ext, args.classes, args.margin) for i in range(args.count)]
    n_valid = int(round(len(paths) * args.valid))
    train, valid = paths[n_valid:], paths[:n_valid] or paths[:1]
    out = os.path.abspath(args.out_dir)
    write_text(os.path.join(out, "train.txt"), "".join(p + "\n" for p in train))
    write_text(os.path.join(out, "valid.txt"), "".join(p + "\n" for p in valid))
    write_text(os.path.join(out, "obj.names"), "".join(c + "\n" for c in CLASSES[:args.classes]))
    os.makedirs(os.path.join(out, "backup"), exist_ok=True)
    write_text(os.path.join(out, "obj.data"),
               "classes = %d\ntrain = %s/train.txt\nvalid = %s/valid.txt\nnames = %s/obj.names\nbackup = %s/backup/\n"
               % (args.classes, out, out, out, out))
    print("%d pictures (%d train, %d valid) in %s" % (len(paths), len(train), len(valid), out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
