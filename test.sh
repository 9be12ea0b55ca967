#!/usr/bin/env bash
# Set-up, build, and every test under Wine. Works on a fresh Debian 12 machine (as root).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
case "${1:-}" in
  -h | --help | -help)
    cat <<'USAGE'
Usage: ./test.sh [ctest arguments]

Sets up this machine (Debian packages, a Wine prefix, GoogleTest and OpenSSL cross-built, kept in
/opt/vel-deps), builds everything (the program, the SDK stand-in, every test program, the benchmark
program) and runs the tests under Wine with ctest; arguments go to ctest, for example
  ./test.sh -R authintegration        the tests whose name matches
  ./test.sh -L e2e                    the end-to-end suite (label e2e)
On 2 cores from a fresh clone with the set-up's products present, the other cores busy (measured as
CI runs it, at a load of 8-20): about 26
minutes with the compiler cache warm, 45 with it empty (the build about 22 of them); a fresh machine's
set-up adds about 5. Most of the tests' time is the end-to-end suites, each in a Wine session
of its own, two at a time beside the others (VEL_WINE_SESSIONS=3 runs three); scripts/README.md has
the figures. ./build.sh -R <regex> builds and runs a few tests without the set-up's checks of every
package (up to three test files of a subsystem as programs of their own).
USAGE
    exit 0 ;;
esac
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "$here/scripts/run_tests.sh" "$@"
