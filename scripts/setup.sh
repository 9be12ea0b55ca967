#!/usr/bin/env bash
# Idempotent machine set-up for a fresh Debian 12 (run as root): packages, the Wine prefix,
# and the cross-built dependencies. Each step is skipped when its result is already there.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

log() { printf '[setup] %s\n' "$*"; }

# --- Debian packages -------------------------------------------------------------------
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 wine64 wine libwine xvfb cmake make googletest python3
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$VEL_DEPS" "$VEL_DEPS_PREFIX"
TOOLCHAIN="$VEL_ROOT/cmake/mingw-w64-x86_64.cmake"

# --- Wine prefix (headless, crash debugger off through WINEDLLOVERRIDES) ----------------
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  "$VEL_WINE" wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w || true
  [ -f "$WINEPREFIX/system.reg" ] || { echo "setup: Wine prefix was not created" >&2; exit 1; }
fi

# --- GoogleTest, cross-built from Debian's sources ---------------------------------------
if [ ! -f "$VEL_DEPS_PREFIX/lib/cmake/GTest/GTestConfig.cmake" ]; then
  log "cross-building GoogleTest"
  gt_build="$VEL_DEPS/build-googletest"
  rm -rf "$gt_build"
  cmake -S /usr/src/googletest -B "$gt_build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVEL_DEPS_PREFIX="$VEL_DEPS_PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$VEL_DEPS_PREFIX" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$gt_build" -j "$VEL_JOBS" >/dev/null
  cmake --install "$gt_build" >/dev/null
  rm -rf "$gt_build"
fi

# --- OpenSSL ----------------------------------------------------------------------------
# The mailer's TLS needs OpenSSL cross-built for mingw from Debian's source package; it is
# added here, cached in $VEL_DEPS_PREFIX like GoogleTest, when the mailer arrives.

log "ready (deps in $VEL_DEPS)"
