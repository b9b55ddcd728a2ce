#!/usr/bin/env bash
# Rebuilds the bundled shape detector (models/shapes/) from nothing: generates the synthetic training and held-out
# sets and the sample pictures, trains the network from scratch on the CPU with `quillax detector train`, installs
# the final weights as models/shapes/shapes.weights and scores them on the held-out set with `quillax detector map`.
#
#   scripts/make_bundled_model.sh [--sets-only] [build-dir]
#
# --sets-only regenerates the two sets and the samples and stops (enough to rerun `detector map` on the committed
# weights). The sets go to build/shapes-set/ (the paths in models/shapes/shapes.data point there); the training
# log is build/shapes-set/train.log. QX_THREADS (default 4) sets the training's thread count.
# The sets and the samples are the same on every run (fixed seeds); the training draws its augmentation from the
# system's random source, so retrained weights differ in their bits but not in their quality.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sets_only=0
if [ "${1:-}" = "--sets-only" ]; then
  sets_only=1
  shift
fi
build="${1:-$root/build}"
threads="${QX_THREADS:-4}"
cd "$root"  # the data file's paths are relative to the repository root

# Debian's interpreter: the generator needs its numpy and PIL (scripts/setup.sh installs them), which another
# python3 earlier on the PATH may lack.
generate() { /usr/bin/python3 "$root/scripts/make_synthetic_set.py" "$@" >/dev/null; }

set_dir=build/shapes-set
rm -rf "$set_dir"
generate "$set_dir/train" --count 2000 --seed 11 --valid 0 --ext jpg
generate "$set_dir/heldout" --count 300 --seed 12 --valid 1 --ext jpg
mkdir -p "$set_dir/backup"

# Four held-out pictures (their own seed) with their truth labels beside them.
samples=models/shapes/samples
generate "$set_dir/samples" --count 4 --seed 13 --ext jpg
mkdir -p "$samples"
for i in 0 1 2 3; do
  for ext in jpg txt; do
    cp "$set_dir/samples/obj/00000$i.$ext" "$samples/shapes_$((i + 1)).$ext.tmp"
    mv "$samples/shapes_$((i + 1)).$ext.tmp" "$samples/shapes_$((i + 1)).$ext"
  done
done
echo "sets: $set_dir/train (2000 pictures), $set_dir/heldout (300 pictures); samples: $samples"
[ "$sets_only" = 1 ] && exit 0

[ -x "$build/quillax" ] || "$root/scripts/build.sh" "$build"
start=$(date +%s)
echo "training on $threads threads (log: $set_dir/train.log)..."
OMP_NUM_THREADS="$threads" "$build/quillax" detector train models/shapes/shapes.data models/shapes/shapes.cfg \
  -i -1 -dont_show -clear </dev/null >"$set_dir/train.log" 2>&1
echo "trained in $(( $(date +%s) - start )) s"
cp "$set_dir/backup/shapes_final.weights" models/shapes/shapes.weights.tmp
mv models/shapes/shapes.weights.tmp models/shapes/shapes.weights

"$build/quillax" detector map models/shapes/shapes.data models/shapes/shapes.cfg models/shapes/shapes.weights \
  -i -1 </dev/null 2>/dev/null | tr "\r" "\n" | grep -E "class_id =|conf_thresh|mean average precision"
