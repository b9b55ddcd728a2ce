#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite in a normal build and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
start=$SECONDS
"$root/scripts/setup.sh"

run_suite() {  # build-dir label cmake-args...
  local dir="$1" label="$2"; shift 2
  echo "== $label: build"
  "$root/scripts/build.sh" "$dir" "$@"
  echo "== $label: test"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite "$root/build" "release"
run_suite "$root/build-asan" "sanitizers" -DQX_SANITIZE=ON -DQX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== all suites passed in $((SECONDS - start)) s"
