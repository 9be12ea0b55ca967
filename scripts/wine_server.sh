# Sourced helpers: a persistent wineserver for a batch of Wine runs.
# vel_wine_up starts one unless the prefix already has one (that one is left alone). It ends by itself
# 60 s after its last program, or never with VEL_WINE_PERSIST=forever (a test run, whose programs may
# all wait in other sessions for minutes: a server that ended meanwhile left the next program to start
# one of its own beside another's start, and that program failed at once).
# vel_wine_down stops ours: with VEL_WINE_KEEP=1 it is left to end by itself 60 s after
# its last program (it then stops Wine's own helper processes too); otherwise it is told
# to stop now. Killing the server process alone would orphan Wine's helper processes.
# With VEL_WINE_DETACH=1 the server and the warm-up (which starts the service manager) run in
# sessions of their own: the wineserver ends on SIGINT, taking every Wine process with it, so a
# Ctrl-C in the terminal must not reach them when the script winds down in order itself. A script that
# traps Ctrl-C sets VEL_WINE_INTERRUPTED=1 in its handler: vel_wine_up then returns as soon as it
# knows whether the server is its own, for vel_wine_down to stop it.
VEL_WINESERVER_PID=""

vel_wine_up() {
  local detach=() shield=()
  # The pause that tells our server from one already running is shielded from the terminal's SIGINT
  # too: cut short, a server of ours still starting would look like one that lost to another.
  [ "${VEL_WINE_DETACH:-0}" = 1 ] && detach=(setsid) && shield=(setsid -w)
  local persist=-p60
  [ "${VEL_WINE_PERSIST:-}" = forever ] && persist=-p
  "${detach[@]}" /usr/lib/wine/wineserver -f "$persist" >/dev/null 2>&1 &
  local pid=$!
  "${shield[@]}" sleep 0.3
  if kill -0 "$pid" 2>/dev/null; then
    VEL_WINESERVER_PID=$pid
  fi
  # A caller whose Ctrl-C came during the pause (VEL_WINE_INTERRUPTED=1) only wants the server known.
  [ "${VEL_WINE_INTERRUPTED:-0}" = 1 ] && return 0
  # Warm-up with output redirected, so Wine's helper processes never hold a test's pipe. Waited for
  # in the background, so that a trapped Ctrl-C is taken at once (stopping the server ends it too).
  "${detach[@]}" "$VEL_WINE" cmd /c exit >/dev/null 2>&1 </dev/null &
  wait $! || true
}

vel_wine_down() {
  local pid=$VEL_WINESERVER_PID
  VEL_WINESERVER_PID=""
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  # One that never ends by itself is stopped whatever VEL_WINE_KEEP says.
  [ "${VEL_WINE_KEEP:-0}" = 1 ] && [ "${VEL_WINE_PERSIST:-}" != forever ] && return 0
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
