#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator of the windows preset's test programs.
# The Wine prefix lives in a temporary folder of its own (REZ_WINEPREFIX overrides it) and is
# created on first use; concurrent first uses wait for the one that creates it.
set -euo pipefail
export WINEPREFIX="${REZ_WINEPREFIX:-${TMPDIR:-/tmp}/rezaridezur-wine-$(id -u)}"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/.ready" ]; then
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    wineboot --init >/dev/null 2>&1
    touch "$WINEPREFIX/.ready"
  fi
  exec 9>&-
fi
exec wine "$@"
