#!/usr/bin/env bash
# Runs one test program under Wine (ctest's emulator; scripts/own_wine_session.sh runs its program through
# it too). Under WINEDEBUG=-all a program that Wine could not start ends silently, like a test that failed
# before its first line: a non-zero end names the exit code (the low byte of the Windows code: 0xC0000142
# shows as 66) and how long the program ran.
#
# The program writes to a file, which is copied to this script's output as it grows; the copy ends with the
# program. Wine's helper processes (services.exe, explorer.exe for the desktop, plugplay.exe, ...) take the
# standard handles of the program that starts them and live on after it, while any program of the session
# runs. On ctest's pipe they held an entry open after its program had ended (a program that opened a
# message-only window started the desktop and its entry waited out ctest's 600 s); on a file they hold
# nothing anybody waits for. On a time-out ctest ends the whole process group (the copy included).
# ./build.sh -R builds a few test files as programs of their own (build/test_files/<path>.exe) and names
# them in VEL_TEST_FILE_PROGRAMS (paths from the project root, ':' between): such a file's tests run from
# that program instead of its subsystem's, which that build did not bring up to date.
if [ -n "${VEL_TEST_FILE_PROGRAMS:-}" ] && [[ "${2:-}" == --test-file=* ]]; then
  file=${2#--test-file=}
  case ":$VEL_TEST_FILE_PROGRAMS:" in
    *":$file:"*) set -- "$VEL_BUILD/test_files/${file%.cpp}.exe" "${@:2}" ;;
  esac
fi
out=$(mktemp "${TMPDIR:-/tmp}/wine_test.XXXXXX") || exit 1
start=$(date +%s%N)
env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d" /usr/lib/wine/wine64 "$@" </dev/null >"$out" 2>&1 &
program=$!
# tail reads the file once more after the program has ended, so the copy is whole.
tail -n +1 -s 0.2 --pid="$program" -f "$out" &
copy=$!
wait "$program"
rc=$?
wait "$copy"
rm -f "$out"
if [ "$rc" != 0 ]; then
  printf 'wine_test: %s ended with exit code %d after %d ms\n' "$1" "$rc" $((($(date +%s%N) - start) / 1000000)) >&2
fi
exit "$rc"
