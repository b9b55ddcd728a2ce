#!/usr/bin/env bash
# Side-by-side benchmark of the recurrent layers: a 3-layer LSTM and a 3-layer GRU network (256 units, 64 time
# steps, 32 sequences of one-hot symbols out of 256) in Quillax and in PyTorch (nn.LSTM / nn.GRU of the same
# sizes), inference and one training step, on 1 thread and on every core, timed in interleaved rounds as
# run.sh times the detectors (rnn_rounds.py tells more).
#
# Usage: bench/side_by_side/run_recurrent.sh [build-dir]
#   ROUNDS (default 5), SLICE_SECONDS (default 1), THREADS (default "1 <cores>").
# Needs PyTorch for /usr/bin/python3 (setup.sh installs it). The logs and rounds.json (every round's times) are
# in <build-dir>/side_by_side_recurrent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$here/common.sh"

need_torch
build_ours quillax_rnn_side_by_side 2
/usr/bin/python3 "$here/rnn_rounds.py" --ours "$build_dir/bench/quillax_rnn_side_by_side" \
    --work "$build_dir/side_by_side_recurrent" --threads "${threads[@]}" --rounds "${ROUNDS:-5}" \
    --slice "${SLICE_SECONDS:-1}" --cpu "$cpu, $all cores"
