#!/usr/bin/env bash
# Trains the single-grid detectors of the "coco" and "vorn" commands on the synthetic shapes set for a few hundred
# iterations on the CPU, then runs their validation and recall and reads the result files back: prints the loss
# at the start and the end of training, the number of result records, and the last recall line.
#
#   scripts/grid_detector_run.sh [WORK (default build/grid_run)] [ITERATIONS (default 300)]
#
# Needs the built quillax command (scripts/build.sh) and Debian's python3-numpy and python3-pil. Nothing reads
# standard input.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mkdir -p "${1:-$root/build/grid_run}" && cd "${1:-$root/build/grid_run}" && pwd)"
iterations="${2:-300}"
quillax="$root/build/quillax"
[ -x "$quillax" ] || { echo "grid_detector_run.sh: build quillax first (scripts/build.sh)" >&2; exit 1; }

/usr/bin/python3 "$root/scripts/make_synthetic_set.py" "$work/set" --count 400 --seed 7 --valid 0.1
for word in coco vorn; do
  rm -rf "${work:?}/$word"
  /usr/bin/python3 "$root/scripts/grid_detector_set.py" "$work/set" "$work/$word" --max-batches "$iterations"
  (
    cd "$work/$word"
    start=$(date +%s)
    "$quillax" -i -1 "$word" train grid.cfg </dev/null >train.log 2>train.err
    echo "$word: trained $iterations iterations in $(( $(date +%s) - start )) s"
    "$quillax" -i -1 "$word" valid grid.cfg backup/grid_final.weights </dev/null >valid.log 2>valid.err
    "$quillax" -i -1 "$word" recall grid.cfg backup/grid_final.weights </dev/null >recall.log 2>recall.err
  )
  /usr/bin/python3 - "$work/$word" "$word" <<'PY'
import glob, json, os, re, sys
folder, word = sys.argv[1], sys.argv[2]
losses = [float(m.group(1)) for m in (re.match(r"^\d+: ([-\d.e+naif]+),", l) for l in open(folder + "/train.log")) if m]
n = max(1, min(20, len(losses) // 5))
print("%s: loss of the first %d iterations %.3f, of the last %d %.3f" %
      (word, n, sum(losses[:n]) / n, n, sum(losses[-n:]) / n))
if word == "coco":
    records = json.load(open(folder + "/results/coco_results.json"))
    print("coco: results/coco_results.json parses: %d records, %d pictures" %
          (len(records), len({r["image_id"] for r in records})))
else:
    lines = 0
    for path in glob.glob(folder + "/results/comp4_det_test_*.txt"):
        for line in open(path):
            id_, p, l, t, r, b = line.split()
            assert 0 <= float(l) <= float(r) and 0 <= float(t) <= float(b) and 0 < float(p) <= 1, line
            lines += 1
    print("vorn: %d result lines in %d class files" % (lines, len(glob.glob(folder + "/results/comp4_det_test_*.txt"))))
recall = [l for l in open(folder + "/recall.err") if "Recall:" in l]
print("%s: recall over the validation pictures: %s" % (word, recall[-1].strip() if recall else "none"))
PY
done
