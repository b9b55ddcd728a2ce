#!/usr/bin/env bash
# Installs every system package the project needs on a Debian machine. Idempotent and quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config   # toolchain
  libgtest-dev libgmock-dev googletest            # tests
  libbenchmark-dev libopenblas-dev                # benchmarks (OpenBLAS is their reference only)
  libstb-dev                                      # image encoding, and decoding of the rarer formats
  libjpeg62-turbo-dev libpng-dev                  # JPEG and PNG decoding
  clang libclang-rt-dev libomp-dev                # clang builds: the sanitizer suite and the fuzz targets (libFuzzer)
  python3                                         # the include-order check (scripts/check_layers.py)
  python3-numpy python3-pil                       # scripts/make_synthetic_set.py
  fonts-dejavu-core                               # scripts/make_glyphs.py: the labels drawn on pictures
  curl                                            # the JSON stream tests read the stream with it
  ccache                                          # developers' rebuilds across work trees (never used by CI)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
