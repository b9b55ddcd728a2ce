#!/usr/bin/python3
"""Checks a detection program's output against a picture's label file:

    tests/package/match_labels.py PICTURE LABELS OUTPUT

OUTPUT holds lines "class=<id> prob=<p> box=<x>,<y>,<w>,<h> ..." in pixels of PICTURE, or the quillax command's
"<id>: <p>%  (left_x: <x> top_y: <y> width: <w> height: <h>)" lines (other lines are ignored);
LABELS holds "class x y w h" lines, centre and size relative to the picture. Every labelled object must be found:
a detection of its class overlapping it by an IoU of at least 0.5 (each detection matches one object). Extra
detections are reported, not failed: a trained model may see more than its labels. Exit status 0 when every
object is found, 1 otherwise.
"""
import re
import struct
import sys

LINE = re.compile(r"class=(\d+) prob=([0-9.eE+-]+|nan|-nan) box=(\d+),(\d+),(\d+),(\d+)")
# The quillax command's "-ext_output" lines, when its names file names each class by its number.
CLI_LINE = re.compile(r"^(\d+): \d+%\s*\(left_x:\s*(-?\d+)\s+top_y:\s*(-?\d+)\s+width:\s*(-?\d+)\s+height:\s*(-?\d+)\)")


def picture_size(path):
    with open(path, "rb") as f:
        head = f.read(64 * 1024)
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return struct.unpack(">II", head[16:24])
    if head.startswith(b"BM"):
        w, h = struct.unpack("<ii", head[18:26])
        return w, abs(h)
    if head.startswith(b"\xff\xd8"):
        i = 2
        while i + 9 < len(head):
            if head[i] != 0xFF:
                i += 1
                continue
            marker = head[i + 1]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                h, w = struct.unpack(">HH", head[i + 5:i + 9])
                return w, h
            i += 2 + struct.unpack(">H", head[i + 2:i + 4])[0]
    try:
        from PIL import Image
        with Image.open(path) as im:
            return im.size
    except ImportError:
        sys.exit("%s: cannot tell the picture's size without python3-pil" % path)


def iou(a, b):
    ax0, ay0, aw, ah = a
    bx0, by0, bw, bh = b
    ix = max(0.0, min(ax0 + aw, bx0 + bw) - max(ax0, bx0))
    iy = max(0.0, min(ay0 + ah, by0 + bh) - max(ay0, by0))
    inter = ix * iy
    union = aw * ah + bw * bh - inter
    return inter / union if union > 0 else 0.0


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: match_labels.py PICTURE LABELS OUTPUT")
    picture, labels, output = sys.argv[1:]
    w, h = picture_size(picture)
    truth = []
    with open(labels) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5:
                c, x, y, bw, bh = int(fields[0]), *map(float, fields[1:5])
                truth.append((c, ((x - bw / 2) * w, (y - bh / 2) * h, bw * w, bh * h)))
    found = []
    with open(output) as f:
        for line in f:
            m = LINE.search(line)
            if m:
                found.append((int(m.group(1)), tuple(float(v) for v in m.group(3, 4, 5, 6))))
                continue
            m = CLI_LINE.search(line)
            if m:
                found.append((int(m.group(1)), tuple(float(v) for v in m.group(2, 3, 4, 5))))
    if not truth:
        sys.exit("%s: no labelled object" % labels)
    used = set()
    missing = 0
    for c, box in truth:
        best, best_iou = None, 0.5
        for i, (fc, fbox) in enumerate(found):
            if i not in used and fc == c and iou(box, fbox) >= best_iou:
                best, best_iou = i, iou(box, fbox)
        if best is None:
            missing += 1
            print("  not found: class %d at %s" % (c, ",".join("%.0f" % v for v in box)))
        else:
            used.add(best)
    print("  %d of %d labelled objects found, %d other detections" % (len(truth) - missing, len(truth),
                                                                      len(found) - len(used)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
