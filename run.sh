#!/usr/bin/env bash
# Set-up, build, then run the service program on its embedded defaults under Wine.
# Until the service program is part of the build, this runs the framework's benchmark
# program, the largest program that exists so far.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh" >/dev/null
source "$here/scripts/env.sh"
source "$here/scripts/wine_server.sh"
vel_wine_up
trap vel_wine_down EXIT
if [ -f "$VEL_BUILD/KVXAuthIntegration.exe" ]; then
  "$VEL_WINE" "$VEL_BUILD/KVXAuthIntegration.exe" -RunAsProgram "$@"
else
  echo "The service program is not built yet; running the framework benchmarks instead."
  "$VEL_WINE" "$VEL_BUILD/vel_bench.exe" "$@"
fi
