#!/usr/bin/env bash
# Set-up, build, and the benchmarks under Wine; an argument filters cases by name.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh" >/dev/null
source "$here/scripts/env.sh"
source "$here/scripts/wine_server.sh"
# Wine maps an owner-only DACL to mode 0750 unless the umask takes the group's bits away (README);
# set before the wineserver starts, which sets the modes.
umask 077
# The Kerberos benchmarks' KDC fixture writes these files before the first Kerberos call; set before
# Wine starts, so that a service started by the service manager finds the same files.
export KRB5_CONFIG="$VEL_BUILD/kerberos/bench/krb5.conf" KRB5CCNAME="FILE:$VEL_BUILD/kerberos/bench/ccache" \
  KRB5_KTNAME="FILE:$VEL_BUILD/kerberos/bench/service.keytab"
vel_wine_up
trap vel_wine_down EXIT
"$VEL_WINE" "$VEL_BUILD/vel_bench.exe" "$@"
