#!/usr/bin/env bash
# Before and after: builds two commits side by side, each in a work tree and Release build of its own, and runs
# the side-by-side table (bench/side_by_side/run.sh) for each, one after the other, both with the same virtual
# environment of references. A change is judged by the two tables; the path that loses is deleted.
#
# Usage: bench/compare_commits.sh OLD NEW [work-root]
#   OLD, NEW: anything git names a commit by; work-root (default /tmp/quillax-compare) holds the two trees.
#   Other settings (ROUNDS, SLICE_SECONDS, THREADS, SIDE_BY_SIDE_VENV) pass through to run.sh.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 OLD NEW [work-root]" >&2
    exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${3:-/tmp/quillax-compare}")
export SIDE_BY_SIDE_VENV="${SIDE_BY_SIDE_VENV:-$work/side_by_side_venv}"
mkdir -p "$work"
for name in "$1" "$2"; do
    sha=$(git -C "$repo" rev-parse --verify "$name^{commit}")
    tree="$work/$sha"
    [ -d "$tree" ] || git -C "$repo" worktree add --detach "$tree" "$sha" >/dev/null
    echo "== $name ($sha): build"
    "$tree/scripts/build.sh" "$tree/build" -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF
done
for name in "$1" "$2"; do
    sha=$(git -C "$repo" rev-parse --verify "$name^{commit}")
    echo "== $name ($sha): side by side"
    "$work/$sha/bench/side_by_side/run.sh" "$work/$sha/build"
done
