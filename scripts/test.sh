#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds everything with warnings as errors and
# runs every test: the unit, integration and browser suites, then the concurrency kit and link
# tests under ThreadSanitizer, then a syntax check of the Windows build's sources with MinGW-w64,
# then a short pass of every fuzz target over its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)

echo "== formatting (.clang-format)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== debug build and full suite"
cmake --preset debug -DREZ_WERROR=ON >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" --timeout 600

echo "== ThreadSanitizer: concurrency kit and links"
cmake --preset tsan -DREZ_WERROR=ON >/dev/null
cmake --build --preset tsan -j "$jobs" --target unit_base unit_core
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./build/tsan/tests/unit_base
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./build/tsan/tests/unit_core

echo "== Windows sources with MinGW-w64"
./scripts/check-windows.sh build/debug

echo "== fuzz targets: short pass (clang, libFuzzer)"
./scripts/fuzz-short.sh
echo "All tests passed."
