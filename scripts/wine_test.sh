#!/usr/bin/env bash
# Runs one test program under Wine (ctest's emulator). Under WINEDEBUG=-all a program that Wine could
# not start ends silently, like a test that failed before its first line: a non-zero end names the exit
# code (the low byte of the Windows code: 0xC0000142 shows as 66) and how long the program ran.
start=$(date +%s%N)
env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d" /usr/lib/wine/wine64 "$@"
rc=$?
if [ "$rc" != 0 ]; then
  printf 'wine_test: %s ended with exit code %d after %d ms\n' "$1" "$rc" $((($(date +%s%N) - start) / 1000000)) >&2
fi
exit "$rc"
