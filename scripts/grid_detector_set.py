#!/usr/bin/python3
"""Lays out a detection set (scripts/make_synthetic_set.py's, or any set with "class x y w h" label files beside
its pictures) for the single-grid detector commands "coco" and "vorn", which read fixed list files under their
working directory, and writes a small single-grid network for it:

    WORK/data/coco.trainval.txt, WORK/data/voc/train.txt                   the training pictures
    WORK/data/coco_val_5k.list, WORK/data/voc/2007_test.txt                the validation pictures
    WORK/data/voc/test/2007_test.txt, WORK/data/voc.2007.test              the recall pictures (validation too)
    WORK/backup/, WORK/results/                                            the folders the commands write into
    WORK/grid.cfg                                                          the network (--side, --classes, ...)

    scripts/grid_detector_set.py SET_DIR WORK [--size 96] [--side 6] [--classes 4] [--batch 16] [--max-batches 300]

The label files need no change: both commands read the same "class x y w h" lines. The set's class count must
not exceed 20 (the VOC command's class table). Run the commands from WORK:
    cd WORK && quillax -i -1 coco train grid.cfg </dev/null
"""
import argparse
import os
import sys

CFG = """[net]
width={size}
height={size}
channels=3
batch={batch}
subdivisions=1
learning_rate={rate}
momentum=0.9
decay=0.0005
policy=constant
max_batches={max_batches}
hue=.05
saturation=1.2
exposure=1.2

{blocks}[connected]
output={outputs}
activation=linear

[detection]
classes={classes}
coords=4
rescore=1
side={side}
num=1
softmax=0
sqrt=1
jitter=.1
object_scale=1
noobject_scale=.5
class_scale=1
coord_scale=5
"""

# Each block halves the picture: 16 times smaller after the four.
BLOCK = """[convolutional]
filters={filters}
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

"""
BLOCK_FILTERS = (16, 32, 32, 64)


def read_list(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def write_text(path, text):
    """Written to a temporary name and renamed, so a reader never sees half a file."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("set_dir", help="folder with train.txt and valid.txt")
    parser.add_argument("work")
    parser.add_argument("--size", type=int, default=96, help="network input side, a multiple of 16")
    parser.add_argument("--side", type=int, default=6, help="grid side of the [detection] layer")
    parser.add_argument("--classes", type=int, default=4)
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--rate", type=float, default=0.005)
    parser.add_argument("--max-batches", type=int, default=300)
    args = parser.parse_args(argv)
    if not 1 <= args.classes <= 20:
        parser.error("--classes must be 1..20 (the VOC command names 20 classes)")
    if args.size < 16 or args.size % 16:
        parser.error("--size must be a positive multiple of 16 (four 2x2 pools)")

    train = [os.path.abspath(p) for p in read_list(os.path.join(args.set_dir, "train.txt"))]
    valid = [os.path.abspath(p) for p in read_list(os.path.join(args.set_dir, "valid.txt"))]
    if not train:
        sys.exit("grid_detector_set.py: %s/train.txt names no pictures" % args.set_dir)
    work = os.path.abspath(args.work)
    lists = {
        "data/coco.trainval.txt": train, "data/voc/train.txt": train,
        "data/coco_val_5k.list": valid, "data/voc/2007_test.txt": valid,
        "data/voc/test/2007_test.txt": valid, "data/voc.2007.test": valid,
    }
    for name, paths in lists.items():
        write_text(os.path.join(work, name), "".join(p + "\n" for p in paths))
    for folder in ("backup", "results"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    outputs = args.side * args.side * (5 + args.classes)
    blocks = "".join(BLOCK.format(filters=f) for f in BLOCK_FILTERS)
    write_text(os.path.join(work, "grid.cfg"),
               CFG.format(size=args.size, batch=args.batch, rate=args.rate, max_batches=args.max_batches,
                          blocks=blocks, outputs=outputs, classes=args.classes, side=args.side))
    print("%d training and %d validation pictures laid out in %s" % (len(train), len(valid), work))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
