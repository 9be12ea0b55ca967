#!/usr/bin/env bash
# Developer loop: build everything; with arguments, build only the test programs of the tests they
# select, then run those tests (e.g. ./build.sh -R core.test_avl_tree).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in
  -h | --help | -help)
    cat <<'USAGE'
Usage: ./build.sh [ctest arguments]

Without arguments, builds everything into build/ (the set-up must have run: ./test.sh or ./run.sh
do it). With ctest arguments, builds only the programs of the tests they select (and what those
depend on: the end-to-end tests build the programs they drive), then runs those tests under Wine
with a wineserver kept warm between runs, e.g.
  ./build.sh -R core.test_avl_tree
  ./build.sh -R 'authintegration.test_program_(entry|console)'
Where the selection holds at most 3 test files of a subsystem, each is built and run as a program of
its own (build/test_files/<its path>.exe: one compile and one link) instead of the subsystem's
program, which compiles all of its files. A selection that matches no test says so and exits 1.
USAGE
    exit 0 ;;
esac
"$here/scripts/setup.sh" >/dev/null
if [ $# -eq 0 ]; then
  exec "$here/scripts/build.sh"
fi
"$here/scripts/build.sh" --tests "$@"
# The test files just built as programs of their own: scripts/wine_test.sh runs those in place of their
# subsystem's program, which this build did not bring up to date.
source "$here/scripts/env.sh"
VEL_TEST_FILE_PROGRAMS="$(cat "$VEL_BUILD/test_file_programs")"
export VEL_TEST_FILE_PROGRAMS
VEL_WINE_KEEP=1 exec "$here/scripts/run_tests.sh" "$@"
