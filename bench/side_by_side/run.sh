#!/usr/bin/env bash
# Side-by-side benchmark: the same detector graphs and weights in Quillax, PyTorch, ONNX Runtime and OpenVINO,
# inference on 1 thread and on every core, and one training step of the small detector against PyTorch.
# Prints one table with every time and the ratio of ours to the fastest reference.
#
# Usage: bench/side_by_side/run.sh [build-dir]
#   SECONDS_PER_RUN (default 3): time spent on each measurement; THREADS (default "1 <cores>"): thread counts.
# Installs its references with setup.sh (as root: apt-get and a virtual environment under the build dir).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build_dir=$(realpath -m "${1:-$root/build}")
seconds=${SECONDS_PER_RUN:-3}
all=$(nproc)
read -r -a threads <<<"${THREADS:-1 $all}"

"$here/setup.sh" "$build_dir"
if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build_dir" -j "${JOBS:-4}" --target quillax_side_by_side
ours="$build_dir/bench/quillax_side_by_side"
py=/usr/bin/python3
venv_py="$build_dir/side_by_side_venv/bin/python"
work="$build_dir/side_by_side"
mkdir -p "$work"

# Runs a command with its reports in $work/last.log, shown only when it fails; prints its last line.
quiet() {
    if ! "$@" >"$work/last.log" 2>&1; then
        cat "$work/last.log" >&2
        echo "failed: $*" >&2
        exit 1
    fi
    tail -n 1 "$work/last.log"
}

# name, cfg, and whether the training step is timed too.
detectors=("small:$here/detect416_groups.cfg:train" "large:$here/detect512_mish_spp.cfg:")
names=()
for d in "${detectors[@]}"; do
    IFS=: read -r name cfg train <<<"$d"
    names+=("$name")
    echo "== $name ($(basename "$cfg"))" >&2
    base="$work/$name"
    "$py" "$here/sbs.py" torch --cfg "$cfg" --weights "$base.weights" --onnx "$base.onnx" --input "$base.input" \
        --heads "$base.heads" --out "$base.torch.json" --threads "${threads[@]}" --seconds "$seconds" \
        ${train:+--train}
    shape=$("$py" -c "import sys; sys.path.insert(0, '$here'); import sbs; n = sbs.read_cfg('$cfg')[0]['options']; print(*sbs.input_shape(n, 1))")
    "$venv_py" "$here/sbs.py" engines --onnx "$base.onnx" --input "$base.input" --heads "$base.heads" \
        --shape $shape --out "$base.engines.json" --threads "${threads[@]}" --seconds "$seconds"

    # Ours: nothing set in the environment (no OMP_WAIT_POLICY), as a user runs it.
    echo "{" >"$base.ours.json.tmp"
    for t in "${threads[@]}"; do
        line=$(quiet env -u OMP_WAIT_POLICY -u OMP_NUM_THREADS "$ours" infer "$cfg" "$base.weights" "$t" \
            "$seconds" "$base.input" "$base.ours_heads")
        median=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
        echo "\"infer_$t\": {\"median_ms\": $median}," >>"$base.ours.json.tmp"
        if [ -n "$train" ]; then
            line=$(quiet env -u OMP_WAIT_POLICY -u OMP_NUM_THREADS "$ours" train "$cfg" "$base.weights" "$t" \
                "$seconds")
            median=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
            echo "\"train_$t\": {\"median_ms\": $median}," >>"$base.ours.json.tmp"
        fi
    done
    echo "\"name\": \"$name\"}" >>"$base.ours.json.tmp"
    mv "$base.ours.json.tmp" "$base.ours.json"
    "$py" "$here/sbs.py" compare --got "$base.ours_heads" --heads "$base.heads" --out "$base.ours.json"
done

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
"$py" "$here/sbs.py" table --dir "$work" --names "${names[@]}" --threads "${threads[@]}" --cpu "$cpu, $all cores"
