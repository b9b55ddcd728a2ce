#!/usr/bin/env python3
"""Average precision from its definitions, as an independent check of the detector's mAP.

Input (a text file):
    truths <count of class 0> <count of class 1> ...
    det <class> <score> <truth index, -1 for none>     (one line per detection, any order)
Truth indexes are global; the first detection of a truth box in score order is a true positive, any other a false
positive. Output: one line per class, "<class> <all-point AP> <11-point AP> <101-point AP>".
"""
import sys


def curve(dets, positives):
    """Precision and recall after each detection of one class, highest score first."""
    seen, tp, fp = set(), 0, 0
    precision, recall = [], []
    for _, truth in sorted(dets, key=lambda d: -d[0]):
        if truth >= 0 and truth not in seen:
            seen.add(truth)
            tp += 1
        else:
            fp += 1
        precision.append(tp / (tp + fp))
        recall.append(tp / positives if positives else 0.0)
    return precision, recall


def all_point(precision, recall):
    """Area under the curve whose precision at each recall is the best precision at that recall or above."""
    mrec = [0.0] + recall + [1.0]
    mpre = [0.0] + precision + [0.0]
    for i in range(len(mpre) - 2, -1, -1):
        mpre[i] = max(mpre[i], mpre[i + 1])
    return sum((mrec[i + 1] - mrec[i]) * mpre[i + 1] for i in range(len(mrec) - 1))


def n_point(precision, recall, n):
    levels = [k / (n - 1) for k in range(n)]
    return sum(max([p for p, r in zip(precision, recall) if r >= t], default=0.0) for t in levels) / n


def main(path):
    truths, dets = [], {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == 'truths':
                truths = [int(x) for x in fields[1:]]
            elif fields[0] == 'det':
                dets.setdefault(int(fields[1]), []).append((float(fields[2]), int(fields[3])))
    for c, positives in enumerate(truths):
        precision, recall = curve(dets.get(c, []), positives)
        print(c, repr(all_point(precision, recall)), repr(n_point(precision, recall, 11)),
              repr(n_point(precision, recall, 101)))


if __name__ == '__main__':
    main(sys.argv[1])
