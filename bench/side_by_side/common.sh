# shellcheck shell=bash disable=SC2034,SC2154
# The prologue of the side-by-side scripts (run.sh, run_recurrent.sh, run_conv.sh), sourced after they set `here`
# to their folder, with their arguments: sets root (the checkout), build_dir (the first argument, default
# <root>/build), all (the core count), threads (THREADS, default "1 <all>") and cpu (the processor's name), and
# defines build_ours and need_torch. (SC2154, SC2034: `here` comes from the script, the other variables go to it.)
root=$(cd "$here/../.." && pwd)
build_dir=$(realpath -m "${1:-$root/build}")
all=$(nproc)
read -r -a threads <<<"${THREADS:-1 $all}"
cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)

# build_ours TARGET JOBS: configures build_dir (Release, with the benchmarks) if it is not configured yet, then
# builds TARGET with JOBS parallel jobs (JOBS in the environment wins).
build_ours() {
    if [ ! -f "$build_dir/build.ninja" ]; then
        cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_BENCH=ON
    fi
    cmake --build "$build_dir" -j "${JOBS:-$2}" --target "$1"
}

# need_torch: ends the script (status 1) unless /usr/bin/python3 imports PyTorch (setup.sh installs it).
need_torch() {
    if ! /usr/bin/python3 -c 'import torch' 2>/dev/null; then
        echo "PyTorch is missing for /usr/bin/python3: run bench/side_by_side/setup.sh first" >&2
        exit 1
    fi
}
