#!/usr/bin/env bash
# The shared library must export exactly the functions its public headers declare with QX_API:
# nothing internal leaks out (hidden visibility) and nothing declared is missing.
set -euo pipefail
lib="$1"
include_dir="$2"
declared=$(grep -h -A2 '^QX_API' "$include_dir"/quillax/*.h | tr '\n' ' ' | grep -oE 'QX_API[^;(]*\(' |
  sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort -u)
# Weak instantiations of standard-library templates (_ZNSt..., _ZSt..., their statics _ZZNSt...) are the
# compiler's, not ours; so is the type information of function types (_ZTIF..., _ZTSF...) that clang's function
# sanitizer emits.
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRVi]$/ {print $3}' |
  grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | grep -vE '^_ZZ?(T[ISV])?(NK?)?(St|S[abdios]|9__gnu_cxx)' |
  grep -vE '^_ZT[IS]F' |
  sed 's/@.*//' | sort -u)
# The exported C++ classes (class QX_API Name in include/quillax/*.hpp) export their members: every symbol that
# demangles to Name::... is theirs, and each such class must export at least its constructor.
classes=$(grep -ohE 'class QX_API [A-Za-z_][A-Za-z0-9_]*' "$include_dir"/quillax/*.hpp 2>/dev/null | awk '{print $3}' | sort -u)
status=0
for cls in $classes; do
  members=$(paste <(echo "$exported") <(echo "$exported" | c++filt) | awk -F'\t' -v c="$cls::" 'index($2, c) == 1 {print $1}')
  if ! grep -q "^$cls::$cls(" <<<"$(echo "$exported" | c++filt)"; then
    echo "class $cls is declared exported but its constructor is not"; status=1
  fi
  exported=$(comm -23 <(echo "$exported") <(echo "$members" | sort -u))
done
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
[ -n "$missing" ] && { echo "declared but not exported:"; echo "$missing"; status=1; }
[ -n "$extra" ] && { echo "exported but not declared in a public header:"; echo "$extra"; status=1; }
[ $status -eq 0 ] && echo "exports match the public headers ($(echo "$declared" | wc -l) functions)"
exit $status
