#!/usr/bin/env bash
# The main job: installs what is missing and builds the library and the quillax command.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
echo "built: $root/build/libquillax.so and $root/build/quillax"
