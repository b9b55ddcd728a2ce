#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the quillax command, then runs the bundled shape
# detector (models/shapes/) on the CPU over one of its sample pictures. It writes predictions.jpg (the picture with
# the boxes drawn) and result.json (the detections as a JSON array) into the repository root and prints each
# detection with its box.
#
#   scripts/run.sh [picture]     (default: models/shapes/samples/shapes_1.jpg)
#
# Nothing reads standard input.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
echo "built: $root/build/libquillax.so and $root/build/quillax"

picture="${1:-$root/models/shapes/samples/shapes_1.jpg}"
[ -e "$picture" ] || { echo "run.sh: no picture $picture" >&2; exit 1; }
picture="$(cd "$(dirname "$picture")" && pwd)/$(basename "$picture")"
cd "$root"  # the paths in models/shapes/shapes.data are relative to the repository root
# The label text is drawn with glyph pictures read from data/labels/ under the working directory.
[ -e data/labels/126_7.png ] || /usr/bin/python3 scripts/make_glyphs.py data/labels
echo "detecting shapes in $picture"
log="$root/build/run.log"
if ! build/quillax detector test models/shapes/shapes.data models/shapes/shapes.cfg models/shapes/shapes.weights \
    "$picture" -i -1 -dont_show -ext_output -out result.json </dev/null >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
grep -E "Predicted in|%" "$log"
echo "wrote $root/predictions.jpg and $root/result.json (full output: $log)"
