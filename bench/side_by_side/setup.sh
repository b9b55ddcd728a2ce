#!/usr/bin/env bash
# Installs the references of the side-by-side benchmark, and nothing the library or its tests need:
# PyTorch from Debian (python3-torch, run by the system interpreter) and ONNX Runtime and OpenVINO from PyPI in a
# virtual environment of the benchmark's own under the build directory (kept apart from Debian's numpy, which
# the Debian PyTorch was built against).
# Usage: bench/side_by_side/setup.sh [build-dir]
#   SIDE_BY_SIDE_VENV (default <build-dir>/side_by_side_venv): where the virtual environment is (or goes); a
#   build can share another's, since the first install downloads a few hundred MB.
set -euo pipefail
build_dir=${1:-build}
venv=${SIDE_BY_SIDE_VENV:-$build_dir/side_by_side_venv}

if ! /usr/bin/python3 -c 'import torch' 2>/dev/null; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-torch python3-venv
fi
if [ ! -x "$venv/bin/python" ]; then
    /usr/bin/python3 -m venv "$venv"
fi
if ! "$venv/bin/python" -c 'import onnxruntime, openvino' 2>/dev/null; then
    "$venv/bin/pip" install --quiet --upgrade pip
    "$venv/bin/pip" install --quiet onnxruntime openvino
fi
/usr/bin/python3 -c 'import torch; print("PyTorch", torch.__version__)'
"$venv/bin/python" -c 'import onnxruntime, openvino; print("ONNX Runtime", onnxruntime.__version__); print("OpenVINO", openvino.__version__)'
