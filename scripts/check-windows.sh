#!/usr/bin/env bash
# Syntax-checks the Windows sources of src/platform/windows with the MinGW-w64 cross compiler.
# The fmt headers come from the host (header-only mode), nothing else from the host's include path.
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=x86_64-w64-mingw32-g++
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check-windows: $compiler is not installed (package g++-mingw-w64-x86-64)" >&2
  exit 1
fi
fmt_dir=$(mktemp -d)
trap 'rm -rf "$fmt_dir"' EXIT
ln -s /usr/include/fmt "$fmt_dir/fmt"
status=0
for source in src/platform/windows/*.cpp; do
  echo "  $source"
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DFMT_HEADER_ONLY \
    -Isrc -isystem "$fmt_dir" "$source" || status=1
done
exit $status
