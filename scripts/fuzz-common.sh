# Shared by the fuzzing scripts (sourced): where the targets, corpora and dictionaries are, the
# build, and one libFuzzer run with the limits every run keeps.
FUZZ_BIN="$PWD/build/fuzz/fuzz"
FUZZ_WORK="$PWD/build/fuzz/runs"
FUZZ_CORPUS="$PWD/fuzz/corpus"
FUZZ_DICT="$PWD/fuzz/dict"

# Every target has a checked-in corpus folder of its own name.
fuzz_targets() {
  ls "$FUZZ_CORPUS"
}

fuzz_build() {
  ./scripts/setup.sh
  cmake --preset fuzz -DREZ_WERROR=ON >/dev/null
  cmake --build --preset fuzz -j "$(nproc)" --target fuzz_all
}

# fuzz_run TARGET WORKDIR [libFuzzer options and corpus folders...]
# Runs inside WORKDIR, so that what a target leaves in its working folder stays there.
# Undefined behaviour stops the run; no input may take more than 64 MiB in one allocation or
# make the process larger than 2 GiB.
fuzz_run() {
  local target=$1 work=$2
  shift 2
  local dict=()
  if [ -f "$FUZZ_DICT/$target.dict" ]; then dict=(-dict="$FUZZ_DICT/$target.dict"); fi
  (cd "$work" && \
    ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$FUZZ_BIN/fuzz_$target" -rss_limit_mb=2048 -malloc_limit_mb=64 -timeout=30 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${dict[@]}" "$@")
}
