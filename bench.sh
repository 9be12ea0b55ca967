#!/usr/bin/env bash
# Set-up, build, and the benchmarks under Wine; an argument filters cases by name.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in
  -h | --help | -help)
    cat <<'USAGE'
Usage: ./bench.sh [case | part of case names]
       ./bench.sh --list

Sets up and builds, then runs the benchmarks under Wine: all of them, the cases whose name contains
the argument, or the one case of that exact name. Each result is printed beside its comparison from
the same run, with the ratio ours/other (below 1: ours is faster). bench/README.md says what the
cases measure; --list names them.
USAGE
    exit 0 ;;
  --list)
    # The names the cases register with (VEL_BENCH(name) in bench/*.cpp), in file order.
    sed -n 's/^VEL_BENCH(\([A-Za-z0-9_]*\)).*/\1/p' "$here"/bench/*.cpp
    exit 0 ;;
esac
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh" >/dev/null
source "$here/scripts/env.sh"
source "$here/scripts/wine_server.sh"
# Wine maps an owner-only DACL to mode 0750 unless the umask takes the group's bits away (README);
# set before the wineserver starts, which sets the modes.
umask 077
# The Kerberos benchmarks' KDC fixture writes these files before the first Kerberos call; set before
# Wine starts, so that a service started by the service manager finds the same files.
source "$here/scripts/kerberos_files.sh"
vel_kerberos_files "$VEL_BUILD/kerberos/bench"
vel_wine_up
trap vel_wine_down EXIT
"$VEL_WINE" "$VEL_BUILD/vel_bench.exe" "$@"
