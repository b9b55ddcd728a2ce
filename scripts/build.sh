#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
# Our own builds treat warnings as errors; later arguments (a build type, QX_WERROR=OFF) override these.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
