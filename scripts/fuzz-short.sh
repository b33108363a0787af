#!/usr/bin/env bash
# The short fuzzing pass of the test command: builds the fuzz preset, then runs every target of
# fuzz/ over its checked-in corpus and a fixed number of new inputs (about a minute in all, same
# seed every time). A crash, a leak, a broken invariant or an oversized allocation fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-common.sh

# New inputs per target, sized to the target's speed (its inputs cost from microseconds for a
# datagram to milliseconds for a management request that writes the configuration).
declare -A runs=(
  [jps_packet]=60000 [jps_jitter]=2000 [vocly_message]=100000 [vocly_audio]=20000
  [vocly_client]=1500 [config]=20000 [legacy_config]=50000 [rest_request]=4000
  [template_conversion]=30000
)

fuzz_build
status=0
for target in $(fuzz_targets); do
  work="$FUZZ_WORK/short/$target"
  rm -rf "$work"
  mkdir -p "$work/new" "$work/artifacts"
  echo "== fuzz $target: ${runs[$target]:-10000} runs"
  if ! fuzz_run "$target" "$work" -runs="${runs[$target]:-10000}" -seed=1 \
      "$work/new" "$FUZZ_CORPUS/$target" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "fuzz $target FAILED; the input is in $work/artifacts/"
    status=1
    continue
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 || true
done
exit $status
