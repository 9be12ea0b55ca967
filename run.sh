#!/usr/bin/env bash
# Set-up, build, then the service program end to end under Wine's service manager: install it as a
# service, start it, show its state, stop it and remove it. With -RunAsProgram as the first argument
# it runs as a program with its tray window instead (Ctrl-C ends it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh" >/dev/null
source "$here/scripts/env.sh"
source "$here/scripts/wine_server.sh"
vel_wine_up
trap vel_wine_down EXIT
program="$VEL_BUILD/KVXAuthIntegration.exe"
if [ "${1:-}" = "-RunAsProgram" ]; then
  exec "$VEL_WINE" "$program" -RunAsProgram
fi
instance="VelRun$$"
step() { echo "== $*"; }
step "install as service $instance"
"$VEL_WINE" "$program" -AddService "$instance"
step "start"
"$VEL_WINE" "$program" -StartService "$instance"
"$VEL_WINE" sc.exe query "$instance"
step "stop"
"$VEL_WINE" "$program" -StopService "$instance"
"$VEL_WINE" sc.exe query "$instance"
step "remove"
"$VEL_WINE" "$program" -RemoveService "$instance"
"$VEL_WINE" sc.exe query "$instance" || echo "($instance is no longer registered)"
