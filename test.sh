#!/usr/bin/env bash
# Set-up, build, and every test under Wine. Works on a fresh Debian 12 machine (as root).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
exec "$here/scripts/run_tests.sh" "$@"
