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
# Nothing is set for the library: its own workers sleep when idle whatever OMP_WAIT_POLICY says, so the figures
# are what a user gets with a plain environment.
# An OpenBLAS build older than the processor falls back to a generic kernel (the benchmark prints which one ran);
# QX_OPENBLAS_CORETYPE=<name> names the kernel to compare against instead.
if [ -n "${QX_OPENBLAS_CORETYPE:-}" ]; then
  env -u OPENBLAS_L2_SIZE OPENBLAS_CORETYPE="$QX_OPENBLAS_CORETYPE" "$dir/bench/quillax_bench" "$@"
else
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$dir/bench/quillax_bench" "$@"
fi
