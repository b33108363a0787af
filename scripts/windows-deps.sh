#!/usr/bin/env bash
# Builds the libraries of the Windows program with the MinGW-w64 cross compiler, once, into a
# cache folder outside the clone: OpenSSL, Opus, speexdsp, PortAudio (WASAPI and MME) and fmt
# from Debian's source packages, GoogleTest/GoogleMock from Debian's /usr/src/googletest, with
# zlib (libz-mingw-w64-dev) and the host's Boost headers linked in beside them.
#
# The cache entry is named after everything that shapes its contents (the source package
# versions, this script, the compiler), so a warm entry is simply reused and any change builds
# a new one. The build happens in a scratch folder that is renamed into place only when every
# library is in, so an interrupted build never looks complete. `current` points at the entry
# in use; the windows preset's toolchain file finds the libraries through it.
#
# Environment: REZ_WINDOWS_DEPS_ROOT (default /var/cache/rezaridezur/windows-deps).
# Needs the deb-src entry and packages that scripts/setup.sh --windows installs.
set -euo pipefail

root="${REZ_WINDOWS_DEPS_ROOT:-/var/cache/rezaridezur/windows-deps}"
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
jobs=$(($(nproc) < 2 ? $(nproc) : 2))
source_packages=(openssl opus speexdsp portaudio19 fmtlib)

log() { echo "windows-deps: [$SECONDS s] $*"; }

for tool in "$CC" "$CXX" apt-get dpkg-source; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    log "$tool is missing; run scripts/setup.sh --windows" >&2
    exit 1
  fi
done

# A source version that the package lists name may still be missing from the archive that
# serves sources, so the entry is keyed by every listed version and the build takes the newest
# one that can be fetched.
versions_of() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V -r -u; }
describe() {
  local name versions
  for name in "${source_packages[@]}"; do
    versions=$(versions_of "$name" | tr '\n' ' ')
    if [ -z "$versions" ]; then
      log "no source package $name; is the deb-src entry in place (scripts/setup.sh --windows)?" >&2
      return 1
    fi
    echo "$name $versions"
  done
  dpkg-query -W -f='${Package} ${Version}\n' googletest libz-mingw-w64-dev libboost1.81-dev \
    mingw-w64-x86-64-dev g++-mingw-w64-x86-64-posix
  "$CXX" -dumpfullversion
  sha256sum <"$0"
}
description=$(describe)
key=$(echo "$description" | sha256sum | cut -c1-16)
entry="$root/$key"

point_current_at_entry() {
  ln -sfn "$key" "$root/.current.new"
  mv -T "$root/.current.new" "$root/current"
}

if [ -f "$entry/versions.txt" ]; then
  log "cache $entry is complete"
  point_current_at_entry
  exit 0
fi

mkdir -p "$root"
scratch=$(mktemp -d "$root/.build-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Every library is configured for its final place and installed under a staging root, so
# the paths recorded in its descriptions (pkg-config, libtool) are the cache entry's own.
stage="$scratch/stage"
prefix="$stage$entry"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$scratch/src"
started=$SECONDS

fetch_source() {
  local name=$1 version
  for version in $(versions_of "$name"); do
    if (cd "$scratch/src" && apt-get source -qq "$name=$version" >"$scratch/fetch-$name.log" 2>&1); then
      echo "$name $version" >>"$scratch/used.txt"
      return 0
    fi
    log "$name $version could not be fetched; trying an older one"
  done
  cat "$scratch/fetch-$name.log" >&2
  log "no version of $name could be fetched" >&2
  exit 1
}
log "fetching sources: ${source_packages[*]}"
for name in "${source_packages[@]}"; do fetch_source "$name"; done
unpacked() { find "$scratch/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

autotools() {
  local name=$1
  shift
  log "building $name"
  (cd "$(unpacked "$name")" &&
    ./configure -q --host=$host --prefix="$entry" --disable-shared --enable-static "$@" \
      >"$scratch/$name.log" 2>&1 &&
    make -j"$jobs" >>"$scratch/$name.log" 2>&1 &&
    make install DESTDIR="$stage" >>"$scratch/$name.log" 2>&1) || {
    tail -n 40 "$scratch/$name.log" >&2
    log "$name failed" >&2
    exit 1
  }
}

cmake_project() {
  local name=$1 dir=$2
  shift 2
  log "building $name"
  (cmake -S "$dir" -B "$scratch/build-$name" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$RC" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$entry" -DBUILD_SHARED_LIBS=OFF "$@" \
    >"$scratch/$name.log" 2>&1 &&
    cmake --build "$scratch/build-$name" -j "$jobs" >>"$scratch/$name.log" 2>&1 &&
    DESTDIR="$stage" cmake --install "$scratch/build-$name" >>"$scratch/$name.log" 2>&1) || {
    tail -n 40 "$scratch/$name.log" >&2
    log "$name failed" >&2
    exit 1
  }
}

# Only the two libraries and their headers: no programs, tests, documentation or engines
# loaded at run time.
log "building openssl"
(cd "$(unpacked openssl)" &&
  ./Configure mingw64 no-shared no-tests no-module no-dso --prefix="$entry" --libdir=lib \
    >"$scratch/openssl.log" 2>&1 &&
  make -j"$jobs" build_libs >>"$scratch/openssl.log" 2>&1 &&
  make install_dev DESTDIR="$stage" >>"$scratch/openssl.log" 2>&1) || {
  tail -n 40 "$scratch/openssl.log" >&2
  log "openssl failed" >&2
  exit 1
}

autotools opus --disable-doc --disable-extra-programs
autotools speexdsp --disable-examples
# PortAudio 19.6 builds WASAPI with MinGW only against the stand-in headers it carries for old
# MinGW, which clash with MinGW-w64's real ones. Its sources take the system-header path when
# built by MinGW-w64 too, with the headers' names as MinGW-w64 spells them.
wasapi="$(unpacked portaudio19)/src/hostapi/wasapi"
rm -f "$wasapi"/mingw-include/*.h
sed -i -e 's/^#if defined(_MSC_VER) && (_MSC_VER >= 1400)$/& || defined(__MINGW64_VERSION_MAJOR)/' \
  -e 's/<Avrt.h>/<avrt.h>/' -e 's/<Audioclient.h>/<audioclient.h>/' \
  -e 's/<functiondiscoverykeys.h>/<functiondiscoverykeys_devpkey.h>/' "$wasapi/pa_win_wasapi.c"
if ! grep -q '__MINGW64_VERSION_MAJOR' "$wasapi/pa_win_wasapi.c"; then
  log "the PortAudio sources changed; its WASAPI adjustment no longer applies" >&2
  exit 1
fi
autotools portaudio19 --with-winapi=wasapi,wmme
cmake_project fmt "$(unpacked fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF
cmake_project googletest /usr/src/googletest -Dgtest_force_shared_crt=OFF

# The pkg-config descriptions name their folder relative to their own place, so that what a
# build folder has read through `current` stays valid when a new entry replaces this one.
sed -i "s|$entry|\${pcfiledir}/../..|g" "$prefix"/lib/pkgconfig/*.pc

# zlib and Boost come built for MinGW-w64 or header-only from Debian's binary packages; they
# are linked in one by one so that no other host header reaches the cross include path.
for name in zlib.h zconf.h; do ln -s "/usr/$host/include/$name" "$prefix/include/$name"; done
ln -s "/usr/$host/lib/libz.a" "$prefix/lib/libz.a"
ln -s /usr/include/boost "$prefix/include/boost"

{
  echo "$description"
  echo "built from:"
  cat "$scratch/used.txt"
} >"$prefix/versions.txt"
rm -rf "$entry"
mv -T "$prefix" "$entry"
point_current_at_entry
for old in "$root"/*; do
  if [ "$old" != "$entry" ] && [ "$old" != "$root/current" ]; then rm -rf "$old"; fi
done
log "cache $entry built in $((SECONDS - started)) s"
