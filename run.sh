#!/usr/bin/env bash
# ./run.sh [--keep]: sets up the machine, builds, then runs the system end to end on 127.0.0.1: slapd
# with a bundled directory, an SMTP server, the simulated project server, and the service installed
# and started under Wine's service manager. It prints what the service does (peers up, service
# started, synchronisation progress, resources and groups on the server, mails, two logins), then
# stops and removes the service and the peers (on Ctrl-C too) and names the folder that keeps the
# logs and mails. --keep leaves everything running until Ctrl-C.
# ./run.sh -RunAsProgram: the program alone in the foreground with its tray window (Ctrl-C ends it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
echo "== set-up and build (the first run takes a while)"
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh" >/dev/null
source "$here/scripts/env.sh"
source "$here/scripts/wine_server.sh"
# Wine maps an owner-only DACL to mode 0750 unless the umask takes the group's bits away (README): the
# service's mail spool holds initial passwords. Set before the wineserver starts, which sets the modes.
umask 077
if [ "${1:-}" = "-RunAsProgram" ]; then
  vel_wine_up
  trap vel_wine_down EXIT
  exec "$VEL_WINE" "$VEL_BUILD/KVXAuthIntegration.exe" -RunAsProgram
fi
keep=()
[ "${1:-}" = "--keep" ] && keep=(--keep)
out="$here/demo-output/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out/kerberos"
# The Kerberos files of the demo's realm. Wine's Kerberos reads them from the environment the Wine
# session starts with, so they are set before it starts: the service under the service manager then
# sees the same keytab as the demo that writes it.
export KRB5_CONFIG="$out/kerberos/krb5.conf" KRB5CCNAME="FILE:$out/kerberos/ccache" KRB5_KTNAME="FILE:$out/kerberos/service.keytab"
vel_wine_up
instance="VelDemo$$"
cleanup() {
  # The demo removes its service itself; this covers a demo that was killed.
  if [ -x "$out/program/KVXAuthIntegration.exe" ] || [ -f "$out/program/KVXAuthIntegration.exe" ]; then
    "$VEL_WINE" "$out/program/KVXAuthIntegration.exe" -StopService "$instance" >/dev/null 2>&1 || true
    "$VEL_WINE" "$out/program/KVXAuthIntegration.exe" -RemoveService "$instance" >/dev/null 2>&1 || true
  fi
  vel_wine_down
  echo "== logs, mails and peer files: $out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
echo "== the system end to end (service instance $instance)"
"$VEL_WINE" "$VEL_BUILD/e2e/e2e_demo.exe" --out "$(winepath -w "$out")" --instance "$instance" "${keep[@]}"
