#!/usr/bin/env bash
# Replays the regression and seed inputs of every fuzz target, then fuzzes each target, as many targets at once
# as there are cores. Exits non-zero when any target reports a finding (its input is kept in the work folder and
# the end of its log is printed).
#   scripts/fuzz.sh [fuzz-build-dir] [seconds per target] [work folder]
# With QX_FUZZ_SEED set, each target instead runs a fixed number of inputs from that seed: the same inputs on
# every machine, so a test run passes or fails the same way everywhere (the test command fuzzes this way; a
# timed run without a seed is the search for new findings).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$root/build-fuzz}"
seconds="${2:-60}"
work="${3:-$(mktemp -d /tmp/qxfuzz_run_XXXXXX)}"
targets=(cfg weights text image train_data stream datasets)
declare -A max_len=([cfg]=2048 [weights]=16384 [text]=2048 [image]=8192 [train_data]=2048 [stream]=512 [datasets]=4096)
declare -A seeded_runs=([cfg]=5000 [weights]=150000 [text]=75000 [image]=200000 [train_data]=10000 [stream]=10000
                        [datasets]=20000)
declare -A dict=([cfg]="-dict=$root/fuzz/cfg.dict" [weights]="" [text]="" [image]="" [train_data]="" [stream]=""
                 [datasets]="")
mkdir -p "$work"
# libFuzzer's own options; the sanitizer settings come from the harness (fuzz/fuzz_support.cpp).
common=(-close_fd_mask=3 -timeout=25 -rss_limit_mb=2560 -print_final_stats=1)

report() {  # target log
  echo "== fuzz $1: FAILED, the end of $2:"
  tail -n 60 "$2"
}

status=0
for t in "${targets[@]}"; do
  log="$work/replay_$t.log"
  if ! "$dir/fuzz/fuzz_$t" "${common[@]}" -runs=0 "$root/fuzz/regressions/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    report "$t (replay)" "$log"
    status=1
  else
    echo "== fuzz $t: replayed $(find "$root/fuzz/regressions/$t" "$root/fuzz/corpus/$t" -type f | wc -l) inputs"
  fi
done
[ "$status" -ne 0 ] && exit "$status"

parallel="$(nproc)"
pids=()
names=()
run_target() {  # target
  local t="$1"
  mkdir -p "$work/corpus_$t"
  local budget=(-max_total_time="$seconds")
  # A seeded run also stops after a few minutes: a target whose search reaches slow inputs (pictures of hundreds
  # of MB) must not stretch the test command.
  [ -n "${QX_FUZZ_SEED:-}" ] && budget=(-seed="$QX_FUZZ_SEED" -runs="${seeded_runs[$t]}" -max_total_time=120)
  # The first folder receives the new inputs; the project's folders are only read.
  # shellcheck disable=SC2086
  "$dir/fuzz/fuzz_$t" "${common[@]}" "${budget[@]}" -max_len="${max_len[$t]}" ${dict[$t]} \
    -artifact_prefix="$work/$t-" "$work/corpus_$t" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" \
    >"$work/fuzz_$t.log" 2>&1
}
summary() {  # target
  local log="$work/fuzz_$1.log"
  echo "== fuzz $1: $(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -n 1 | sed 's/^#\([0-9]*\)\s*[A-Z]*\s*/\1 runs, /')"
}
for t in "${targets[@]}"; do
  while [ "${#pids[@]}" -ge "$parallel" ]; do
    if wait "${pids[0]}"; then summary "${names[0]}"; else report "${names[0]}" "$work/fuzz_${names[0]}.log"; status=1; fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  done
  run_target "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then summary "${names[$i]}"; else report "${names[$i]}" "$work/fuzz_${names[$i]}.log"; status=1; fi
done
echo "== fuzz: logs and new inputs in $work"
exit "$status"
