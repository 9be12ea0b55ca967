#!/usr/bin/env bash
# Runs one program under Wine in a session of its own: a fresh copy of the set-up's template prefix, its own
# wineserver and service manager, its own Kerberos files. The end-to-end suites run this way: each
# installs a service, runs peers and times what the service does, and a session of their own keeps
# what another program does to a service manager, to the environment the Wine session started with, or
# to a ticket cache from reaching them, so that they can run beside each other and beside the rest of
# the suite. A fresh copy each time: a run that was killed leaves no service behind for the next.
# The copy is removed when the program succeeds and kept for a look when it fails (the next run of the
# same name replaces it).
# Usage: own_wine_session.sh <name> <program> [arguments]; the program's exit code is returned.
set -uo pipefail
name=$1
shift
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$VEL_ROOT/scripts/wine_server.sh"
# As the runner's session: files the service writes for its account alone stay the owner's.
umask 077

# In the build folder's Wine folder: a run in another clone or build folder has sessions of its own.
mkdir -p "$VEL_WINE_HOME"
own="$VEL_WINE_HOME/session-$name"
if [ -d "$own" ]; then
  WINEPREFIX="$own" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  rm -rf "$own"
fi
# The template nobody runs in (scripts/setup.sh makes it): the runner's own prefix is in use by the tests
# beside this one, and a copy of it caught files as they changed ("file changed as we read it").
if [ ! -f "$VEL_WINE_TEMPLATE/complete" ]; then
  echo "own_wine_session: no Wine prefix template in $VEL_WINE_TEMPLATE (scripts/setup.sh makes it)" >&2
  exit 1
fi
mkdir -p "$own" && cp -a "$VEL_WINE_TEMPLATE/." "$own/" && rm -f "$own/complete" || {
  echo "own_wine_session: could not copy $VEL_WINE_TEMPLATE to $own" >&2
  exit 1
}
export WINEPREFIX="$own"

# Kerberos files of its own, in the build folder as the runner's are (tests that run a realm write them).
kerberos="$VEL_BUILD/kerberos/$name"
rm -rf "$kerberos"
source "$VEL_ROOT/scripts/kerberos_files.sh"
vel_kerberos_files "$kerberos"

# Its own program runs throughout: the server may end by itself after it (a killed run leaves nothing).
VEL_WINE_PERSIST=
vel_wine_up
# Through the test runner's script: the program's output reaches ctest through a file, which no Wine
# helper this session starts can hold open.
"$VEL_ROOT/scripts/wine_test.sh" "$@"
rc=$?
vel_wine_down
if [ "$rc" = 0 ]; then
  rm -rf "$own"
else
  echo "own_wine_session: the Wine prefix of the failed run is kept in $own" >&2
fi
exit $rc
