#!/usr/bin/python3
"""Makes a synthetic classification set: square pictures of one shape each (the shape classes of
make_synthetic_set.py: rectangle, ellipse, triangle, frame) on varied backgrounds, the class name in each file
name (the classifier finds a picture's class by the name in its path), the train and valid lists, the names
file, and a data file for `quillax classifier` (train, valid, test, labels, backup, classes, top). The same seed
always gives the same set.

    scripts/make_classifier_set.py OUT_DIR [--train 800] [--valid 200] [--seed 1] [--size 40 96]

Needs Debian's python3-numpy and python3-pil (scripts/setup.sh installs them).
"""
import argparse
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_synthetic_set import CLASSES, background, draw_shape, shape_colour, write_text  # noqa: E402


def make_picture(rng, path, cls, low, high):
    """One shape of class cls, 35 % to 85 % of the side, anywhere inside a square picture."""
    side = int(rng.integers(low, high + 1))
    image = Image.fromarray(background(rng, side, side))
    draw = ImageDraw.Draw(image)
    bw = int(rng.integers(int(side * 0.35), int(side * 0.85) + 1))
    bh = int(rng.integers(int(side * 0.35), int(side * 0.85) + 1))
    x0 = int(rng.integers(0, side - bw + 1))
    y0 = int(rng.integers(0, side - bh + 1))
    draw_shape(draw, cls, (x0, y0, x0 + bw, y0 + bh), shape_colour(rng))
    tmp = path + ".tmp.png"
    image.save(tmp)
    os.replace(tmp, path)


def make_split(rng, folder, count, low, high):
    """count pictures, the classes in turn, so every class has its share."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        cls = i % len(CLASSES)
        path = os.path.join(folder, "%06d_%s.png" % (i, CLASSES[cls]))
        make_picture(rng, path, cls, low, high)
        paths.append(os.path.abspath(path))
    return paths


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--train", type=int, default=800, help="training pictures")
    parser.add_argument("--valid", type=int, default=200, help="held-out pictures")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", type=int, nargs=2, default=[40, 96], metavar=("MIN", "MAX"),
                        help="range of the picture side in pixels")
    args = parser.parse_args(argv)
    if args.train < 1 or args.valid < 1:
        parser.error("--train and --valid must be at least 1")
    if not 8 <= args.size[0] <= args.size[1]:
        parser.error("--size needs 8 <= MIN <= MAX")
    out = os.path.abspath(args.out_dir)
    # The class of a picture is the first class name found in its whole path: the folder must not name one.
    named = [c for c in CLASSES if c in out]
    if named:
        parser.error("the output folder %s contains the class name %s" % (out, named[0]))

    rng = np.random.default_rng(args.seed)
    train = make_split(rng, os.path.join(out, "train"), args.train, *args.size)
    valid = make_split(rng, os.path.join(out, "valid"), args.valid, *args.size)
    write_text(os.path.join(out, "train.list"), "".join(p + "\n" for p in train))
    write_text(os.path.join(out, "valid.list"), "".join(p + "\n" for p in valid))
    write_text(os.path.join(out, "shapes.names"), "".join(c + "\n" for c in CLASSES))
    os.makedirs(os.path.join(out, "backup"), exist_ok=True)
    write_text(os.path.join(out, "shapes.data"),
               "classes=%d\ntrain=%s/train.list\nvalid=%s/valid.list\ntest=%s/valid.list\nlabels=%s/shapes.names\n"
               "names=%s/shapes.names\nbackup=%s/backup\ntop=2\n" % (len(CLASSES), out, out, out, out, out, out))
    print("%d pictures (%d train, %d valid) in %s" % (len(train) + len(valid), len(train), len(valid), out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
