#!/usr/bin/env bash
# ./run.sh [--keep | -RunAsProgram | --help]: the whole system end to end on 127.0.0.1 under Wine.
#
# Sets up the machine and builds what the demo needs (not the tests), then runs the demo driver: slapd
# with a bundled directory, a Kerberos realm, an SMTP server, the simulated project server, and the
# service installed and started under Wine's service manager. It prints what the service does, then
# stops and removes the service and the peers and names the folder that keeps the logs and mails.
#
# Ctrl-C: every Wine process (the wineserver, the service manager, the service, the demo and its
# peers) runs in a session of its own, so the terminal's SIGINT reaches only this script, which asks
# the demo to wind down (SIGINT to the demo alone, a console Ctrl-C event inside Wine) and waits for
# it. Before the demo runs, a Ctrl-C ends the script at once, and the clean-up stops the wineserver
# it had started (left to itself it would live on for a minute and hold up the next run). SIGPIPE is
# ignored: with `| tee` ended by the same Ctrl-C, the folder is still named (on standard error, or
# the terminal, when standard output is gone).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

usage() {
  cat <<'EOF'
Usage: ./run.sh [--keep | -RunAsProgram | --help]

Sets up this machine (Debian packages, a Wine prefix, GoogleTest and OpenSSL cross-built, kept in
/opt/vel-deps), builds the service program, the SDK stand-in, the login program, the client plug-in
and the demo driver, and runs the system end to end on 127.0.0.1: slapd with a bundled directory, a
Kerberos realm, an SMTP server and the simulated project server, with the program installed and
started as a service under Wine. It prints what the service does, two logins with the login program,
then stops and removes everything and names the folder (demo-output/<time>/) that keeps the logs,
the mails and the peers' files.

  --keep          leave everything running until Ctrl-C and print lines to try the logins, add a
                  directory user and read the logs from another terminal
  -RunAsProgram   the same peers and settings, with the program in the foreground as a program
                  (its tray window, its log lines on the console) instead of a service, until Ctrl-C
  --help          this text

The first run sets up and builds first: 10 to 25 minutes measured on 8 cores, by the machine's load
(README). A later run checks the set-up and builds what changed: 23 s with nothing changed (load
10-12).
./test.sh builds and runs every test; ./bench.sh --list names the benchmarks.
EOF
}

mode=()
case "${1:-}" in
  -h | --help | -help) usage; exit 0 ;;
  "") ;;
  --keep) mode=(--keep) ;;
  -RunAsProgram) mode=(--run-as-program) ;;
  *) usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }

# Ctrl-C is this script's from the first line: before the demo runs, the step under way (set-up, build)
# ends with it, or, for the start of the Wine session, is finished first so that the wineserver it
# started is known; then the clean-up stops what was started and the script ends. Once the demo runs,
# it is asked to wind down (below).
demo=""
interrupted=0
wine_starting=0
out=""
interrupt() {
  if [ -n "$demo" ]; then
    if ((interrupted)); then
      { echo "== still stopping and removing; please wait"; } 2>/dev/null || true
    fi
    interrupted=1
    kill -INT "$demo" 2>/dev/null || true
    return 0
  fi
  interrupted=1
  VEL_WINE_INTERRUPTED=1
  ((wine_starting)) || exit 130
}
# Standard output first; when it is gone (a pipe whose reader ended), standard error, then the terminal.
say_folder() {
  local line="== logs, mails and peer files: $out"
  { echo "$line"; } 2>/dev/null || { echo "$line" >&3; } 3>&2 2>/dev/null || { echo "$line" >/dev/tty; } 2>/dev/null || true
}
cleanup() {
  # A Ctrl-C now must not cut the clean-up short (the wineserver would be left behind).
  trap 'interrupted=1' INT TERM HUP
  # The demo stops and removes its service itself; this covers a demo that ended early.
  if [ -n "$out" ] && [ -f "$out/program/KVXAuthIntegration.exe" ]; then
    "$VEL_WINE" "$out/program/KVXAuthIntegration.exe" -RemoveService "$instance" >/dev/null 2>&1 </dev/null || true
  fi
  if declare -F vel_wine_down >/dev/null; then
    vel_wine_down
  fi
  if [ -n "$out" ]; then
    say_folder
  fi
}
trap cleanup EXIT
trap interrupt INT TERM HUP
trap '' PIPE

source "$here/scripts/env.sh"
if [ ! -f "$VEL_BUILD/e2e/e2e_demo.exe" ] || [ ! -f "$VEL_DEPS_PREFIX/lib/libssl.a" ]; then
  echo "== first run: the set-up and the build of the demo's programs come first; measured on 8 cores: 10 minutes at load" \
    "11-19, 25 at load 33-44 (README), plus the download of the Debian packages on a fresh machine"
fi
echo "== set-up"
"$here/scripts/setup.sh"
source "$here/scripts/env.sh"
echo "== build (the service program, the SDK stand-in, the login program, the client plug-in, the demo driver)"
# The demo driver depends on the program (with the plug-in in its image), the stand-in and the login program.
"$here/scripts/build.sh" --progress e2e_demo
# Wine maps an owner-only DACL to mode 0750 unless the umask takes the group's bits away (README): the
# service's mail spool holds initial passwords. Set before the wineserver starts, which sets the modes.
umask 077
source "$here/scripts/wine_server.sh"

out="$here/demo-output/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out/kerberos"
# The Kerberos files of the demo's realm. Wine's Kerberos reads them from the environment a Wine
# process starts with: the service manager, and so the service, from the first Wine process of the
# session (vel_wine_up), the login program from the demo or from a person's shell. Each side has its
# ticket cache: a login ticket (the demo's kinit of bob, or a person's) never becomes the service's
# own account, which the service takes from its cache when it starts.
export KRB5_CONFIG="$out/kerberos/krb5.conf" KRB5_KTNAME="FILE:$out/kerberos/service.keytab"
service_cache="FILE:$out/kerberos/service.ccache" client_cache="FILE:$out/kerberos/client.ccache"
instance="VelDemo$$"
# Wine processes in sessions of their own (see the head of this file).
VEL_WINE_DETACH=1
export KRB5CCNAME="$service_cache"
wine_starting=1
vel_wine_up
if [ -z "$VEL_WINESERVER_PID" ] && ((!interrupted)); then
  # A Wine session of this prefix was running already (a test run, or one that ends 60 s after its
  # last program): its service manager has that session's Kerberos files, not the demo's.
  echo "== waiting for the Wine session already running in $WINEPREFIX to end"
  /usr/lib/wine/wineserver -w || true
  if ((!interrupted)); then
    vel_wine_up
  fi
fi
wine_starting=0
if ((interrupted)); then
  exit 130
fi

echo "== the system end to end (service instance $instance)"
cache="$client_cache"
[ "${mode[*]}" = "--run-as-program" ] && cache="$service_cache"
KRB5CCNAME="$cache" setsid "$VEL_WINE" "$VEL_BUILD/e2e/e2e_demo.exe" --out "$(winepath -w "$out")" --instance "$instance" "${mode[@]}" \
  </dev/null &
demo=$!
status=0
while :; do
  if wait "$demo"; then status=0; else status=$?; fi
  kill -0 "$demo" 2>/dev/null || break
done
exit "$status"
