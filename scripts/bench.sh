#!/usr/bin/env bash
# Builds and runs the benchmarks: scripts/bench.sh [build-dir] [benchmark arguments...]
# The OpenBLAS reference runs with the kernel it picks for this processor: the variables that pin an older
# kernel are removed for this command alone (never for tests or CI).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j 3 --target quillax_bench
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$dir/bench/quillax_bench" "$@"
