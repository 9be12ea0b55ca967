#!/usr/bin/env bash
# Runs the ctest suite under Wine with a warm wineserver. Extra arguments go to ctest.
# Exits non-zero when any test fails; ctest's summary is the last output.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$VEL_ROOT/scripts/wine_server.sh"

vel_wine_up
trap vel_wine_down EXIT
cd "$VEL_BUILD" || exit 1
ctest --output-on-failure -j "$VEL_JOBS" "$@"
