#!/usr/bin/python3
"""Writes a tiny two-head detector whose answer is known, for checking an installed library end to end:

    tests/package/make_fixture.py OUT_DIR

OUT_DIR receives detector.cfg, detector.weights, picture.png (64 x 64) and picture.txt, the label file of the
two objects the detector must find ("class x y w h" per line, centre and size relative to the picture).

The network (8 x 8 x 3 input): a 1x1 convolution copies the red channel into 4 channels; a 2x2 max-pool gives
head A a 4 x 4 grid; a route back to the pool, an upsample to 8 x 8 and a route joined with the first layer give
head B its 8 x 8 grid. Each head's objectness is 40 * (red) - 20, so only where the picture is red does it fire:
the picture's red 8 x 8 block lands, after the stretch to 8 x 8, on the single input pixel (5, 2), which fires
  head A (anchor 4 x 6 of the 8 x 8 input) in cell (2, 1) as class 1: centre (0.625, 0.375), size (0.5, 0.75);
  head B (anchor 2 x 4) in cell (5, 2) as class 0: centre (0.6875, 0.3125), size (0.25, 0.5).
Nothing but the standard library is needed.
"""
import os
import struct
import sys
import zlib

CFG = """[net]
width=8
height=8
channels=3
batch=1

[convolutional]
filters=4
size=1
stride=1
activation=linear

[maxpool]
size=2
stride=2

[convolutional]
filters=7
size=1
stride=1
activation=linear

[vorn]
mask=1
anchors=2,4,4,6
classes=2
num=2

[route]
layers=1

[upsample]
stride=2

[route]
layers=-1,0

[convolutional]
filters=7
size=1
stride=1
activation=linear

[vorn]
mask=0
anchors=2,4,4,6
classes=2
num=2
"""

LABELS = "0 0.687500 0.312500 0.250000 0.500000\n1 0.625000 0.375000 0.500000 0.750000\n"


def conv(filters, channels):
    return [0.0] * filters, [0.0] * (filters * channels)


def head(channels, bright_channel, cls):
    """x, y, w, h at 0 (centre of the cell, the anchor's size), objectness 40 * input - 20, one class on."""
    biases, weights = conv(7, channels)
    weights[4 * channels + bright_channel] = 40.0
    biases[4] = -20.0
    biases[5 + cls] = 20.0
    biases[5 + 1 - cls] = -20.0
    return biases, weights


def weights_bytes():
    copy_biases, copy_weights = conv(4, 3)
    for f in range(4):
        copy_weights[f * 3] = 1.0
    out = struct.pack("<iii", 0, 2, 5) + struct.pack("<Q", 64)
    # Head B's input is the upsampled pool (channels 0-3) followed by the first layer (channels 4-7).
    for biases, weights in ((copy_biases, copy_weights), head(4, 0, 1), head(8, 4, 0)):
        out += struct.pack("<%df" % len(biases), *biases) + struct.pack("<%df" % len(weights), *weights)
    return out


def png_bytes(w, h, pixel):
    """An 8-bit RGB PNG; pixel(x, y) gives the (r, g, b) bytes."""
    rows = b"".join(b"\0" + bytes(c for x in range(w) for c in pixel(x, y)) for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_fixture.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # The stretch to 8 x 8 maps the corners onto each other: input pixel (5, 2) samples the picture at (45, 18),
    # well inside the red block; its neighbours sample 9 pixels away, outside it.
    red = lambda x, y: (255, 0, 0) if 40 <= x < 48 and 16 <= y < 24 else (0, 0, 0)
    files = {"detector.cfg": CFG.encode(), "detector.weights": weights_bytes(), "picture.png": png_bytes(64, 64, red),
             "picture.txt": LABELS.encode()}
    for name, body in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main()
