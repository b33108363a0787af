#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds everything with warnings as errors
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite there (unit,
# integration and browser tests), builds the unit tests under ThreadSanitizer and runs the whole
# unit suite there, builds the Windows program, its unit tests and the simulators with MinGW-w64
# and runs that unit suite and a start, edit and stop of the program under Wine, and finally
# runs a short pass of every fuzz target over its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --windows

jobs=$(nproc)

echo "== formatting (.clang-format)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: build and full suite"
cmake --preset asan -DREZ_WERROR=ON >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" --timeout 600

echo "== ThreadSanitizer: unit suite"
cmake --preset tsan -DREZ_WERROR=ON >/dev/null
cmake --build --preset tsan -j "$jobs" --target unit_tests
ctest --preset tsan -L unit -j "$jobs" --timeout 600

echo "== Windows (MinGW-w64): build, unit suite and program under Wine"
started=$SECONDS
cmake --preset windows -DREZ_WERROR=ON >/dev/null
cmake --build --preset windows -j "$jobs"
built=$SECONDS
ctest --preset windows -j "$jobs" --timeout 600
echo "Windows: build $((built - started)) s, Wine run $((SECONDS - built)) s"

echo "== fuzz targets: short pass (clang, libFuzzer)"
./scripts/fuzz-short.sh
echo "All tests passed."
