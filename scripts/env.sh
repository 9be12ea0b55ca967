# Shared environment of the build, test, bench and run scripts (sourced, not run).
VEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VEL_ROOT
# Cross-built dependencies and the Wine prefix are kept between runs on one machine.
export VEL_DEPS="${VEL_DEPS:-/opt/vel-deps}"
export VEL_DEPS_PREFIX="$VEL_DEPS/mingw"
# A Wine prefix nobody runs anything in, made once by the set-up: each end-to-end suite's own session
# (scripts/own_wine_session.sh) starts from a copy of it, never from a prefix other tests are using.
export VEL_WINE_TEMPLATE="${VEL_WINE_TEMPLATE:-$VEL_DEPS/wineprefix-template}"
export WINEARCH=win64
export WINEDEBUG=-all
# Pin the system code page the programs see (ANSI text decodes through it): 1252, from en_US.UTF-8.
# scripts/setup.sh generates that locale; until it exists the C locale, so that nothing run before
# (perl in apt's package scripts) warns about a locale that is not there.
if locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8'; then
  export LANG=en_US.UTF-8 LC_ALL=
else
  export LANG=C LC_ALL=
fi
export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe=d"
export VEL_WINE=/usr/lib/wine/wine64
export VEL_BUILD="${VEL_BUILD:-$VEL_ROOT/build}"
# The Wine prefix belongs to the build folder (a copy of the template the set-up makes), and so do the
# end-to-end suites' own sessions (scripts/own_wine_session.sh): two clones, or two build folders, run
# side by side without one's wineserver, service manager or clean-up reaching the other's.
export VEL_WINE_HOME="${VEL_WINE_HOME:-$VEL_BUILD/wine}"
export WINEPREFIX="${WINEPREFIX:-$VEL_WINE_HOME/prefix}"
VEL_JOBS="${VEL_JOBS:-$(nproc)}"
export VEL_JOBS
# The compiler cache lives with the set-up's products, outside any clone; paths below the clone are
# hashed relative to it and the build folder's name is left out, so another clone of the same sources
# (CI's, a worktree) hits the same entries.
export CCACHE_DIR="${CCACHE_DIR:-$VEL_DEPS/ccache}"
export CCACHE_BASEDIR="$VEL_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# The build's precompiled headers (CMakeLists.txt): the cache takes a compile that uses one only with
# these (the header's macros and __DATE__/__TIME__ are not what it hashes; the precompiled header's own
# bytes are, and its compile is cached too, so another clone gets the same bytes back).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
