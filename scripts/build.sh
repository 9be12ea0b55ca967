#!/usr/bin/env bash
# Configures (first time) and builds into $VEL_BUILD: everything, or the CMake targets named, or the
# test programs of the tests that ctest would run with the arguments given.
#   scripts/build.sh [--progress] [target ...]
#   scripts/build.sh --tests [ctest arguments]      e.g. --tests -R core.test_avl_tree
# --progress: instead of the build tool's whole output, one line each time its percentage moves on
# (the whole output goes to $VEL_BUILD/build.log, and its end is shown when the build fails).
# --tests: ctest is asked which tests the arguments select (ctest -N, after the build system has
# taken in new test files) and each test's program is built with what it depends on (the end-to-end
# tests depend on the programs they drive); a few files of a subsystem get programs of their own (below);
# a selection that matches no test is an error.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
progress=0
tests=0
# How many files of one shared test program a selection may hold and still get programs of their own.
one_file_limit=3
case "${1:-}" in
  --progress) progress=1; shift ;;
  --tests) tests=1; shift ;;
esac
# A compiler cache, where the machine has one, lets several build folders of one tree share work.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$VEL_BUILD/CMakeCache.txt" ]; then
  ((progress)) && echo "   configuring $VEL_BUILD"
  cmake -S "$VEL_ROOT" -B "$VEL_BUILD" -DCMAKE_TOOLCHAIN_FILE="$VEL_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DVEL_DEPS_PREFIX="$VEL_DEPS_PREFIX" ${launcher[@]+"${launcher[@]}"} >/dev/null
fi
if ((tests)); then
  # The test list comes from the files configure wrote: a test file added since is taken in first
  # (the globs are checked and the build system regenerated when they changed).
  case "$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$VEL_BUILD/CMakeCache.txt")" in
    Ninja*) cmake --build "$VEL_BUILD" --target build.ninja >/dev/null ;;
    *) cmake --build "$VEL_BUILD" --target cmake_check_build_system >/dev/null ;;
  esac
  # A test's program is the .exe its command runs (<subsystem>_tests for most: the files of a
  # subsystem share one program, CMakeLists.txt); a test whose command runs no .exe (a Python test)
  # needs nothing built. Where the selection holds at most $one_file_limit files of a shared program,
  # each of them is built as a program of its own instead (its target is the test's name with '_' for
  # '.'): one compile and a smaller link each, where the shared program compiles every file of the
  # subsystem. Their files are listed in $VEL_BUILD/test_file_programs for scripts/wine_test.sh, which
  # runs them in the shared program's place. The first line is the number of tests selected.
  if ! listing="$(cd "$VEL_BUILD" && ctest -N --show-only=json-v1 "$@")"; then
    echo "ctest could not list the tests for: $*" >&2
    exit 2
  fi
  mapfile -t test_targets < <(VEL_ONE_FILE_LIMIT="$one_file_limit" /usr/bin/python3 -c '
import json, os, sys
tests = json.load(sys.stdin).get("tests", [])
limit = int(os.environ["VEL_ONE_FILE_LIMIT"])
programs = {}
for test in tests:
    command = test.get("command") or []
    exes = [i for i, part in enumerate(command) if part.lower().endswith(".exe")]
    if not exes:
        continue
    program = os.path.basename(command[exes[-1]])[:-4]
    files = [part[len("--test-file="):] for part in command[exes[-1] + 1:] if part.startswith("--test-file=")]
    entry = programs.setdefault(program, [])
    if files:
        entry.append((test["name"].replace(".", "_"), files[0]))
targets, own = [], []
for program, files in programs.items():
    if files and len(files) <= limit:
        targets += [target for target, _ in files]
        own += [path for _, path in files]
    else:
        targets.append(program)
print(len(tests))
print(":".join(own))
print("\n".join(targets))' <<<"$listing")
  if [ "${test_targets[0]:-0}" = 0 ]; then
    echo "no test matches: $*" >&2
    exit 1
  fi
  printf '%s\n' "${test_targets[1]}" >"$VEL_BUILD/test_file_programs"
  test_targets=("${test_targets[@]:2}")
  if [ ${#test_targets[@]} -eq 0 ] || [ -z "${test_targets[0]}" ]; then
    echo "no test program to build for: $*"
    exit 0
  fi
  echo "building ${#test_targets[@]} test program(s): ${test_targets[*]}"
  set -- "${test_targets[@]}"
fi
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
if ((progress == 0)); then
  exec cmake --build "$VEL_BUILD" -j "$VEL_JOBS" "${targets[@]}"
fi
log="$VEL_BUILD/build.log"
# The percentage leads each of the build tool's progress lines ("[ 45%] Building CXX object ...").
if ! cmake --build "$VEL_BUILD" -j "$VEL_JOBS" "${targets[@]}" 2>&1 | tee "$log" |
    awk 'match($0, /^\[ *[0-9]+%\]/) { p = substr($0, RSTART, RLENGTH); if (p != last) { last = p; print "   " $0; fflush() } }'; then
  echo "build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
