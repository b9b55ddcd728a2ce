#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as an outside program would, from the installed tree only:
#   - the tree: headers, libquillax.so -> .so.<major> -> .so.<version> with its soname, the quillax command with
#     a run path to the installed library, the CMake package and the pkg-config file, no path of the source or
#     build tree in any text file; the tree is moved after installing, so it must be relocatable;
#   - every installed header compiles on its own: the C headers as C11 and as C++17, the C++ ones as C++17;
#   - a C program built with pkg-config (plain entry points) and a C++ program built with CMake's find_package
#     (the Detector class), each loading a detector and a picture, must find every object of the picture's label
#     file (same class, IoU >= 0.5); so must the installed quillax command ("detector test").
#
#   tests/package/check_install.sh [--build-dir DIR] [--no-build] [CFG WEIGHTS PICTURE [LABELS]]
#
# DIR defaults to build/ (configured and built with scripts/build.sh when it has no build yet; --no-build uses it as
# it is). Without a model, a tiny detector with a known answer is made (make_fixture.py). LABELS defaults to the
# picture's name with the extension .txt ("class x y w h" per line, relative centre and size). CC, CXX and
# CMAKE_GENERATOR choose the consumers' tools. Exit status 0 when every check passes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build"
do_build=1
model=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) model+=("$(realpath -m "$1")"); shift ;;
  esac
done
if [ ${#model[@]} -ne 0 ] && [ ${#model[@]} -ne 3 ] && [ ${#model[@]} -ne 4 ]; then
  echo "usage: $0 [--build-dir DIR] [--no-build] [CFG WEIGHTS PICTURE [LABELS]]" >&2
  exit 2
fi
cc="${CC:-cc}"
cxx="${CXX:-c++}"

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if [ "$do_build" = 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release
  else
    # The whole build: under Ninja the target name "quillax" means the command's file, not the library.
    cmake --build "$build"
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/quillax-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# ---- install, then move the tree: nothing may depend on where it was installed ----
cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"
pc_file="$(find "$prefix" -name quillax.pc -path '*/pkgconfig/*' | head -n 1)"
[ -n "$pc_file" ] || { echo "FAILED: no quillax.pc installed"; exit 1; }
libdir="$(dirname "$(dirname "$pc_file")")"
version="$(sed -nE 's/^set\(PACKAGE_VERSION "([^"]+)"\)/\1/p' "$libdir/cmake/Quillax/QuillaxConfigVersion.cmake")"
major="${version%%.*}"

# ---- the installed tree ----
for f in include/quillax.h include/quillax/detector.hpp include/quillax/plain_api.h bin/quillax; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for f in QuillaxConfig.cmake QuillaxConfigVersion.cmake QuillaxTargets.cmake; do
  [ -f "$libdir/cmake/Quillax/$f" ] || fail "lib/cmake/Quillax/$f is not installed"
done
[ "$(readlink "$libdir/libquillax.so")" = "libquillax.so.$major" ] || fail "libquillax.so does not point at libquillax.so.$major"
[ "$(readlink "$libdir/libquillax.so.$major")" = "libquillax.so.$version" ] ||
  fail "libquillax.so.$major does not point at libquillax.so.$version"
[ -f "$libdir/libquillax.so.$version" ] && [ ! -L "$libdir/libquillax.so.$version" ] ||
  fail "libquillax.so.$version is not the library file"
# grep reads all of readelf's output (no -q): an early exit would fail the pipeline under pipefail.
readelf -d "$libdir/libquillax.so.$version" | grep "SONAME.*\[libquillax\.so\.$major\]" >/dev/null ||
  fail "the library's soname is not libquillax.so.$major"
readelf -d "$prefix/bin/quillax" | grep -E 'R(UN)?PATH.*\$ORIGIN/\.\./lib' >/dev/null || fail "bin/quillax has no run path \$ORIGIN/../lib"
if grep -rlF -e "$root" -e "$build" "$prefix/include" "$libdir/cmake" "$libdir/pkgconfig" >"$work/leaks" 2>/dev/null; then
  fail "installed files name the source or build tree: $(tr '\n' ' ' <"$work/leaks")"
fi
"$prefix/bin/quillax" >"$work/cli.out" 2>&1 && cli_status=0 || cli_status=$?
# Without a command word the command prints its usage and ends with status 2: it starts from the moved tree.
[ "$cli_status" = 2 ] || fail "bin/quillax without arguments ended with status $cli_status: $(head -c 300 "$work/cli.out")"
[ "$failures" = 0 ] && pass "installed tree (version $version)"

# ---- every public header on its own ----
header_failures=0
while IFS= read -r header; do
  rel="${header#"$prefix/include/"}"
  # Twice: the include guards must hold. The typedef keeps a header of macros alone from being an empty file.
  printf '#include <%s>\n#include <%s>\ntypedef int one_header_check;\n' "$rel" "$rel" >"$work/one_header.src"
  if [[ "$rel" == *.h ]] && ! "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include" \
      -x c "$work/one_header.src" 2>"$work/header.err"; then
    fail "$rel does not compile on its own as C11: $(head -n 3 "$work/header.err")"; header_failures=1
  fi
  if ! "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$prefix/include" \
      -x c++ "$work/one_header.src" 2>"$work/header.err"; then
    fail "$rel does not compile on its own as C++17: $(head -n 3 "$work/header.err")"; header_failures=1
  fi
done < <(find "$prefix/include" -name '*.h' -o -name '*.hpp' | sort)
[ "$header_failures" = 0 ] && pass "every installed header compiles on its own"

# ---- pkg-config: a shared-library consumer needs -lquillax alone ----
export PKG_CONFIG_PATH="$libdir/pkgconfig"
libs="$(pkg-config --libs quillax)"
cflags="$(pkg-config --cflags quillax)"
[ "$(pkg-config --modversion quillax)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion quillax)"
[[ " $libs " == *" -lquillax "* ]] && ! grep -qE -- '(^| )-l[^q]' <<<"$libs" || fail "pkg-config --libs is '$libs'"
[ "$(realpath -m "$(sed -E 's/^-I//' <<<"$cflags" | xargs)")" = "$prefix/include" ] || fail "pkg-config --cflags is '$cflags'"

# ---- the example programs, copied out of the source tree and built against the installed tree ----
mkdir -p "$work/c" "$work/cpp"
cp "$root/examples/c/detect_objects.c" "$work/c/"
cp "$root/examples/cpp/detect_objects.cpp" "$root/examples/cpp/CMakeLists.txt" "$work/cpp/"
# shellcheck disable=SC2086 # pkg-config output is a list of flags
if "$cc" -std=c11 -Wall -Wextra -Werror "$work/c/detect_objects.c" $cflags $libs -o "$work/c/detect_objects" \
    >"$work/c/build.log" 2>&1; then
  pass "C program built with pkg-config"
else
  fail "C program does not build with pkg-config: $(head -n 5 "$work/c/build.log")"
fi
if cmake -S "$work/cpp" -B "$work/cpp/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/cpp/build.log" 2>&1 &&
    cmake --build "$work/cpp/build" >>"$work/cpp/build.log" 2>&1; then
  pass "C++ program built with find_package(Quillax)"
else
  fail "C++ program does not build with find_package(Quillax): $(tail -n 15 "$work/cpp/build.log")"
fi

# ---- both programs detect the objects ----
if [ ${#model[@]} -eq 0 ]; then
  python3 "$here/make_fixture.py" "$work/model"
  model=("$work/model/detector.cfg" "$work/model/detector.weights" "$work/model/picture.png")
fi
labels="${model[3]:-${model[2]%.*}.txt}"
[ -f "$labels" ] || { fail "no label file $labels for the picture"; exit 1; }
run_consumer() {  # name program
  local name="$1" program="$2"
  [ -x "$program" ] || return 0
  # The run-time linker finds the library through LD_LIBRARY_PATH (the C program) or the build's run path (CMake).
  if ! (cd "$work" && LD_LIBRARY_PATH="$libdir" "$program" "${model[@]:0:3}" >"$work/$name.out" 2>"$work/$name.err"); then
    fail "$name program failed: $(tail -n 5 "$work/$name.err")"
    return 0
  fi
  sed 's/^/  /' "$work/$name.out"
  if python3 "$here/match_labels.py" "${model[2]}" "$labels" "$work/$name.out"; then
    pass "$name program detects the labelled objects"
  else
    fail "$name program misses labelled objects"
  fi
}
run_consumer C "$work/c/detect_objects"
run_consumer C++ "$work/cpp/build/detect_objects_cpp"

# ---- and so does the installed command, given a data file whose names are the class numbers ----
classes="$(sed -nE 's/^[[:space:]]*classes[[:space:]]*=[[:space:]]*([0-9]+).*/\1/p' "${model[0]}" | sort -n | tail -n 1)"
mkdir -p "$work/cli"
seq 0 $((${classes:-1} - 1)) >"$work/cli/numbers.names"
printf 'classes=%s\nnames=%s\n' "${classes:-1}" "$work/cli/numbers.names" >"$work/cli/numbers.data"
if (cd "$work/cli" && "$prefix/bin/quillax" detector test "$work/cli/numbers.data" "${model[@]:0:3}" -i -1 -dont_show \
      -ext_output </dev/null >"$work/cli.out" 2>"$work/cli.err"); then
  grep -E '^[0-9]+: ' "$work/cli.out" | sed 's/^/  /' || true
  if python3 "$here/match_labels.py" "${model[2]}" "$labels" "$work/cli.out"; then
    pass "installed quillax command detects the labelled objects"
  else
    fail "installed quillax command misses labelled objects"
  fi
else
  fail "installed quillax command failed: $(tail -n 5 "$work/cli.err")"
fi

if [ "$failures" = 0 ]; then
  echo "package: every check passed"
else
  echo "package: $failures check(s) failed"
  exit 1
fi
