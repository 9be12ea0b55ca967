#!/usr/bin/env bash
# Configures (first time) and builds into $VEL_BUILD: everything, or the CMake targets named.
#   scripts/build.sh [--progress] [target ...]
# --progress: instead of the build tool's whole output, one line each time its percentage moves on
# (the whole output goes to $VEL_BUILD/build.log, and its end is shown when the build fails).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
progress=0
if [ "${1:-}" = "--progress" ]; then
  progress=1
  shift
fi
# A compiler cache, where the machine has one, lets several build folders of one tree share work.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$VEL_BUILD/CMakeCache.txt" ]; then
  ((progress)) && echo "   configuring $VEL_BUILD"
  cmake -S "$VEL_ROOT" -B "$VEL_BUILD" -DCMAKE_TOOLCHAIN_FILE="$VEL_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DVEL_DEPS_PREFIX="$VEL_DEPS_PREFIX" ${launcher[@]+"${launcher[@]}"} >/dev/null
fi
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
if ((progress == 0)); then
  exec cmake --build "$VEL_BUILD" -j "$VEL_JOBS" "${targets[@]}"
fi
log="$VEL_BUILD/build.log"
# The percentage leads each of the build tool's progress lines ("[ 45%] Building CXX object ...").
if ! cmake --build "$VEL_BUILD" -j "$VEL_JOBS" "${targets[@]}" 2>&1 | tee "$log" |
    awk 'match($0, /^\[ *[0-9]+%\]/) { p = substr($0, RSTART, RLENGTH); if (p != last) { last = p; print "   " $0; fflush() } }'; then
  echo "build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
