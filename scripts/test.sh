#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite in a normal build (g++) and in an
# AddressSanitizer + UndefinedBehaviorSanitizer build (clang++, so that both compilers are proven), then builds
# the fuzz targets (clang++, libFuzzer), replays their regression inputs and fuzzes each from a fixed seed. Exits
# non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
start=$SECONDS
# Processor time (user + system) of everything run so far, for the budget: printed after each stage.
# (The children's times of this shell, fields 16 and 17 of its stat line, in clock ticks; the command name is
# "bash", without spaces, so the fields count plainly.)
tick="$(getconf CLK_TCK)"
cpu_so_far() { awk -v tick="$tick" '{printf "%d", ($16 + $17) / tick}' "/proc/$$/stat"; }
"$root/scripts/setup.sh"
# The include lines and the test files' namespaces first: a fault there fails in a second, before any build.
python3 "$root/scripts/check_layers.py" "$root"
python3 "$root/scripts/check_test_units.py" "$root"

run_suite() {  # build-dir label cmake-args...
  local dir="$1" label="$2" t0=$SECONDS; shift 2
  echo "== $label: build"
  "$root/scripts/build.sh" "$dir" "$@"
  echo "== $label: built in $((SECONDS - t0)) s ($(cpu_so_far) processor-seconds so far); test"
  t0=$SECONDS
  # ctest runs many test processes at once: idle OpenMP workers sleep instead of spinning at barriers. The
  # suite's files go to a temporary folder of its own, which must be empty again at the end: each test process
  # removes what it wrote (tests/test_temp_dir.cpp).
  local scratch
  scratch="$(mktemp -d)"
  (cd "$dir" && TMPDIR="$scratch" OMP_WAIT_POLICY=passive ctest --output-on-failure -j "$jobs" --timeout 600)
  if [ -n "$(ls -A "$scratch")" ]; then
    echo "== $label: the tests left files in their temporary folder:"
    find "$scratch" | head -n 20
    exit 1
  fi
  rmdir "$scratch"
  echo "== $label: tested in $((SECONDS - t0)) s ($(cpu_so_far) processor-seconds so far)"
}

# Release, the build type a user picks: its optimiser warnings must not break a plain build.
run_suite "$root/build" "release" -DCMAKE_BUILD_TYPE=Release
# The installed package, used from the installed tree alone as an outside program would (a few seconds): headers,
# soname, CMake package, pkg-config file and the two example programs detecting the bundled model's shapes.
echo "== package: install the release build and build programs against it"
"$root/tests/package/check_install.sh" --build-dir "$root/build" --no-build "$root/models/shapes/shapes.cfg" \
  "$root/models/shapes/shapes.weights" "$root/models/shapes/samples/shapes_2.jpg"
# Assertions on (a debug build) but optimised a little: unoptimised, the sanitized vector kernels ran the suite ten
# times slower (over an hour of processor time, its longest tests near ctest's limit on two cores), for a few more
# minutes of compiling. Line tables are all a finding's stack trace needs. The fuzz targets are built in the same
# configuration (coverage instrumentation beside the same sanitizers), so that the library is compiled for both
# once: a build of its own cost the fuzz targets about a quarter of the run's processor time.
san_flags="-O1 -gline-tables-only"
run_suite "$root/build-asan-clang" "sanitizers and fuzz targets (clang)" -DQX_SANITIZE=ON -DQX_BUILD_FUZZ=ON \
  -DQX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="$san_flags" -DCMAKE_CXX_FLAGS_DEBUG="$san_flags"

# The fuzz targets: their regression inputs replayed, then a fixed run of fuzzing per target, targets in parallel
# as the cores allow.
fuzz_start=$SECONDS
# A fixed seed and input count unless QX_FUZZ_SECONDS asks for a timed search: the test command must give the
# same verdict on every machine, however fast.
# Logs and new inputs go to a fresh folder in the build folder (a seeded run that read an earlier run's new
# inputs would not be the same run).
fuzz_work="$root/build-asan-clang/fuzz-work"
rm -rf "$fuzz_work"
if [ -n "${QX_FUZZ_SECONDS:-}" ]; then
  "$root/scripts/fuzz.sh" "$root/build-asan-clang" "$QX_FUZZ_SECONDS" "$fuzz_work"
else
  QX_FUZZ_SEED=1 "$root/scripts/fuzz.sh" "$root/build-asan-clang" 60 "$fuzz_work"
fi
echo "== fuzz: done in $((SECONDS - fuzz_start)) s ($(cpu_so_far) processor-seconds so far)"

# The loader threads under ThreadSanitizer: only a small test program of the loading jobs' and the loader pool's
# cases is built (the rest of the suite uses OpenMP, whose runtime the sanitizer cannot see into).
echo "== threads: build"
threads_start=$SECONDS
# Optimised a little, with minimal debug information (line tables, g++'s -g1): the sanitizer needs no more. The
# build type's own flags are emptied so that they do not add full debug information back.
tsan=(-fsanitize=thread -O1 -g1)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_BUILD_BENCH=OFF -DQX_WERROR=ON \
  -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS_DEBUG= \
  -DCMAKE_C_FLAGS="${tsan[*]}" -DCMAKE_CXX_FLAGS="${tsan[*]}" -DCMAKE_EXE_LINKER_FLAGS="${tsan[*]}" \
  -DCMAKE_SHARED_LINKER_FLAGS="${tsan[*]}" >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target quillax_loader_tests
echo "== threads: test"
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" OMP_WAIT_POLICY=passive \
  ./tests/quillax_loader_tests --gtest_brief=1 --gtest_filter='LoaderPool.*:LoadJob.*:LoadJobDeath.*:PictureLoads.*')
echo "== threads: built and tested in $((SECONDS - threads_start)) s ($(cpu_so_far) processor-seconds so far)"

# The CUDA back end: everything a machine with a GPU builds, compiled and linked wherever nvcc is found; nothing
# here has a GPU to run it.
nvcc_path="$(command -v nvcc || true)"
[ -z "$nvcc_path" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_path=/usr/local/cuda/bin/nvcc
if [ -n "$nvcc_path" ]; then
  echo "== cuda: build ($nvcc_path)"
  cuda_start=$SECONDS
  # The default targets: the library (shared, every symbol resolved), the command, the test program with its
  # kernels (which nvcc must accept too; a GPU machine builds it to run) and the C check of the public header.
  # Cheap because nothing runs here: unoptimised and without debug information (the build type's flags
  # emptied), device code for one architecture (what compiles for one compiles for the others); the test
  # program keeps its precompiled header and unity batches. The benchmarks, whose code is the host build's
  # (about a minute more), are left out.
  cmake -S "$root" -B "$root/build-cuda" -G Ninja -DQX_GPU=cuda -DQX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG= -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CUDA_FLAGS_DEBUG= \
    -DQX_WERROR=ON -DCMAKE_CUDA_COMPILER="$nvcc_path" -DCMAKE_CUDA_ARCHITECTURES=75-real >/dev/null
  cmake --build "$root/build-cuda" -j "$jobs"
  echo "== cuda: built in $((SECONDS - cuda_start)) s ($(cpu_so_far) processor-seconds so far)"
  # The driver is looked up at run time, so that the library loads on machines without one.
  if readelf -d "$root/build-cuda/libquillax.so" | grep -q 'NEEDED.*\[libcuda\.so'; then
    echo "== cuda: libquillax.so links the CUDA driver (libcuda); it must look it up at run time"
    exit 1
  fi
else
  echo "== cuda: nvcc not found, back end not built"
fi
echo "== all suites passed in $((SECONDS - start)) s, $(cpu_so_far) processor-seconds"
