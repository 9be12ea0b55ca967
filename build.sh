#!/usr/bin/env bash
# Developer loop: build everything; with arguments, then run the matching tests
# (e.g. ./build.sh -R core.test_avl_tree).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in
  -h | --help | -help)
    cat <<'USAGE'
Usage: ./build.sh [ctest arguments]

Builds everything into build/ (the set-up must have run: ./test.sh or ./run.sh do it); with
arguments, then runs the matching tests under Wine with a wineserver kept warm between runs, e.g.
  ./build.sh -R core.test_avl_tree
USAGE
    exit 0 ;;
esac
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh"
if [ $# -gt 0 ]; then
  VEL_WINE_KEEP=1 exec "$here/scripts/run_tests.sh" "$@"
fi
