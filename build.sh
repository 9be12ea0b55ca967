#!/usr/bin/env bash
# Developer loop: build everything; with arguments, then run the matching tests
# (e.g. ./build.sh -R core.test_avl_tree).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh"
if [ $# -gt 0 ]; then
  VEL_WINE_KEEP=1 exec "$here/scripts/run_tests.sh" "$@"
fi
