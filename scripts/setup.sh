#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the peer simulators need, then the npm
# packages pinned by package-lock.json (the console's scripts and fonts, the browser test driver).
# Idempotent: when everything is present it only checks and returns.
# With --windows it also installs what the Windows build needs (the cross compiler's zlib,
# Wine, Debian's source packages through a deb-src entry) and builds the Windows libraries
# into their cache with scripts/windows-deps.sh.
set -euo pipefail

windows=false
for arg in "$@"; do
  case "$arg" in
    --windows) windows=true ;;
    *)
      echo "setup: unknown option $arg (known: --windows)" >&2
      exit 2
      ;;
  esac
done

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev zlib1g-dev libopus-dev libspeexdsp-dev portaudio19-dev libserialport-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils python3 openssl curl
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix clang-format libfmt-dev chromium
  clang-14 libclang-rt-14-dev lld
)

if $windows; then
  # dpkg-dev unpacks source packages; googletest brings the sources of the test framework.
  packages+=(libz-mingw-w64-dev wine wine64 dpkg-dev googletest)
fi

# The console's scripts and fonts come from npm; a Node.js that already brings its own npm is kept.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

# Source packages come from the Debian archive the machine already uses: a sources-only entry
# beside its binary one, unless some entry already lists sources.
need_update=false
if $windows && ! grep -rqs '^[[:space:]]*\(Types:.*\)\?deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  echo "Adding a deb-src entry for Debian $codename"
  printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
    "Suites: $codename $codename-updates" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "" \
    "Types: deb-src" "URIs: http://deb.debian.org/debian-security" \
    "Suites: $codename-security" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/rezaridezur-sources.sources >/dev/null
  need_update=true
fi

if [ ${#missing[@]} -ne 0 ] || $need_update; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  if [ ${#missing[@]} -ne 0 ]; then
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# node_modules keeps a copy of the lock it was installed from; when it matches, it is current.
# No install scripts run, so no package downloads a browser of its own.
cd "$(dirname "$0")/.."
stamp=node_modules/.installed-from-lock.json
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  echo "Installing npm packages (package-lock.json)"
  npm ci --ignore-scripts --no-audit --no-fund
  cp package-lock.json "$stamp"
fi

if $windows; then
  ./scripts/windows-deps.sh
fi
