#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs the bridge in the foreground.
# Arguments are passed to the program (for example: -c myconfig).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target rezaridezur
exec ./build/release/rezaridezur "$@"
