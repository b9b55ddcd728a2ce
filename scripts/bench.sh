#!/usr/bin/env bash
# Builds and runs the benchmarks: scripts/bench.sh [build-dir] [benchmark arguments...]
# The OpenBLAS reference runs with the kernel it picks for this processor: the variables that pin an older
# kernel are removed for this command alone (never for tests or CI).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then dir="$1"; shift; fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j 3 --target quillax_bench
# On a machine shared with other jobs, OpenMP workers that spin at a barrier keep a preempted worker off the
# processors for a whole time slice; idle workers sleep instead unless the caller chose otherwise.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$dir/bench/quillax_bench" "$@"
