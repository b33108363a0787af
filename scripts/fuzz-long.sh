#!/usr/bin/env bash
# Long fuzzing runs, for hours: each target in turn (one at a time) for the given time, growing
# its own corpus in build/fuzz/runs/long/<target>/corpus across runs; crashes land in
# build/fuzz/runs/long/<target>/artifacts. With --merge, the inputs that reach an edge the
# checked-in seeds of fuzz/corpus/<target> miss are folded into them afterwards (edges only, not
# hit counts, so that the checked-in corpus stays a few dozen to a few hundred small files).
#
#   scripts/fuzz-long.sh [--seconds N] [--merge] [target...]     (default: every target, 3600 s)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh

seconds=3600
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(fuzz_targets)
fi

fuzz_build
status=0
for target in "${targets[@]}"; do
  work="$FUZZ_WORK/long/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "== fuzz $target for ${seconds}s (log: $work/log)"
  if ! fuzz_run "$target" "$work" -max_total_time="$seconds" \
      "$work/corpus" "$FUZZ_CORPUS/$target" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz $target FAILED; the input is in $work/artifacts/"
    status=1
    continue
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$work/log" | tail -n 2 || true
  if [ $merge -eq 1 ]; then
    fuzz_run "$target" "$work" -merge=1 -use_counters=0 "$FUZZ_CORPUS/$target" "$work/corpus" \
      >"$work/merge.log" 2>&1
    echo "merged: $(ls "$FUZZ_CORPUS/$target" | wc -l) seeds in fuzz/corpus/$target"
  fi
done
exit $status
