#!/usr/bin/env bash
# Times the bundled shape detector (models/shapes/) through the quillax command on the CPU:
#   - training: a short `detector train` from scratch on the bundled cfg (ITERATIONS iterations of its batch of 32
#     pictures at 128x128, loading and augmentation included) -> pictures per second, from the per-iteration times
#     the trainer prints (median, the first 5 iterations left out) and from the wall time of the whole run;
#   - test: `detector test` over the sample pictures read from standard input (ROUNDS rounds of the 4 samples) ->
#     the network's time per picture ("Predicted in", median) and the wall time per picture (decoding, drawing and
#     writing predictions.jpg included).
#
#   bench/bundled_model.sh [build-dir] [ITERATIONS=40] [ROUNDS=25]
#
# QX_THREADS (default 4) sets OMP_NUM_THREADS. Needs the training set (scripts/make_bundled_model.sh --sets-only
# makes it when it is missing). Prints the processor and the load average beside the figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
iterations="${2:-40}"
rounds="${3:-25}"
threads="${QX_THREADS:-4}"
[ -x "$build/quillax" ] || "$root/scripts/build.sh" "$build"
quillax="$(cd "$build" && pwd)/quillax"
cd "$root"
[ -s build/shapes-set/train/train.txt ] || scripts/make_bundled_model.sh --sets-only "$build"

work="$(mktemp -d /tmp/qx_bundled_bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/backup"
sed "s/^max_batches=.*/max_batches=$iterations/; s/^steps=.*/steps=$((iterations * 8 / 10))/; s/^burn_in=.*/burn_in=1/" \
  models/shapes/shapes.cfg >"$work/shapes.cfg"
cat >"$work/shapes.data" <<EOF
classes = 4
train = $root/build/shapes-set/train/train.txt
names = $root/models/shapes/shapes.names
backup = $work/backup
EOF

echo "processor: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; threads: $threads; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

start=$(date +%s.%N)
OMP_NUM_THREADS="$threads" "$quillax" detector train "$work/shapes.data" "$work/shapes.cfg" -i -1 -dont_show -clear \
  </dev/null >"$work/train.log" 2>&1
end=$(date +%s.%N)
/usr/bin/python3 - "$work/train.log" "$iterations" "$start" "$end" <<'EOF'
import re, statistics, sys
log, iterations, start, end = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
rows = [(int(m.group(1)), float(m.group(2)), int(m.group(3))) for m in
        re.finditer(r"^ (\d+): \S+, \S+ avg loss, \S+ rate, (\S+) seconds, (\d+) images", open(log).read(), re.M)]
if len(rows) < iterations:
    sys.exit("training log %s has %d of %d iterations" % (log, len(rows), iterations))
batch = rows[0][2]
step = statistics.median(s for i, s, _ in rows[5:] or rows)
print("detector train: %d iterations of %d pictures at 128x128: %.3f s per iteration (median) = %.1f pictures/s; "
      "whole run %.1f s = %.1f pictures/s" % (iterations, batch, step, batch / step, end - start,
                                              iterations * batch / (end - start)))
EOF

# The test command draws its labels with glyphs from data/labels/ under the working directory.
/usr/bin/python3 scripts/make_glyphs.py "$work/data/labels"
printf 'classes = 4\nnames = %s\n' "$root/models/shapes/shapes.names" >"$work/test.data"
for _ in $(seq "$rounds"); do ls "$root"/models/shapes/samples/*.jpg; done >"$work/pictures.txt"
start=$(date +%s.%N)
(cd "$work" && OMP_NUM_THREADS="$threads" "$quillax" detector test test.data "$root/models/shapes/shapes.cfg" \
  "$root/models/shapes/shapes.weights" -i -1 -dont_show <pictures.txt >test.log 2>&1)
end=$(date +%s.%N)
/usr/bin/python3 - "$work/test.log" "$start" "$end" <<'EOF'
import re, statistics, sys
log, start, end = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
ms = [float(x) for x in re.findall(r"Predicted in (\S+) milli-seconds", open(log).read())]
if not ms:
    sys.exit("no prediction in %s" % log)
print("detector test: %d pictures: network %.2f ms per picture (median); %.1f ms per picture with decoding, "
      "drawing and saving (whole run, network loading included)" % (len(ms), statistics.median(ms),
                                                                     1000 * (end - start) / len(ms)))
EOF
