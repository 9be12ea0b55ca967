#!/usr/bin/env bash
# Configures (first time) and builds the whole tree into $VEL_BUILD.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
if [ ! -f "$VEL_BUILD/CMakeCache.txt" ]; then
  cmake -S "$VEL_ROOT" -B "$VEL_BUILD" -DCMAKE_TOOLCHAIN_FILE="$VEL_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DVEL_DEPS_PREFIX="$VEL_DEPS_PREFIX" >/dev/null
fi
cmake --build "$VEL_BUILD" -j "$VEL_JOBS"
