#!/usr/bin/env bash
# Syntax-checks every source that a Windows build compiles (all of src/ except the POSIX
# platform parts) with the MinGW-w64 cross compiler, threads model "posix" as the program's
# std::jthread needs. Library headers are taken from the host's packages one by one (they are
# the same on both systems); nothing else comes from the host's include path. The generated
# build settings come from a configured build folder (argument; build/debug by default).
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "check-windows: $compiler is not installed (package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi
generated="${1:-build/debug}/generated"
if [ ! -f "$generated/build_settings.h" ]; then
  echo "check-windows: $generated/build_settings.h is missing; configure a build first" >&2
  exit 1
fi
headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
for name in fmt boost openssl opus zlib.h zconf.h portaudio.h libserialport.h speex; do
  if [ -e "/usr/include/$name" ]; then ln -s "/usr/include/$name" "$headers/$name"; fi
done
mkdir "$headers/arch"
ln -s /usr/include/x86_64-linux-gnu/openssl "$headers/arch/openssl"
check_one() {
  "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DFMT_HEADER_ONLY \
    -D_WIN32_WINNT=0x0A00 -Isrc -I"$generated" -isystem "$headers" -isystem "$headers/arch" \
    -isystem "$headers/opus" "$1" || { echo "check-windows: $1 failed" >&2; return 1; }
}
export -f check_one
export compiler generated headers
sources=$(find src -name '*.cpp' -not -path 'src/platform/posix/*' | sort)
echo "check-windows: $(echo "$sources" | wc -l) sources"
echo "$sources" | xargs -P "$(nproc)" -I{} bash -c 'check_one "$1"' _ {}
