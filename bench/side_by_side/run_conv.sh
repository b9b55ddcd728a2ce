#!/usr/bin/env bash
# Side-by-side benchmark of one convolutional layer's training pass (batch normalization and leaky: forward,
# then the backward's weight, normalization and input gradients) against PyTorch's Conv2d + BatchNorm2d +
# LeakyReLU, over the shapes of conv_rounds.py, on 1 thread and on every core, in interleaved rounds.
#
# Usage: bench/side_by_side/run_conv.sh [build-dir] [shape index...]
#   ROUNDS (default 5), SLICE_SECONDS (default 0.5), THREADS (default "1 <cores>"). Every round's times are
#   kept in <build-dir>/side_by_side_conv/rounds.json. PyTorch comes from setup.sh (python3-torch).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

need_torch
build_ours quillax_conv_side_by_side 4
only=("${@:2}")
/usr/bin/python3 "$here/conv_rounds.py" --ours "$build_dir/bench/quillax_conv_side_by_side" \
    --work "$build_dir/side_by_side_conv" --threads "${threads[@]}" --rounds "${ROUNDS:-5}" \
    --slice "${SLICE_SECONDS:-0.5}" --cpu "$cpu, $all cores" ${only[@]+--only "${only[@]}"}
