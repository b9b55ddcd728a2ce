#!/usr/bin/python3
"""Makes a synthetic CIFAR-10-format data set that `quillax cifar` reads from its working folder: under OUT_DIR,
data/cifar/cifar-10-batches-bin/data_batch_1.bin .. data_batch_5.bin and test_batch.bin (each 10000 records of one
label byte and 3072 pixel bytes: the red, green and blue 32 x 32 planes, rows from the top), data/cifar/labels.txt
(the ten class names), and the empty folders the sub-commands write to (backup/, results/, data/cifar/train/,
data/cifar/test/). Run the command from OUT_DIR.

Each class is one shape (square, frame, horizontal bar, vertical bar, cross) in one of two colour families (warm,
cool): ten classes a small network tells apart within a few hundred steps. Sizes, positions, shades and the
background vary per picture. The same seed always gives the same files.

    scripts/make_cifar_set.py OUT_DIR [--seed 1] [--records 10000]

--records makes shorter files (the command expects 10000 a file and refuses a shorter one): for tests of that
refusal only. Needs nothing beyond Python's standard library.
"""
import argparse
import os
import random
import sys

SIDE = 32
PLANE = SIDE * SIDE
NAMES = ["airplane", "automobile", "bird", "cat", "deer", "dog", "frog", "horse", "ship", "truck"]
SHAPES = ["square", "frame", "hbar", "vbar", "cross"]


def rectangles(shape, x0, y0, size):
    """The filled rectangles (x, y, w, h) that draw one shape in the size x size box at (x0, y0)."""
    t = max(2, size // 4)
    if shape == "square":
        return [(x0, y0, size, size)]
    if shape == "frame":
        return [(x0, y0, size, t), (x0, y0 + size - t, size, t), (x0, y0, t, size), (x0 + size - t, y0, t, size)]
    if shape == "hbar":
        return [(x0, y0 + (size - t) // 2, size, t)]
    if shape == "vbar":
        return [(x0 + (size - t) // 2, y0, t, size)]
    return [(x0, y0 + (size - t) // 2, size, t), (x0 + (size - t) // 2, y0, t, size)]


def colour(rng, family):
    """A bright shade: warm (red leads) or cool (blue leads)."""
    lead = rng.randint(200, 255)
    mid = rng.randint(60, 160)
    low = rng.randint(0, 50)
    return (lead, mid, low) if family == 0 else (low, mid, lead)


def record(rng, cls):
    """One record: the label byte and the three planes."""
    shape = SHAPES[cls % len(SHAPES)]
    family = cls // len(SHAPES)
    size = rng.randint(12, 26)
    x0 = rng.randint(0, SIDE - size)
    y0 = rng.randint(0, SIDE - size)
    grey = rng.randint(20, 90)
    background = [max(0, min(255, grey + rng.randint(-15, 15))) for _ in range(3)]
    fill = colour(rng, family)
    planes = [bytearray([background[k]]) * PLANE for k in range(3)]
    for (x, y, w, h) in rectangles(shape, x0, y0, size):
        for k in range(3):
            run = bytes([fill[k]]) * w
            for row in range(y, y + h):
                start = row * SIDE + x
                planes[k][start:start + w] = run
    return bytes([cls]) + bytes(planes[0]) + bytes(planes[1]) + bytes(planes[2])


def write_batch(path, rng, count):
    """count records, the classes drawn at random, written under a temporary name and renamed."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(b"".join(record(rng, rng.randrange(len(NAMES))) for _ in range(count)))
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--records", type=int, default=10000, help="records a file (10000 in a real batch)")
    args = parser.parse_args(argv)
    if args.records < 0:
        parser.error("--records must not be negative")
    batches = os.path.join(args.out_dir, "data", "cifar", "cifar-10-batches-bin")
    for folder in (batches, os.path.join(args.out_dir, "data", "cifar", "train"),
                   os.path.join(args.out_dir, "data", "cifar", "test"), os.path.join(args.out_dir, "backup"),
                   os.path.join(args.out_dir, "results")):
        os.makedirs(folder, exist_ok=True)
    rng = random.Random(args.seed)
    for name in ["data_batch_%d.bin" % b for b in range(1, 6)] + ["test_batch.bin"]:
        write_batch(os.path.join(batches, name), rng, args.records)
    with open(os.path.join(args.out_dir, "data", "cifar", "labels.txt"), "w") as out:
        out.write("\n".join(NAMES) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
