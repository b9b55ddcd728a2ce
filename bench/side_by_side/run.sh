#!/usr/bin/env bash
# Side-by-side benchmark: the same detector graphs and weights in Quillax, PyTorch, ONNX Runtime and OpenVINO,
# inference on 1 thread and on every core, and one training step of the three 416 detectors and the 512 one of 1x1
# squeezes (the heads' own loss on random truths, SGD with momentum and decay) against PyTorch.
# Prints one table with every time and the ratio of ours to the fastest reference.
#
# The machine's speed drifts from minute to minute, so the engines are not timed one after the other: each engine
# process loads once and stays alive, and sbs_rounds.py times them in interleaved rounds of short slices, in an
# order that rotates between rounds. A cell is the median over the rounds of each round's median (not the
# minimum, which rewards whichever round an engine found quiet); the ratio is taken within each round (ours
# against the fastest reference, the one of the lowest such time, timed seconds before or after it) and the table
# gives its median over the rounds and its range. Its header tells more.
#
# Usage: bench/side_by_side/run.sh [build-dir]
#   ROUNDS (default 5): rounds; SLICE_SECONDS (default 0.5): time per engine and cell in a round, after one
#   untimed pass (at least 3 timed passes, unless they take over 10 slices and 5 s); THREADS (default
#   "1 <cores>"): thread counts.
#   SIDE_BY_SIDE_VENV (default <build-dir>/side_by_side_venv): the virtual environment with ONNX Runtime and
#   OpenVINO; point it at another build's to skip their download.
# Installs its references with setup.sh (as root: apt-get and a virtual environment). The files, each engine's
# log and rounds.json (every round's times) are in <build-dir>/side_by_side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"
venv=$(realpath -m "${SIDE_BY_SIDE_VENV:-$build_dir/side_by_side_venv}")

SIDE_BY_SIDE_VENV="$venv" "$here/setup.sh" "$build_dir"
build_ours quillax_side_by_side 4
work="$build_dir/side_by_side"
mkdir -p "$work"

/usr/bin/python3 "$here/sbs_rounds.py" --ours "$build_dir/bench/quillax_side_by_side" \
    --venv-python "$venv/bin/python" --work "$work" \
    --detector "small:$here/detect416_groups.cfg:train" --detector "residual:$here/detect416_residual.cfg:train" \
    --detector "large:$here/detect512_mish_spp.cfg" --detector "strided:$here/detect416_strided.cfg:train" \
    --detector "squeeze:$here/detect512_squeeze.cfg:train" \
    --threads "${threads[@]}" --rounds "${ROUNDS:-5}" --slice "${SLICE_SECONDS:-0.5}" --cpu "$cpu, $all cores"
